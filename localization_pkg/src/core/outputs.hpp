// What the core publishes, handed over as messages: the node puts them on its topics and on
// "/tf", a tool keeps them.
#pragma once

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"

namespace localisation
{

class Outputs
{
public:
  /// An estimate for "odometry/filtered" (odom_frame -> base_link_frame).
  virtual void filtered(const nav_msgs::msg::Odometry& odometry) = 0;
  /// A transform for "/tf" (with "publish_tf").
  virtual void transform(const geometry_msgs::msg::TransformStamped& transform) = 0;
  /// With a GNSS input: the estimate in map_frame ("odometry/global"), as a fix ("gps/filtered"),
  /// and the map's datum ("datum", latched).
  virtual void global(const nav_msgs::msg::Odometry& odometry) = 0;
  virtual void filtered_fix(const sensor_msgs::msg::NavSatFix& fix) = 0;
  virtual void datum(const sensor_msgs::msg::NavSatFix& datum) = 0;

protected:
  ~Outputs() = default;
};

}  // namespace localisation
