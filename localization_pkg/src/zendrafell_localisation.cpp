// The node: the shell of ROS plumbing around the core, made and started at construction.
#include "zendrafell_localisation/zendrafell_localisation.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "core.hpp"
#include "diagnostics.hpp"
#include "node_shell.hpp"

using localisation::Core;

ZendrafellLocalisationNode::ZendrafellLocalisationNode(const rclcpp::NodeOptions& options)
  : rclcpp::Node("localisation_node", options),
    _shell(std::make_unique<localisation::NodeShell<rclcpp::Node>>(*this))
{
  _shell->configure();
  _shell->start();
}

// The service handlers pass the request and response through to the shell unchanged, so the
// service behaviour lives there and not in this node class.
void ZendrafellLocalisationNode::from_ll(const localization_interfaces::srv::FromLL::Request& request,
                                         localization_interfaces::srv::FromLL::Response& response) const
{
  _shell->from_ll(request, response);
}

void ZendrafellLocalisationNode::to_ll(const localization_interfaces::srv::ToLL::Request& request,
                                       localization_interfaces::srv::ToLL::Response& response) const
{
  _shell->to_ll(request, response);
}

void ZendrafellLocalisationNode::set_datum(
  const localization_interfaces::srv::SetDatum::Request& request,
  localization_interfaces::srv::SetDatum::Response& response)
{
  _shell->set_datum(request, response);
}

ZendrafellLocalisationNode::~ZendrafellLocalisationNode() = default;

// The returned reference points into the shell, so it is only valid while this node exists.
const ukf::Filter& ZendrafellLocalisationNode::get_filter() const { return _shell->filter(); }

// Returns the index of the first input of the kind that `input` names. Callers test the result
// against `inputs().size()`, so an index at or past the end means the core has no input of that
// kind.
std::size_t ZendrafellLocalisationNode::legacy_index(Input input) const
{
  // The array is indexed by the enumerator's integer value, so its order (twist, IMU, visual
  // odometry, wheel odometry) must match the order of `Input`'s values.
  const localisation::InputKind* kinds[] = {&localisation::kTwistInput, &localisation::kImuInput,
                                            &localisation::kVisualOdometryInput,
                                            &localisation::kWheelOdometryInput};
  return _shell->core().first_of(*kinds[static_cast<int>(input)]);
}

// Each handler of the node's own inputs hands its message to the input of its type; without
// one it only counts and logs.
template <typename Msg>
void ZendrafellLocalisationNode::own_handler(Input input, const Msg& msg, int& counter,
                                             const char* label)
{
  const std::size_t i = legacy_index(input);
  // When the core has an input of this kind, the message goes to it and the counter is left alone.
  // Otherwise the message is only logged. The logged count is the value before the increment, so
  // the first unhandled message reads 0.
  if (i < _shell->core().inputs().size()) {
    _shell->core().on_message(i, localisation::Message(msg));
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

// The stamp is passed through untouched; the core decides what is published for it.
void ZendrafellLocalisationNode::publish_ukf_state(const builtin_interfaces::msg::Time& stamp)
{
  _shell->core().publish_state(stamp);
}

void ZendrafellLocalisationNode::flush_held() { _shell->core().flush_held(); }
std::string ZendrafellLocalisationNode::reset() { return _shell->core().reset(); }
std::string ZendrafellLocalisationNode::set_pose(
  const geometry_msgs::msg::PoseWithCovarianceStamped& msg)
{
  return _shell->core().set_pose(msg);
}

// These getters read the core's running totals at the moment of the call; nothing is reset by
// reading them.
std::size_t ZendrafellLocalisationNode::dropped_messages() const
{
  return _shell->core().counts().dropped;
}
std::size_t ZendrafellLocalisationNode::updates() const { return _shell->core().counts().updates; }
std::size_t ZendrafellLocalisationNode::published() const { return _shell->core().counts().published; }
std::size_t ZendrafellLocalisationNode::filter_restarts() const
{
  return _shell->core().counts().restarts;
}
std::size_t ZendrafellLocalisationNode::held_messages() const { return _shell->core().held(); }
const tf2_ros::Buffer& ZendrafellLocalisationNode::transforms() const { return _shell->transforms(); }
diagnostic_updater::Updater& ZendrafellLocalisationNode::diagnostics()
{
  return _shell->diagnostics().updater();
}

// Returns 0 both when the input has had no late messages and when the core has no input of this
// kind, so a zero does not tell the two apart.
std::size_t ZendrafellLocalisationNode::late_messages(Input input) const
{
  const std::size_t i = legacy_index(input);
  return i < _shell->core().inputs().size() ? _shell->core().inputs()[i]->counts.late : 0;
}

std::size_t ZendrafellLocalisationNode::untransformable_messages(Input input) const
{
  const std::size_t i = legacy_index(input);
  return i < _shell->core().inputs().size() ? _shell->core().inputs()[i]->counts.untransformable : 0;
}

// Names come in the core's input order, the same order as the indices that `on_message` and
// `legacy_index` use.
std::vector<std::string> ZendrafellLocalisationNode::input_names() const
{
  std::vector<std::string> names;
  for (const auto& input : _shell->core().inputs()) {
    names.push_back(input->setup.name);
  }
  return names;
}

// Returns a copy of the counts of the first input whose setup name matches exactly, and throws
// `std::out_of_range` when none does.
ZendrafellLocalisationNode::InputCounts ZendrafellLocalisationNode::input_counts(
  const std::string& name) const
{
  for (const auto& input : _shell->core().inputs()) {
    if (input->setup.name == name) {
      return input->counts;
    }
  }
  throw std::out_of_range("the node has no input named \"" + name + "\"");
}

// Loadable into a component container (`ros2 component load`, ComposableNodeContainer).
#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(ZendrafellLocalisationNode)
