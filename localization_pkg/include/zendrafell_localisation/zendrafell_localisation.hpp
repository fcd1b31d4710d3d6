#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include <nlohmann/json.hpp>

#include "builtin_interfaces/msg/time.hpp"
#include "diagnostic_updater/diagnostic_updater.hpp"
#include "geometry_msgs/msg/pose_with_covariance_stamped.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "localization_interfaces/srv/from_ll.hpp"
#include "localization_interfaces/srv/set_datum.hpp"
#include "localization_interfaces/srv/to_ll.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "tf2_ros/buffer.h"
#include "tf2_ros/transform_listener.h"
#include "ukf/Filter.hpp"
#include "zendrafell_localisation/conversions.hpp"
#include "zendrafell_localisation/input_counts.hpp"

// The node's parts, in the package's sources: the core decides, the rest is ROS plumbing.
namespace localisation
{
template <typename NodeT>
class NodeShell;
}  // namespace localisation

/// The localisation node "localisation_node": loads the filter configuration named by the
/// parameter "ukf_config" (default: see default_config_path), turns every
/// geometry_msgs/TwistStamped on "encoder_vel" into one filter update at the message's stamp
/// (forward speed twist.linear.x, yaw rate twist.angular.z into the sensor "encoders") and
/// publishes the estimate as nav_msgs/Odometry on "odometry/filtered".
///
/// Its parameters are the package's parameter table (parameters.json; docs/node.md lists them),
/// each read once at start-up and declared read only with its description; their defaults give
/// exactly the behaviour above. "inputs" (a list of names) replaces encoder_vel and the topic
/// parameters: the node then subscribes to exactly those inputs, each described by its own
/// parameters (N.type, N.topic, N.sensor, N.fuse, ...). The node also listens on "set_pose" (see
/// set_pose()) and serves "reset" (std_srvs/Trigger, see reset()), and is registered as a
/// component. ZendrafellLocalisationLifecycleNode (lifecycle_node.hpp) is the same node, managed.
///
/// Frames: an IMU message in a frame other than base_link_frame (or empty) is rotated into it
/// through tf2 (the latest transform; the centripetal part of the lever arm removed from the
/// acceleration); wheel odometry's twist is moved from its child_frame_id to base_link_frame; a
/// visual-odometry pose of child_frame_id in header.frame_id becomes the pose of base_link_frame in
/// odom_frame. A message whose transform is not available is dropped and counted.
///
/// Start-up throws when the configuration or a parameter cannot be used (the filter's own errors;
/// a configuration without one of the published fields "Position3D", "Orientation3D",
/// "Velocity3D", "AngularVelocity3D" of size 3; an input whose sensor is missing or of the wrong
/// type or size). At run time a message that cannot be used is logged at warn level and dropped;
/// the estimate stays as it was. A message stamped before the latest update is dropped and
/// counted per input, unless "history_length" keeps the messages back to its stamp: it is then
/// fused at its stamp, and the messages after it again. A reading that its sensor's gate leaves out is counted per input. A stamp
/// more than the parameter "max_time_jump" (seconds, default 60) away from the previous update's,
/// in either direction, restarts the filter from its configuration.
class ZendrafellLocalisationNode : public rclcpp::Node
{
public:
  /// The node's own topic parameters' inputs, for the per-topic counts: encoder_vel, imu_topic,
  /// vo_topic and wheel_odom_topic (or, with "inputs", the first input of each type).
  enum class Input { encoders = 0, imu = 1, vo = 2, wheel_odom = 3 };

  /// An input's counts since start-up.
  using InputCounts = localisation::InputCounts;

  /// `options` default to ROS 2's defaults; tests and composition pass parameter overrides here.
  explicit ZendrafellLocalisationNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  virtual ~ZendrafellLocalisationNode();

  /// The handlers of the node's own inputs: each logs and counts; the message goes to the input of
  /// its type (encoder_vel, imu_topic, vo_topic, wheel_odom_topic, or the first of "inputs"),
  /// when there is one.
  void encoder_callback(std::shared_ptr<geometry_msgs::msg::TwistStamped> msg);
  void imu_callback(std::shared_ptr<sensor_msgs::msg::Imu> msg);
  void vo_callback(std::shared_ptr<nav_msgs::msg::Odometry> msg);
  void publish_ukf_state(const builtin_interfaces::msg::Time& stamp);

  /// Messages dropped, on every topic (unusable values, late stamps, updates the filter rejected).
  std::size_t dropped_messages() const;
  /// Messages of `input` dropped because they were stamped before the latest update.
  std::size_t late_messages(Input input) const;
  /// Messages of `input` dropped because their frame could not be transformed into the node's
  /// (no transform, a transform that is not a rigid motion, an IMU in the odometry frame).
  std::size_t untransformable_messages(Input input) const;
  /// The names of the inputs, in order: those of "inputs", or "encoder_vel", "imu_topic",
  /// "vo_topic", "wheel_odom_topic" for the node's own topic parameters that are set.
  std::vector<std::string> input_names() const;
  /// The counts of the input named `name`; throws std::out_of_range for an unknown name.
  InputCounts input_counts(const std::string& name) const;
  /// Estimates published on odometry/filtered: one per update, or, with "publish_rate", one per
  /// tick of the stamps' clock (and one per set_pose or reset).
  std::size_t published() const;
  /// Messages that became a filter update (each one published), on every topic.
  std::size_t updates() const;
  /// Restarts of the filter after a time jump.
  std::size_t filter_restarts() const;
  /// Messages held by "fusion_delay", not fused yet.
  std::size_t held_messages() const;
  /// Fuses every held message now, in stamp order (for the end of a recording).
  void flush_held();
  /// What the service "reset" does: restarts the filter from its configuration, discarding what
  /// "fusion_delay" holds, and publishes that estimate at the latest update's stamp (when there
  /// was an update). Returns what the service answers.
  std::string reset();
  /// What a message on "set_pose" does: the fields "Position3D" and "Orientation3D" and their
  /// covariance block take the message's pose and covariance (an entry of zero variance keeps the
  /// filter's; the cross terms with the rest of the state become zero), the rest of the state is
  /// kept, and the estimate is published at once, at the latest update's stamp (the message's
  /// before the first update). Returns why a message was refused (a frame_id other than
  /// odom_frame or empty, a value that is not finite, an orientation that is not a unit
  /// quaternion, a covariance that is not one), or an empty string.
  std::string set_pose(const geometry_msgs::msg::PoseWithCovarianceStamped& msg);
  /// What the services "from_ll", "to_ll" and "set_datum" answer (offered with a GNSS input):
  /// a geographic point in the map frame and back, once the map's datum and heading are known,
  /// and a new datum, which restarts the filter as reset() does. Failures carry why ("waiting
  /// for heading: 3.1 of 10 m driven").
  void from_ll(const localization_interfaces::srv::FromLL::Request& request,
               localization_interfaces::srv::FromLL::Response& response) const;
  void to_ll(const localization_interfaces::srv::ToLL::Request& request,
             localization_interfaces::srv::ToLL::Response& response) const;
  void set_datum(const localization_interfaces::srv::SetDatum::Request& request,
                 localization_interfaces::srv::SetDatum::Response& response);
  /// The filter, for diagnostics such as checking its covariance.
  const ukf::Filter& get_filter() const;
  /// The transforms the node has heard on "/tf" and "/tf_static".
  const tf2_ros::Buffer& transforms() const;
  /// The node's statuses on "/diagnostics", published every second ("diagnostic_updater.period");
  /// force_update() publishes them at once.
  diagnostic_updater::Updater& diagnostics();

private:
  template <typename Msg>
  void own_handler(Input input, const Msg& msg, int& counter, const char* label);
  /// The position of the first input of the type `input` names, or the number of inputs.
  std::size_t legacy_index(Input input) const;

  std::unique_ptr<localisation::NodeShell<rclcpp::Node>> _shell;
  int _enc_counter = 0;
  int _imu_counter = 0;
  int _vo_counter = 0;
};
