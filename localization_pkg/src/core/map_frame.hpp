// The map frame of a node with a GNSS input: the datum, the heading, the fixes' way into the
// filter, and what is published of them (odometry/global, gps/filtered, datum, map -> odom).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "gnss.hpp"
#include "inputs.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "outputs.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"
#include "settings.hpp"
#include "ukf/Filter.hpp"

namespace localisation
{

/// A status for "/diagnostics", as plain values: the shell turns it into the ROS message.
struct StatusReport
{
  enum Level { ok = 0, warn = 1, error = 2 };
  Level level = ok;
  std::string summary;
  std::vector<std::pair<std::string, std::string>> values;
};

/// With a GNSS input the filter's pose is the vehicle's in the map frame. Fixes reach the filter
/// only once the map's heading is known (from an IMU's absolute yaw, a pose set in the map frame,
/// or the fixes' own track) and the filter's position has been put at a fix; until then they
/// find the heading. odometry/filtered is the pose in odom_frame integrated from the filter's
/// velocities (OdomTrack), so that it never jumps when a fix corrects the filter.
class MapFrame
{
public:
  MapFrame(Outputs& outputs, const Settings& settings);

  const Georeference& georeference() const { return _georeference; }
  /// Settles the datum at the first usable fix (unless the parameter gave it) and publishes it.
  void on_fix_arrival(const GnssFix& fix);
  /// A fix filled into `measurement` (sensor `sensor`, its lever arm set) before the update:
  /// true when it is to be fused; false when it went into finding the heading or into putting
  /// the filter's position at the fix (the filter then holds the pose the map gives).
  bool take_fix(ukf::Filter& filter, const ukf::Measurement& measurement,
                const std::string& sensor, bool fuse_altitude);
  /// The filter's yaw is the world's: a pose was set in the map frame (`anchored`: with its
  /// position).
  void heading_given(const std::string& source, bool anchored);
  /// An absolute yaw (rad, in the map) with its variance, from `source`, about to be fused: while
  /// the heading is not known, the filter's yaw is put there first (its variance and no cross
  /// terms), so that a filter confident in its start does not take minutes to turn; from then on
  /// the heading is known.
  void take_heading(ukf::Filter& filter, double yaw, double variance, const std::string& source);
  bool heading_known() const { return !_heading_source.empty(); }
  /// How many times the filter's pose has been set from the heading or a fix.
  std::size_t placements() const { return _placements; }
  /// The filter restarted from its configuration: heading, position and odom track start again.
  void restart();
  /// Moves the odom track on to the filter's estimate at `time`.
  void advance(const ukf::State& state, double time);
  /// The pose in odom_frame, as Position3D and Orientation3D would give it.
  const OdomTrack& odom() const { return _odom; }
  void set_odom(const OdomTrack& track) { _odom = track; }
  /// The transform map -> odom that puts base_link at the filter's estimate.
  Eigen::Isometry3d map_from_odom(const ukf::State& state) const;
  /// Publishes odometry/global, gps/filtered and map -> odom (with publish_tf) once the heading
  /// is known.
  void publish(const ukf::State& state, const ukf::MatrixX& covar,
               const builtin_interfaces::msg::Time& stamp);
  /// The map frame's status on /diagnostics.
  StatusReport status() const;
  /// What the map still waits for before its points mean anything ("waiting for heading: 3.1 of
  /// 10 m driven"); empty once the datum and heading are known and the vehicle placed.
  std::string waiting() const;
  /// Puts the datum at latitude `lat`, longitude `lon` (degrees) and altitude `alt` (m) and
  /// publishes it, stamped `stamp`; throws std::invalid_argument naming a value out of range.
  /// The caller restarts the filter.
  void set_datum(double lat, double lon, double alt, const builtin_interfaces::msg::Time& stamp);

private:
  void publish_datum(const builtin_interfaces::msg::Time& stamp);
  /// Sets the filter's position (x and y with `set_position`, z with `with_z`) and yaw (with
  /// `set_yaw`), with their variances, the rest kept; the cross terms of what is set become zero.
  /// With `bias_field`, the receiver's bias state, the position placed from fixes is theirs less
  /// that bias: its mean less the bias's, the bias's covariance added, and minus the bias's cross
  /// terms, so that the fixes that follow still tell the two apart as well as they can.
  static void place(ukf::Filter& filter, const Eigen::Vector3d& position, double yaw,
                    double position_variance, double yaw_variance, bool with_z,
                    double z_variance, bool set_yaw, bool set_position,
                    const std::string& bias_field = std::string());

  std::string _map_frame, _odom_frame, _base_link_frame;
  bool _publish_covariance, _publish_tf;
  Outputs& _outputs;
  Georeference _georeference;
  TrackHeading _track;
  OdomTrack _odom;
  std::string _heading_source;  // empty: not known yet
  bool _anchored = false;
  std::size_t _placements = 0;
  double _unmeasured_altitude_variance = 0.0;  // m^2, without fused altitudes: the datum's
};

}  // namespace localisation
