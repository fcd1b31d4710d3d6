#pragma once

#include <utility>
#include <vector>

#include "rclcpp/node.hpp"

namespace rclcpp
{

/// Runs the node's callbacks on the calling thread, one at a time, until the context shuts down
/// (shutdown() or SIGINT/SIGTERM). Throws exceptions::RCLError when the context is not valid.
/// An exception from a callback leaves spin().
void spin(Node::SharedPtr node_ptr);
/// Runs the callbacks whose messages are already queued, without blocking.
void spin_some(Node::SharedPtr node_ptr);

namespace executors
{

/// As rclcpp's: the callbacks of the nodes added, on the calling thread, its entities collected
/// once. The stand-in runs them as spin() does, one node after the other while each has work.
class StaticSingleThreadedExecutor
{
public:
  void add_node(Node::SharedPtr node_ptr) { _nodes.push_back(std::move(node_ptr)); }
  /// Until the context shuts down; at once when it is already.
  void spin();

private:
  std::vector<Node::SharedPtr> _nodes;
};

/// As rclcpp's: the same here, where entities are not collected (rclcpp's collects them again at
/// every wait, for nodes whose entities change, as a managed node's do at its transitions).
class SingleThreadedExecutor : public StaticSingleThreadedExecutor
{
};

}  // namespace executors

}  // namespace rclcpp
