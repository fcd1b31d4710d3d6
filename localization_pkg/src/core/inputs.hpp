// The node's inputs: what each type of input reads from its message, how it moves the message
// into the node's frames, and how it fills its sensors. One file per type of input defines its
// functions; the table in input_kinds.cpp makes each type of them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "covariance.hpp"
#include "frames.hpp"
#include "gnss.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "self_checks.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "ukf/Filter.hpp"

namespace localisation
{

/// Every message type an input can take, as the node holds it until it is fused.
using Message = std::variant<geometry_msgs::msg::TwistStamped, sensor_msgs::msg::Imu,
                             nav_msgs::msg::Odometry, GnssFix>;

/// The stamp of any message the node holds.
const builtin_interfaces::msg::Time& stamp_of(const Message& m);

/// Takes the leading '/' of ROS 1 off the message's frame ids (tf2 refuses them); returns the
/// first id it changed, as it was, or an empty string.
std::string strip_leading_slashes(Message& m);
/// `frame` with `prefix` before it, unless it starts with it already or either is empty.
std::string with_prefix(const std::string& prefix, const std::string& frame);
/// Puts `prefix` before the message's frame ids that lack it (see with_prefix).
void add_frame_prefix(Message& m, const std::string& prefix);

/// Which part of an IMU's orientation is fused.
enum class ImuOrientation { none, roll_pitch, all };

struct InputKind;

/// One input as the parameters give it.
struct InputSpec
{
  std::string name;  // the input's name in "inputs", or the node's own parameter for it
  const InputKind* kind = nullptr;
  std::string topic;
  std::string sensor;              // the configuration's sensor it fills
  std::string orientation_sensor;  // IMUs: the sensor of the orientation
  ImuOrientation imu_orientation = ImuOrientation::none;
  CovariancePolicy policy = CovariancePolicy::use;
  bool best_effort = false;       // QoS: the sensor-data profile
  bool listed = false;            // from "inputs" (else from the node's own topic parameters)
  std::vector<std::string> fuse;  // the entries it contributes; empty: all it gives
  /// How logs name it: "IMU" for the node's own parameters, `IMU "imu_rear"` for a listed input.
  std::string label;
  /// Per sensor (0: `sensor`, 1: `orientation_sensor`), the entries `fuse` leaves out.
  std::array<std::vector<int>, 2> left_out;
  bool fuse_altitude = false;  // GNSS: the fix's altitude is measured
  /// GNSS: the antenna's place in base_link_frame where tf2 has no transform for the fix's frame
  /// ("N.lever_arm"); without it such a fix has no lever arm.
  bool has_lever_arm = false;
  Eigen::Vector3d lever_arm = Eigen::Vector3d::Zero();
  /// GNSS: the map frame, owned by the node (null without a GNSS input).
  const Georeference* georeference = nullptr;
  /// IMUs whose yaw is fused: added to it (the magnetic declination, with a GNSS input).
  double yaw_offset = 0.0;
};

/// A fix sent before its receiver had one (status below STATUS_FIX): dropped and counted.
class NoFix : public std::invalid_argument
{
public:
  using std::invalid_argument::invalid_argument;
};

/// What an input's message is read into, reused from one message to the next.
struct InputScratch
{
  SensorScratch main, orientation;
  ukf::VectorX field;
};

/// An entry a user may name in "fuse": which of the input's sensors holds it, and where.
struct Entry
{
  const char* name;
  int sensor;  // 0: the input's sensor, 1: its orientation sensor
  int index;
};

/// A type of input: one row of the table in input_kinds.cpp.
struct InputKind
{
  const char* type;            // "twist", the value of N.type
  const char* label;           // "encoder", in logs
  const char* message_type;    // "geometry_msgs/msg/TwistStamped", in descriptions
  const char* default_sensor;  // the sensor it fills unless N.sensor says otherwise
  std::size_t queue_depth;     // of its subscription
  std::vector<Entry> entries;  // what it can give, in the order of its sensor's reading
  /// The sensor it fills: its type key and size, and whether a sensor is of that class.
  const char* sensor_type;
  int sensor_size;
  bool (*is_sensor)(const ukf::ISensor& sensor);
  /// Start-up checks beyond its sensor's (null: none): the configuration at `path` has the other
  /// sensors `setup` fills; throws naming the input, the parameter, the sensor and the file.
  void (*check_more)(const ukf::Measurement& sensors, const InputSpec& setup,
                     const std::string& path);
  /// Whether the message's content can be used; throws std::invalid_argument naming the field.
  void (*check)(const Message& message, const InputSpec& setup);
  /// Moves the message into the node's frames; returns whether it had to. Throws Untransformable.
  bool (*to_base)(Message& message, const Frames& frames);
  /// Fills the input's sensors of `measurement` from the message, leaving out what is not
  /// measured or not fused. `state` is the estimate before the update.
  void (*fill)(const Message& message, const InputSpec& setup, const ukf::State& state,
               ukf::Measurement& measurement, InputScratch& scratch);
  /// Its part in the self-checks.
  SelfChecks::Role role;
  /// Wheels: the forward speed and yaw rate of a message in base_link_frame (null otherwise).
  void (*wheel_reading)(const Message& message, double& speed, double& yaw_rate);
  /// Its messages may be in frames other than base_link_frame, found on /tf and /tf_static.
  bool uses_transforms = true;
  /// Parameters of its own: an orientation it may fuse (N.imu_orientation,
  /// N.orientation_sensor), an altitude it may fuse (N.fuse_altitude).
  bool has_orientation = false;
  bool has_altitude = false;
};

/// The input type named `type` ("twist", "wheel_odometry", "imu", "visual_odometry"), or null.
const InputKind* find_input_kind(const std::string& type);
/// The names of every input type, for messages: "twist", "wheel_odometry", ...
std::string input_kind_names();
/// Adds a type of input, named by its `type`, after the built-in ones (whose rows are in
/// input_kinds.cpp). `kind` must outlive every core that uses it, and its message type must be
/// one of Message's. Throws std::invalid_argument when the name is taken.
void register_input_kind(const InputKind& kind);

/// The types of input, by their rows in the table (input_kinds.cpp).
extern const InputKind& kTwistInput;
extern const InputKind& kWheelOdometryInput;
extern const InputKind& kImuInput;
extern const InputKind& kVisualOdometryInput;
extern const InputKind& kNavSatInput;

/// What each type's own file defines for its row of the table.
#define LOCALISATION_INPUT_TYPE(type)                                                \
  namespace type                                                                     \
  {                                                                                  \
  void check(const Message& message, const InputSpec& setup);                        \
  bool to_base(Message& message, const Frames& frames);                              \
  void fill(const Message& message, const InputSpec& setup, const ukf::State& state, \
            ukf::Measurement& measurement, InputScratch& scratch);                   \
  }
LOCALISATION_INPUT_TYPE(twist_input)
namespace twist_input
{
void wheel_reading(const Message& message, double& speed, double& yaw_rate);
}  // namespace twist_input
LOCALISATION_INPUT_TYPE(wheel_odometry_input)
namespace wheel_odometry_input
{
void wheel_reading(const Message& message, double& speed, double& yaw_rate);
}  // namespace wheel_odometry_input
LOCALISATION_INPUT_TYPE(imu_input)
namespace imu_input
{
void check_orientation(const ukf::Measurement& sensors, const InputSpec& setup,
                       const std::string& path);
}  // namespace imu_input
LOCALISATION_INPUT_TYPE(visual_odometry_input)
LOCALISATION_INPUT_TYPE(navsat_input)
namespace navsat_input
{
void check_lever_arm(const ukf::Measurement& sensors, const InputSpec& setup,
                     const std::string& path);
}  // namespace navsat_input
#undef LOCALISATION_INPUT_TYPE

/// Shared by the kinds' files.
namespace inputs
{

/// The configuration has a sensor `sensor` of class SensorType (type key `type`) and size `size`;
/// throws naming `what`.
void check_sensor(const ukf::Measurement& sensors, const std::string& what,
                  const std::string& sensor, bool (*is_type)(const ukf::ISensor&), const char* type,
                  int size);

/// Who asks for a sensor, for start-up errors: "parameter 'imu_topic' is "imu", but the
/// configuration PATH" for the node's own topic parameters, `input "N" (parameter 'N.KEY' is
/// "VALUE"): the configuration PATH` for an input of "inputs".
std::string asker(const InputSpec& setup, const char* key, const std::string& value,
                  const std::string& path);

/// Whether `sensor` is of the class SensorClass.
template <typename SensorClass>
bool is_a(const ukf::ISensor& sensor)
{
  return dynamic_cast<const SensorClass*>(&sensor) != nullptr;
}

/// The configuration at `path` has the sensor `setup` fills, of its kind's type and size; throws
/// naming the input, the parameter and the sensor. Then the kind's own further checks.
void check_config(const ukf::Measurement& sensors, const InputSpec& setup, const std::string& path);

/// Marks the entries of `sensor` that `measured` says are not measured.
template <std::size_t N>
void leave_out_unmeasured(ukf::Measurement& measurement, const std::string& sensor,
                          const std::array<bool, N>& measured)
{
  for (std::size_t j = 0; j < N; ++j) {
    if (!measured[j]) {
      measurement.sensor_leave_out(sensor, static_cast<int>(j));
    }
  }
}

/// Marks the entries setup.left_out[which] of `sensor` not measured.
void leave_out(ukf::Measurement& measurement, const std::string& sensor, const InputSpec& setup,
               int which);

}  // namespace inputs

}  // namespace localisation
