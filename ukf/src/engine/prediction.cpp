#include <algorithm>
#include <utility>

#include "engine.hpp"
#include "flat.hpp"

namespace ukf::detail
{

// The populated sensors of `z`, in order, each with its block of the compact measurement vector
// and, for a built-in one, its kernel bound to the state's blocks.
void Engine::resolve_sensors(const State& state, const Measurement& z)
{
  _sensors.clear();
  Eigen::Index offset = 0, full_offset = 0;
  for (int i = 0; i < static_cast<int>(z.number_of_sensors()); ++i) {
    const ISensor& s = z.get_sensor(i);
    full_offset += i > 0 ? z.get_sensor(i - 1).get_size() : 0;
    if (!s.is_populated()) {
      continue;
    }
    SensorSlot slot;
    slot.sensor = &s;
    slot.offset = offset;
    slot.size = s.get_size();
    slot.position = i;
    slot.full_offset = full_offset;
    if (!s.bind_kernel(state, slot.kernel)) {
      slot.kernel = SensorKernel();
      slot.scratch = s.clone();
    }
    offset += slot.size;
    _sensors.push_back(std::move(slot));
  }
}

void Engine::predict(const SensorSlot& s, const Eigen::Ref<const VectorX>& x,
                     Eigen::Ref<VectorX> z_column)
{
  auto out = z_column.segment(s.offset, s.size);
  if (s.kernel.predict != nullptr) {
    s.kernel.predict(s.kernel, x, _prior_mean, out);
    return;
  }
  s.scratch->state_to_measurement(scratch_state(x));
  s.scratch->read_into(out);
}

// The weighted mean of the predicted readings, sensor by sensor.
void Engine::measurement_mean(const Measurement& z)
{
  const MatrixX& columns = _work.z_sigmas;
  for (const SensorSlot& s : _sensors) {
    auto out = _work.z_mean.segment(s.offset, s.size);
    if (s.kernel.predict == nullptr) {
      _sigma_measurements.resize(static_cast<std::size_t>(columns.cols()), z);
      for (Eigen::Index i = 0; i < columns.cols(); ++i) {
        _z = columns.col(i);
        _sigma_measurements[static_cast<std::size_t>(i)].set_vector(_z);
      }
      s.scratch->save_mean(_sigma_measurements, _wm);
      s.scratch->read_into(out);
      continue;
    }
    // Linear entries, then angles on the circle (visual odometry's entries past its six stay 0).
    const Eigen::Index first = std::min(s.kernel.first_angle, s.size);
    const Eigen::Index angles = s.kernel.angles;
    out.setZero();
    kernel::linear_mean(columns, _wm, s.offset, out.head(first));
    kernel::circular_mean(columns, _wm, s.offset + first, out.segment(first, angles));
    // The angle sensors wrap their circular mean once more when they normalise their reading;
    // the second wrap is kept so that the numbers stay those of the sensors' own save_mean.
    kernel::wrap(out.tail(s.size - first));
  }
}

// a (-) b in place, sensor by sensor: angles wrap.
void Engine::measurement_difference(Eigen::Ref<VectorX> a, const Eigen::Ref<const VectorX>& b)
{
  for (const SensorSlot& s : _sensors) {
    auto ab = a.segment(s.offset, s.size);
    const auto bb = b.segment(s.offset, s.size);
    if (s.kernel.predict == nullptr) {
      s.scratch->set_vector(ab);
      *s.scratch -= VectorX(bb);
      s.scratch->read_into(ab);
      continue;
    }
    kernel::add(ab, bb, true);
    kernel::wrap(ab.tail(s.size - std::min(s.kernel.first_angle, s.size)));
  }
}

// The populated sensors' predictions of every sigma point, their mean and covariance S (noise
// included), the cross-covariance C with the state, and the residual of the readings.
void Engine::predict_measurements(const Measurement& z)
{
  FlatStep& w = _work;
  const Eigen::Index points = w.sigmas.cols();
  Eigen::Index m = 0;
  for (const SensorSlot& s : _sensors) {
    m += s.size;
  }
  shape(w.z_sigmas, m, points);
  shape(w.z_mean, m);
  shape(w.residual, m);
  shape(w.S, m, m);
  shape(w.C, _n, m);
  shape(w.K, _n, m);
  shape(_z_deviations, m, points);
  shape(_noise, m, m);
  shape(_kt, m, _n);
  shape(_ks, _n, m);
  shape(_z, m);
  _prior_mean = w.prior_x.data();
  for (Eigen::Index i = 0; i < points; ++i) {
    for (const SensorSlot& s : _sensors) {
      predict(s, w.sigmas.col(i), w.z_sigmas.col(i));
    }
  }
  measurement_mean(z);
  for (Eigen::Index i = 0; i < points; ++i) {
    _z_deviations.col(i) = w.z_sigmas.col(i);
    measurement_difference(_z_deviations.col(i), w.z_mean);
  }
  _noise.setZero();
  for (const SensorSlot& s : _sensors) {
    s.sensor->read_noise_into(_noise.block(s.offset, s.offset, s.size, s.size));
  }
  weighted_outer(_z_deviations, _wc, _coeff, w.S);
  w.S += _noise;
  weighted_outer(_deviations, _wc, _z_deviations, _coeff, w.C);

  for (const SensorSlot& s : _sensors) {
    s.sensor->read_into(w.residual.segment(s.offset, s.size));
  }
  measurement_difference(w.residual, w.z_mean);
}

}  // namespace ukf::detail
