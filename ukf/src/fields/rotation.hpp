#pragma once

// Rotation arithmetic shared by AngleAxisField and the filter's engine, so that both compose and
// average rotations with the very same operations.
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace ukf::detail
{

using AngleAxis = Eigen::AngleAxis<double>;
using Quat = Eigen::Vector4d;  // (w, x, y, z)

/// The rotation of a rotation vector (angle times unit axis); the zero vector is the identity.
AngleAxis from_rotation_vector(const Eigen::Vector3d& v);
Quat to_quaternion(const AngleAxis& r);
/// The rotation of a unit quaternion, its angle in [0, pi] (q and -q give the same rotation).
AngleAxis from_quaternion(const Quat& q);
/// Hamilton product a (x) b: rotates by b first, then by a.
Quat hamilton(const Quat& a, const Quat& b);
/// `r` composed on the right with the rotation vector `d` (3 entries; its inverse when
/// `inverse`): the displacement of an ANGLE_AXIS field.
AngleAxis composed(const AngleAxis& r, const Eigen::Ref<const Eigen::VectorXd>& d, bool inverse);
/// The same from the unit quaternion `q` of `r`, for a caller that composes several displacements
/// onto one rotation.
AngleAxis composed(const Quat& q, const Eigen::Ref<const Eigen::VectorXd>& d, bool inverse);
/// The same once the displacement too is a unit quaternion, `dq`, for a caller that displaces
/// several rotations by one displacement.
AngleAxis composed_with(const Quat& q, Quat dq, bool inverse);
/// A rotation that several small displacements compose onto: its unit quaternion, and its angle
/// as from_quaternion() gives it, 2 atan2(|(x, y, z)|, |w|), with that norm and |w|.
struct RotationStart
{
  Quat q;
  double angle = 0.0, n = 0.0, w = 0.0;
};
RotationStart rotation_start(const Eigen::Vector3d& r);
/// The rotation vector of `start` composed on the right with the rotation vector d (3 entries),
/// into `out`: composed() to rounding. A small d (as a Runge-Kutta stage's is) takes no
/// trigonometric call: the half-angle's cosine and sine by their series in |d|^2, and the angle
/// as the start's plus the atan of the small turn between them.
/// With `result`, the composed rotation as a start too, for displacements onto it in turn.
inline void compose_from_start(const RotationStart& start, const double* d, double* out,
                               RotationStart* result = nullptr);
/// a += w q q^T, q the unit quaternion of `r`: one term of the rotations' mean.
void add_weighted_outer(Eigen::Matrix4d& a, const AngleAxis& r, double w);
/// The mean rotation of the terms summed into `a`: the eigenvector of its largest eigenvalue,
/// with a non-negative scalar part.
AngleAxis mean_rotation(const Eigen::Matrix4d& a);

// ---- Inline, as the filter's inner loops call it ------------------------------------------

// |d|^2 below this: the half-angle's cosine and sin(h)/|d| by four terms of their series, whose
// first term left out is below 1e-19 of the result (|d| < 0.1 rad; a stage of 0.005 s turns that
// far at 20 rad/s).
inline constexpr double kSeriesAngle2 = 1e-2;
// |x| below this: atan(x) by five terms of its series, the first left out below 1e-21 of the
// result (x^10 / 11 of it). A stage's turn at a few rad/s lies within it.
inline constexpr double kSeriesAtan = 1e-2;

inline double atan_series(double x)
{
  const double x2 = x * x;
  return x * (1.0 - x2 * (1.0 / 3.0 - x2 * (1.0 / 5.0 - x2 * (1.0 / 7.0 - x2 * (1.0 / 9.0)))));
}

// The two halves of compose_from_start(), for a caller that composes many rotations at once:
// the quaternion (no long-latency operation), then, with the norm of its vector part, the
// rotation vector. Done apart, the square roots and divisions of many compositions overlap.
[[gnu::always_inline]] inline Quat composed_quaternion(const RotationStart& start, const double* d)
{
  const double t2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  double c = 1.0, s = 0.5;  // cos(|d| / 2) and sin(|d| / 2) / |d|
  if (t2 >= kSeriesAngle2) {
    const double t = std::sqrt(t2);
    c = std::cos(t / 2.0);
    s = std::sin(t / 2.0) / t;
  } else if (t2 > 0.0) {
    // Multiplications by the reciprocals, which the compiler folds: no division in the chain.
    const double h2 = 0.25 * t2;
    c = 1.0 - h2 * 0.5 *
                (1.0 - h2 * (1.0 / 12.0) * (1.0 - h2 * (1.0 / 30.0) * (1.0 - h2 * (1.0 / 56.0))));
    s = 0.5 * (1.0 - h2 * (1.0 / 6.0) *
                       (1.0 - h2 * (1.0 / 20.0) * (1.0 - h2 * (1.0 / 42.0) * (1.0 - h2 * (1.0 / 72.0)))));
  }
  const Quat& a = start.q;
  const double bw = c, bx = s * d[0], by = s * d[1], bz = s * d[2];
  return Quat(a(0) * bw - a(1) * bx - a(2) * by - a(3) * bz,
              a(0) * bx + a(1) * bw + a(2) * bz - a(3) * by,
              a(0) * by + a(2) * bw + a(3) * bx - a(1) * bz,
              a(0) * bz + a(3) * bw + a(1) * by - a(2) * bx);  // hamilton(a, b)
}

inline void rotation_vector_of(const RotationStart& start, const Quat& q, double n, double* out,
                               RotationStart* result)
{
  if (n == 0.0) {
    out[0] = out[1] = out[2] = 0.0;
    if (result != nullptr) {
      *result = RotationStart{q, 0.0, 0.0, std::abs(q(0))};
    }
    return;
  }
  const double w = std::abs(q(0));
  // The turn from the start's (n, |w|) to this one, both in the first quadrant: its tangent.
  const double den = w * start.w + n * start.n;
  const double x = den > 0.0 ? (n * start.w - w * start.n) / den : 1.0;
  const double angle = std::abs(x) < kSeriesAtan ? start.angle + 2.0 * atan_series(x)
                                                 : 2.0 * std::atan2(n, w);
  const double scale = (q(0) < 0.0 ? -angle : angle) / n;
  out[0] = scale * q(1);
  out[1] = scale * q(2);
  out[2] = scale * q(3);
  if (result != nullptr) {
    // Not of unit length to the last bit: the angle and the axis read only ratios of q.
    *result = RotationStart{q, angle, n, w};
  }
}

inline void compose_from_start(const RotationStart& start, const double* d, double* out,
                               RotationStart* result)
{
  const Quat q = composed_quaternion(start, d);
  rotation_vector_of(start, q, std::sqrt(q(1) * q(1) + q(2) * q(2) + q(3) * q(3)), out, result);
}

}  // namespace ukf::detail
