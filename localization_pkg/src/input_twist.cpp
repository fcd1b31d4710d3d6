// "twist": geometry_msgs/TwistStamped, forward speed and yaw rate into a wheel-encoder sensor, as
// "encoder_vel" has always been read.
#include <cmath>

#include "inputs.hpp"
#include "ukf/sensors/encoders.hpp"

namespace localisation
{

namespace
{

void check_config(const ukf::Measurement& sensors, const InputSpec& spec, const std::string& path)
{
  inputs::check_sensor(
    sensors, inputs::asker(spec, "sensor", spec.sensor, path), spec.sensor,
    [](const ukf::ISensor& s) { return dynamic_cast<const ukf::Encoders*>(&s) != nullptr; },
    "ENCODERS", 2);
}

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
void fill(const Message& message, const InputSpec& spec, const ukf::State&,
          ukf::Measurement& measurement, InputScratch& scratch)
{
  const auto& twist = std::get<geometry_msgs::msg::TwistStamped>(message).twist;
  ukf::VectorX& data = scratch.main.data;
  data.resize(2);
  data << twist.linear.x, twist.angular.z;
  measurement.sensor_populate(spec.sensor, data);
  inputs::leave_out(measurement, spec.sensor, spec, 0);
}

}  // namespace

const InputKind kTwistInput = {"twist",
                               "encoder",
                               "geometry_msgs/msg/TwistStamped",
                               "encoders",
                               10,
                               {{"vx", 0, 0}, {"yaw_rate", 0, 1}},
                               check_config,
                               inputs::subscribe_as<geometry_msgs::msg::TwistStamped>,
                               check,
                               to_base,
                               fill};

}  // namespace localisation
