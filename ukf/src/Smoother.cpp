/*
 * Wraps a filter and, after each update, records the posterior, the prior and the cross-covariance
 * D that the filter's engine kept for that step. smooth() then runs a Rauch-Tung-Striebel style
 * backward pass over those records, with the gain G = D (P^-)^-1. A record is linked to the one
 * before it only when its step began exactly from that record's posterior. The backward pass
 * leaves an unlinked record's predecessor at its filtered value. Until smooth() runs, each
 * record's smoothed estimate equals its filtered one.
 */
#include "ukf/Smoother.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <Eigen/Cholesky>

#include "engine/engine.hpp"
#include "ukf/DetailedError.hpp"

namespace ukf
{

// Rejects a default-constructed filter and switches on the engine's recording of D, so that every
// later update keeps what record() reads.
Smoother::Smoother(Filter filter) : _filter(std::move(filter))
{
  if (!_filter._engine) {
    throw std::invalid_argument("Smoother: the filter has no configuration (default-constructed)");
  }
  _filter._engine->record_cross(true);
}

Smoother::Smoother(const std::string& config_file_path) : Smoother(Filter(config_file_path)) {}

Smoother::Smoother(Smoother&&) noexcept = default;
Smoother& Smoother::operator=(Smoother&&) noexcept = default;
Smoother::~Smoother() = default;

void Smoother::update(const Measurement& measurement, double t)
{
  // Order matters here: record() reads the engine's last step, which only this update has just
  // produced.
  _filter.update(measurement, t);
  record(_filter, t);
}

void Smoother::record(const Filter& source, double t)
{
  // Also accepts a separate filter whose state has the same size and that keeps its
  // cross-covariance.
  if (!source._engine || !source._engine->has_last()) {
    throw std::invalid_argument("Smoother::record: the filter has no update to record");
  }
  if (source.state().size() != _filter.state().size()) {
    throw std::invalid_argument("Smoother::record: the filter has " +
                                std::to_string(source.state().size()) + " states, the smoother " +
                                std::to_string(_filter.state().size()));
  }
  if (!source.keeps_cross_covariance()) {
    throw std::invalid_argument(
      "Smoother::record: the filter does not keep its cross-covariance (keep_cross_covariance)");
  }
  const detail::FlatStep& step = source._engine->last();
  Record record;
  record.filtered.time = t;
  // The posterior as the filter's state holds it (a rotation vector in its own range), which is
  // what its next update starts from.
  source.state().get_vector_into(record.filtered.state);
  record.filtered.covar = step.post_P;
  record.smoothed = record.filtered;
  record.prior_x = step.prior_x;
  record.prior_P = step.prior_P;
  record.D = step.D;
  if (!_records.empty()) {
    const Estimate& before = _records.back().filtered;
    // Eigen's == compares element by element, so the link holds only when this step started from
    // exactly the previous record's posterior.
    record.follows = before.state == step.prev_x && before.covar == step.prev_P;
  }
  _records.push_back(std::move(record));
}

void Smoother::smooth()
{
  if (!_records.empty()) {
    backward(0);
  }
}

std::size_t Smoother::smooth(double lag)
{
  // Written as !(lag >= 0.0) so that a NaN lag is refused along with negative ones.
  if (!(lag >= 0.0)) {
    throw std::invalid_argument("Smoother::smooth: the lag " + config::format_number(lag) +
                                " s is not a number of seconds, 0 or more");
  }
  if (_records.empty()) {
    return 0;
  }
  const double from = _records.back().filtered.time - lag;
  std::size_t first = _records.size() - 1;
  // Finds the earliest record within lag of the last one. For example, with times 0, 1, 2, 3 and
  // lag 1.5, from is 1.5 and first stops at 2. Records before first keep their smoothed values.
  while (first > 0 && _records[first - 1].filtered.time >= from) {
    --first;
  }
  backward(first);
  return first;
}

void Smoother::backward(std::size_t first)
{
  detail::Engine& engine = *_filter._engine;
  const std::size_t last = _records.size() - 1;
  _records[last].smoothed = _records[last].filtered;
  Eigen::LDLT<MatrixX> ldlt;
  // Walks k from last - 1 down to first, reading the already smoothed record k + 1.
  for (std::size_t k = last; k-- > first;) {
    Record& now = _records[k];
    const Record& next = _records[k + 1];
    if (!next.follows) {
      // With no link to the next record, that record's smoothed estimate says nothing about this
      // one, so the filtered value is kept.
      now.smoothed = now.filtered;
      continue;
    }
    // G = D (P^-)^-1, from P^- G^T = D^T. P^-'s entries may span many orders of magnitude (a
    // position known to metres, a held angle to 1e-5 rad): it is solved as s C s with s its
    // diagonal's square roots, so that C is a correlation matrix and rounding stays relative.
    _scale = next.prior_P.diagonal().cwiseMax(0.0).cwiseSqrt();
    for (Eigen::Index i = 0; i < _scale.size(); ++i) {
      // A zero or negative variance gets a scale of 1, avoiding a division by zero and leaving
      // that row unscaled.
      _scale[i] = _scale[i] > 0.0 ? 1.0 / _scale[i] : 1.0;
    }
    _correlation = _scale.asDiagonal() * next.prior_P * _scale.asDiagonal();
    ldlt.compute(_correlation);
    // With s = _scale, P^- = s^-1 C s^-1, so (P^-)^-1 = s C^-1 s and G^T = s C^-1 s D^T.
    _gain = (_scale.asDiagonal() * ldlt.solve(_scale.asDiagonal() * next.D.transpose())).transpose();
    _difference = next.smoothed.state;
    // Forms next.smoothed (-) next.prior through the engine's field arithmetic, so angles and
    // rotations are differenced by their own rules.
    engine.displace(_difference, next.prior_x, true);
    _increment.noalias() = _gain * _difference;
    now.smoothed.state = now.filtered.state;
    engine.displace(now.smoothed.state, _increment, false);
    _covar_change = next.smoothed.covar - next.prior_P;
    now.smoothed.covar = now.filtered.covar;
    // Forms P_s = P_f + G (P_s,next - P^-_next) G^T.
    now.smoothed.covar.noalias() += _gain * _covar_change * _gain.transpose();
    // Symmetric to the bit, as the filter keeps its own.
    now.smoothed.covar = 0.5 * (now.smoothed.covar + now.smoothed.covar.transpose()).eval();
  }
}

const Smoother::Record& Smoother::at(std::size_t k) const
{
  if (k >= _records.size()) {
    throw std::out_of_range("Smoother: no update " + std::to_string(k) + " (" +
                            std::to_string(_records.size()) + " recorded)");
  }
  return _records[k];
}

const Smoother::Estimate& Smoother::filtered(std::size_t k) const { return at(k).filtered; }
const Smoother::Estimate& Smoother::smoothed(std::size_t k) const { return at(k).smoothed; }

State Smoother::smoothed_state(std::size_t k) const
{
  // The filter's current state supplies the field layout, and only the values are replaced.
  State state = _filter.state();
  state.set_vector(at(k).smoothed.state);
  return state;
}

void Smoother::forget_before(double t)
{
  while (!_records.empty() && _records.front().filtered.time < t) {
    _records.pop_front();
  }
  if (!_records.empty()) {
    // The new front's predecessor is gone, so it is marked as starting a chain.
    _records.front().follows = false;
  }
}

}  // namespace ukf
