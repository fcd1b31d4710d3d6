#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "ukf/Filter.hpp"
#include "zendrafell_localisation/input_counts.hpp"

namespace localisation
{
template <typename NodeT>
class NodeShell;
}  // namespace localisation

/// The localisation node as a managed (lifecycle) node, "localisation_node" as the plain one, with
/// its parameters, topics, services and diagnostics, moved through its states by its lifecycle
/// services (`ros2 lifecycle set`, a lifecycle manager):
/// - configure declares and reads the parameters and the filter's configuration and makes the
///   publishers; a parameter or configuration that cannot be used fails the transition with its
///   reason in the log, and the node stays unconfigured;
/// - activate subscribes (inputs, transforms, set_pose), offers the services and the diagnostics,
///   and opens the publishers: it publishes only while active;
/// - deactivate undoes activate, keeping the estimate; activated again, it goes on from it;
/// - cleanup drops the filter and the publishers (a configure after reads the configuration file
///   again), and shutdown drops everything.
/// The parameter "autostart" (default true) configures and activates it at construction, so that
/// it runs as the plain node does without a lifecycle manager. Its parameters are read only, as
/// the plain node's: they are given at start-up.
class ZendrafellLocalisationLifecycleNode : public rclcpp_lifecycle::LifecycleNode
{
public:
  using CallbackReturn = rclcpp_lifecycle::node_interfaces::LifecycleNodeInterface::CallbackReturn;

  explicit ZendrafellLocalisationLifecycleNode(
    const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~ZendrafellLocalisationLifecycleNode() override;

  CallbackReturn on_configure(const rclcpp_lifecycle::State& previous) override;
  CallbackReturn on_activate(const rclcpp_lifecycle::State& previous) override;
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State& previous) override;
  CallbackReturn on_cleanup(const rclcpp_lifecycle::State& previous) override;
  CallbackReturn on_shutdown(const rclcpp_lifecycle::State& previous) override;
  CallbackReturn on_error(const rclcpp_lifecycle::State& previous) override;

  /// Why the latest configure failed, or an empty string.
  const std::string& configure_error() const { return _configure_error; }
  /// The filter, once configured (nullptr before).
  const ukf::Filter* filter() const;
  /// The counts of the input named `name`; throws std::out_of_range for an unknown name or
  /// before configure.
  localisation::InputCounts input_counts(const std::string& name) const;
  /// Estimates published since configure (none before).
  std::size_t published() const;

private:
  std::unique_ptr<localisation::NodeShell<rclcpp_lifecycle::LifecycleNode>> _shell;
  std::string _configure_error;
};
