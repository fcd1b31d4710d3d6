// What the core keeps per input while it runs: its settings, counts and scratch.
#pragma once

#include <chrono>
#include <cstddef>

#include "inputs.hpp"
#include "zendrafell_localisation/input_counts.hpp"

namespace localisation
{

using Clock = std::chrono::steady_clock;

/// The wall times an input's last message came and its warnings last went out (throttles).
struct InputClocks
{
  Clock::time_point last_received;
  Clock::time_point late_warned, untransformable_warned, unstamped_warned, gated_warned;
  Clock::time_point no_fix_warned;
};

/// One input of the running node.
struct InputState
{
  InputSpec setup;
  InputCounts counts;
  InputClocks clocks;
  InputScratch scratch;
  int counter = 0;                     // messages received, for the "Received ..." log line
  bool slash_warned = false;           // of a ROS 1 frame id with a leading '/'
  bool antenna_warned = false;         // of a GNSS fix without a transform for its frame
  int sensor_positions[2] = {-1, -1};  // of its sensors in the measurement, for their gates
};

/// What the filter's status reports, kept by the core.
struct FilterCounts
{
  std::size_t dropped = 0, updates = 0, restarts = 0;
  std::size_t published = 0;  // estimates on odometry/filtered
  Clock::time_point last_update;
};

/// A message held until it is fused, with the position of its input.
struct HeldMessage
{
  std::size_t input = 0;
  Message message;
};

/// True at most once per `period` for one `last` (a warning's throttle), and always the first time.
inline bool due(Clock::time_point& last, std::chrono::seconds period)
{
  const auto now = Clock::now();
  if (last != Clock::time_point() && now - last < period) {
    return false;
  }
  last = now;
  return true;
}

}  // namespace localisation
