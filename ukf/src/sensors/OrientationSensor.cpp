/*
 * Predicts an orientation reading as the angles of one state field and averages readings as
 * angles. state_to_measurement serves one State, while bind_kernel sets up predict_orientation for
 * batched columns, and both go through predict_block. save_mean takes a circular mean over the
 * first get_size() entries and then calls normalize.
 */
#include "ukf/sensors/OrientationSensor.hpp"

#include <algorithm>
#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"

namespace ukf
{

OrientationSensor::OrientationSensor(int index, int size, std::string name,
                                     const VectorX& initial_values, const MatrixX& sensor_noise,
                                     const std::string& state_orient_field, bool populated)
  : SensorBase(index, size, std::move(name), initial_values, sensor_noise, {state_orient_field},
               populated, 0)
{
}

OrientationSensor::OrientationSensor(int index, const json& config_data)
  : SensorBase(static_cast<int>(index), config_data, {"state_orientation_field", nullptr}, 0)
{
}

std::unique_ptr<ISensor> OrientationSensor::clone() const
{
  return std::make_unique<OrientationSensor>(*this);
}

bool OrientationSensor::assign_from(const ISensor& other) { return assign_same(*this, other); }

void OrientationSensor::state_to_measurement(const State& state)
{
  // The reading takes the field's whole vector, so the field must have exactly get_size() angles.
  VectorX v;
  detail::read_state_field(state, _name, _fields[0], _size, true, v);
  // Resized only on a length change, so a reading of the right length keeps its storage.
  if (_data.size() != v.size()) {
    _data.resize(v.size());
  }
  detail::kernel::predict_block(v, _data);
  _is_populated = true;
}

void OrientationSensor::save_mean(std::vector<Measurement>& measurements, VectorX& weights)
{
  detail::check_sensor_at_least(_name, "the reading", _data.size(), _size);
  const MatrixX columns = detail::reading_columns(_name, measurements, weights, _size, false);
  // Zeroed so that entries past get_size() hold nothing from an earlier reading, since the mean
  // fills only the head.
  _data.setZero();
  detail::kernel::circular_mean(columns, weights, 0, _data.head(_size));
  normalize();
  _is_populated = true;
}

namespace
{

void predict_orientation(const detail::SensorKernel& k, const Eigen::Ref<const VectorX>& x,
                         const double* /*mean*/, Eigen::Ref<VectorX> out)
{
  detail::kernel::predict_block(k.field(0, x), out);
}

}  // namespace

bool OrientationSensor::bind_kernel(const State& state, detail::SensorKernel& out) const
{
  out.predict = &predict_orientation;
  bind_field(state, 0, _size, true, out);
  // Marks all _size entries, from index 0, as angles.
  out.first_angle = 0;
  out.angles = _size;
  return true;
}

}  // namespace ukf
