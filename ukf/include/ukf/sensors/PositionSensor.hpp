#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ukf/helpers.hpp"
#include "ukf/sensors/iSensor.hpp"

namespace ukf
{

/// Position fix ("POSITION_SENSOR"): the first get_size() components of a position field;
/// linear mean, no wrap.
///
/// With the optional key "state_orientation_field" (Euler angles, 3 entries) the fix is of a point
/// fixed to the body, an antenna, at the lever arm r from the body's origin: the prediction is
/// p + R(e) r, R = Rz(e2) Ry(e1) Rx(e0), as the rigid-body models turn the body into the world.
/// "lever_arm" ([x, y, z], default zeros) gives r; set_lever_arm() changes it.
///
/// With the optional key "state_bias_field" (a field of get_size() entries) the fix reads the
/// position plus that field: a receiver's slowly varying error, modelled in the state (a generic
/// field with a "decay_time" suits it).
class PositionSensor final : public detail::SensorBase
{
public:
  /// Stores every argument as given.
  PositionSensor(int index, int size, std::string name, const VectorX& initial_values,
                 const MatrixX& sensor_noise, const std::string& state_pos_field, bool populated);
  /// From a sensor object: "size", "name", "noise" (size x size) and "state_pos_field"; the
  /// reading starts as "size" zeros, unpopulated.
  PositionSensor(std::size_t index, const json& config_data);

  std::unique_ptr<ISensor> clone() const override;
  bool assign_from(const ISensor& other) override;
  void state_to_measurement(const State& state) override;
  void save_mean(std::vector<Measurement>& measurements, VectorX& weights) override;
  bool bind_kernel(const State& state, detail::SensorKernel& out) const override;

  /// The names of the state fields the prediction reads, as configured; the orientation's is
  /// empty without a lever arm.
  const std::string& get_state_pos_field() const { return _fields[0]; }
  const std::string& get_state_orientation_field() const { return _fields[1]; }
  bool has_lever_arm() const { return !_fields[1].empty(); }
  const Eigen::Vector3d& get_lever_arm() const { return _lever_arm; }
  /// The bias field's name, empty without one; set_bias_field() sets it ("" for none).
  const std::string& get_state_bias_field() const { return _corrections[0]; }
  void set_bias_field(const std::string& field);
  /// Throws std::invalid_argument when the sensor has no orientation field, or `r` is not finite.
  void set_lever_arm(const Eigen::Vector3d& r);

private:
  Eigen::Vector3d _lever_arm = Eigen::Vector3d::Zero();
};

}  // namespace ukf
