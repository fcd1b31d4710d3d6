/*
 * Holds an ordered list of owned sensors and presents the populated ones as one compact vector,
 * packed back to back in the order the sensors were added. Two sizes are kept: _full_size sums
 * every sensor's size, and _size sums only the populated sensors' sizes. Each call that populates,
 * fills or clears sensors updates _size to match. One flag per entry of the full layout,
 * _measured, marks the entries the caller has left out. Those flags are addressed through
 * full_offset, which counts every sensor. Vectors, noise and arithmetic walk only the populated
 * sensors.
 */
#include "ukf/Measurement.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ukf/DetailedError.hpp"
#include "ukf/State.hpp"

namespace ukf
{

// With no sensors, both sizes are zero and _measured is empty, so all_measured() is true.
Measurement::Measurement() : _size(0), _full_size(0) {}

Measurement::Measurement(const Measurement& other) = default;

Measurement& Measurement::operator=(const Measurement& other) = default;

// The source's sizes are zeroed and its flags emptied, so a moved-from measurement reports itself
// as empty.
Measurement::Measurement(Measurement&& other) noexcept
  : _sensors(std::move(other._sensors)),
    _size(std::exchange(other._size, 0)),
    _full_size(std::exchange(other._full_size, 0)),
    _measured(std::move(other._measured))
{
  // Whatever the move left in the source's flags is emptied, keeping them in step with its zeroed
  // sizes.
  other._measured.clear();
}

Measurement& Measurement::operator=(Measurement&& other) noexcept
{
  // Without this guard, a self-move would move its members onto themselves and then std::exchange
  // would zero its own sizes.
  if (this != &other) {
    _sensors = std::move(other._sensors);
    _size = std::exchange(other._size, 0);
    _full_size = std::exchange(other._full_size, 0);
    _measured = std::move(other._measured);
    other._measured.clear();
  }
  return *this;
}

Measurement::~Measurement() = default;

// An unknown name throws DetailedError, carrying did_you_mean's suggestions drawn from the
// registered sensor names.
ISensor& Measurement::get_sensor(const std::string& name) const
{
  if (ISensor* s = _sensors.find(name)) {
    return *s;
  }
  throw DetailedError("Sensor not found: " + name, did_you_mean(name, _sensors.names()));
}

ISensor& Measurement::get_sensor(int i) const
{
  // The call's result is discarded; it only throws out_of_range for a negative or too-large i
  // before the unchecked index below.
  at(i);  // the range check
  return *_sensors[static_cast<std::size_t>(i)];
}

// Takes ownership of the sensor, appended after all others, so its full offset is the sum of the
// earlier sizes.
void Measurement::add_sensor(std::unique_ptr<ISensor> sensor)
{
  if (!sensor) {
    throw std::invalid_argument("Measurement::add_sensor: no sensor");
  }
  const int n = sensor->get_size();
  // The bound is tested as n > max - _full_size, so the addition itself cannot overflow. For
  // example, with _full_size 2147483640 and n 10, 10 > 7 and the call throws.
  if (n < 0 || n > std::numeric_limits<int>::max() - _full_size) {
    throw std::invalid_argument("Measurement::add_sensor: sensor \"" + sensor->get_name() +
                                "\" has size " + std::to_string(n));
  }
  _full_size += n;
  // A sensor added already populated joins the compact vector at once; otherwise only the full
  // layout grows.
  _size += sensor->is_populated() ? n : 0;
  // The new sensor's entries start flagged as measured (1).
  _measured.resize(static_cast<std::size_t>(_full_size), 1);
  _sensors.push_back(std::move(sensor));
}

const ISensor& Measurement::at(int i) const
{
  if (i < 0 || static_cast<std::size_t>(i) >= _sensors.size()) {
    throw std::out_of_range("Measurement: position " + std::to_string(i) +
                            " is not a sensor (the measurement has " +
                            std::to_string(_sensors.size()) + " sensors)");
  }
  return *_sensors[static_cast<std::size_t>(i)];
}

VectorX Measurement::operator[](const std::string& name) const
{
  return get_sensor(name).get_vector();
}

VectorX Measurement::operator[](int i) const { return at(i).get_vector(); }

int Measurement::sensor_size(const std::string& name) const { return get_sensor(name).get_size(); }

int Measurement::sensor_size(int i) const { return at(i).get_size(); }

bool Measurement::sensor_is_populated(const std::string& name) const
{
  return get_sensor(name).is_populated();
}

bool Measurement::sensor_is_populated(int i) const { return at(i).is_populated(); }

VectorX Measurement::get_vector() const
{
  VectorX v;
  get_vector_into(v);
  return v;
}

void Measurement::get_vector_into(VectorX& out) const
{
  // Only the populated sensors are written. For example, with sizes 3 (populated), 2 (unpopulated)
  // and 4 (populated), _size is 7 and the segments start at 0 and 3.
  out.setZero(_size);
  Eigen::Index offset = 0;
  for (const auto& s : _sensors) {
    if (!s->is_populated()) {
      continue;
    }
    const int n = s->get_size();
    check_compact(offset + n, "the measurement vector");
    s->read_into(out.segment(offset, n));  // also checks that the reading has get_size() entries
    offset += n;
  }
}

// Throws when a segment would end past _size, that is, when _size is smaller than the populated
// sizes summed up to this sensor.
void Measurement::check_compact(Eigen::Index length, const char* what) const
{
  if (length > _size) {
    throw std::invalid_argument(std::string(what) + " needs " + config::entries(length) +
                                " but the populated sensors sum to " +
                                std::to_string(_size));
  }
}

MatrixX Measurement::measurement_noise_covariance() const
{
  // Builds a block-diagonal matrix, one n x n block per populated sensor at the same offsets as
  // get_vector; the entries between blocks stay zero.
  MatrixX noise = MatrixX::Zero(_size, _size);
  Eigen::Index offset = 0;
  for (const auto& s : _sensors) {
    if (!s->is_populated()) {
      continue;
    }
    const int n = s->get_size();
    const MatrixX block = s->get_noise();
    // The shape is checked before the block is placed, so a wrongly sized noise is reported by
    // sensor name rather than failing inside Eigen.
    if (block.rows() != n || block.cols() != n) {
      throw std::invalid_argument("the noise of sensor \"" + s->get_name() + "\" is " +
                                  std::to_string(block.rows()) + " x " +
                                  std::to_string(block.cols()) + ", expected " + std::to_string(n) +
                                  " x " + std::to_string(n));
    }
    check_compact(offset + n, "the noise covariance");
    noise.block(offset, offset, n, n) = block;
    offset += n;
  }
  return noise;
}

void Measurement::sensor_populate(const std::string& name, const VectorX& measurement)
{
  ISensor& s = get_sensor(name);
  // Length and finiteness are both checked before anything changes, so a refused value leaves the
  // sensor, _size and the flags as they were.
  detail::check_sensor_length(name, "the value given to sensor_populate", measurement.size(),
                              s.get_size());
  if (!measurement.allFinite()) {
    throw std::invalid_argument("sensor \"" + name + "\": the measurement is not finite");
  }
  // Only a first population adds the sensor's size; populating it again replaces the value without
  // growing _size.
  if (!s.is_populated()) {
    _size += s.get_size();
  }
  s.set_vector(measurement);
  const int offset = full_offset(position_of(s));
  // A new value marks all of the sensor's entries measured again, undoing any earlier
  // sensor_leave_out.
  std::fill_n(_measured.begin() + offset, s.get_size(), 1);
}

// Clears one entry's flag. The sensor must already be populated, and the flag returns to 1 on the
// next sensor_populate or set_zero.
void Measurement::sensor_leave_out(const std::string& name, int entry)
{
  const ISensor& s = get_sensor(name);
  if (!s.is_populated()) {
    throw std::invalid_argument("sensor \"" + name +
                                "\" is not populated: populate it before leaving entries out");
  }
  if (entry < 0 || entry >= s.get_size()) {
    throw std::out_of_range("sensor \"" + name + "\": entry " + std::to_string(entry) +
                            " is past its " + config::entries(s.get_size()));
  }
  // The index is the entry's place in the full layout. For example, with sizes 3, 2 and 4, entry 1
  // of the third sensor is flag 3 + 2 + 1 = 6.
  _measured[static_cast<std::size_t>(full_offset(position_of(s)) + entry)] = 0;
}

// Looks the sensor up by position and reads its flag whether or not the sensor is populated.
bool Measurement::sensor_entry_is_measured(int i, int entry) const
{
  const ISensor& s = at(i);
  if (entry < 0 || entry >= s.get_size()) {
    throw std::out_of_range("sensor \"" + s.get_name() + "\": entry " + std::to_string(entry) +
                            " is past its " + config::entries(s.get_size()));
  }
  return _measured[static_cast<std::size_t>(full_offset(i) + entry)] != 0;
}

// Counts the flags still set on populated sensors only. The offset advances over every sensor,
// because the flags follow the full layout. For example, sizes 3 (populated, one entry left out)
// and 2 (unpopulated) give 2.
int Measurement::measured_size() const
{
  int n = 0;
  int offset = 0;
  for (const auto& s : _sensors) {
    if (s->is_populated()) {
      n += static_cast<int>(std::count(_measured.begin() + offset,
                                       _measured.begin() + offset + s->get_size(), 1));
    }
    offset += s->get_size();
  }
  return n;
}

bool Measurement::all_measured() const
{
  return std::find(_measured.begin(), _measured.end(), 0) == _measured.end();
}

// Finds the sensor by address with a linear search, and throws logic_error if this measurement
// does not hold it.
int Measurement::position_of(const ISensor& sensor) const
{
  for (std::size_t i = 0; i < _sensors.size(); ++i) {
    if (_sensors[i].get() == &sensor) {
      return static_cast<int>(i);
    }
  }
  throw std::logic_error("Measurement: a sensor that is not its own");
}

// Sums the sizes of every sensor before i, populated or not, with no range check, so i must
// already be a valid position.
int Measurement::full_offset(int i) const
{
  int offset = 0;
  for (int k = 0; k < i; ++k) {
    offset += _sensors[static_cast<std::size_t>(k)]->get_size();
  }
  return offset;
}

// The noise's shape and finiteness are checked before the value overload runs, so a bad noise
// changes nothing. The noise is set only after the value is accepted.
void Measurement::sensor_populate(const std::string& name, const VectorX& measurement,
                                  const MatrixX& noise)
{
  ISensor& s = get_sensor(name);
  if (noise.rows() != s.get_size() || noise.cols() != s.get_size()) {
    throw std::invalid_argument(
      "sensor \"" + name + "\": the noise given to sensor_populate is " +
      std::to_string(noise.rows()) + " x " + std::to_string(noise.cols()) + ", expected " +
      std::to_string(s.get_size()) + " x " + std::to_string(s.get_size()));
  }
  if (!noise.allFinite()) {
    throw std::invalid_argument("sensor \"" + name + "\": the noise is not finite");
  }
  sensor_populate(name, measurement);
  s.set_noise(noise);
}

// Hands each populated sensor its next slice of the compact vector. Entries past _size are
// ignored, and neither _size nor the flags change.
void Measurement::set_vector(const VectorX& measurement)
{
  if (measurement.size() < _size) {
    throw std::invalid_argument("Measurement::set_vector: " + config::entries(measurement.size()) +
                                " for populated sensors of " + std::to_string(_size));
  }
  Eigen::Index offset = 0;
  for (auto& s : _sensors) {
    if (s->is_populated()) {
      s->set_vector(measurement.segment(offset, s->get_size()));
      offset += s->get_size();
    }
  }
}

// Gives every sensor its slice of the full layout, then sets _size to the full size, so the
// compact methods count every sensor's entries.
void Measurement::set_vector_full(const VectorX& measurement)
{
  if (measurement.size() < _full_size) {
    throw std::invalid_argument(
      "Measurement::set_vector_full: " + config::entries(measurement.size()) +
      " for sensors of " + std::to_string(_full_size));
  }
  Eigen::Index offset = 0;
  for (auto& s : _sensors) {
    s->set_vector(measurement.segment(offset, s->get_size()));
    offset += s->get_size();
  }
  _size = _full_size;
}

// Each populated sensor forms its own reading from the state; unpopulated sensors keep their
// values.
void Measurement::set_measurement(const State& state)
{
  for (auto& s : _sensors) {
    if (s->is_populated()) {
      s->state_to_measurement(state);
    }
  }
}

void Measurement::set_measurement_full(const State& state)
{
  for (auto& s : _sensors) {
    s->state_to_measurement(state);
  }
  // Every sensor has now been given a reading, so _size counts all of them.
  _size = _full_size;
}

// Zeroes every sensor's value, empties the compact vector and marks every entry measured again.
void Measurement::set_zero()
{
  for (auto& s : _sensors) {
    s->set_zero();
  }
  _size = 0;
  std::fill(_measured.begin(), _measured.end(), 1);
}

void Measurement::save_mean(std::vector<Measurement>& measurements, VectorX& weights)
{
  for (auto& s : _sensors) {
    if (s->is_populated()) {
      s->save_mean(measurements, weights);
    }
  }
}

// Pairs sensors by position; other needs at least as many sensors. Only this side's populated
// sensors change, each through its own += or -=, while other's vector is read whether or not it is
// populated.
void Measurement::apply_measurement(const Measurement& other, bool inverse)
{
  if (other._sensors.size() < _sensors.size()) {
    throw std::invalid_argument("measurement arithmetic: the right operand has " +
                                std::to_string(other._sensors.size()) + " sensors, the left " +
                                std::to_string(_sensors.size()));
  }
  for (std::size_t i = 0; i < _sensors.size(); ++i) {
    if (!_sensors[i]->is_populated()) {
      continue;
    }
    const VectorX v = other._sensors[i]->get_vector();
    if (inverse) {
      *_sensors[i] -= v;
    } else {
      *_sensors[i] += v;
    }
  }
}

void Measurement::apply_vector(const VectorX& other, bool inverse)
{
  // The vector is consumed in the populated order, and entries past _size are ignored.
  if (other.size() < _size) {
    throw std::invalid_argument("measurement arithmetic: the vector has " +
                                config::entries(other.size()) + ", the populated sensors " +
                                std::to_string(_size));
  }
  Eigen::Index offset = 0;
  for (auto& s : _sensors) {
    if (!s->is_populated()) {
      continue;
    }
    const VectorX slice = other.segment(offset, s->get_size());
    if (inverse) {
      *s -= slice;
    } else {
      *s += slice;
    }
    offset += s->get_size();
  }
}

Measurement& Measurement::operator+=(const Measurement& other)
{
  apply_measurement(other, false);
  return *this;
}

Measurement& Measurement::operator-=(const Measurement& other)
{
  apply_measurement(other, true);
  return *this;
}

Measurement& Measurement::operator+=(const VectorX& other)
{
  apply_vector(other, false);
  return *this;
}

Measurement& Measurement::operator-=(const VectorX& other)
{
  apply_vector(other, true);
  return *this;
}

// Each binary operator copies this measurement and applies the compound form to the copy, leaving
// both operands unchanged.
Measurement Measurement::operator+(Measurement& other)
{
  Measurement result(*this);
  result += other;
  return result;
}

Measurement Measurement::operator-(Measurement& other)
{
  Measurement result(*this);
  result -= other;
  return result;
}

Measurement Measurement::operator+(const VectorX& other) const
{
  Measurement result(*this);
  result += other;
  return result;
}

Measurement Measurement::operator-(const VectorX& other) const
{
  Measurement result(*this);
  result -= other;
  return result;
}

void Measurement::print(std::ostream& os) const
{
  os << "Measurement of size " << _size << " (full " << _full_size << ")\n";
  for (const auto& s : _sensors) {
    os << "  " << s->get_name() << (s->is_populated() ? " (populated): " : ": ")
       << s->get_vector().transpose() << '\n';
  }
}

void Measurement::print() const { print(std::cout); }

// Gives the same result as rhs + lhs: the vector is added to a copy of rhs.
Measurement operator+(const VectorX& lhs, Measurement& rhs)
{
  Measurement result(rhs);
  result += lhs;
  return result;
}

// A copy of rhs takes lhs's values on its populated sensors, then rhs is subtracted sensor by
// sensor, so each sensor's own -= arithmetic forms the difference.
Measurement operator-(const VectorX& lhs, Measurement& rhs)
{
  Measurement result(rhs);
  result.set_vector(lhs);
  result -= rhs;
  return result;
}

}  // namespace ukf
