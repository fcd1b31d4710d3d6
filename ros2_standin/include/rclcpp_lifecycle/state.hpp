#pragma once

#include <cstdint>
#include <string>

#include "lifecycle_msgs/msg/state.hpp"

namespace rclcpp_lifecycle
{

/// One of a managed node's primary states: its id (lifecycle_msgs/msg/State) and label.
class State
{
public:
  State() = default;
  State(uint8_t id, std::string label) : _id(id), _label(std::move(label)) {}
  uint8_t id() const { return _id; }
  std::string label() const { return _label; }

private:
  uint8_t _id = lifecycle_msgs::msg::State::PRIMARY_STATE_UNKNOWN;
  std::string _label = "unknown";
};

}  // namespace rclcpp_lifecycle
