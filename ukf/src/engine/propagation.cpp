#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include <Eigen/Eigenvalues>

#include "engine.hpp"
#include "flat.hpp"

namespace ukf::detail
{

// The sigma points around the previous posterior: its mean, and the mean displaced by plus and
// minus each column of the lower Cholesky factor of (n + lambda) P.
void Engine::spread_sigma_points()
{
  FlatStep& w = _work;
  _scaled = (static_cast<double>(_n) + _lambda) * w.prev_P;
  _llt.compute(_scaled);
  if (_llt.info() == Eigen::Success) {
    _root = _llt.matrixL();
  } else {
    std::cout << "LLT decomposition failed." << std::endl;
    // The nearest positive semi-definite matrix V max(D, 0) V^T; its square root
    // V sqrt(max(D, 0)) spreads the points along the eigenvectors.
    const MatrixX symmetric = 0.5 * (_scaled + _scaled.transpose());
    const Eigen::SelfAdjointEigenSolver<MatrixX> solver(symmetric);
    const VectorX roots = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    _root = solver.eigenvectors() * roots.asDiagonal();
  }
  w.sigmas.col(0) = w.prev_x;
  if (_all_additive) {
    // x + d and x - d for every column d at once (x - d is x + (-d), to the bit), then wrapped.
    w.sigmas.middleCols(1, _n) = _root.colwise() + w.prev_x;
    w.sigmas.rightCols(_n) = (-_root).colwise() + w.prev_x;
    wrap_rows(w.sigmas, _wrapped, 1);
  } else if (_rotations_only) {
    // The same for the generic and Euler-angle rows; each rotation is then the mean's composed
    // with the column's rows of d and of -d (the inverse displacement, to the bit).
    w.sigmas.middleCols(1, _n) = _root.colwise() + w.prev_x;
    w.sigmas.rightCols(_n) = (-_root).colwise() + w.prev_x;
    wrap_rows(w.sigmas, _wrapped, 1);
    const std::size_t per_column = _rotation_fields.size();
    for (std::size_t f = 0; f < per_column; ++f) {
      const Eigen::Index offset = _fields[_rotation_fields[f]].offset;
      const RotationStart mean = rotation_start(w.prev_x.segment<3>(offset));
      RotationMemo& centre = _rotation_starts[f];
      centre.seed = mean;
      centre.seeded = w.prev_x.segment<3>(offset);
      centre.has_seed = true;
      for (Eigen::Index i = 0; i < 2 * _n; ++i) {
        const Eigen::Vector3d d = i < _n ? Eigen::Vector3d(_root.col(i).segment<3>(offset))
                                         : Eigen::Vector3d(-_root.col(i - _n).segment<3>(offset));
        RotationMemo& memo = _rotation_starts[static_cast<std::size_t>(1 + i) * per_column + f];
        compose_from_start(mean, d.data(), memo.seeded.data(), &memo.seed);
        memo.has_seed = true;
        w.sigmas.col(1 + i).segment<3>(offset) = memo.seeded;
      }
    }
  } else {
    for (Eigen::Index i = 0; i < _n; ++i) {
      w.sigmas.col(1 + i) = w.prev_x;
      displace(w.sigmas.col(1 + i), _root.col(i), false);
      w.sigmas.col(1 + _n + i) = w.prev_x;
      displace(w.sigmas.col(1 + _n + i), _root.col(i), true);
    }
  }
}

// The sigma points through the model, in fixed steps of h with a shorter last one; then the
// decaying fields' return towards their nominal values.
void Engine::propagate(const IModel& model, double prev_time, double dt, double h)
{
  FlatStep& w = _work;
  double t = prev_time;
  while (t < prev_time + dt) {
    const double step = std::min(h, (prev_time + dt) - t);
    rk4_step(model, w.sigmas, t, step);
    t = t + step;
  }
  // The decaying fields return towards their nominal values: exactly, point by point.
  for (const Decay& d : _decays) {
    const double a = std::exp(-dt / d.tau);
    for (Eigen::Index j = 0; j < d.size; ++j) {
      auto row = w.sigmas.row(d.offset + j);
      row = (row.array() - d.nominal[j]) * a + d.nominal[j];
    }
  }
}

// The prior: the weighted mean and the weighted outer products of the deviations, plus the
// process noise; while recording for a smoother, the cross-covariance D as well.
void Engine::form_prior(const IModel& model, double dt)
{
  FlatStep& w = _work;
  const Eigen::Index points = w.sigmas.cols();
  // The sums of outer products, D diag(w) D^T, are taken by weighted_outer().
  state_mean(w.sigmas, w.prior_x);
  if (_all_additive) {
    _deviations = w.sigmas.colwise() - w.prior_x;
    wrap_rows(_deviations, _wrapped);
  } else if (_rotations_only) {
    // Each rotation less the mean's rotation vector: composed with its inverse displacement.
    _deviations = w.sigmas.colwise() - w.prior_x;
    wrap_rows(_deviations, _wrapped);
    for (const std::size_t f : _rotation_fields) {
      const Eigen::Index offset = _fields[f].offset;
      const Quat mean = _displacement.of(w.prior_x.segment<3>(offset));
      for (Eigen::Index i = 0; i < points; ++i) {
        const AngleAxis r =
          composed_with(_displaced.of(w.sigmas.col(i).segment<3>(offset)), mean, true);
        _deviations.col(i).segment<3>(offset) = r.angle() * r.axis();
      }
    }
  } else {
    for (Eigen::Index i = 0; i < points; ++i) {
      _deviations.col(i) = w.sigmas.col(i);
      state_difference(_deviations.col(i), w.prior_x);
    }
  }
  weighted_outer(_deviations, _wc, _coeff, w.prior_P);
  if (_record_cross) {
    // The points went out from the previous mean by +-L's columns (L the root above; an angle's
    // entry wrapped, as the point itself was) and came back as _deviations; every point past the
    // first has the same weight, and the first went out by nothing.
    _spread = _root;
    wrap_rows(_spread, _wrapped);
    w.D.noalias() = _wc[1] * _spread * _deviations.middleCols(1, _n).transpose();
    _spread = -_root;
    wrap_rows(_spread, _wrapped);
    w.D.noalias() += _wc[1] * _spread * _deviations.rightCols(_n).transpose();
  }
  if (_model.derivatives == nullptr) {
    model.add_process_noise(dt, w.prior_P);
  } else {
    w.prior_P += dt * _unit_noise;
  }
  if (_model.derivatives != nullptr) {
    // A decaying field's random walk q drives a Gauss-Markov process: its noise over dt is
    // q tau / 2 (1 - e^(-2 dt / tau)) instead of q dt, which keeps its variance at q tau / 2.
    for (const Decay& d : _decays) {
      const double kept = 0.5 * d.tau * -std::expm1(-2.0 * dt / d.tau);
      for (Eigen::Index j = d.offset; j < d.offset + d.size; ++j) {
        w.prior_P(j, j) += _unit_noise(j, j) * (kept - dt);
      }
    }
  }
}

// x (+) d, or x (-) d when `inverse`, field by field, each with its own arithmetic. Generic and
// Euler-angle fields, the common case, add in one pass; the angles then wrap.
void Engine::displace(Eigen::Ref<VectorX> x, const Eigen::Ref<const VectorX>& d, bool inverse)
{
  if (_all_additive) {
    kernel::add(x, d, inverse);
    for (const Eigen::Index i : _wrapped) {
      x[i] = wrap_angle(x[i]);
    }
    return;
  }
  for (FieldSlot& f : _fields) {
    displace_field(f, x.segment(f.offset, f.size), d.segment(f.offset, f.size), inverse);
  }
}

void Engine::displace_field(FieldSlot& f, Eigen::Ref<VectorX> xb,
                            const Eigen::Ref<const VectorX>& db, bool inverse)
{
  switch (f.kind) {
    case FieldKind::Linear:
      kernel::add(xb, db, inverse);
      break;
    case FieldKind::EulerAngles:
      kernel::add_angles(xb, db, inverse);
      break;
    case FieldKind::AngleAxis: {
      // The sigma points whose displacement leaves a rotation alone compose the same rotation
      // with the same zero: the last composition is kept, and given again for the same inputs.
      LastComposition& last = _last_composition;
      if (last.valid && last.inverse == inverse &&
          std::memcmp(last.r.data(), xb.data(), sizeof(double) * 3) == 0 &&
          std::memcmp(last.d.data(), db.data(), sizeof(double) * 3) == 0) {
        xb = last.result;
        break;
      }
      last.r = xb;
      last.d = db;
      last.inverse = inverse;
      // composed(), with the quaternions of the last rotation and displacement kept.
      const AngleAxis result = composed_with(_displaced.of(xb), _displacement.of(db), inverse);
      xb = result.angle() * result.axis();
      last.result = xb;
      last.valid = true;
      break;
    }
    case FieldKind::Custom:
      f.value = xb;
      f.scratch->set_vector(f.value);
      f.scratch->displace(db, inverse);
      f.scratch->read_into(xb);
      break;
  }
}

const Quat& Engine::QuaternionOf::of(const Eigen::Ref<const VectorX>& v)
{
  if (!(valid && std::memcmp(r.data(), v.data(), sizeof(double) * 3) == 0)) {
    r = v;
    q = to_quaternion(from_rotation_vector(r));
    valid = true;
  }
  return q;
}

// a (-) b in place: the difference of two states as the fields form it.
void Engine::state_difference(Eigen::Ref<VectorX> a, const VectorX& b) { displace(a, b, true); }

// The weighted mean of the columns, field by field: linear, on the circle, or of quaternions.
void Engine::state_mean(const MatrixX& sigmas, VectorX& mean)
{
  // On generic and Euler-angle fields, every row is first summed as a linear one, in one pass
  // (the same sum, in the same order, as field by field); the angles' rows are then replaced.
  if (_all_additive) {
    kernel::linear_mean(sigmas, _wm, 0, mean);
  }
  for (FieldSlot& f : _fields) {
    auto out = mean.segment(f.offset, f.size);
    switch (f.kind) {
      case FieldKind::Linear:
        if (!_all_additive) {
          kernel::linear_mean(sigmas, _wm, f.offset, out);
        }
        break;
      case FieldKind::EulerAngles:
        kernel::circular_mean(sigmas, _wm, f.offset, out);
        break;
      case FieldKind::AngleAxis:
        kernel::rotation_mean(sigmas, _wm, f.offset, out);
        break;
      case FieldKind::Custom:
        f.scratch->save_mean(scratch_states(sigmas), _wm);
        f.scratch->read_into(out);
        break;
    }
  }
}

State& Engine::scratch_state(const Eigen::Ref<const VectorX>& x)
{
  for (std::size_t i = 0; i < _fields.size(); ++i) {
    FieldSlot& f = _fields[i];
    f.value = x.segment(f.offset, f.size);
    _layout.field(i).set_vector(f.value);
  }
  return _layout;
}

std::vector<State>& Engine::scratch_states(const MatrixX& sigmas)
{
  _sigma_states.resize(static_cast<std::size_t>(sigmas.cols()), _layout);
  for (Eigen::Index i = 0; i < sigmas.cols(); ++i) {
    _column = sigmas.col(i);
    _sigma_states[static_cast<std::size_t>(i)].set_vector(_column);
  }
  return _sigma_states;
}

// The derivative of every column of `x` at time t into the columns of `k`: a built-in model's
// kernel over all columns at once (`k` was zeroed when the engine was made, and a built-in model
// writes the same entries every time, so the others stay zero), any other model column by column.
void Engine::derivatives(const IModel& model, const MatrixX& x, double t, MatrixX& k)
{
  if (_model.derivatives != nullptr) {
    _model.derivatives(_model, x, k);
    return;
  }
  for (Eigen::Index i = 0; i < x.cols(); ++i) {
    model.f_into(scratch_state(x.col(i)), t, k.col(i));
  }
}

// One classical Runge-Kutta step of every sigma point at once (the columns of x): they share the
// times and the step. Each stage displaces x through the fields' arithmetic; for generic and
// Euler-angle fields that is one pass over the whole matrix, the angles then wrapped.
void Engine::rk4_step(const IModel& model, MatrixX& x, double t0, double h)
{
  if (!_all_additive) {
    start_rotations(x);
  }
  // Generic and Euler-angle rows add in one pass over the matrix; with rotation fields beside
  // them only, the rotations are then composed onto the step's start, column by column.
  const bool whole = _all_additive || _rotations_only;
  const auto stage = [&](double scale, const MatrixX& k) {
    if (whole) {
      _stage = x + scale * k;
      wrap_rows(_stage, _wrapped);
      if (!_all_additive) {
        compose_rotations(_stage, k, scale, false);
      }
    } else {
      for (Eigen::Index i = 0; i < x.cols(); ++i) {
        _increment = scale * k.col(i);
        displace_from_start(i, x.col(i), _increment, _stage.col(i));
      }
    }
  };
  derivatives(model, x, t0, _k1);
  stage(h * 0.5, _k1);
  derivatives(model, _stage, t0 + h * 0.5, _k2);
  stage(h * 0.5, _k2);
  derivatives(model, _stage, t0 + h * 0.5, _k3);
  stage(h, _k3);
  derivatives(model, _stage, t0 + h, _k4);
  _k1 = (h / 6.0) * (_k1 + 2.0 * _k2 + 2.0 * _k3 + _k4);  // the increment
  if (whole) {
    x += _k1;
    wrap_rows(x, _wrapped);
    if (!_all_additive) {
      compose_rotations(x, _k1, 1.0, true);
    }
  } else {
    for (Eigen::Index i = 0; i < x.cols(); ++i) {
      displace_from_start(i, x.col(i), _k1.col(i), x.col(i));
    }
  }
}

// The rotation rows of every column of `out`: the step's start composed with scale times the same
// rows of `k`. A displacement equal, bit for bit, to the column's last gives the last result
// again (the stages of a constant turn rate repeat). With `seed`, each result seeds the next
// step's start.
void Engine::compose_rotations(MatrixX& out, const MatrixX& k, double scale, bool seed)
{
  // In three passes over the columns, so that the square roots and divisions of different
  // columns overlap: each column's quaternion, the norms of their vector parts, the vectors.
  const std::size_t per_column = _rotation_fields.size();
  const std::size_t count = static_cast<std::size_t>(out.cols()) * per_column;
  for (std::size_t m = 0; m < count; ++m) {
    RotationMemo& memo = _rotation_starts[m];
    const Eigen::Index offset = _fields[_rotation_fields[m % per_column]].offset;
    const auto column = static_cast<Eigen::Index>(m / per_column);
    const Eigen::Vector3d d = scale * k.col(column).segment<3>(offset);
    memo.pending =
      seed || !(memo.has_result && std::memcmp(memo.d.data(), d.data(), sizeof(double) * 3) == 0);
    if (memo.pending) {
      memo.d = d;
      // The square from the registers: read back from memory just after being stored, the
      // vector part would wait for the store.
      const Quat q = composed_quaternion(memo.start, d.data());
      memo.n = q(1) * q(1) + q(2) * q(2) + q(3) * q(3);
      memo.q = q;
    }
  }
  for (std::size_t m = 0; m < count; ++m) {
    RotationMemo& memo = _rotation_starts[m];
    memo.n = memo.pending ? std::sqrt(memo.n) : memo.n;
  }
  for (std::size_t m = 0; m < count; ++m) {
    RotationMemo& memo = _rotation_starts[m];
    const Eigen::Index offset = _fields[_rotation_fields[m % per_column]].offset;
    auto target = out.col(static_cast<Eigen::Index>(m / per_column)).segment<3>(offset);
    if (seed) {
      rotation_vector_of(memo.start, memo.q, memo.n, memo.seeded.data(), &memo.seed);
      memo.has_seed = true;
      target = memo.seeded;
      continue;
    }
    if (memo.pending) {
      rotation_vector_of(memo.start, memo.q, memo.n, memo.result.data(), nullptr);
      memo.has_result = true;
    }
    target = memo.result;
  }
}

// The quaternions of the rotation fields of every column of x, the start of a Runge-Kutta step:
// each stage and the step's end compose onto them.
void Engine::start_rotations(const MatrixX& x)
{
  const std::size_t per_column = _rotation_fields.size();
  for (Eigen::Index i = 0; i < x.cols(); ++i) {
    for (std::size_t f = 0; f < per_column; ++f) {
      RotationMemo& memo = _rotation_starts[static_cast<std::size_t>(i) * per_column + f];
      const Eigen::Vector3d r = x.col(i).segment<3>(_fields[_rotation_fields[f]].offset);
      if (memo.has_seed && std::memcmp(memo.seeded.data(), r.data(), sizeof(double) * 3) == 0) {
        memo.start = memo.seed;
      } else {
        memo.start = rotation_start(r);
      }
      memo.has_seed = false;
      memo.has_result = false;
    }
  }
}

// out = start (+) d for column `column` of the step begun by start_rotations(), field by field.
// A rotation composes onto the step's quaternion; a displacement equal, bit for bit, to the last
// one of this column gives the last result again (the stages of a constant turn rate repeat).
// `out` may be `start` itself.
void Engine::displace_from_start(Eigen::Index column, const Eigen::Ref<const VectorX>& start,
                                 const Eigen::Ref<const VectorX>& d, Eigen::Ref<VectorX> out)
{
  std::size_t rotation = static_cast<std::size_t>(column) * _rotation_fields.size();
  for (FieldSlot& f : _fields) {
    auto ob = out.segment(f.offset, f.size);
    const auto db = d.segment(f.offset, f.size);
    if (f.kind != FieldKind::AngleAxis) {
      ob = start.segment(f.offset, f.size);
      displace_field(f, ob, db, false);
      continue;
    }
    RotationMemo& memo = _rotation_starts[rotation++];
    if (!(memo.has_result && std::memcmp(memo.d.data(), db.data(), sizeof(double) * 3) == 0)) {
      memo.d = db;
      compose_from_start(memo.start, db.data(), memo.result.data());
      memo.has_result = true;
    }
    ob = memo.result;
  }
}

}  // namespace ukf::detail
