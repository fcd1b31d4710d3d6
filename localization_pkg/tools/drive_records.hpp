// What the replay records of each update beyond the estimate: the extra states, the
// innovations' log-likelihood and shares, and the consistency figures (NIS, NEES).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "builtin_interfaces/msg/time.hpp"
#include "drive_replay.hpp"
#include "ukf/Filter.hpp"
#include "ukf/Smoother.hpp"

namespace localisation_replay::detail
{

/// The extra states' columns: every state field beyond the vehicle's pose and motion.
std::vector<std::string> extra_state_columns(const ukf::State& state);
/// Adds one update's extra states, log-likelihood, innovation shares, NIS and, against the row's
/// ground truth, the NEES of the planar pose. `bounds` is the chi-squared bounds by degrees of
/// freedom, filled as they are needed.
void record_consistency(Result& result, const ukf::Filter& filter, const DriveRow& row,
                        std::map<int, std::pair<double, double>>& bounds);
/// The NEES of the planar pose (x, y, yaw) of the estimate `x`, `covar` of the layout `layout`
/// against the row's truth; NaN where it cannot be formed.
double planar_nees(const ukf::State& layout, const ukf::VectorX& x, const ukf::MatrixX& covar,
                   const DriveRow& row);

/// The updates of a replay, recorded for the smoother: each with its message's stamp and the row
/// it came from.
struct Smoothing
{
  explicit Smoothing(const std::string& config_path) : smoother(ukf::Filter(config_path)) {}
  void record(const ukf::Filter& filter, const builtin_interfaces::msg::Time& stamp,
              const DriveRow* row);

  ukf::Smoother smoother;
  std::vector<builtin_interfaces::msg::Time> stamps;
  std::vector<const DriveRow*> rows;
};
/// Smooths the recorded updates and returns `result` (not yet evaluated) with its estimates
/// replaced by the smoothed ones, as Result::smoothed describes.
std::shared_ptr<Result> smoothed_result(const Result& result, Smoothing& smoothing);

}  // namespace localisation_replay::detail
