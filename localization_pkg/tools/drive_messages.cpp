// A drive's rows as the messages the node would have received.
#include "drive_messages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive_common.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation_replay::detail
{

namespace
{

// The message stamp is the row's stamp, so evaluation can match estimates back to rows exactly.
std_msgs::msg::Header header_of(const DriveRow& row, const char* frame)
{
  std_msgs::msg::Header header;
  header.stamp.sec = row.sec;
  header.stamp.nanosec = row.nanosec;
  header.frame_id = frame;
  return header;
}

// Encoder rows become a twist in the fixed frame base_link, with only linear.x and angular.z set.
geometry_msgs::msg::TwistStamped twist_of(const DriveRow& row)
{
  geometry_msgs::msg::TwistStamped m;
  m.header = header_of(row, "base_link");
  m.twist.linear.x = row.linear_x;
  m.twist.angular.z = row.angular_z;
  return m;
}

sensor_msgs::msg::Imu imu_of(const DriveRow& row)
{
  sensor_msgs::msg::Imu m;
  m.header = header_of(row, row.frame_id.c_str());
  if (row.has_orientation) {
    const Eigen::Quaterniond q =
      quaternion_from_euler(row.orientation[0], row.orientation[1], row.orientation[2]);
    m.orientation.x = q.x();
    m.orientation.y = q.y();
    m.orientation.z = q.z();
    m.orientation.w = q.w();
  } else {
    m.orientation_covariance[0] = -1.0;  // no orientation estimate, as ROS marks it
  }
  // The row's covariances replace the acceleration and gyro defaults. The orientation covariance
  // is copied only with an orientation, so the -1 marker stays otherwise.
  if (row.covariance) {
    m.linear_acceleration_covariance = row.covariance->accel;
    m.angular_velocity_covariance = row.covariance->gyro;
    if (row.has_orientation) {
      m.orientation_covariance = row.covariance->orientation;
    }
  }
  m.linear_acceleration.x = row.values[0];
  m.linear_acceleration.y = row.values[1];
  m.linear_acceleration.z = row.values[2];
  m.angular_velocity.x = row.values[3];
  m.angular_velocity.y = row.values[4];
  m.angular_velocity.z = row.values[5];
  return m;
}

nav_msgs::msg::Odometry vo_of(const DriveRow& row)
{
  nav_msgs::msg::Odometry m;
  m.header = header_of(row, row.frame_id.c_str());
  m.child_frame_id = row.child_frame_id;
  m.pose.pose.position.x = row.values[0];
  m.pose.pose.position.y = row.values[1];
  m.pose.pose.position.z = row.values[2];
  // A VO pose takes x, y and z from values[0..2] and roll, pitch and yaw from values[3..5].
  const Eigen::Quaterniond q = quaternion_from_euler(row.values[3], row.values[4], row.values[5]);
  m.pose.pose.orientation.x = q.x();
  m.pose.pose.orientation.y = q.y();
  m.pose.pose.orientation.z = q.z();
  m.pose.pose.orientation.w = q.w();
  if (row.covariance) {
    m.pose.covariance = row.covariance->pose;
  }
  return m;
}

nav_msgs::msg::Odometry wheel_odom_of(const DriveRow& row)
{
  nav_msgs::msg::Odometry m;
  // The header frame is always "odom"; only the twist and its covariance are filled.
  m.header = header_of(row, "odom");
  m.child_frame_id = row.child_frame_id;
  m.twist.twist.linear.x = row.values[0];
  m.twist.twist.linear.y = row.values[1];
  m.twist.twist.linear.z = row.values[2];
  m.twist.twist.angular.x = row.values[3];
  m.twist.twist.angular.y = row.values[4];
  m.twist.twist.angular.z = row.values[5];
  if (row.covariance) {
    m.twist.covariance = row.covariance->twist;
  }
  return m;
}

sensor_msgs::msg::NavSatFix fix_of(const DriveRow& row)
{
  sensor_msgs::msg::NavSatFix m;
  m.header = header_of(row, row.frame_id.c_str());
  // The status is cast from the range -1..2 that whole checked; the covariance type from 0..3.
  m.status.status = static_cast<int8_t>(row.gnss_status);
  m.status.service = sensor_msgs::msg::NavSatStatus::SERVICE_GPS;
  m.latitude = row.values[0];
  m.longitude = row.values[1];
  m.altitude = row.values[2];
  m.position_covariance_type = static_cast<uint8_t>(row.gnss_covariance_type);
  if (row.covariance) {
    m.position_covariance = row.covariance->position;
  }
  return m;
}

// The node's input types of the sensors, in the order of Sensor, and the input a row goes to
// when it names none.
const char* const kDefaultInputs[kSensorCount] = {"encoder_vel", "imu", "vo", "wheel_odom",
                                                  "navsat"};

}  // namespace

// A row's own input name wins; otherwise the default input for its sensor.
std::string input_of(const DriveRow& row)
{
  return row.input.empty() ? kDefaultInputs[static_cast<int>(row.sensor)] : row.input;
}

// True only when measurement.sensors is an array holding an object whose "name" equals name;
// entries that are not objects are skipped.
bool has_sensor(const ukf::json& config, const std::string& name)
{
  const ukf::json* sensors = nullptr;
  if (config.contains("measurement") && config["measurement"].contains("sensors")) {
    sensors = &config["measurement"]["sensors"];
  }
  if (sensors == nullptr || !sensors->is_array()) {
    return false;
  }
  return std::any_of(sensors->begin(), sensors->end(), [&name](const ukf::json& sensor) {
    return sensor.is_object() && sensor.value("name", std::string()) == name;
  });
}

// The message a row makes, of its sensor's type.
localisation::Message message_of(const DriveRow& row)
{
  // Each of the first four sensors returns its own message; navsat breaks out and is wrapped as a
  // GnssFix.
  switch (row.sensor) {
    case Sensor::encoders:
      return twist_of(row);
    case Sensor::imu:
      return imu_of(row);
    case Sensor::vo:
      return vo_of(row);
    case Sensor::wheel_odom:
      return wheel_odom_of(row);
    case Sensor::navsat:
      break;
  }
  return localisation::GnssFix(fix_of(row));
}

// _first[k] starts at inputs.size() to mean no input, then takes the first input whose type is
// kInputTypes[k]. _by_name uses emplace, so a repeated name keeps its first index.
Routes::Routes(const localisation::Core& core, bool named) : _named(named)
{
  const auto& inputs = core.inputs();
  for (std::size_t& first : _first) {
    first = inputs.size();
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const localisation::InputSpec& setup = inputs[i]->setup;
    _by_name.emplace(setup.name, i);
    _types.push_back(setup.kind->type);
    for (std::size_t k = 0; k < kSensorCount; ++k) {
      if (_types.back() == kInputTypes[k] && _first[k] == inputs.size()) {
        _first[k] = i;
      }
    }
  }
}

// By default a row goes to the first input of its sensor's type. When names are used and the row
// names an input, that input is taken instead. Either way the type must match, or the error names
// the sensor and, where given, the input.
std::size_t Routes::of(const DriveRow& row) const
{
  const auto k = static_cast<std::size_t>(row.sensor);
  std::size_t index = _first[k];
  std::string name;
  if (_named && !row.input.empty()) {
    name = row.input;
    const auto it = _by_name.find(name);
    index = it == _by_name.end() ? _types.size() : it->second;
  }
  if (index < _types.size() && _types[index] == kInputTypes[k]) {
    return index;
  }
  throw std::runtime_error(
    "a row of the sensor " + std::string(kSensorNames[k]) + " " +
    (name.empty() ? std::string("has no input of its type in the node")
                  : "names the input \"" + name + "\", which the node does not have" +
                      (index < _types.size() ? " of type " + std::string(kInputTypes[k]) : "")));
}

}  // namespace localisation_replay::detail
