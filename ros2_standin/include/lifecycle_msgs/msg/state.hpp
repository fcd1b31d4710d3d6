#pragma once

#include <cstdint>
#include <string>

namespace lifecycle_msgs
{
namespace msg
{

/// A managed node's state, with the primary states' ids as lifecycle_msgs/msg/State has them.
struct State
{
  static constexpr uint8_t PRIMARY_STATE_UNKNOWN = 0;
  static constexpr uint8_t PRIMARY_STATE_UNCONFIGURED = 1;
  static constexpr uint8_t PRIMARY_STATE_INACTIVE = 2;
  static constexpr uint8_t PRIMARY_STATE_ACTIVE = 3;
  static constexpr uint8_t PRIMARY_STATE_FINALIZED = 4;

  uint8_t id = PRIMARY_STATE_UNKNOWN;
  std::string label;
};

}  // namespace msg
}  // namespace lifecycle_msgs
