// The estimate as nav_msgs/Odometry on "odometry/filtered" and, with "publish_tf", as the
// transform odom_frame -> base_link_frame.
#pragma once

#include <memory>
#include <string>

#include "builtin_interfaces/msg/time.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "rclcpp/rclcpp.hpp"
#include "tf2_ros/transform_broadcaster.h"
#include "ukf/Filter.hpp"

namespace localisation
{

class StatePublisher
{
public:
  StatePublisher(rclcpp::Node& node, std::string odom_frame, std::string base_link_frame,
                 bool publish_covariance, bool publish_tf);

  /// Publishes the filter's estimate stamped `stamp`: the fields "Position3D", "Orientation3D"
  /// (as a quaternion), "Velocity3D" and "AngularVelocity3D", with their covariance when asked.
  void publish(const ukf::Filter& filter, const builtin_interfaces::msg::Time& stamp);

  const std::shared_ptr<rclcpp::Publisher<nav_msgs::msg::Odometry>>& publisher() const
  {
    return _publisher;
  }

private:
  std::string _odom_frame, _base_link_frame;
  bool _publish_covariance;
  std::shared_ptr<rclcpp::Publisher<nav_msgs::msg::Odometry>> _publisher;
  std::unique_ptr<tf2_ros::TransformBroadcaster> _broadcaster;
};

}  // namespace localisation
