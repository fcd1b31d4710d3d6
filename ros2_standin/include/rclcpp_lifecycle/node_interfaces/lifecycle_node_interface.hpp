/*
 * Declares the overridable callbacks that a managed node's transitions run, each given the state
 * the transition started from and returning SUCCESS, FAILURE or ERROR. Every default returns
 * SUCCESS, so a node that overrides nothing passes each transition.
 */
#pragma once

#include <cstdint>

#include "rclcpp_lifecycle/state.hpp"

namespace rclcpp_lifecycle
{
namespace node_interfaces
{

/// The transitions' callbacks of a managed node; each says how its transition went.
class LifecycleNodeInterface
{
public:
  enum class CallbackReturn : uint8_t { SUCCESS = 97, FAILURE = 98, ERROR = 99 };

  virtual ~LifecycleNodeInterface() = default;
  virtual CallbackReturn on_configure(const State&) { return CallbackReturn::SUCCESS; }
  virtual CallbackReturn on_cleanup(const State&) { return CallbackReturn::SUCCESS; }
  virtual CallbackReturn on_shutdown(const State&) { return CallbackReturn::SUCCESS; }
  virtual CallbackReturn on_activate(const State&) { return CallbackReturn::SUCCESS; }
  virtual CallbackReturn on_deactivate(const State&) { return CallbackReturn::SUCCESS; }
  // Run by LifecycleNode after another callback returned ERROR or threw; its SUCCESS lets the node
  // recover to unconfigured, and anything else finalizes it.
  virtual CallbackReturn on_error(const State&) { return CallbackReturn::SUCCESS; }
};

}  // namespace node_interfaces
}  // namespace rclcpp_lifecycle
