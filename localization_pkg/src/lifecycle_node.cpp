// The managed node: the same shell as the plain node, made and started at its transitions.
#include "zendrafell_localisation/lifecycle_node.hpp"

#include <exception>
#include <stdexcept>

#include "core.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "node_shell.hpp"
#include "parameters.hpp"
#include "ukf/DetailedError.hpp"

using CallbackReturn = ZendrafellLocalisationLifecycleNode::CallbackReturn;

// The shell gets this node but configures nothing yet; that waits for the transitions.
ZendrafellLocalisationLifecycleNode::ZendrafellLocalisationLifecycleNode(
  const rclcpp::NodeOptions& options)
  : rclcpp_lifecycle::LifecycleNode("localisation_node", options),
    _shell(std::make_unique<localisation::NodeShell<rclcpp_lifecycle::LifecycleNode>>(*this))
{
  // With autostart, activation follows only if configure reached the inactive state; a failed
  // configure leaves its reason in configure_error.
  const bool autostart = declare_parameter<bool>(
    "autostart", true,
    localisation::read_only("Configure and activate at start-up, without a lifecycle manager"));
  if (autostart && configure().id() == lifecycle_msgs::msg::State::PRIMARY_STATE_INACTIVE) {
    activate();
  }
}

ZendrafellLocalisationLifecycleNode::~ZendrafellLocalisationLifecycleNode() = default;

CallbackReturn ZendrafellLocalisationLifecycleNode::on_configure(const rclcpp_lifecycle::State&)
{
  // Cleared so that configure_error reflects only the latest attempt.
  _configure_error.clear();
  try {
    _shell->configure();
  } catch (const std::exception& e) {
    // Kept for configure_error(), which the process's main checks to exit with status 1.
    _configure_error = ukf::message_with_detail(e);
    RCLCPP_ERROR(get_logger(), "Cannot configure: %s", _configure_error.c_str());
    return CallbackReturn::FAILURE;
  }
  return CallbackReturn::SUCCESS;
}

CallbackReturn ZendrafellLocalisationLifecycleNode::on_activate(const rclcpp_lifecycle::State&)
{
  try {
    _shell->start();
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Cannot activate: %s", ukf::message_with_detail(e).c_str());
    // Stopping after a failed start undoes what did start, so the node stays inactive.
    _shell->stop();
    return CallbackReturn::FAILURE;
  }
  return CallbackReturn::SUCCESS;
}

CallbackReturn ZendrafellLocalisationLifecycleNode::on_deactivate(const rclcpp_lifecycle::State&)
{
  _shell->stop();
  return CallbackReturn::SUCCESS;
}

CallbackReturn ZendrafellLocalisationLifecycleNode::on_cleanup(const rclcpp_lifecycle::State&)
{
  // Releases what configure built, leaving the node unconfigured.
  _shell->release();
  return CallbackReturn::SUCCESS;
}

CallbackReturn ZendrafellLocalisationLifecycleNode::on_shutdown(const rclcpp_lifecycle::State&)
{
  _shell->stop();
  _shell->release();
  // Shutdown can come from any state, so it both stops and releases.
  return CallbackReturn::SUCCESS;
}

CallbackReturn ZendrafellLocalisationLifecycleNode::on_error(const rclcpp_lifecycle::State&)
{
  // Back to unconfigured, from which configure starts afresh.
  _shell->stop();
  _shell->release();
  return CallbackReturn::SUCCESS;
}

// Null while unconfigured.
const ukf::Filter* ZendrafellLocalisationLifecycleNode::filter() const
{
  return _shell->configured() ? &_shell->filter() : nullptr;
}

localisation::InputCounts ZendrafellLocalisationLifecycleNode::input_counts(
  const std::string& name) const
{
  if (_shell->configured()) {
    for (const auto& input : _shell->core().inputs()) {
      if (input->setup.name == name) {
        return input->counts;
      }
    }
  }
  // Throws for an unknown name and whenever the node is unconfigured; the message says which.
  throw std::out_of_range("the node has no input named \"" + name + "\"" +
                          (_shell->configured() ? "" : " (it is not configured)"));
}

std::size_t ZendrafellLocalisationLifecycleNode::published() const
{
  // Zero until configured.
  return _shell->configured() ? _shell->core().counts().published : 0;
}

// Loadable into a component container, as the plain node.
#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(ZendrafellLocalisationLifecycleNode)
