#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "ukf/Filter.hpp"

namespace ukf
{

/// An unscented Rauch-Tung-Striebel smoother: a filter run forward over a recording, and a
/// backward pass that gives every update's estimate from all the measurements, those after it
/// included.
///
/// The forward pass is the filter's own update, unchanged (the same estimates, bit for bit). Each
/// update also keeps what the backward pass needs, so that nothing is computed twice: its prior
/// mean and covariance, its posterior, and the cross-covariance D of the previous posterior with
/// the prior, from the sigma points that made the prior. The backward pass then takes, from the
/// last update to the first,
///
///   G_k   = D_{k+1} (P_{k+1}^-)^-1
///   x_k^s = x_k (+) G_k (x_{k+1}^s (-) x_{k+1}^-)
///   P_k^s = P_k + G_k (P_{k+1}^s - P_{k+1}^-) G_k^T
///
/// where (+) and (-) are the state fields' own arithmetic (angles wrap, rotations compose), as in
/// the filter. Where the filter's estimate was replaced between two updates (set_estimate(),
/// restore()), the two do not follow from each other: the backward pass starts afresh at the
/// earlier one, as if the recording ended there.
///
/// Memory: per update, four n x n matrices and three n-vectors (filtered, smoothed, prior, D; 15
/// states: 7.6 KB per update). forget_before() drops the oldest, for a fixed lag.
/// Not copyable; one thread at a time.
class Smoother
{
public:
  /// One update's estimate: the caller's time, the flat state vector (State::get_vector()'s
  /// order) and its covariance.
  struct Estimate
  {
    double time = 0.0;
    VectorX state;
    MatrixX covar;
  };

  /// Records the updates of `filter` from its next one on.
  explicit Smoother(Filter filter);
  /// The same with Filter(config_file_path): throws as that constructor does.
  explicit Smoother(const std::string& config_file_path);
  explicit Smoother(const char* config_file_path) : Smoother(std::string(config_file_path)) {}

  Smoother(Smoother&&) noexcept;
  Smoother& operator=(Smoother&&) noexcept;
  Smoother(const Smoother&) = delete;
  Smoother& operator=(const Smoother&) = delete;
  ~Smoother();

  /// The filter's update (Filter::update, which gives its exceptions; nothing is recorded when it
  /// throws), recorded for the backward pass.
  void update(const Measurement& measurement, double t);
  /// Records the last update of another filter of the same layout, one that a caller updates
  /// itself (a node's), at the caller's time `t`; that filter must keep its cross-covariance
  /// (Filter::keep_cross_covariance). This smoother's own filter then serves only for the state's
  /// arithmetic. Throws std::invalid_argument for a filter of another state size, one that does not
  /// keep the cross-covariance, or one not yet updated.
  void record(const Filter& source, double t);

  /// The filter, for its estimate and its settings (gates, robust sensors). Replacing its
  /// estimate is allowed (see the class comment); updating it directly leaves those updates out
  /// of the record and starts the backward pass afresh after them.
  const Filter& filter() const { return _filter; }
  Filter& filter() { return _filter; }

  /// The backward pass over every recorded update.
  void smooth();
  /// The backward pass over the updates within `lag` seconds of the latest (a fixed-lag
  /// smoother: the estimate `lag` seconds back with everything since). Returns the index of the
  /// first of them; the smoothed estimates of the earlier updates are left as they were. Throws
  /// std::invalid_argument for a lag that is negative or not a number.
  std::size_t smooth(double lag);

  /// The number of updates recorded.
  std::size_t size() const { return _records.size(); }
  /// The filter's estimate after update k (0 the oldest recorded), and the smoothed one: the same
  /// as the filter's until a backward pass has reached it. Throws std::out_of_range past the last.
  const Estimate& filtered(std::size_t k) const;
  const Estimate& smoothed(std::size_t k) const;
  /// The smoothed estimate k as a State of the filter's layout, for its fields by name.
  State smoothed_state(std::size_t k) const;

  /// Drops the updates before the caller's time `t` (a fixed lag's memory stays bounded). The
  /// update at `t` and after stay.
  void forget_before(double t);
  /// Drops every record.
  void clear() { _records.clear(); }

private:
  struct Record
  {
    Estimate filtered, smoothed;
    VectorX prior_x;
    MatrixX prior_P, D;
    bool follows = false;  // the update started from the previous record's posterior
  };
  /// The backward pass from the latest update down to index `first`.
  void backward(std::size_t first);
  const Record& at(std::size_t k) const;

  Filter _filter;
  std::deque<Record> _records;
  // Scratch space of the backward pass.
  MatrixX _gain, _covar_change, _correlation;
  VectorX _difference, _increment, _scale;
};

}  // namespace ukf
