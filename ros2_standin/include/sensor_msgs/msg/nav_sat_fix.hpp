/*
 * Defines the satellite fix message: a header, a fix status, latitude, longitude, altitude, nine
 * covariance values and a covariance-type tag. The constructor zeroes every scalar and the
 * covariance unless it is given MessageInitialization::SKIP, and passes the same mode to the
 * nested header and status. The allocator overload ignores its allocator and only forwards the
 * mode. Equality compares every field, including all nine covariance entries.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rosidl_runtime_cpp/message_initialization.hpp"
#include "sensor_msgs/msg/nav_sat_status.hpp"
#include "std_msgs/msg/header.hpp"

namespace sensor_msgs::msg
{

template <class ContainerAllocator>
struct NavSatFix_
{
  using Type = NavSatFix_<ContainerAllocator>;

  explicit NavSatFix_(rosidl_runtime_cpp::MessageInitialization _init =
                        rosidl_runtime_cpp::MessageInitialization::ALL)
    : header(_init), status(_init)
  {
    // With SKIP, the doubles, the array and the type tag are left uninitialised, so each must be
    // written before it is read.
    if (_init != rosidl_runtime_cpp::MessageInitialization::SKIP) {
      latitude = 0.0;
      longitude = 0.0;
      altitude = 0.0;
      position_covariance.fill(0.0);
      position_covariance_type = 0;
    }
  }
  explicit NavSatFix_(const ContainerAllocator&, rosidl_runtime_cpp::MessageInitialization _init =
                                                   rosidl_runtime_cpp::MessageInitialization::ALL)
    : NavSatFix_(_init)
  {
  }

  // Values for position_covariance_type; the constructor's 0 matches COVARIANCE_TYPE_UNKNOWN.
  static constexpr uint8_t COVARIANCE_TYPE_UNKNOWN = 0;
  static constexpr uint8_t COVARIANCE_TYPE_APPROXIMATED = 1;
  static constexpr uint8_t COVARIANCE_TYPE_DIAGONAL_KNOWN = 2;
  static constexpr uint8_t COVARIANCE_TYPE_KNOWN = 3;

  using _header_type = std_msgs::msg::Header_<ContainerAllocator>;
  _header_type header;
  using _status_type = NavSatStatus_<ContainerAllocator>;
  _status_type status;
  using _latitude_type = double;
  _latitude_type latitude;
  using _longitude_type = double;
  _longitude_type longitude;
  using _altitude_type = double;
  _altitude_type altitude;
  using _position_covariance_type = std::array<double, 9>;
  _position_covariance_type position_covariance;
  using _position_covariance_type_type = uint8_t;
  _position_covariance_type_type position_covariance_type;

  ROS2_STANDIN_MESSAGE_ALIASES(Type);

  bool operator==(const Type& other) const
  {
    return header == other.header && status == other.status && latitude == other.latitude &&
           longitude == other.longitude && altitude == other.altitude &&
           position_covariance == other.position_covariance &&
           position_covariance_type == other.position_covariance_type;
  }
  bool operator!=(const Type& other) const { return !(*this == other); }
};

using NavSatFix = NavSatFix_<std::allocator<void>>;

}  // namespace sensor_msgs::msg
