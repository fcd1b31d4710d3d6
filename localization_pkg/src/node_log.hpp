// The core's log lines on an rclcpp logger: the node's, or the tools' "localisation_node", whose
// level the tools set. Logging needs no node and reaches no topic without one.
#pragma once

#include <utility>

#include "log.hpp"
#include "rclcpp/rclcpp.hpp"

namespace localisation
{

// The core's log lines on the node's logger.
class NodeLog final : public Log
{
public:
  explicit NodeLog(rclcpp::Logger logger) : _logger(std::move(logger)) {}
  void write(Level level, const char* text) override
  {
    switch (level) {
      case Level::debug:
        RCLCPP_DEBUG(_logger, "%s", text);
        break;
      case Level::info:
        RCLCPP_INFO(_logger, "%s", text);
        break;
      case Level::warn:
        RCLCPP_WARN(_logger, "%s", text);
        break;
      case Level::error:
        RCLCPP_ERROR(_logger, "%s", text);
        break;
    }
  }
  // The logger's own level decides, debug included.
  bool enabled(Level) const override { return true; }

private:
  rclcpp::Logger _logger;
};

}  // namespace localisation
