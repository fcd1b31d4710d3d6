/*
 * Builds the filter's fields, model, sensors, state and measurement from a parsed JSON
 * configuration. Each entry's "type" string is looked up in a static table that maps names to
 * creator functions, and the creator builds the concrete class from the entry's JSON.
 * create_state_from_json and create_measurement_from_json walk the "fields" and "sensors" arrays
 * in order. Each entry gets as its index the size the state or measurement has reached before that
 * entry is added. The config namespace separately checks every section against lists of allowed
 * keys and reports each unknown key, suggesting a near spelling found by a bounded edit distance;
 * suggest_name uses the same matching for names.
 */
#include "ukf/factories.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ukf/DetailedError.hpp"
#include "ukf/fields/AngleAxisField.hpp"
#include "ukf/fields/EulerAngleField.hpp"
#include "ukf/fields/GenericField.hpp"
#include "ukf/models/pointMass2D.hpp"
#include "ukf/models/pointMass3D.hpp"
#include "ukf/models/zendraFell.hpp"
#include "ukf/sensors/OrientationSensor.hpp"
#include "ukf/sensors/PositionSensor.hpp"
#include "ukf/sensors/VO.hpp"
#include "ukf/sensors/encoders.hpp"
#include "ukf/sensors/imu.hpp"

namespace ukf
{

namespace
{

using FieldCreator = std::function<std::unique_ptr<IField>(std::size_t, const json&)>;
using ModelCreator = std::function<std::unique_ptr<IModel>(const json&)>;
using SensorCreator = std::function<std::unique_ptr<ISensor>(std::size_t, const json&)>;

// Adapts a concrete field constructor to the FieldCreator signature, so the table can hold one
// instantiation per type.
template <typename T>
std::unique_ptr<IField> make_field(std::size_t index, const json& config)
{
  return std::make_unique<T>(index, config);
}

template <typename T>
std::unique_ptr<IModel> make_model(const json& config)
{
  return std::make_unique<T>(config);
}

// Adapts a sensor constructor to SensorCreator; those constructors take an int index, so the
// size_t index is narrowed here.
template <typename T>
std::unique_ptr<ISensor> make_sensor(std::size_t index, const json& config)
{
  // Rejects an index above INT_MAX instead of letting the cast to int wrap it to a wrong or
  // negative index.
  if (index > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("Invalid config: the sensors' sizes add up past the largest int");
  }
  return std::make_unique<T>(static_cast<int>(index), config);
}

}  // namespace

// The creator tables: built before main runs, only read afterwards.
static const std::unordered_map<std::string, FieldCreator> string_to_field_creator_map = {
  {"GENERIC_FIELD", make_field<GenericField>},
  {"EULER_ANGLES", make_field<EulerAngleField>},
  {"ANGLE_AXIS", make_field<AngleAxisField>},
};

// Lookups in these tables are exact and case-sensitive, so "point_mass_2d" does not match
// "POINT_MASS_2D".
static const std::unordered_map<std::string, ModelCreator> string_to_model_creator_map = {
  {"POINT_MASS_2D", make_model<PointMass2D>},
  {"POINT_MASS_3D", make_model<PointMass3D>},
  {"ZENDRAFELL", make_model<ZendraFell>},
};

static const std::unordered_map<std::string, SensorCreator> string_to_sensor_creator_map = {
  {"POSITION_SENSOR", make_sensor<PositionSensor>},
  {"ORIENTATION_SENSOR", make_sensor<OrientationSensor>},
  {"ENCODERS", make_sensor<Encoders>},
  {"VO", make_sensor<VO>},
  {"IMU", make_sensor<Imu>},
};

// Reads "type", finds its creator and passes it the index and the whole entry. On a miss, the
// known names are gathered from the table itself, so a new table entry also becomes a possible
// suggestion; their order follows the map's unspecified iteration order.
std::unique_ptr<IField> create_field_from_json(std::size_t index, const json& config)
{
  // `where` names the entry for every error message raised while reading it.
  const std::string where = config::describe(config, "field", "state index", index);
  const std::string type = config::read_string(config, "type", where);
  const auto it = string_to_field_creator_map.find(type);
  if (it == string_to_field_creator_map.end()) {
    std::vector<std::string> known;
    for (const auto& [name, creator] : string_to_field_creator_map) {
      known.push_back(name);
    }
    throw DetailedError("Unknown field type: " + type, did_you_mean(type, known));
  }
  return it->second(index, config);
}

std::unique_ptr<IModel> create_model_from_json(const json& config)
{
  // Only one model exists, so its location is always the literal "model" rather than a description
  // built from an index.
  const std::string type = config::read_string(config, "type", "\"model\"");
  const auto it = string_to_model_creator_map.find(type);
  if (it == string_to_model_creator_map.end()) {
    std::vector<std::string> known;
    for (const auto& [name, creator] : string_to_model_creator_map) {
      known.push_back(name);
    }
    throw DetailedError("Unknown model type: " + type, did_you_mean(type, known));
  }
  return it->second(config);
}

// Works like create_field_from_json; make_sensor then rejects an index that does not fit an int.
std::unique_ptr<ISensor> create_sensor_from_json(std::size_t index, const json& config)
{
  const std::string where = config::describe(config, "sensor", "measurement index", index);
  const std::string type = config::read_string(config, "type", where);
  const auto it = string_to_sensor_creator_map.find(type);
  if (it == string_to_sensor_creator_map.end()) {
    std::vector<std::string> known;
    for (const auto& [name, creator] : string_to_sensor_creator_map) {
      known.push_back(name);
    }
    throw DetailedError("Unknown sensor type: " + type, did_you_mean(type, known));
  }
  return it->second(index, config);
}

namespace
{

// The array under `key` of the object `owner`: "Invalid config: " when it is missing or not an
// array.
const json& required_array(const json& config, const char* key, const char* owner)
{
  const json& array = config::require(config, key, std::string("\"") + owner + "\"");
  if (!array.is_array()) {
    throw std::runtime_error(std::string("Invalid config: \"") + key + "\" of \"" + owner +
                             "\" must be an array (got " + config::kind_of(array) + ")");
  }
  return array;
}

}  // namespace

// Each field is created with state.size() as it stands before that field is added. Adding it
// straight after creation grows the size that the next element sees as its index.
State create_state_from_json(const json& config)
{
  State state;
  for (const json& element : required_array(config, "fields", "initial_state")) {
    state.add_field(create_field_from_json(state.size(), element));
  }
  return state;
}

Measurement create_measurement_from_json(const json& config)
{
  Measurement measurement;
  // The sensor's index is the measurement's full size before it is added; sensors are added in
  // array order.
  for (const json& element : required_array(config, "sensors", "measurement")) {
    std::unique_ptr<ISensor> sensor =
      create_sensor_from_json(static_cast<std::size_t>(measurement.size_full()), element);
    // Written as a subtraction so the test itself cannot overflow. For example, with size_full at
    // INT_MAX - 2, a sensor of size 3 fails because 3 > 2, and the sensor is never added.
    if (sensor->get_size() > std::numeric_limits<int>::max() - measurement.size_full()) {
      throw std::runtime_error("Invalid config: the sensors' sizes add up past the largest int");
    }
    measurement.add_sensor(std::move(sensor));
  }
  return measurement;
}

namespace config
{

namespace
{

using Keys = std::vector<std::string>;

// The keys each reader knows. A field and a model of any type read the same keys; a sensor reads
// the common four and the state fields its prediction uses.
const Keys kTopKeys = {"initial_state", "initial_covariance", "model", "measurement", "filter"};
// Each list holds the exact keys that unknown_keys accepts for one section; a key missing here is
// reported as unknown even if a loader reads it.
const Keys kStateKeys = {"fields"};
const Keys kMeasurementKeys = {"sensors"};
const Keys kFilterKeys = {"alpha", "beta", "kappa"};
const Keys kFieldKeys = {"type", "name", "size", "initial_values"};
const Keys kGenericFieldKeys = {"decay_time", "nominal", "bounds"};
const Keys kModelKeys = {"type", "name", "integrator_step", "process_noise", "random_walk"};
const Keys kSensorKeys = {"type", "name", "size", "noise", "gate", "gate_patience", "robust"};
// Keyed by the same type names as the sensor creator table. A sensor whose type is missing from
// this map is skipped by unknown_keys altogether.
const std::unordered_map<std::string, Keys> kSensorFieldKeys = {
  {"POSITION_SENSOR", {"state_pos_field", "state_orientation_field", "lever_arm", "state_bias_field"}},
  {"ORIENTATION_SENSOR", {"state_orientation_field"}},
  {"ENCODERS",
   {"state_vel_field", "state_ang_vel_field", "state_speed_scale_field",
    "state_yaw_rate_scale_field", "state_yaw_rate_bias_field", "standstill_within",
    "scales_learn_above"}},
  {"VO", {"state_pos_field", "state_orient_field"}},
  {"IMU",
   {"state_acc_field", "state_ang_vel_field", "state_accel_bias_field", "state_gyro_bias_field"}},
};

// Each char is cast to unsigned char before std::tolower, because passing a negative char value
// other than EOF is undefined behaviour.
std::string lower(std::string s)
{
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Levenshtein distance, giving up (returning limit + 1) once it must exceed `limit`.
std::size_t edit_distance(const std::string& a, const std::string& b, std::size_t limit)
{
  // The distance is at least the difference in lengths, so this returns early. For example, "ab"
  // against "abcde" with limit 2 gives a difference of 3 and returns 3 without filling any table.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) {
    return limit + 1;
  }
  // A single row of the dynamic-programming table: row[j] is the distance from the first i
  // characters of a to the first j of b, and `diagonal` keeps the previous row's value at j - 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t best = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      best = std::min(best, row[j]);
    }
    // The minimum of a row never falls in later rows, so once a whole row exceeds the limit the
    // final distance must too.
    if (best > limit) {
      return limit + 1;
    }
  }
  // This can still be above `limit` when some earlier cell in the last row was within it; callers
  // compare it themselves.
  return row[b.size()];
}

// The known key a misspelt one was most likely meant to be: the same but for case, or the nearest
// within two edits; empty when none is that close.
std::string suggestion(const std::string& key, const Keys& known)
{
  // best_distance starts at 3, so only matches at distance 0 to 2 are kept, and the strict < keeps
  // the first of equal matches in `known`'s order. A case-only difference counts as 0: "Noise"
  // gives "noise", and "nosie" reaches "noise" in 2 substitutions.
  std::string best;
  std::size_t best_distance = 3;
  for (const std::string& k : known) {
    const std::size_t d = lower(k) == lower(key) ? 0 : edit_distance(key, k, 2);
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// Appends one message per key of `obj` that is not in `known`, adding a suggestion when one is
// close enough. A value that is not an object adds nothing.
void check_object(const json& obj, const Keys& known, const std::string& where,
                  std::vector<std::string>& found)
{
  if (!obj.is_object()) {
    return;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) != known.end()) {
      continue;
    }
    std::string message = "unknown key \"" + it.key() + "\" in " + where;
    const std::string close = suggestion(it.key(), known);
    if (!close.empty()) {
      message += ": did you mean \"" + close + "\"?";
    }
    found.push_back(message);
  }
}

// Returns the member `key` of `obj`, or nullptr when `obj` is not an object or lacks the key, so
// nested sections can be probed without checking their types first.
const json* member(const json& obj, const char* key)
{
  if (!obj.is_object()) {
    return nullptr;
  }
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Checks the top level and then each section that is present. Fields of type GENERIC_FIELD also
// accept the decay and bounds keys. A sensor with a non-string or missing type is checked against
// the common keys only, and a sensor whose type string is not listed is skipped.
std::vector<std::string> unknown_keys(const json& config)
{
  std::vector<std::string> found;
  check_object(config, kTopKeys, "the configuration", found);
  if (const json* state = member(config, "initial_state")) {
    check_object(*state, kStateKeys, "\"initial_state\"", found);
    const json* fields = member(*state, "fields");
    if (fields != nullptr && fields->is_array()) {
      for (std::size_t i = 0; i < fields->size(); ++i) {
        const json& field = (*fields)[i];
        Keys known = kFieldKeys;
        const json* type = member(field, "type");
        if (type != nullptr && type->is_string() && type->get<std::string>() == "GENERIC_FIELD") {
          known.insert(known.end(), kGenericFieldKeys.begin(), kGenericFieldKeys.end());
        }
        check_object(field, known, describe(field, "field", "state index", i), found);
      }
    }
  }
  if (const json* model = member(config, "model")) {
    const json* name = member(*model, "name");
    // Names the model by its "name" in messages when that is a string, otherwise by the section
    // key.
    const std::string where = name != nullptr && name->is_string()
                                ? "model \"" + name->get<std::string>() + "\""
                                : std::string("\"model\"");
    check_object(*model, kModelKeys, where, found);
  }
  if (const json* measurement = member(config, "measurement")) {
    check_object(*measurement, kMeasurementKeys, "\"measurement\"", found);
    const json* sensors = member(*measurement, "sensors");
    if (sensors != nullptr && sensors->is_array()) {
      for (std::size_t i = 0; i < sensors->size(); ++i) {
        const json& sensor = (*sensors)[i];
        Keys known = kSensorKeys;
        const json* type = member(sensor, "type");
        if (type != nullptr && type->is_string()) {
          const auto it = kSensorFieldKeys.find(type->get<std::string>());
          if (it == kSensorFieldKeys.end()) {
            continue;  // an unknown type: the loader names it
          }
          known.insert(known.end(), it->second.begin(), it->second.end());
        }
        check_object(sensor, known, describe(sensor, "sensor", "measurement index", i), found);
      }
    }
  }
  if (const json* filter = member(config, "filter")) {
    check_object(*filter, kFilterKeys, "\"filter\"", found);
  }
  return found;
}

// Joins all messages with "; " into one exception, so every unknown key in the file is reported
// together rather than one per run.
void reject_unknown_keys(const json& config)
{
  const std::vector<std::string> found = unknown_keys(config);
  if (found.empty()) {
    return;
  }
  std::string message = "Invalid config: ";
  for (std::size_t i = 0; i < found.size(); ++i) {
    message += (i == 0 ? "" : "; ") + found[i];
  }
  throw std::runtime_error(message);
}

// Gives, for example, "0 entries", "1 entry" and "2 entries".
std::string entries(std::size_t n)
{
  return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

}  // namespace config

std::string suggest_name(const std::string& name, const std::vector<std::string>& known)
{
  // Of names equally near, the first in alphabetical order, whatever order the caller has.
  std::vector<std::string> sorted = known;
  std::sort(sorted.begin(), sorted.end());
  const std::string close = config::suggestion(name, sorted);
  // A name no longer than the edits it takes to reach another is no evidence of a typo.
  if (close.empty() ||
      (config::lower(close) != config::lower(name) && config::edit_distance(name, close, 2) >= name.size())) {
    return {};
  }
  return close;
}

}  // namespace ukf
