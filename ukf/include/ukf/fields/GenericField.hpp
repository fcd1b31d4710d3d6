#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ukf/fields/iField.hpp"
#include "ukf/helpers.hpp"

namespace ukf
{

namespace detail
{

/// What the vector-valued built-in fields hold and do alike: the index, size, name and value,
/// their reading from a field object, and every operation but the displacement and the mean.
class VectorFieldBase : public IField
{
public:
  std::string get_name() const override { return _name; }
  std::size_t get_index() const override { return _index; }
  std::size_t get_size() const override { return _size; }
  VectorX get_vector() const override { return _data; }
  void set_vector(const VectorX& vec) override;
  void set_zero() override { _data.setZero(); }
  void operator+=(const VectorX& other) override { displace(other, false); }
  void operator-=(const VectorX& other) override { displace(other, true); }
  bool has_name(const std::string& name) const override { return _name == name; }
  void read_into(Eigen::Ref<VectorX> out) const override;
  bool assign_from(const IField& other) override;

protected:
  /// Throws std::invalid_argument when `data` does not have `size` entries.
  VectorFieldBase(std::size_t index, std::size_t size, const std::string& name,
                  const VectorX& data);
  /// From a field object: reads "initial_values", "name" and "size", in that order; "size" must
  /// equal the number of initial values ("Invalid config: " otherwise).
  VectorFieldBase(std::size_t index, const json& config);

  std::size_t _index;
  std::size_t _size;
  std::string _name;
  VectorX _data;
};

}  // namespace detail

/// A plain vector block of the state ("GENERIC_FIELD"): ordinary vector arithmetic and a weighted
/// sum as its mean.
///
/// A field that holds a sensor's slowly varying error (a bias, a scale) may say how it behaves:
/// - a decay time tau: between updates the field returns towards its nominal value as a
///   first-order Gauss-Markov process, nominal + (x - nominal) e^(-dt/tau), and its random walk's
///   rate q then gives the exact noise of that process over dt, q tau / 2 (1 - e^(-2 dt/tau)): a
///   stationary variance of q tau / 2, whatever the interval;
/// - bounds [low, high] that its estimate never leaves: an update that would move an entry past
///   one stops it there (a scale that cannot cross zero, a bias no sensor has).
/// Without them the field is exactly a plain vector block.
class GenericField final : public detail::VectorFieldBase
{
public:
  /// Throws std::invalid_argument when `data` does not have `size` entries.
  GenericField(std::size_t index, std::size_t size, const std::string& name, const VectorX& data);
  /// From a field object: reads "initial_values", "name" and "size", in that order; "size" must
  /// equal the number of initial values ("Invalid config: " otherwise). Then the optional
  /// "decay_time" (seconds, positive), "nominal" (one number, or one per entry; default 0; only
  /// with "decay_time") and "bounds" ([low, high], low < high, holding the initial values and a
  /// decaying field's nominal value), each "Invalid config: " naming the key and the field when wrong.
  GenericField(std::size_t index, const json& config);

  std::unique_ptr<IField> clone() const override;
  /// Weighted sum of the same-named field over `states` (no division by the weights' sum).
  void save_mean(std::vector<State>& states, VectorX& weights) override;
  void displace(const Eigen::Ref<const VectorX>& d, bool inverse) override;
  bool assign_from(const IField& other) override;
  bool bind_kernel(detail::FieldKernel& out) const override;

  /// The decay time in seconds; 0 for a field that does not decay.
  double decay_time() const { return _decay_time; }
  /// The value the field decays towards (zeros unless set), one entry per entry of the field.
  const VectorX& nominal() const { return _nominal; }
  /// Makes the field decay towards `nominal` (one entry, or one per entry) with time constant
  /// `tau` seconds; `tau` 0 stops the decay. Throws std::invalid_argument naming the field for a
  /// negative or non-finite `tau`, a non-finite nominal value or one of another length, or one
  /// outside the bounds.
  void set_decay(double tau, const VectorX& nominal);

  bool has_bounds() const { return _low > -kUnbounded || _high < kUnbounded; }
  double lower_bound() const { return _low; }
  double upper_bound() const { return _high; }
  /// Keeps every entry of the estimate within [low, high]. Throws std::invalid_argument naming
  /// the field unless low < high (either may be infinite) and, for a decaying field, the nominal
  /// value lies within.
  void set_bounds(double low, double high);

private:
  static constexpr double kUnbounded = std::numeric_limits<double>::infinity();
  void check_nominal(const VectorX& nominal, double low, double high) const;

  double _decay_time = 0.0;
  VectorX _nominal;
  double _low = -kUnbounded;
  double _high = kUnbounded;
};

/// An entry of a generic field whose estimate sits at one of its bounds.
struct HeldAtBound
{
  std::string field;
  std::size_t entry = 0;
  double value = 0.0;
  bool at_upper = false;  // at the upper bound, otherwise at the lower one
};

/// Every entry of the generic fields of `state` that sits at a bound (within 1e-12 of it, or past).
std::vector<HeldAtBound> entries_at_bounds(const State& state);

namespace detail
{
/// Reads "initial_values", "name" and "size" (in that order) of a vector-valued field object and
/// checks that the size matches the number of values.
void read_vector_field(std::size_t index, const json& config, std::size_t& size, std::string& name,
                       VectorX& data);
/// The field named `name` of each of `states`, one column each, checked to have `size` entries,
/// and `weights` checked to have an entry per state: what the means of the kernels take.
MatrixX field_columns(const std::string& name, std::vector<State>& states, const VectorX& weights,
                      Eigen::Index size);
}  // namespace detail

}  // namespace ukf
