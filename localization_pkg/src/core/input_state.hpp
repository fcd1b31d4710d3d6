// What the core keeps per input while it runs: its settings, counts and scratch.
#pragma once

#include <chrono>
#include <cstddef>

#include "inputs.hpp"

namespace localisation
{

using Clock = std::chrono::steady_clock;

/// An input's counts since start-up, and the wall times its warnings and reports last went out.
struct InputCounts
{
  std::size_t received = 0, fused = 0, dropped = 0, late = 0, untransformable = 0, gated = 0;
  std::size_t no_fix = 0;    // GNSS: sent before the receiver had a fix
  std::size_t aligning = 0;  // GNSS: used to find the map's heading or place the vehicle in it
  Clock::time_point last_received;
  Clock::time_point late_warned, untransformable_warned, unstamped_warned, gated_warned;
  Clock::time_point no_fix_warned;
  // The counts at the last diagnostics report, for the shares since.
  std::size_t reported_received = 0, reported_dropped = 0;
  Clock::time_point reported_at;
};

/// One input of the running node.
struct InputState
{
  InputSpec setup;
  InputCounts counts;
  InputScratch scratch;
  int counter = 0;                     // messages received, for the "Received ..." log line
  bool slash_warned = false;           // of a ROS 1 frame id with a leading '/'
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
