#include <cstdio>
#include <exception>
#include <memory>

#include "rclcpp/rclcpp.hpp"
#include "ukf/DetailedError.hpp"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

int main(int argc, char** argv)
{
  try {
    rclcpp::init(argc, argv);
  } catch (const std::exception& e) {
    // An unknown or malformed ROS argument: its reason, not an abort.
    std::fprintf(stderr, "localization_node: %s\n", e.what());
    return 2;
  }
  try {
    auto node = std::make_shared<ZendrafellLocalisationNode>();
    // Its subscriptions, timers and services are made once, at start-up: the static executor
    // collects them once instead of at every wait, a tenth less of a core at a robot's rates.
    rclcpp::executors::StaticSingleThreadedExecutor executor;
    executor.add_node(node);
    executor.spin();
  } catch (const std::exception& e) {
    // A start-up failure (a missing or invalid configuration) ends the process with its reason
    // instead of an abort.
    RCLCPP_FATAL(rclcpp::get_logger("localisation_node"), "%s", ukf::message_with_detail(e).c_str());
    rclcpp::shutdown();
    return 1;
  }
  rclcpp::shutdown();
  return 0;
}
