/*
 * Options a Node is built with, set through chained setters: each setter stores its argument and
 * returns *this, so NodeOptions().use_global_arguments(false).append_parameter_override("rate",
 * 10.0) yields one configured object. Every getter only reads back what was set, or the default
 * given in the fields below.
 */
#pragma once

#include <string>
#include <vector>

#include "rclcpp/parameter.hpp"

namespace rclcpp
{

class NodeOptions
{
public:
  NodeOptions() = default;

  const std::vector<std::string>& arguments() const { return _arguments; }
  NodeOptions& arguments(const std::vector<std::string>& arguments)
  {
    _arguments = arguments;
    return *this;
  }
  // The non-const overload hands out the vector itself, so a caller can edit the overrides in
  // place without going through the setter.
  std::vector<Parameter>& parameter_overrides() { return _parameter_overrides; }
  const std::vector<Parameter>& parameter_overrides() const { return _parameter_overrides; }
  NodeOptions& parameter_overrides(const std::vector<Parameter>& overrides)
  {
    _parameter_overrides = overrides;
    return *this;
  }
  // Appends without looking for an earlier override of the same name, so a name given twice is
  // stored twice. The value passes through an explicit ParameterValue constructor, so only the
  // types it offers compile; a string literal takes the const char* one and becomes a string.
  template <typename ParameterT>
  NodeOptions& append_parameter_override(const std::string& name, const ParameterT& value)
  {
    _parameter_overrides.emplace_back(name, ParameterValue(value));
    return *this;
  }
  bool use_global_arguments() const { return _use_global_arguments; }
  NodeOptions& use_global_arguments(bool value)
  {
    _use_global_arguments = value;
    return *this;
  }
  bool allow_undeclared_parameters() const { return _allow_undeclared_parameters; }
  NodeOptions& allow_undeclared_parameters(bool value)
  {
    _allow_undeclared_parameters = value;
    return *this;
  }
  bool automatically_declare_parameters_from_overrides() const { return _auto_declare; }
  NodeOptions& automatically_declare_parameters_from_overrides(bool value)
  {
    _auto_declare = value;
    return *this;
  }

  // The stand-in has no rosout, parameter services or parameter events: these are kept and read
  // back only.
  bool enable_rosout() const { return _enable_rosout; }
  NodeOptions& enable_rosout(bool value)
  {
    _enable_rosout = value;
    return *this;
  }
  bool start_parameter_services() const { return _start_parameter_services; }
  NodeOptions& start_parameter_services(bool value)
  {
    _start_parameter_services = value;
    return *this;
  }
  bool start_parameter_event_publisher() const { return _start_parameter_event_publisher; }
  NodeOptions& start_parameter_event_publisher(bool value)
  {
    _start_parameter_event_publisher = value;
    return *this;
  }

private:
  std::vector<std::string> _arguments;
  std::vector<Parameter> _parameter_overrides;
  // Defaults: global arguments are used, undeclared parameters are refused, and nothing is
  // declared from overrides.
  bool _use_global_arguments = true;
  bool _allow_undeclared_parameters = false;
  bool _auto_declare = false;
  bool _enable_rosout = true;
  bool _start_parameter_services = true;
  bool _start_parameter_event_publisher = true;
};

}  // namespace rclcpp
