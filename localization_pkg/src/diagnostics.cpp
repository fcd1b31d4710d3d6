/*
 * Builds the node's diagnostic statuses: one updater task per input, one for the filter and one
 * for its covariance. The constructor registers the tasks and keeps references to the inputs,
 * filter, counts and self-checks, which each task reads at report time. Each input's counts at its
 * previous report are kept, so its rate and dropped share cover only the interval since.
 * filter_status records when it last reported, and under simulated time a wall timer uses that to
 * force reports once the simulated clock stops.
 */
#include "diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <Eigen/Cholesky>

#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "state_fields.hpp"

namespace localisation
{

namespace
{

double seconds_since(Clock::time_point then, Clock::time_point now)
{
  // A default time point means never seen; -1 makes age_status report "no ... yet".
  return then == Clock::time_point() ? -1.0 : std::chrono::duration<double>(now - then).count();
}

// The diagnostic's name of an input: "IMU input (imu)" for the node's own topic parameters,
// `IMU input "imu_rear" (/camera/imu)` for an input of "inputs".
std::string status_name(const InputSpec& setup)
{
  // Inputs from the list also carry their quoted name.
  return setup.listed
           ? std::string(setup.kind->label) + " input \"" + setup.name + "\" (" + setup.topic + ")"
           : std::string(setup.kind->label) + " input (" + setup.topic + ")";
}

}  // namespace

template <typename NodeT>
Diagnostics::Diagnostics(NodeT& node, const Thresholds& thresholds,
                         const std::vector<std::unique_ptr<InputState>>& inputs,
                         const ukf::Filter& filter, const FilterCounts& counts,
                         const SelfChecks& checks)
  : _thresholds(thresholds),
    _filter(filter),
    _counts(counts),
    _checks(checks),
    _inputs(inputs),
    _updater(std::make_unique<diagnostic_updater::Updater>(&node))
{
  _updater->setHardwareID("none");
  const auto now = Clock::now();
  // Stamped with the construction time, so the first report's rate is over the time since
  // start-up.
  _reported.resize(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    _reported[i].at = now;
    _updater->add(status_name(inputs[i]->setup),
                  [this, i](diagnostic_updater::DiagnosticStatusWrapper& status) {
                    input_status(i, status);
                  });
  }
  _updater->add("filter", [this](diagnostic_updater::DiagnosticStatusWrapper& status) {
    filter_status(status);
  });
  _updater->add("covariance", [this](diagnostic_updater::DiagnosticStatusWrapper& status) {
    covariance_status(status);
  });
  _last_report = now;
  // Every wall second, a report is forced if none has run for 1.5 s; filter_status refreshes
  // _last_report.
  if (node.get_parameter("use_sim_time").as_bool()) {
    _wall_watch = node.create_wall_timer(std::chrono::seconds(1), [this] {
      if (Clock::now() - _last_report > std::chrono::milliseconds(1500)) {
        _updater->force_update();
      }
    });
  }
}

// The template is defined in this file, so both node types are instantiated here.
template Diagnostics::Diagnostics(rclcpp::Node&, const Thresholds&,
                                  const std::vector<std::unique_ptr<InputState>>&,
                                  const ukf::Filter&, const FilterCounts&, const SelfChecks&);
template Diagnostics::Diagnostics(rclcpp_lifecycle::LifecycleNode&, const Thresholds&,
                                  const std::vector<std::unique_ptr<InputState>>&,
                                  const ukf::Filter&, const FilterCounts&, const SelfChecks&);

void Diagnostics::age_status(double age, const char* what,
                             diagnostic_updater::DiagnosticStatusWrapper& status)
{
  using Status = diagnostic_msgs::msg::DiagnosticStatus;
  char text[160];
  // With stale_warn 1 and stale_error 5: an age of 0.5 adds nothing, 3 gives WARN, 6 gives ERROR.
  if (age < 0.0) {
    std::snprintf(text, sizeof(text), "no %s yet", what);
    status.mergeSummary(Status::WARN, text);
  } else if (age > _thresholds.stale_warn) {
    std::snprintf(text, sizeof(text), "no %s for %.1f s", what, age);
    status.mergeSummary(age > _thresholds.stale_error ? Status::ERROR : Status::WARN, text);
  }
}

void Diagnostics::input_status(std::size_t index,
                               diagnostic_updater::DiagnosticStatusWrapper& status)
{
  using Status = diagnostic_msgs::msg::DiagnosticStatus;
  const InputState& input = *_inputs[index];
  const InputCounts& c = input.counts;
  Reported& last = _reported[index];
  const auto now = Clock::now();
  // E.g. received rising from 100 to 150 over 2 s reports 25 Hz; 6 dropped of those 50 exceeds 0.1
  // × 50 and warns.
  const double interval = std::chrono::duration<double>(now - last.at).count();
  const std::size_t received = c.received - last.received;
  const std::size_t dropped = c.dropped - last.dropped;
  // Saved now, so the next report's window starts at this one.
  last = {c.received, c.dropped, now};
  const double age = seconds_since(input.clocks.last_received, now);
  status.summary(Status::OK, "receiving");
  age_status(age, "message", status);
  // Nothing received in the interval gives no dropped warning, even if some were dropped.
  if (received > 0 && dropped > _thresholds.dropped_share * static_cast<double>(received)) {
    status.mergeSummary(Status::WARN, std::to_string(dropped) + " of the last " +
                                        std::to_string(received) + " messages dropped");
  }
  // Its own figures over the checks' window (the NIS against its expected value, the share
  // gated), and the cross-checks it owns.
  const CheckReport r = _checks.input_report(index);
  // An empty name means the checks have no report for this input.
  if (!r.name.empty()) {
    status.add("self-check", r.message);
    if (r.warn) {
      status.mergeSummary(Status::WARN, r.message);
    }
  }
  for (const CheckReport& check : _checks.reports()) {
    // A cross-check appears only on the status of the input that owns it.
    if (check.cross && check.owner == index) {
      status.add(check.name, check.message);
      if (check.warn) {
        status.mergeSummary(Status::WARN, check.name + ": " + check.message);
      }
    }
  }
  status.add("rate (Hz)", interval > 0.0 ? static_cast<double>(received) / interval : 0.0);
  status.add("messages", c.received);
  status.add("dropped", c.dropped);
  status.add("late", c.late);
  status.add("fused late", c.fused_late);
  status.add("untransformable", c.untransformable);
  status.add("gated", c.gated);
  status.add("reweighted", c.reweighted);
  if (input.setup.kind->role == SelfChecks::Role::navsat) {
    status.add("without a fix", c.no_fix);
    status.add("used for the heading", c.aligning);
  }
  status.add("seconds since the last message", age);
}

void Diagnostics::filter_status(diagnostic_updater::DiagnosticStatusWrapper& status)
{
  using Status = diagnostic_msgs::msg::DiagnosticStatus;
  // Marks a report for the wall timer under simulated time.
  _last_report = Clock::now();
  const double age = seconds_since(_counts.last_update, _last_report);
  status.summary(Status::OK, "updating");
  age_status(age, "update", status);
  // Warns only for restarts since the last report; the next report clears the warning if none
  // followed.
  if (_counts.restarts > _reported_restarts) {
    status.mergeSummary(Status::WARN, "restarted after a jump of the stamps");
  }
  _reported_restarts = _counts.restarts;
  status.add("updates", _counts.updates);
  status.add("seconds since the last update", age);
  status.add("restarts", _counts.restarts);
  status.add("dropped", _counts.dropped);
}

void Diagnostics::covariance_status(diagnostic_updater::DiagnosticStatusWrapper& status)
{
  using Status = diagnostic_msgs::msg::DiagnosticStatus;
  const ukf::MatrixX& p = _filter.covar();
  const ukf::State& state = _filter.state();
  const bool finite = p.allFinite();
  // The symmetry tolerance scales with the largest entry, at least 1; e.g. a largest entry of 1000
  // allows asymmetry up to 1e-6.
  const double scale = finite ? std::max(1.0, p.cwiseAbs().maxCoeff()) : 1.0;
  const bool symmetric = finite && (p - p.transpose()).cwiseAbs().maxCoeff() <= 1e-9 * scale;
  // The Cholesky factorisation succeeds only for a positive definite matrix and is tried only once
  // the matrix is symmetric.
  const bool positive = symmetric && Eigen::LLT<Eigen::MatrixXd>(p).info() == Eigen::Success;
  const auto at = static_cast<Eigen::Index>(state.field(kPosition3D).get_index());
  // The third entry of the orientation field is read as the yaw.
  const auto yaw = static_cast<Eigen::Index>(state.field(kOrientation3D).get_index()) + 2;
  // The largest of the three position variances.
  const double position_sd = std::sqrt(p.diagonal().segment(at, 3).maxCoeff());
  const double heading_sd = std::sqrt(p(yaw, yaw));
  status.summary(Status::OK, "finite, symmetric and positive definite");
  // ERROR replaces the summary, and the standard deviation thresholds are then not checked.
  if (!positive) {
    status.summary(Status::ERROR, !finite      ? "not finite"
                                  : !symmetric ? "not symmetric"
                                               : "not positive definite");
  } else {
    char text[160];
    if (position_sd > _thresholds.position_sd) {
      std::snprintf(text, sizeof(text), "position standard deviation %.3g m", position_sd);
      status.mergeSummary(Status::WARN, text);
    }
    if (heading_sd > _thresholds.heading_sd) {
      std::snprintf(text, sizeof(text), "heading standard deviation %.3g rad", heading_sd);
      status.mergeSummary(Status::WARN, text);
    }
  }
  // Each bound report warns whatever the covariance's state.
  for (const CheckReport& r : bound_reports(state)) {
    status.mergeSummary(Status::WARN, r.message);
    status.add(r.name, r.message);
  }
  status.add("finite", finite);
  status.add("symmetric", symmetric);
  status.add("positive definite", positive);
  status.add("largest position standard deviation (m)", position_sd);
  status.add("heading standard deviation (rad)", heading_sd);
}

}  // namespace localisation
