/*
 * Gives the rate of change of a planar point mass, whose position moves at its velocity, in two
 * ways. f works on one State, finding both fields by name and returning a full-length derivative.
 * bind_kernel instead records the two fields' indices once, so point_mass_2d_derivatives can fill
 * a whole matrix of state columns without further lookups.
 */
#include "ukf/models/pointMass2D.hpp"

#include <utility>

#include "../binding.hpp"
#include "../kernels.hpp"

namespace ukf
{

PointMass2D::PointMass2D(double integrator_step, std::string name)
  : PointMass2D(integrator_step, std::move(name), MatrixX())
{
}

PointMass2D::PointMass2D(double integrator_step, std::string name, MatrixX process_noise)
  : ModelBase(integrator_step, std::move(name), std::move(process_noise), kStateSize, 0.2)
{
}

PointMass2D::PointMass2D(const json& config) : ModelBase(config, kStateSize, 0.2) {}

std::vector<FieldRequirement> PointMass2D::required_fields() const
{
  return {{detail::kPosition2D, 2}, {detail::kVelocity2D, 2}};
}

VectorX PointMass2D::f(const State& state, double /*t*/) const
{
  // Lookup hints, as State::field(name, hint) takes them.
  std::size_t hints[2] = {};
  // Zeroed first, so every entry the kernel does not write, including other models' fields, has a
  // rate of zero.
  VectorX derivative = VectorX::Zero(static_cast<Eigen::Index>(state.size()));
  const auto p = static_cast<Eigen::Index>(
    detail::block_of(state, detail::kPosition2D, 2, get_name(), hints[0]).get_index());
  const IField& velocity = detail::block_of(state, detail::kVelocity2D, 2, get_name(), hints[1]);
  Eigen::Vector2d v;
  velocity.read_into(v);
  // The kernel reads the two velocity components and writes starting at offset p, the position
  // field's first index in the state.
  detail::kernel::point_mass_2d(v.data(), derivative.data() + p);
  return derivative;
}

namespace
{

void point_mass_2d_derivatives(detail::ModelKernel& k, const MatrixX& x, MatrixX& rates)
{
  // Each column of x is one state, so the same kernel fills the matching column of rates at the
  // indices bind_kernel stored in k.
  for (Eigen::Index i = 0; i < x.cols(); ++i) {
    detail::kernel::point_mass_2d(&x(k.velocity, i), &rates(k.position, i));
  }
}

}  // namespace

bool PointMass2D::bind_kernel(const State& state, detail::ModelKernel& out) const
{
  out.derivatives = &point_mass_2d_derivatives;
  out.position = static_cast<Eigen::Index>(state.field(detail::kPosition2D).get_index());
  out.velocity = static_cast<Eigen::Index>(state.field(detail::kVelocity2D).get_index());
  return true;
}

}  // namespace ukf
