// The node's core as the tools run it: in-process, its parameters read as the node reads them.
#pragma once

#include <utility>
#include <vector>

#include "inputs.hpp"
#include "rclcpp/rclcpp.hpp"
#include "settings.hpp"

namespace localisation_replay
{

/// The node's settings and inputs, read as the node reads them from `options` and the command
/// line's --ros-args, by a node that only holds them: no publisher, subscription or service, no
/// rosout. Throws as the node's start-up does.
std::pair<localisation::Settings, std::vector<localisation::InputSpec>> read_node_parameters(
  rclcpp::NodeOptions options);

}  // namespace localisation_replay
