// The node: a shell of ROS plumbing around the core. It reads the parameters, subscribes to the
// inputs and hands each message to the core, publishes what the core gives it, and serves
// set_pose, reset and the diagnostics. It decides nothing itself.
#include "zendrafell_localisation/zendrafell_localisation.hpp"

#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "core.hpp"
#include "diagnostics.hpp"
#include "map_frame.hpp"
#include "node_log.hpp"
#include "parameters.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"
#include "tf2_ros/transform_broadcaster.h"

namespace localisation
{

// What the core publishes, on the node's topics: the GNSS ones only with a GNSS input, "/tf" only
// with "publish_tf".
class NodeOutputs final : public Outputs
{
public:
  NodeOutputs(rclcpp::Node& node, bool gnss, bool publish_tf)
    : _filtered(node.create_publisher<nav_msgs::msg::Odometry>("odometry/filtered", 10))
  {
    if (publish_tf) {
      _broadcaster = std::make_unique<tf2_ros::TransformBroadcaster>(&node);
    }
    if (gnss) {
      _global = node.create_publisher<nav_msgs::msg::Odometry>("odometry/global", 10);
      _filtered_fix = node.create_publisher<sensor_msgs::msg::NavSatFix>("gps/filtered", 10);
      // Late joiners (tools, a user's node) still hear the datum published once at start-up.
      _datum = node.create_publisher<sensor_msgs::msg::NavSatFix>(
        "datum", rclcpp::QoS(1).transient_local());
    }
  }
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
  rclcpp::Publisher<nav_msgs::msg::Odometry>::SharedPtr _filtered, _global;
  rclcpp::Publisher<sensor_msgs::msg::NavSatFix>::SharedPtr _filtered_fix, _datum;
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
template <typename Msg, typename Held = Msg>
rclcpp::SubscriptionBase::SharedPtr subscribe_as(rclcpp::Node& node, const InputSpec& setup,
                                                 const rclcpp::QoS& qos, Router& router,
                                                 std::size_t index)
{
  return node.create_subscription<Msg>(setup.topic, qos, [&router, index](const Msg& msg) {
    router.on_message(index, Message(Held(msg)));
  });
}

// Subscribes to an input by its message type: a new input type of an existing message needs
// nothing here.
rclcpp::SubscriptionBase::SharedPtr subscribe_input(rclcpp::Node& node, const InputSpec& setup,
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

}  // namespace localisation

using localisation::Core;

ZendrafellLocalisationNode::ZendrafellLocalisationNode(const rclcpp::NodeOptions& options)
  : rclcpp::Node("localisation_node", options)
{
  // A node given "ukf_config" needs no default configuration.
  std::string index_error;
  const std::string default_config = localisation::find_default_config(index_error);
  localisation::Settings settings = localisation::read_settings(*this, default_config, index_error);
  std::vector<localisation::InputSpec> inputs = localisation::read_inputs(*this, settings);
  RCLCPP_INFO(this->get_logger(), "Config used for UKF: %s", settings.config_path.c_str());
  if (!default_config.empty() && settings.config_path == default_config) {
    RCLCPP_INFO(this->get_logger(), "ukf_config not given: %s",
                default_config == LOCALISATION_DEFAULT_CONFIG
                  ? "the source tree's configuration, as the package is not installed"
                  : "the installed package's configuration");
  }
  bool gnss = false;
  // Only inputs whose messages may be in other frames need the transforms.
  bool listen = false;
  for (const localisation::InputSpec& setup : inputs) {
    gnss = gnss || setup.kind->role == localisation::SelfChecks::Role::navsat;
    listen = listen || setup.kind->uses_transforms;
  }
  _log = std::make_unique<localisation::NodeLog>(this->get_logger());
  _outputs = std::make_unique<localisation::NodeOutputs>(*this, gnss, settings.publish_tf);
  _buffer = std::make_unique<tf2_ros::Buffer>(this->get_clock());
  _core = std::make_unique<Core>(std::move(settings), std::move(inputs), _ukf, _measurement,
                                 *_buffer, *_outputs, *_log);
  if (listen) {
    // "/tf" and "/tf_static" heard in the node's own spin (no thread of the listener's), so that
    // a transform and the messages published after it are handled in that order.
    _listener = std::make_unique<tf2_ros::TransformListener>(*_buffer, this, false);
  }
  _router = std::make_unique<localisation::Router>(*_core);
  subscribe();
  // The message RViz's "2D Pose Estimate" publishes on "initialpose": remap that topic here.
  _set_pose_subscription = this->create_subscription<geometry_msgs::msg::PoseWithCovarianceStamped>(
    "set_pose", 10, [this](const geometry_msgs::msg::PoseWithCovarianceStamped& msg) {
      const std::string refused = set_pose(msg);
      if (!refused.empty()) {
        RCLCPP_WARN(this->get_logger(), "Refused set_pose: %s", refused.c_str());
      }
    });
  _diagnostics = std::make_unique<localisation::Diagnostics>(
    *this, _core->settings().thresholds, _core->inputs(), _ukf, _core->counts(), _core->checks());
  if (const localisation::MapFrame* map = _core->map()) {
    _diagnostics->updater().add(
      "map frame", [map](diagnostic_updater::DiagnosticStatusWrapper& status) {
        const localisation::StatusReport report = map->status();
        status.summary(static_cast<unsigned char>(report.level), report.summary);
        for (const auto& [key, value] : report.values) {
          status.add(key, value);
        }
      });
  }
  _reset_service = this->create_service<std_srvs::srv::Trigger>(
    "reset", [this](const std::shared_ptr<std_srvs::srv::Trigger::Request>,
                    std::shared_ptr<std_srvs::srv::Trigger::Response> response) {
      response->message = reset();
      response->success = true;
    });
  if (gnss) {
    using namespace localization_interfaces::srv;
    _from_ll_service = this->create_service<FromLL>(
      "from_ll", [this](const std::shared_ptr<FromLL::Request> request,
                        std::shared_ptr<FromLL::Response> response) { from_ll(*request, *response); });
    _to_ll_service = this->create_service<ToLL>(
      "to_ll", [this](const std::shared_ptr<ToLL::Request> request,
                      std::shared_ptr<ToLL::Response> response) { to_ll(*request, *response); });
    _set_datum_service = this->create_service<SetDatum>(
      "set_datum", [this](const std::shared_ptr<SetDatum::Request> request,
                          std::shared_ptr<SetDatum::Response> response) {
        set_datum(*request, *response);
      });
  }
}

void ZendrafellLocalisationNode::from_ll(const localization_interfaces::srv::FromLL::Request& request,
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

void ZendrafellLocalisationNode::to_ll(const localization_interfaces::srv::ToLL::Request& request,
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

void ZendrafellLocalisationNode::set_datum(
  const localization_interfaces::srv::SetDatum::Request& request,
  localization_interfaces::srv::SetDatum::Response& response)
{
  std::string done;
  const std::string refused = _core->set_datum(
    Eigen::Vector3d(request.latitude, request.longitude, request.altitude), done);
  response.success = refused.empty();
  response.message = response.success ? done : refused;
  if (!response.success) {
    RCLCPP_WARN(this->get_logger(), "Refused set_datum: %s", refused.c_str());
  }
}

ZendrafellLocalisationNode::~ZendrafellLocalisationNode() = default;

void ZendrafellLocalisationNode::subscribe()
{
  const auto& inputs = _core->inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const localisation::InputSpec& setup = inputs[i]->setup;
    const std::size_t depth = setup.kind->queue_depth;
    // Reliable by default, as a base controller's publishers are; the sensor-data profile is best
    // effort, which hears reliable and best-effort publishers alike.
    const rclcpp::QoS qos = setup.best_effort
                              ? rclcpp::QoS(rclcpp::SensorDataQoS().keep_last(depth))
                              : rclcpp::QoS(depth);
    try {
      _subscriptions.push_back(localisation::subscribe_input(*this, setup, qos, *_router, i));
    } catch (const std::exception& e) {
      throw std::invalid_argument("parameter '" + setup.name + (setup.listed ? ".topic" : "") +
                                  "': " + e.what());
    }
  }
}

std::size_t ZendrafellLocalisationNode::legacy_index(Input input) const
{
  const localisation::InputKind* kinds[] = {&localisation::kTwistInput, &localisation::kImuInput,
                                            &localisation::kVisualOdometryInput,
                                            &localisation::kWheelOdometryInput};
  return _core->first_of(*kinds[static_cast<int>(input)]);
}

// Each handler of the node's own inputs hands its message to the input of its type; without
// one it only counts and logs.
template <typename Msg>
void ZendrafellLocalisationNode::own_handler(Input input, const Msg& msg, int& counter,
                                             const char* label)
{
  const std::size_t i = legacy_index(input);
  if (i < _core->inputs().size()) {
    _core->on_message(i, localisation::Message(msg));
    return;
  }
  RCLCPP_INFO(this->get_logger(), "Received %s data, counter: %d", label, counter);
  ++counter;
}

void ZendrafellLocalisationNode::encoder_callback(
  std::shared_ptr<geometry_msgs::msg::TwistStamped> msg)
{
  own_handler(Input::encoders, *msg, _enc_counter, "encoder");
}

void ZendrafellLocalisationNode::imu_callback(std::shared_ptr<sensor_msgs::msg::Imu> msg)
{
  own_handler(Input::imu, *msg, _imu_counter, "IMU");
}

void ZendrafellLocalisationNode::vo_callback(std::shared_ptr<nav_msgs::msg::Odometry> msg)
{
  own_handler(Input::vo, *msg, _vo_counter, "visual odometry");
}

void ZendrafellLocalisationNode::publish_ukf_state(const builtin_interfaces::msg::Time& stamp)
{
  _core->publish_state(stamp);
}

void ZendrafellLocalisationNode::flush_held() { _core->flush_held(); }
std::string ZendrafellLocalisationNode::reset() { return _core->reset(); }
std::string ZendrafellLocalisationNode::set_pose(
  const geometry_msgs::msg::PoseWithCovarianceStamped& msg)
{
  return _core->set_pose(msg);
}

std::size_t ZendrafellLocalisationNode::dropped_messages() const
{
  return _core->counts().dropped;
}
std::size_t ZendrafellLocalisationNode::updates() const { return _core->counts().updates; }
std::size_t ZendrafellLocalisationNode::published() const { return _core->counts().published; }
std::size_t ZendrafellLocalisationNode::filter_restarts() const
{
  return _core->counts().restarts;
}
std::size_t ZendrafellLocalisationNode::held_messages() const { return _core->held(); }
const tf2_ros::Buffer& ZendrafellLocalisationNode::transforms() const { return *_buffer; }
diagnostic_updater::Updater& ZendrafellLocalisationNode::diagnostics()
{
  return _diagnostics->updater();
}

std::size_t ZendrafellLocalisationNode::late_messages(Input input) const
{
  const std::size_t i = legacy_index(input);
  return i < _core->inputs().size() ? _core->inputs()[i]->counts.late : 0;
}

std::size_t ZendrafellLocalisationNode::untransformable_messages(Input input) const
{
  const std::size_t i = legacy_index(input);
  return i < _core->inputs().size() ? _core->inputs()[i]->counts.untransformable : 0;
}

std::vector<std::string> ZendrafellLocalisationNode::input_names() const
{
  std::vector<std::string> names;
  for (const auto& input : _core->inputs()) {
    names.push_back(input->setup.name);
  }
  return names;
}

ZendrafellLocalisationNode::InputCounts ZendrafellLocalisationNode::input_counts(
  const std::string& name) const
{
  for (const auto& input : _core->inputs()) {
    if (input->setup.name == name) {
      return input->counts;
    }
  }
  throw std::out_of_range("the node has no input named \"" + name + "\"");
}

// Loadable into a component container (`ros2 component load`, ComposableNodeContainer).
#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(ZendrafellLocalisationNode)
