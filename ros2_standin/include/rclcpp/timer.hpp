#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace rclcpp
{

/// A wall timer: its callback runs from spin() or spin_some() of its node once its period has
/// passed on the steady clock, as rclcpp's wall timers do. Destroying or cancelling it stops it.
class TimerBase
{
public:
  using SharedPtr = std::shared_ptr<TimerBase>;

  TimerBase(std::chrono::nanoseconds period, std::function<void()> callback)
    : _period(period), _next(std::chrono::steady_clock::now() + period), _callback(std::move(callback))
  {
  }

  void cancel() { _cancelled = true; }
  bool is_canceled() const { return _cancelled; }

  /// Runs the callback when due; true when it ran.
  bool run_if_due(std::chrono::steady_clock::time_point now)
  {
    if (_cancelled || now < _next) {
      return false;
    }
    // The next period starts from now: a timer that fell behind fires once, not in a burst.
    _next = now + _period;
    _callback();
    return true;
  }

private:
  std::chrono::nanoseconds _period;
  std::chrono::steady_clock::time_point _next;
  std::function<void()> _callback;
  bool _cancelled = false;
};

using WallTimer = TimerBase;

}  // namespace rclcpp
