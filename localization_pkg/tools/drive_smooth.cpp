// The replay's smoother: every update of the node's core recorded, smoothed after the drive, and
// the replay's estimates replaced by the smoothed ones for the same figures.
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "drive_records.hpp"
#include "publishing.hpp"

namespace localisation_replay::detail
{

void Smoothing::record(const ukf::Filter& filter, const builtin_interfaces::msg::Time& stamp,
                       const DriveRow* row)
{
  smoother.record(filter, stamp.sec + 1e-9 * stamp.nanosec);
  stamps.push_back(stamp);
  rows.push_back(row);
}

std::shared_ptr<Result> smoothed_result(const Result& result, Smoothing& smoothing)
{
  ukf::Smoother& smoother = smoothing.smoother;
  smoother.smooth();
  auto out = std::make_shared<Result>(result);
  // The update of each stamp (the last, where several share one).
  std::map<std::pair<int32_t, uint32_t>, std::size_t> of_stamp;
  for (std::size_t k = 0; k < smoothing.stamps.size(); ++k) {
    of_stamp[{smoothing.stamps[k].sec, smoothing.stamps[k].nanosec}] = k;
  }
  ukf::State state = smoother.filter().state();
  const auto p = static_cast<Eigen::Index>(state.field("Position3D").get_index());
  // Puts the smoothed estimate of the message's stamp in its pose, twist and covariances; null
  // when no update has that stamp (a prediction published at a tick).
  const auto replace = [&](nav_msgs::msg::Odometry& o) -> const ukf::Smoother::Estimate* {
    const auto it = of_stamp.find({o.header.stamp.sec, o.header.stamp.nanosec});
    if (it == of_stamp.end()) {
      return nullptr;
    }
    const ukf::Smoother::Estimate& e = smoother.smoothed(it->second);
    state.set_vector(e.state);
    localisation::fill_odometry(state, e.covar, state["Position3D"], state["Orientation3D"], true,
                                o);
    return &e;
  };
  for (std::size_t i = 0; i < out->global.size(); ++i) {
    if (const ukf::Smoother::Estimate* e = replace(out->global[i])) {
      out->global_covariance[i] = {e->covar(p, p), e->covar(p, p + 1), e->covar(p + 1, p),
                                   e->covar(p + 1, p + 1)};
    }
  }
  // Without GNSS odometry/filtered is the filter's pose; with GNSS it is the odom frame's track,
  // which is left as it was (the smoothed pose is odometry/global's).
  if (out->global.empty()) {
    for (nav_msgs::msg::Odometry& o : out->odometry) {
      replace(o);
    }
  }
  // The smoothed estimates' consistency against the rows' truth; the innovations are the
  // filter's, not the smoother's.
  out->nees_updates = 0;
  out->nees_sum = 0.0;
  for (std::size_t k = 0; k < smoother.size(); ++k) {
    const DriveRow* row = smoothing.rows[k];
    if (row != nullptr && row->has_truth) {
      const ukf::Smoother::Estimate& e = smoother.smoothed(k);
      const double nees = planar_nees(state, e.state, e.covar, *row);
      if (std::isfinite(nees)) {
        ++out->nees_updates;
        out->nees_sum += nees;
      }
    }
  }
  out->nis_updates = 0;
  out->nis_sum = out->nis_dof_sum = 0.0;
  out->nis_inside = 0;
  out->innovations.clear();
  out->smoothed = nullptr;
  return out;
}

}  // namespace localisation_replay::detail
