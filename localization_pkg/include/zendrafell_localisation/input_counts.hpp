// What became of an input's messages since start-up: the node's, its core's and its tools' one
// count of them. Nothing here needs rclcpp.
#pragma once

#include <cstddef>

namespace localisation
{

/// An input's counts since start-up. A message is fused (`gated` among them when its sensor's gate
/// left it out of the correction, `fused_late` when it came after later ones and was fused at its
/// stamp), used to find the map (`aligning`), or `dropped`: `late`, `untransformable` and `no_fix`
/// say why for some.
struct InputCounts
{
  std::size_t received = 0;         // messages that arrived
  std::size_t fused = 0;            // that became a filter update
  std::size_t dropped = 0;          // unusable, late, untransformable or refused by the filter
  std::size_t late = 0;             // stamped before the latest update and the history
  std::size_t fused_late = 0;       // stamped before the latest update, fused at its stamp
  std::size_t untransformable = 0;  // whose frames could not be put in the node's
  std::size_t gated = 0;            // fused, but left out of the correction by a gate
  std::size_t reweighted = 0;       // fused by a robust sensor with its noise inflated
  std::size_t no_fix = 0;           // GNSS: sent before the receiver had a fix (dropped)
  std::size_t aligning = 0;         // GNSS: used to find the map's heading or place the vehicle
};

}  // namespace localisation
