// "twist": geometry_msgs/TwistStamped, forward speed and yaw rate into a wheel-encoder sensor, as
// "encoder_vel" has always been read.
#include <cmath>

#include "inputs.hpp"

namespace localisation
{

namespace twist_input
{

void check(const Message& message, const InputSpec&)
{
  const auto& twist = std::get<geometry_msgs::msg::TwistStamped>(message).twist;
  const double speed = twist.linear.x;
  const double yaw_rate = twist.angular.z;
  if (!std::isfinite(speed) || !std::isfinite(yaw_rate)) {
    throw std::invalid_argument("the twist is not finite (linear.x " + std::to_string(speed) +
                                ", angular.z " + std::to_string(yaw_rate) + ")");
  }
}

// A twist is read in the vehicle's frame whatever its header says, as it always has been.
bool to_base(Message&, const Frames&) { return false; }

// Forward speed and yaw rate with the configured noise: the message has no covariance.
void fill(const Message& message, const InputSpec& setup, const ukf::State&,
          ukf::Measurement& measurement, InputScratch& scratch)
{
  const auto& twist = std::get<geometry_msgs::msg::TwistStamped>(message).twist;
  ukf::VectorX& data = scratch.main.data;
  data.resize(2);
  data << twist.linear.x, twist.angular.z;
  measurement.sensor_populate(setup.sensor, data);
  inputs::leave_out(measurement, setup.sensor, setup, 0);
}

void wheel_reading(const Message& message, double& speed, double& yaw_rate)
{
  const auto& twist = std::get<geometry_msgs::msg::TwistStamped>(message).twist;
  speed = twist.linear.x;
  yaw_rate = twist.angular.z;
}

}  // namespace twist_input

}  // namespace localisation
