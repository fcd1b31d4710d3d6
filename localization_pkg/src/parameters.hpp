// The node's parameters: each read once at start-up, declared read only with a description.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "settings.hpp"

namespace localisation
{

/// The parameters of a node of either kind, rclcpp::Node or a lifecycle node, as the reading
/// below declares them. A parameter already declared (a lifecycle node configured again) is read,
/// not declared a second time.
class NodeParameters
{
public:
  template <typename NodeT>
  NodeParameters(NodeT& node)  // NOLINT: converts from either kind of node
    : _declare([&node](const std::string& name, const rclcpp::ParameterValue& default_value,
                       const rcl_interfaces::msg::ParameterDescriptor& descriptor) {
        return node.has_parameter(name) ? node.get_parameter(name).get_parameter_value()
                                        : node.declare_parameter(name, default_value, descriptor);
      })
  {
  }

  /// As rclcpp::Node's untyped one (a dynamically typed parameter).
  rclcpp::ParameterValue declare_parameter(
    const std::string& name, const rclcpp::ParameterValue& default_value,
    const rcl_interfaces::msg::ParameterDescriptor& descriptor) const
  {
    return _declare(name, default_value, descriptor);
  }
  /// As rclcpp::Node's: the value given at start-up, or `default_value`; a value of another
  /// type throws rclcpp::exceptions::InvalidParameterTypeException.
  template <typename T>
  T declare_parameter(const std::string& name, const T& default_value,
                      const rcl_interfaces::msg::ParameterDescriptor& descriptor) const
  {
    try {
      return _declare(name, rclcpp::ParameterValue(default_value), descriptor).template get<T>();
    } catch (const rclcpp::exceptions::InvalidParameterTypeException&) {
      throw;
    } catch (const rclcpp::ParameterTypeException& e) {
      throw rclcpp::exceptions::InvalidParameterTypeException(name, e.what());
    }
  }

private:
  std::function<rclcpp::ParameterValue(const std::string&, const rclcpp::ParameterValue&,
                                       const rcl_interfaces::msg::ParameterDescriptor&)>
    _declare;
};

/// The node-wide parameters; throws naming the parameter that cannot be used. `default_config` is
/// the default of "ukf_config" (empty when none was found: `index_error` says why).
Settings read_settings(const NodeParameters& node, const std::string& default_config,
                       const std::string& index_error);

/// The inputs: those "inputs" lists, each from its own parameters, or, without "inputs", the
/// node's own topic parameters ("encoder_vel" always, then "imu_topic", "vo_topic" and
/// "wheel_odom_topic" where set). Throws naming the input and the parameter that cannot be used.
std::vector<InputSpec> read_inputs(const NodeParameters& node, const Settings& settings);

/// A description for `ros2 param describe`, read only.
rcl_interfaces::msg::ParameterDescriptor read_only(const std::string& description,
                                                   const std::string& constraints = "");

}  // namespace localisation
