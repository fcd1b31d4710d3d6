#pragma once

// The arithmetic of the built-in fields, sensors and models, written once, on flat blocks.
//
// Each built-in's public operation (State- or Measurement-based: it looks its blocks up by name,
// checks them and reads them out) and the filter's engine (which resolves the blocks' offsets once
// per filter or update and works on the columns of preallocated matrices) both call these
// functions. A block is an Eigen::Ref to a run of entries: a segment of a sigma point's column for
// the engine, a field's or a reading's own vector for the classes. Nothing here checks lengths or
// allocates; the callers have checked.
//
// A built-in reaches the engine through the binding it gives (binding.hpp); adding one is its
// class, its kernel here, its bind_kernel() and its factory row.
#include <cmath>
#include <cstring>

#include <Eigen/Core>

#include "fields/rotation.hpp"
#include "ukf/helpers.hpp"

namespace ukf::detail::kernel
{

using Block = Eigen::Ref<VectorX>;
using ConstBlock = Eigen::Ref<const VectorX>;

// ---- Fields --------------------------------------------------------------------------------

/// x += d, or x -= d when `inverse`: the displacement of a generic field and of a reading.
inline void add(Block x, const ConstBlock& d, bool inverse)
{
  // Element by element: the blocks are mostly a field's few entries, where a vectorised loop's
  // set-up costs more than it saves.
  if (inverse) {
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      x[i] -= d[i];
    }
  } else {
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      x[i] += d[i];
    }
  }
}

/// Wraps every entry into [-pi, pi).
inline void wrap(Block x)
{
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    x[i] = wrap_angle(x[i]);
  }
}

/// The displacement of Euler angles: added, then wrapped.
inline void add_angles(Block x, const ConstBlock& d, bool inverse)
{
  add(x, d, inverse);
  wrap(x);
}

/// Rows [first, first + out.size()) of `columns`, weighted by `w` and summed over the columns:
/// the mean of a generic field and of a linear reading.
inline void linear_mean(const MatrixX& columns, const VectorX& w, Eigen::Index first, Block out)
{
  out.setZero();
  for (Eigen::Index i = 0; i < columns.cols(); ++i) {
    for (Eigen::Index k = 0; k < out.size(); ++k) {
      out(k) += w(i) * columns(first + k, i);
    }
  }
}

/// The same rows averaged on the circle: atan2 of the weighted sine and cosine sums, wrapped. The
/// mean of Euler angles.
inline void circular_mean(const MatrixX& columns, const VectorX& w, Eigen::Index first, Block out)
{
  for (Eigen::Index k = 0; k < out.size(); ++k) {
    double sin_sum = 0.0, cos_sum = 0.0;
    if (columns.cols() == 0) {
      out(k) = wrap_angle(std::atan2(sin_sum, cos_sum));
      continue;
    }
    // Sigma points often share an angle with the first one: its sine and cosine are kept.
    const double first_angle = columns(first + k, 0);
    const double first_sin = std::sin(first_angle), first_cos = std::cos(first_angle);
    sin_sum += w(0) * first_sin;
    cos_sum += w(0) * first_cos;
    for (Eigen::Index i = 1; i < columns.cols(); ++i) {
      const double angle = columns(first + k, i);
      const bool same = std::memcmp(&angle, &first_angle, sizeof(double)) == 0;
      sin_sum += w(i) * (same ? first_sin : std::sin(angle));
      cos_sum += w(i) * (same ? first_cos : std::cos(angle));
    }
    out(k) = wrap_angle(std::atan2(sin_sum, cos_sum));
  }
}

/// The mean of rotation vectors in rows [first, first + 3) of `columns`: the eigenvector of the
/// largest eigenvalue of the weighted sum of q q^T (mean_rotation), as a rotation vector.
inline void rotation_mean(const MatrixX& columns, const VectorX& w, Eigen::Index first, Block out)
{
  Eigen::Matrix4d a = Eigen::Matrix4d::Zero();
  for (Eigen::Index i = 0; i < columns.cols(); ++i) {
    const Eigen::Vector3d r = columns.col(i).segment<3>(first);
    add_weighted_outer(a, from_rotation_vector(r), w(i));
  }
  const AngleAxis m = mean_rotation(a);
  out = m.angle() * m.axis();
}

// ---- Models --------------------------------------------------------------------------------
//
// A model's kernel reads and writes through pointers to the first entry of each block: the
// engine calls it for every sigma point and Runge-Kutta stage, so nothing is built per call.

/// The planar point mass: the position moves with the velocity.
inline void point_mass_2d(const double* velocity, double* position_rate)
{
  position_rate[0] = velocity[0];
  position_rate[1] = velocity[1];
}

/// The sines and cosines of three Euler angles, kept with the angles they were taken of, so that
/// the same angles (bit for bit) are not taken again: the same inputs give the same outputs. The
/// Runge-Kutta stages of a rigid body repeat angles: its angular velocity does not change within
/// a step, so the second and third stages turn by the same angles, and the sigma points that
/// differ from the mean only in the velocity's change keep the mean's angles.
struct EulerTrig
{
  double e[3] = {0.0, 0.0, 0.0};
  double c[3] = {1.0, 1.0, 1.0};
  double s[3] = {0.0, 0.0, 0.0};
  // Per angle, the nearest multiple of 1/16 and its sine and cosine from the library: the angle
  // takes its own from them by the angle-sum formulas, its difference from the multiple (exact,
  // and at most 1/32) by series. The multiple's change only every 1/16 rad, and each value
  // depends on its angle alone: within a few ulp of the library's.
  double anchor[3] = {0.0, 0.0, 0.0};
  double anchor_c[3] = {1.0, 1.0, 1.0};
  double anchor_s[3] = {0.0, 0.0, 0.0};

  /// Whether these are the sines and cosines of `euler`.
  bool holds(const double* euler) const { return std::memcmp(e, euler, sizeof(e)) == 0; }
  void take(const double* euler)
  {
    for (int i = 0; i < 3; ++i) {
      set(i, euler[i]);
    }
  }
  /// take(), angle by angle: an angle equal, bit for bit, to this one's or to `other`'s keeps
  /// its sine and cosine (sigma points that differ from the first in one rate share the others).
  void take(const double* euler, const EulerTrig& other)
  {
    for (int i = 0; i < 3; ++i) {
      if (std::memcmp(&e[i], &euler[i], sizeof(double)) == 0) {
        continue;
      }
      if (std::memcmp(&other.e[i], &euler[i], sizeof(double)) == 0) {
        e[i] = euler[i];
        c[i] = other.c[i];
        s[i] = other.s[i];
      } else {
        set(i, euler[i]);
      }
    }
  }

private:
  [[gnu::always_inline]] void set(int i, double angle)
  {
    e[i] = angle;
    if (!(std::abs(angle) < 1e6)) {  // far from any angle a field holds, or not a number
      c[i] = std::cos(angle);
      s[i] = std::sin(angle);
      return;
    }
    // 16 angle rounded to the nearest integer by adding and taking away 1.5 2^52, which leaves
    // no fraction (below 2^51 in magnitude, in the default rounding mode): no library call.
    constexpr double kRound = 6755399441055744.0;
    const double multiple = ((angle * 16.0 + kRound) - kRound) * (1.0 / 16.0);
    if (std::memcmp(&multiple, &anchor[i], sizeof(double)) != 0) {
      anchor[i] = multiple;
      anchor_c[i] = std::cos(multiple);
      anchor_s[i] = std::sin(multiple);
    }
    // Five and six terms of the series: the first left out is below 1e-24 for |d| <= 1/32.
    const double d = angle - multiple, d2 = d * d;
    const double sd =
      d * (1.0 - d2 * (1.0 / 6.0) *
                   (1.0 - d2 * (1.0 / 20.0) * (1.0 - d2 * (1.0 / 42.0) * (1.0 - d2 * (1.0 / 72.0)))));
    const double cd =
      1.0 - d2 * 0.5 *
              (1.0 - d2 * (1.0 / 12.0) *
                       (1.0 - d2 * (1.0 / 30.0) * (1.0 - d2 * (1.0 / 56.0) * (1.0 - d2 * (1.0 / 90.0)))));
    c[i] = anchor_c[i] * cd - anchor_s[i] * sd;
    s[i] = anchor_s[i] * cd + anchor_c[i] * sd;
  }
};

/// The rigid body: the position moves with the body velocity turned into the world by the Euler
/// angles, Rz(e2) Ry(e1) Rx(e0) v, one rotation at a time; the angles change at the body rates.
inline void rigid_body(const EulerTrig& t, const double* velocity, const double* angular,
                       double* position_rate, double* orientation_rate)
{
  const double c0 = t.c[0], s0 = t.s[0], c1 = t.c[1], s1 = t.s[1], c2 = t.c[2], s2 = t.s[2];
  const double v0 = velocity[0], v1 = velocity[1], v2 = velocity[2];
  const double a1 = c0 * v1 - s0 * v2, a2 = s0 * v1 + c0 * v2;  // about x
  const double b0 = c1 * v0 + s1 * a2, b2 = c1 * a2 - s1 * v0;  // about y
  position_rate[0] = c2 * b0 - s2 * a1;                         // about z
  position_rate[1] = s2 * b0 + c2 * a1;
  position_rate[2] = b2;
  orientation_rate[0] = angular[0];
  orientation_rate[1] = angular[1];
  orientation_rate[2] = angular[2];
}

/// The accelerating rigid body's velocity changes by the body acceleration.
inline void accelerate(const double* acceleration, double* velocity_rate)
{
  velocity_rate[0] = acceleration[0];
  velocity_rate[1] = acceleration[1];
  velocity_rate[2] = acceleration[2];
}

// ---- Sensors -------------------------------------------------------------------------------

/// A position or orientation sensor reads the first out.size() entries of its field.
inline void predict_block(const ConstBlock& field, Block out)
{
  for (Eigen::Index i = 0; i < out.size(); ++i) {
    out(i) = field(i);
  }
}

/// out += bias, entry by entry; nothing without a bias.
inline void add_bias(const double* bias, Block out)
{
  if (bias == nullptr) {
    return;
  }
  for (Eigen::Index i = 0; i < out.size(); ++i) {
    out(i) += bias[i];
  }
}

/// A fix of the point at the body's lever arm r: out = p + R(e) r, R = Rz(e2) Ry(e1) Rx(e0), its
/// first out.size() entries (at most 3).
inline void predict_antenna(const ConstBlock& position, const ConstBlock& euler, const double* r,
                            Block out)
{
  const double c0 = std::cos(euler(0)), s0 = std::sin(euler(0));
  const double c1 = std::cos(euler(1)), s1 = std::sin(euler(1));
  const double c2 = std::cos(euler(2)), s2 = std::sin(euler(2));
  const double a1 = c0 * r[1] - s0 * r[2], a2 = s0 * r[1] + c0 * r[2];  // about x
  const double b0 = c1 * r[0] + s1 * a2, b2 = c1 * a2 - s1 * r[0];      // about y
  const double arm[3] = {c2 * b0 - s2 * a1, s2 * b0 + c2 * a1, b2};     // about z
  for (Eigen::Index i = 0; i < out.size(); ++i) {
    out(i) = position(i) + arm[i];
  }
}

/// Wheel odometry: the forward speed, entry 0 of the velocity, and the yaw rate, entry 2 of the
/// angular velocity, each corrected by the state's estimates where the sensor has them (null
/// where not): s_v * v and s_w * w + b_w.
inline void predict_encoders(const ConstBlock& velocity, const ConstBlock& angular,
                             const double* speed_scale, const double* yaw_rate_scale,
                             const double* yaw_rate_bias, Block out)
{
  out(0) = speed_scale != nullptr ? *speed_scale * velocity(0) : velocity(0);
  double yaw_rate = angular(2);
  if (yaw_rate_scale != nullptr) {
    yaw_rate = *yaw_rate_scale * yaw_rate;
  }
  if (yaw_rate_bias != nullptr) {
    yaw_rate += *yaw_rate_bias;
  }
  out(1) = yaw_rate;
}

/// The IMU (acceleration, then angular velocity) and visual odometry (position, then Euler
/// angles): three entries of one field, then three of another.
inline void predict_pair(const ConstBlock& first, const ConstBlock& second, Block out)
{
  for (Eigen::Index i = 0; i < 3; ++i) {
    out(i) = first(i);
    out(3 + i) = second(i);
  }
}

/// The IMU with the biases of its accelerometer and gyro where the sensor has them (null where
/// not): each adds its three entries to the reading.
inline void predict_imu(const ConstBlock& acceleration, const ConstBlock& angular,
                        const double* accel_bias, const double* gyro_bias, Block out)
{
  predict_pair(acceleration, angular, out);
  for (Eigen::Index i = 0; i < 3; ++i) {
    if (accel_bias != nullptr) {
      out(i) += accel_bias[i];
    }
    if (gyro_bias != nullptr) {
      out(3 + i) += gyro_bias[i];
    }
  }
}

}  // namespace ukf::detail::kernel
