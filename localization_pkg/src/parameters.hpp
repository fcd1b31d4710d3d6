// The node's parameters: each read once at start-up, declared read only with a description.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "settings.hpp"

namespace localisation
{

/// The node-wide parameters; throws naming the parameter that cannot be used. `default_config` is
/// the default of "ukf_config" (empty when none was found: `index_error` says why).
Settings read_settings(rclcpp::Node& node, const std::string& default_config,
                       const std::string& index_error);

/// The inputs: those "inputs" lists, each from its own parameters, or, without "inputs", the
/// node's own topic parameters ("encoder_vel" always, then "imu_topic", "vo_topic" and
/// "wheel_odom_topic" where set). Throws naming the input and the parameter that cannot be used.
std::vector<InputSpec> read_inputs(rclcpp::Node& node, const Settings& settings);

/// A description for `ros2 param describe`, read only.
rcl_interfaces::msg::ParameterDescriptor read_only(const std::string& description,
                                                   const std::string& constraints = "");

}  // namespace localisation
