/*
 * Predicts an inertial reading from two state fields, acceleration and angular velocity, each of
 * exactly 3 entries, with optional accelerometer and gyro bias fields as correction slots 0 and 1.
 * state_to_measurement reads these fields by value. bind_kernel instead records their state
 * offsets, so that predict_inertial can compute the same prediction directly from a state vector.
 * Both paths end in kernel::predict_imu. The reading has no angle entries.
 */
#include "ukf/sensors/imu.hpp"

#include <algorithm>
#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"

namespace ukf
{

Imu::Imu(int index, int size, std::string name, const VectorX& initial_values,
         const MatrixX& sensor_noise, const std::string& state_acc_field,
         const std::string& state_ang_vel_field, bool populated)
  : SensorBase(index, size, std::move(name), initial_values, sensor_noise,
               {state_acc_field, state_ang_vel_field}, populated, kNoAngles)
{
}

Imu::Imu(int index, const json& config_data)
  : SensorBase(static_cast<int>(index), config_data, {"state_acc_field", "state_ang_vel_field"},
               kNoAngles, {"state_accel_bias_field", "state_gyro_bias_field", nullptr})
{
}

// Overwrites all three correction slots; an empty name means no bias for that slot, and the third
// slot is always cleared.
void Imu::set_biases(const std::string& accel_bias, const std::string& gyro_bias)
{
  _corrections = {accel_bias, gyro_bias, std::string()};
}

std::unique_ptr<ISensor> Imu::clone() const { return std::make_unique<Imu>(*this); }

bool Imu::assign_from(const ISensor& other) { return assign_same(*this, other); }

void Imu::state_to_measurement(const State& state)
{
  VectorX acc;
  detail::read_state_field(state, _name, _fields[0], 3, true, acc);
  VectorX ang;
  detail::read_state_field(state, _name, _fields[1], 3, true, ang);
  // The pointers returned by read_correction point into these vectors, so the vectors must outlive
  // the predict_imu call below.
  VectorX biases[2];
  const double* accel_bias = read_correction(state, 0, 3, biases[0]);
  const double* gyro_bias = read_correction(state, 1, 3, biases[1]);
  // predict_imu writes into _data, which must already hold at least 6 entries.
  detail::check_sensor_at_least(_name, "the reading", _data.size(), 6);
  detail::kernel::predict_imu(acc, ang, accel_bias, gyro_bias, _data);
  _is_populated = true;
}

void Imu::save_mean(std::vector<Measurement>& measurements, VectorX& weights)
{
  // Each sigma-point reading must have exactly _data.size() entries.
  const MatrixX columns = detail::reading_columns(_name, measurements, weights, _data.size(), true);
  detail::kernel::linear_mean(columns, weights, 0, _data);
  _is_populated = true;
}

namespace
{

void predict_inertial(const detail::SensorKernel& k, const Eigen::Ref<const VectorX>& x,
                      const double* mean, Eigen::Ref<VectorX> out)
{
  detail::kernel::predict_imu(k.field(0, x), k.field(1, x), k.correction(0, x, mean),
                              k.correction(1, x, mean), out);
}

}  // namespace

bool Imu::bind_kernel(const State& state, detail::SensorKernel& out) const
{
  // A reading shorter than 6 cannot hold both 3-vectors; returning false before anything is
  // written leaves out untouched.
  if (_size < 6) {
    return false;
  }
  out.predict = &predict_inertial;
  bind_field(state, 0, 3, true, out);
  bind_field(state, 1, 3, true, out);
  bind_correction(state, 0, 3, out);
  bind_correction(state, 1, 3, out);
  // Setting first_angle to _size marks that no entry is an angle.
  out.first_angle = _size;
  return true;
}

}  // namespace ukf
