/*
 * Defines the fix-status message: a signed status code and a service word. Both are zeroed unless
 * the constructor gets SKIP; the allocator overload only forwards the mode. Equality compares both
 * fields.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "rosidl_runtime_cpp/message_initialization.hpp"

namespace sensor_msgs::msg
{

template <class ContainerAllocator>
struct NavSatStatus_
{
  using Type = NavSatStatus_<ContainerAllocator>;

  explicit NavSatStatus_(rosidl_runtime_cpp::MessageInitialization _init =
                           rosidl_runtime_cpp::MessageInitialization::ALL)
  {
    if (_init != rosidl_runtime_cpp::MessageInitialization::SKIP) {
      status = 0;
      service = 0;
    }
  }
  explicit NavSatStatus_(const ContainerAllocator&,
                         rosidl_runtime_cpp::MessageInitialization _init =
                           rosidl_runtime_cpp::MessageInitialization::ALL)
    : NavSatStatus_(_init)
  {
  }

  // status is signed so that STATUS_NO_FIX can be -1; a freshly built message therefore reads as
  // STATUS_FIX, not as no fix.
  static constexpr int8_t STATUS_NO_FIX = -1;
  static constexpr int8_t STATUS_FIX = 0;
  static constexpr int8_t STATUS_SBAS_FIX = 1;
  static constexpr int8_t STATUS_GBAS_FIX = 2;
  // The SERVICE_ constants are distinct single bits, so several can be combined with | in service;
  // for example, GPS with GALILEO gives 9.
  static constexpr uint16_t SERVICE_GPS = 1;
  static constexpr uint16_t SERVICE_GLONASS = 2;
  static constexpr uint16_t SERVICE_COMPASS = 4;
  static constexpr uint16_t SERVICE_GALILEO = 8;

  using _status_type = int8_t;
  _status_type status;
  using _service_type = uint16_t;
  _service_type service;

  ROS2_STANDIN_MESSAGE_ALIASES(Type);

  bool operator==(const Type& other) const
  {
    return status == other.status && service == other.service;
  }
  bool operator!=(const Type& other) const { return !(*this == other); }
};

using NavSatStatus = NavSatStatus_<std::allocator<void>>;

}  // namespace sensor_msgs::msg
