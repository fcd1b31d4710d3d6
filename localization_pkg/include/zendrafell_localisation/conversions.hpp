// Stamps, Euler angles and the default configuration: the free functions the node, its core and
// its tools share. Nothing here needs rclcpp.
#pragma once

#include <string>

#include <Eigen/Geometry>

#include "builtin_interfaces/msg/time.hpp"

/// The default of "ukf_config": the installed package's configuration under `share_directory` when
/// that file is readable, else the one in the source tree the package was built from (the
/// developer's loop: tests and tools run from a build tree that was never installed).
std::string default_config_path(const std::string& source_tree_config,
                                const std::string& share_directory);

/// A message stamp in seconds: sec + nanosec * 1e-9.
double get_seconds_from_stamp(const builtin_interfaces::msg::Time& stamp);

/// The rotation Rz(yaw) Ry(pitch) Rx(roll), normalised: how the node publishes its Euler angles.
Eigen::Quaterniond quaternion_from_euler(double roll, double pitch, double yaw);

/// Roll, pitch and yaw (rotations about x, y, z, composed as Rz(yaw) Ry(pitch) Rx(roll)) of the
/// rotation `q` (normalised first): the inverse of the conversion the node publishes with. Pitch
/// is in [-pi/2, pi/2]; at exactly +-pi/2, where only roll - yaw (or roll + yaw) is defined, yaw
/// is 0.
Eigen::Vector3d euler_from_quaternion(const Eigen::Quaterniond& q);
