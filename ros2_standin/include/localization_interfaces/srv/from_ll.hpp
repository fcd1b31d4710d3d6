#pragma once

#include <memory>
#include <string>

#include "geometry_msgs/msg/point.hpp"

namespace localization_interfaces::srv
{

/// localization_interfaces/srv/FromLL: latitude, longitude (degrees) and altitude (m) in; the
/// point in the map frame out, or why not.
struct FromLL
{
  struct Request
  {
    using SharedPtr = std::shared_ptr<Request>;
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
  };
  struct Response
  {
    using SharedPtr = std::shared_ptr<Response>;
    bool success = false;
    std::string message;
    geometry_msgs::msg::Point map_point;
  };
};

}  // namespace localization_interfaces::srv
