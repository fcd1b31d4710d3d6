#pragma once

// The filter's update on flat storage. The state's layout (which fields lie where and what their
// arithmetic is) and the model are resolved once, when the filter is made; every update then
// works on one vector per sigma point, held as the columns of preallocated matrices, and the
// built-in fields, sensors and models do their arithmetic directly on those columns, through the
// kernels they bind themselves to (binding.hpp). User-defined fields, sensors and models take
// part through their virtual operations on scratch copies: the same results, more slowly. A
// steady run of updates with built-in components allocates nothing.
//
// The update's stages each have their file: propagation.cpp (the sigma points, the model, the
// prior, and the fields' arithmetic), prediction.cpp (the sensors' predictions, their mean and
// covariance), correction.cpp (gates, robust weights, the gain and the posterior) and record.cpp
// (the committed record and the Step made from it); engine.cpp binds the components and runs the
// stages in turn.
#include <memory>
#include <vector>

#include <Eigen/Cholesky>

#include "../binding.hpp"
#include "../kernels.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"
#include "ukf/Step.hpp"
#include "ukf/helpers.hpp"
#include "ukf/models/iModel.hpp"

namespace ukf::detail
{

/// A sensor's gate: its reading is left out of an update when its Mahalanobis distance squared
/// exceeds the chi-square quantile for its measured entries, unless none of the sensor's readings
/// was fused for more than `patience` seconds (after an outage, or a run of readings outside):
/// the gate is then open, and its readings are fused whatever their distance until one falls
/// inside it again.
struct Gate
{
  std::vector<double> quantiles;  // entry k - 1: the quantile for k entries; empty: no gate
  std::vector<double> robust;     // the same for the robust weight's threshold; empty: none
  double patience = 0.0;          // s
  bool open = false;
  bool has_fused = false;
  double last_fused = 0.0;  // filter time of the sensor's last reading fused
};

/// Everything an update produces, flat: the filter's Step is made from it when asked for.
struct FlatStep
{
  double prev_time = 0.0, dt = 0.0, cur_time = 0.0;
  VectorX prev_x;
  MatrixX prev_P;
  MatrixX sigmas;  // the propagated sigma points, one per column
  VectorX prior_x;
  MatrixX prior_P;
  Measurement measurement;  // as the caller gave it
  MatrixX z_sigmas;         // the populated sensors' predictions, one column per sigma point
  VectorX z_mean;
  MatrixX S, C, K;
  VectorX residual;
  VectorX post_x;
  MatrixX post_P;
  // The cross-covariance of the previous posterior and the prior, from the same sigma points:
  // kept only while recording for a smoother (record_cross), empty otherwise.
  MatrixX D;
  // Per compact entry: 1 when it took part in the correction (measured, and its sensor not gated).
  std::vector<unsigned char> used;
  // Per populated sensor, in measurement order: its position in the measurement, its measured
  // entries, r^T S^-1 r over them (NaN for a sensor without a gate: worked out when asked for),
  // and its gate: 0 inside (or none), 1 outside and left out, 2 outside and fused because the
  // gate is open.
  std::vector<int> positions, measured;
  std::vector<double> distance2;
  std::vector<unsigned char> gated;
  // Per populated sensor: the weight of its reading, 1 unless a robust sensor's reading lay
  // beyond its threshold (its block of S, noise included, was then divided by the weight).
  std::vector<double> weights;
  double nis = 0.0;  // r^T S^-1 r over the entries used
  int nis_entries = 0;
};

class Engine
{
public:
  /// Resolves the layout of `state` and the model; neither is kept.
  Engine(const State& state, const IModel& model, double lambda, const VectorX& weights_state,
         const VectorX& weights_covar);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// One predict-and-correct cycle from `state` and `covar` over `dt` seconds from `prev_time`,
  /// with the populated sensors of `z`, into the working record. Throws as Filter::update does;
  /// the committed record is untouched until commit().
  void update(const State& state, const MatrixX& covar, const IModel& model, const Measurement& z,
              double prev_time, double dt);
  /// Gates the sensor at position `position` of the measurement (see Gate); `quantiles` empty
  /// removes its gate.
  void set_gate(int position, std::vector<double> quantiles, double patience);
  /// Makes the sensor at `position` robust with the thresholds `quantiles` (entry k - 1 for k
  /// entries measured); empty: not robust.
  void set_robust(int position, std::vector<double> quantiles);
  /// The gates' memory of their sensors (open, fused, when), three numbers per gate, into `out`;
  /// put back by restore_gates, which is false (and changes nothing) for another number of gates.
  void save_gates(std::vector<double>& out) const;
  bool restore_gates(const std::vector<double>& in);
  /// Makes the working record the last one, taking `z` as its measurement. Allocates nothing.
  void commit(Measurement&& z);
  /// The same, copying `z` over the record's measurement, which keeps its sensor objects.
  void commit(const Measurement& z);
  /// The working record's posterior, for the filter to adopt.
  const VectorX& posterior_state() const { return _work.post_x; }
  const MatrixX& posterior_covar() const { return _work.post_P; }
  /// Whether every populated reading of `z` is finite.
  bool is_finite(const Measurement& z);
  /// Whether each update also keeps D, the cross-covariance a smoother's backward pass needs.
  void record_cross(bool on) { _record_cross = on; }
  bool records_cross() const { return _record_cross; }
  /// x (+) d, or x (-) d when `inverse` (then x's difference from d), field by field, each with
  /// its own arithmetic.
  void displace(Eigen::Ref<VectorX> x, const Eigen::Ref<const VectorX>& d, bool inverse);
  /// Writes a flat state vector into `state`, field by field.
  void write_state(const VectorX& x, State& state);
  /// The last committed update as a Step; an empty Step before the first.
  Step last_step(const State& layout) const;
  bool has_last() const { return _has_last; }
  const FlatStep& last() const { return _last; }
  /// r^T S^-1 r of the last update over the entries of its k-th populated sensor that `used`
  /// marks (its measured ones); 0 when there are none.
  double last_distance2(std::size_t k) const;

private:
  enum class FieldKind { Linear, EulerAngles, AngleAxis, Custom };  // Custom: user-defined
  struct FieldSlot
  {
    FieldKind kind;
    Eigen::Index offset, size;
    std::unique_ptr<IField> scratch;  // a copy of a user-defined field, worked on in place
    VectorX value;                    // the field's block, for set_vector
  };
  // A populated sensor of the update: a built-in one predicted by the kernel it bound itself to,
  // any other through its virtual operations on a copy.
  struct SensorSlot
  {
    const ISensor* sensor = nullptr;
    Eigen::Index offset = 0, size = 0;  // the block in the compact measurement vector
    SensorKernel kernel;                // kernel.predict null: user-defined
    std::unique_ptr<ISensor> scratch;   // a copy of a user-defined sensor
    int position = 0;                   // in the measurement
    Eigen::Index full_offset = 0;       // of its block in the measurement's full layout
  };

  void displace_field(FieldSlot& f, Eigen::Ref<VectorX> xb, const Eigen::Ref<const VectorX>& db,
                      bool inverse);
  void start_rotations(const MatrixX& x);
  void displace_from_start(Eigen::Index column, const Eigen::Ref<const VectorX>& start,
                           const Eigen::Ref<const VectorX>& d, Eigen::Ref<VectorX> out);
  void compose_rotations(MatrixX& out, const MatrixX& k, double scale, bool seed);
  void state_mean(const MatrixX& sigmas, VectorX& mean);
  void state_difference(Eigen::Ref<VectorX> a, const VectorX& b);
  void derivatives(const IModel& model, const MatrixX& x, double t, MatrixX& k);
  void rk4_step(const IModel& model, MatrixX& x, double t0, double h);
  // The update's stages, in turn.
  void spread_sigma_points();
  void propagate(const IModel& model, double prev_time, double dt, double h);
  void form_prior(const IModel& model, double dt);
  void predict_measurements(const Measurement& z);
  void resolve_sensors(const State& state, const Measurement& z);
  void swap_records();
  /// Moves each gate on with the record just committed: when its sensor was last fused, and
  /// whether the gate is open.
  void count_gated();
  /// Which entries the correction uses, each sensor's distance and gate; true when any entry is
  /// left out.
  bool select_entries(const Measurement& z);
  void reweigh(std::size_t k, double threshold2, const unsigned char* used);
  /// The gain, residual and posterior of the prior in _work, over the entries selected.
  void correct(bool left_out);
  void predict(const SensorSlot& s, const Eigen::Ref<const VectorX>& x,
               Eigen::Ref<VectorX> z_column);
  void measurement_mean(const Measurement& z);
  void measurement_difference(Eigen::Ref<VectorX> a, const Eigen::Ref<const VectorX>& b);
  State& scratch_state(const Eigen::Ref<const VectorX>& x);
  std::vector<State>& scratch_states(const MatrixX& sigmas);

  Eigen::Index _n;
  double _lambda;
  VectorX _wm, _wc;
  std::vector<FieldSlot> _fields;
  bool _all_additive = true;           // only generic and Euler-angle fields
  std::vector<Eigen::Index> _wrapped;  // the entries of the Euler-angle fields
  // The generic fields that decay towards a nominal value between updates, and those whose
  // estimate is held within bounds.
  struct Decay
  {
    Eigen::Index offset, size;
    double tau;
    VectorX nominal;
  };
  struct Bounds
  {
    Eigen::Index offset, size;
    double low, high;
  };
  std::vector<Decay> _decays;
  std::vector<Bounds> _bounds;
  ModelKernel _model;   // _model.derivatives null: a user-defined model
  MatrixX _unit_noise;  // a built-in model's process noise for an interval of 1 s
  std::vector<SensorSlot> _sensors;
  State _layout;  // a state of the filter's layout, for the user-defined components

  // Scratch space, sized once and reused.
  MatrixX _scaled, _root, _spread, _deviations, _z_deviations, _noise, _kt, _ks, _kskt;
  MatrixX _k1, _k2, _k3, _k4, _stage;  // Runge-Kutta stages of all sigma points
  // A Runge-Kutta step's rotations: per sigma point and rotation field, the step's start and the
  // last displacement composed onto it with its result.
  // A column's start may be seeded by the composition that made its rotation (the spread of the
  // sigma points, the step before), keyed by the rotation vector it gave.
  struct RotationMemo
  {
    RotationStart start;
    Eigen::Vector3d d, result;
    bool has_result = false;
    RotationStart seed;
    Eigen::Vector3d seeded;
    bool has_seed = false;
    // compose_rotations()'s work between its passes: whether the column composes anew, and the
    // composed quaternion with the norm of its vector part (its square first).
    bool pending = false;
    Quat q;
    double n = 0.0;
  };
  std::vector<std::size_t> _rotation_fields;  // positions in _fields of the rotation fields
  std::vector<RotationMemo> _rotation_starts;
  bool _rotations_only = false;  // the fields beyond generic and Euler-angle ones are rotations
  const double* _prior_mean = nullptr;  // the update's prior mean, for corrections read at it
  struct LastComposition
  {
    Eigen::Vector3d r, d, result;
    bool inverse = false, valid = false;
  };
  LastComposition _last_composition;  // the last rotation composed by displace()
  // The last rotation vectors displace() turned into quaternions, as the rotation displaced and
  // as the displacement: a sigma point's spread starts from one mean, and a deviation takes one
  // mean away from every point.
  struct QuaternionOf
  {
    Eigen::Vector3d r;
    Quat q;
    bool valid = false;
    const Quat& of(const Eigen::Ref<const VectorX>& v);
  };
  QuaternionOf _displaced, _displacement;
  VectorX _z, _increment, _correction, _column, _nis_r, _nis_solved;
  VectorX _coeff;   // a weight per sigma point, for the sums of outer products
  MatrixX _s_used;  // S with the left-out entries decoupled
  Eigen::LLT<MatrixX> _llt;
  Eigen::LDLT<MatrixX> _ldlt;
  std::vector<State> _sigma_states;
  std::vector<Measurement> _sigma_measurements;

  std::vector<Gate> _gates;  // per sensor position; shorter when the last sensors have none
  FlatStep _work, _last;
  bool _has_last = false;
  bool _record_cross = false;
};

}  // namespace ukf::detail
