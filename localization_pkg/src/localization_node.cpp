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
    rclcpp::spin(node);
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
