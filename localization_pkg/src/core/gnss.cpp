#include "gnss.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <GeographicLib/LocalCartesian.hpp>

namespace localisation
{

namespace
{

double wrapped(double a) { return std::atan2(std::sin(a), std::cos(a)); }

// The world frame's yaw rate of a body turning at `angular` (body rates) at roll and pitch `e`.
double world_yaw_rate(const Eigen::Vector3d& e, const Eigen::Vector3d& angular)
{
  const double c1 = std::cos(e(1));
  if (std::abs(c1) < 1e-6) {
    return angular(2);
  }
  return (std::sin(e(0)) * angular(1) + std::cos(e(0)) * angular(2)) / c1;
}

}  // namespace

void check_geographic(double lat, double lon, double alt, const std::string& what)
{
  if (!(std::isfinite(lat) && std::abs(lat) <= 90.0)) {
    throw std::invalid_argument(what + ": latitude " + std::to_string(lat) +
                                " is not a number of degrees from -90 to 90");
  }
  if (!(std::isfinite(lon) && std::abs(lon) <= 180.0)) {
    throw std::invalid_argument(what + ": longitude " + std::to_string(lon) +
                                " is not a number of degrees from -180 to 180");
  }
  if (!std::isfinite(alt)) {
    throw std::invalid_argument(what + ": altitude is not finite");
  }
}

void Georeference::settle(double lat, double lon, double alt)
{
  check_geographic(lat, lon, alt, "the datum");
  _datum = Eigen::Vector3d(lat, lon, alt);
  _settled = true;
}

Eigen::Vector3d Georeference::to_map(double lat, double lon, double alt) const
{
  const GeographicLib::LocalCartesian plane(_datum(0), _datum(1), _datum(2));
  Eigen::Vector3d p;
  plane.Forward(lat, lon, alt, p(0), p(1), p(2));
  return p;
}

Eigen::Vector3d Georeference::to_geographic(const Eigen::Vector3d& map) const
{
  const GeographicLib::LocalCartesian plane(_datum(0), _datum(1), _datum(2));
  Eigen::Vector3d g;
  plane.Reverse(map(0), map(1), map(2), g(0), g(1), g(2));
  return g;
}

Eigen::Matrix3d rotation_of(const Eigen::Vector3d& e)
{
  return (Eigen::AngleAxisd(e(2), Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(e(1), Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(e(0), Eigen::Vector3d::UnitX()))
    .toRotationMatrix();
}

// The chi-square quantile of 2 degrees of freedom at 0.999: a fix whose squared distance from the
// fitted track exceeds this many variances is an outlier.
constexpr double kOutlier = 13.8;

TrackHeading::Alignment TrackHeading::fit(const std::vector<Point>& points)
{
  const double n = static_cast<double>(points.size());
  Eigen::Vector2d mean_fix = Eigen::Vector2d::Zero(), mean_antenna = Eigen::Vector2d::Zero();
  double reported = 0.0;
  for (const Point& p : points) {
    mean_fix += p.fix / n;
    mean_antenna += p.antenna / n;
    reported += p.variance / n;
  }
  double cross = 0.0, dot = 0.0, spread = 0.0;
  for (const Point& p : points) {
    const Eigen::Vector2d a = p.antenna - mean_antenna, f = p.fix - mean_fix;
    dot += a.dot(f);
    cross += a.x() * f.y() - a.y() * f.x();
    spread += a.squaredNorm();
  }
  Alignment out;
  out.yaw = std::atan2(cross, dot);
  const Eigen::Rotation2Dd turn(out.yaw);
  out.shift = mean_fix - turn * mean_antenna;
  double residual = 0.0;
  for (const Point& p : points) {
    residual += (p.fix - (turn * p.antenna + out.shift)).squaredNorm();
  }
  // The fixes' scatter about the fitted track, per axis (four parameters fitted), never below
  // what they report: with few fixes the scatter alone can be small by chance.
  const double variance = std::max(reported, residual / std::max(1.0, 2.0 * n - 4.0));
  out.yaw_variance = variance / std::max(spread, 1e-9);
  const Eigen::Vector2d last = points.back().antenna - mean_antenna;
  out.position_variance = variance / n + out.yaw_variance * last.squaredNorm();
  return out;
}

void TrackHeading::restart()
{
  _points.clear();
  _driven = 0.0;
}

std::optional<TrackHeading::Alignment> TrackHeading::add(const Eigen::Vector2d& fix,
                                                         double fix_variance,
                                                         const Eigen::Vector2d& antenna,
                                                         double yaw)
{
  if (!_points.empty() && std::abs(wrapped(yaw - _first_yaw)) > _max_turn) {
    restart();
  }
  if (_points.empty()) {
    _first_yaw = yaw;
  }
  _points.push_back({fix, antenna, fix_variance});
  _driven = std::max(_driven, (antenna - _points.front().antenna).norm());
  if (_driven < _distance || _points.size() < 3) {
    return std::nullopt;
  }
  // The rotation and shift that lay the filter's track on the fixes, least squares (the planar
  // Procrustes problem): it needs no direction of travel, so a robot that reverses is aligned too.
  // Fixes far off the first fit (outliers: multipath, a jump) are left out of a second.
  Alignment out = fit(_points);
  std::vector<Point> kept;
  for (const Point& p : _points) {
    const Eigen::Vector2d r = p.fix - (Eigen::Rotation2Dd(out.yaw) * p.antenna + out.shift);
    if (r.squaredNorm() <= kOutlier * std::max(p.variance, out.position_variance)) {
      kept.push_back(p);
    }
  }
  if (kept.size() < _points.size() && kept.size() >= 3) {
    out = fit(kept);
  }
  restart();
  return out;
}

void OdomTrack::advance(double time, const Eigen::Vector3d& position, const Eigen::Vector3d& euler,
                        const Eigen::Vector3d& velocity, const Eigen::Vector3d& angular)
{
  const double yaw_rate = world_yaw_rate(euler, angular);
  if (!_started) {
    _started = true;
    _time = time;
    _position = position;
    _euler = euler;
    _velocity = velocity;
    _yaw_rate = yaw_rate;
    return;
  }
  const double dt = time - _time;
  if (dt > 0.0) {
    const double yaw = _euler(2) + 0.5 * (_yaw_rate + yaw_rate) * dt;
    const Eigen::Vector3d middle(euler(0), euler(1), _euler(2) + 0.25 * (_yaw_rate + yaw_rate) * dt);
    _position += rotation_of(middle) * (0.5 * (_velocity + velocity)) * dt;
    _euler(2) = wrapped(yaw);
    _time = time;
  }
  _euler(0) = euler(0);
  _euler(1) = euler(1);
  _velocity = velocity;
  _yaw_rate = yaw_rate;
}

}  // namespace localisation
