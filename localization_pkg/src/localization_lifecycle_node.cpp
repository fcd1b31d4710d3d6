#include <cstdio>
#include <exception>
#include <memory>

#include "rclcpp/rclcpp.hpp"
#include "ukf/DetailedError.hpp"
#include "zendrafell_localisation/lifecycle_node.hpp"

int main(int argc, char** argv)
{
  try {
    rclcpp::init(argc, argv);
  } catch (const std::exception& e) {
    // An unknown or malformed ROS argument: its reason, not an abort.
    std::fprintf(stderr, "localization_lifecycle_node: %s\n", e.what());
    return 2;
  }
  int status = 0;
  try {
    auto node = std::make_shared<ZendrafellLocalisationLifecycleNode>();
    // Started by itself but not configured: a parameter or configuration that cannot be used
    // ends the process with its reason (logged), as the plain node's does. Under a lifecycle
    // manager (autostart false) the node stays up, and configure may be tried again.
    if (!node->configure_error().empty()) {
      rclcpp::shutdown();
      return 1;
    }
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node->get_node_base_interface());
    executor.spin();
  } catch (const std::exception& e) {
    RCLCPP_FATAL(rclcpp::get_logger("localisation_node"), "%s", ukf::message_with_detail(e).c_str());
    status = 1;
  }
  rclcpp::shutdown();
  return status;
}
