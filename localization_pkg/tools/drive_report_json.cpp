// The replay's summary as JSON, for scripts: the same figures as the text, by name.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive_common.hpp"
#include "drive_replay.hpp"

namespace localisation_replay
{

using namespace detail;

namespace
{

// The finite numbers of `values` (JSON has no NaN).
std::vector<double> finite(const std::vector<double>& values)
{
  // copy_if keeps the order, so {1.2, NaN, 3.4} gives {1.2, 3.4}; an all-NaN or empty input gives
  // an empty JSON array.
  std::vector<double> out;
  std::copy_if(values.begin(), values.end(), std::back_inserter(out),
               [](double v) { return std::isfinite(v); });
  return out;
}

// The map-frame estimate's errors against geographic truth and the withheld fixes.
void add_gnss_errors(nlohmann::ordered_json& j, const Result& result)
{
  // Each block is written only when at least one pair was matched, so a script should test for the
  // key rather than expect zeros.
  if (result.georeferenced_matched > 0) {
    j["gnss"]["georeferenced"] = {{"matched", result.georeferenced_matched},
                                  {"rms", result.georeferenced_rms},
                                  {"max", result.georeferenced_max},
                                  {"final", result.georeferenced_final},
                                  {"mean_nees", result.georeferenced_nees}};
  }
  if (result.outage_matched > 0) {
    j["gnss"]["outages"] = {{"matched", result.outage_matched},
                            {"rms", result.outage_rms},
                            {"max", result.outage_max},
                            {"window_end_errors", finite(result.outage_end_errors)}};
    // "normalised_error" sits inside "outages" and is added only when some normalised samples were
    // counted.
    if (result.outage_normalised_count > 0) {
      j["gnss"]["outages"]["normalised_error"] = result.outage_normalised;
    }
  }
}

// What came in and what became of it, and the GNSS figures.
void add_inputs(nlohmann::ordered_json& j, const Result& result)
{
  // Sensors found in the replayed rows; navsat is reported only if fixes actually appear there,
  // even when it was chosen.
  const Sensors present = sensors_in(result.rows);
  for (std::size_t k = 0; k < kSensorCount; ++k) {
    const auto sensor = static_cast<Sensor>(k);
    if (result.sensors.has(sensor) && (sensor != Sensor::navsat || present.navsat)) {
      j["messages_in"][kSensorNames[k]] = result.sent[k];
    }
  }
  // Odometry counts the estimates kept after any rewinds replaced earlier ones.
  j["odometry_out"] = result.odometry.size();
  j["dropped"] = result.dropped;
  // messages = fused + gated + aligning + dropped + held; dropped = late + untransformable +
  // no_fix + unusable.
  for (const auto& [name, c] : result.input_counts) {
    // The object is keyed by input name, so each input appears once.
    j["inputs"][name] = {{"type", c.type},
                         {"messages", c.received},
                         {"fused", c.fused},
                         {"gated", c.gated},
                         {"reweighted", c.reweighted},
                         {"fused_late", c.fused_late},
                         {"aligning", c.aligning},
                         {"dropped", c.dropped()},
                         {"late", c.late},
                         {"untransformable", c.untransformable},
                         {"no_fix", c.no_fix},
                         {"unusable", c.unusable},
                         {"held", c.held}};
  }
  // "datum" and "withheld" are written first, so with ordered_json they precede "georeferenced"
  // and "outages" under "gnss".
  if (result.has_datum) {
    j["gnss"]["datum"] = result.datum;
    j["gnss"]["withheld"] = result.withheld;
  }
  add_gnss_errors(j, result);
}

// The errors against truth and the consistency figures.
void add_figures(nlohmann::ordered_json& j, const Result& result)
{
  // "distance" needs only truth, while the final and RMS errors also need at least one matched
  // estimate.
  if (result.has_truth) {
    j["distance"] = result.distance;
  }
  if (result.has_truth && result.matched > 0) {
    j["final_position_error"] = result.final_error;
    // For example, a final error of 5 over a distance of 250 gives 2.0; a zero distance gives 0.0
    // instead of a division by zero.
    j["final_position_error_percent"] =
      result.distance > 0 ? 100 * result.final_error / result.distance : 0.0;
    j["rms_position_error"] = result.rms_error;
    j["rms_heading_error"] = result.rms_heading_error;
    j["final_heading_error"] = result.final_heading_error;
  }
  if (result.speed_matched > 0) {
    j["rms_speed_error"] = result.rms_speed_error;
  }
  if (result.has_truth && result.has_dead_reckoning) {
    j["dead_reckoning"] = {{"final_position_error", result.dead_reckoning_final_error},
                           {"rms_position_error", result.dead_reckoning_rms_error},
                           {"rms_heading_error", result.dead_reckoning_rms_heading_error}};
  }
  if (result.has_trajectory_errors) {
    const TrajectoryErrors& e = result.errors;
    j["trajectory"] = {{"pairs", e.pairs}, {"ate_rms", e.ate_rms}, {"ate_max", e.ate_max}};
    // Relative errors appear only when at least one segment was measured; otherwise only the
    // absolute figures are given.
    if (e.rpe_segments > 0) {
      j["trajectory"]["rpe_rms"] = e.rpe_rms;
      j["trajectory"]["rpe_max"] = e.rpe_max;
    }
  }
  if (result.nis_updates > 0) {
    // The sums are averaged over the update count: a nis_sum of 300 over 100 updates gives a mean
    // of 3.0, and 95 inside gives 95.0 percent.
    const double n = static_cast<double>(result.nis_updates);
    auto& c = j["consistency"];
    c["updates"] = result.nis_updates;
    c["mean_nis"] = result.nis_sum / n;
    c["expected_nis"] = result.nis_dof_sum / n;
    c["inside_95_percent"] = 100.0 * result.nis_inside / n;
    if (result.nees_updates > 0) {
      c["mean_nees"] = result.nees_sum / static_cast<double>(result.nees_updates);
      // This is a fixed constant, not derived from the updates.
      c["expected_nees"] = 3.0;
    }
    // A non-finite value is left out, since JSON cannot hold NaN or infinity.
    if (std::isfinite(result.log_likelihood)) {
      c["log_likelihood"] = result.log_likelihood;
    }
    c["verdict"] = verdicts(result);
  }
}

}  // namespace

std::string summary_json(const Result& result)
{
  // ordered_json keeps insertion order, so the key order of the output follows the order of the
  // calls below.
  nlohmann::ordered_json j;
  add_inputs(j, result);
  j["restarts"] = result.restarts;
  // "self_checks" becomes an array on the first push_back and is absent when there are no checks.
  for (const Result::Check& c : result.checks) {
    j["self_checks"].push_back(
      {{"name", c.name}, {"level", c.warn ? "WARN" : "OK"}, {"message", c.message},
       {"warned_share", c.warned_share}});
  }
  // With GNSS, "final_pose" is odometry/global's in the map frame and "final_pose_odom" the odom
  // frame's; without, the odom frame's is the only one.
  const auto pose = [](const nav_msgs::msg::Odometry& o) {
    return nlohmann::ordered_json{
      {"x", o.pose.pose.position.x}, {"y", o.pose.pose.position.y}, {"yaw", yaw_of(o)}};
  };
  // With map-frame estimates, the pose carries "final_pose_frame"; otherwise the key is absent.
  // With neither kind of estimate, no pose is written.
  if (!result.global.empty()) {
    j["final_pose"] = pose(result.global.back());
    j["final_pose_frame"] = "map";
    if (!result.odometry.empty()) {
      j["final_pose_odom"] = pose(result.odometry.back());
    }
  } else if (!result.odometry.empty()) {
    j["final_pose"] = pose(result.odometry.back());
  }
  // Reads the last extra-state row by column index, so that row must hold at least as many values
  // as there are columns.
  if (!result.extra_states.empty()) {
    for (std::size_t k = 0; k < result.extra_state_columns.size(); ++k) {
      j["final_extra_states"][result.extra_state_columns[k]] = result.extra_states.back()[k];
    }
  }
  add_figures(j, result);
  if (result.smoothed) {
    const Result& smoothed = *result.smoothed;
    nlohmann::ordered_json& s = j["smoothed"];
    // This makes "smoothed" an empty object rather than null when none of the figures below apply.
    s = nlohmann::ordered_json::object();
    // The smoothed result contributes only error and consistency figures, not inputs, checks or
    // poses.
    add_gnss_errors(s, smoothed);
    add_figures(s, smoothed);
    if (smoothed.nees_updates > 0 && smoothed.global.empty()) {
      // Written at the top of "smoothed", independent of the NIS figures inside its "consistency".
      s["mean_nees"] = smoothed.nees_sum / static_cast<double>(smoothed.nees_updates);
      s["expected_nees"] = 3.0;
    }
  }
  // Two-space indentation, ending with a newline.
  return j.dump(2) + "\n";
}

}  // namespace localisation_replay
