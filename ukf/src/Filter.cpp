/*
 * Builds the unscented Kalman filter from a JSON configuration or from given parts, checks it, and
 * runs updates through an engine that does the sigma-point prediction and correction. Construction
 * sets state, covariance, model, empty measurement and alpha, beta and kappa, then
 * calculate_weights, validate and bind run in that order: validate checks lambda and the weights,
 * and bind hands them to the engine. Each update computes into the engine's scratch and writes the
 * state, covariance and clock only once the posterior is finite, then commits the measurement.
 * Gates, robust thresholds, last-update diagnostics and checkpoints all go through the engine.
 */
#include "ukf/Filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/Eigenvalues>

#include "engine/engine.hpp"
#include "ukf/DetailedError.hpp"
#include "ukf/factories.hpp"

namespace ukf
{

namespace
{

const char* const kCovarianceSizeMessage =
  "Invalid config: Covariance matrix size does not match state vector size";

std::string fmt(double v) { return config::format_number(v); }

// What keeps `p` from being a covariance: "has an entry that is not finite", "is not symmetric"
// or "has a negative eigenvalue (...)"; empty when it is finite, symmetric and positive
// semi-definite, to the tolerances of its largest entry.
std::string covariance_fault(const MatrixX& p)
{
  // Non-finite entries are reported first, so the symmetry and eigenvalue tests below only ever
  // see finite numbers.
  if (!p.allFinite()) {
    return "has an entry that is not finite";
  }
  // A 0 x 0 matrix, the covariance of a state with no fields, passes; maxCoeff below would have
  // nothing to read.
  if (p.size() == 0) {
    return {};
  }
  // Both tolerances grow with the largest absolute entry but never go below their base values:
  // with a largest entry of 1e6, asymmetry up to 1e-3 and an eigenvalue down to -1e-6 still pass;
  // with all entries under 1 the limits are 1e-9 and -1e-12.
  const double scale = std::max(1.0, p.cwiseAbs().maxCoeff());
  if ((p - p.transpose()).cwiseAbs().maxCoeff() > 1e-9 * scale) {
    return "is not symmetric";
  }
  // Only eigenvalues are computed; Eigen's self-adjoint solver reads only one triangle, which is
  // why symmetry is checked separately above.
  const Eigen::SelfAdjointEigenSolver<MatrixX> solver(p, Eigen::EigenvaluesOnly);
  if (solver.eigenvalues().minCoeff() < -1e-12 * scale) {
    return "has a negative eigenvalue (" + fmt(solver.eigenvalues().minCoeff()) + ")";
  }
  return {};
}

}  // namespace

Filter::Filter()
  : _prev_time(0.0),
    _t_offset(0.0),
    _prev_time_initialized(false),
    _alpha(1.0),
    _beta(2.0),
    _kappa(0.0),
    _lambda(0.0)
{
}

// Copies the parts into a default-constructed filter; the size check comes before the weights so a
// mismatch gets the covariance-size message, and then calculate_weights, validate and bind run in
// the order each needs.
Filter::Filter(const State& initial_state, const MatrixX& initial_covar,
               std::unique_ptr<IModel> model, Measurement& empty_measurement, double alpha,
               double beta, double kappa)
  : Filter()
{
  _state = initial_state;
  _covar = initial_covar;
  _model = std::move(model);
  _empty_measurement = empty_measurement;
  _alpha = alpha;
  _beta = beta;
  _kappa = kappa;
  if (_covar.rows() != static_cast<Eigen::Index>(_state.size()) ||
      _covar.cols() != static_cast<Eigen::Index>(_state.size())) {
    throw DetailedError(kCovarianceSizeMessage,
                        "the initial covariance is " + std::to_string(_covar.rows()) + " x " +
                          std::to_string(_covar.cols()) + ", the state has " +
                          config::entries(_state.size()));
  }
  calculate_weights();
  validate();
  bind();
}

// Loads the file and hands its JSON to the constructor below.
Filter::Filter(const std::string& config_file_path) : Filter(config::load_file(config_file_path)) {}

Filter::Filter(const json& config) : Filter()
{
  const std::string top = "the configuration";
  _state = create_state_from_json(config::require(config, "initial_state", top));
  const json& covariance = config::require(config, "initial_covariance", top);
  const std::size_t n = _state.size();
  if (!covariance.is_array()) {
    config::to_matrix(covariance, "\"initial_covariance\"");  // names what it got instead
  }
  // Only the row count and the first row's length are compared with n here; a 6-entry state with
  // six rows of 5, for example, reports "6 rows of 5". The other rows' lengths are left to
  // to_matrix.
  if (covariance.size() != n || (n > 0 && covariance[0].size() != n)) {
    throw DetailedError(
      kCovarianceSizeMessage,
      "\"initial_covariance\" has " + std::to_string(covariance.size()) + " rows" +
      (covariance.empty() || !covariance[0].is_array()
         ? std::string()
         : " of " + std::to_string(covariance[0].size())) +
      ", the state has " + config::entries(n) + " (the sizes of its fields summed)");
  }
  _covar = config::to_matrix(covariance, "\"initial_covariance\"");
  _model = create_model_from_json(config::require(config, "model", top));
  _empty_measurement = create_measurement_from_json(config::require(config, "measurement", top));
  const json& tuning = config::require(config, "filter", top);
  _alpha = config::read_number(tuning, "alpha", "\"filter\"");
  _beta = config::read_number(tuning, "beta", "\"filter\"");
  _kappa = config::read_number(tuning, "kappa", "\"filter\"");
  calculate_weights();
  validate();
  bind();
  // Gates and robust thresholds are stored in the engine, so they are read only after bind has
  // created it.
  read_gates(config::require(config, "measurement", top));
}

void Filter::read_gates(const json& measurement)
{
  // Sensor i of the configuration is paired with sensor i of the empty measurement, so the
  // measurement must keep the configuration's order.
  const json& sensors = measurement.at("sensors");
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const json& sensor = sensors[i];
    const std::string name = _empty_measurement.get_sensor(static_cast<int>(i)).get_name();
    const std::string where = "sensor \"" + name + "\"";
    if (sensor.contains("robust")) {
      const double p = config::read_number(sensor, "robust", where);
      // Written as a negated range test so that NaN, for which every comparison is false, is
      // rejected too.
      if (!(p > 0.0 && p < 1.0)) {
        throw std::runtime_error("Invalid config: \"robust\" of " + where +
                                 " must be a probability between 0 and 1 (for example 0.99); got " +
                                 fmt(p));
      }
      set_robust(name, p);
    }
    // A sensor with neither key keeps no gate. "robust" alone is allowed, "gate_patience" without
    // "gate" is an error, and "gate" without patience uses kGatePatience.
    if (!sensor.contains("gate") && !sensor.contains("gate_patience")) {
      continue;
    }
    if (!sensor.contains("gate")) {
      throw std::runtime_error("Invalid config: " + where + " has \"gate_patience\" but no \"gate\"");
    }
    const double p = config::read_number(sensor, "gate", where);
    if (!(p > 0.0 && p < 1.0)) {
      throw std::runtime_error("Invalid config: \"gate\" of " + where +
                               " must be a probability between 0 and 1 (for example 0.999); got " +
                               fmt(p));
    }
    double patience = kGatePatience;
    if (sensor.contains("gate_patience")) {
      patience = config::read_number(sensor, "gate_patience", where);
      if (!(std::isfinite(patience) && patience >= 0.0)) {
        throw std::runtime_error("Invalid config: \"gate_patience\" of " + where +
                                 " must be a number of seconds, 0 or more; got " + fmt(patience));
      }
    }
    set_gate(name, p, patience);
  }
}

void Filter::bind()
{
  // The engine is given lambda and the weights, so bind must come after calculate_weights and
  // validate.
  _engine = std::make_unique<detail::Engine>(_state, *_model, _lambda, _weights_state,
                                             _weights_covar);
}

// A default-constructed filter has no engine and gives an empty Step.
Step Filter::get_last_step() const { return _engine ? _engine->last_step(_state) : Step(); }

namespace
{
// Shared empty values let the getters below return references even before any update or without an
// engine.
const VectorX kNoResidual;
const MatrixX kNoCovar;
}  // namespace

const VectorX& Filter::last_residual() const
{
  return _engine && _engine->has_last() ? _engine->last().residual : kNoResidual;
}

const MatrixX& Filter::last_innovation_covar() const
{
  return _engine && _engine->has_last() ? _engine->last().S : kNoCovar;
}

double Filter::last_nis() const
{
  return _engine && _engine->has_last() ? _engine->last().nis : 0.0;
}

int Filter::last_nis_entries() const
{
  return _engine && _engine->has_last() ? _engine->last().nis_entries : 0;
}

// `sensor` is a position in the measurement; r.positions lists the positions that took part in the
// last update, and a sensor absent from it, or no update yet, gives NaN.
double Filter::last_distance2(int sensor) const
{
  if (_engine && _engine->has_last()) {
    const detail::FlatStep& r = _engine->last();
    for (std::size_t k = 0; k < r.positions.size(); ++k) {
      if (r.positions[k] == sensor) {
        return _engine->last_distance2(k);
      }
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

bool Filter::last_gated(int sensor) const
{
  if (_engine && _engine->has_last()) {
    const detail::FlatStep& r = _engine->last();
    for (std::size_t k = 0; k < r.positions.size(); ++k) {
      if (r.positions[k] == sensor) {
        // The gated flag is stored as an integer; only the value 1 counts as gated.
        return r.gated[k] == 1;
      }
    }
  }
  return false;
}

double Filter::last_weight(int sensor) const
{
  if (_engine && _engine->has_last()) {
    const detail::FlatStep& r = _engine->last();
    for (std::size_t k = 0; k < r.positions.size(); ++k) {
      if (r.positions[k] == sensor) {
        return r.weights[k];
      }
    }
  }
  // A sensor that did not take part, or a filter with no update yet, reports the full weight of 1.
  return 1.0;
}

namespace
{
// The chi-square quantiles at `probability` for 1 to `size` degrees of freedom, and the sensor's
// position in `m`.
std::vector<double> quantiles_of(const Measurement& m, const std::string& sensor,
                                 double probability, int& position)
{
  // The position is found by comparing addresses, walking get_sensor(position) from 0 until it
  // returns the same sensor object that was found by name.
  const ISensor& s = m.get_sensor(sensor);
  position = 0;
  while (&m.get_sensor(position) != &s) {
    ++position;
  }
  std::vector<double> quantiles;
  // One quantile per possible number of entries: a 3-entry sensor at probability 0.999 gets those
  // for 1, 2 and 3 degrees of freedom.
  for (int k = 1; k <= s.get_size(); ++k) {
    quantiles.push_back(chi_square_quantile(probability, k));
  }
  return quantiles;
}
}  // namespace

void Filter::set_robust(const std::string& sensor, double probability)
{
  // The negated test rejects NaN as well as values outside (0, 1).
  if (!(probability > 0.0 && probability < 1.0)) {
    throw std::invalid_argument("sensor \"" + sensor +
                                "\": a robust threshold is a probability in (0, 1), got " +
                                fmt(probability));
  }
  int position = 0;
  std::vector<double> quantiles = quantiles_of(_empty_measurement, sensor, probability, position);
  _engine->set_robust(position, std::move(quantiles));
}

void Filter::set_gate(const std::string& sensor, double probability, double patience)
{
  if (!(probability > 0.0 && probability < 1.0)) {
    throw std::invalid_argument("sensor \"" + sensor + "\": a gate is a probability in (0, 1), got " +
                                fmt(probability));
  }
  // Patience must be a finite number of seconds, 0 included; the negated test also rejects NaN.
  if (!(std::isfinite(patience) && patience >= 0.0)) {
    throw std::invalid_argument("sensor \"" + sensor +
                                "\": a gate's patience is a number of seconds, 0 or more, got " +
                                fmt(patience));
  }
  int position = 0;
  std::vector<double> quantiles = quantiles_of(_empty_measurement, sensor, probability, position);
  _engine->set_gate(position, std::move(quantiles), patience);
}

const Measurement& Filter::last_measurement() const
{
  return _engine && _engine->has_last() ? _engine->last().measurement : _empty_measurement;
}

// Defaulted here, where engine.hpp makes detail::Engine a complete type, as destroying its
// unique_ptr requires.
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

void Filter::calculate_weights()
{
  // lambda = alpha^2 (n + kappa) - n. Example: n = 6, alpha = 1, beta = 2, kappa = 0 give lambda =
  // 0, so the centre point has mean weight 0 and covariance weight 2, and each of the other 12
  // points has 1/12.
  const auto n = static_cast<double>(_state.size());
  const auto points = static_cast<Eigen::Index>(2 * _state.size() + 1);
  _weights_state.resize(points);
  _weights_covar.resize(points);
  _lambda = std::pow(_alpha, 2) * (n + _kappa) - n;
  _weights_state(0) = _lambda / (n + _lambda);
  _weights_covar(0) = _lambda / (n + _lambda) + (1 - std::pow(_alpha, 2) + _beta);
  for (Eigen::Index i = 1; i < points; ++i) {
    _weights_state(i) = 1 / (2 * (n + _lambda));
    _weights_covar(i) = 1 / (2 * (n + _lambda));
  }
}

void Filter::validate()
{
  const auto n = static_cast<Eigen::Index>(_state.size());
  if (!(std::isfinite(_alpha) && std::isfinite(_beta) && std::isfinite(_kappa))) {
    throw std::runtime_error(
      "Invalid config: \"alpha\", \"beta\" and \"kappa\" of \"filter\" "
      "must be finite (got " +
      fmt(_alpha) + ", " + fmt(_beta) + ", " + fmt(_kappa) + ")");
  }
  // n + lambda must be positive, and the negated form also catches NaN. Example: a state with no
  // fields and kappa = 0 gives n + lambda = 0 and is rejected here.
  if (!(static_cast<double>(n) + _lambda > 0.0) || !_weights_state.allFinite() ||
      !_weights_covar.allFinite()) {
    throw std::runtime_error("Invalid config: \"alpha\" " + fmt(_alpha) + " and \"kappa\" " +
                             fmt(_kappa) +
                             " give n + lambda = " + fmt(static_cast<double>(n) + _lambda) +
                             " for n = " + std::to_string(n) + "; it must be positive");
  }
  const std::string fault = covariance_fault(_covar);
  if (!fault.empty()) {
    throw std::runtime_error("Invalid config: \"initial_covariance\" " + fault);
  }
  if (!_model) {
    throw std::runtime_error("Invalid config: the filter has no model");
  }
  const std::string model = "Invalid config: model \"" + _model->get_name() + "\"";
  // Every field the model asks for must exist under that name with exactly the requested size.
  for (const FieldRequirement& r : _model->required_fields()) {
    const IField* found = _state.find_field(r.name);
    if (found == nullptr) {
      throw std::runtime_error(model + " needs the state field \"" + r.name + "\" (" +
                               config::entries(r.size) + "), which is missing");
    }
    if (found->get_size() != r.size) {
      throw std::runtime_error(model + " needs the state field \"" + r.name + "\" with " +
                               config::entries(r.size) + ", it has " +
                               std::to_string(found->get_size()));
    }
  }
  // Only models built on detail::ModelBase are fitted to the state; other models are used as
  // given.
  if (auto* built_in = dynamic_cast<detail::ModelBase*>(_model.get())) {
    built_in->fit_to_state(_state);
  }
  // The process noise at dt 0 and the derivative at time 0 are probed once, so a model whose sizes
  // do not match the state fails at construction rather than at the first update.
  const MatrixX noise = _model->process_noise_covariance(0.0);
  if (noise.rows() != n || noise.cols() != n) {
    throw std::runtime_error(model + " has a process noise of " + std::to_string(noise.rows()) +
                             " x " + std::to_string(noise.cols()) + " for a state of size " +
                             std::to_string(n));
  }
  const VectorX derivative = _model->f(_state, 0.0);
  if (derivative.size() != n) {
    throw std::runtime_error(model + " gives a derivative of " + config::entries(derivative.size()) +
                             " for a state of size " + std::to_string(n));
  }
}

void Filter::set_estimate(const VectorX& state, const MatrixX& covar)
{
  const auto n = static_cast<Eigen::Index>(_state.size());
  const std::string what = "Filter::set_estimate: ";
  // Sizes are checked before values, and covariance_fault then applies the same finite, symmetric,
  // positive semi-definite test as construction; nothing is written unless every check passes.
  if (state.size() != n || covar.rows() != n || covar.cols() != n) {
    throw std::invalid_argument(what + "a state of " + config::entries(state.size()) +
                                " and a covariance of " + std::to_string(covar.rows()) +
                                " x " + std::to_string(covar.cols()) + " for a state of size " +
                                std::to_string(n));
  }
  if (!state.allFinite() || !covar.allFinite()) {
    throw std::invalid_argument(what + "the state or its covariance has a value that is not finite");
  }
  const std::string fault = covariance_fault(covar);
  if (!fault.empty()) {
    throw std::invalid_argument(what + "the covariance " + fault);
  }
  _state.set_vector(state);
  // Only the estimate changes: the clock and the engine's gates stay, so the next update still
  // predicts forward from the last update's time.
  _covar = covar;
}

void Filter::save(Checkpoint& into) const
{
  _state.get_vector_into(into.state);
  into.covar = _covar;
  into.prev_time = _prev_time;
  into.t_offset = _t_offset;
  into.started = _prev_time_initialized;
  // A default-constructed filter has no engine, so its checkpoint carries no gates.
  if (_engine) {
    _engine->save_gates(into.gates);
  } else {
    into.gates.clear();
  }
}

void Filter::restore(const Checkpoint& from)
{
  const auto n = static_cast<Eigen::Index>(_state.size());
  // The size check comes before any member is written; the state, covariance and clock change only
  // after restore_gates accepts the checkpoint's gates.
  if (from.state.size() != n || from.covar.rows() != n || from.covar.cols() != n) {
    throw std::invalid_argument("Filter::restore: a checkpoint of a state of " +
                                config::entries(static_cast<std::size_t>(from.state.size())) + " for a state of size " +
                                std::to_string(n));
  }
  if (!_engine || !_engine->restore_gates(from.gates)) {
    throw std::invalid_argument("Filter::restore: a checkpoint of " +
                                std::to_string(from.gates.size() / 3) +
                                " gates for a filter of another configuration");
  }
  _state.set_vector(from.state);
  _covar = from.covar;
  _prev_time = from.prev_time;
  _t_offset = from.t_offset;
  _prev_time_initialized = from.started;
}

void Filter::keep_cross_covariance(bool on)
{
  if (!_engine) {
    throw std::logic_error("Filter::keep_cross_covariance: a default-constructed filter has no "
                           "updates to keep it of");
  }
  _engine->record_cross(on);
}

bool Filter::keeps_cross_covariance() const { return _engine && _engine->records_cross(); }

void Filter::update(Measurement&& measurement, double t)
{
  // The measurement is committed to the engine only after predict_and_correct returns, so an
  // update that throws leaves no record of itself.
  predict_and_correct(measurement, t);
  _engine->commit(std::move(measurement));
}

void Filter::update(const Measurement& measurement, double t)
{
  predict_and_correct(measurement, t);
  _engine->commit(measurement);
}

void Filter::predict(double t, VectorX& state, MatrixX& covar) const
{
  if (!_model) {
    throw std::logic_error("Filter::predict: a default-constructed filter cannot predict");
  }
  if (!std::isfinite(t)) {
    throw std::invalid_argument("Filter::predict: the time " + fmt(t) + " s is not finite");
  }
  // Before the first update there is no clock to measure against, so the current estimate is
  // returned as it is.
  if (!_prev_time_initialized) {
    state = _state.get_vector();
    covar = _covar;
    return;
  }
  // t becomes filter time through the offset fixed at the first update; a time equal to the last
  // update's is allowed and predicts over dt 0.
  const double time = t - _t_offset;
  if (!std::isfinite(time) || time < _prev_time) {
    throw std::invalid_argument("Filter::predict: the time " + fmt(t) + " s is earlier than the "
                                "last update's (" + fmt(_prev_time + _t_offset) + " s)");
  }
  // The engine's scratch is rewritten by every update; only a commit changes the filter.
  _engine->update(_state, _covar, *_model, _empty_measurement, _prev_time, time - _prev_time);
  state = _engine->posterior_state();
  covar = _engine->posterior_covar();
}

void Filter::predict_and_correct(const Measurement& measurement, double t)
{
  if (!_model) {
    throw std::logic_error("Filter::update: a default-constructed filter cannot be updated");
  }
  if (!std::isfinite(t)) {
    throw std::invalid_argument("Filter::update: the time " + fmt(t) + " s is not finite");
  }
  // The measurement must have the filter's shape, the same number of sensors and the same full
  // size, as one from the filter's empty measurement has.
  if (measurement.number_of_sensors() != _empty_measurement.number_of_sensors() ||
      measurement.size_full() != _empty_measurement.size_full()) {
    throw std::invalid_argument(
      "Filter::update: the measurement has " + std::to_string(measurement.number_of_sensors()) +
      " sensors of full size " + std::to_string(measurement.size_full()) + ", the filter's " +
      std::to_string(_empty_measurement.number_of_sensors()) + " of full size " +
      std::to_string(_empty_measurement.size_full()));
  }
  if (!_engine->is_finite(measurement)) {
    throw std::invalid_argument("Filter::update: the measurement has a value that is not finite");
  }
  // The clock: the first update defines the offset and happens at filter time 0.
  const double t_offset = _prev_time_initialized ? _t_offset : t;
  const double prev_time = _prev_time_initialized ? _prev_time : 0.0;
  const double time = t - t_offset;
  if (!std::isfinite(time) || time < prev_time) {
    throw std::invalid_argument("Filter::update: the time " + fmt(t) + " s (filter time " +
                                fmt(time) + " s) is earlier than the previous update's (" +
                                fmt(prev_time + t_offset) + " s)");
  }

  _engine->update(_state, _covar, *_model, measurement, prev_time, time - prev_time);
  const VectorX& x = _engine->posterior_state();
  const MatrixX& p = _engine->posterior_covar();
  // A non-finite posterior is rejected here, before anything is written, so the filter keeps its
  // previous estimate and clock.
  if (!x.allFinite() || !p.allFinite()) {
    throw std::runtime_error("Filter::update at " + fmt(t) +
                             " s: the posterior is not finite; the update is rejected and the "
                             "filter keeps its previous estimate");
  }

  // The commit: nothing above changed the filter.
  _engine->write_state(x, _state);
  _covar = p;
  _prev_time = time;
  _t_offset = t_offset;
  _prev_time_initialized = true;
}

// The NIS is r' S^-1 r, solved with an LDLT factorisation rather than an explicit inverse; a
// non-empty used_entries mask restricts r and S to the entries marked true.
double normalised_innovation_squared(const Step& step)
{
  const VectorX r = step.residual.get_vector();
  const MatrixX& s = step.predicted_measurement_covar;
  if (r.size() == 0) {
    return 0.0;
  }
  if (s.rows() != r.size() || s.cols() != r.size() ||
      (!step.used_entries.empty() && step.used_entries.size() != static_cast<std::size_t>(r.size()))) {
    throw std::invalid_argument("normalised_innovation_squared: a residual of " +
                                config::entries(r.size()) + " for an innovation covariance "
                                "of " + std::to_string(s.rows()) + " x " +
                                std::to_string(s.cols()) + " and " +
                                config::entries(step.used_entries.size()) + " marked used");
  }
  if (step.used_entries.empty()) {
    return r.dot(s.ldlt().solve(r));
  }
  // Example: a 3-entry residual with mask {true, false, true} keeps entries 0 and 2 and the 2 x 2
  // block of S at rows and columns 0 and 2.
  std::vector<Eigen::Index> used;
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    if (step.used_entries[static_cast<std::size_t>(i)]) {
      used.push_back(i);
    }
  }
  const auto k = static_cast<Eigen::Index>(used.size());
  VectorX ru(k);
  MatrixX su(k, k);
  for (Eigen::Index a = 0; a < k; ++a) {
    ru(a) = r(used[a]);
    for (Eigen::Index b = 0; b < k; ++b) {
      su(a, b) = s(used[a], used[b]);
    }
  }
  // A mask with nothing marked gives 0.
  return k == 0 ? 0.0 : ru.dot(su.ldlt().solve(ru));
}

int used_entry_count(const Step& step)
{
  // An empty mask means that every residual entry was used.
  if (step.used_entries.empty()) {
    return static_cast<int>(step.residual.size());
  }
  return static_cast<int>(std::count(step.used_entries.begin(), step.used_entries.end(), true));
}

}  // namespace ukf
