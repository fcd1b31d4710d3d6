#pragma once

#include <memory>
#include <string>

#include "geometry_msgs/msg/point.hpp"

namespace localization_interfaces::srv
{

/// localization_interfaces/srv/ToLL: a point in the map frame in; its latitude, longitude
/// (degrees) and altitude (m) out, or why not.
struct ToLL
{
  struct Request
  {
    using SharedPtr = std::shared_ptr<Request>;
    geometry_msgs::msg::Point map_point;
  };
  struct Response
  {
    using SharedPtr = std::shared_ptr<Response>;
    bool success = false;
    std::string message;
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
  };
};

}  // namespace localization_interfaces::srv
