#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "rclcpp/logging.hpp"
#include "rclcpp/publisher.hpp"

namespace rclcpp_lifecycle
{

/// A publisher of a managed node: it publishes only between on_activate() and on_deactivate();
/// before, it drops the message and warns once, as rclcpp_lifecycle's does.
template <typename MessageT, typename AllocatorT = std::allocator<void>>
class LifecyclePublisher : public rclcpp::Publisher<MessageT, AllocatorT>
{
public:
  using SharedPtr = std::shared_ptr<LifecyclePublisher<MessageT, AllocatorT>>;
  using rclcpp::Publisher<MessageT, AllocatorT>::Publisher;

  void on_activate() { _activated = true; }
  void on_deactivate() { _activated = false; }
  bool is_activated() const { return _activated; }

  template <typename T>
  std::enable_if_t<std::is_same_v<T, MessageT>> publish(const T& msg)
  {
    if (!_activated) {
      if (!_warned) {
        RCLCPP_WARN(rclcpp::get_logger("LifecyclePublisher"),
                    "Trying to publish message on the topic '%s', but the publisher is not "
                    "activated",
                    this->get_topic_name());
        _warned = true;
      }
      return;
    }
    rclcpp::Publisher<MessageT, AllocatorT>::publish(msg);
  }

private:
  bool _activated = false;
  bool _warned = false;
};

}  // namespace rclcpp_lifecycle
