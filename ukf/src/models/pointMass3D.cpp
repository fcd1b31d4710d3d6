#include "ukf/models/pointMass3D.hpp"

#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"

namespace ukf
{

PointMass3D::PointMass3D(double integrator_step, std::string name)
  : PointMass3D(integrator_step, std::move(name), MatrixX())
{
}

PointMass3D::PointMass3D(double integrator_step, std::string name, MatrixX process_noise)
  : ModelBase(integrator_step, std::move(name), std::move(process_noise), kStateSize, 1.0)
{
}

PointMass3D::PointMass3D(const json& config) : ModelBase(config, kStateSize, 1.0) {}

std::vector<FieldRequirement> PointMass3D::required_fields() const
{
  return {{detail::kPosition3D, 3},
          {detail::kOrientation3D, 3},
          {detail::kVelocity3D, 3},
          {detail::kAngularVelocity3D, 3}};
}

VectorX PointMass3D::f(const State& state, double /*t*/) const
{
  return detail::rigid_body_derivative(state, get_name(), false);
}

namespace detail
{

void bind_rigid_body(const State& state, ModelKernel& out)
{
  const auto at = [&](const std::string& name) {
    return static_cast<Eigen::Index>(state.field(name).get_index());
  };
  out.derivatives = &rigid_body_derivatives;
  out.position = at(kPosition3D);
  out.orientation = at(kOrientation3D);
  out.velocity = at(kVelocity3D);
  out.angular = at(kAngularVelocity3D);
}

// An angle's sine and cosine are taken again only when it differs from this column's last one and
// from the first column's, worked on first. They are all taken before any is used: a value read
// back just after it is stored stalls the processor.
void rigid_body_derivatives(ModelKernel& k, const MatrixX& x, MatrixX& rates)
{
  const Eigen::Index points = x.cols();
  k.trig.resize(static_cast<std::size_t>(points));
  for (Eigen::Index i = 0; i < points; ++i) {
    const double* euler = &x(k.orientation, i);
    kernel::EulerTrig& trig = k.trig[static_cast<std::size_t>(i)];
    if (!trig.holds(euler)) {
      if (i == 0) {
        trig.take(euler);
      } else {
        trig.take(euler, k.trig[0]);
      }
    }
  }
  for (Eigen::Index i = 0; i < points; ++i) {
    kernel::rigid_body(k.trig[static_cast<std::size_t>(i)], &x(k.velocity, i), &x(k.angular, i),
                       &rates(k.position, i), &rates(k.orientation, i));
  }
}

}  // namespace detail

bool PointMass3D::bind_kernel(const State& state, detail::ModelKernel& out) const
{
  detail::bind_rigid_body(state, out);
  return true;
}

}  // namespace ukf
