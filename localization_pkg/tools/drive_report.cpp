// The report of a replay: the odometry and states as CSV, and the summary.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "drive_common.hpp"
#include "drive_replay.hpp"
#include "ukf/helpers.hpp"

namespace localisation_replay
{

using namespace detail;

// Writes one CSV row per odometry message. The stamp is printed as seconds, a dot and nanoseconds
// zero-padded to nine digits, so sec 12 and nanosec 5000 give "12.000005000". Each double uses
// %.17g, which is enough digits to read the same double back. Throws std::runtime_error if the
// file cannot be opened or if any write fails.
void write_odometry_csv(const Result& result, const std::string& path)
{
  std::ofstream out(path);
  if (!out.is_open()) {
    throw std::runtime_error("cannot write " + path);
  }
  // The column order here must match the argument order of the snprintf below; changing one means
  // changing the other.
  out << "stamp,x,y,z,yaw,qx,qy,qz,qw,vx,vy,vz,wx,wy,wz\n";
  // Fourteen doubles at %.17g take at most about 24 characters each, plus commas and the stamp, so
  // a row stays well under 512 bytes.
  char line[512];
  for (const auto& o : result.odometry) {
    const auto& p = o.pose.pose.position;
    const auto& q = o.pose.pose.orientation;
    const auto& v = o.twist.twist.linear;
    const auto& w = o.twist.twist.angular;
    std::snprintf(line, sizeof(line),
                  "%d.%09u,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,"
                  "%.17g,%.17g,%.17g\n",
                  o.header.stamp.sec, o.header.stamp.nanosec, p.x, p.y, p.z, yaw_of(o), q.x, q.y,
                  q.z, q.w, v.x, v.y, v.z, w.x, w.y, w.z);
    out << line;
  }
  // A stream's failure state persists once set, so this single check after the loop catches a
  // failure on any row.
  if (!out) {
    throw std::runtime_error("writing " + path + " failed");
  }
}

bool truth_in_other_frame(const Result& result)
{
  // The drive's own truth rows are in the odom frame's start; with GNSS the trajectory measured is
  // the map frame's, which they share only by chance.
  if (!result.has_trajectory_errors || (!result.truth_from_file && result.global.empty())) {
    return false;
  }
  const Alignment& a = result.errors.alignment;
  return std::abs(a.angle) > 0.05 ||
         std::hypot(a.tx, a.ty) > std::max(1.0, 2.0 * result.errors.ate_rms);
}

// Writes a "time" column followed by one column per extra state name, then one row per recorded
// state vector: the time at %.9f and each value at %.9g. Rows are indexed by i into
// extra_state_times, so it must have at least as many entries as extra_states. Row width is not
// checked against the header.
void write_states_csv(const Result& result, const std::string& path)
{
  std::ofstream out(path);
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  out << "time";
  for (const std::string& c : result.extra_state_columns) {
    out << "," << c;
  }
  out << "\n";
  char buf[64];
  for (std::size_t i = 0; i < result.extra_states.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%.9f", result.extra_state_times[i]);
    out << buf;
    for (const double v : result.extra_states[i]) {
      std::snprintf(buf, sizeof(buf), ",%.9g", v);
      out << buf;
    }
    out << "\n";
  }
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// What the consistency figures say about the covariance: from the innovations (NIS) always, and
// from the estimation error (NEES of the planar pose) where there is truth. A mean more than 1.5
// times its expected value is over-confidence (the covariance is too small); less than half,
// under-confidence. Empty when both are within those bounds.
std::vector<std::string> verdicts(const Result& result)
{
  std::vector<std::string> out;
  // Within this file this is called only from consistency_summary, under nis_updates > 0, so n is
  // not zero there.
  const double n = static_cast<double>(result.nis_updates);
  const double mean = result.nis_sum / n;
  // The expected NIS is the mean number of measured entries per update. For example, 600 updates
  // with a dof sum of 1800 give 3, so the filter is over-confident above 4.5 and under-confident
  // below 1.5.
  const double expected = result.nis_dof_sum / n;
  if (mean > 1.5 * expected) {
    out.push_back(
      "over-confident: the innovations are larger than the filter expects; its sensor "
      "or process noise is too small for this data");
  } else if (mean < 0.5 * expected) {
    out.push_back(
      "under-confident: the innovations are smaller than the filter expects; its "
      "sensor or process noise is larger than this data needs");
  }
  if (result.nees_updates > 0) {
    const double nees = result.nees_sum / static_cast<double>(result.nees_updates);
    char buf[256];
    // 3 is the expected NEES for the three planar pose entries (x, y, yaw), so the bounds are 4.5
    // and 1.5.
    if (nees > 1.5 * 3.0) {
      std::snprintf(buf, sizeof(buf),
                    "over-confident in its pose: the error against truth is larger than the "
                    "covariance says (mean NEES %.3g of 3); the published covariance is too small",
                    nees);
      out.push_back(buf);
    } else if (nees < 0.5 * 3.0) {
      std::snprintf(buf, sizeof(buf),
                    "under-confident in its pose: the error against truth is smaller than the "
                    "covariance says (mean NEES %.3g of 3)",
                    nees);
      out.push_back(buf);
    }
  }
  return out;
}


// Returns the installed copy of a configuration file with the same file name, if one can be
// opened, and the given source path otherwise. For example, with the executable at
// /opt/r/lib/localization_pkg/drive and "cfg/ukf.yaml" it tries
// /opt/r/lib/localization_pkg/../../share/localization_pkg/config/ukf.yaml.
std::string package_config(const std::string& source_path)
{
  // Installed beside the executable (<prefix>/lib/localization_pkg) first, as the node takes its
  // installed configuration; a build tree that was never installed has none there.
  const std::string name = source_path.substr(source_path.find_last_of('/') + 1);
  char exe[4096];
  // readlink does not write a terminating null; the string is built from the returned length. On
  // failure (-1) or an empty result, the source path is returned. /proc/self/exe exists only on
  // Linux.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string installed = dir + "/../../share/localization_pkg/config/" + name;
    // Opening a temporary ifstream tests whether the file exists and can be read.
    if (std::ifstream(installed).good()) {
      return installed;
    }
  }
  return source_path;
}

namespace
{

// "990 fused, 31 left out by its gate, 2 dropped (2 late)": what became of an input's messages,
// each counted once, so that the parts add up to the messages.
std::string tally_text(const InputTally& c)
{
  std::string out = std::to_string(c.fused) + " fused";
  // Appends a part only when its count is non-zero, so categories with nothing in them leave no
  // trace in the text.
  const auto part = [&out](std::size_t n, const char* what) {
    if (n > 0) {
      out += ", " + std::to_string(n) + " " + what;
    }
  };
  part(c.reweighted, "of them reweighted by its robust update");
  part(c.gated, "left out by its gate");
  // Late fused messages are already inside the fused count; this part only splits them out and is
  // not added again.
  part(c.fused_late, "late and fused at their stamps (counted above)");
  part(c.aligning, "used to find the map's heading or place the vehicle");
  if (c.dropped() > 0) {
    std::string why;
    const auto reason = [&why](std::size_t n, const char* what) {
      if (n > 0) {
        // Puts a comma only between reasons, so the parenthesis reads "2 late, 1 unusable" with no
        // leading separator.
        why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
      }
    };
    reason(c.late, "late");
    reason(c.untransformable, "without a transform into the node's frames");
    reason(c.no_fix, "without a fix");
    reason(c.unusable, "unusable");
    out += ", " + std::to_string(c.dropped()) + " dropped (" + why + ")";
  }
  part(c.held, "still held");
  return out;
}

// The map-frame estimate's errors: against geographic truth, and against the withheld fixes.
std::string gnss_errors(const Result& result)
{
  std::ostringstream s;
  char buf[256];
  // Printed only when some map-frame estimates were matched to geographic truth.
  if (result.georeferenced_matched > 0) {
    std::snprintf(buf, sizeof(buf),
                  "  georeferenced error (odometry/global against truth, unaligned): RMS %.3f m, "
                  "max %.3f m, final %.3f m over %zu estimates\n",
                  result.georeferenced_rms, result.georeferenced_max, result.georeferenced_final,
                  result.georeferenced_matched);
    s << buf;
    // The expected value is 2 because the NEES covers two position entries. With truth from a
    // file, a note says the truth's own error is not part of the figure.
    std::snprintf(buf, sizeof(buf),
                  "  mean NEES of the map-frame position (x, y) %.3g (a consistent filter: 2%s)\n",
                  result.georeferenced_nees,
                  result.truth_from_file
                    ? "; the truth file's own error is not in it, so truth as noisy as GPS "
                      "raises it"
                    : "");
    s << buf;
  }
  if (result.outage_matched > 0) {
    std::snprintf(buf, sizeof(buf),
                  "  outages: against the %zu fixes withheld, RMS %.3f m, max %.3f m\n",
                  result.outage_matched, result.outage_rms, result.outage_max);
    s << buf;
    if (result.outage_normalised_count > 0) {
      // The mean is divided by its expected value of 2. A mean of 5 gives a ratio of 2.5 and the
      // "too small" note; a mean of 0.8 gives 0.4 and the "larger" note. So the notes appear for a
      // mean above 4 or below 1.
      const double ratio = result.outage_normalised / 2.0;
      std::snprintf(buf, sizeof(buf),
                    "  normalised error against the %zu withheld fixes with a covariance (each "
                    "error over the estimate's covariance plus the fix's): mean %.3g (a "
                    "consistent filter: 2)%s\n",
                    result.outage_normalised_count, result.outage_normalised,
                    ratio > 2.0   ? "; the published covariance is too small for the error"
                    : ratio < 0.5 ? "; the covariances are larger than the errors"
                                  : "");
      s << buf;
    }
    // A window before the map frame had its heading has no estimate to measure.
    std::vector<double> ends;
    for (const double e : result.outage_end_errors) {
      if (std::isfinite(e)) {
        ends.push_back(e);
      }
    }
    // Up to twelve window ends are listed one by one; more are summed up as RMS and max.
    // max_element is reached only with ends non-empty. For example, ends of 1, 2 and 2 m give RMS
    // √(9/3) ≈ 1.73 m.
    if (!ends.empty() && ends.size() <= 12) {
      s << "  at the end of each window withheld:";
      for (const double e : ends) {
        std::snprintf(buf, sizeof(buf), " %.2f", e);
        s << buf;
      }
      s << " m\n";
    } else if (!ends.empty()) {
      double sum = 0.0;
      for (const double e : ends) {
        sum += e * e;
      }
      std::snprintf(buf, sizeof(buf),
                    "  at the ends of the %zu windows withheld: RMS %.3f m, max %.3f m\n",
                    ends.size(), std::sqrt(sum / static_cast<double>(ends.size())),
                    *std::max_element(ends.begin(), ends.end()));
      s << buf;
    }
  }
  return s.str();
}

// The fixes' counts, the map-frame errors and the outage test, where the drive has fixes.
std::string gnss_summary(const Result& result)
{
  std::ostringstream s;
  char buf[320];
  // Every navsat input, whatever its name.
  InputTally fixes;
  // Tallies of every input whose type is "navsat" are added into one, so several GNSS inputs
  // report as a single line.
  for (const auto& [name, c] : result.input_counts) {
    if (c.type == "navsat") {
      fixes.received += c.received;
      fixes.fused += c.fused;
      fixes.gated += c.gated;
      fixes.fused_late += c.fused_late;
      fixes.aligning += c.aligning;
      fixes.no_fix += c.no_fix;
      fixes.late += c.late;
      fixes.untransformable += c.untransformable;
      fixes.unusable += c.unusable;
      fixes.held += c.held;
    }
  }
  // An empty string leaves the summary without any GNSS line when no fix was sent or withheld.
  if (fixes.received == 0 && result.withheld == 0) {
    return "";
  }
  if (result.withheld > 0) {
    // The total counts withheld fixes as well: 900 sent and 100 withheld print "GNSS: 1000 fixes:
    // 100 withheld; of the 900 sent, …".
    s << "GNSS: " << fixes.received + result.withheld << " fixes: " << result.withheld
      << " withheld; of the " << fixes.received << " sent, " << tally_text(fixes) << "\n";
  } else {
    s << "GNSS: " << fixes.received << " fixes: " << tally_text(fixes) << "\n";
  }
  if (result.has_datum) {
    std::snprintf(buf, sizeof(buf), "  datum: latitude %.9f, longitude %.9f, altitude %.3f m\n",
                  result.datum[0], result.datum[1], result.datum[2]);
    s << buf;
  }
  s << gnss_errors(result);
  return s.str();
}

// What came in and what went out, the frames that could not be used, and each input's fate.
std::string messages_summary(const Result& result)
{
  std::ostringstream s;
  char buf[256];
  // These names are indexed by the Sensor value k, as sent and untransformable are. Their order
  // must match that enumeration, and there are five, so kSensorCount must not exceed five.
  static const char* const kNames[] = {"encoder", "IMU", "visual odometry", "wheel odometry",
                                       "GNSS"};
  std::string in;
  std::size_t untransformable = 0;
  const Sensors present = sensors_in(result.rows);
  for (std::size_t k = 0; k < kSensorCount; ++k) {
    const auto sensor = static_cast<Sensor>(k);
    // A configured sensor is listed always, except GNSS, which is listed only if the rows actually
    // contain GNSS readings.
    if (result.sensors.has(sensor) && (sensor != Sensor::navsat || present.navsat)) {
      in += (in.empty() ? "" : ", ") + std::to_string(result.sent[k]) + " " + kNames[k];
    }
    // Counts frames that could not be used for every sensor, including sensors not listed above.
    untransformable += result.untransformable[k];
  }
  // An empty list prints as "no messages in".
  if (in.empty()) {
    in = "no";  // nothing was read before a failure
  }
  std::snprintf(buf, sizeof(buf),
                "messages: %s messages in, %zu odometry messages out (%zu dropped, %zu filter "
                "restarts)\n",
                in.c_str(), result.odometry.size(), result.dropped, result.restarts);
  s << buf;
  if (untransformable > 0) {
    std::string which;
    for (std::size_t k = 0; k < kSensorCount; ++k) {
      if (result.untransformable[k] > 0) {
        which +=
          (which.empty() ? "" : ", ") + std::to_string(result.untransformable[k]) + " " + kNames[k];
      }
    }
    s << "frames: " << which
      << " messages dropped for want of a transform into the node's frames (where the messages' "
         "frame is the vehicle's own, set base_link_frame to it: --ros-args -p "
         "base_link_frame:=NAME; else give the sensors' transforms with --static-tf)\n";
  }
  // Per input, where there is more than one of a type, a gate left readings out or an input lost
  // messages.
  const bool every_input =
    result.input_counts.size() > 4 ||
    std::any_of(result.input_counts.begin(), result.input_counts.end(),
                [](const auto& entry) { return entry.second.gated + entry.second.dropped() > 0; }) ||
    std::any_of(result.rows.begin(), result.rows.end(),
                [](const DriveRow& r) { return !r.input.empty(); });
  if (every_input) {
    for (const auto& [name, c] : result.input_counts) {
      s << "input " << name << ": " << c.received << " messages: " << tally_text(c) << "\n";
    }
  }
  return s.str();
}

// The final pose (in the map frame too, with GNSS) and the final extra states.
std::string pose_summary(const Result& result)
{
  std::ostringstream s;
  char buf[256];
  // The map-frame pose is printed first. The odom-frame line below gains its frame label only when
  // a map-frame pose was printed; on its own it reads just "final pose".
  if (!result.global.empty()) {
    // With GNSS the pose that counts is the map frame's; the odom frame's is continuous only.
    const auto& g = result.global.back();
    std::snprintf(buf, sizeof(buf),
                  "final pose (map frame, odometry/global): x %.3f m, y %.3f m, yaw %.4f rad\n",
                  g.pose.pose.position.x, g.pose.pose.position.y, yaw_of(g));
    s << buf;
  }
  if (!result.odometry.empty()) {
    const auto& o = result.odometry.back();
    std::snprintf(buf, sizeof(buf), "final pose%s: x %.3f m, y %.3f m, yaw %.4f rad\n",
                  result.global.empty() ? "" : " (odom frame, odometry/filtered)",
                  o.pose.pose.position.x, o.pose.pose.position.y, yaw_of(o));
    s << buf;
  }
  if (!result.extra_states.empty()) {
    s << "final extra states:";
    // Reads the last state vector by column index, so that vector must have at least as many
    // entries as there are column names.
    for (std::size_t k = 0; k < result.extra_state_columns.size(); ++k) {
      std::snprintf(buf, sizeof(buf), " %s %.4g", result.extra_state_columns[k].c_str(),
                    result.extra_states.back()[k]);
      s << (k == 0 ? "" : ",") << buf;
    }
    s << "\n";
  }
  return s.str();
}

// The errors against ground truth, and the encoders' dead reckoning beside them.
std::string truth_summary(const Result& result)
{
  std::ostringstream s;
  char buf[256];
  if (result.has_truth) {
    std::snprintf(buf, sizeof(buf), "against ground truth (%.1f m travelled)%s:\n",
                  result.distance,
                  result.global.empty() ? "" : ", odometry/filtered in the odom frame");
    s << buf;
  }
  if (result.has_truth && result.matched > 0) {
    // The final error is given as a share of the distance: 2 m over 400 m prints 0.50 %. A zero
    // distance prints 0 rather than dividing by zero.
    const double pct = result.distance > 0 ? 100 * result.final_error / result.distance : 0.0;
    std::snprintf(buf, sizeof(buf),
                  "  final position error  %.3f m (%.2f %% of the distance)\n"
                  "  RMS position error    %.3f m\n"
                  "  RMS heading error     %.4f rad (final %.4f rad)\n",
                  result.final_error, pct, result.rms_error, result.rms_heading_error,
                  result.final_heading_error);
    s << buf;
  }
  if (result.speed_matched > 0) {
    std::snprintf(buf, sizeof(buf), "  RMS forward-speed error %.4f m/s over %zu estimates\n",
                  result.rms_speed_error, result.speed_matched);
    s << buf;
  }
  if (result.has_truth && result.has_dead_reckoning) {
    std::snprintf(buf, sizeof(buf),
                  "  dead reckoning of the encoder readings alone: final %.3f m, RMS %.3f m, RMS "
                  "heading %.4f rad\n",
                  result.dead_reckoning_final_error, result.dead_reckoning_rms_error,
                  result.dead_reckoning_rms_heading_error);
    s << buf;
  }
  // The aligned errors (ATE and RPE) are printed whenever there are trajectory errors. The
  // unaligned error is added only when truth_in_other_frame finds the frames close enough. Without
  // trajectory errors, truth_error, if set, gives the reason for the gap.
  if (result.has_trajectory_errors) {
    const TrajectoryErrors& e = result.errors;
    std::snprintf(buf, sizeof(buf),
                  "against %s%s: %zu truth points within %g s of an estimate\n"
                  "  ATE after 2D alignment (rotation and translation, no scale): RMS %.3f m, "
                  "max %.3f m\n",
                  result.truth_from_file ? "the truth file" : "the drive's truth rows",
                  result.global.empty() ? "" : " (odometry/global, in the map frame)", e.pairs,
                  result.truth_tolerance, e.ate_rms, e.ate_max);
    s << buf;
    if (e.rpe_segments > 0) {
      std::snprintf(buf, sizeof(buf),
                    "  RPE over %g m of path (%zu segments, %s): RMS %.3f m, max %.3f m\n",
                    e.rpe_distance, e.rpe_segments,
                    e.rpe_with_heading ? "relative poses" : "displacements in the aligned frame",
                    e.rpe_rms, e.rpe_max);
    } else {
      std::snprintf(buf, sizeof(buf), "  RPE: the truth covers less than %g m of path\n",
                    e.rpe_distance);
    }
    s << buf;
    if (truth_in_other_frame(result)) {
      std::snprintf(buf, sizeof(buf),
                    "  unaligned: not given, as the truth is in a frame of its own (the fitted "
                    "alignment turns the estimate %.1f deg and shifts it %.2f m)\n",
                    e.alignment.angle * 180.0 / M_PI, std::hypot(e.alignment.tx, e.alignment.ty));
    } else {
      std::snprintf(buf, sizeof(buf),
                    "  unaligned, as published (for truth in the estimate's start frame): RMS "
                    "%.3f m, final %.3f m\n",
                    e.unaligned_rms, e.unaligned_final);
    }
    s << buf;
  } else if (!result.truth_error.empty()) {
    s << "against truth: none: " << result.truth_error << "\n";
  }
  // Without truth, the only check is how far the encoders' dead reckoning ends from the estimate.
  // This reads the last entries of dead_reckoning_x and dead_reckoning_y, so both must be
  // non-empty whenever has_dead_reckoning is set.
  if (!result.has_truth && result.has_dead_reckoning && !result.odometry.empty()) {
    const auto& o = result.odometry.back();
    std::snprintf(buf, sizeof(buf),
                  "dead reckoning of the encoder readings alone ends %.3f m from the estimate\n",
                  std::hypot(result.dead_reckoning_x.back() - o.pose.pose.position.x,
                             result.dead_reckoning_y.back() - o.pose.pose.position.y));
    s << buf;
  }
  return s.str();
}

// The covariance's consistency: NIS always, NEES against truth.
std::string consistency_summary(const Result& result)
{
  std::ostringstream s;
  char buf[256];
  if (result.nis_updates > 0) {
    const double n = static_cast<double>(result.nis_updates);
    const double mean = result.nis_sum / n;
    const double expected = result.nis_dof_sum / n;
    std::snprintf(buf, sizeof(buf),
                  "consistency over %zu updates:\n"
                  "  mean NIS %.3f (a consistent filter: %.3f, the measured entries per update)\n"
                  "  %.1f %% of updates inside the two-sided 95 %% chi-square bounds (a "
                  "consistent filter: 95 %%)\n",
                  result.nis_updates, mean, expected, 100.0 * result.nis_inside / n);
    s << buf;
    if (result.nees_updates > 0) {
      std::snprintf(buf, sizeof(buf),
                    "  mean NEES of the planar pose (x, y, yaw) %.3g (a consistent filter: 3)\n",
                    result.nees_sum / static_cast<double>(result.nees_updates));
      s << buf;
    }
    // The verdicts run under the same nis_updates > 0 guard, which keeps their division by the
    // update count away from zero.
    for (const std::string& line : verdicts(result)) {
      s << "  " << line << "\n";
    }
  }
  return s.str();
}

}  // namespace

// Describes each input that received messages but had none reach the filter. Entries are joined by
// "; ", and the text is empty when no such input exists. Inputs with nothing received are skipped
// too. Hints for missing transforms and failed heading searches follow the dropped count.
std::string unfused_inputs(const std::map<std::string, InputTally>& inputs)
{
  std::string out;
  for (const auto& [name, c] : inputs) {
    if (c.received == 0 || c.reached() > 0) {
      continue;
    }
    out += std::string(out.empty() ? "" : "; ") + "input \"" + name + "\": none of its " +
           std::to_string(c.received) + " messages reached the filter (" +
           std::to_string(c.dropped()) + " dropped";
    if (c.untransformable > 0) {
      out += ", " + std::to_string(c.untransformable) +
             " of them for want of a transform from their frame into the node's: set "
             "base_link_frame to the robot's base frame, and give the sensor's mounting with "
             "--static-tf or a bag whose /tf_static has it";
    }
    if (c.aligning > 0) {
      out += ", " + std::to_string(c.aligning) +
             " used to look for the map's heading, which they never gave: the vehicle did not "
             "drive far enough in a straight enough line, or the fixes are too noisy";
    }
    out += ")";
  }
  return out;
}

// The smoother's figures, as the filter's are given above them. With GNSS the smoothed pose is the
// map frame's: its errors against geographic truth, the withheld fixes and the aligned truth.
std::string smoothed_summary(const Result& smoothed)
{
  std::ostringstream s;
  char buf[256];
  s << "smoothed (the same updates, forward and backward over the whole recording):\n";
  if (smoothed.global.empty()) {
    s << truth_summary(smoothed);
    if (smoothed.nees_updates > 0) {
      std::snprintf(buf, sizeof(buf),
                    "  mean NEES of the smoothed planar pose (x, y, yaw) %.3g over %zu updates (a "
                    "consistent smoother: 3)\n",
                    smoothed.nees_sum / static_cast<double>(smoothed.nees_updates),
                    smoothed.nees_updates);
      s << buf;
    }
    return s.str();
  }
  s << gnss_errors(smoothed);
  if (smoothed.has_trajectory_errors) {
    std::snprintf(buf, sizeof(buf),
                  "  ATE after 2D alignment against %zu truth points: RMS %.3f m, max %.3f m\n",
                  smoothed.errors.pairs, smoothed.errors.ate_rms, smoothed.errors.ate_max);
    s << buf;
  }
  return s.str();
}

// Builds the whole report in a fixed order: messages, GNSS, self-checks, speed, final pose, truth
// errors, consistency, then the smoother's figures if there are any.
std::string summary(const Result& result)
{
  std::ostringstream s;
  char buf[256];
  s << messages_summary(result) << gnss_summary(result);
  if (!result.checks.empty()) {
    s << "self-checks (the last 30 s of the drive):\n";
    for (const Result::Check& c : result.checks) {
      s << "  " << (c.warn ? "WARN " : "ok   ") << c.name << ": " << c.message;
      // warned_share is a fraction, printed as a percentage: 0.25 prints "25 %". A zero share
      // prints nothing.
      if (c.warned_share > 0.0) {
        std::snprintf(buf, sizeof(buf), " (WARN for %.0f %% of the drive)",
                      100.0 * c.warned_share);
        s << buf;
      }
      s << "\n";
    }
  }
  // Speed is odometry messages per second of wall time: 12000 messages in 4 s print 3000. A zero
  // wall time prints 0 instead of dividing.
  std::snprintf(buf, sizeof(buf), "speed: %.0f updates per second of wall time (%.2f s)\n",
                result.wall_seconds > 0 ? result.odometry.size() / result.wall_seconds : 0.0,
                result.wall_seconds);
  s << buf;
  s << pose_summary(result) << truth_summary(result) << consistency_summary(result);
  // The smoother's section appears only when a smoothed result is present.
  if (result.smoothed) {
    s << smoothed_summary(*result.smoothed);
  }
  return s.str();
}


}  // namespace localisation_replay
