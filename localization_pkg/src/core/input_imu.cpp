// "imu": sensor_msgs/Imu, specific force without gravity and angular velocity into an inertial
// sensor, and, as N.imu_orientation asks, its orientation into an orientation sensor.
#include <cmath>

#include "inputs.hpp"
#include "state_fields.hpp"
#include "ukf/sensors/OrientationSensor.hpp"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

namespace
{

constexpr double kGravity = 9.80665;  // m/s^2, along the world's -z

// What an IMU message holds, checked; throws naming the field that cannot be used. The
// orientation is read only when it is to be fused and the message gives one.
struct ImuReading
{
  Eigen::Vector3d specific_force, angular_velocity;
  Covariance kinds[2];  // linear acceleration, angular velocity
  Eigen::Matrix3d blocks[2];
  bool has_orientation = false;
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  Covariance orientation_kind = Covariance::not_measured;
  Eigen::Matrix3d orientation_block;
};

ImuReading read(const sensor_msgs::msg::Imu& msg, bool with_orientation)
{
  if (!finite(msg.linear_acceleration)) {
    throw std::invalid_argument("linear_acceleration is not finite " +
                                text(msg.linear_acceleration));
  }
  if (!finite(msg.angular_velocity)) {
    throw std::invalid_argument("angular_velocity is not finite " + text(msg.angular_velocity));
  }
  ImuReading r;
  r.specific_force = vector_of(msg.linear_acceleration);
  r.angular_velocity = vector_of(msg.angular_velocity);
  r.kinds[0] = read_covariance<3>(msg.linear_acceleration_covariance,
                                  "linear_acceleration_covariance", r.blocks[0]);
  r.kinds[1] =
    read_covariance<3>(msg.angular_velocity_covariance, "angular_velocity_covariance", r.blocks[1]);
  if (with_orientation && msg.orientation_covariance[0] != -1.0) {
    const auto& q = msg.orientation;
    const Eigen::Quaterniond o(q.w, q.x, q.y, q.z);
    const double norm = o.norm();
    if (!std::isfinite(norm) || !(std::abs(norm - 1.0) < 0.01)) {
      throw std::invalid_argument("orientation is not a unit quaternion (norm " +
                                  std::to_string(norm) +
                                  "); a message without one marks "
                                  "orientation_covariance[0] with -1");
    }
    r.has_orientation = true;
    r.orientation = o.normalized();
    r.orientation_kind =
      read_covariance<3>(msg.orientation_covariance, "orientation_covariance", r.orientation_block);
  }
  if (r.kinds[0] == Covariance::not_measured && r.kinds[1] == Covariance::not_measured &&
      !r.has_orientation) {
    throw std::invalid_argument(
      "neither linear acceleration nor angular velocity is measured "
      "(both covariances start with -1)");
  }
  return r;
}

bool fuses_orientation(const InputSpec& setup)
{
  return setup.imu_orientation != ImuOrientation::none && setup.left_out[1].size() < 3;
}

}  // namespace

namespace imu_input
{

// The orientation sensor, where a listed input fuses the orientation.
void check_orientation(const ukf::Measurement& sensors, const InputSpec& setup,
                       const std::string& path)
{
  if (setup.listed && setup.imu_orientation != ImuOrientation::none) {
    inputs::check_sensor(
      sensors, inputs::asker(setup, "orientation_sensor", setup.orientation_sensor, path),
      setup.orientation_sensor, inputs::is_a<ukf::OrientationSensor>, "ORIENTATION_SENSOR", 3);
  }
}

void check(const Message& message, const InputSpec& setup)
{
  read(std::get<sensor_msgs::msg::Imu>(message), fuses_orientation(setup));
}

bool to_base(Message& message, const Frames& frames)
{
  auto& imu = std::get<sensor_msgs::msg::Imu>(message);
  const std::string& frame = imu.header.frame_id;
  if (frames.is_base(frame)) {
    return false;
  }
  if (frame == frames.odom()) {
    throw Untransformable("its frame_id is the odometry frame \"" + frame +
                          "\"; an IMU measures in a frame fixed to the vehicle");
  }
  imu_to_base(imu, frames.lookup(frames.base_link(), frame));
  return true;
}

// The orientation into the orientation sensor, its yaw left out under "roll_pitch" (a
// magnetometer's yaw is often wrong).
void fill_orientation(const ImuReading& reading, const InputSpec& setup,
                      ukf::Measurement& measurement, InputScratch& scratch)
{
  SensorScratch& s = scratch.orientation;
  const ukf::ISensor& sensor = measurement.get_sensor(setup.orientation_sensor);
  shape(s.configured, 3);
  shape(s.noise, 3);
  sensor.read_noise_into(s.configured);
  block_noise(reading.orientation_kind, reading.orientation_block, s.configured, setup.policy,
              s.noise);
  s.data = euler_from_quaternion(reading.orientation);
  if (setup.yaw_offset != 0.0) {
    s.data(2) = std::remainder(s.data(2) + setup.yaw_offset, 2.0 * M_PI);
  }
  measurement.sensor_populate(setup.orientation_sensor, s.data, s.noise);
  if (setup.imu_orientation == ImuOrientation::roll_pitch) {
    measurement.sensor_leave_out(setup.orientation_sensor, 2);
  }
  inputs::leave_out(measurement, setup.orientation_sensor, setup, 1);
}

// Acceleration with gravity removed through the current orientation estimate, angular velocity
// as it is; the message's covariances give the noise block by block under the covariance policy,
// and a block marked not measured is left out.
void fill(const Message& message, const InputSpec& setup, const ukf::State& state,
          ukf::Measurement& measurement, InputScratch& scratch)
{
  const ImuReading reading =
    read(std::get<sensor_msgs::msg::Imu>(message), fuses_orientation(setup));
  if (reading.has_orientation) {
    fill_orientation(reading, setup, measurement, scratch);
  }
  const Covariance* kinds = reading.kinds;
  if ((kinds[0] == Covariance::not_measured && kinds[1] == Covariance::not_measured) ||
      setup.left_out[0].size() == 6) {
    return;  // the orientation alone
  }
  Eigen::Vector3d orientation;
  state.field(kOrientation3D).read_into(orientation);
  SensorScratch& s = scratch.main;
  const ukf::ISensor& sensor = measurement.get_sensor(setup.sensor);
  const Eigen::Quaterniond body_to_world =
    quaternion_from_euler(orientation(0), orientation(1), orientation(2));
  s.data.resize(6);
  s.data.head<3>() =
    reading.specific_force - body_to_world.conjugate() * Eigen::Vector3d(0.0, 0.0, kGravity);
  s.data.tail<3>() = reading.angular_velocity;
  const auto from_message = [&](int b) {
    return kinds[b] == Covariance::given && setup.policy != CovariancePolicy::ignore;
  };
  if (!from_message(0) && !from_message(1)) {
    measurement.sensor_populate(setup.sensor, s.data);
  } else {
    shape(s.configured, 6);
    sensor.read_noise_into(s.configured);
    s.noise = s.configured;
    for (int b = 0; b < 2; ++b) {
      if (!from_message(b)) {
        continue;
      }
      const Eigen::Index at = 3 * b;
      s.noise.middleRows(at, 3).setZero();
      s.noise.middleCols(at, 3).setZero();
      block_noise(kinds[b], reading.blocks[b], s.configured.block<3, 3>(at, at), setup.policy,
                  s.noise.block<3, 3>(at, at));
    }
    measurement.sensor_populate(setup.sensor, s.data, s.noise);
  }
  for (int b = 0; b < 2; ++b) {
    if (kinds[b] == Covariance::not_measured) {
      for (int j = 3 * b; j < 3 * b + 3; ++j) {
        measurement.sensor_leave_out(setup.sensor, j);
      }
    }
  }
  inputs::leave_out(measurement, setup.sensor, setup, 0);
}

}  // namespace imu_input

}  // namespace localisation
