#include "estimate_frame.hpp"

#include <Eigen/Geometry>

#include "map_frame.hpp"
#include "publishing.hpp"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

namespace
{

// Without GNSS the filter's frame is odom_frame: a pose is set there, and published as it is.
class OdomFrame : public EstimateFrame
{
public:
  OdomFrame(const Settings& settings, StatePublisher& publisher)
    : _odom_frame(settings.odom_frame), _publisher(publisher)
  {
  }

  void set_up(InputSpec&) const override {}
  void on_arrival(const Message&) override {}
  bool prepare(const InputSpec&, ukf::Filter&, const ukf::Measurement&) override { return true; }

  void publish(const ukf::State& state, const ukf::MatrixX& covar,
               const builtin_interfaces::msg::Time& stamp) override
  {
    _publisher.publish(state, covar, stamp);
  }

  std::string set_pose(const Pose& pose, const ukf::State&, const ApplyPose& apply) override
  {
    const std::string& frame = pose.header.frame_id;
    if (!frame.empty() && frame != _odom_frame) {
      return "its frame_id is \"" + frame + "\", not the odometry frame \"" + _odom_frame + "\"";
    }
    return apply(pose);
  }

  std::size_t placements() const override { return 0; }
  void restart() override {}
  const MapFrame* map() const override { return nullptr; }
  MapFrame* map() override { return nullptr; }

private:
  std::string _odom_frame;
  StatePublisher& _publisher;
};

// With GNSS the filter's frame is the map: fixes reach it once the heading is known,
// odometry/filtered carries the pose in odom_frame that fixes never move, and a pose is set in
// either frame.
class GeoreferencedFrame : public EstimateFrame
{
public:
  GeoreferencedFrame(Outputs& outputs, const Settings& settings, StatePublisher& publisher)
    : _map(outputs, settings),
      _map_frame(settings.map_frame),
      _odom_frame(settings.odom_frame),
      _declination(settings.magnetic_declination),
      _publisher(publisher)
  {
  }

  void set_up(InputSpec& input) const override
  {
    if (input.kind->role == SelfChecks::Role::navsat) {
      input.georeference = &_map.georeference();
    }
    if (input.imu_orientation == ImuOrientation::all) {
      input.yaw_offset = -_declination;
    }
  }

  void on_arrival(const Message& message) override
  {
    if (const auto* fix = std::get_if<GnssFix>(&message)) {
      // The first usable fix settles the datum before anything else reads it.
      _map.on_fix_arrival(*fix);
    }
  }

  bool prepare(const InputSpec& input, ukf::Filter& filter,
               const ukf::Measurement& measurement) override
  {
    if (input.kind->role == SelfChecks::Role::navsat) {
      return _map.take_fix(filter, measurement, input.sensor, input.fuse_altitude);
    }
    if (input.imu_orientation == ImuOrientation::all && !_map.heading_known()) {
      take_heading(input, filter, measurement);
    }
    return true;
  }

  void publish(const ukf::State& state, const ukf::MatrixX& covar,
               const builtin_interfaces::msg::Time& stamp) override
  {
    _map.advance(state, get_seconds_from_stamp(stamp));
    const PublishedPose odom{_map.odom().position(), _map.odom().euler()};
    _publisher.publish(state, covar, stamp, &odom);
    _map.publish(state, covar, stamp);
  }

  // A pose in the map frame is the filter's and gives the map's heading; a pose in odom_frame
  // goes through map -> odom, once that is known.
  std::string set_pose(const Pose& pose, const ukf::State& state, const ApplyPose& apply) override
  {
    const std::string& frame = pose.header.frame_id;
    if (frame == _map_frame) {
      const std::string refused = apply(pose);
      if (refused.empty()) {
        _map.heading_given("a pose set in \"" + _map_frame + "\"", true);
      }
      return refused;
    }
    if (!frame.empty() && frame != _odom_frame) {
      return "its frame_id is \"" + frame + "\", neither the map frame \"" + _map_frame +
             "\" nor the odometry frame \"" + _odom_frame + "\"";
    }
    if (!(_map.heading_known() && _map.odom().started())) {
      return "the map's heading is not known yet, so a pose in \"" + _odom_frame +
             "\" cannot be put in it: give the pose in \"" + _map_frame + "\"";
    }
    return apply(in_map(pose, _map.map_from_odom(state)));
  }

  std::size_t placements() const override { return _map.placements(); }
  void save_track(OdomTrack& track) const override { track = _map.odom(); }
  void restore_track(const OdomTrack& track) override { _map.set_odom(track); }
  void restart() override { _map.restart(); }
  const MapFrame* map() const override { return &_map; }
  MapFrame* map() override { return &_map; }

private:
  // An IMU's absolute yaw gives the map's heading: the filter's yaw is put at the reading's
  // before it is fused (a reading without its yaw measured gives none).
  void take_heading(const InputSpec& input, ukf::Filter& filter, const ukf::Measurement& z)
  {
    for (int i = 0; i < static_cast<int>(z.number_of_sensors()); ++i) {
      const ukf::ISensor& sensor = z.get_sensor(i);
      if (sensor.has_name(input.orientation_sensor) && sensor.is_populated() &&
          z.sensor_entry_is_measured(i, 2)) {
        _map.take_heading(filter, sensor.get_vector()(2), sensor.get_noise()(2, 2),
                          "the yaw of " + input.label);
        return;
      }
    }
  }

  // A pose in odom_frame, moved into the map frame: the position's covariance turns with the
  // frame; the angles' is kept.
  Pose in_map(const Pose& pose, const Eigen::Isometry3d& map_from_odom) const
  {
    const auto& p = pose.pose.pose.position;
    const auto& o = pose.pose.pose.orientation;
    const Eigen::Vector3d position = map_from_odom * Eigen::Vector3d(p.x, p.y, p.z);
    const Eigen::Quaterniond rotation =
      Eigen::Quaterniond(map_from_odom.linear()) * Eigen::Quaterniond(o.w, o.x, o.y, o.z);
    Pose out = pose;
    out.header.frame_id = _map_frame;
    out.pose.pose.position.x = position.x();
    out.pose.pose.position.y = position.y();
    out.pose.pose.position.z = position.z();
    out.pose.pose.orientation.x = rotation.x();
    out.pose.pose.orientation.y = rotation.y();
    out.pose.pose.orientation.z = rotation.z();
    out.pose.pose.orientation.w = rotation.w();
    Eigen::Map<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> c(out.pose.covariance.data());
    const Eigen::Matrix3d r = map_from_odom.linear();
    c.topLeftCorner<3, 3>() = r * c.topLeftCorner<3, 3>() * r.transpose();
    c.topRightCorner<3, 3>() = r * c.topRightCorner<3, 3>();
    c.bottomLeftCorner<3, 3>() = c.topRightCorner<3, 3>().transpose();
    return out;
  }

  MapFrame _map;
  std::string _map_frame, _odom_frame;
  double _declination;
  StatePublisher& _publisher;
};

}  // namespace

std::unique_ptr<EstimateFrame> make_estimate_frame(const std::vector<const InputSpec*>& inputs,
                                                   Outputs& outputs, const Settings& settings,
                                                   StatePublisher& publisher)
{
  for (const InputSpec* input : inputs) {
    if (input->kind->role == SelfChecks::Role::navsat) {
      return std::make_unique<GeoreferencedFrame>(outputs, settings, publisher);
    }
  }
  return std::make_unique<OdomFrame>(settings, publisher);
}

}  // namespace localisation
