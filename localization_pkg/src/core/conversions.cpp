// The free functions of the node's header: stamps, Euler angles and the default configuration.
#include <cmath>
#include <fstream>

#include "zendrafell_localisation/conversions.hpp"
#include "ukf/helpers.hpp"

std::string default_config_path(const std::string& source_tree_config,
                                const std::string& share_directory)
{
  const std::string installed = share_directory + "/config/localisation_config.json";
  if (share_directory.empty() || !std::ifstream(installed).good()) {
    return source_tree_config;
  }
  return installed;
}

double get_seconds_from_stamp(const builtin_interfaces::msg::Time& stamp)
{
  return static_cast<double>(stamp.sec) + stamp.nanosec * 1e-9;
}

Eigen::Quaterniond quaternion_from_euler(double roll, double pitch, double yaw)
{
  Eigen::Quaterniond q = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                         Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
  q.normalize();
  return q;
}

Eigen::Vector3d euler_from_quaternion(const Eigen::Quaterniond& q)
{
  const Eigen::Matrix3d r = q.normalized().toRotationMatrix();
  const double cos_pitch = std::hypot(r(0, 0), r(1, 0));
  const double pitch = std::atan2(-r(2, 0), cos_pitch);
  double yaw = 0.0, roll = 0.0;
  if (cos_pitch > 1e-5) {
    yaw = std::atan2(r(1, 0), r(0, 0));
    roll = std::atan2(r(2, 1), r(2, 2));
  } else {
    // Near +-90 degrees of pitch only roll - yaw (pitch up) or roll + yaw (pitch down) is well
    // defined, by entries of size one; yaw is kept as far as it is known and roll completes it.
    yaw = cos_pitch > 0.0 ? std::atan2(r(1, 0), r(0, 0)) : 0.0;
    roll = r(2, 0) < 0.0 ? yaw + std::atan2(r(0, 1), r(1, 1)) : std::atan2(-r(0, 1), r(1, 1)) - yaw;
  }
  return {ukf::wrap_angle(roll), pitch, ukf::wrap_angle(yaw)};
}
