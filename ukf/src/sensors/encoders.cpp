/*
 * Predicts wheel-encoder readings of speed and yaw rate from the velocity and angular-velocity
 * fields. Three optional correction fields can apply: a speed scale, a yaw-rate scale and a
 * yaw-rate bias. set_vector judges each reading against configured bounds. A standstill drops all
 * corrections, in both state_to_measurement and bind_kernel. A held scale makes the batched
 * prediction read that scale at its estimate. A bound below 0 turns its test off.
 */
#include "ukf/sensors/encoders.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"

namespace ukf
{

Encoders::Encoders(int index, int size, std::string name, const VectorX& initial_values,
                   const MatrixX& sensor_noise, const std::string& state_vel_field,
                   const std::string& state_ang_vel_field, bool populated)
  : SensorBase(index, size, std::move(name), initial_values, sensor_noise,
               {state_vel_field, state_ang_vel_field}, populated, kNoAngles)
{
}

Encoders::Encoders(int index, const json& config_data)
  : SensorBase(static_cast<int>(index), config_data, {"state_vel_field", "state_ang_vel_field"},
               kNoAngles,
               {"state_speed_scale_field", "state_yaw_rate_scale_field",
                "state_yaw_rate_bias_field"})
{
  // An optional pair of bounds [speed, yaw rate], each a number of at least 0.
  const auto bounds = [&](const char* key, auto&& set) {
    if (!config_data.contains(key)) {
      return;
    }
    const json& pair = config_data.at(key);
    const auto bound = [&](std::size_t i) {
      // Anything other than an array of exactly two numbers gives -1, which the check below
      // rejects. For example, [0.1] throws, while [0.1, 0.05] passes.
      return pair.is_array() && pair.size() == 2 && pair[i].is_number() ? pair[i].get<double>()
                                                                        : -1.0;
    };
    // Written as a negated conjunction, so a NaN, which fails every comparison, is refused as
    // well.
    if (!(bound(0) >= 0.0 && bound(1) >= 0.0)) {
      throw std::runtime_error("Invalid config: \"" + std::string(key) + "\" of sensor \"" + _name +
                               "\" must be two numbers of at least 0, a speed (m/s) and a yaw rate "
                               "(rad/s); got " + pair.dump());
    }
    set(bound(0), bound(1));
  };
  // Routed through the setters, so the config path and direct calls share the same finiteness
  // check and state reset.
  bounds("standstill_within", [this](double v, double w) { set_standstill_within(v, w); });
  bounds("scales_learn_above", [this](double v, double w) { set_scales_learn_above(v, w); });
}

void Encoders::set_standstill_within(double speed, double yaw_rate)
{
  if (!std::isfinite(speed) || !std::isfinite(yaw_rate)) {
    throw std::invalid_argument("sensor \"" + _name + "\": the standstill bounds must be finite");
  }
  _standstill_speed = speed;
  _standstill_yaw_rate = yaw_rate;
  // Cleared so that a standstill judged under the old bounds does not carry over; the next
  // set_vector call judges it again.
  _at_standstill = false;
}

void Encoders::set_scales_learn_above(double speed, double yaw_rate)
{
  if (!std::isfinite(speed) || !std::isfinite(yaw_rate)) {
    throw std::invalid_argument("sensor \"" + _name +
                                "\": the scales' learning bounds must be finite");
  }
  _learn_above[0] = speed;
  _learn_above[1] = yaw_rate;
  // Both held flags are cleared for the same reason; set_vector sets them again from the next
  // reading.
  _scale_held[0] = _scale_held[1] = false;
}

void Encoders::set_vector(const VectorX& vec)
{
  SensorBase::set_vector(vec);
  // Needs both magnitudes within bounds. With bounds (0.05, 0.02), a reading of (0.03, -0.01) is a
  // standstill, but (0.03, 0.05) is not. A negative speed bound turns the test off, whatever the
  // yaw-rate bound is.
  _at_standstill = _standstill_speed >= 0.0 && vec.size() >= 2 &&
                   std::abs(vec(0)) <= _standstill_speed && std::abs(vec(1)) <= _standstill_yaw_rate;
  for (Eigen::Index i = 0; i < 2; ++i) {
    // Each scale is judged on its own component: speed at index 0, yaw rate at 1. For example,
    // with a speed bound of 0.5 and a reading speed of -0.3, scale 0 is held. A reading of fewer
    // than 2 entries holds neither scale.
    _scale_held[i] =
      _learn_above[i] >= 0.0 && vec.size() >= 2 && std::abs(vec(i)) <= _learn_above[i];
  }
}

void Encoders::set_corrections(const std::string& speed_scale, const std::string& yaw_rate_scale,
                               const std::string& yaw_rate_bias)
{
  _corrections = {speed_scale, yaw_rate_scale, yaw_rate_bias};
}

std::unique_ptr<ISensor> Encoders::clone() const { return std::make_unique<Encoders>(*this); }

bool Encoders::assign_from(const ISensor& other) { return assign_same(*this, other); }

void Encoders::state_to_measurement(const State& state)
{
  // The turn rate is the yaw rate, component 2 of the angular velocity: the node fills it from
  // twist.angular.z and the vehicle model turns the heading (about z) with that component.
  VectorX vel;
  // One velocity entry is read, and three angular-velocity entries whose component 2 is the yaw
  // rate.
  detail::read_state_field(state, _name, _fields[0], 1, false, vel);
  VectorX ang;
  detail::read_state_field(state, _name, _fields[1], 3, false, ang);
  VectorX values[3];
  const double* speed_scale = read_correction(state, 0, 1, values[0]);
  const double* yaw_rate_scale = read_correction(state, 1, 1, values[1]);
  const double* yaw_rate_bias = read_correction(state, 2, 1, values[2]);
  if (_at_standstill) {
    // Still read above, so that a missing field is an error whatever the reading.
    speed_scale = yaw_rate_scale = yaw_rate_bias = nullptr;
  }
  // The prediction writes speed and yaw rate, so _data needs at least these two entries.
  detail::check_sensor_at_least(_name, "the reading", _data.size(), 2);
  detail::kernel::predict_encoders(vel, ang, speed_scale, yaw_rate_scale, yaw_rate_bias, _data);
  _is_populated = true;
}

void Encoders::save_mean(std::vector<Measurement>& measurements, VectorX& weights)
{
  // Speed and yaw rate are both averaged linearly over all of _data.
  const MatrixX columns = detail::reading_columns(_name, measurements, weights, _data.size(), true);
  detail::kernel::linear_mean(columns, weights, 0, _data);
  _is_populated = true;
}

namespace
{

void predict_wheels(const detail::SensorKernel& k, const Eigen::Ref<const VectorX>& x,
                    const double* mean, Eigen::Ref<VectorX> out)
{
  // mean lets a held scale be read at its estimate rather than at each column's own value.
  detail::kernel::predict_encoders(k.field(0, x), k.field(1, x), k.correction(0, x, mean),
                                   k.correction(1, x, mean), k.correction(2, x, mean), out);
}

}  // namespace

bool Encoders::bind_kernel(const State& state, detail::SensorKernel& out) const
{
  // Fewer than 2 entries cannot hold both speed and yaw rate, so no batched kernel is bound.
  if (_size < 2) {
    return false;
  }
  out.predict = &predict_wheels;
  bind_field(state, 0, 1, false, out);
  bind_field(state, 1, 3, false, out);
  bind_correction(state, 0, 1, out);
  bind_correction(state, 1, 1, out);
  bind_correction(state, 2, 1, out);
  // Overwrites the three correction indices bound just above, so it must follow the
  // bind_correction calls.
  if (_at_standstill) {
    // The wheels stand still, and so does the robot: no scale or slip applies.
    std::fill(std::begin(out.corrections), std::end(out.corrections), Eigen::Index{-1});
  }
  // A reading that says too little of a scale reads it at its estimate.
  out.at_mean[0] = _scale_held[0];
  // Only the two scales take at_mean flags here; correction 2, the yaw-rate bias, gets none.
  out.at_mean[1] = _scale_held[1];
  // Setting first_angle to _size puts the angle range past the reading, so neither speed nor yaw
  // rate is treated as an angle.
  out.first_angle = _size;
  return true;
}

}  // namespace ukf
