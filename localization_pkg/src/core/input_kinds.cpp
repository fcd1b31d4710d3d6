// The table of input types: a new type is one file defining its functions and one row here.
#include "inputs.hpp"
#include "ukf/sensors/PositionSensor.hpp"
#include "ukf/sensors/VO.hpp"
#include "ukf/sensors/encoders.hpp"
#include "ukf/sensors/imu.hpp"

namespace localisation
{

namespace
{

// One row per type: its name, its label in logs, its message, the sensor it fills by default,
// its queue depth, the entries it can give (and where they go), its sensor's type and size, and
// its file's functions, its part in the self-checks, and what sets it apart (its frames, its own
// parameters).
// clang-format off
const InputKind kKinds[] = {
  {"twist", "encoder", "geometry_msgs/msg/TwistStamped", "encoders", 10,
   {{"vx", 0, 0}, {"yaw_rate", 0, 1}},
   "ENCODERS", 2, inputs::is_a<ukf::Encoders>, nullptr,
   twist_input::check, twist_input::to_base, twist_input::fill,
   SelfChecks::Role::wheels, twist_input::wheel_reading, false},
  {"wheel_odometry", "wheel odometry", "nav_msgs/msg/Odometry", "encoders", 10,
   {{"vx", 0, 0}, {"yaw_rate", 0, 1}},
   "ENCODERS", 2, inputs::is_a<ukf::Encoders>, nullptr,
   wheel_odometry_input::check, wheel_odometry_input::to_base, wheel_odometry_input::fill,
   SelfChecks::Role::wheels, wheel_odometry_input::wheel_reading},
  {"imu", "IMU", "sensor_msgs/msg/Imu", "imu", 50,
   {{"ax", 0, 0}, {"ay", 0, 1}, {"az", 0, 2}, {"roll_rate", 0, 3}, {"pitch_rate", 0, 4},
    {"yaw_rate", 0, 5}, {"roll", 1, 0}, {"pitch", 1, 1}, {"yaw", 1, 2}},
   "IMU", 6, inputs::is_a<ukf::Imu>, imu_input::check_orientation,
   imu_input::check, imu_input::to_base, imu_input::fill, SelfChecks::Role::imu, nullptr, true,
   true},
  {"visual_odometry", "visual odometry", "nav_msgs/msg/Odometry", "vo", 10,
   {{"x", 0, 0}, {"y", 0, 1}, {"z", 0, 2}, {"roll", 0, 3}, {"pitch", 0, 4}, {"yaw", 0, 5}},
   "VO", 6, inputs::is_a<ukf::VO>, nullptr,
   visual_odometry_input::check, visual_odometry_input::to_base, visual_odometry_input::fill,
   SelfChecks::Role::other, nullptr},
  {"navsat", "GNSS", "sensor_msgs/msg/NavSatFix", "gnss", 10,
   {{"x", 0, 0}, {"y", 0, 1}, {"z", 0, 2}},
   "POSITION_SENSOR", 3, inputs::is_a<ukf::PositionSensor>, navsat_input::check_lever_arm,
   navsat_input::check, navsat_input::to_base, navsat_input::fill, SelfChecks::Role::navsat,
   nullptr, true, false, true},
};
// clang-format on

// The registry: the built-in types, then those registered.
std::vector<const InputKind*>& registry()
{
  // Built once, on the first call, from kKinds in table order. register_input_kind appends to it,
  // so a lookup always meets the built-in types first. The pointers into the static kKinds stay
  // valid for the whole program.
  static std::vector<const InputKind*> kinds = [] {
    std::vector<const InputKind*> built_in;
    for (const InputKind& kind : kKinds) {
      built_in.push_back(&kind);
    }
    return built_in;
  }();
  return kinds;
}

}  // namespace

// Each name is bound to a row by its index, so reordering kKinds changes which kind each name
// refers to.
const InputKind& kTwistInput = kKinds[0];
const InputKind& kWheelOdometryInput = kKinds[1];
const InputKind& kImuInput = kKinds[2];
const InputKind& kVisualOdometryInput = kKinds[3];
const InputKind& kNavSatInput = kKinds[4];

// A linear scan comparing type names in registry order. It returns nullptr when no kind matches,
// and the first match when there is one.
const InputKind* find_input_kind(const std::string& type)
{
  for (const InputKind* kind : registry()) {
    if (type == kind->type) {
      return kind;
    }
  }
  return nullptr;
}

// Quoted names in registry order, separated by ", ". For example, "twist", "wheel_odometry", and
// so on through the built-in rows, then any registered types.
std::string input_kind_names()
{
  std::string names;
  for (const InputKind* kind : registry()) {
    names += std::string(names.empty() ? "" : ", ") + "\"" + kind->type + "\"";
  }
  return names;
}

// Only a pointer is stored, so the caller's kind must outlive every lookup. A type name already
// present, built-in or registered, throws before anything is added.
void register_input_kind(const InputKind& kind)
{
  if (find_input_kind(kind.type) != nullptr) {
    throw std::invalid_argument("an input type \"" + std::string(kind.type) +
                                "\" is registered already");
  }
  registry().push_back(&kind);
}

// Every alternative of Message has header.stamp. The returned reference points into m.
const builtin_interfaces::msg::Time& stamp_of(const Message& m)
{
  return std::visit(
    [](const auto& msg) -> const builtin_interfaces::msg::Time& { return msg.header.stamp; }, m);
}

namespace
{

// n == 0 means the first character is not '/', so there is nothing to strip. first is set only
// while it is empty, so it records the first frame id that had slashes, as it was before
// stripping. For "/imu_link", frame becomes "imu_link" and first becomes "/imu_link". A frame made
// only of slashes gives npos and is erased entirely.
bool strip(std::string& frame, std::string& first)
{
  const std::size_t n = frame.find_first_not_of('/');
  if (n == 0 || frame.empty()) {
    return false;
  }
  if (first.empty()) {
    first = frame;
  }
  frame.erase(0, n == std::string::npos ? frame.size() : n);
  return true;
}

}  // namespace

// The header frame is stripped first, then an Odometry's child frame. The result is empty when
// neither started with '/'.
std::string strip_leading_slashes(Message& m)
{
  std::string first;
  std::visit([&first](auto& msg) { strip(msg.header.frame_id, first); }, m);
  if (auto* odometry = std::get_if<nav_msgs::msg::Odometry>(&m)) {
    strip(odometry->child_frame_id, first);
  }
  return first;
}

// A frame that already starts with the prefix is left alone. With prefix "r1/", "base" becomes
// "r1/base" and "r1/base" stays as it is. An empty prefix or an empty frame returns the frame
// unchanged.
std::string with_prefix(const std::string& prefix, const std::string& frame)
{
  return prefix.empty() || frame.empty() || frame.rfind(prefix, 0) == 0 ? frame : prefix + frame;
}

namespace
{

// Follows the same rule as with_prefix, but in place. An empty prefix matches at 0, so nothing is
// inserted.
void prefix_frame(std::string& frame, const std::string& prefix)
{
  if (!frame.empty() && frame.rfind(prefix, 0) != 0) {
    frame.insert(0, prefix);
  }
}

}  // namespace

void add_frame_prefix(Message& m, const std::string& prefix)
{
  std::visit([&prefix](auto& msg) { prefix_frame(msg.header.frame_id, prefix); }, m);
  if (auto* odometry = std::get_if<nav_msgs::msg::Odometry>(&m)) {
    prefix_frame(odometry->child_frame_id, prefix);
  }
}

namespace inputs
{

// The first sensor carrying the name decides the outcome: a wrong type or size throws, and a match
// returns. The call throws as well when no sensor has the name. `what` opens each message.
void check_sensor(const ukf::Measurement& sensors, const std::string& what,
                  const std::string& sensor, bool (*is_type)(const ukf::ISensor&), const char* type,
                  int size)
{
  for (std::size_t i = 0; i < sensors.number_of_sensors(); ++i) {
    const ukf::ISensor& s = sensors.get_sensor(static_cast<int>(i));
    if (!s.has_name(sensor)) {
      continue;
    }
    if (!is_type(s)) {
      throw std::runtime_error(what + " has a sensor \"" + sensor + "\" that is not of type \"" +
                               type + "\"");
    }
    if (s.get_size() != size) {
      throw std::runtime_error(what + " has the sensor \"" + sensor + "\" with size " +
                               std::to_string(s.get_size()) + "; it must be " +
                               std::to_string(size));
    }
    return;
  }
  throw std::runtime_error(what + " has no sensor named \"" + sensor + "\" (type \"" + type +
                           "\", size " + std::to_string(size) + ")");
}

// The phrase names either the topic parameter of an input that is not listed, or the listed
// input's own key and value.
std::string asker(const InputSpec& setup, const char* key, const std::string& value,
                  const std::string& path)
{
  if (!setup.listed) {
    return "parameter '" + setup.name + "' is \"" + setup.topic + "\", but the configuration " +
           path;
  }
  return "input \"" + setup.name + "\" (parameter '" + setup.name + "." + key + "' is \"" + value +
         "\"): the configuration " + path;
}

// The sensor check applies to every kind. check_more then adds a kind's own checks, such as the
// IMU's orientation sensor or the GNSS lever arm.
void check_config(const ukf::Measurement& sensors, const InputSpec& setup, const std::string& path)
{
  const InputKind& kind = *setup.kind;
  check_sensor(sensors, asker(setup, "sensor", setup.sensor, path), setup.sensor, kind.is_sensor,
               kind.sensor_type, kind.sensor_size);
  if (kind.check_more != nullptr) {
    kind.check_more(sensors, setup, path);
  }
}

// `which` selects left_out[0] for an input's main sensor or left_out[1] for the IMU's orientation
// sensor. Each listed value is an entry index within that sensor.
void leave_out(ukf::Measurement& measurement, const std::string& sensor, const InputSpec& setup,
               int which)
{
  for (const int entry : setup.left_out[static_cast<std::size_t>(which)]) {
    measurement.sensor_leave_out(sensor, entry);
  }
}

}  // namespace inputs

}  // namespace localisation
