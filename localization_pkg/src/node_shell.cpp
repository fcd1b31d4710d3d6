// The ROS plumbing around the core: it reads the parameters, subscribes to the inputs and hands
// each message to the core, publishes what the core gives it, and serves set_pose, reset, the
// geographic services and the diagnostics. It decides nothing itself.
#include "node_shell.hpp"

#include <exception>
#include <fstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "core.hpp"
#include "diagnostics.hpp"
#include "map_frame.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "node_log.hpp"
#include "parameters.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"
#include "tf2_ros/transform_broadcaster.h"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

namespace
{

template <typename NodeT>
constexpr bool kManaged = std::is_same_v<NodeT, rclcpp_lifecycle::LifecycleNode>;

// What NodeT's create_publisher gives: a lifecycle publisher for a managed node.
template <typename NodeT, typename Msg>
using PublisherOf = decltype(std::declval<NodeT&>().template create_publisher<Msg>(
  std::string(), rclcpp::QoS(1)));

}  // namespace

// What the core publishes, on the node's topics: the GNSS ones only with a GNSS input, "/tf" only
// with "publish_tf". A managed node's publishers publish only between open() and close().
template <typename NodeT>
class NodeOutputs final : public Outputs
{
public:
  NodeOutputs(NodeT& node, bool gnss, bool publish_tf)
    : _filtered(node.template create_publisher<nav_msgs::msg::Odometry>("odometry/filtered", 10))
  {
    if (publish_tf) {
      _broadcaster = std::make_unique<tf2_ros::TransformBroadcaster>(&node);
    }
    if (gnss) {
      _global = node.template create_publisher<nav_msgs::msg::Odometry>("odometry/global", 10);
      _filtered_fix =
        node.template create_publisher<sensor_msgs::msg::NavSatFix>("gps/filtered", 10);
      // Late joiners (tools, a user's node) still hear the datum published once at start-up.
      _datum = node.template create_publisher<sensor_msgs::msg::NavSatFix>(
        "datum", rclcpp::QoS(1).transient_local());
    }
  }
  void open() { each([](auto& publisher) { publisher->on_activate(); }); }
  void close() { each([](auto& publisher) { publisher->on_deactivate(); }); }

  void filtered(const nav_msgs::msg::Odometry& odometry) override { _filtered->publish(odometry); }
  void transform(const geometry_msgs::msg::TransformStamped& transform) override
  {
    _broadcaster->sendTransform(transform);
  }
  void global(const nav_msgs::msg::Odometry& odometry) override { _global->publish(odometry); }
  void filtered_fix(const sensor_msgs::msg::NavSatFix& fix) override
  {
    _filtered_fix->publish(fix);
  }
  void datum(const sensor_msgs::msg::NavSatFix& datum) override { _datum->publish(datum); }

private:
  // A managed node's publishers, one after the other (a plain node's need nothing).
  template <typename Fn>
  void each(Fn fn)
  {
    if constexpr (kManaged<NodeT>) {
      fn(_filtered);
      if (_global) {
        fn(_global);
        fn(_filtered_fix);
        fn(_datum);
      }
    }
  }

  PublisherOf<NodeT, nav_msgs::msg::Odometry> _filtered, _global;
  PublisherOf<NodeT, sensor_msgs::msg::NavSatFix> _filtered_fix, _datum;
  std::unique_ptr<tf2_ros::TransformBroadcaster> _broadcaster;
};

// Hands the inputs' messages to the core.
class Router final
{
public:
  explicit Router(Core& core) : _core(core) {}
  void on_message(std::size_t input, Message&& message) { _core.on_message(input, std::move(message)); }

private:
  Core& _core;
};

namespace
{

// A subscription to `setup.topic` whose messages of type Msg go to `router` as Held.
template <typename Msg, typename Held = Msg, typename NodeT>
rclcpp::SubscriptionBase::SharedPtr subscribe_as(NodeT& node, const InputSpec& setup,
                                                 const rclcpp::QoS& qos, Router& router,
                                                 std::size_t index)
{
  return node.template create_subscription<Msg>(
    setup.topic, qos,
    [&router, index](const Msg& msg) { router.on_message(index, Message(Held(msg))); });
}

// Subscribes to an input by its message type: a new input type of an existing message needs
// nothing here.
template <typename NodeT>
rclcpp::SubscriptionBase::SharedPtr subscribe_input(NodeT& node, const InputSpec& setup,
                                                    const rclcpp::QoS& qos, Router& router,
                                                    std::size_t index)
{
  const std::string type = setup.kind->message_type;
  if (type == "geometry_msgs/msg/TwistStamped") {
    return subscribe_as<geometry_msgs::msg::TwistStamped>(node, setup, qos, router, index);
  }
  if (type == "sensor_msgs/msg/Imu") {
    return subscribe_as<sensor_msgs::msg::Imu>(node, setup, qos, router, index);
  }
  if (type == "nav_msgs/msg/Odometry") {
    return subscribe_as<nav_msgs::msg::Odometry>(node, setup, qos, router, index);
  }
  if (type == "sensor_msgs/msg/NavSatFix") {
    return subscribe_as<sensor_msgs::msg::NavSatFix, GnssFix>(node, setup, qos, router, index);
  }
  throw std::logic_error("no subscription for messages of type " + type);
}

// The default configuration: the installed one, found through the ament index, else the source
// tree's. `index_error` says why there is none.
std::string find_default_config(std::string& index_error)
{
  std::string share_directory;
  try {
    share_directory = ament_index_cpp::get_package_share_directory("localization_pkg");
  } catch (const std::exception& e) {
    index_error = e.what();
  }
  std::string default_config = default_config_path(LOCALISATION_DEFAULT_CONFIG, share_directory);
  if (!std::ifstream(default_config).good()) {
    if (index_error.empty()) {
      index_error = "no readable file at " + default_config;
    }
    default_config.clear();
  }
  return default_config;
}

}  // namespace

template <typename NodeT>
NodeShell<NodeT>::NodeShell(NodeT& node) : _node(node)
{
}

template <typename NodeT>
NodeShell<NodeT>::~NodeShell()
{
  stop();
  release();
}

template <typename NodeT>
void NodeShell<NodeT>::configure()
{
  // A node given "ukf_config" needs no default configuration.
  std::string index_error;
  const std::string default_config = find_default_config(index_error);
  Settings settings = read_settings(_node, default_config, index_error);
  std::vector<InputSpec> inputs = read_inputs(_node, settings);
  RCLCPP_INFO(_node.get_logger(), "Config used for UKF: %s", settings.config_path.c_str());
  if (!default_config.empty() && settings.config_path == default_config) {
    RCLCPP_INFO(_node.get_logger(), "ukf_config not given: %s",
                default_config == LOCALISATION_DEFAULT_CONFIG
                  ? "the source tree's configuration, as the package is not installed"
                  : "the installed package's configuration");
  }
  _gnss = false;
  // Only inputs whose messages may be in other frames need the transforms.
  _listen = false;
  for (const InputSpec& setup : inputs) {
    _gnss = _gnss || setup.kind->role == SelfChecks::Role::navsat;
    _listen = _listen || setup.kind->uses_transforms;
  }
  try {
    _log = std::make_unique<NodeLog>(_node.get_logger());
    _outputs = std::make_unique<NodeOutputs<NodeT>>(_node, _gnss, settings.publish_tf);
    _buffer = std::make_unique<tf2_ros::Buffer>(_node.get_clock());
    _core = std::make_unique<Core>(std::move(settings), std::move(inputs), _ukf, _measurement,
                                   *_buffer, *_outputs, *_log);
  } catch (...) {
    release();
    throw;
  }
  _router = std::make_unique<Router>(*_core);
}

template <typename NodeT>
void NodeShell<NodeT>::start()
{
  if (_listen) {
    // "/tf" and "/tf_static" heard in the node's own spin (no thread of the listener's), so that
    // a transform and the messages published after it are handled in that order.
    _listener = std::make_unique<tf2_ros::TransformListener>(*_buffer, &_node, false);
  }
  const auto& inputs = _core->inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InputSpec& setup = inputs[i]->setup;
    const std::size_t depth = setup.kind->queue_depth;
    // Reliable by default, as a base controller's publishers are; the sensor-data profile is best
    // effort, which hears reliable and best-effort publishers alike.
    const rclcpp::QoS qos = setup.best_effort
                              ? rclcpp::QoS(rclcpp::SensorDataQoS().keep_last(depth))
                              : rclcpp::QoS(depth);
    try {
      _subscriptions.push_back(subscribe_input(_node, setup, qos, *_router, i));
    } catch (const std::exception& e) {
      throw std::invalid_argument("parameter '" + setup.name + (setup.listed ? ".topic" : "") +
                                  "': " + e.what());
    }
  }
  // The message RViz's "2D Pose Estimate" publishes on "initialpose": remap that topic here.
  _set_pose_subscription =
    _node.template create_subscription<geometry_msgs::msg::PoseWithCovarianceStamped>(
      "set_pose", 10, [this](const geometry_msgs::msg::PoseWithCovarianceStamped& msg) {
        const std::string refused = set_pose(msg);
        if (!refused.empty()) {
          RCLCPP_WARN(_node.get_logger(), "Refused set_pose: %s", refused.c_str());
        }
      });
  _diagnostics = std::make_unique<Diagnostics>(_node, _core->settings().thresholds,
                                               _core->inputs(), _ukf, _core->counts(),
                                               _core->checks());
  if (const MapFrame* map = _core->map()) {
    _diagnostics->updater().add(
      "map frame", [map](diagnostic_updater::DiagnosticStatusWrapper& status) {
        const StatusReport report = map->status();
        status.summary(static_cast<unsigned char>(report.level), report.summary);
        for (const auto& [key, value] : report.values) {
          status.add(key, value);
        }
      });
  }
  _services.push_back(_node.template create_service<std_srvs::srv::Trigger>(
    "reset", [this](const std::shared_ptr<std_srvs::srv::Trigger::Request>,
                    std::shared_ptr<std_srvs::srv::Trigger::Response> response) {
      response->message = _core->reset();
      response->success = true;
    }));
  if (_gnss) {
    using namespace localization_interfaces::srv;
    _services.push_back(_node.template create_service<FromLL>(
      "from_ll", [this](const std::shared_ptr<FromLL::Request> request,
                        std::shared_ptr<FromLL::Response> response) { from_ll(*request, *response); }));
    _services.push_back(_node.template create_service<ToLL>(
      "to_ll", [this](const std::shared_ptr<ToLL::Request> request,
                      std::shared_ptr<ToLL::Response> response) { to_ll(*request, *response); }));
    _services.push_back(_node.template create_service<SetDatum>(
      "set_datum", [this](const std::shared_ptr<SetDatum::Request> request,
                          std::shared_ptr<SetDatum::Response> response) {
        set_datum(*request, *response);
      }));
  }
  _outputs->open();
}

template <typename NodeT>
void NodeShell<NodeT>::stop()
{
  if (_outputs) {
    _outputs->close();
  }
  _services.clear();
  _diagnostics.reset();
  _set_pose_subscription.reset();
  _subscriptions.clear();
  _listener.reset();
}

template <typename NodeT>
void NodeShell<NodeT>::release()
{
  _router.reset();
  _core.reset();
  _buffer.reset();
  _outputs.reset();
  _log.reset();
}

template <typename NodeT>
std::string NodeShell<NodeT>::set_pose(const geometry_msgs::msg::PoseWithCovarianceStamped& msg)
{
  return _core->set_pose(msg);
}

template <typename NodeT>
void NodeShell<NodeT>::from_ll(const localization_interfaces::srv::FromLL::Request& request,
                               localization_interfaces::srv::FromLL::Response& response) const
{
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  response.message =
    _core->from_ll(Eigen::Vector3d(request.latitude, request.longitude, request.altitude), point);
  response.success = response.message.empty();
  response.map_point.x = point.x();
  response.map_point.y = point.y();
  response.map_point.z = point.z();
}

template <typename NodeT>
void NodeShell<NodeT>::to_ll(const localization_interfaces::srv::ToLL::Request& request,
                             localization_interfaces::srv::ToLL::Response& response) const
{
  Eigen::Vector3d geographic = Eigen::Vector3d::Zero();
  const auto& p = request.map_point;
  response.message = _core->to_ll(Eigen::Vector3d(p.x, p.y, p.z), geographic);
  response.success = response.message.empty();
  response.latitude = geographic(0);
  response.longitude = geographic(1);
  response.altitude = geographic(2);
}

template <typename NodeT>
void NodeShell<NodeT>::set_datum(const localization_interfaces::srv::SetDatum::Request& request,
                                 localization_interfaces::srv::SetDatum::Response& response)
{
  std::string done;
  const std::string refused = _core->set_datum(
    Eigen::Vector3d(request.latitude, request.longitude, request.altitude), done);
  response.success = refused.empty();
  response.message = response.success ? done : refused;
  if (!response.success) {
    RCLCPP_WARN(_node.get_logger(), "Refused set_datum: %s", refused.c_str());
  }
}

template class NodeShell<rclcpp::Node>;
template class NodeShell<rclcpp_lifecycle::LifecycleNode>;

}  // namespace localisation
