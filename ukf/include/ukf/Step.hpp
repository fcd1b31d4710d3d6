#pragma once

#include <string>
#include <vector>

#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"
#include "ukf/helpers.hpp"

namespace ukf
{

/// What became of one populated sensor's reading in an update.
struct SensorOutcome
{
  std::string sensor;
  int measured = 0;        // its entries measured (not left out)
  double distance2 = 0.0;  // r^T S^-1 r over those entries, its own block of S
  bool gated = false;      // its gate left the reading out of the correction
  double weight = 1.0;     // below 1: a robust sensor's reading fused with its noise inflated
};

/// Every intermediate product of one filter update, on the filter's own time axis (seconds since
/// its first update). Default: empty containers, 0 x 0 matrices, times 0.
struct Step
{
  State prev_state;
  MatrixX prev_covar;
  double prev_time = 0.0;
  double dt = 0.0;
  double cur_time = 0.0;
  std::vector<State> propagated_sigmas;
  State priori_state;
  MatrixX priori_covar;
  Measurement sensor_measurement;
  std::vector<Measurement> measurement_sigmas;
  Measurement predicted_measurement;
  MatrixX predicted_measurement_covar;
  MatrixX cross_covar;
  MatrixX kalman_gain;
  Measurement residual;
  State posteriori_state;
  MatrixX posteriori_covar;
  /// Per entry of the residual: whether it took part in the correction (it was measured and its
  /// sensor's gate let it through). The gain's columns of the others are zero.
  std::vector<bool> used_entries;
  /// One per populated sensor, in measurement order.
  std::vector<SensorOutcome> sensors;
};

/// The normalised innovation squared of an update, r^T S^-1 r: r is the residual of the entries
/// used (all of them when `used_entries` is empty) and S their block of the predicted measurement
/// covariance, noise included. For a consistent filter it follows a chi-square distribution with
/// as many degrees of freedom as entries were used (used_entry_count()), so its mean over many
/// updates is that number. 0 for a pure prediction (no sensor populated).
double normalised_innovation_squared(const Step& step);

/// The number of residual entries that took part in the update's correction.
int used_entry_count(const Step& step);

/// The chi-square distribution's quantile: the value that a variable with `dof` degrees of freedom
/// stays below with probability `p`. Throws std::invalid_argument unless dof > 0 and 0 < p < 1.
double chi_square_quantile(double p, double dof);

}  // namespace ukf
