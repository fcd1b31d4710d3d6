// The ROS plumbing around the core, shared by the plain node and the managed (lifecycle) one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "geometry_msgs/msg/pose_with_covariance_stamped.hpp"
#include "localization_interfaces/srv/from_ll.hpp"
#include "localization_interfaces/srv/set_datum.hpp"
#include "localization_interfaces/srv/to_ll.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "tf2_ros/buffer.h"
#include "tf2_ros/transform_listener.h"
#include "ukf/Filter.hpp"

namespace localisation
{

class Core;
class Diagnostics;
class NodeLog;
class Router;
template <typename NodeT>
class NodeOutputs;

/// Everything a node of type NodeT (rclcpp::Node, or rclcpp_lifecycle::LifecycleNode) has
/// around the core, in two stages: configure() reads the parameters and the filter's
/// configuration and makes the core and its publishers; start() listens (transforms, inputs,
/// set_pose, the services, the diagnostics) and opens the publishers, and stop() undoes it;
/// release() drops what configure() made. The plain node does configure() and start() at
/// construction; the managed node at its transitions.
template <typename NodeT>
class NodeShell
{
public:
  explicit NodeShell(NodeT& node);
  ~NodeShell();
  NodeShell(const NodeShell&) = delete;
  NodeShell& operator=(const NodeShell&) = delete;

  /// Throws naming the parameter or the configuration that cannot be used; nothing is kept then.
  void configure();
  void start();
  void stop();
  void release();

  bool configured() const { return _core != nullptr; }
  bool started() const { return _diagnostics != nullptr; }
  /// The core, once configured.
  Core& core() { return *_core; }
  const Core& core() const { return *_core; }
  const ukf::Filter& filter() const { return _ukf; }
  const tf2_ros::Buffer& transforms() const { return *_buffer; }
  /// Once started.
  Diagnostics& diagnostics() { return *_diagnostics; }

  /// What "set_pose" does with a message; the reason it was refused, or an empty string.
  std::string set_pose(const geometry_msgs::msg::PoseWithCovarianceStamped& msg);
  void from_ll(const localization_interfaces::srv::FromLL::Request& request,
               localization_interfaces::srv::FromLL::Response& response) const;
  void to_ll(const localization_interfaces::srv::ToLL::Request& request,
             localization_interfaces::srv::ToLL::Response& response) const;
  void set_datum(const localization_interfaces::srv::SetDatum::Request& request,
                 localization_interfaces::srv::SetDatum::Response& response);

private:
  NodeT& _node;
  ukf::Filter _ukf;
  // Reused for every message, so that fusing one allocates nothing once each sensor has been
  // populated.
  ukf::Measurement _measurement;
  bool _gnss = false;
  bool _listen = false;
  std::unique_ptr<NodeLog> _log;
  std::unique_ptr<NodeOutputs<NodeT>> _outputs;
  std::unique_ptr<tf2_ros::Buffer> _buffer;
  std::unique_ptr<Core> _core;
  std::unique_ptr<Router> _router;
  std::unique_ptr<tf2_ros::TransformListener> _listener;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> _subscriptions;
  rclcpp::SubscriptionBase::SharedPtr _set_pose_subscription;
  std::unique_ptr<Diagnostics> _diagnostics;
  std::vector<rclcpp::ServiceBase::SharedPtr> _services;
};

}  // namespace localisation
