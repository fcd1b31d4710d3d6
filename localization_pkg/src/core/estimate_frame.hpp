// Where the filter's estimate lives: in the odom frame alone, or, with a GNSS input, in a
// georeferenced map frame above it. Each knows how to prepare a message for the filter, publish
// the estimate, take a pose set by hand and restart, so that the core's path never asks which.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/pose_with_covariance_stamped.hpp"
#include "gnss.hpp"
#include "inputs.hpp"
#include "outputs.hpp"
#include "settings.hpp"
#include "ukf/Filter.hpp"

namespace localisation
{

class MapFrame;
class StatePublisher;

class EstimateFrame
{
public:
  using Pose = geometry_msgs::msg::PoseWithCovarianceStamped;
  /// Sets the filter's pose to a pose in its own frame; returns why it was refused, or "".
  using ApplyPose = std::function<std::string(const Pose&)>;

  virtual ~EstimateFrame() = default;

  /// Fits an input to this frame before start-up (a fix's georeference, a compass's declination).
  virtual void set_up(InputSpec& input) const = 0;
  /// A message checked and in the node's frames, on its arrival.
  virtual void on_arrival(const Message& message) = 0;
  /// The measurement filled from a message of `input`, before the update: false when it is not
  /// to be fused, having gone into aligning the frame instead.
  virtual bool prepare(const InputSpec& input, ukf::Filter& filter,
                       const ukf::Measurement& measurement) = 0;
  /// Publishes an estimate of the filter's layout.
  virtual void publish(const ukf::State& state, const ukf::MatrixX& covar,
                       const builtin_interfaces::msg::Time& stamp) = 0;
  /// A pose set on "set_pose": put into the filter's frame and applied, or refused with why.
  virtual std::string set_pose(const Pose& pose, const ukf::State& state,
                               const ApplyPose& apply) = 0;
  /// How many times prepare() has set the filter's pose itself (with GNSS: the map's heading
  /// found, the vehicle placed at a fix): nothing fused before such a moment is fused again after
  /// it.
  virtual std::size_t placements() const = 0;
  /// The odom track integrated from the published estimates (with GNSS), saved and put back when
  /// estimates are published again after a late message; nothing without one.
  virtual void save_track(OdomTrack&) const {}
  virtual void restore_track(const OdomTrack&) {}
  /// The filter restarted from its configuration.
  virtual void restart() = 0;
  /// The map frame, with a GNSS input; else null.
  virtual const MapFrame* map() const = 0;
  virtual MapFrame* map() = 0;
};

/// The map frame when an input gives fixes, else the odom frame; the estimate goes out through
/// `publisher` (which must outlive the frame) and, in the map frame, through `outputs`.
std::unique_ptr<EstimateFrame> make_estimate_frame(const std::vector<const InputSpec*>& inputs,
                                                   Outputs& outputs, const Settings& settings,
                                                   StatePublisher& publisher);

}  // namespace localisation
