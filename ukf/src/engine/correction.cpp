#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine.hpp"
#include "flat.hpp"

namespace ukf::detail
{

void Engine::save_gates(std::vector<double>& out) const
{
  out.resize(3 * _gates.size());
  for (std::size_t k = 0; k < _gates.size(); ++k) {
    out[3 * k] = _gates[k].open ? 1.0 : 0.0;
    out[3 * k + 1] = _gates[k].has_fused ? 1.0 : 0.0;
    out[3 * k + 2] = _gates[k].last_fused;
  }
}

bool Engine::restore_gates(const std::vector<double>& in)
{
  if (in.size() != 3 * _gates.size()) {
    return false;
  }
  for (std::size_t k = 0; k < _gates.size(); ++k) {
    _gates[k].open = in[3 * k] != 0.0;
    _gates[k].has_fused = in[3 * k + 1] != 0.0;
    _gates[k].last_fused = in[3 * k + 2];
  }
  return true;
}

void Engine::set_gate(int position, std::vector<double> quantiles, double patience)
{
  const auto at = static_cast<std::size_t>(position);
  if (_gates.size() <= at) {
    _gates.resize(at + 1);
  }
  std::vector<double> robust = std::move(_gates[at].robust);
  _gates[at] = Gate{std::move(quantiles), std::move(robust), patience, false, false, 0.0};
}

void Engine::set_robust(int position, std::vector<double> quantiles)
{
  const auto at = static_cast<std::size_t>(position);
  if (_gates.size() <= at) {
    _gates.resize(at + 1);
  }
  _gates[at].robust = std::move(quantiles);
}

bool Engine::select_entries(const Measurement& z)
{
  const std::vector<Gate>& gates = _gates;
  FlatStep& w = _work;
  const std::size_t count = _sensors.size();
  w.used.assign(static_cast<std::size_t>(w.residual.size()), 1);
  w.positions.resize(count);
  w.measured.resize(count);
  w.distance2.resize(count);
  w.gated.assign(count, 0);
  w.weights.assign(count, 1.0);
  // Entries left out by the caller: none in the common case, which skips the look.
  const unsigned char* flags = z.all_measured() ? nullptr : z.measured_flags();
  bool left_out = false;
  for (std::size_t k = 0; k < count; ++k) {
    const SensorSlot& s = _sensors[k];
    unsigned char* used = w.used.data() + s.offset;
    int measured = static_cast<int>(s.size);
    if (flags != nullptr) {
      std::copy_n(flags + s.full_offset, s.size, used);
      measured = static_cast<int>(std::count(used, used + s.size, 1));
    }
    left_out = left_out || measured < s.size;
    w.positions[k] = s.position;
    w.measured[k] = measured;
    w.distance2[k] = std::numeric_limits<double>::quiet_NaN();
    const auto at = static_cast<std::size_t>(s.position);
    if (at < gates.size() && measured > 0 && !gates[at].quantiles.empty()) {
      w.distance2[k] = block_distance2(w.S, w.residual, s.offset, s.size, used);
      const Gate& gate = gates[at];
      const double limit = gate.quantiles[static_cast<std::size_t>(measured - 1)];
      if (!(w.distance2[k] <= limit)) {
        // Outside the gate: left out, unless the gate is open or the sensor has not been fused
        // for longer than its patience, which opens it until a reading falls inside again.
        const bool overdue = !gate.has_fused || w.cur_time - gate.last_fused > gate.patience;
        w.gated[k] = gate.open || overdue ? 2 : 1;
        if (w.gated[k] == 1) {
          std::fill_n(used, s.size, 0);
          left_out = true;
        }
      }
    }
    if (at < gates.size() && measured > 0 && !gates[at].robust.empty() && w.gated[k] == 0) {
      reweigh(k, gates[at].robust[static_cast<std::size_t>(measured - 1)], used);
    }
  }
  return left_out;
}

// Huber's weight on the Mahalanobis distance d of a reading: 1 within the threshold c, c / d
// beyond it. The reading is fused with its block of S divided by the weight (its noise inflated
// by (1 / w - 1) times that block), so that its distance becomes c sqrt(d / c) and its pull on the
// estimate stays that of a reading at about c: bounded, and never dropped.
void Engine::reweigh(std::size_t k, double threshold2, const unsigned char* used)
{
  FlatStep& w = _work;
  const SensorSlot& s = _sensors[k];
  if (std::isnan(w.distance2[k])) {
    w.distance2[k] = block_distance2(w.S, w.residual, s.offset, s.size, used);
  }
  const double d2 = w.distance2[k];
  if (!(d2 > threshold2)) {
    return;
  }
  const double weight = std::sqrt(threshold2 / d2);
  w.weights[k] = weight;
  w.S.block(s.offset, s.offset, s.size, s.size) /= weight;
}

double Engine::last_distance2(std::size_t k) const
{
  const FlatStep& r = _last;
  if (!std::isnan(r.distance2[k])) {
    return r.distance2[k];
  }
  // The sensor's block: its offset is the sizes of the populated sensors before it.
  Eigen::Index offset = 0;
  for (std::size_t i = 0; i < k; ++i) {
    offset += r.measurement.get_sensor(r.positions[i]).get_size();
  }
  const Eigen::Index size = r.measurement.get_sensor(r.positions[k]).get_size();
  std::vector<unsigned char> measured(static_cast<std::size_t>(size), 1);
  for (Eigen::Index j = 0; j < size; ++j) {
    measured[static_cast<std::size_t>(j)] =
      r.measurement.sensor_entry_is_measured(r.positions[k], static_cast<int>(j)) ? 1 : 0;
  }
  return block_distance2(r.S, r.residual, offset, size, measured.data());
}

void Engine::correct(bool left_out)
{
  FlatStep& w = _work;
  const Eigen::Index m = w.residual.size();
  // K = C S^-1 without an inverse: S K^T = C^T with the pivoting LDL^T factorisation. Entries left
  // out are decoupled (their rows and columns of S become those of the identity, their rows of
  // C^T zero), which gives exactly the gain of the entries used, with zero columns for the others.
  _kt = w.C.transpose();
  if (left_out) {
    _s_used = w.S;
    for (Eigen::Index i = 0; i < m; ++i) {
      if (w.used[static_cast<std::size_t>(i)] == 0) {
        _s_used.row(i).setZero();
        _s_used.col(i).setZero();
        _s_used(i, i) = 1.0;
        _kt.row(i).setZero();
      }
    }
    _ldlt.compute(_s_used);
  } else {
    _ldlt.compute(w.S);
  }
  _ldlt.solveInPlace(_kt);
  w.K = _kt.transpose();

  _correction.noalias() = w.K * w.residual;
  w.post_x = w.prior_x;
  displace(w.post_x, _correction, false);
  for (const Bounds& b : _bounds) {
    for (Eigen::Index j = b.offset; j < b.offset + b.size; ++j) {
      w.post_x[j] = std::min(std::max(w.post_x[j], b.low), b.high);
    }
  }
  _ks.noalias() = w.K * w.S;
  _kskt.noalias() = _ks * w.K.transpose();
  w.post_P = w.prior_P - _kskt;
  symmetrise(w.post_P);

  // The normalised innovation squared over the entries used.
  _nis_r = w.residual;
  w.nis_entries = 0;
  for (Eigen::Index i = 0; i < m; ++i) {
    if (w.used[static_cast<std::size_t>(i)] == 0) {
      _nis_r(i) = 0.0;
    } else {
      ++w.nis_entries;
    }
  }
  _nis_solved = _nis_r;
  if (m > 0) {
    _ldlt.solveInPlace(_nis_solved);
  }
  w.nis = _nis_r.dot(_nis_solved);
}

}  // namespace ukf::detail
