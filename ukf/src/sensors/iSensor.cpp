/*
 * Supplies the default behaviour of the sensor interface and a shared base that concrete sensors
 * build on. The base holds a reading vector, its noise matrix, up to two state field names the
 * reading is predicted from, and up to three optional correction field names. The free helpers in
 * detail check sizes and throw with the sensor's name, so every sensor reports mismatches in the
 * same wording. Construction from JSON runs read_sensor_config before the field keys are read.
 * Binding a kernel resolves field names to state offsets through checked_state_field, the same
 * check used when a field is read by value.
 */
#include "ukf/sensors/iSensor.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"

namespace ukf
{

// Matches by exact string equality against whatever get_name() returns.
bool ISensor::has_name(const std::string& name) const { return get_name() == name; }

// Returning false reports that nothing was copied from the other sensor; a subclass must override
// this to support assignment.
bool ISensor::assign_from(const ISensor&) { return false; }

// Returning false reports that no kernel was bound; out is left as it was.
bool ISensor::bind_kernel(const State&, detail::SensorKernel&) const { return false; }

// Throws instead of resizing: both the stored noise and out must be get_size() x get_size().
void ISensor::read_noise_into(Eigen::Ref<MatrixX> out) const
{
  detail::copy_noise(get_name(), get_noise(), get_size(), out);
}

void ISensor::read_into(Eigen::Ref<VectorX> out) const
{
  // Copies into a local first so the length can be checked before out is written; on a mismatch
  // out is unchanged.
  const VectorX v = get_vector();
  detail::check_sensor_length(get_name(), "the destination", out.size(), v.size());
  out = v;
}

namespace detail
{

// Throws std::invalid_argument only when the counts differ; the message names what was measured,
// the sensor, and both counts.
void check_sensor_length(const std::string& sensor, const char* what, Eigen::Index actual,
                         Eigen::Index expected)
{
  if (actual != expected) {
    throw std::invalid_argument(std::string(what) + " of sensor \"" + sensor + "\" has " +
                                config::entries(actual) + ", expected " +
                                std::to_string(expected));
  }
}

// Like check_sensor_length, but accepts any count of at least needed, for vectors that may carry
// extra entries.
void check_sensor_at_least(const std::string& sensor, const char* what, Eigen::Index actual,
                           Eigen::Index needed)
{
  if (actual < needed) {
    throw std::invalid_argument(std::string(what) + " of sensor \"" + sensor + "\" has " +
                                config::entries(actual) + ", it needs at least " +
                                std::to_string(needed));
  }
}

// With exact, the field must have exactly needed entries; otherwise at least needed. For example,
// with needed 3 and exact false, a field of 4 passes and a field of 2 throws.
const IField& checked_state_field(const State& state, const std::string& sensor,
                                  const std::string& field, Eigen::Index needed, bool exact)
{
  const IField& f = state.field(field);
  const auto size = static_cast<Eigen::Index>(f.get_size());
  if (exact ? size != needed : size < needed) {
    throw std::invalid_argument("sensor \"" + sensor + "\" needs " +
                                (exact ? std::string("exactly ") : std::string("at least ")) +
                                config::entries(needed) + " of state field \"" + field +
                                "\", which has " + std::to_string(size));
  }
  return f;
}

// out ends up with the field's full size, which can exceed needed when exact is false.
void read_state_field(const State& state, const std::string& sensor, const std::string& field,
                      Eigen::Index needed, bool exact, VectorX& out)
{
  const IField& f = checked_state_field(state, sensor, field, needed, exact);
  const auto size = static_cast<Eigen::Index>(f.get_size());
  // Resizes only on a mismatch, so a vector reused across calls keeps its storage.
  if (out.size() != size) {
    out.resize(size);
  }
  f.read_into(out);
}

// Both checks run before the copy, so out is untouched on error; a badly sized noise is reported
// before a badly sized destination.
void copy_noise(const std::string& sensor, const MatrixX& noise, int size, Eigen::Ref<MatrixX> out)
{
  if (noise.rows() != size || noise.cols() != size) {
    throw std::invalid_argument("the noise of sensor \"" + sensor + "\" is " +
                                std::to_string(noise.rows()) + " x " +
                                std::to_string(noise.cols()) + ", expected " +
                                std::to_string(size) + " x " + std::to_string(size));
  }
  if (out.rows() != size || out.cols() != size) {
    throw std::invalid_argument("sensor \"" + sensor + "\": a destination of " +
                                std::to_string(out.rows()) + " x " + std::to_string(out.cols()) +
                                " for a noise of " + std::to_string(size) + " x " +
                                std::to_string(size));
  }
  out = noise;
}

// The copy is element by element after the length check; out may be a view into a larger object.
void copy_reading(const std::string& sensor, const VectorX& data, Eigen::Ref<VectorX> out)
{
  check_sensor_length(sensor, "the destination", out.size(), data.size());
  for (Eigen::Index i = 0; i < data.size(); ++i) {
    out[i] = data[i];
  }
}

// Builds a length x N matrix with one column per sigma-point measurement, taken from this sensor's
// reading in each. check_weights first requires one weight per measurement.
MatrixX reading_columns(const std::string& sensor, std::vector<Measurement>& measurements,
                        const VectorX& weights, Eigen::Index length, bool exact)
{
  check_weights("sensor \"" + sensor + "\"", weights.size(), measurements.size());
  MatrixX columns(length, static_cast<Eigen::Index>(measurements.size()));
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const VectorX v = measurements[i][sensor];
    if (exact) {
      check_sensor_length(sensor, "a sigma-point reading", v.size(), length);
    } else {
      check_sensor_at_least(sensor, "a sigma-point reading", v.size(), length);
    }
    columns.col(static_cast<Eigen::Index>(i)) = v.head(length);
  }
  return columns;
}

// The length check runs before kernel::add, so data is untouched on a mismatch; inverse is passed
// through unchanged.
void add_reading(const std::string& sensor, VectorX& data, const VectorX& other, bool inverse)
{
  check_sensor_length(sensor, "the vector added to the reading", other.size(), data.size());
  kernel::add(data, other, inverse);
}

// where first describes the entry by its index, with a negative index shown as 0, so that errors
// in size or name point at the entry's position. Once the name is read, later errors name the
// sensor instead.
SensorConfig read_sensor_config(int index, const json& config_data)
{
  SensorConfig c;
  c.where = config::describe(config_data, "sensor", "measurement index",
                             static_cast<std::size_t>(index < 0 ? 0 : index));
  c.size = config::read_size(config_data, c.where);
  c.name = config::read_name(config_data, c.where);
  c.where = "sensor \"" + c.name + "\"";
  c.noise =
    config::to_matrix(config::require(config_data, "noise", c.where), "\"noise\" of " + c.where);
  // Config errors throw std::runtime_error, whereas size mismatches found while running throw
  // std::invalid_argument.
  if (c.noise.rows() != c.size || c.noise.cols() != c.size) {
    throw std::runtime_error("Invalid config: \"noise\" of " + c.where + " is " +
                             std::to_string(c.noise.rows()) + " x " +
                             std::to_string(c.noise.cols()) + ", expected " +
                             std::to_string(c.size) + " x " + std::to_string(c.size));
  }
  return c;
}

std::string read_field_key(const json& config_data, const char* key, const std::string& where)
{
  return config::read_string(config_data, key, where);
}

SensorBase::SensorBase(int index, int size, std::string name, const VectorX& initial_values,
                       const MatrixX& sensor_noise, std::array<std::string, 2> fields,
                       bool populated, int first_angle)
  : _index(index),
    _size(size),
    _name(std::move(name)),
    _data(initial_values),
    _sensor_noise(sensor_noise),
    _fields(std::move(fields)),
    _is_populated(populated),
    _first_angle(first_angle)
{
}

// Delegates through a third constructor so that read_sensor_config runs once and its result feeds
// both the base members and the key loops.
SensorBase::SensorBase(int index, const json& config_data, std::array<const char*, 2> keys,
                       int first_angle, std::array<const char*, 3> optional_keys)
  : SensorBase(index, config_data, keys, first_angle, optional_keys,
               read_sensor_config(index, config_data))
{
}

// Starts from a zero, unpopulated reading with empty field names; a null key leaves its field name
// empty.
SensorBase::SensorBase(int index, const json& config_data, std::array<const char*, 2> keys,
                       int first_angle, std::array<const char*, 3> optional_keys,
                       const SensorConfig& c)
  : SensorBase(index, c.size, c.name, VectorX::Zero(c.size), c.noise, {}, false, first_angle)
{
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != nullptr) {
      _fields[i] = read_field_key(config_data, keys[i], c.where);
    }
  }
  for (std::size_t i = 0; i < optional_keys.size(); ++i) {
    // An absent or null optional key leaves that correction empty, which read_correction and
    // bind_correction treat as no correction.
    if (optional_keys[i] == nullptr || !config_data.contains(optional_keys[i])) {
      continue;
    }
    _corrections[i] = read_field_key(config_data, optional_keys[i], c.where);
    // An explicit empty string is rejected because an empty name is the marker for "no
    // correction".
    if (_corrections[i].empty()) {
      throw std::runtime_error("Invalid config: \"" + std::string(optional_keys[i]) + "\" of " +
                               c.where + " is empty; leave the key out for no correction");
    }
  }
}

// Marks the reading populated; the length is not checked against _size here.
void SensorBase::set_vector(const VectorX& vec)
{
  _data = vec;
  _is_populated = true;
}

// Keeps the vector's length and clears only the values and the populated flag.
void SensorBase::set_zero()
{
  _data.setZero();
  _is_populated = false;
}

void SensorBase::operator+=(const VectorX& other)
{
  add_reading(_name, _data, other, false);
  // Sensors whose first angle index is at or past _size have no angles to wrap.
  if (_first_angle < _size) {
    wrap_angles();
  }
}

void SensorBase::operator-=(const VectorX& other)
{
  add_reading(_name, _data, other, true);
  if (_first_angle < _size) {
    wrap_angles();
  }
}

// Returns null when correction slot i is unset. Otherwise it fills value from the state field,
// which must have exactly size entries, and returns a pointer into value that stays valid only
// while value is alive and not resized.
const double* SensorBase::read_correction(const State& state, std::size_t i, Eigen::Index size,
                                         VectorX& value) const
{
  if (_corrections[i].empty()) {
    return nullptr;
  }
  read_state_field(state, _name, _corrections[i], size, true, value);
  return value.data();
}

// Stores the field's offset in the state vector and its length in slot i, after the same size
// check that reading by value uses.
void SensorBase::bind_field(const State& state, std::size_t i, Eigen::Index needed, bool exact,
                            SensorKernel& out) const
{
  const IField& f = checked_state_field(state, _name, _fields[i], needed, exact);
  out.fields[i] = {static_cast<Eigen::Index>(f.get_index()),
                   static_cast<Eigen::Index>(f.get_size())};
}

// When slot i is unset, out.corrections[i] is left as it was.
void SensorBase::bind_correction(const State& state, std::size_t i, Eigen::Index size,
                                 SensorKernel& out) const
{
  if (!_corrections[i].empty()) {
    out.corrections[i] = static_cast<Eigen::Index>(
      checked_state_field(state, _name, _corrections[i], size, true).get_index());
  }
}

void SensorBase::wrap_angles()
{
  // The length check comes first so that segment never reaches past the end of _data.
  check_sensor_at_least(_name, "the reading", _data.size(), _size);
  if (_first_angle < _size) {
    // For example, with _size 3 and _first_angle 2, only entry 2 is wrapped.
    kernel::wrap(_data.segment(_first_angle, _size - _first_angle));
  }
}

}  // namespace detail
}  // namespace ukf
