#pragma once

// How a built-in field, sensor or model binds itself to its kernel for the filter's engine.
//
// The engine works on one flat vector per sigma point. When a filter is made (a field, a model)
// or an update starts (a sensor), it asks each component for its binding: a built-in answers with
// the offsets of the state's blocks it reads and the function that does its arithmetic on them; a
// user-defined component has none and takes part through its virtual operations instead.
//
// Adding a built-in is: its class, its kernel in kernels.hpp, its bind_kernel() and its factory
// row. The engine itself does not change.
#include <string>
#include <vector>

#include <Eigen/Core>

#include "kernels.hpp"
#include "ukf/helpers.hpp"

namespace ukf
{
class State;
}

namespace ukf::detail
{

/// A run of entries of the flat state vector.
struct StateBlock
{
  Eigen::Index offset = 0, size = 0;
};

/// The arithmetic a built-in field's entries follow: added, added and wrapped into [-pi, pi), or
/// composed as a rotation vector.
enum class FieldArithmetic { Linear, EulerAngles, AngleAxis };

/// A built-in field's binding.
struct FieldKernel
{
  FieldArithmetic arithmetic = FieldArithmetic::Linear;
  /// A first-order Gauss-Markov decay towards `nominal` with this time constant (s); 0 for none.
  double decay_time = 0.0;
  VectorX nominal;
  /// The estimate held within [low, high] after each correction.
  bool bounded = false;
  double low = 0.0, high = 0.0;
};

/// A built-in sensor's binding: where its prediction reads the state and how it forms its reading.
struct SensorKernel
{
  /// Writes the reading predicted from the flat state `x` into `out` (the sensor's block). A
  /// correction read at the mean (at_mean) reads `mean` instead of `x`.
  using Predict = void (*)(const SensorKernel& k, const Eigen::Ref<const VectorX>& x,
                           const double* mean, Eigen::Ref<VectorX> out);
  Predict predict = nullptr;
  /// The state's blocks the prediction reads.
  StateBlock fields[2];
  /// The offsets of the fields that correct the prediction (biases, scales); -1 for none.
  Eigen::Index corrections[3] = {-1, -1, -1};
  /// A correction that every sigma point reads at the prior mean.
  bool at_mean[3] = {false, false, false};
  /// The reading's entries from `first_angle` on are angles: differences wrap. The `angles`
  /// entries from there take a circular mean; entries before it a linear one, and any after the
  /// angles none (they stay 0).
  Eigen::Index first_angle = 0, angles = 0;
  /// A position fix's antenna, in the body frame.
  Eigen::Vector3d lever_arm = Eigen::Vector3d::Zero();

  /// The correction `i` for the state `x`: its entries, or null when the sensor has none.
  const double* correction(int i, const Eigen::Ref<const VectorX>& x, const double* mean) const
  {
    return corrections[i] < 0 ? nullptr : (at_mean[i] ? mean : x.data()) + corrections[i];
  }
  /// The block `i` of the state `x` that the prediction reads.
  Eigen::Ref<const VectorX> field(int i, const Eigen::Ref<const VectorX>& x) const
  {
    return x.segment(fields[i].offset, fields[i].size);
  }
};

/// A built-in model's binding.
struct ModelKernel
{
  /// The time derivative of every column of `x` into the same columns of `rates`, which the
  /// engine zeroed once: a model writes the same entries every time.
  using Derivatives = void (*)(ModelKernel& k, const MatrixX& x, MatrixX& rates);
  Derivatives derivatives = nullptr;
  /// The offsets of the fields the model reads and writes.
  Eigen::Index position = 0, orientation = 0, velocity = 0, angular = 0, acceleration = 0;
  /// A rigid body's memory, per sigma point: its last angles' sines and cosines.
  std::vector<kernel::EulerTrig> trig;
};

/// The rigid body's derivatives (a constant velocity and turn rate in the body frame), shared by
/// the models that build on it.
void rigid_body_derivatives(ModelKernel& k, const MatrixX& x, MatrixX& rates);
/// Binds the rigid body's fields of `state` and its derivatives.
void bind_rigid_body(const State& state, ModelKernel& out);

}  // namespace ukf::detail
