/*
 * Resolves the state's layout and the model once, then runs each update through its stages. The
 * constructor tags each field by the kernel it binds to, collects decays, bounds, wrapped Euler
 * entries and rotation fields, and sizes scratch space for 2n + 1 sigma points. update stores the
 * times and previous state, then checks the integrator step and step count. Only then does it
 * resolve sensors and run spreading, propagation, prior, prediction and correction, in that order.
 */
#include "engine.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "flat.hpp"

namespace ukf::detail
{

Engine::Engine(const State& state, const IModel& model, double lambda, const VectorX& weights_state,
               const VectorX& weights_covar)
  : _n(static_cast<Eigen::Index>(state.size())),
    _lambda(lambda),
    _wm(weights_state),
    _wc(weights_covar),
    _layout(state)
{
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    const IField& f = state.field(i);
    // Each slot starts as Custom; it keeps that kind only when bind_kernel fails, and then works
    // on a clone of the field.
    FieldSlot slot{FieldKind::Custom, static_cast<Eigen::Index>(f.get_index()),
                   static_cast<Eigen::Index>(f.get_size()), nullptr, VectorX()};
    FieldKernel bound;
    if (f.bind_kernel(bound)) {
      switch (bound.arithmetic) {
        case FieldArithmetic::Linear:
          slot.kind = FieldKind::Linear;
          break;
        case FieldArithmetic::EulerAngles:
          slot.kind = FieldKind::EulerAngles;
          break;
        case FieldArithmetic::AngleAxis:
          slot.kind = FieldKind::AngleAxis;
          break;
      }
      // Only a positive decay time registers a decay, and only a bounded kernel registers bounds,
      // which correct() later clamps the posterior to.
      if (bound.decay_time > 0.0) {
        _decays.push_back({slot.offset, slot.size, bound.decay_time, bound.nominal});
      }
      if (bound.bounded) {
        _bounds.push_back({slot.offset, slot.size, bound.low, bound.high});
      }
    } else {
      slot.scratch = f.clone();
    }
    slot.value.resize(slot.size);
    if (slot.kind == FieldKind::EulerAngles) {
      for (Eigen::Index j = 0; j < slot.size; ++j) {
        _wrapped.push_back(slot.offset + j);
      }
    }
    // A single AngleAxis or Custom field makes _all_additive false for good.
    _all_additive =
      _all_additive && (slot.kind == FieldKind::Linear || slot.kind == FieldKind::EulerAngles);
    if (slot.kind == FieldKind::AngleAxis) {
      _rotation_fields.push_back(_fields.size());
    }
    _fields.push_back(std::move(slot));
  }

  // True when no field is Custom, so every non-additive field is an angle-axis rotation.
  _rotations_only = std::none_of(_fields.begin(), _fields.end(),
                                 [](const FieldSlot& f) { return f.kind == FieldKind::Custom; });
  // A model that does not bind leaves _unit_noise empty.
  if (model.bind_kernel(state, _model)) {
    // The built-in models' noise is dt * Qc (or dt * scale * I): the 1 s value times dt, exactly.
    _unit_noise = model.process_noise_covariance(1.0);
  }

  // For n = 6 this gives 13 sigma points, the column count of every per-point matrix below.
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
  _model.trig.resize(static_cast<std::size_t>(points));
  // One memo per sigma point and rotation field: 13 points and 2 rotation fields give 26.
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

void Engine::update(const State& state, const MatrixX& covar, const IModel& model,
                    const Measurement& z, double prev_time, double dt)
{
  FlatStep& w = _work;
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
  // The number of integrator steps, dt / h, must not exceed the model's limit; the check comes
  // before any stage writes propagated values.
  if (dt / h > IModel::kMaxSteps) {
    throw std::invalid_argument("model \"" + model.get_name() + "\": an interval of " +
                                config::format_number(dt) + " s needs more than " +
                                config::format_number(IModel::kMaxSteps) + " steps of " +
                                config::format_number(h) + " s");
  }
  resolve_sensors(state, z);

  spread_sigma_points();
  propagate(model, prev_time, dt, h);
  form_prior(model, dt);
  predict_measurements(z);
  // select_entries runs first: it marks used entries and may divide blocks of S by robust weights,
  // and its result tells correct() to decouple left-out entries.
  correct(select_entries(z));
}

}  // namespace ukf::detail
