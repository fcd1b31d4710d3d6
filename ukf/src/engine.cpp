#include "engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>

#include "kernels.hpp"
#include "ukf/fields/AngleAxisField.hpp"
#include "ukf/fields/EulerAngleField.hpp"
#include "ukf/fields/GenericField.hpp"
#include "ukf/models/pointMass2D.hpp"
#include "ukf/models/pointMass3D.hpp"
#include "ukf/models/zendraFell.hpp"
#include "ukf/sensors/OrientationSensor.hpp"
#include "ukf/sensors/PositionSensor.hpp"
#include "ukf/sensors/VO.hpp"
#include "ukf/sensors/encoders.hpp"
#include "ukf/sensors/imu.hpp"

namespace ukf::detail
{

namespace
{

void symmetrise(MatrixX& m)
{
  for (Eigen::Index c = 0; c < m.cols(); ++c) {
    for (Eigen::Index r = c + 1; r < m.rows(); ++r) {
      const double mean = 0.5 * (m(r, c) + m(c, r));
      m(r, c) = mean;
      m(c, r) = mean;
    }
  }
}

// out[r] = sum over i of coeff[i] * a(r, i) (a: rows x points, column-major), for the rows r from
// r0 to the end, and possibly some before r0: the rows go in blocks of eight held in registers
// across the points, the last block moved back to end at the last row, so that it recomputes
// (to the same bits) rows it overlaps rather than leaving a remainder. One pass over a, with no
// packing as a blocked matrix product has.
template <int Block>
void accumulate_block(const double* data, Eigen::Index rows, Eigen::Index points,
                      const double* coeff, Eigen::Index r, double* out)
{
  using Rows = Eigen::Matrix<double, Block, 1>;
  Rows sum = Rows::Zero();
  for (Eigen::Index i = 0; i < points; ++i) {
    sum += coeff[i] * Eigen::Map<const Rows>(data + i * rows + r);
  }
  Eigen::Map<Rows>(out + r) = sum;
}

void accumulate_rows(const MatrixX& a, const double* coeff, Eigen::Index r0, double* out)
{
  const Eigen::Index rows = a.rows(), points = a.cols();
  const double* data = a.data();
  const int block = rows >= 8 ? 8 : rows >= 4 ? 4 : rows >= 2 ? 2 : 1;
  for (Eigen::Index r = r0; r < rows;) {
    const Eigen::Index start = std::min(r, rows - block);
    switch (block) {
      case 8:
        accumulate_block<8>(data, rows, points, coeff, start, out);
        break;
      case 4:
        accumulate_block<4>(data, rows, points, coeff, start, out);
        break;
      case 2:
        accumulate_block<2>(data, rows, points, coeff, start, out);
        break;
      default:
        accumulate_block<1>(data, rows, points, coeff, start, out);
        break;
    }
    r = start + block;
  }
}

// out = A diag(w) B^T, the weighted sum of the outer products of the columns of A and B (one
// column per sigma point); `coeff` is scratch of one entry per point.
void weighted_outer(const MatrixX& a, const VectorX& w, const MatrixX& b, VectorX& coeff,
                    MatrixX& out)
{
  for (Eigen::Index c = 0; c < b.rows(); ++c) {
    coeff = w.cwiseProduct(b.row(c).transpose());
    accumulate_rows(a, coeff.data(), 0, out.col(c).data());
  }
}

// out = A diag(w) A^T: the lower triangle summed, then mirrored.
void weighted_outer(const MatrixX& a, const VectorX& w, VectorX& coeff, MatrixX& out)
{
  const Eigen::Index n = a.rows();
  for (Eigen::Index c = 0; c < n; ++c) {
    coeff = w.cwiseProduct(a.row(c).transpose());
    accumulate_rows(a, coeff.data(), c, out.col(c).data());
  }
  for (Eigen::Index c = 0; c < n; ++c) {
    for (Eigen::Index r = c + 1; r < n; ++r) {
      out(c, r) = out(r, c);
    }
  }
}

// Wraps the given rows (the Euler angles) of the columns of m from `first` on.
void wrap_rows(MatrixX& m, const std::vector<Eigen::Index>& rows, Eigen::Index first = 0)
{
  // Held in locals: the rare case of a wrap is a call, after which members would be read again.
  const Eigen::Index n = m.rows(), columns = m.cols();
  double* const data = m.data();
  const Eigen::Index* const row = rows.data();
  const std::size_t count = rows.size();
  for (Eigen::Index i = first; i < columns; ++i) {
    double* const column = data + i * n;
    for (std::size_t k = 0; k < count; ++k) {
      column[row[k]] = wrap_angle(column[row[k]]);
    }
  }
}

// Resizes only when the shape changes, so that a steady run allocates nothing.
void shape(MatrixX& m, Eigen::Index rows, Eigen::Index cols)
{
  if (m.rows() != rows || m.cols() != cols) {
    m.resize(rows, cols);
  }
}

void shape(VectorX& v, Eigen::Index size)
{
  if (v.size() != size) {
    v.resize(size);
  }
}

// r^T S^-1 r over the entries of one sensor's block that `used` marks; 0 when there are none.
// Blocks of up to 16 measured entries are solved on the stack.
double block_distance2(const MatrixX& S, const VectorX& r, Eigen::Index offset, Eigen::Index size,
                       const unsigned char* used)
{
  using Small = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 16, 16>;
  using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 16, 1>;
  Eigen::Index k = 0;
  for (Eigen::Index j = 0; j < size; ++j) {
    k += used[j];
  }
  if (k == 0) {
    return 0.0;
  }
  const auto gather = [&](auto& block, auto& v) {
    Eigen::Index a = 0;
    for (Eigen::Index i = 0; i < size; ++i) {
      if (used[i] == 0) {
        continue;
      }
      v(a) = r(offset + i);
      Eigen::Index b = 0;
      for (Eigen::Index j = 0; j < size; ++j) {
        if (used[j] != 0) {
          block(a, b++) = S(offset + i, offset + j);
        }
      }
      ++a;
    }
    return v.dot(block.ldlt().solve(v));
  };
  if (k <= 16) {
    Small block(k, k);
    SmallVector v(k);
    return gather(block, v);
  }
  MatrixX block(k, k);
  VectorX v(k);
  return gather(block, v);
}

}  // namespace

Engine::Engine(const State& state, const IModel& model, double lambda, const VectorX& weights_state,
               const VectorX& weights_covar)
  : _n(static_cast<Eigen::Index>(state.size())),
    _lambda(lambda),
    _wm(weights_state),
    _wc(weights_covar),
    _model_kind(ModelKind::Custom),
    _position(0),
    _orientation(0),
    _velocity(0),
    _angular(0),
    _acceleration(0),
    _layout(state)
{
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    const IField& f = state.field(i);
    FieldSlot slot{FieldKind::Custom, static_cast<Eigen::Index>(f.get_index()),
                   static_cast<Eigen::Index>(f.get_size()), nullptr, VectorX()};
    if (const auto* g = dynamic_cast<const GenericField*>(&f)) {
      slot.kind = FieldKind::Linear;
      if (g->decay_time() > 0.0) {
        _decays.push_back({slot.offset, slot.size, g->decay_time(), g->nominal()});
      }
      if (g->has_bounds()) {
        _bounds.push_back({slot.offset, slot.size, g->lower_bound(), g->upper_bound()});
      }
    } else if (dynamic_cast<const EulerAngleField*>(&f) != nullptr) {
      slot.kind = FieldKind::EulerAngles;
    } else if (dynamic_cast<const AngleAxisField*>(&f) != nullptr && f.get_size() == 3) {
      slot.kind = FieldKind::AngleAxis;
    } else {
      slot.scratch = f.clone();
    }
    slot.value.resize(slot.size);
    if (slot.kind == FieldKind::EulerAngles) {
      for (Eigen::Index j = 0; j < slot.size; ++j) {
        _wrapped.push_back(slot.offset + j);
      }
    }
    _all_additive =
      _all_additive && (slot.kind == FieldKind::Linear || slot.kind == FieldKind::EulerAngles);
    if (slot.kind == FieldKind::AngleAxis) {
      _rotation_fields.push_back(_fields.size());
    }
    _fields.push_back(std::move(slot));
  }

  _rotations_only = std::none_of(_fields.begin(), _fields.end(), [](const FieldSlot& f) {
    return f.kind == FieldKind::Custom;
  });
  const auto at = [&](const char* name) {
    return static_cast<Eigen::Index>(state.field(name).get_index());
  };
  if (dynamic_cast<const PointMass2D*>(&model) != nullptr) {
    _model_kind = ModelKind::PointMass2D;
    _position = at("Position2D");
    _velocity = at("Velocity2D");
  } else if (dynamic_cast<const PointMass3D*>(&model) != nullptr ||
             dynamic_cast<const ZendraFell*>(&model) != nullptr) {
    const bool accelerates = dynamic_cast<const ZendraFell*>(&model) != nullptr;
    _model_kind = accelerates ? ModelKind::AcceleratingRigidBody : ModelKind::RigidBody;
    _position = at("Position3D");
    _orientation = at("Orientation3D");
    _velocity = at("Velocity3D");
    _angular = at("AngularVelocity3D");
    _acceleration = accelerates ? at("Acceleration3D") : 0;
  }
  if (_model_kind != ModelKind::Custom) {
    // The built-in models' noise is dt * Qc (or dt * scale * I): the 1 s value times dt, exactly.
    _unit_noise = model.process_noise_covariance(1.0);
  }

  const Eigen::Index points = 2 * _n + 1;
  shape(_scaled, _n, _n);
  shape(_root, _n, _n);
  shape(_deviations, _n, points);
  shape(_coeff, points);
  shape(_kskt, _n, _n);
  for (VectorX* v : {&_increment, &_correction, &_column}) {
    v->setZero(_n);
  }
  for (MatrixX* m : {&_k1, &_k2, &_k3, &_k4, &_stage}) {
    m->setZero(_n, points);
  }
  _trig.resize(static_cast<std::size_t>(points));
  _rotation_starts.resize(static_cast<std::size_t>(points) * _rotation_fields.size());
  for (FlatStep* s : {&_work, &_last}) {
    shape(s->prev_x, _n);
    shape(s->prev_P, _n, _n);
    shape(s->sigmas, _n, points);
    shape(s->prior_x, _n);
    shape(s->prior_P, _n, _n);
    shape(s->post_x, _n);
    shape(s->post_P, _n, _n);
  }
}

Engine::~Engine() = default;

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

// The derivative of every column of `x` at time t into the columns of `k`. The built-in models'
// kernels work on each column in place; `k` was zeroed when the engine was made, and a built-in
// model writes the same entries every time, so the others stay zero.
void Engine::derivatives(const IModel& model, const MatrixX& x, double t, MatrixX& k)
{
  const Eigen::Index points = x.cols();
  switch (_model_kind) {
    case ModelKind::PointMass2D:
      for (Eigen::Index i = 0; i < points; ++i) {
        kernel::point_mass_2d(&x(_velocity, i), &k(_position, i));
      }
      return;
    case ModelKind::AcceleratingRigidBody:
      for (Eigen::Index i = 0; i < points; ++i) {
        kernel::accelerate(&x(_acceleration, i), &k(_velocity, i));
      }
      [[fallthrough]];
    case ModelKind::RigidBody:
      // An angle's sine and cosine are taken again only when it differs from this column's last
      // one and from the first column's, worked on first. They are all taken before any is used:
      // a value read back just after it is stored stalls the processor.
      for (Eigen::Index i = 0; i < points; ++i) {
        const double* euler = &x(_orientation, i);
        kernel::EulerTrig& trig = _trig[static_cast<std::size_t>(i)];
        if (!trig.holds(euler)) {
          if (i == 0) {
            trig.take(euler);
          } else {
            trig.take(euler, _trig[0]);
          }
        }
      }
      for (Eigen::Index i = 0; i < points; ++i) {
        kernel::rigid_body(_trig[static_cast<std::size_t>(i)], &x(_velocity, i), &x(_angular, i),
                           &k(_position, i), &k(_orientation, i));
      }
      return;
    case ModelKind::Custom:
      for (Eigen::Index i = 0; i < points; ++i) {
        model.f_into(scratch_state(x.col(i)), t, k.col(i));
      }
      return;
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
    memo.pending = seed || !(memo.has_result && std::memcmp(memo.d.data(), d.data(),
                                                            sizeof(double) * 3) == 0);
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
    SensorSlot slot{SensorKind::Custom, &s, offset, s.get_size(), {}, {-1, -1, -1}, {}, nullptr, i,
                    full_offset};
    // The blocks a built-in sensor's prediction reads, checked as its own prediction checks them.
    const auto block = [&](const std::string& field, Eigen::Index needed, bool exact) {
      const IField& f = checked_state_field(state, s.get_name(), field, needed, exact);
      return FieldBlock{static_cast<Eigen::Index>(f.get_index()),
                        static_cast<Eigen::Index>(f.get_size())};
    };
    const auto correct_with = [&](const std::string& field, Eigen::Index size, int i) {
      if (!field.empty()) {
        slot.corrections[i] = block(field, size, true).offset;
      }
    };
    if (const auto* p = dynamic_cast<const PositionSensor*>(&s)) {
      slot.kind = SensorKind::Position;
      slot.fields[0] = block(p->get_state_pos_field(), slot.size, false);
      if (p->has_lever_arm()) {
        slot.fields[1] = block(p->get_state_orientation_field(), 3, true);
        slot.lever_arm = p->get_lever_arm();
      }
      correct_with(p->get_state_bias_field(), slot.size, 0);
    } else if (const auto* o = dynamic_cast<const OrientationSensor*>(&s)) {
      slot.kind = SensorKind::Orientation;
      slot.fields[0] = block(o->get_state_orient_field(), slot.size, true);
    } else if (const auto* e = dynamic_cast<const Encoders*>(&s); e != nullptr && slot.size >= 2) {
      slot.kind = SensorKind::Encoders;
      slot.fields[0] = block(e->get_state_vel_field(), 1, false);
      slot.fields[1] = block(e->get_state_ang_vel_field(), 3, false);
      correct_with(e->get_state_speed_scale_field(), 1, 0);
      correct_with(e->get_state_yaw_rate_scale_field(), 1, 1);
      correct_with(e->get_state_yaw_rate_bias_field(), 1, 2);
      if (e->at_standstill()) {
        // The wheels stand still, and so does the robot: no scale or slip applies.
        std::fill(std::begin(slot.corrections), std::end(slot.corrections), Eigen::Index{-1});
      }
      // A reading that says too little of a scale reads it at its estimate.
      slot.at_mean[0] = e->scale_held(0);
      slot.at_mean[1] = e->scale_held(1);
    } else if (const auto* m = dynamic_cast<const Imu*>(&s); m != nullptr && slot.size >= 6) {
      slot.kind = SensorKind::Imu;
      slot.fields[0] = block(m->get_state_acc_field(), 3, true);
      slot.fields[1] = block(m->get_state_ang_vel_field(), 3, true);
      correct_with(m->get_state_accel_bias_field(), 3, 0);
      correct_with(m->get_state_gyro_bias_field(), 3, 1);
    } else if (const auto* v = dynamic_cast<const VO*>(&s); v != nullptr && slot.size >= 6) {
      slot.kind = SensorKind::VO;
      slot.fields[0] = block(v->get_state_pos_field(), 3, true);
      slot.fields[1] = block(v->get_state_orient_field(), 3, true);
    } else {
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
  const auto field = [&](int i) { return x.segment(s.fields[i].offset, s.fields[i].size); };
  const auto correction = [&](int i) {
    return s.corrections[i] < 0 ? nullptr
                                : (s.at_mean[i] ? _prior_mean : x.data()) + s.corrections[i];
  };
  switch (s.kind) {
    case SensorKind::Position:
      if (s.fields[1].size > 0) {
        kernel::predict_antenna(field(0), field(1), s.lever_arm.data(), out);
      } else {
        kernel::predict_block(field(0), out);
      }
      kernel::add_bias(correction(0), out);
      return;
    case SensorKind::Orientation:
      kernel::predict_block(field(0), out);
      return;
    case SensorKind::Encoders:
      kernel::predict_encoders(field(0), field(1), correction(0), correction(1), correction(2),
                               out);
      return;
    case SensorKind::Imu:
      kernel::predict_imu(field(0), field(1), correction(0), correction(1), out);
      return;
    case SensorKind::VO:
      kernel::predict_pair(field(0), field(1), out);
      return;
    case SensorKind::Custom:
      s.scratch->state_to_measurement(scratch_state(x));
      s.scratch->read_into(out);
      return;
  }
}

// The first entry of a built-in sensor's reading that is an angle: its mean is taken on the
// circle and its differences wrap.
Eigen::Index Engine::first_angle(const SensorSlot& s)
{
  switch (s.kind) {
    case SensorKind::Orientation:
      return 0;
    case SensorKind::VO:
      return 3;
    default:
      return s.size;
  }
}

// The weighted mean of the predicted readings, sensor by sensor.
void Engine::measurement_mean(const Measurement& z)
{
  const MatrixX& columns = _work.z_sigmas;
  for (const SensorSlot& s : _sensors) {
    auto out = _work.z_mean.segment(s.offset, s.size);
    if (s.kind == SensorKind::Custom) {
      _sigma_measurements.resize(static_cast<std::size_t>(columns.cols()), z);
      for (Eigen::Index i = 0; i < columns.cols(); ++i) {
        _z = columns.col(i);
        _sigma_measurements[static_cast<std::size_t>(i)].set_vector(_z);
      }
      s.scratch->save_mean(_sigma_measurements, _wm);
      s.scratch->read_into(out);
      continue;
    }
    // Visual odometry's position and any entries past its six are linear; its angles are not.
    const Eigen::Index first = first_angle(s);
    const Eigen::Index angles = s.kind == SensorKind::VO ? 3 : s.size - first;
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
    if (s.kind == SensorKind::Custom) {
      s.scratch->set_vector(ab);
      *s.scratch -= VectorX(bb);
      s.scratch->read_into(ab);
      continue;
    }
    kernel::add(ab, bb, true);
    kernel::wrap(ab.tail(s.size - first_angle(s)));
  }
}

void Engine::update(const State& state, const MatrixX& covar, const IModel& model,
                    const Measurement& z, double prev_time, double dt)
{
  FlatStep& w = _work;
  const Eigen::Index points = 2 * _n + 1;
  w.prev_time = prev_time;
  w.dt = dt;
  w.cur_time = prev_time + dt;
  state.get_vector_into(w.prev_x);
  w.prev_P = covar;

  // Propagation bounds first, so that a refused interval changes nothing.
  const double h = model.get_integrator_step();
  if (!(std::isfinite(h) && h > 0.0)) {
    check_integrator_step(h, model.get_name());  // names the model only when it throws
  }
  if (dt / h > IModel::kMaxSteps) {
    throw std::invalid_argument("model \"" + model.get_name() + "\": an interval of " +
                                config::format_number(dt) + " s needs more than " +
                                config::format_number(IModel::kMaxSteps) + " steps of " +
                                config::format_number(h) + " s");
  }
  resolve_sensors(state, z);

  // Sigma points along the columns of the lower Cholesky factor of (n + lambda) P.
  _scaled = (static_cast<double>(_n) + _lambda) * covar;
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
        const Eigen::Vector3d d =
          i < _n ? Eigen::Vector3d(_root.col(i).segment<3>(offset))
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

  // The sigma points through the model, in fixed steps with a shorter last one.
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

  // The prior: the weighted mean and the weighted outer products of the deviations, plus noise.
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
  if (_model_kind == ModelKind::Custom) {
    model.add_process_noise(dt, w.prior_P);
  } else {
    w.prior_P += dt * _unit_noise;
  }
  if (_model_kind != ModelKind::Custom) {
    // A decaying field's random walk q drives a Gauss-Markov process: its noise over dt is
    // q tau / 2 (1 - e^(-2 dt / tau)) instead of q dt, which keeps its variance at q tau / 2.
    for (const Decay& d : _decays) {
      const double kept = 0.5 * d.tau * -std::expm1(-2.0 * dt / d.tau);
      for (Eigen::Index j = d.offset; j < d.offset + d.size; ++j) {
        w.prior_P(j, j) += _unit_noise(j, j) * (kept - dt);
      }
    }
  }

  // The populated sensors' predictions of every sigma point, and their mean.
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
  correct(select_entries(z));
}

void Engine::count_gated()
{
  for (std::size_t k = 0; k < _last.positions.size(); ++k) {
    const auto at = static_cast<std::size_t>(_last.positions[k]);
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
  if (!_has_last) {
    return step;
  }
  const FlatStep& r = _last;
  const auto state_of = [&](const VectorX& x) {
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
    step.sensors.push_back({r.measurement.get_sensor(r.positions[k]).get_name(), r.measured[k],
                            last_distance2(k), r.gated[k] == 1, r.weights[k]});
  }
  return step;
}

}  // namespace ukf::detail
