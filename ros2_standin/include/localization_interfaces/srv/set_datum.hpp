#pragma once

#include <memory>
#include <string>

namespace localization_interfaces::srv
{

/// localization_interfaces/srv/SetDatum: the map frame's origin as latitude, longitude (degrees)
/// and altitude (m); whether it was taken, and what was done.
struct SetDatum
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
  };
};

}  // namespace localization_interfaces::srv
