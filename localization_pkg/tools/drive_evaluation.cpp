// Evaluating a replay: dead reckoning of the wheels, and the errors against ground truth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include <Eigen/Cholesky>
#include <GeographicLib/LocalCartesian.hpp>

#include "drive_common.hpp"
#include "drive_replay.hpp"
#include "ukf/helpers.hpp"

namespace localisation_replay
{

using namespace detail;

namespace
{

// The published forward speed against the rows' true speed, matched by stamp.
void speed_errors(Result& result)
{
  // Keyed by exact stamp. emplace keeps the first finite speed when several rows share a stamp.
  // Rows whose speed is not finite give no entry.
  std::map<std::pair<int32_t, uint32_t>, double> truth;
  for (const DriveRow& r : result.rows) {
    if (std::isfinite(r.speed)) {
      truth.emplace(std::make_pair(r.sec, r.nanosec), r.speed);
    }
  }
  double sum = 0.0;
  // Only odometry whose stamp equals a row's stamp exactly is compared; speed_matched counts
  // these, and the RMS is left untouched when none match.
  for (const auto& o : result.odometry) {
    const auto it = truth.find({o.header.stamp.sec, o.header.stamp.nanosec});
    if (it != truth.end()) {
      const double e = o.twist.twist.linear.x - it->second;
      sum += e * e;
      ++result.speed_matched;
    }
  }
  if (result.speed_matched > 0) {
    // Example: errors 0.1 and 0.3 give sqrt((0.01 + 0.09) / 2), about 0.224.
    result.rms_speed_error = std::sqrt(sum / static_cast<double>(result.speed_matched));
  }
}

// Geographic truth points put in the map frame at the node's datum.
void to_map(const Result& result, std::vector<TruthPoint>& truth)
{
  // GeographicLib's local Cartesian frame at the datum gives east, north and up. Each point is
  // projected at the datum's altitude and the up value is dropped.
  const GeographicLib::LocalCartesian plane(result.datum[0], result.datum[1], result.datum[2]);
  for (TruthPoint& t : truth) {
    double z = 0.0;
    plane.Forward(t.lat, t.lon, result.datum[2], t.x, t.y, z);
  }
}

// The fixes of the drive in the map frame, for the picture: those sent and those withheld.
void fixes_to_map(Result& result)
{
  const GeographicLib::LocalCartesian plane(result.datum[0], result.datum[1], result.datum[2]);
  // Flags by row index; each index in withheld_rows must be below rows.size().
  std::vector<bool> withheld(result.rows.size(), false);
  for (const std::size_t i : result.withheld_rows) {
    withheld[i] = true;
  }
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    const DriveRow& r = result.rows[i];
    // Skips rows of other sensors, fixes with a negative status, and every fix when navsat is not
    // among the chosen sensors.
    if (r.sensor != Sensor::navsat || r.gnss_status < 0 || !result.sensors.has(Sensor::navsat)) {
      continue;
    }
    double x = 0.0, y = 0.0, z = 0.0;
    plane.Forward(r.values[0], r.values[1], result.datum[2], x, y, z);
    (withheld[i] ? result.withheld_in_map : result.fixes_in_map).emplace_back(x, y);
  }
}

// The map-frame estimate (odometry/global) against geographic truth, unaligned; and against the
// fixes withheld in the outages, with the error at the end of each OFF window.
void georeferenced_errors(Result& result, const Options& extra)
{
  // Projecting needs the datum, and errors need a global estimate; without either, every
  // georeferenced field keeps its prior value.
  if (!result.has_datum || result.global.empty()) {
    return;
  }
  std::vector<TruthPoint> truth;
  // A geographic truth file wins. Otherwise the rows' truth_lat and truth_lon are used, keeping
  // only strictly increasing stamps, so rows of several sensors at one stamp give one point.
  if (!extra.truth.empty() && extra.truth.front().geographic) {
    truth = extra.truth;
  } else {
    for (const DriveRow& r : result.rows) {
      if (r.has_geographic_truth && (truth.empty() || std::make_pair(truth.back().sec,
                                                                     truth.back().nanosec) <
                                                        std::make_pair(r.sec, r.nanosec))) {
        TruthPoint t;
        t.sec = r.sec;
        t.nanosec = r.nanosec;
        t.geographic = true;
        t.lat = r.truth_lat;
        t.lon = r.truth_lon;
        truth.push_back(t);
      }
    }
  }
  to_map(result, truth);
  for (const TruthPoint& t : truth) {
    result.georeferenced_truth.emplace_back(t.x, t.y);
  }
  fixes_to_map(result);
  double sum = 0.0, nees = 0.0;
  std::size_t nees_count = 0;
  // Only indices that also have a covariance enter the map, so any index found here can be used in
  // global_covariance.
  std::map<std::pair<int32_t, uint32_t>, std::size_t> estimate_at;
  for (std::size_t i = 0; i < result.global.size() && i < result.global_covariance.size(); ++i) {
    estimate_at[{result.global[i].header.stamp.sec, result.global[i].header.stamp.nanosec}] = i;
  }
  for (const Pair& p : associate(truth, result.global, extra.truth_tolerance)) {
    const double e = std::hypot(p.x - p.truth.x, p.y - p.truth.y);
    sum += e * e;
    // The pair's time is turned back into a stamp for the lookup. Example: 12.5 s gives
    // 12500000000 ns, so sec 12 and nanosec 500000000. Rounding to whole nanoseconds lets a double
    // time find the exact stamp.
    const auto ns = std::llround(p.seconds * 1e9);
    const auto it = estimate_at.find({static_cast<int32_t>(ns / 1000000000),
                                      static_cast<uint32_t>(ns % 1000000000)});
    if (it != estimate_at.end()) {
      const auto& c = result.global_covariance[it->second];
      // The first four covariance values are read row-major as the 2x2 x-y block.
      const Eigen::Matrix2d covariance = (Eigen::Matrix2d() << c[0], c[1], c[2], c[3]).finished();
      const Eigen::Vector2d d(p.x - p.truth.x, p.y - p.truth.y);
      // NEES is d^T C^-1 d, solved through LDLT rather than an inverse; a matrix that is not
      // positive definite is left out of the mean. Example: C = diag(4, 1) and d = (2, 1) give 1 +
      // 1 = 2, which is the mean for a consistent 2-D estimate.
      const Eigen::LDLT<Eigen::Matrix2d> ldlt(covariance);
      if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
        nees += d.dot(ldlt.solve(d));
        ++nees_count;
      }
    }
    result.georeferenced_max = std::max(result.georeferenced_max, e);
    // The final error is that of the last pair in associate's order.
    result.georeferenced_final = e;
    ++result.georeferenced_matched;
  }
  if (result.georeferenced_matched > 0) {
    result.georeferenced_rms = std::sqrt(sum / static_cast<double>(result.georeferenced_matched));
  }
  if (nees_count > 0) {
    result.georeferenced_nees = nees / static_cast<double>(nees_count);
  }

  std::vector<TruthPoint> withheld;
  std::map<std::pair<int32_t, uint32_t>, Eigen::Matrix2d> reported;
  for (const std::size_t i : result.withheld_rows) {
    const DriveRow& row = result.rows[i];
    // A fix's covariance is used only when its type is known (above 0) and a position_cov cell was
    // read. c[0], c[1], c[3] and c[4] are the x-y block of the row-major 3x3.
    if (row.gnss_covariance_type > 0 && row.covariance) {
      const auto& c = row.covariance->position;
      reported[{row.sec, row.nanosec}] = (Eigen::Matrix2d() << c[0], c[1], c[3], c[4]).finished();
    }
  }
  for (const std::size_t i : result.withheld_rows) {
    const DriveRow& r = result.rows[i];
    TruthPoint t;
    t.sec = r.sec;
    t.nanosec = r.nanosec;
    // The withheld fix itself serves as the reference point; to_map projects lat and lon whatever
    // the geographic flag says.
    t.lat = r.values[0];
    t.lon = r.values[1];
    withheld.push_back(t);
  }
  to_map(result, withheld);
  std::map<std::pair<int32_t, uint32_t>, double> error_at;
  sum = 0.0;
  double normalised = 0.0;
  for (const Pair& p : associate(withheld, result.global, extra.truth_tolerance)) {
    const double e = std::hypot(p.x - p.truth.x, p.y - p.truth.y);
    sum += e * e;
    const auto fix = reported.find({p.truth.sec, p.truth.nanosec});
    const auto ns = std::llround(p.seconds * 1e9);
    const auto at = estimate_at.find({static_cast<int32_t>(ns / 1000000000),
                                      static_cast<uint32_t>(ns % 1000000000)});
    if (fix != reported.end() && at != estimate_at.end()) {
      const auto& c = result.global_covariance[at->second];
      // The withheld fix has its own noise, so its covariance is added to the estimate's before
      // normalising the error.
      const Eigen::Matrix2d both =
        fix->second + (Eigen::Matrix2d() << c[0], c[1], c[2], c[3]).finished();
      const Eigen::Vector2d d(p.x - p.truth.x, p.y - p.truth.y);
      const Eigen::LDLT<Eigen::Matrix2d> ldlt(both);
      if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
        normalised += d.dot(ldlt.solve(d));
        ++result.outage_normalised_count;
      }
    }
    result.outage_max = std::max(result.outage_max, e);
    // Keyed by the fix's stamp, so the end row of each OFF window can look up its error below.
    error_at[{p.truth.sec, p.truth.nanosec}] = e;
    ++result.outage_matched;
  }
  if (result.outage_matched > 0) {
    result.outage_rms = std::sqrt(sum / static_cast<double>(result.outage_matched));
  }
  if (result.outage_normalised_count > 0) {
    result.outage_normalised =
      normalised / static_cast<double>(result.outage_normalised_count);
  }
  // One entry per window end. NaN marks a window whose last fix matched no estimate within the
  // tolerance, which keeps the list aligned with window_ends.
  for (const std::size_t i : result.window_ends) {
    const auto it = error_at.find({result.rows[i].sec, result.rows[i].nanosec});
    result.outage_end_errors.push_back(it != error_at.end()
                                         ? it->second
                                         : std::numeric_limits<double>::quiet_NaN());
  }
}

// Dead reckoning of the encoder readings, for comparison, from the first row's truth or, without
// it, from where the node starts: x += v cos(yaw) dt, yaw += w dt. A row whose readings are not
// finite is skipped, as the node drops it. The distance the truth travels is summed on the way.
void dead_reckoning(Result& result)
{
  const std::vector<DriveRow>& done = result.rows;
  double x = 0.0, y = 0.0, yaw = 0.0;
  // Starts at the first row's truth when it has one; otherwise at the origin with zero yaw.
  if (!done.empty() && done[0].has_truth) {
    x = done[0].x;
    y = done[0].y;
    yaw = done[0].yaw;
  }
  double sum_dr = 0.0, sum_dr_heading = 0.0;
  std::size_t dr_rows = 0, dr_steps = 0;
  bool started = false;
  // last_truth equal to done.size() means no truth seen yet, so the first truth row adds no
  // distance.
  std::size_t last_used = 0, last_truth = done.size();
  for (std::size_t i = 0; i < done.size(); ++i) {
    const DriveRow& r = done[i];
    if (r.has_truth) {
      if (last_truth < done.size()) {
        result.distance += std::hypot(r.x - done[last_truth].x, r.y - done[last_truth].y);
      }
      last_truth = i;
    }
    if (r.sensor == Sensor::encoders || r.sensor == Sensor::wheel_odom) {
      // The first wheel row only sets the start time. Each later finite row integrates over the
      // gap since the last row used, with the yaw before this step. Example: v = 1, yaw = 0 and dt
      // = 0.1 move x by 0.1.
      if (started && std::isfinite(r.linear_x) && std::isfinite(r.angular_z)) {
        const double dt =
          seconds(r.sec, r.nanosec) - seconds(done[last_used].sec, done[last_used].nanosec);
        x += r.linear_x * std::cos(yaw) * dt;
        y += r.linear_x * std::sin(yaw) * dt;
        yaw += r.angular_z * dt;
        last_used = i;
      } else if (!started) {
        started = true;
        last_used = i;
      }
      // Every wheel row counts, even a non-finite one, so has_dead_reckoning holds whenever such a
      // row exists.
      ++dr_steps;
      if (r.has_truth) {
        const double e = std::hypot(x - r.x, y - r.y);
        // The heading error is wrapped before taking its size, so 359 degrees of difference counts
        // as 1.
        const double h = std::abs(ukf::wrap_angle(yaw - r.yaw));
        sum_dr += e * e;
        sum_dr_heading += h * h;
        ++dr_rows;
        result.dead_reckoning_final_error = e;
        result.dead_reckoning_final_heading_error = h;
      }
    }
    // One point is pushed per row of every sensor, so dead_reckoning_x and dead_reckoning_y line
    // up with rows by index.
    result.dead_reckoning_x.push_back(x);
    result.dead_reckoning_y.push_back(y);
  }
  result.has_dead_reckoning = dr_steps > 0;
  if (dr_rows > 0) {
    result.dead_reckoning_rms_error = std::sqrt(sum_dr / static_cast<double>(dr_rows));
    result.dead_reckoning_rms_heading_error =
      std::sqrt(sum_dr_heading / static_cast<double>(dr_rows));
  }

}

// Against a truth file, or the rows' own truth at any rate: the estimate nearest in time, the
// aligned and relative errors.
void trajectory_against_truth(Result& result, const Options& extra)
{
  const std::vector<DriveRow>& done = result.rows;
  std::vector<TruthPoint> truth = extra.truth;
  // Records whether a file gave truth, even if that truth is then cleared for lack of a datum.
  result.truth_from_file = !truth.empty();
  result.truth_tolerance = extra.truth_tolerance;
  // Geographic truth needs the datum. Without one the error is recorded and the rows' own truth is
  // used instead.
  if (!truth.empty() && truth.front().geographic) {
    if (!result.has_datum) {
      result.truth_error =
        "the truth is geographic (lat, lon) and the node published no datum to put it in its "
        "frame: it needs a navsat input";
      truth.clear();
    } else {
      to_map(result, truth);
    }
  }
  // Falls back to the rows' truth, keeping the first row at each strictly increasing stamp.
  if (truth.empty()) {
    for (const DriveRow& r : done) {
      if (r.has_truth && (truth.empty() || std::make_pair(truth.back().sec, truth.back().nanosec) <
                                             std::make_pair(r.sec, r.nanosec))) {
        truth.push_back({r.sec, r.nanosec, r.x, r.y, true, r.yaw});
      }
    }
  }
  if (!truth.empty()) {
    // With GNSS the published trajectory is odometry/global's, in the map frame.
    result.pairs = associate(truth, result.global.empty() ? result.odometry : result.global,
                             extra.truth_tolerance);
    // Aligning needs at least two pairs; with fewer, the reason, with its counts, goes to
    // truth_error instead.
    if (result.pairs.size() >= 2) {
      result.errors = trajectory_errors(result.pairs, extra.rpe_distance);
      result.has_trajectory_errors = true;
    } else {
      char why[200];
      std::snprintf(why, sizeof(why),
                    "%zu of %zu truth points lie within %g s of an estimate; aligned errors need "
                    "two (are the truth's stamps those of the drive?)",
                    result.pairs.size(), truth.size(), extra.truth_tolerance);
      result.truth_error = why;
    }
  }
}

// Estimates are matched to rows by stamp (a dropped message has no estimate); rows of several
// sensors at one stamp share its truth.
void errors_at_rows(Result& result)
{
  const std::vector<DriveRow>& done = result.rows;
  // emplace keeps the first row with truth at each stamp, so rows of other sensors at that stamp
  // share its truth.
  std::map<std::pair<int32_t, uint32_t>, std::size_t> row_of;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (done[i].has_truth) {
      row_of.emplace(std::make_pair(done[i].sec, done[i].nanosec), i);
    }
  }
  double sum = 0.0, sum_heading = 0.0;
  std::size_t matched = 0;
  // final_error and final_heading_error end as those of the last matched message in publishing
  // order.
  for (const auto& o : result.odometry) {
    const auto it = row_of.find({o.header.stamp.sec, o.header.stamp.nanosec});
    if (it == row_of.end()) {
      continue;
    }
    const DriveRow& r = done[it->second];
    const double e = std::hypot(o.pose.pose.position.x - r.x, o.pose.pose.position.y - r.y);
    const double h = std::abs(ukf::wrap_angle(yaw_of(o) - r.yaw));
    sum += e * e;
    sum_heading += h * h;
    ++matched;
    result.final_error = e;
    result.final_heading_error = h;
  }
  result.matched = matched;
  if (matched > 0) {
    result.rms_error = std::sqrt(sum / static_cast<double>(matched));
    result.rms_heading_error = std::sqrt(sum_heading / static_cast<double>(matched));
  }
}

}  // namespace

// speed_errors and georeferenced_errors append to the result's vectors and add to its counters, so
// the result must not have been evaluated before. Row errors are computed only when some row
// carries truth.
void evaluate(Result& result, const Options& extra)
{
  speed_errors(result);
  georeferenced_errors(result, extra);
  const std::vector<DriveRow>& done = result.rows;
  result.has_truth =
    std::any_of(done.begin(), done.end(), [](const DriveRow& r) { return r.has_truth; });
  dead_reckoning(result);
  trajectory_against_truth(result, extra);
  if (result.has_truth) {
    errors_at_rows(result);
  }
}

}  // namespace localisation_replay
