/*
 * Keeps the record of the last completed filter step: commit() swaps the working step's buffers
 * into the record, then updates each sensor's gate from it and stores the measurement.
 * swap_records() must run before count_gated(), which reads only the record. last_step() later
 * rebuilds states and measurements from the recorded vectors.
 */
#include <utility>

#include "engine.hpp"

namespace ukf::detail
{

// For each recorded sensor, a gated value of 1 leaves its gate untouched; any other value marks it
// as fused at the step's time, and opens it only for the value 2.
void Engine::count_gated()
{
  for (std::size_t k = 0; k < _last.positions.size(); ++k) {
    const auto at = static_cast<std::size_t>(_last.positions[k]);
    // Positions past the gates' count are skipped rather than read out of range.
    if (at < _gates.size()) {
      Gate& gate = _gates[at];
      if (_last.gated[k] != 1) {
        gate.has_fused = true;
        gate.last_fused = _last.cur_time;
        gate.open = _last.gated[k] == 2;
      }
    }
  }
}

void Engine::commit(Measurement&& z)
{
  // The swap comes first, since count_gated() reads the just-finished step from _last.
  swap_records();
  count_gated();
  _last.measurement = std::move(z);
}

void Engine::commit(const Measurement& z)
{
  swap_records();
  count_gated();
  _last.measurement = z;
}

// Swapping instead of copying keeps every buffer's allocation; _work is left holding the older
// record's contents, not empty buffers.
void Engine::swap_records()
{
  std::swap(_work.prev_time, _last.prev_time);
  std::swap(_work.dt, _last.dt);
  std::swap(_work.cur_time, _last.cur_time);
  _work.prev_x.swap(_last.prev_x);
  _work.prev_P.swap(_last.prev_P);
  _work.sigmas.swap(_last.sigmas);
  _work.prior_x.swap(_last.prior_x);
  _work.prior_P.swap(_last.prior_P);
  _work.z_sigmas.swap(_last.z_sigmas);
  _work.z_mean.swap(_last.z_mean);
  _work.S.swap(_last.S);
  _work.C.swap(_last.C);
  _work.K.swap(_last.K);
  _work.residual.swap(_last.residual);
  _work.post_x.swap(_last.post_x);
  _work.post_P.swap(_last.post_P);
  _work.D.swap(_last.D);
  _work.used.swap(_last.used);
  _work.positions.swap(_last.positions);
  _work.measured.swap(_last.measured);
  _work.distance2.swap(_last.distance2);
  _work.gated.swap(_last.gated);
  _work.weights.swap(_last.weights);
  std::swap(_work.nis, _last.nis);
  std::swap(_work.nis_entries, _last.nis_entries);
  _has_last = true;
}

bool Engine::is_finite(const Measurement& z)
{
  // Reads into the shared _z buffer, so a steady run allocates nothing.
  z.get_vector_into(_z);
  return _z.allFinite();
}

void Engine::write_state(const VectorX& x, State& state)
{
  for (std::size_t i = 0; i < _fields.size(); ++i) {
    FieldSlot& f = _fields[i];
    f.value = x.segment(f.offset, f.size);
    state.field(i).set_vector(f.value);
  }
}

Step Engine::last_step(const State& layout) const
{
  Step step;
  // Before the first commit, an empty Step is returned.
  if (!_has_last) {
    return step;
  }
  const FlatStep& r = _last;
  const auto state_of = [&](const VectorX& x) {
    // Each vector is set into a copy of the given layout, so its size must match that layout's.
    State s = layout;
    s.set_vector(x);
    return s;
  };
  const auto measurement_of = [&](const VectorX& v) {
    Measurement z = r.measurement;
    z.set_vector(v);
    return z;
  };
  step.prev_state = state_of(r.prev_x);
  step.prev_covar = r.prev_P;
  step.prev_time = r.prev_time;
  step.dt = r.dt;
  step.cur_time = r.cur_time;
  for (Eigen::Index i = 0; i < r.sigmas.cols(); ++i) {
    step.propagated_sigmas.push_back(state_of(r.sigmas.col(i)));
  }
  step.priori_state = state_of(r.prior_x);
  step.priori_covar = r.prior_P;
  step.sensor_measurement = r.measurement;
  for (Eigen::Index i = 0; i < r.z_sigmas.cols(); ++i) {
    step.measurement_sigmas.push_back(measurement_of(r.z_sigmas.col(i)));
  }
  step.predicted_measurement = measurement_of(r.z_mean);
  step.predicted_measurement_covar = r.S;
  step.cross_covar = r.C;
  step.kalman_gain = r.K;
  step.residual = measurement_of(r.residual);
  step.posteriori_state = state_of(r.post_x);
  step.posteriori_covar = r.post_P;
  step.used_entries.assign(r.used.begin(), r.used.end());
  for (std::size_t k = 0; k < r.positions.size(); ++k) {
    // A gated value of 1 is reported as true, every other value as false.
    step.sensors.push_back({r.measurement.get_sensor(r.positions[k]).get_name(), r.measured[k],
                            last_distance2(k), r.gated[k] == 1, r.weights[k]});
  }
  return step;
}

}  // namespace ukf::detail
