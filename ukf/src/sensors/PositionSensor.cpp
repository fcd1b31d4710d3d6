/*
 * Predicts a position fix from a state position field. It can optionally move the fix by a lever
 * arm turned with a state orientation, and shift it by a bias field. The config constructor and
 * set_lever_arm allow a lever arm only with an orientation field. The constructor also allows an
 * orientation field only for a fix of at most 3 entries. state_to_measurement and the batched
 * predict_fix take the same steps: a block or antenna prediction, then the bias. Readings are
 * averaged linearly.
 */
#include "ukf/sensors/PositionSensor.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"

namespace ukf
{

PositionSensor::PositionSensor(int index, int size, std::string name, const VectorX& initial_values,
                               const MatrixX& sensor_noise, const std::string& state_pos_field,
                               bool populated)
  : SensorBase(index, size, std::move(name), initial_values, sensor_noise, {state_pos_field},
               populated, kNoAngles)
{
}

PositionSensor::PositionSensor(std::size_t index, const json& config_data)
  : SensorBase(static_cast<int>(index), config_data, {"state_pos_field", nullptr}, kNoAngles,
               {"state_bias_field", nullptr, nullptr})
{
  const std::string where = "sensor \"" + _name + "\"";
  if (config_data.contains("state_orientation_field")) {
    _fields[1] = detail::read_field_key(config_data, "state_orientation_field", where);
    // An empty _fields[1] is what state_to_measurement and set_lever_arm take to mean no
    // orientation, so an empty name is refused rather than silently dropping the lever arm.
    if (_fields[1].empty()) {
      throw std::runtime_error("Invalid config: \"state_orientation_field\" of " + where +
                               " is empty; leave the key out for a fix without a lever arm");
    }
    // A fix that turns with an orientation may have at most 3 entries, so a size of 4 with this
    // key throws.
    if (_size > 3) {
      throw std::runtime_error("Invalid config: " + where + " has size " + std::to_string(_size) +
                               "; a fix with a lever arm has at most 3 entries");
    }
  }
  // Checked after the orientation key, because the lever arm needs _fields[1] already set. The
  // order of the keys in the JSON does not matter.
  if (config_data.contains("lever_arm")) {
    if (_fields[1].empty()) {
      throw std::runtime_error("Invalid config: \"lever_arm\" of " + where +
                               " needs \"state_orientation_field\", the orientation it turns with");
    }
    const VectorX r = config::to_vector(config_data["lever_arm"], "\"lever_arm\" of " + where);
    // Needs exactly three entries, with no NaN or infinite value, which is the same finiteness
    // rule that set_lever_arm applies.
    if (r.size() != 3 || !r.allFinite()) {
      throw std::runtime_error("Invalid config: \"lever_arm\" of " + where +
                               " must be 3 finite numbers [x, y, z]");
    }
    _lever_arm = r;
  }
}

void PositionSensor::set_bias_field(const std::string& field)
{
  _corrections[0] = field;
}

void PositionSensor::set_lever_arm(const Eigen::Vector3d& r)
{
  if (_fields[1].empty()) {
    throw std::invalid_argument("sensor \"" + _name +
                                "\" has no \"state_orientation_field\", so no lever arm");
  }
  if (!r.allFinite()) {
    throw std::invalid_argument("the lever arm of sensor \"" + _name + "\" is not finite");
  }
  _lever_arm = r;
}

std::unique_ptr<ISensor> PositionSensor::clone() const
{
  return std::make_unique<PositionSensor>(*this);
}

bool PositionSensor::assign_from(const ISensor& other) { return assign_same(*this, other); }

void PositionSensor::state_to_measurement(const State& state)
{
  VectorX v;
  detail::read_state_field(state, _name, _fields[0], _size, false, v);
  detail::check_sensor_at_least(_name, "the reading", _data.size(), _size);
  VectorX bias;
  const double* b = read_correction(state, 0, _size, bias);
  if (_fields[1].empty()) {
    detail::kernel::predict_block(v, _data.head(_size));
  } else {
    VectorX e;
    // The orientation is read as exactly 3 angles, which turn the lever arm before it is added to
    // the position.
    detail::read_state_field(state, _name, _fields[1], 3, true, e);
    detail::kernel::predict_antenna(v, e, _lever_arm.data(), _data.head(_size));
  }
  // The bias is added after either prediction, the same order predict_fix uses.
  detail::kernel::add_bias(b, _data.head(_size));
  _is_populated = true;
}

void PositionSensor::save_mean(std::vector<Measurement>& measurements, VectorX& weights)
{
  // Averages every entry of _data, not just the first _size entries, all linearly.
  const MatrixX columns = detail::reading_columns(_name, measurements, weights, _data.size(), true);
  detail::kernel::linear_mean(columns, weights, 0, _data);
  _is_populated = true;
}

namespace
{

void predict_fix(const detail::SensorKernel& k, const Eigen::Ref<const VectorX>& x,
                 const double* mean, Eigen::Ref<VectorX> out)
{
  // A bound orientation field, one of size above 0, stands for a lever arm here, just as a
  // non-empty _fields[1] does in state_to_measurement.
  if (k.fields[1].size > 0) {
    detail::kernel::predict_antenna(k.field(0, x), k.field(1, x), k.lever_arm.data(), out);
  } else {
    detail::kernel::predict_block(k.field(0, x), out);
  }
  detail::kernel::add_bias(k.correction(0, x, mean), out);
}

}  // namespace

bool PositionSensor::bind_kernel(const State& state, detail::SensorKernel& out) const
{
  out.predict = &predict_fix;
  bind_field(state, 0, _size, false, out);
  if (has_lever_arm()) {
    bind_field(state, 1, 3, true, out);
    out.lever_arm = _lever_arm;
  }
  bind_correction(state, 0, _size, out);
  // first_angle is set to _size, past the fix's last entry, so no entry of the fix falls in the
  // angle range.
  out.first_angle = _size;
  return true;
}

}  // namespace ukf
