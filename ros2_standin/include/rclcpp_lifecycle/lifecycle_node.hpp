/*
 * Runs a managed node's state machine in-process. Each public transition method checks the current
 * primary state, runs the matching on_* callback from LifecycleNodeInterface through call(), and
 * stores the outcome in _state, which get_current_state() returns by reference. transit() maps
 * SUCCESS to the target state and FAILURE to no change. ERROR, or a thrown std::exception, goes
 * through on_error(): its SUCCESS leads to unconfigured and any other result to finalized. A
 * request made from the wrong state is only logged by refuse(), and the state stays as it was.
 */
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "lifecycle_msgs/msg/state.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"
#include "rclcpp_lifecycle/node_interfaces/lifecycle_node_interface.hpp"
#include "rclcpp_lifecycle/state.hpp"

namespace rclcpp_lifecycle
{

/// A managed node: unconfigured, inactive, active or finalized, moved between them by
/// configure(), activate(), deactivate(), cleanup() and shutdown() as rcl_lifecycle's state
/// machine does. The stand-in has no lifecycle services ("change_state", "get_state"): a
/// transition is asked for in-process. Its publishers publish only while active.
class LifecycleNode : public rclcpp::Node, public node_interfaces::LifecycleNodeInterface
{
public:
  using SharedPtr = std::shared_ptr<LifecycleNode>;

  explicit LifecycleNode(const std::string& node_name,
                         const rclcpp::NodeOptions& options = rclcpp::NodeOptions(),
                         bool /*enable_communication_interface*/ = true)
    : rclcpp::Node(node_name, options)
  {
  }

  template <typename MessageT, typename AllocatorT = std::allocator<void>>
  std::shared_ptr<LifecyclePublisher<MessageT, AllocatorT>> create_publisher(
    const std::string& topic_name, const rclcpp::QoS& qos)
  {
    // Passes LifecyclePublisher as Node's publisher type, so the returned publisher drops messages
    // until its own on_activate() is called.
    return rclcpp::Node::create_publisher<MessageT, AllocatorT,
                                          LifecyclePublisher<MessageT, AllocatorT>>(topic_name, qos);
  }

  // The reference stays tied to _state, so its contents change with every later transition; copy
  // it to keep a snapshot.
  const State& get_current_state() const { return _state; }

  const State& configure()
  {
    return transit(Id::PRIMARY_STATE_UNCONFIGURED, Step::configure, Id::PRIMARY_STATE_INACTIVE);
  }
  const State& cleanup()
  {
    return transit(Id::PRIMARY_STATE_INACTIVE, Step::cleanup, Id::PRIMARY_STATE_UNCONFIGURED);
  }
  const State& activate()
  {
    return transit(Id::PRIMARY_STATE_INACTIVE, Step::activate, Id::PRIMARY_STATE_ACTIVE);
  }
  const State& deactivate()
  {
    return transit(Id::PRIMARY_STATE_ACTIVE, Step::deactivate, Id::PRIMARY_STATE_INACTIVE);
  }
  const State& shutdown()
  {
    // Shutdown is allowed from unconfigured, inactive and active alike. The current id is then
    // passed to transit() as `from`, so transit's own check always passes.
    if (_state.id() == Id::PRIMARY_STATE_FINALIZED || _state.id() == Id::PRIMARY_STATE_UNKNOWN) {
      return refuse("shutdown");
    }
    return transit(_state.id(), Step::shutdown, Id::PRIMARY_STATE_FINALIZED);
  }

private:
  using Id = lifecycle_msgs::msg::State;
  enum class Step { configure, cleanup, activate, deactivate, shutdown };

  // Any id other than the four primary states yields a default-constructed State, which reads as
  // unknown.
  static State state_of(uint8_t id)
  {
    switch (id) {
      case Id::PRIMARY_STATE_UNCONFIGURED: return State(id, "unconfigured");
      case Id::PRIMARY_STATE_INACTIVE: return State(id, "inactive");
      case Id::PRIMARY_STATE_ACTIVE: return State(id, "active");
      case Id::PRIMARY_STATE_FINALIZED: return State(id, "finalized");
      default: return State();
    }
  }

  // The final ERROR is reached only if step holds a value outside the enumerators.
  CallbackReturn call(Step step, const State& previous)
  {
    switch (step) {
      case Step::configure: return on_configure(previous);
      case Step::cleanup: return on_cleanup(previous);
      case Step::activate: return on_activate(previous);
      case Step::deactivate: return on_deactivate(previous);
      case Step::shutdown: return on_shutdown(previous);
    }
    return CallbackReturn::ERROR;
  }

  // From `from` through `step`'s callback to `to` on success; back to `from` on failure; through
  // on_error to unconfigured (or finalized when that fails too) on an error or an exception.
  const State& transit(uint8_t from, Step step, uint8_t to)
  {
    if (_state.id() != from) {
      return refuse("the transition");
    }
    // Copied before the callback, so that both the callback and on_error() see the state the
    // transition started from even after _state is reassigned.
    const State previous = _state;
    // Starting at ERROR means a caught exception leaves result there and sends the node through
    // on_error(); only std::exception is caught.
    CallbackReturn result = CallbackReturn::ERROR;
    try {
      result = call(step, previous);
    } catch (const std::exception& e) {
      RCLCPP_ERROR(get_logger(), "Caught exception in callback for transition: %s", e.what());
    }
    // Example: activate() from inactive with on_activate returning FAILURE leaves the node
    // inactive. Returning ERROR calls on_error(inactive), and its SUCCESS moves the node to
    // unconfigured, not back to inactive.
    if (result == CallbackReturn::SUCCESS) {
      _state = state_of(to);
    } else if (result == CallbackReturn::ERROR) {
      _state = on_error(previous) == CallbackReturn::SUCCESS
                 ? state_of(Id::PRIMARY_STATE_UNCONFIGURED)
                 : state_of(Id::PRIMARY_STATE_FINALIZED);
    }
    return _state;
  }

  // Returns the unchanged state, so a caller detects a refusal by comparing the returned id with
  // the one it asked for.
  const State& refuse(const char* what)
  {
    RCLCPP_ERROR(get_logger(), "Unable to start %s from current state %s", what,
                 _state.label().c_str());
    return _state;
  }

  // Every node starts unconfigured; configure() and shutdown() are its only ways out of that
  // state.
  State _state = state_of(Id::PRIMARY_STATE_UNCONFIGURED);
};

}  // namespace rclcpp_lifecycle
