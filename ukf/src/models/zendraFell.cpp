/*
 * Gives the rate of change of a rigid body whose linear velocity changes at an acceleration held
 * in the state. The position and orientation rates come from the shared rigid-body code. f asks
 * rigid_body_derivative for the accelerating case by passing true. bind_kernel reuses
 * bind_rigid_body's indices, then swaps in accelerating_derivatives and adds the acceleration
 * field's index.
 */
#include "ukf/models/zendraFell.hpp"

#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"

namespace ukf
{

ZendraFell::ZendraFell(double integrator_step, std::string name)
  : ZendraFell(integrator_step, std::move(name), MatrixX())
{
}

ZendraFell::ZendraFell(double integrator_step, std::string name, MatrixX process_noise)
  : ModelBase(integrator_step, std::move(name), std::move(process_noise), kStateSize, 1.0)
{
}

ZendraFell::ZendraFell(const json& config) : ModelBase(config, kStateSize, 1.0) {}

std::vector<FieldRequirement> ZendraFell::required_fields() const
{
  return {{detail::kPosition3D, 3},
          {detail::kOrientation3D, 3},
          {detail::kVelocity3D, 3},
          {detail::kAngularVelocity3D, 3},
          {detail::kAcceleration3D, 3}};
}

VectorX ZendraFell::f(const State& state, double /*t*/) const
{
  return detail::rigid_body_derivative(state, get_name(), true);
}

namespace
{

// The rigid body's derivatives, with the velocity's rate its acceleration.
void accelerating_derivatives(detail::ModelKernel& k, const MatrixX& x, MatrixX& rates)
{
  for (Eigen::Index i = 0; i < x.cols(); ++i) {
    detail::kernel::accelerate(&x(k.acceleration, i), &rates(k.velocity, i));
  }
  // The rigid-body kernel is given only the position and orientation rates, so the velocity rates
  // written above are kept.
  detail::rigid_body_derivatives(k, x, rates);
}

}  // namespace

bool ZendraFell::bind_kernel(const State& state, detail::ModelKernel& out) const
{
  detail::bind_rigid_body(state, out);
  // This replaces the derivatives pointer that bind_rigid_body set, so it must come after that
  // call.
  out.derivatives = &accelerating_derivatives;
  out.acceleration = static_cast<Eigen::Index>(state.field(detail::kAcceleration3D).get_index());
  return true;
}

}  // namespace ukf
