/*
 * Returns Boost.Math's chi-square quantile for probability p with dof degrees of freedom, after
 * refusing non-positive dof and any p outside (0, 1), NaN included.
 */
#include <stdexcept>

#include <boost/math/distributions/chi_squared.hpp>

#include "ukf/Step.hpp"

namespace ukf
{

double chi_square_quantile(double p, double dof)
{
  if (!(dof > 0.0) || !(p > 0.0 && p < 1.0)) {
    throw std::invalid_argument("chi_square_quantile: needs dof > 0 and 0 < p < 1, got dof " +
                                config::format_number(dof) + " and p " + config::format_number(p));
  }
  return boost::math::quantile(boost::math::chi_squared_distribution<double>(dof), p);
}

}  // namespace ukf
