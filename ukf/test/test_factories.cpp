/*
 * Tests the library's error messages and its configuration checks. fixed_message holds what() to
 * the fixed text with the name and detail() to the suggestion, and checks how message_with_detail
 * joins them. The other tests check that the shipped configs load with the expected sizes. They
 * also check that config::unknown_keys reports each unknown key with its place and any near
 * suggestion, while reject_unknown_keys turns the list into one error. Each wrong JSON type must
 * surface as the JSON library's type_error, with the key and place in front.
 */
#include <functional>
#include <string>

#include "test_helpers.hpp"
#include "ukf/DetailedError.hpp"
#include "ukf/Filter.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"
#include "ukf/factories.hpp"

using namespace ukf;

// The library's fixed messages are its interface: what() is the fixed text followed by the name,
// exactly, and the suggestion for people travels in detail().
::testing::AssertionResult fixed_message(const std::function<void()>& call, const std::string& what,
                                         const std::string& detail)
{
  // Only a DetailedError counts; any other exception, or a normal return, is a failure.
  try {
    call();
  } catch (const DetailedError& e) {
    if (e.what() != what || e.detail() != detail) {
      return ::testing::AssertionFailure() << "what() \"" << e.what() << "\", detail() \""
                                           << e.detail() << "\"";
    }
    // The joined form is what() alone when detail is empty, else what() followed by the detail in
    // parentheses.
    if (message_with_detail(e) != (detail.empty() ? what : what + " (" + detail + ")")) {
      return ::testing::AssertionFailure() << "shown as \"" << message_with_detail(e) << "\"";
    }
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "not a DetailedError: " << e.what();
  }
  // Reached only when the call returns without throwing.
  return ::testing::AssertionFailure() << "nothing thrown";
}

TEST(Factories, FixedMessagesAreExactWithTheSuggestionBeside)
{
  // A type in the wrong case gets the uppercase name as its suggestion.
  EXPECT_TRUE(fixed_message([] { create_field_from_json(0, json{{"type", "generic_field"}}); },
                            "Unknown field type: generic_field",
                            "did you mean \"GENERIC_FIELD\"?"));
  EXPECT_TRUE(fixed_message([] { create_model_from_json(json{{"type", "POINT_MASS_4D"}}); },
                            "Unknown model type: POINT_MASS_4D",
                            "did you mean \"POINT_MASS_2D\"?"));
  EXPECT_TRUE(fixed_message([] { create_sensor_from_json(0, json{{"type", "IMUU"}}); },
                            "Unknown sensor type: IMUU", "did you mean \"IMU\"?"));
  // Nothing near enough: no suggestion.
  EXPECT_TRUE(fixed_message([] { create_model_from_json(json{{"type", "KALMAN"}}); },
                            "Unknown model type: KALMAN", ""));
  EXPECT_TRUE(fixed_message([] { create_sensor_from_json(0, json{{"type", "GPS"}}); },
                            "Unknown sensor type: GPS", ""));

  // The example config, whose state has the fields Position2D and Velocity2D.
  const json cfg = ukf::test::load_json("point_mass_2d.json");
  const State state = create_state_from_json(cfg["initial_state"]);
  // The name differs from "Position2D" in the case of one letter, and that name is suggested.
  EXPECT_TRUE(fixed_message([&] { state.field("Position2d"); }, "Field not found: Position2d",
                            "did you mean \"Position2D\"?"));
  EXPECT_TRUE(fixed_message([&] { state["Nope"]; }, "Field not found: Nope", ""));
  const Measurement m = create_measurement_from_json(cfg["measurement"]);
  // One letter missing from the sensor name "position_fix".
  EXPECT_TRUE(fixed_message([&] { m["position_fx"]; }, "Sensor not found: position_fx",
                            "did you mean \"position_fix\"?"));

  json short_covariance = cfg;
  // Erasing row 3 leaves 3 covariance rows for a 4-entry state.
  short_covariance["initial_covariance"].erase(3);
  EXPECT_TRUE(fixed_message([&] { Filter{short_covariance}; },
                            "Invalid config: Covariance matrix size does not match state vector size",
                            "\"initial_covariance\" has 3 rows of 4, the state has 4 entries (the "
                            "sizes of its fields summed)"));
  // Not a DetailedError, and exact.
  EXPECT_THROW_MSG(Filter{std::string("/no/such/dir/ukf.json")}, std::runtime_error,
                   "Could not open filter config file: /no/such/dir/ukf.json");
  // A model object without "type" is a missing-key error naming "model".
  EXPECT_THROW_MSG(create_model_from_json(json{{"name", "m"}}), std::runtime_error,
                   "Invalid config: missing key \"type\" in \"model\"");
}

// The JSON library's type errors keep its ids and phrases, the offending type's name at the end;
// the key and its place come first.
TEST(Factories, JsonTypeErrorsKeepTheLibrarysIdAndPhrase)
{
  // The key and its place come before the library's own phrase.
  EXPECT_THROW_MSG(create_model_from_json(json{{"type", 3}}), json::type_error,
                   "[json.exception.type_error.302] \"type\" of \"model\": type must be string, "
                   "but is number");
  try {
    // A number as "noise" cannot be indexed by row, which gives id 305.
    create_sensor_from_json(0, json{{"type", "IMU"}, {"name", "imu"}, {"size", 2}, {"noise", 1}});
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 305);
    EXPECT_EQ(std::string(e.what()), "[json.exception.type_error.305] \"noise\" of sensor \"imu\": "
                                     "cannot use operator[] with a numeric argument with number");
  }
}

TEST(Factories, DocumentedExampleLoads)
{
  const json cfg = ukf::test::load_json("point_mass_2d.json");
  const State s = create_state_from_json(cfg["initial_state"]);
  // Position2D and Velocity2D hold 2 entries each, so the state has 4.
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.field("Position2D").get_index(), 0u);
  EXPECT_EQ(s.field("Velocity2D").get_index(), 2u);
  Measurement m = create_measurement_from_json(cfg["measurement"]);
  // The measurement's sensors total 2 entries, none populated yet.
  EXPECT_EQ(m.size_full(), 2);
  EXPECT_EQ(m.size(), 0);
  EXPECT_FALSE(m.sensor_is_populated(0));
  const auto model = create_model_from_json(cfg["model"]);
  EXPECT_EQ(model->get_name(), "planar");
  EXPECT_EQ(model->get_integrator_step(), 0.01);
}

TEST(Factories, EveryTypeLoads)
{
  // every_type.json has 18 state entries with Attitude at 15, and 5 sensors whose sizes total 19.
  const json cfg = ukf::test::load_json("every_type.json");
  const State s = create_state_from_json(cfg["initial_state"]);
  EXPECT_EQ(s.size(), 18u);
  EXPECT_EQ(s.field("Attitude").get_index(), 15u);
  const Measurement m = create_measurement_from_json(cfg["measurement"]);
  EXPECT_EQ(m.number_of_sensors(), 5u);
  EXPECT_EQ(m.size_full(), 19);
  // Each listed model type loads from type, name and integrator_step alone.
  for (const char* type : {"POINT_MASS_2D", "POINT_MASS_3D", "ZENDRAFELL"}) {
    EXPECT_NO_THROW(
      create_model_from_json(json{{"type", type}, {"name", "m"}, {"integrator_step", 1}}));
  }
}

TEST(UnknownKeys, EveryShippedAndTestConfigurationIsClean)
{
  for (const char* name : {"point_mass_2d.json", "every_type.json", "vehicle_all_sensors.json",
                           "angle_axis_vo.json"}) {
    EXPECT_TRUE(config::unknown_keys(ukf::test::load_json(name)).empty()) << name;
  }
}

TEST(UnknownKeys, ATypoInEveryKindOfObjectWarnsAndStrictRefusesIt)
{
  const json clean = ukf::test::load_json("every_type.json");
  // Each case names the object by JSON pointer, a typo key to add there, and the warning it must
  // give.
  struct Case
  {
    json::json_pointer object;
    std::string typo;
    std::string message;
  };
  // The place is "the configuration" at the top, the quoted section name for fixed sections, and
  // the configured name for a field, model or sensor.
  const std::vector<Case> cases = {
    {json::json_pointer(""), "initial_covarance",
     "unknown key \"initial_covarance\" in the configuration: did you mean "
     "\"initial_covariance\"?"},
    {json::json_pointer("/initial_state"), "Fields",
     "unknown key \"Fields\" in \"initial_state\": did you mean \"fields\"?"},
    {json::json_pointer("/initial_state/fields/1"), "inital_values",
     "unknown key \"inital_values\" in field \"Orientation3D\": did you mean \"initial_values\"?"},
    {json::json_pointer("/model"), "proces_noise",
     "unknown key \"proces_noise\" in model \"" + clean["model"]["name"].get<std::string>() +
       "\": did you mean \"process_noise\"?"},
    {json::json_pointer("/measurement"), "sensor",
     "unknown key \"sensor\" in \"measurement\": did you mean \"sensors\"?"},
    {json::json_pointer("/measurement/sensors/0"), "NOISE",
     "unknown key \"NOISE\" in sensor \"" +
       clean["measurement"]["sensors"][0]["name"].get<std::string>() +
       "\": did you mean \"noise\"?"},
    {json::json_pointer("/filter"), "kapa",
     "unknown key \"kapa\" in \"filter\": did you mean \"kappa\"?"},
  };
  for (const Case& c : cases) {
    json cfg = clean;
    // Adds the typo with value 1 to one object of a fresh copy.
    cfg[c.object][c.typo] = 1;
    const std::vector<std::string> found = config::unknown_keys(cfg);
    // Exactly one warning means the clean file adds none of its own.
    ASSERT_EQ(found.size(), 1u) << c.typo;
    EXPECT_EQ(found[0], c.message);
    // The strict check reports the same text with "Invalid config: " in front.
    EXPECT_THROW_MSG(config::reject_unknown_keys(cfg), std::runtime_error,
                     "Invalid config: " + c.message);
  }
  EXPECT_NO_THROW(config::reject_unknown_keys(clean));
}

TEST(UnknownKeys, KeysKeptOnPurposeWarnWithoutASuggestion)
{
  json cfg = ukf::test::load_json("point_mass_2d.json");
  // Keys with no near known key get a warning without a suggestion.
  cfg["notes"] = "tuned on the March drives";
  cfg["model"]["comment"] = "planar";
  // A field key of another sensor type is unknown to this one.
  cfg["measurement"]["sensors"][0]["state_vel_field"] = "Velocity2D";
  const std::vector<std::string> found = config::unknown_keys(cfg);
  // Warnings come in this order: top level, then model, then sensor.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "unknown key \"notes\" in the configuration");
  EXPECT_EQ(found[1], "unknown key \"comment\" in model \"planar\"");
  EXPECT_EQ(found[2], "unknown key \"state_vel_field\" in sensor \"position_fix\"");
  // The strict form joins the warnings with "; ".
  EXPECT_THROW_HAS(config::reject_unknown_keys(cfg), std::runtime_error,
                   "Invalid config: unknown key \"notes\" in the configuration; ",
                   "unknown key \"state_vel_field\"");
  // Shapes the loader rejects are left to it.
  EXPECT_TRUE(config::unknown_keys(json::array()).empty());
  // A section of the wrong shape, a number for "initial_state" or "sensors", is skipped here, not
  // reported.
  EXPECT_TRUE(
    config::unknown_keys(json{{"initial_state", 3}, {"measurement", {{"sensors", 1}}}}).empty());
}

// Every reader of the configuration raises the JSON library's type error for a value of the wrong
// JSON type: its id, the key and place first, the library's own phrase with the type name last.
TEST(Factories, EveryWrongJsonTypeIsTheLibrarysTypeErrorNamingTheKey)
{
  const json clean = ukf::test::load_json("every_type.json");
  // Every reader passes on the clean file; only the model's fit, checked after them, fails.
  EXPECT_THROW_HAS(Filter{clean}, std::runtime_error, "has a process noise of 12 x 12");
  // Each case writes `value` at `pointer` and gives the message's place and closing phrase.
  struct Case
  {
    std::string pointer;
    json value;
    std::string place;   // the start of the message after the id
    std::string phrase;  // the end of the message
  };
  // Shared phrase heads; the JSON type name that follows them is the value's.
  const std::string must_number = "type must be number, but is ";
  const std::string must_string = "type must be string, but is ";
  const std::string no_index = "cannot use operator[] with a numeric argument with ";
  std::vector<Case> cases = {
    {"/model/type", 3, "\"type\" of \"model\"", must_string + "number"},
    {"/model/name", true, "\"name\" of \"model\"", must_string + "boolean"},
    {"/model/integrator_step", "0.05", "\"integrator_step\" of model \"body\"",
     must_number + "string"},
    {"/filter/alpha", "1", "\"alpha\" of \"filter\"", must_number + "string"},
    {"/filter/beta", nullptr, "\"beta\" of \"filter\"", must_number + "null"},
    {"/filter/kappa", json::array(), "\"kappa\" of \"filter\"", must_number + "array"},
    {"/initial_covariance", 1.0, "\"initial_covariance\"", no_index + "number"},
    {"/initial_covariance/2", "row", "\"initial_covariance\", row 2", no_index + "string"},
    {"/initial_covariance/2/1", "0", "\"initial_covariance\", row 2, entry 1",
     must_number + "string"},
  };
  // For each field, one case per key, with the field's configured name as its place.
  const json& fields = clean["initial_state"]["fields"];
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string at = "/initial_state/fields/" + std::to_string(i);
    const std::string field = "field \"" + fields[i]["name"].get<std::string>() + "\"";
    const std::string values = "\"initial_values\" of " + field;
    cases.push_back({at + "/type", 1, "\"type\" of " + field, must_string + "number"});
    // A wrong-typed name cannot name the field, so the place falls back to its state index, 3·i,
    // as each field in this file is 3 entries long.
    cases.push_back({at + "/name", 2, "\"name\" of field at state index " + std::to_string(3 * i),
                     must_string + "number"});
    cases.push_back({at + "/size", "3", "\"size\" of " + field, must_number + "string"});
    // Any non-array, non-null value for the values fails at the first index, giving id 305.
    cases.push_back({at + "/initial_values", 0.5, values, no_index + "number"});
    cases.push_back({at + "/initial_values", "abc", values, no_index + "string"});
    cases.push_back({at + "/initial_values", false, values, no_index + "boolean"});
    cases.push_back({at + "/initial_values", {{"x", 1}}, values, no_index + "object"});
    // A null entry inside the array is a number-type error, id 302.
    cases.push_back(
      {at + "/initial_values/1", nullptr, values + ", entry 1", must_number + "null"});
  }
  const json& sensors = clean["measurement"]["sensors"];
  // The running sum of sensor sizes, which is each sensor's measurement index.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const std::string at = "/measurement/sensors/" + std::to_string(i);
    const std::string sensor = "sensor \"" + sensors[i]["name"].get<std::string>() + "\"";
    const std::string noise = "\"noise\" of " + sensor;
    cases.push_back({at + "/type", 1, "\"type\" of " + sensor, must_string + "number"});
    // A wrong-typed sensor name falls back to the measurement index.
    cases.push_back({at + "/name", json::array({"gps"}),
                     "\"name\" of sensor at measurement index " + std::to_string(offset),
                     must_string + "array"});
    cases.push_back({at + "/size", nullptr, "\"size\" of " + sensor, must_number + "null"});
    cases.push_back({at + "/noise", json::object(), noise, no_index + "object"});
    cases.push_back({at + "/noise/0", 0.1, noise + ", row 0", no_index + "number"});
    cases.push_back({at + "/noise/0/0", "0.1", noise + ", row 0, entry 0", must_number + "string"});
    // Adds a case for every key beginning "state_", whichever sensor type uses it.
    for (const auto& [key, value] : sensors[i].items()) {
      if (key.rfind("state_", 0) == 0) {
        cases.push_back(
          {at + "/" + key, 4, "\"" + key + "\" of " + sensor, must_string + "number"});
      }
    }
    // Advances the offset by this sensor's size for the next one.
    offset += sensors[i]["size"].get<std::size_t>();
  }
  for (const Case& c : cases) {
    json cfg = clean;
    cfg[json::json_pointer(c.pointer)] = c.value;
    // Phrases about indexing carry id 305, the "type must be" phrases id 302.
    const int id = c.phrase.rfind("cannot", 0) == 0 ? 305 : 302;
    SCOPED_TRACE(c.pointer + " = " + c.value.dump());
    EXPECT_THROW_MSG(
      Filter{cfg}, json::type_error,
      "[json.exception.type_error." + std::to_string(id) + "] " + c.place + ": " + c.phrase);
  }

  // A vector given as null or as an empty object reads as an empty vector; the size check follows.
  for (const json& empty : {json(nullptr), json::object()}) {
    json cfg = clean;
    cfg["initial_state"]["fields"][0]["initial_values"] = empty;
    EXPECT_THROW_HAS(Filter{cfg}, std::runtime_error, "\"initial_values\" has 0 entries");
  }
}
