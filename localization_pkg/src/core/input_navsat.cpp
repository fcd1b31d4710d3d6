// "navsat": sensor_msgs/NavSatFix of a GNSS receiver, its position in the map frame (east, north,
// up at the datum) into a position sensor whose prediction is the antenna's, with the fix's
// covariance when its type is known.
#include "inputs.hpp"
#include "ukf/sensors/PositionSensor.hpp"

namespace localisation
{

namespace navsat_input
{

using sensor_msgs::msg::NavSatFix;

// A fix without a receiver's fix is refused on arrival; so are coordinates out of range and a
// covariance that is not one.
void check(const Message& message, const InputSpec&)
{
  const GnssFix& fix = std::get<GnssFix>(message);
  if (fix.status.status < sensor_msgs::msg::NavSatStatus::STATUS_FIX) {
    throw NoFix("status.status is " + std::to_string(fix.status.status) +
                ": the receiver has no fix");
  }
  check_geographic(fix.latitude, fix.longitude, fix.altitude, "the fix");
  if (fix.position_covariance_type > NavSatFix::COVARIANCE_TYPE_KNOWN) {
    throw std::invalid_argument("position_covariance_type is " +
                                std::to_string(fix.position_covariance_type) +
                                ", not one of NavSatFix's COVARIANCE_TYPE_* (0 to 3)");
  }
  if (fix.position_covariance_type != NavSatFix::COVARIANCE_TYPE_UNKNOWN) {
    Eigen::Matrix3d covariance;
    read_covariance<3>(fix.position_covariance, "position_covariance", covariance);
  }
}

// The antenna's place on the vehicle: the fix's frame in base_link_frame.
bool to_base(Message& message, const Frames& frames)
{
  GnssFix& fix = std::get<GnssFix>(message);
  fix.lever_arm = frames.is_base(fix.header.frame_id)
                    ? Eigen::Vector3d::Zero()
                    : Eigen::Vector3d(frames.lookup(frames.base_link(), fix.header.frame_id)
                                        .translation());
  return false;
}

void fill(const Message& message, const InputSpec& setup, const ukf::State&,
          ukf::Measurement& measurement, InputScratch& scratch)
{
  const GnssFix& fix = std::get<GnssFix>(message);
  scratch.main.data = setup.georeference->to_map(fix.latitude, fix.longitude, fix.altitude);
  Eigen::Matrix3d covariance;
  Covariance kind = Covariance::configured;
  if (fix.position_covariance_type != NavSatFix::COVARIANCE_TYPE_UNKNOWN) {
    kind = read_covariance<3>(fix.position_covariance, "position_covariance", covariance);
  }
  populate(measurement, setup.sensor, scratch.main, kind, covariance, setup.policy);
  dynamic_cast<ukf::PositionSensor&>(measurement.get_sensor(setup.sensor))
    .set_lever_arm(fix.lever_arm);
  if (!setup.fuse_altitude) {
    measurement.sensor_leave_out(setup.sensor, 2);
  }
  inputs::leave_out(measurement, setup.sensor, setup, 0);
}

// The prediction must turn the lever arm with the vehicle: the sensor needs the orientation.
void check_lever_arm(const ukf::Measurement& sensors, const InputSpec& setup,
                     const std::string& path)
{
  const auto& fix = dynamic_cast<const ukf::PositionSensor&>(sensors.get_sensor(setup.sensor));
  if (!fix.has_lever_arm()) {
    throw std::runtime_error(inputs::asker(setup, "sensor", setup.sensor, path) +
                             " has the sensor \"" + setup.sensor +
                             "\" without \"state_orientation_field\": the antenna's lever arm "
                             "turns with the vehicle, so the sensor needs its orientation "
                             "(\"state_orientation_field\": \"Orientation3D\")");
  }
}

}  // namespace navsat_input

}  // namespace localisation
