// The node-wide settings the core runs with, as plain values: the shell reads them from the
// node's parameters, the tools from theirs.
#pragma once

#include <string>
#include <vector>

#include "inputs.hpp"
#include "self_checks.hpp"

namespace localisation
{

/// The thresholds of the statuses on "/diagnostics".
struct Thresholds
{
  double stale_warn = 1.0, stale_error = 5.0;   // s without a message or an update
  double dropped_share = 0.1;                   // of an input's messages since the last report
  double position_sd = 10.0, heading_sd = 0.5;  // m and rad
};

/// Every node-wide parameter.
struct Settings
{
  std::string config_path;
  double max_time_jump = 60.0;
  bool strict_config = false;
  std::string frame_prefix;  // before the node's frames and its messages' (see frame_prefix)
  std::string odom_frame = "odom";
  std::string base_link_frame = "odom_base_link";
  bool publish_covariance = false;
  bool publish_tf = false;
  CovariancePolicy policy = CovariancePolicy::use;
  ImuOrientation imu_orientation = ImuOrientation::none;
  bool best_effort = false;  // "sensor_qos"
  double fusion_delay = 0.0;
  double history_length = 0.0;  // s; 0: a late message is dropped
  bool publish_rewound = false;
  double publish_rate = 0.0;  // Hz; 0: one estimate per update
  Thresholds thresholds;
  // GNSS; used only with a "navsat" input.
  std::string map_frame = "map";
  std::vector<double> datum;          // [lat, lon, alt], empty: the first usable fix
  double magnetic_declination = 0.0;  // rad, east positive; subtracted from an IMU's absolute yaw
  double heading_distance = 10.0;     // m the track must run before it gives the heading
  double heading_max_turn = 0.3;      // rad the track may turn
  CheckThresholds checks;
};

}  // namespace localisation
