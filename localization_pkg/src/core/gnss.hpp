// What GNSS needs beyond an input: the map frame at a datum, the map's heading found from the
// track, and the pose in odom_frame that fixes never move.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "sensor_msgs/msg/nav_sat_fix.hpp"

namespace localisation
{

/// A fix as the node holds it until it is fused: the message, and where its antenna sits on the
/// vehicle (in base_link_frame, from tf2).
struct GnssFix : sensor_msgs::msg::NavSatFix
{
  GnssFix() = default;
  explicit GnssFix(const sensor_msgs::msg::NavSatFix& fix) : sensor_msgs::msg::NavSatFix(fix) {}
  Eigen::Vector3d lever_arm = Eigen::Vector3d::Zero();
};

/// The map frame: east, north and up on the tangent plane at a datum (WGS84).
class Georeference
{
public:
  bool settled() const { return _settled; }
  /// Puts the map's origin at latitude `lat`, longitude `lon` (degrees) and altitude `alt` (m,
  /// above the ellipsoid); throws std::invalid_argument naming the value out of range.
  void settle(double lat, double lon, double alt);
  /// The point's east, north and up in the map frame; the datum must be settled.
  Eigen::Vector3d to_map(double lat, double lon, double alt) const;
  /// The map frame's point as latitude, longitude (degrees) and altitude.
  Eigen::Vector3d to_geographic(const Eigen::Vector3d& map) const;
  /// Latitude, longitude and altitude of the datum.
  const Eigen::Vector3d& datum() const { return _datum; }

private:
  bool _settled = false;
  Eigen::Vector3d _datum = Eigen::Vector3d::Zero();
};

/// Throws std::invalid_argument, naming `what`, unless latitude, longitude and altitude are finite
/// and in range.
void check_geographic(double lat, double lon, double alt, const std::string& what);

/// Finds the map's heading from the track: the fixes (map frame) against where the filter puts
/// the antenna at the same times (its own frame, whose heading is unknown). Once the filter has
/// carried the antenna `distance` metres from the first point with its yaw within `max_turn`
/// radians of the first, the rotation and shift that best lay the filter's track on the fixes
/// (least squares) are the map's. A turn wider than `max_turn` starts the track again.
class TrackHeading
{
public:
  struct Alignment
  {
    double yaw = 0.0;             // rad: map = R(yaw) own + shift
    Eigen::Vector2d shift;        // m
    double yaw_variance = 0.0;    // rad^2
    double position_variance = 0.0;  // m^2, per axis, of the latest point
  };

  TrackHeading(double distance, double max_turn) : _distance(distance), _max_turn(max_turn) {}

  /// Adds a fix with its variance (m^2 per axis), the antenna's place in the filter's frame and
  /// the filter's yaw; returns the alignment once the track is long enough.
  std::optional<Alignment> add(const Eigen::Vector2d& fix, double fix_variance,
                               const Eigen::Vector2d& antenna, double yaw);
  /// How far the filter has carried the antenna from the track's first point (m).
  double driven() const { return _driven; }
  double distance() const { return _distance; }
  void restart();

private:
  struct Point
  {
    Eigen::Vector2d fix, antenna;
    double variance;
  };
  static Alignment fit(const std::vector<Point>& points);

  double _distance, _max_turn;
  double _first_yaw = 0.0, _driven = 0.0;
  std::vector<Point> _points;
};

/// The robot's pose in odom_frame: the filter's body velocities and rates integrated from its
/// first estimate (trapezoidal, between two estimates). It is continuous: a fix that moves the
/// filter's pose does not move it. Roll and pitch are the filter's, which gravity holds.
class OdomTrack
{
public:
  /// Moves on to the filter's estimate at `time` (s): Euler angles, body velocity and body rates.
  /// The first call starts the track at `position` and `euler`.
  void advance(double time, const Eigen::Vector3d& position, const Eigen::Vector3d& euler,
               const Eigen::Vector3d& velocity, const Eigen::Vector3d& angular);
  bool started() const { return _started; }
  const Eigen::Vector3d& position() const { return _position; }
  /// Roll, pitch and the integrated yaw.
  const Eigen::Vector3d& euler() const { return _euler; }
  void restart() { _started = false; }

private:
  bool _started = false;
  double _time = 0.0;
  Eigen::Vector3d _position, _euler, _velocity;
  double _yaw_rate = 0.0;  // of the world frame, at _time
};

/// The rotation Rz(e2) Ry(e1) Rx(e0) of Euler angles `e`.
Eigen::Matrix3d rotation_of(const Eigen::Vector3d& e);

}  // namespace localisation
