#include "self_checks.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ukf/State.hpp"
#include "ukf/fields/GenericField.hpp"

namespace localisation
{

namespace
{

// The evidence a check needs before it says anything: weighted samples.
constexpr double kInputEvidence = 20.0;
// The long NIS's horizon, in windows: five minutes with the default check_window.
constexpr double kLongWindows = 10.0;
constexpr double kTurnEvidence = 50.0;
constexpr double kRestEvidence = 20.0;
constexpr double kStretchEvidence = 3.0;
// An IMU's yaw is compared with the fixes' chord over straight stretches of this many metres,
// where the yaw stays within kStraightYaw of its mean; the chord's bearing is taken as good to
// kTrackYaw beyond what the fixes' noise says (their slow error moves it too). A difference
// wider than kHeadingOff, and than three of its standard deviations, over kHeadingEvidence
// stretches, is the IMU's.
constexpr double kHeadingStretch = 20.0;
constexpr double kStraightYaw = 0.1;
constexpr double kYawSmoothing = 0.5;
constexpr double kTrackYaw = 0.05;
constexpr double kHeadingOff = 0.1;
constexpr double kHeadingEvidence = 3.0;
// A stretch of this many metres by the wheels is compared with the fixes at its ends, and counts
// only where its middle fix lies on the way (straight within 3 %): a turn shortens the chord.
constexpr double kStretch = 20.0;
constexpr double kStraight = 0.97;
// A stretch counts only where its fixes lie about one line within this many times their own
// standard deviation (RMS across the line): a city street's fixes, biased by metres that change
// as the vehicle moves, wander off it, and their chord says nothing of the wheels.
constexpr double kWander = 2.0;
// Wheel readings further apart than this (s) leave a gap the odometer does not bridge.
constexpr double kWheelGap = 1.0;
// Readings of two inputs this close in stamp are taken as simultaneous (s).
constexpr double kSimultaneous = 0.1;

// A cross-check's report, named, with the input whose status it belongs with.
CheckReport cross_check(std::string name, std::size_t owner)
{
  CheckReport r;
  r.name = std::move(name);
  r.owner = owner;
  r.cross = true;
  return r;
}

std::string format(const char* pattern, double a, double b = 0.0, double c = 0.0,
                   double d = 0.0, double e = 0.0)
{
  char text[800];
  std::snprintf(text, sizeof(text), pattern, a, b, c, d, e);
  return text;
}

}  // namespace

void SelfChecks::Decaying::age(double now, double window, double* const* sums, std::size_t n)
{
  if (started && now > t) {
    const double keep = std::exp(-(now - t) / window);
    for (std::size_t k = 0; k < n; ++k) {
      *sums[k] *= keep;
    }
  }
  if (!started || now > t) {
    t = now;
  }
  started = true;
}

SelfChecks::SelfChecks(const CheckThresholds& thresholds, const std::vector<std::string>& labels,
                       const std::vector<Role>& roles)
  : _t(thresholds),
    _labels(labels),
    _roles(roles),
    _scaled(labels.size(), false),
    _speed_scaled(labels.size(), false),
    _inputs(labels.size()),
    _pairs(labels.size() * labels.size()),
    _rest(labels.size()),
    _stretches(labels.size() * labels.size()),
    _yaw_fused(labels.size(), false),
    _headings(labels.size() * labels.size()),
    _yaw(labels.size(), 0.0),
    _yaw_t(labels.size(), -1.0),
    _last_usable(labels.size(), -1.0),
    _odometer(labels.size(), 0.0),
    _last_t(labels.size(), -1.0),
    _last_a(labels.size(), 0.0),
    _last_b(labels.size(), 0.0)
{
}

void SelfChecks::on_update(std::size_t i, double t, double nis, int dof, bool gated,
                           bool reweighted)
{
  if (_first_t < 0.0) {
    _first_t = t;
  }
  _latest_t = std::max(_latest_t, t);
  InputFigures& f = _inputs[i];
  double* sums[] = {&f.nis, &f.dof, &f.updates, &f.gated, &f.measured, &f.reweighted};
  f.clock.age(t, _t.window, sums, 6);
  f.updates += 1.0;
  f.gated += gated ? 1.0 : 0.0;
  f.reweighted += reweighted ? 1.0 : 0.0;
  // Wheels standing still read exact zeros, which the estimate predicts all but exactly: they
  // say nothing of the noise, and would make any wheels look under-confident.
  const bool resting = _roles[i] == Role::wheels && _last_t[i] == t &&
                       std::abs(_last_a[i]) <= _t.standstill && std::abs(_last_b[i]) <= _t.standstill;
  double* long_sums[] = {&f.long_nis, &f.long_dof, &f.long_measured};
  f.long_clock.age(t, kLongWindows * _t.window, long_sums, 3);
  if (!gated && !resting && dof > 0 && std::isfinite(nis)) {
    f.nis += nis;
    f.dof += dof;
    f.measured += 1.0;
    f.long_nis += nis;
    f.long_dof += dof;
    f.long_measured += 1.0;
  }
}

void SelfChecks::on_imu(std::size_t i, double t, const Eigen::Vector3d& force,
                        const Eigen::Vector3d& rate)
{
  _last_t[i] = t;
  _last_a[i] = rate.z();
  // At rest when the latest wheel reading of any wheel input, as recent, says so.
  for (std::size_t w = 0; w < _roles.size(); ++w) {
    if (_roles[w] != Role::wheels || _last_t[w] < 0.0 || std::abs(_last_t[w] - t) > kSimultaneous) {
      continue;
    }
    if (std::abs(_last_a[w]) <= _t.standstill && std::abs(_last_b[w]) <= _t.standstill &&
        force.allFinite()) {
      Rest& r = _rest[i];
      double* sums[] = {&r.force.x(), &r.force.y(), &r.force.z(), &r.samples};
      r.clock.age(t, _t.window, sums, 4);
      r.force += force;
      r.samples += 1.0;
    }
    break;
  }
}

void SelfChecks::on_wheels(std::size_t i, double t, double speed, double yaw_rate)
{
  if (_last_t[i] >= 0.0 && t > _last_t[i] && t - _last_t[i] <= kWheelGap && std::isfinite(speed)) {
    _odometer[i] += std::abs(speed) * (t - _last_t[i]);
  }
  _last_t[i] = t;
  _last_a[i] = speed;
  _last_b[i] = yaw_rate;
  const std::size_t n = _roles.size();
  for (std::size_t m = 0; m < n; ++m) {
    if (_roles[m] != Role::imu || _last_t[m] < 0.0 || std::abs(_last_t[m] - t) > kSimultaneous) {
      continue;
    }
    const double g = _last_a[m];
    if (std::abs(g) < _t.turning || !std::isfinite(yaw_rate)) {
      continue;  // only a clear turn says how the two compare
    }
    Pair& p = _pairs[m * n + i];
    double* sums[] = {&p.wg, &p.gg, &p.samples};
    p.clock.age(t, _t.window, sums, 3);
    p.wg += yaw_rate * g;
    p.gg += g * g;
    p.samples += 1.0;
  }
}

void SelfChecks::on_usable_fix(std::size_t i, double t)
{
  _last_usable[i] = std::max(_last_usable[i], t);
}

// A GNSS input with no usable fix for longer than the gap: the map frame then rests on dead
// reckoning alone, and its scales and biases learn nothing of the distance.
CheckReport SelfChecks::fix_gap_report(std::size_t g) const
{
  CheckReport r;
  const double since = _last_usable[g] >= 0.0 ? _last_usable[g] : _first_t;
  const double gap = _latest_t - since;
  if (_first_t < 0.0 || (_last_usable[g] < 0.0 && gap <= _t.fix_gap)) {
    return r;
  }
  r = cross_check("fixes: " + _labels[g], g);
  if (gap > _t.fix_gap) {
    r.warn = true;
    r.message = format(_last_usable[g] < 0.0
                         ? "no usable fix in %.0f s of stamps (more than check_fix_gap, %g s): "
                           "the receiver has no fix, or its fixes cannot be used (see its "
                           "counts); the estimate rests on dead reckoning alone"
                         : "no usable fix for the last %.0f s of stamps (more than check_fix_gap, "
                           "%g s): the estimate rests on dead reckoning alone",
                       gap, _t.fix_gap);
  } else {
    r.message = format("the latest usable fix %.1f s before the latest update (at most %g s)", gap,
                       _t.fix_gap);
  }
  return r;
}

void SelfChecks::on_imu_yaw(std::size_t i, double t, double yaw)
{
  if (!std::isfinite(yaw)) {
    return;
  }
  // Smoothed over about kYawSmoothing seconds, so that a magnetometer's noise (several
  // hundredths of a radian per reading) does not break a straight stretch.
  const double a = _yaw_t[i] < 0.0 ? 1.0 : std::min(1.0, std::max(0.0, t - _yaw_t[i]) / kYawSmoothing);
  _yaw[i] = std::remainder(_yaw[i] + a * std::remainder(yaw - _yaw[i], 2.0 * M_PI), 2.0 * M_PI);
  _yaw_t[i] = t;
  yaw = _yaw[i];
  const std::size_t n = _roles.size();
  for (std::size_t g = 0; g < n; ++g) {
    Heading& h = _headings[i * n + g];
    if (!h.started) {
      continue;
    }
    if (std::abs(std::remainder(yaw - std::atan2(h.sin, h.cos), 2.0 * M_PI)) > kStraightYaw) {
      h.started = false;  // a turn: the next fix starts a stretch again
      continue;
    }
    h.sin += std::sin(yaw);
    h.cos += std::cos(yaw);
  }
}

void SelfChecks::on_fix(std::size_t i, double t, double east, double north, double variance)
{
  const std::size_t n = _roles.size();
  if (!std::isfinite(east) || !std::isfinite(north) || !std::isfinite(variance)) {
    return;
  }
  for (std::size_t m = 0; m < n; ++m) {
    if (!_yaw_fused[m] || _yaw_t[m] < 0.0 || std::abs(t - _yaw_t[m]) > 1.0) {
      continue;
    }
    Heading& h = _headings[m * n + i];
    const double chord = std::hypot(east - h.start_e, north - h.start_n);
    if (h.started && chord >= kHeadingStretch) {
      // The chord's bearing against the IMU's mean yaw, on the axis (a vehicle may reverse).
      const double bearing = std::atan2(north - h.start_n, east - h.start_e);
      const double d = std::remainder(bearing - std::atan2(h.sin, h.cos), M_PI);
      const double s2 = (h.start_variance + variance) / (chord * chord) + kTrackYaw * kTrackYaw;
      double* sums[] = {&h.weight, &h.sum, &h.stretches};
      h.clock.age(t, 8.0 * _t.window, sums, 3);  // a heading's error lasts: a long memory
      h.weight += 1.0 / s2;
      h.sum += d / s2;
      h.stretches += 1.0;
    }
    if (!h.started || chord >= kHeadingStretch) {
      h.started = true;
      h.start_e = east;
      h.start_n = north;
      h.start_variance = variance;
      h.sin = std::sin(_yaw[m]);
      h.cos = std::cos(_yaw[m]);
    }
  }
  for (std::size_t w = 0; w < n; ++w) {
    if (_roles[w] != Role::wheels) {
      continue;
    }
    Stretch& s = _stretches[i * n + w];
    // Relative to the stretch's first fix, so that the sums keep their precision far from the
    // datum.
    const auto add = [&] {
      const double e = east - s.start_e, m = north - s.start_n;
      s.k += 1.0;
      s.se += e;
      s.sn += m;
      s.see += e * e;
      s.snn += m * m;
      s.sen += e * m;
      s.variance += variance;
    };
    const auto start_here = [&] {
      s.started = true;
      s.has_middle = false;
      s.start_e = east;
      s.start_n = north;
      s.start_odometer = _odometer[w];
      s.k = s.se = s.sn = s.see = s.snn = s.sen = s.variance = 0.0;
      add();
    };
    if (_last_t[w] < 0.0 || std::abs(_last_t[w] - t) > kWheelGap) {
      s.started = false;  // no wheels to compare with
      continue;
    }
    if (!s.started) {
      start_here();
      continue;
    }
    add();
    const double driven = _odometer[w] - s.start_odometer;
    if (!s.has_middle && driven >= 0.5 * kStretch) {
      s.has_middle = true;
      s.middle_e = east;
      s.middle_n = north;
    }
    if (driven < kStretch) {
      continue;
    }
    const double chord = std::hypot(east - s.start_e, north - s.start_n);
    const double via = std::hypot(s.middle_e - s.start_e, s.middle_n - s.start_n) +
                       std::hypot(east - s.middle_e, north - s.middle_n);
    // The mean squared distance of the fixes from their best line: the smaller eigenvalue of their
    // places' covariance.
    const double ce = s.see / s.k - (s.se / s.k) * (s.se / s.k);
    const double cn = s.snn / s.k - (s.sn / s.k) * (s.sn / s.k);
    const double cen = s.sen / s.k - (s.se / s.k) * (s.sn / s.k);
    const double across = 0.5 * (ce + cn) - std::hypot(0.5 * (ce - cn), cen);
    const bool steady = across <= kWander * kWander * (s.variance / s.k);
    if (s.has_middle && via > 0.0 && chord >= kStraight * via && steady) {
      double* sums[] = {&s.fixes, &s.wheels, &s.stretches};
      s.clock.age(t, 4.0 * _t.window, sums, 3);
      s.fixes += chord;
      s.wheels += driven;
      s.stretches += 1.0;
    }
    start_here();
  }
}

CheckReport SelfChecks::input_report(std::size_t i) const
{
  const InputFigures& f = _inputs[i];
  CheckReport r;
  if (f.measured < kInputEvidence || !(f.dof > 0.0)) {
    return r;
  }
  r.name = _labels[i];
  r.owner = i;
  const double mean = f.nis / f.measured, expected = f.dof / f.measured;
  // The noise is judged on the window and on the long NIS together: a window alone judges one
  // stretch of the drive (a straight reads under-confident, a turn over-confident) where a noise
  // fitted to the whole recording is right; the long NIS alone would tell a fault late.
  const double long_ratio = (f.long_nis / f.long_measured) / (f.long_dof / f.long_measured);
  const double window_ratio = mean / expected;
  const double ratio = window_ratio > _t.nis_high   ? std::min(window_ratio, long_ratio)
                       : window_ratio < _t.nis_low ? std::max(window_ratio, long_ratio)
                                                   : window_ratio;
  const double share = f.gated / f.updates;
  if (ratio > _t.nis_high) {
    r.warn = true;
    r.message = format(
      "over-confident: its noise is too small for this data (mean NIS %.3g against %.3g "
      "expected): raise the sensor's noise, or set its message_covariance to ignore or floor "
      "if the messages claim too little; localisation_tune finds the noise from a recording",
      mean, expected);
  } else if (ratio < _t.nis_low) {
    r.warn = true;
    r.message = format(
      "under-confident: its noise is too large for this data (mean NIS %.3g against %.3g "
      "expected): lower the sensor's noise (unless it was raised to weigh down a bias or scale "
      "error the configuration has no state for: give it that state instead); "
      "localisation_tune finds the noise from a recording",
      mean, expected);
  } else if (ratio == window_ratio) {
    r.message = format("consistent: mean NIS %.3g against %.3g expected", mean, expected);
  } else {
    r.message = format(
      "consistent: mean NIS %.3g against %.3g expected over the last %.0f s (%.3g in the last "
      "%.0f s: its innovations are heavier-tailed than a Gaussian's, as real sensors' are)",
      f.long_nis / f.long_measured, f.long_dof / f.long_measured, kLongWindows * _t.window,
      mean, _t.window);
  }
  const std::size_t n = _roles.size();
  for (std::size_t m = 0; m < n && ratio > _t.nis_high && _roles[i] == Role::navsat; ++m) {
    if (_yaw_fused[m] && _headings[m * n + i].stretches >= kHeadingEvidence &&
        heading_report(m, i).warn) {
      r.message = format(
        "large innovations (mean NIS %.3g against %.3g expected), and the fixes' track "
        "contradicts the IMU's yaw: the IMU's heading, not the fixes' noise, is the likelier "
        "cause (see its heading check)",
        mean, expected);
      break;
    }
  }
  if (share > _t.gated_share) {
    r.warn = true;
    r.message += format(
      "; its gate left out %.1f %% of its readings: its noise is too small, or the estimate has "
      "drifted from it",
      100.0 * share);
  }
  if (f.reweighted > 0.0) {
    // Not a warning: a robust sensor reweighs its tail by design, heavier on real data than on
    // Gaussian noise.
    r.message += format("; %.1f %% of its readings reweighted by its robust update",
                        100.0 * f.reweighted / f.updates);
  }
  return r;
}

// The wheels' yaw rate against the gyro's, in turns.
CheckReport SelfChecks::yaw_rate_report(std::size_t m, std::size_t w) const
{
  const Pair& p = _pairs[m * _roles.size() + w];
  CheckReport r = cross_check("yaw rate: " + _labels[w] + " against " + _labels[m], m);
  const double ratio = p.wg / p.gg;
  if (ratio < 0.0) {
    r.warn = true;
    r.message = format(
      "the wheels and the IMU turn opposite ways (the wheels' yaw rate runs %.2f times the "
      "gyro's): a frame or a mounting is wrong (the IMU's transform into base_link_frame, or "
      "the wheels' sign)",
      ratio);
  } else if ((ratio > _t.yaw_rate_ratio || ratio < 1.0 / _t.yaw_rate_ratio) && _scaled[w]) {
    r.message = format(
      "the wheels' yaw rate runs %.2f times the gyro's: the base skid-steers, which the "
      "wheels' yaw-rate scale state takes up",
      ratio);
  } else if (ratio > _t.yaw_rate_ratio || ratio < 1.0 / _t.yaw_rate_ratio) {
    r.warn = true;
    r.message = format(
      "the wheels' yaw rate runs %.2f times the gyro's: the base skid-steers (or a wheel "
      "separation is wrong); give the wheels a yaw-rate scale state "
      "(\"state_yaw_rate_scale_field\"), as the real-robot configuration does",
      ratio);
  } else {
    r.message = format("the wheels' yaw rate runs %.2f times the gyro's", ratio);
  }
  return r;
}

// The wheels' distance against the fixes', on straight stretches.
CheckReport SelfChecks::distance_report(std::size_t g, std::size_t w) const
{
  const Stretch& s = _stretches[g * _roles.size() + w];
  CheckReport r = cross_check("distance: " + _labels[w] + " against " + _labels[g], g);
  const double ratio = s.wheels / s.fixes;
  const bool off = ratio > _t.distance_ratio || ratio < 1.0 / _t.distance_ratio;
  if (off && !_speed_scaled[w]) {
    r.warn = true;
    r.message = format(
      "the wheels report %.2f times the distance the fixes cover on straight stretches: a "
      "wheel radius or speed scale is wrong; correct it in the wheels' driver, or give the "
      "wheels a speed scale state (\"state_speed_scale_field\")",
      ratio);
  } else if (off) {
    r.message = format(
      "the wheels report %.2f times the distance the fixes cover on straight stretches, "
      "which the wheels' speed scale state takes up",
      ratio);
  } else {
    r.message =
      format("the wheels report %.2f times the distance the fixes cover on straight stretches",
             ratio);
  }
  return r;
}

// The IMU's fused yaw against the GNSS track: a heading the fixes contradict is the IMU's, not the
// fixes' noise.
CheckReport SelfChecks::heading_report(std::size_t m, std::size_t g) const
{
  const Heading& h = _headings[m * _roles.size() + g];
  const double d = h.sum / h.weight, sd = 1.0 / std::sqrt(h.weight);
  CheckReport r = cross_check("heading: " + _labels[m] + " against " + _labels[g], m);
  if (std::abs(d) > kHeadingOff && std::abs(d) > 3.0 * sd) {
    r.warn = true;
    r.message = format(
      "the IMU's yaw and the GNSS track disagree by %.2f rad (%.0f degrees, +- %.2f) on straight "
      "stretches: the IMU's heading is off, not the fixes. Likely causes: magnetic interference "
      "near the IMU (motors, steel), magnetic_declination not set for this place, or the IMU "
      "mounted with a yaw its transform does not give. Fuse its roll and pitch only "
      "(imu_orientation: roll_pitch) and let the fixes give the heading, or correct the cause",
      d, d * 180.0 / M_PI, sd);
  } else {
    r.message = format("the IMU's yaw agrees with the GNSS track within %.2f rad (+- %.2f)",
                       std::abs(d), sd);
  }
  return r;
}

// Gravity at rest, as an IMU reports it in base_link_frame, against +z.
CheckReport SelfChecks::gravity_report(std::size_t m) const
{
  const Rest& rest = _rest[m];
  const Eigen::Vector3d f = rest.force / rest.samples;
  const double angle = std::atan2(f.head<2>().norm(), f.z()) * 180.0 / M_PI;
  CheckReport r = cross_check("gravity at rest: " + _labels[m], m);
  if (angle > _t.gravity_angle) {
    Eigen::Index axis = 0;
    f.cwiseAbs().maxCoeff(&axis);
    const char* names[] = {"x", "y", "z"};
    r.warn = true;
    r.message = format("at rest gravity lies %.0f degrees from base_link's +z", angle) +
                ", along its " + (f(axis) < 0.0 ? "-" : "+") + names[axis] +
                " axis: the IMU's transform into base_link_frame is missing or wrong (a static "
                "transform of its frame, or --static-tf in the tools)";
  } else {
    r.message = format("at rest gravity lies %.1f degrees from base_link's +z (%.2f m/s^2)",
                       angle, f.norm());
  }
  return r;
}

namespace
{
// "YawRateScale" as "yaw rate scale", and its entry by its axis when it has three.
std::string state_name(const std::string& field, std::size_t entry, std::size_t size)
{
  std::string words;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (std::isupper(c) && i > 0 && !std::isupper(static_cast<unsigned char>(field[i - 1]))) {
      words += ' ';
    }
    words += static_cast<char>(std::isupper(c) ? std::tolower(c) : c);
  }
  if (size == 3) {
    words += std::string(" (") + "xyz"[entry] + ")";
  } else if (size > 1) {
    words += " (entry " + std::to_string(entry) + ")";
  }
  return words;
}
}  // namespace

std::vector<CheckReport> bound_reports(const ukf::State& state)
{
  std::vector<CheckReport> out;
  for (const ukf::HeldAtBound& h : ukf::entries_at_bounds(state)) {
    const auto& field = dynamic_cast<const ukf::GenericField&>(state.field(h.field));
    const std::string name = state_name(h.field, h.entry, field.get_size());
    char value[32];
    std::snprintf(value, sizeof(value), "%g", h.at_upper ? field.upper_bound() : field.lower_bound());
    CheckReport r;
    r.name = "state " + h.field;
    r.warn = true;
    r.message = "the " + name + " sits at its bound " + value +
                ": the data pull it further than the configuration allows. A sensor's frame, sign "
                "or noise is likely wrong (a yaw rate or speed of the wrong sign, a heading the "
                "fixes contradict, fixes far off), or the bound is too tight for this vehicle";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<CheckReport> SelfChecks::reports() const
{
  std::vector<CheckReport> out;
  const std::size_t n = _roles.size();
  for (std::size_t g = 0; g < n; ++g) {
    if (_roles[g] == Role::navsat) {
      CheckReport r = fix_gap_report(g);
      if (!r.name.empty()) {
        out.push_back(std::move(r));
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    CheckReport r = input_report(i);
    if (!r.name.empty()) {
      r.name += ": NIS";
      out.push_back(r);
    }
  }
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t w = 0; w < n; ++w) {
      if (_roles[m] == Role::imu && _roles[w] == Role::wheels &&
          _pairs[m * n + w].samples >= kTurnEvidence) {
        out.push_back(yaw_rate_report(m, w));
      }
    }
  }
  for (std::size_t g = 0; g < n; ++g) {
    for (std::size_t w = 0; w < n; ++w) {
      const Stretch& s = _stretches[g * n + w];
      if (_roles[g] == Role::navsat && _roles[w] == Role::wheels &&
          s.stretches >= kStretchEvidence && s.fixes > 0.0) {
        out.push_back(distance_report(g, w));
      }
    }
  }
  for (std::size_t m = 0; m < n; ++m) {
    if (_roles[m] == Role::imu && _rest[m].samples >= kRestEvidence) {
      out.push_back(gravity_report(m));
    }
  }
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t g = 0; g < n; ++g) {
      if (_yaw_fused[m] && _roles[g] == Role::navsat &&
          _headings[m * n + g].stretches >= kHeadingEvidence) {
        out.push_back(heading_report(m, g));
      }
    }
  }
  return out;
}

}  // namespace localisation
