/*
 * Predicts visual odometry as three position values followed by three Euler angles, taken from two
 * state fields through predict_pair. save_mean averages the first three entries linearly and the
 * next three circularly, leaves any further entries zero, and then normalizes. bind_kernel returns
 * false for a sensor of fewer than 6 entries and binds nothing.
 */
#include "ukf/sensors/VO.hpp"

#include <algorithm>
#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"

namespace ukf
{

VO::VO(int index, int size, std::string name, const VectorX& initial_values,
       const MatrixX& sensor_noise, const std::string& state_pos_field,
       const std::string& state_orient_field, bool populated)
  : SensorBase(index, size, std::move(name), initial_values, sensor_noise,
               {state_pos_field, state_orient_field}, populated, 3)
{
}

VO::VO(int index, const json& config_data)
  : SensorBase(static_cast<int>(index), config_data, {"state_pos_field", "state_orient_field"}, 3)
{
}

std::unique_ptr<ISensor> VO::clone() const { return std::make_unique<VO>(*this); }

bool VO::assign_from(const ISensor& other) { return assign_same(*this, other); }

void VO::state_to_measurement(const State& state)
{
  VectorX pos;
  // Both fields are read as exactly 3 values, so a field of any other length is an error rather
  // than a partial read.
  detail::read_state_field(state, _name, _fields[0], 3, true, pos);
  VectorX orient;
  detail::read_state_field(state, _name, _fields[1], 3, true, orient);
  // The pair fills six entries; a longer reading passes this check.
  detail::check_sensor_at_least(_name, "the reading", _data.size(), 6);
  detail::kernel::predict_pair(pos, orient, _data);
  _is_populated = true;
}

void VO::save_mean(std::vector<Measurement>& measurements, VectorX& weights)
{
  detail::check_weights("sensor \"" + _name + "\"", weights.size(), measurements.size());
  // std::max covers both cases: _data must hold the six averaged entries and also the sensor's
  // full size when that is larger.
  detail::check_sensor_at_least(_name, "the reading", _data.size(), std::max(_size, 6));
  const MatrixX columns = detail::reading_columns(_name, measurements, weights, 6, false);
  // Zeroed so entries past the sixth keep no stale values once the means fill the first six.
  _data.setZero();
  detail::kernel::linear_mean(columns, weights, 0, _data.head(3));
  detail::kernel::circular_mean(columns, weights, 3, _data.segment(3, 3));
  normalize();
  _is_populated = true;
}

namespace
{

void predict_odometry(const detail::SensorKernel& k, const Eigen::Ref<const VectorX>& x,
                      const double* /*mean*/, Eigen::Ref<VectorX> out)
{
  detail::kernel::predict_pair(k.field(0, x), k.field(1, x), out);
}

}  // namespace

bool VO::bind_kernel(const State& state, detail::SensorKernel& out) const
{
  if (_size < 6) {
    return false;
  }
  out.predict = &predict_odometry;
  bind_field(state, 0, 3, true, out);
  bind_field(state, 1, 3, true, out);
  // The position is linear, the Euler angles are angles.
  out.first_angle = 3;
  out.angles = 3;
  return true;
}

}  // namespace ukf
