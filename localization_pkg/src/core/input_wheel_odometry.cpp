// "wheel_odometry": nav_msgs/Odometry from a base controller, its twist's forward speed and yaw
// rate into a wheel-encoder sensor, with the twist's covariance.
#include "inputs.hpp"

namespace localisation
{

namespace
{

// Forward speed and yaw rate, with the twist covariance's entries (0,0), (0,5), (5,0), (5,5).
struct WheelReading
{
  Eigen::Vector2d twist;
  Covariance kind = Covariance::configured;
  Eigen::Matrix2d block;
  std::array<bool, 2> measured;  // a variance of -1 marks an entry not measured
};

WheelReading read(const nav_msgs::msg::Odometry& msg)
{
  const auto& t = msg.twist.twist;
  if (!(finite(t.linear) && finite(t.angular))) {
    throw std::invalid_argument("the twist is not finite (linear " + text(t.linear) + ", angular " +
                                text(t.angular) + ")");
  }
  const auto& c = msg.twist.covariance;
  WheelReading r;
  r.twist << t.linear.x, t.angular.z;
  r.kind = read_partial_covariance<2>(std::array<double, 4>{c[0], c[5], c[30], c[35]},
                                      "twist.covariance (entries (0,0), (0,5), (5,0), (5,5))",
                                      r.block, r.measured);
  if (r.kind == Covariance::not_measured) {
    throw std::invalid_argument("twist.covariance starts with -1: the twist is not measured");
  }
  return r;
}

}  // namespace

namespace wheel_odometry_input
{

void check(const Message& message, const InputSpec&)
{
  read(std::get<nav_msgs::msg::Odometry>(message));
}

// The twist of child_frame_id, moved to base_link_frame.
bool to_base(Message& message, const Frames& frames)
{
  auto& odometry = std::get<nav_msgs::msg::Odometry>(message);
  const std::string& frame = odometry.child_frame_id;
  if (frames.is_base(frame)) {
    return false;
  }
  twist_to_base(odometry, frames.lookup(frames.base_link(), frame));
  return true;
}

void fill(const Message& message, const InputSpec& setup, const ukf::State&,
          ukf::Measurement& measurement, InputScratch& scratch)
{
  const WheelReading reading = read(std::get<nav_msgs::msg::Odometry>(message));
  scratch.main.data = reading.twist;
  populate(measurement, setup.sensor, scratch.main, reading.kind, reading.block, setup.policy);
  inputs::leave_out_unmeasured(measurement, setup.sensor, reading.measured);
  inputs::leave_out(measurement, setup.sensor, setup, 0);
}

void wheel_reading(const Message& message, double& speed, double& yaw_rate)
{
  const auto& twist = std::get<nav_msgs::msg::Odometry>(message).twist.twist;
  speed = twist.linear.x;
  yaw_rate = twist.angular.z;
}

}  // namespace wheel_odometry_input

}  // namespace localisation
