/*
 * VectorFieldBase stores a field as a plain vector with its index, size and name, and serves both
 * this class and the Euler field. read_vector_field reads that data from a configuration entry,
 * and field_columns gathers one field from every sigma point into a column per point for the mean
 * kernels. GenericField adds optional decay toward a nominal value and optional bounds [low,
 * high], checked both in the constructor and in the setters, and hands them with linear arithmetic
 * to the kernel through bind_kernel. entries_at_bounds lists the entries of bounded fields that
 * sit at a bound.
 */
#include "ukf/fields/GenericField.hpp"

#include <cmath>
#include <stdexcept>

#include <typeinfo>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/State.hpp"

namespace ukf
{

namespace detail
{

// "initial_values" is read first, and "size" must then equal its length; otherwise the
// configuration is rejected.
void read_vector_field(std::size_t index, const json& config, std::size_t& size, std::string& name,
                       VectorX& data)
{
  const std::string where = config::describe(config, "field", "state index", index);
  data = config::to_vector(config::require(config, "initial_values", where),
                           "\"initial_values\" of " + where);
  name = config::read_name(config, where);
  const int configured = config::read_size(config, where);
  if (configured != data.size()) {
    throw std::runtime_error("Invalid config: \"size\" of " + where + " is " +
                             std::to_string(configured) + " but \"initial_values\" has " +
                             config::entries(static_cast<std::size_t>(data.size())));
  }
  size = static_cast<std::size_t>(configured);
}

// Builds a size × N matrix, where column i holds sigma point i's value of the field named `name`.
// Each point's field must have length `size`.
MatrixX field_columns(const std::string& name, std::vector<State>& states, const VectorX& weights,
                      Eigen::Index size)
{
  check_weights("field \"" + name + "\"", weights.size(), states.size());
  MatrixX columns(size, static_cast<Eigen::Index>(states.size()));
  for (std::size_t i = 0; i < states.size(); ++i) {
    const IField& other = states[i].field(name);
    check_field_length(name, "a sigma point's value", static_cast<Eigen::Index>(other.get_size()),
                       size);
    other.read_into(columns.col(static_cast<Eigen::Index>(i)));
  }
  return columns;
}

VectorFieldBase::VectorFieldBase(std::size_t index, std::size_t size, const std::string& name,
                                 const VectorX& data)
  : _index(index), _size(size), _name(name), _data(data)
{
  check_field_length(_name, "the initial value", _data.size(), static_cast<Eigen::Index>(_size));
}

VectorFieldBase::VectorFieldBase(std::size_t index, const json& config) : _index(index), _size(0)
{
  read_vector_field(index, config, _size, _name, _data);
}

void VectorFieldBase::set_vector(const VectorX& vec)
{
  check_field_length(_name, "set_vector's argument", vec.size(), static_cast<Eigen::Index>(_size));
  _data = vec;
}

void VectorFieldBase::read_into(Eigen::Ref<VectorX> out) const
{
  // The destination must match the stored length exactly.
  check_field_length(_name, "the destination", out.size(), _data.size());
  // Plain loops: the blocks are a few entries long, too short for vectorised assignment to pay.
  for (Eigen::Index i = 0; i < _data.size(); ++i) {
    out[i] = _data[i];
  }
}

bool VectorFieldBase::assign_from(const IField& other)
{
  // The derived classes add no members: a field of the same class is copied through the base.
  if (typeid(other) != typeid(*this)) {
    return false;
  }
  const auto& same = static_cast<const VectorFieldBase&>(other);
  _index = same._index;
  _size = same._size;
  if (_name != same._name) {
    _name = same._name;
  }
  // With equal lengths the entries are copied in place, which avoids a reallocation.
  if (_data.size() == same._data.size()) {
    for (Eigen::Index i = 0; i < _data.size(); ++i) {
      _data[i] = same._data[i];
    }
  } else {
    _data = same._data;
  }
  return true;
}

}  // namespace detail

GenericField::GenericField(std::size_t index, std::size_t size, const std::string& name,
                           const VectorX& data)
  : VectorFieldBase(index, size, name, data), _nominal(VectorX::Zero(static_cast<Eigen::Index>(size)))
{
}

GenericField::GenericField(std::size_t index, const json& config) : VectorFieldBase(index, config)
{
  _nominal = VectorX::Zero(static_cast<Eigen::Index>(_size));
  const std::string where = config::describe(config, "field", "state index", index);
  const auto invalid = [&](const std::string& key, const std::string& problem) {
    return std::runtime_error("Invalid config: \"" + key + "\" of " + where + " " + problem);
  };
  // "nominal" without "decay_time" is rejected.
  if (config.contains("nominal") && !config.contains("decay_time")) {
    throw invalid("nominal", "needs \"decay_time\", the time the field takes to return to it");
  }
  if (config.contains("decay_time")) {
    const double tau = config::read_number(config, "decay_time", where);
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // rejected along with zero, negative and infinite values.
    if (!(std::isfinite(tau) && tau > 0.0)) {
      throw invalid("decay_time", "is " + config::format_number(tau) +
                                    ", it must be a positive number of seconds");
    }
    _decay_time = tau;
    if (config.contains("nominal")) {
      const json& value = config["nominal"];
      // "nominal" may be a single number or an array. A single number is spread over all entries,
      // so 0.5 for a size-3 field becomes [0.5, 0.5, 0.5], while an array of 2 for size 3 is
      // rejected.
      const VectorX given = value.is_array() ? config::to_vector(value, "\"nominal\" of " + where)
                                             : VectorX::Constant(1, config::read_number(
                                                                      config, "nominal", where));
      if (given.size() != 1 && given.size() != _nominal.size()) {
        throw invalid("nominal", "has " + config::entries(static_cast<std::size_t>(given.size())) +
                                   "; give one number, or one per entry (" +
                                   std::to_string(_size) + ")");
      }
      if (!given.allFinite()) {
        throw invalid("nominal", "must be finite");
      }
      _nominal = given.size() == 1 ? VectorX::Constant(_nominal.size(), given[0]) : given;
    }
  }
  if (config.contains("bounds")) {
    const VectorX b = config::to_vector(config["bounds"], "\"bounds\" of " + where);
    // The test rejects NaN and equal bounds; infinite bounds such as [-inf, 5] pass.
    if (b.size() != 2 || std::isnan(b[0]) || std::isnan(b[1]) || !(b[0] < b[1])) {
      throw invalid("bounds", "must be two numbers [low, high] with low below high");
    }
    for (Eigen::Index i = 0; i < _data.size(); ++i) {
      if (_data[i] < b[0] || _data[i] > b[1]) {
        throw invalid("bounds", "must hold the initial value " + config::format_number(_data[i]) +
                                  " of entry " + std::to_string(i));
      }
    }
    // The nominal value has to lie within the bounds only when a decay time is set.
    if (_decay_time > 0.0 && ((_nominal.array() < b[0]).any() || (_nominal.array() > b[1]).any())) {
      throw invalid("bounds", "must hold the nominal value");
    }
    _low = b[0];
    _high = b[1];
  }
}

bool GenericField::assign_from(const IField& other)
{
  if (!VectorFieldBase::assign_from(other)) {
    return false;
  }
  const auto& same = static_cast<const GenericField&>(other);
  _decay_time = same._decay_time;
  if (_nominal.size() == same._nominal.size()) {
    for (Eigen::Index i = 0; i < _nominal.size(); ++i) {
      _nominal[i] = same._nominal[i];
    }
  } else {
    _nominal = same._nominal;
  }
  _low = same._low;
  _high = same._high;
  return true;
}

void GenericField::check_nominal(const VectorX& nominal, double low, double high) const
{
  const std::string where = "field \"" + _name + "\": ";
  if (nominal.size() != static_cast<Eigen::Index>(_size)) {
    throw std::invalid_argument(where + "a nominal value of " +
                                config::entries(static_cast<std::size_t>(nominal.size())) +
                                " for " + config::entries(_size));
  }
  if (!nominal.allFinite()) {
    throw std::invalid_argument(where + "the nominal value must be finite");
  }
  if ((nominal.array() < low).any() || (nominal.array() > high).any()) {
    throw std::invalid_argument(where + "the nominal value lies outside the bounds [" +
                                config::format_number(low) + ", " + config::format_number(high) +
                                "]");
  }
}

// Unlike the configuration, this accepts a decay time of 0. A single nominal number is spread over
// a field with more than one entry.
void GenericField::set_decay(double tau, const VectorX& nominal)
{
  if (!(std::isfinite(tau) && tau >= 0.0)) {
    throw std::invalid_argument("field \"" + _name + "\": a decay time of " +
                                config::format_number(tau) +
                                " s; it must be a number of seconds, 0 or more");
  }
  const VectorX full = nominal.size() == 1 && _size != 1
                         ? VectorX::Constant(static_cast<Eigen::Index>(_size), nominal[0])
                         : nominal;
  // Everything is checked before any member is written, so a throw leaves the field unchanged.
  check_nominal(full, _low, _high);
  _decay_time = tau;
  _nominal = full;
}

void GenericField::set_bounds(double low, double high)
{
  if (std::isnan(low) || std::isnan(high) || !(low < high)) {
    throw std::invalid_argument("field \"" + _name + "\": bounds [" + config::format_number(low) +
                                ", " + config::format_number(high) +
                                "] must have low below high");
  }
  // The current nominal is checked against the new bounds only while a decay time is set.
  if (_decay_time > 0.0) {
    check_nominal(_nominal, low, high);
  }
  _low = low;
  _high = high;
}

std::vector<HeldAtBound> entries_at_bounds(const State& state)
{
  // An entry within 1e-12 of a bound counts as held there. For example, with an upper bound of
  // 1.0, a value of 0.9999999999999 is reported as high. The upper bound is tested first, so an
  // entry near both bounds is reported as high.
  constexpr double kWithin = 1e-12;
  std::vector<HeldAtBound> found;
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    // Fields of any other class, and generic fields without bounds, are skipped.
    const auto* f = dynamic_cast<const GenericField*>(&state.field(i));
    if (f == nullptr || !f->has_bounds()) {
      continue;
    }
    const VectorX v = f->get_vector();
    for (Eigen::Index j = 0; j < v.size(); ++j) {
      const bool high = v[j] >= f->upper_bound() - kWithin;
      if (high || v[j] <= f->lower_bound() + kWithin) {
        found.push_back({f->get_name(), static_cast<std::size_t>(j), v[j], high});
      }
    }
  }
  return found;
}

std::unique_ptr<IField> GenericField::clone() const
{
  return std::make_unique<GenericField>(*this);
}

void GenericField::save_mean(std::vector<State>& states, VectorX& weights)
{
  // Uses the stored length as the expected size of every sigma point's field.
  const MatrixX columns = detail::field_columns(_name, states, weights, _data.size());
  detail::kernel::linear_mean(columns, weights, 0, _data);
}

void GenericField::displace(const Eigen::Ref<const VectorX>& d, bool inverse)
{
  detail::check_field_length(_name, "the displacement", d.size(), _data.size());
  detail::kernel::add(_data, d, inverse);
}

bool GenericField::bind_kernel(detail::FieldKernel& out) const
{
  out.arithmetic = detail::FieldArithmetic::Linear;
  out.decay_time = _decay_time;
  out.nominal = _nominal;
  out.bounded = has_bounds();
  out.low = _low;
  out.high = _high;
  return true;
}

}  // namespace ukf
