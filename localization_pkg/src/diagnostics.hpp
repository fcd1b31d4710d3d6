// The node's statuses on "/diagnostics": one per input, the filter and its covariance.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "diagnostic_updater/diagnostic_updater.hpp"
#include "input_state.hpp"
#include "parameters.hpp"
#include "self_checks.hpp"
#include "ukf/Filter.hpp"

namespace localisation
{

class Diagnostics
{
public:
  /// Reads `inputs`, `filter` and `counts` at each report; all must outlive this object. NodeT is
  /// rclcpp::Node or rclcpp_lifecycle::LifecycleNode.
  template <typename NodeT>
  Diagnostics(NodeT& node, const Thresholds& thresholds,
              const std::vector<std::unique_ptr<InputState>>& inputs, const ukf::Filter& filter,
              const FilterCounts& counts, const SelfChecks& checks);

  diagnostic_updater::Updater& updater() { return *_updater; }

private:
  void input_status(std::size_t index, diagnostic_updater::DiagnosticStatusWrapper& status);
  void filter_status(diagnostic_updater::DiagnosticStatusWrapper& status);
  void covariance_status(diagnostic_updater::DiagnosticStatusWrapper& status);
  /// OK, WARN or ERROR for something last seen `age` seconds ago (never: negative).
  void age_status(double age, const char* what,
                  diagnostic_updater::DiagnosticStatusWrapper& status);

  Thresholds _thresholds;
  const ukf::Filter& _filter;
  const FilterCounts& _counts;
  const SelfChecks& _checks;
  const std::vector<std::unique_ptr<InputState>>& _inputs;
  // Per input, its counts and the time of the last report, for the rate and share since.
  struct Reported
  {
    std::size_t received = 0, dropped = 0;
    Clock::time_point at;
  };
  std::vector<Reported> _reported;
  std::size_t _reported_restarts = 0;
  std::unique_ptr<diagnostic_updater::Updater> _updater;
  // Under use_sim_time the updater's period runs on /clock and stops with it (a bag that ended):
  // this wall timer then reports in its place, so that stale inputs are still told.
  Clock::time_point _last_report;
  rclcpp::TimerBase::SharedPtr _wall_watch;
};

}  // namespace localisation
