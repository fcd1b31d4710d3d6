// What the replay records of each update beyond the estimate: the extra states, the
// innovations' log-likelihood and shares, and the consistency figures (NIS, NEES).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drive_replay.hpp"
#include "ukf/Filter.hpp"

namespace localisation_replay::detail
{

/// The extra states' columns: every state field beyond the vehicle's pose and motion.
std::vector<std::string> extra_state_columns(const ukf::State& state);
/// Adds one update's extra states, log-likelihood, innovation shares, NIS and, against the row's
/// ground truth, the NEES of the planar pose. `bounds` is the chi-squared bounds by degrees of
/// freedom, filled as they are needed.
void record_consistency(Result& result, const ukf::Filter& filter, const DriveRow& row,
                        std::map<int, std::pair<double, double>>& bounds);

}  // namespace localisation_replay::detail
