/*
 * Gives the filter a map frame for a GNSS input and publishes what that frame yields. The datum
 * comes from the settings or the first fix, and is published once settled. Before each fix is
 * fused, take_fix decides its use: it feeds the track that finds the heading, or it places the
 * filter at the fix through place, which rewrites chosen entries of the filter's mean and
 * covariance. take_heading does the same for an absolute yaw. publish sends odometry/global,
 * gps/filtered and map -> odom only once the datum is settled, the heading is known and the
 * vehicle is anchored; advance must keep the odom track moving for map -> odom to hold.
 */
#include "map_frame.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "publishing.hpp"
#include "ukf/sensors/PositionSensor.hpp"

namespace localisation
{

namespace
{

// Reads the named state field into a 3-vector through the field's read_into.
Eigen::Vector3d field_of(const ukf::State& state, const std::string& name)
{
  Eigen::Vector3d v;
  state.field(name).read_into(v);
  return v;
}

// The pose has rotation_of(euler) as its rotation and `position` as its translation.
Eigen::Isometry3d pose_of(const Eigen::Vector3d& position, const Eigen::Vector3d& euler)
{
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = rotation_of(euler);
  pose.translation() = position;
  return pose;
}

// Folds any angle into [-pi, pi] through atan2; for example 3*pi/2 becomes -pi/2.
double wrapped(double a) { return std::atan2(std::sin(a), std::cos(a)); }

}  // namespace

MapFrame::MapFrame(Outputs& outputs, const Settings& settings)
  : _map_frame(settings.map_frame),
    _odom_frame(settings.odom_frame),
    _base_link_frame(settings.base_link_frame),
    _publish_covariance(settings.publish_covariance),
    _publish_tf(settings.publish_tf),
    _outputs(outputs),
    _track(settings.heading_distance, settings.heading_max_turn)
{
  // A datum from the settings is read as latitude, longitude and altitude, entries 0 to 2.
  if (!settings.datum.empty()) {
    _georeference.settle(settings.datum[0], settings.datum[1], settings.datum[2]);
    publish_datum(builtin_interfaces::msg::Time());  // a datum given holds at any time
  }
}

void MapFrame::on_fix_arrival(const GnssFix& fix)
{
  // Once settled, later fixes never move the datum; only set_datum settles it again.
  if (_georeference.settled()) {
    return;
  }
  _georeference.settle(fix.latitude, fix.longitude, fix.altitude);
  publish_datum(fix.header.stamp);
}

void MapFrame::publish_datum(const builtin_interfaces::msg::Time& stamp)
{
  sensor_msgs::msg::NavSatFix datum;
  datum.header.stamp = stamp;
  datum.header.frame_id = _map_frame;
  datum.status.status = sensor_msgs::msg::NavSatStatus::STATUS_FIX;
  datum.latitude = _georeference.datum()(0);
  datum.longitude = _georeference.datum()(1);
  datum.altitude = _georeference.datum()(2);
  datum.position_covariance_type = sensor_msgs::msg::NavSatFix::COVARIANCE_TYPE_UNKNOWN;
  _outputs.datum(datum);
}

void MapFrame::heading_given(const std::string& source, bool anchored)
{
  // The first source of the heading is kept, and the track's partial search is dropped.
  if (!heading_known()) {
    _heading_source = source;
    _track.restart();
  }
  // Anchoring is sticky: a later call without a position never clears it.
  _anchored = _anchored || anchored;
}

void MapFrame::take_heading(ukf::Filter& filter, double yaw, double variance,
                            const std::string& source)
{
  if (heading_known()) {
    return;
  }
  const Eigen::Vector3d position = field_of(filter.state(), kPosition3D);
  // Only the yaw is set: set_position and with_z are false, so `position` fills no entry here.
  place(filter, position, yaw, 0.0, variance, false, 0.0, true, false);
  ++_placements;
  heading_given(source, false);
}

void MapFrame::restart()
{
  _heading_source.clear();
  _anchored = false;
  _track.restart();
  _odom.restart();
}

void MapFrame::place(ukf::Filter& filter, const Eigen::Vector3d& position, double yaw,
                     double position_variance, double yaw_variance, bool with_z,
                     double z_variance, bool set_yaw, bool set_position,
                     const std::string& bias_field)
{
  const ukf::State& state = filter.state();
  const auto p = static_cast<Eigen::Index>(state.field(kPosition3D).get_index());
  const auto o = static_cast<Eigen::Index>(state.field(kOrientation3D).get_index());
  ukf::VectorX mean = state.get_vector();
  ukf::MatrixX covar = filter.covar();
  // Each pair is a state index and the variance it gets: x, y, z, then yaw (o + 2).
  std::array<std::pair<Eigen::Index, double>, 4> set = {
    {{p, position_variance}, {p + 1, position_variance}, {p + 2, z_variance}, {o + 2, yaw_variance}}};
  for (const auto& [i, variance] : set) {
    // Skips z without with_z, yaw without set_yaw, and x and y (i < p + 2) without set_position.
    if ((i == p + 2 && !with_z) || (i == o + 2 && !set_yaw) || (i < p + 2 && !set_position)) {
      continue;
    }
    mean(i) = i == o + 2 ? wrapped(yaw) : position(i - p);
    // Clearing the row and column removes every cross term, so the set entry starts uncorrelated
    // with the rest.
    covar.row(i).setZero();
    covar.col(i).setZero();
    covar(i, i) = variance;
  }
  const ukf::IField* bias = bias_field.empty() ? nullptr : state.find_field(bias_field);
  // The bias is taken out only when a position is placed and the field has at least two entries; z
  // joins only with with_z and a third entry.
  if (set_position && bias != nullptr && bias->get_size() >= 2) {
    const auto b = static_cast<Eigen::Index>(bias->get_index());
    const Eigen::Index count = with_z && bias->get_size() >= 3 ? 3 : 2;
    const auto is_position = [&](Eigen::Index k) { return k >= p && k < p + count; };
    for (Eigen::Index i = 0; i < count; ++i) {
      // The placed position is the fix less the bias estimate.
      mean(p + i) -= mean(b + i);
      for (Eigen::Index k = 0; k < covar.rows(); ++k) {
        if (!is_position(k)) {
          // Cross terms with every non-position entry become the negation of the bias's, the
          // bias's own included, so position and bias stay tied.
          covar(p + i, k) = covar(k, p + i) = -covar(b + i, k);
        }
      }
      for (Eigen::Index j = 0; j < count; ++j) {
        // The bias block is added to the position block: a position variance of 1 with a bias
        // variance of 4 gives 5.
        covar(p + i, p + j) += covar(b + i, b + j);
      }
    }
  }
  // The whole mean and covariance are written back at once.
  filter.set_estimate(mean, covar);
}

bool MapFrame::take_fix(ukf::Filter& filter, const ukf::Measurement& measurement,
                        const std::string& sensor, bool fuse_altitude)
{
  // Once the heading is known and the vehicle placed, every fix goes on to be fused.
  if (heading_known() && _anchored) {
    return true;
  }
  // A reference dynamic_cast throws std::bad_cast when the sensor is not a PositionSensor.
  const auto& fix = dynamic_cast<const ukf::PositionSensor&>(measurement.get_sensor(sensor));
  const Eigen::Vector3d reading = fix.get_vector();
  const ukf::MatrixX noise = fix.get_noise();
  // Unless the fixes' altitudes are fused, the map's altitude is the datum's, as uncertain as the
  // fix that placed the vehicle said.
  _unmeasured_altitude_variance = fuse_altitude ? 0.0 : noise(2, 2);
  // The horizontal variance is the mean of x and y: 4 and 2 give 3.
  const double horizontal = 0.5 * (noise(0, 0) + noise(1, 1));
  const ukf::State& state = filter.state();
  const Eigen::Vector3d position = field_of(state, kPosition3D);
  const Eigen::Vector3d euler = field_of(state, kOrientation3D);
  // The lever arm turned into the map by the filter's orientation; the base is the reading less
  // it.
  const Eigen::Vector3d arm = rotation_of(euler) * fix.get_lever_arm();
  // With the heading known but no position yet, this fix places x and y (and z with fuse_altitude)
  // and keeps the yaw; it is not fused as well.
  if (heading_known()) {
    // The first fix with a known heading places the filter at it.
    place(filter, reading - arm, 0.0, horizontal, 0.0, fuse_altitude, noise(2, 2), false, true,
          fix.get_state_bias_field());
    ++_placements;
    _anchored = true;
    return false;
  }
  const Eigen::Vector3d antenna = position + arm;
  // The track compares the fixes with where the filter puts the antenna; until it finds a yaw,
  // each fix only feeds it.
  const auto found = _track.add(reading.head<2>(), horizontal, antenna.head<2>(), euler(2));
  if (!found) {
    return false;
  }
  // The filter's track laid on the fixes: its pose turned and shifted into the map.
  const Eigen::Rotation2Dd turn(found->yaw);
  Eigen::Vector3d placed = position;
  placed.head<2>() = turn * position.head<2>() + found->shift;
  if (fuse_altitude) {
    placed(2) = reading(2) - arm(2);
  }
  // The found yaw is added to the filter's yaw; place wraps the sum.
  place(filter, placed, euler(2) + found->yaw, found->position_variance, found->yaw_variance,
        fuse_altitude, noise(2, 2), true, true, fix.get_state_bias_field());
  ++_placements;
  _heading_source = "the GNSS track";
  _anchored = true;
  return false;
}

void MapFrame::advance(const ukf::State& state, double time)
{
  _odom.advance(time, field_of(state, kPosition3D), field_of(state, kOrientation3D),
                field_of(state, kVelocity3D), field_of(state, kAngularVelocity3D));
}

Eigen::Isometry3d MapFrame::map_from_odom(const ukf::State& state) const
{
  const Eigen::Isometry3d map_from_base =
    pose_of(field_of(state, kPosition3D), field_of(state, kOrientation3D));
  // map_from_odom times odom_from_base equals map_from_base, so map -> odom -> base_link lands on
  // the filter's estimate.
  return map_from_base * pose_of(_odom.position(), _odom.euler()).inverse();
}

void MapFrame::publish(const ukf::State& state, const ukf::MatrixX& covar,
                       const builtin_interfaces::msg::Time& stamp)
{
  // Nothing is published until the datum, the heading and the placement are all in.
  if (!(heading_known() && _anchored && _georeference.settled())) {
    return;
  }
  const Eigen::Vector3d position = field_of(state, kPosition3D);
  const Eigen::Vector3d euler = field_of(state, kOrientation3D);
  const auto p = static_cast<Eigen::Index>(state.field(kPosition3D).get_index());

  nav_msgs::msg::Odometry global;
  global.header.stamp = stamp;
  global.header.frame_id = _map_frame;
  global.child_frame_id = _base_link_frame;
  fill_odometry(state, covar, position, euler, _publish_covariance, global);
  _outputs.global(global);

  sensor_msgs::msg::NavSatFix fix;
  fix.header.stamp = stamp;
  fix.header.frame_id = _base_link_frame;
  fix.status.status = sensor_msgs::msg::NavSatStatus::STATUS_FIX;
  const Eigen::Vector3d geographic = _georeference.to_geographic(position);
  fix.latitude = geographic(0);
  fix.longitude = geographic(1);
  fix.altitude = geographic(2);
  for (Eigen::Index r = 0; r < 3; ++r) {
    for (Eigen::Index c = 0; c < 3; ++c) {
      // The 3x3 position block is copied row by row, entry (r, c) at 3 * r + c.
      fix.position_covariance[static_cast<std::size_t>(3 * r + c)] = covar(p + r, p + c);
    }
  }
  if (_unmeasured_altitude_variance > 0.0) {
    // Nothing measures the altitude: the filter's own variance of it says only how far the wheels
    // may have climbed since the datum.
    fix.position_covariance[8] += _unmeasured_altitude_variance;
  }
  fix.position_covariance_type = sensor_msgs::msg::NavSatFix::COVARIANCE_TYPE_KNOWN;
  _outputs.filtered_fix(fix);

  if (_publish_tf) {
    const Eigen::Isometry3d t = map_from_odom(state);
    const Eigen::Quaterniond q(t.linear());
    geometry_msgs::msg::TransformStamped transform;
    transform.header.stamp = stamp;
    transform.header.frame_id = _map_frame;
    transform.child_frame_id = _odom_frame;
    transform.transform.translation.x = t.translation().x();
    transform.transform.translation.y = t.translation().y();
    transform.transform.translation.z = t.translation().z();
    transform.transform.rotation.x = q.x();
    transform.transform.rotation.y = q.y();
    transform.transform.rotation.z = q.z();
    transform.transform.rotation.w = q.w();
    _outputs.transform(transform);
  }
}

std::string MapFrame::waiting() const
{
  const StatusReport report = status();
  // Empty when the status is ok, else its summary.
  return report.level == StatusReport::ok ? std::string() : report.summary;
}

void MapFrame::set_datum(double lat, double lon, double alt,
                         const builtin_interfaces::msg::Time& stamp)
{
  // Unlike on_fix_arrival, settles again even when a datum is already set.
  _georeference.settle(lat, lon, alt);
  publish_datum(stamp);
}

StatusReport MapFrame::status() const
{
  StatusReport status;
  char text[160];
  // Reports the first thing missing, in order: the datum, then the heading, then the placement.
  if (!_georeference.settled()) {
    status = {StatusReport::warn, "waiting for the datum: no usable fix yet", {}};
  } else if (!heading_known()) {
    std::snprintf(text, sizeof(text), "waiting for heading: %.1f of %g m driven", _track.driven(),
                  _track.distance());
    status = {StatusReport::warn, text, {}};
  } else if (!_anchored) {
    status = {StatusReport::warn, "waiting for a fix to place the vehicle in the map", {}};
  } else {
    status = {StatusReport::ok, "heading from " + _heading_source, {}};
  }
  // As diagnostic_updater writes a number.
  const auto number = [](double v) {
    std::ostringstream out;
    out << v;
    return out.str();
  };
  // The datum's values are listed only once it is settled; the heading is always listed.
  if (_georeference.settled()) {
    status.values.emplace_back("datum latitude (deg)", number(_georeference.datum()(0)));
    status.values.emplace_back("datum longitude (deg)", number(_georeference.datum()(1)));
    status.values.emplace_back("datum altitude (m)", number(_georeference.datum()(2)));
  }
  status.values.emplace_back("heading",
                             heading_known() ? _heading_source : std::string("not known yet"));
  return status;
}

}  // namespace localisation
