/*
 * Reads and checks the node's parameters into a Settings and a list of InputSpec, throwing a
 * std::invalid_argument (a few checks throw std::runtime_error) that names the parameter and what
 * it accepts. read_settings declares the node-wide parameters, then the map frame's through
 * read_gnss_settings; read_inputs builds the inputs either from the "inputs" list, each read by
 * read_listed and resolve_fuse, or from the three topic parameters, and then check_topics compares
 * their topics. Most parameters take their type, default and description from the parameter table
 * through parameter_row and described. read_settings must run before read_inputs, as each input
 * takes its defaults from the node-wide settings.
 */
#include "parameters.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "parameter_table.hpp"

namespace localisation
{

namespace
{

// A parameter that takes one of a few words; throws naming it and what it accepts.
template <typename Enum, std::size_t N>
Enum choice(const std::string& parameter, const std::string& value,
            const std::array<std::pair<const char*, Enum>, N>& words)
{
  // The accepted words are gathered only to be named in the error; matching is exact and case
  // sensitive. Example: "max" against kPolicies throws `must be one of "use", "ignore", "floor",
  // got "max"`.
  std::string accepted;
  for (const auto& [word, e] : words) {
    if (value == word) {
      return e;
    }
    accepted += std::string(accepted.empty() ? "" : ", ") + "\"" + word + "\"";
  }
  throw std::invalid_argument("parameter '" + parameter + "' must be one of " + accepted +
                              ", got \"" + value + "\"");
}

// Each table maps a parameter's words to its values; their order is the order in error messages,
// and word_of looks the word up the other way.
const std::array<std::pair<const char*, CovariancePolicy>, 3> kPolicies = {
  {{"use", CovariancePolicy::use},
   {"ignore", CovariancePolicy::ignore},
   {"floor", CovariancePolicy::floor}}};
const std::array<std::pair<const char*, ImuOrientation>, 3> kOrientations = {
  {{"none", ImuOrientation::none},
   {"roll_pitch", ImuOrientation::roll_pitch},
   {"all", ImuOrientation::all}}};
// The sensor_qos and per-input qos words map to best_effort: "sensor_data" gives true.
const std::array<std::pair<const char*, bool>, 2> kQos = {
  {{"reliable", false}, {"sensor_data", true}}};

// A parameter that takes one of `words`, declared read only with `description`.
template <typename Enum, std::size_t N>
Enum declare_choice(const NodeParameters& node, const std::string& name, const std::string& default_value,
                    const std::string& description,
                    const std::array<std::pair<const char*, Enum>, N>& words)
{
  // "one of" is six characters long, so the first word follows a space and the later ones a comma.
  // Example: kPolicies gives "one of use, ignore, floor".
  std::string constraints = "one of";
  for (const auto& [word, e] : words) {
    constraints += std::string(constraints.size() > 6 ? ", " : " ") + word;
  }
  // The value is declared as a string first, so an unknown word throws only after the parameter is
  // declared.
  return choice<Enum, N>(
    name,
    node.declare_parameter<std::string>(name, default_value, read_only(description, constraints)),
    words);
}

// The descriptor of a parameter of the table: its description, read only as the table says.
rcl_interfaces::msg::ParameterDescriptor described(const std::string& name,
                                                   const std::string& constraints = "")
{
  // read_only always marks the descriptor read only; the table's flag then overrides it.
  const ParameterRow& row = parameter_row(name);
  rcl_interfaces::msg::ParameterDescriptor d = read_only(row.description, constraints);
  d.read_only = row.read_only;
  return d;
}

// A word parameter of the table, with its default and description.
template <typename Enum, std::size_t N>
Enum declare_choice(const NodeParameters& node, const std::string& name,
                    const std::array<std::pair<const char*, Enum>, N>& words)
{
  // The table's default must be a JSON string here, or nlohmann's get throws a type error.
  const ParameterRow& row = parameter_row(name);
  return declare_choice(node, name, row.default_value.get<std::string>(), row.description, words);
}

std::string declare_text(const NodeParameters& node, const std::string& name)
{
  return node.declare_parameter<std::string>(
    name, parameter_row(name).default_value.get<std::string>(), described(name));
}

bool declare_flag(const NodeParameters& node, const std::string& name)
{
  return node.declare_parameter<bool>(name, parameter_row(name).default_value.get<bool>(),
                                      described(name));
}

// Gives the word of a node-wide value, used as the default of each listed input's matching
// parameter; the fallback is reached only for a value the table lacks.
const char* word_of(CovariancePolicy policy)
{
  for (const auto& [word, p] : kPolicies) {
    if (p == policy) {
      return word;
    }
  }
  return "use";
}

const char* word_of(ImuOrientation orientation)
{
  for (const auto& [word, o] : kOrientations) {
    if (o == orientation) {
      return word;
    }
  }
  return "none";
}

// A frame id that tf2 accepts: not empty, no leading '/', no white space.
void check_frame(const std::string& parameter, const std::string& frame)
{
  // The cast to unsigned char keeps std::isspace defined for characters above 127.
  if (frame.empty() || frame.front() == '/' || std::any_of(frame.begin(), frame.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c));
      })) {
    throw std::invalid_argument("parameter '" + parameter +
                                "' must be a frame id without a leading "
                                "'/' or white space, got \"" +
                                frame + "\"");
  }
}

// Strips one leading '/' so that "/imu" and "imu" count as one topic; "//imu" still keeps one
// slash.
std::string bare_topic(const std::string& topic)
{
  return !topic.empty() && topic.front() == '/' ? topic.substr(1) : topic;
}

// A decimal parameter of the table in [from, to]. A whole number given for it (`-p
// fusion_delay:=1`, or `max_time_jump: 30` in YAML) is that number: the parameter is dynamically
// typed, and anything but a number is refused as the wrong type.
double declare_decimal(const NodeParameters& node, const std::string& name, double from, double to,
                       const std::string& constraints = "")
{
  // Dynamic typing lets a whole number be given; the floating-point range goes in the descriptor
  // with the table's description and read-only flag.
  rcl_interfaces::msg::ParameterDescriptor descriptor = described(name, constraints);
  descriptor.dynamic_typing = true;
  rcl_interfaces::msg::FloatingPointRange range;
  range.from_value = from;
  range.to_value = to;
  descriptor.floating_point_range.push_back(range);
  rclcpp::ParameterValue value;
  try {
    value = node.declare_parameter(
      name, rclcpp::ParameterValue(parameter_row(name).default_value.get<double>()), descriptor);
  } catch (const rclcpp::exceptions::InvalidParameterValueException& e) {
    // rclcpp refuses a value outside the descriptor's range; the rethrow adds the range, where an
    // infinite bound prints as "inf".
    throw std::invalid_argument(std::string(e.what()) + " It must be from " + std::to_string(from) +
                                " to " + std::to_string(to) + ".");
  }
  // Example: `-p fusion_delay:=1` arrives as an integer 1 and is returned as 1.0.
  if (value.get_type() == rclcpp::PARAMETER_INTEGER) {
    return static_cast<double>(value.get<int64_t>());
  }
  // A string, bool or array value is refused with its type named.
  if (value.get_type() != rclcpp::PARAMETER_DOUBLE) {
    throw rclcpp::exceptions::InvalidParameterTypeException(
      name, "it is a number of seconds, given as {" + rclcpp::to_string(value.get_type()) + "}");
  }
  return value.get<double>();
}

// The entries of `setup.fuse` checked against what its type gives, as each sensor's entries left
// out.
void resolve_fuse(InputSpec& setup)
{
  // First every name in `fuse` must be an entry the input's type gives; the error lists all the
  // type's entries.
  const std::vector<Entry>& entries = setup.kind->entries;
  std::string given;
  for (const Entry& e : entries) {
    given += std::string(given.empty() ? "" : ", ") + e.name;
  }
  for (const std::string& name : setup.fuse) {
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&name](const Entry& e) { return name == e.name; });
    if (!known) {
      throw std::invalid_argument("parameter '" + setup.name + ".fuse': input \"" + setup.name +
                                  "\" of type \"" + setup.kind->type + "\" cannot give \"" + name +
                                  "\"; it gives " + given);
    }
  }
  // An empty `fuse` means every entry the type gives, so nothing is left out.
  if (setup.fuse.empty()) {
    return;
  }
  // Each entry not named goes into left_out under its sensor, by its index. Example: a type giving
  // x, y and yaw with fuse [yaw] leaves x and y out; a name listed twice changes nothing.
  for (const Entry& e : entries) {
    if (std::find(setup.fuse.begin(), setup.fuse.end(), e.name) == setup.fuse.end()) {
      setup.left_out[static_cast<std::size_t>(e.sensor)].push_back(e.index);
    }
  }
}

// One input of "inputs", from the parameters under its name.
InputSpec read_listed(const NodeParameters& node, const std::string& name, const Settings& settings)
{
  // A listed input's parameters are named "<input>.<key>", read only, with their descriptions
  // given here rather than by the table.
  InputSpec setup;
  setup.name = name;
  setup.listed = true;
  const auto parameter = [&](const std::string& key, const std::string& default_value,
                             const std::string& description, const std::string& constraints = "") {
    return node.declare_parameter<std::string>(name + "." + key, default_value,
                                               read_only(description, constraints));
  };
  // The type is read first, as it decides which of the other parameters the input has.
  const std::string type =
    parameter("type", "",
              "The input's type: twist, wheel_odometry, imu, visual_odometry or navsat",
              "one of " + input_kind_names());
  // Null means the word names no input kind.
  setup.kind = find_input_kind(type);
  if (setup.kind == nullptr) {
    throw std::invalid_argument("parameter '" + name + ".type' of input \"" + name +
                                "\" must be one of " + input_kind_names() + ", got \"" + type +
                                "\"");
  }
  // The topic defaults to the input's name; an empty one is refused.
  setup.topic = parameter("topic", name,
                          std::string("Topic of the input's ") + setup.kind->message_type +
                            " messages (default: the input's name)");
  if (setup.topic.empty()) {
    throw std::invalid_argument("parameter '" + name + ".topic' of input \"" + name +
                                "\" is empty");
  }
  setup.sensor = parameter("sensor", setup.kind->default_sensor,
                           "The configuration's sensor that the input fills");
  // This default and the qos one below come from the node-wide settings, which read_settings has
  // already read.
  setup.policy = declare_choice(
    node, name + ".message_covariance", word_of(settings.policy),
    "How the input's message covariance is used (default: message_covariance)", kPolicies);
  setup.best_effort =
    declare_choice(node, name + ".qos", settings.best_effort ? "sensor_data" : "reliable",
                   "QoS of the input's subscription (default: sensor_qos)", kQos);
  // Only kinds with an orientation get these two parameters; other inputs keep InputSpec's own
  // values.
  if (setup.kind->has_orientation) {
    setup.imu_orientation = declare_choice(
      node, name + ".imu_orientation", word_of(settings.imu_orientation),
      "Which part of the IMU's orientation is fused (default: imu_orientation)", kOrientations);
    setup.orientation_sensor = parameter("orientation_sensor", "imu_orientation",
                                         "The configuration's sensor of the IMU's orientation");
  }
  if (setup.kind->has_altitude) {
    setup.fuse_altitude = node.declare_parameter<bool>(
      name + ".fuse_altitude", false,
      read_only("Fuse the fix's altitude (receivers' altitudes wander by tens of metres)"));
    // An empty lever arm means none; otherwise it must be exactly three finite numbers, and
    // has_lever_arm records that it was given.
    const std::vector<double> arm = node.declare_parameter<std::vector<double>>(
      name + ".lever_arm", std::vector<double>(),
      read_only("The antenna's place in base_link_frame [x, y, z] (m), used where tf2 has no "
                "transform for the fix's frame (empty: no lever arm there)"));
    if (!arm.empty()) {
      if (arm.size() != 3 || !std::all_of(arm.begin(), arm.end(),
                                           [](double v) { return std::isfinite(v); })) {
        throw std::runtime_error("Parameter " + name + ".lever_arm must be three finite numbers "
                                 "[x, y, z] in metres, or empty");
      }
      setup.lever_arm = Eigen::Vector3d(arm[0], arm[1], arm[2]);
      setup.has_lever_arm = true;
    }
  }
  // The fuse list is read last and checked against the kind just found.
  setup.fuse = node.declare_parameter<std::vector<std::string>>(
    name + ".fuse", std::vector<std::string>(),
    read_only("The entries the input contributes, of x, y, z, roll, pitch, yaw, vx, vy, vz, "
              "roll_rate, pitch_rate, yaw_rate, ax, ay, az (empty: all it gives)"));
  resolve_fuse(setup);
  // Example: an input named "front" is labelled by its kind's label followed by ` "front"`.
  setup.label = std::string(setup.kind->label) + " \"" + name + "\"";
  return setup;
}

// The parameters of the map frame, read whether or not an input is GNSS, so that each is
// declared and described.
void read_gnss_settings(const NodeParameters& node, Settings& s)
{
  // map_frame is checked bare, then prefixed and compared with odom_frame and base_link_frame,
  // which read_settings has prefixed before calling this.
  const double forever = std::numeric_limits<double>::infinity();
  s.map_frame = declare_text(node, "map_frame");
  check_frame("map_frame", s.map_frame);
  s.map_frame = with_prefix(s.frame_prefix, s.map_frame);
  if (s.map_frame == s.odom_frame || s.map_frame == s.base_link_frame) {
    throw std::invalid_argument("parameter 'map_frame' must differ from 'odom_frame' and "
                                "'base_link_frame' (it is \"" +
                                s.map_frame + "\")");
  }
  s.datum = node.declare_parameter<std::vector<double>>(
    "datum", parameter_row("datum").default_value.get<std::vector<double>>(), described("datum"));
  // An empty datum skips every check; otherwise it must be three numbers that check_geographic
  // accepts.
  if (!s.datum.empty()) {
    if (s.datum.size() != 3) {
      throw std::invalid_argument("parameter 'datum' must be [latitude, longitude, altitude] or "
                                  "empty, got " +
                                  std::to_string(s.datum.size()) + " numbers");
    }
    try {
      check_geographic(s.datum[0], s.datum[1], s.datum[2], "parameter 'datum'");
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(e.what());
    }
  }
  // The declination's range is [-π, π] and the heading's largest turn [0, π], both enforced by the
  // descriptor's range.
  s.magnetic_declination = declare_decimal(node, "magnetic_declination", -M_PI, M_PI);
  s.heading_distance = declare_decimal(node, "heading_distance", 0.0, forever, "positive");
  // The range allows 0 and infinity, so this check refuses them both.
  if (!(std::isfinite(s.heading_distance) && s.heading_distance > 0.0)) {
    throw std::invalid_argument("parameter 'heading_distance' must be a positive number of metres");
  }
  s.heading_max_turn = declare_decimal(node, "heading_max_turn", 0.0, M_PI);
}

// No two inputs on one topic, and none on the node's own.
void check_topics(const std::vector<InputSpec>& specs)
{
  // The node's own output topic is refused for every input; "encoder_vel" is refused only for
  // unlisted inputs after the first, because the first unlisted input is encoder_vel itself.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::string& topic = specs[i].topic;
    const std::string parameter = specs[i].listed ? "parameter '" + specs[i].name + ".topic'"
                                                  : "parameter '" + specs[i].name + "'";
    std::vector<std::string> taken = {"odometry/filtered"};
    if (!specs[i].listed && i > 0) {
      taken.push_back("encoder_vel");
    }
    // Example: imu_topic set to "/encoder_vel" becomes "encoder_vel" after bare_topic and is
    // refused as the node's own topic.
    for (const std::string& t : taken) {
      if (bare_topic(topic) == t) {
        throw std::invalid_argument(parameter + " must not be \"" + topic +
                                    "\", the node's own topic");
      }
    }
    // Each input is compared with those before it; for unlisted inputs the pair with encoder_vel
    // (index 0) is skipped, as the check above already covers it.
    for (std::size_t j = 0; j < i; ++j) {
      if (bare_topic(topic) == bare_topic(specs[j].topic) && (specs[i].listed || j > 0)) {
        throw std::invalid_argument(specs[i].listed
                                      ? "inputs \"" + specs[j].name + "\" and \"" + specs[i].name +
                                          "\" must not share the topic \"" + topic + "\""
                                      : "parameters '" + specs[j].name + "' and '" + specs[i].name +
                                          "' must differ (both are \"" + topic + "\")");
      }
    }
  }
}

}  // namespace

rcl_interfaces::msg::ParameterDescriptor read_only(const std::string& description,
                                                   const std::string& constraints)
{
  // Every parameter declared through this is read only.
  rcl_interfaces::msg::ParameterDescriptor d;
  d.description = description;
  d.additional_constraints = constraints;
  d.read_only = true;
  return d;
}

// Declares the node-wide parameters in an order that later checks need: max_time_jump before
// fusion_delay and history_length, frame_prefix before the frames, and the frames before the map
// frame.
Settings read_settings(const NodeParameters& node, const std::string& default_config,
                       const std::string& index_error)
{
  Settings s;
  const double forever = std::numeric_limits<double>::infinity();
  s.config_path =
    node.declare_parameter<std::string>("ukf_config", default_config, described("ukf_config"));
  // Empty when ukf_config was not given and no default configuration was found; index_error says
  // why, else "it is empty" is shown.
  if (s.config_path.empty()) {
    throw std::runtime_error(
      "parameter 'ukf_config' is not set and the package's own configuration cannot be found (" +
      (index_error.empty() ? std::string("it is empty") : index_error) +
      "): give ukf_config, or source the workspace's setup script");
  }
  s.max_time_jump = declare_decimal(node, "max_time_jump", 0.0, forever, "positive");
  // The descriptor's range allows 0 and infinity; this refuses both. Example: with max_time_jump
  // 10, a fusion_delay of 10 is refused below and 9.5 accepted.
  if (!(std::isfinite(s.max_time_jump) && s.max_time_jump > 0.0)) {
    throw std::invalid_argument("parameter 'max_time_jump' must be a positive number of seconds");
  }
  s.strict_config = declare_flag(node, "strict_config");
  s.frame_prefix = declare_text(node, "frame_prefix");
  // An empty prefix means no prefix and is not checked as a frame.
  if (!s.frame_prefix.empty()) {
    check_frame("frame_prefix", s.frame_prefix);
  }
  s.odom_frame = declare_text(node, "odom_frame");
  s.base_link_frame = declare_text(node, "base_link_frame");
  check_frame("odom_frame", s.odom_frame);
  check_frame("base_link_frame", s.base_link_frame);
  // Frames are checked bare and compared only once prefixed, so two names that differ stay
  // different after the prefix.
  s.odom_frame = with_prefix(s.frame_prefix, s.odom_frame);
  s.base_link_frame = with_prefix(s.frame_prefix, s.base_link_frame);
  if (s.odom_frame == s.base_link_frame) {
    throw std::invalid_argument(
      "parameters 'odom_frame' and 'base_link_frame' must differ (both "
      "are \"" +
      s.odom_frame + "\")");
  }
  s.publish_covariance = declare_flag(node, "publish_covariance");
  s.publish_tf = declare_flag(node, "publish_tf");
  s.policy = declare_choice(node, "message_covariance", kPolicies);
  s.imu_orientation = declare_choice(node, "imu_orientation", kOrientations);
  s.best_effort = declare_choice(node, "sensor_qos", kQos);
  s.fusion_delay = declare_decimal(node, "fusion_delay", 0.0, forever, "below max_time_jump");
  if (!(std::isfinite(s.fusion_delay) && s.fusion_delay >= 0.0 &&
        s.fusion_delay < s.max_time_jump)) {
    throw std::invalid_argument(
      "parameter 'fusion_delay' must be a number of seconds from 0 up to "
      "'max_time_jump' (" +
      std::to_string(s.max_time_jump) + " s), got " + std::to_string(s.fusion_delay));
  }
  s.history_length = declare_decimal(node, "history_length", 0.0, forever, "below max_time_jump");
  if (!(std::isfinite(s.history_length) && s.history_length >= 0.0 &&
        s.history_length < s.max_time_jump)) {
    throw std::invalid_argument(
      "parameter 'history_length' must be a number of seconds from 0 up to 'max_time_jump' (" +
      std::to_string(s.max_time_jump) + " s), got " + std::to_string(s.history_length));
  }
  s.publish_rewound = declare_flag(node, "publish_rewound");
  // A rate of 0 is accepted; only negative and infinite rates are refused.
  s.publish_rate = declare_decimal(node, "publish_rate", 0.0, forever, "0 or more");
  if (!(std::isfinite(s.publish_rate) && s.publish_rate >= 0.0)) {
    throw std::invalid_argument("parameter 'publish_rate' must be a number of hertz, 0 or more");
  }
  // Each threshold is a number in [0, infinity] with no further check, except check_window.
  const auto threshold = [&](const char* name) {
    return declare_decimal(node, name, 0.0, forever);
  };
  Thresholds& t = s.thresholds;
  t.stale_warn = threshold("diagnostics_stale_warn");
  t.stale_error = threshold("diagnostics_stale_error");
  t.dropped_share = threshold("diagnostics_dropped_share");
  t.position_sd = threshold("diagnostics_position_sd");
  t.heading_sd = threshold("diagnostics_heading_sd");
  // Called here, after odom_frame and base_link_frame carry their prefix, which the map frame is
  // compared with.
  read_gnss_settings(node, s);
  CheckThresholds& c = s.checks;
  c.window = threshold("check_window");
  // The range allows 0, so a window of 0 is refused here.
  if (!(c.window > 0.0)) {
    throw std::invalid_argument("parameter 'check_window' must be a positive number of seconds");
  }
  c.nis_low = threshold("check_nis_low");
  c.nis_high = threshold("check_nis_high");
  c.gated_share = threshold("check_gated_share");
  c.yaw_rate_ratio = threshold("check_yaw_rate_ratio");
  c.gravity_angle = threshold("check_gravity_angle");
  c.distance_ratio = threshold("check_distance_ratio");
  c.fix_gap = threshold("check_fix_gap");
  return s;
}

std::vector<InputSpec> read_inputs(const NodeParameters& node, const Settings& settings)
{
  // The three topic parameters are always declared, so that each is described even when "inputs"
  // is used.
  const std::string imu_topic = declare_text(node, "imu_topic");
  const std::string vo_topic = declare_text(node, "vo_topic");
  const std::string wheel_odom_topic = declare_text(node, "wheel_odom_topic");
  const std::vector<std::string> names = node.declare_parameter<std::vector<std::string>>(
    "inputs", parameter_row("inputs").default_value.get<std::vector<std::string>>(),
    described("inputs"));
  std::vector<InputSpec> specs;
  if (!names.empty()) {
    const std::pair<const char*, std::string> own[] = {
      {"imu_topic", imu_topic}, {"vo_topic", vo_topic}, {"wheel_odom_topic", wheel_odom_topic}};
    for (const auto& [parameter, topic] : own) {
      // With "inputs" given, any of the three topic parameters set is refused rather than merged.
      if (!topic.empty()) {
        throw std::invalid_argument("parameters 'inputs' and '" + std::string(parameter) +
                                    "' are both set: with 'inputs', list every input there");
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // Each name is looked for among the names before it. Example: ["a", "b", "a"] is refused at
      // the third name.
      if (name.empty() || std::find(names.begin(), names.begin() + static_cast<long>(i), name) !=
                            names.begin() + static_cast<long>(i)) {
        throw std::invalid_argument(
          "parameter 'inputs' names " +
          (name.empty() ? std::string("an empty input") : "the input \"" + name + "\" twice"));
      }
      specs.push_back(read_listed(node, name, settings));
    }
  } else {
    // encoder_vel always; each topic parameter set adds its input, with the node-wide settings.
    const auto own = [&](const char* parameter, const InputKind& kind, const std::string& topic,
                         const char* sensor, bool best_effort) {
      // An unlisted input is named after its parameter (for example "imu_topic"), and that name
      // appears in check_topics' errors.
      InputSpec setup;
      setup.name = parameter;
      setup.kind = &kind;
      setup.topic = topic;
      setup.sensor = sensor;
      setup.orientation_sensor = "imu_orientation";
      // Only a kind with an orientation takes the node-wide imu_orientation; the others get none.
      setup.imu_orientation = kind.has_orientation ? settings.imu_orientation : ImuOrientation::none;
      setup.policy = settings.policy;
      setup.best_effort = best_effort;
      setup.label = kind.label;
      specs.push_back(setup);
    };
    // encoder_vel always comes first, at index 0, which check_topics relies on.
    own("encoder_vel", kTwistInput, "encoder_vel", "encoders", settings.best_effort);
    // Sensor drivers often publish best effort, which a reliable subscription would never hear:
    // the IMU and visual odometry take the sensor-data profile, which hears both.
    if (!imu_topic.empty()) {
      own("imu_topic", kImuInput, imu_topic, "imu", true);
    }
    if (!vo_topic.empty()) {
      own("vo_topic", kVisualOdometryInput, vo_topic, "vo", true);
    }
    if (!wheel_odom_topic.empty()) {
      own("wheel_odom_topic", kWheelOdometryInput, wheel_odom_topic, "encoders",
          settings.best_effort);
    }
  }
  // Topics are compared only once every input is read, whichever way they were given.
  check_topics(specs);
  return specs;
}

}  // namespace localisation
