// GNSS on generated drives of ten minutes: wheels and an IMU with a real robot's errors, fixes at
// 2 Hz with 1 m of white noise, the map's heading unknown at the start. Clean, with outliers, and
// with two outages of a minute, replayed through the node with the shipped GNSS configuration.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <GeographicLib/LocalCartesian.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drive_replay.hpp"
#include "self_checks.hpp"
#include "temp_path.hpp"
#include "ukf/State.hpp"
#include "ukf/factories.hpp"

using localisation_replay::DriveRow;
using localisation_replay::Result;
using localisation_replay::Sensor;

namespace
{

// The drive frame's bearing in the map (the generator's default --heading).
constexpr double kHeading = 0.6;

const char* const kDrive =
  " --multi-sensor --laps 4 --accel-noise 0.4 --gyro-noise 0.02 --gyro-bias '0 0 0.04'"
  " --accel-bias '0.3 -0.2 0' --yaw-rate-scale 0.2 --yaw-rate-bias 0 --gnss 2";

std::vector<DriveRow> generated(const std::string& name, const std::string& options)
{
  const std::string path = temp_path(name + ".csv");
  const std::string command = std::string("python3 " LOCALISATION_DRIVE_GENERATOR) + kDrive + " " +
                              options + " --out " + path + " > /dev/null 2>&1";
  std::vector<DriveRow> rows;
  if (std::system(command.c_str()) == 0) {
    localisation_replay::read_drive(path, rows);
  }
  return rows;
}

Result replayed(const std::vector<DriveRow>& rows)
{
  localisation_replay::Sensors sensors{true, true, false, false, true};
  return localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors);
}

double yaw_of(const nav_msgs::msg::Odometry& o)
{
  const auto& q = o.pose.pose.orientation;
  return std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
}

// Per estimate of odometry/global: its time since the drive's start, and its position and heading
// errors against the rows' truth.
struct MapErrors
{
  std::vector<double> time, position, heading;
};

MapErrors map_errors(const Result& r)
{
  std::map<std::pair<int32_t, uint32_t>, const DriveRow*> truth;
  for (const DriveRow& row : r.rows) {
    truth.emplace(std::make_pair(row.sec, row.nanosec), &row);
  }
  const GeographicLib::LocalCartesian plane(r.datum[0], r.datum[1], r.datum[2]);
  const double start = r.rows.front().sec + r.rows.front().nanosec * 1e-9;
  MapErrors e;
  for (const auto& o : r.global) {
    const auto it = truth.find({o.header.stamp.sec, o.header.stamp.nanosec});
    if (it == truth.end() || !it->second->has_geographic_truth) {
      continue;
    }
    double x = 0.0, y = 0.0, z = 0.0;
    plane.Forward(it->second->truth_lat, it->second->truth_lon, r.datum[2], x, y, z);
    e.time.push_back(o.header.stamp.sec + o.header.stamp.nanosec * 1e-9 - start);
    e.position.push_back(std::hypot(o.pose.pose.position.x - x, o.pose.pose.position.y - y));
    const double d = yaw_of(o) - (it->second->yaw + kHeading);
    e.heading.push_back(std::atan2(std::sin(d), std::cos(d)));
  }
  return e;
}

double rms(const std::vector<double>& v, std::size_t from = 0)
{
  double sum = 0.0;
  for (std::size_t i = from; i < v.size(); ++i) {
    sum += v[i] * v[i];
  }
  return std::sqrt(sum / static_cast<double>(v.size() - from));
}

}  // namespace

TEST(Gnss, GeneratedDrivesMeetTheirTargets)
{
  const std::vector<DriveRow> clean = generated("gnss_clean", "");
  if (clean.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR
                    " (it needs Debian's python3-geographiclib)";
  }
  const Result r = replayed(clean);
  ASSERT_TRUE(r.has_datum);
  ASSERT_GT(r.georeferenced_matched, 50000u);
  // Well within the fixes' own 1.4 m. The configuration allows for a receiver's slow bias of about
  // a metre, which these fixes lack: its covariance is on the safe side here, never too small.
  EXPECT_LE(r.georeferenced_rms, 0.6);
  EXPECT_GT(r.georeferenced_nees, 0.25);
  EXPECT_LT(r.georeferenced_nees, 4.0);
  const MapErrors e = map_errors(r);
  ASSERT_FALSE(e.time.empty());
  EXPECT_LT(e.time.front(), 30.0);  // the heading came from the track within half a minute
  EXPECT_LE(rms(e.heading), 0.025);
  std::size_t after_a_minute = 0;
  while (after_a_minute < e.time.size() && e.time[after_a_minute] < 60.0) {
    ++after_a_minute;
  }
  EXPECT_LE(rms(e.heading, after_a_minute), 0.02);
  // map -> odom moves; odometry/filtered never steps further than its velocity carries it.
  for (std::size_t i = 1; i < r.odometry.size(); ++i) {
    const auto& a = r.odometry[i - 1];
    const auto& b = r.odometry[i];
    const double dt = (b.header.stamp.sec - a.header.stamp.sec) +
                      (static_cast<double>(b.header.stamp.nanosec) - a.header.stamp.nanosec) * 1e-9;
    const double step = std::hypot(b.pose.pose.position.x - a.pose.pose.position.x,
                                   b.pose.pose.position.y - a.pose.pose.position.y);
    const double allowed =
      std::max(std::abs(a.twist.twist.linear.x), std::abs(b.twist.twist.linear.x)) * dt + 1e-3;
    ASSERT_LE(step, allowed) << "odometry/filtered jumped at estimate " << i;
  }

  // Outliers of 20-50 m in 2 % of the fixes: gated, within 10 % of the clean drive.
  const Result outliers = replayed(generated("gnss_outliers", "--gnss-outliers '0.02 20 50'"));
  EXPECT_LE(outliers.georeferenced_rms, 1.1 * r.georeferenced_rms);
  EXPECT_GT(outliers.input_counts.at("navsat").gated, 15u);

  // Two outages of a minute (no fix): within 2 m at the end of each.
  const Result outages = replayed(generated("gnss_outages", "--gnss-outages '150:60,400:60'"));
  EXPECT_EQ(outages.input_counts.at("navsat").no_fix, 240u);
  const MapErrors o = map_errors(outages);
  for (const double end : {210.0, 460.0}) {
    std::size_t i = 0;
    while (i + 1 < o.time.size() && o.time[i] < end - 0.02) {
      ++i;
    }
    EXPECT_LE(o.position[i], 2.0) << "at the end of the outage ending at " << end << " s";
  }
}

// Fixes whose error is mostly a bias that wanders over minutes, as a receiver's is under open sky:
// the published covariance holds the error (NEES within 0.5-2 times its 2), and the estimate is
// closer to the truth than the fixes.
TEST(Gnss, ABiasedReceiverGetsAnHonestCovariance)
{
  const std::vector<DriveRow> rows =
    generated("gnss_biased", "--laps 2 --gnss-noise 0.5 --gnss-bias '1 300'");
  if (rows.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
  }
  const Result r = replayed(rows);
  ASSERT_GT(r.georeferenced_matched, 10000u);
  EXPECT_GT(r.georeferenced_nees, 1.0);
  EXPECT_LT(r.georeferenced_nees, 4.0);
  EXPECT_LE(r.georeferenced_rms, 1.3) << "the fixes' own error: 1.6 m RMS";
  std::cout << "biased receiver: RMS " << r.georeferenced_rms << " m, NEES "
            << r.georeferenced_nees << std::endl;
}

// A city street: fixes biased by tens of metres for tens of seconds, their reported covariance far
// smaller than their error. The estimate stays finite, never restarts, and is no worse than the
// fixes themselves.
TEST(Gnss, BiasedFixesAreNoWorseThanTheFixesThemselves)
{
  const std::vector<DriveRow> rows =
    generated("gnss_street", "--laps 2 --gnss-bias '25 30' --gnss-reported 5 --gnss-altitude-wander 0.1");
  if (rows.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
  }
  const Result r = replayed(rows);
  EXPECT_EQ(r.restarts, 0u);
  for (const auto& o : r.global) {
    ASSERT_TRUE(localisation_replay::all_finite(o));
  }
  // The fixes' own error, in the same map frame.
  const GeographicLib::LocalCartesian plane(r.datum[0], r.datum[1], r.datum[2]);
  double sum = 0.0;
  std::size_t n = 0;
  for (const DriveRow& row : rows) {
    if (row.sensor == Sensor::navsat && row.gnss_status >= 0) {
      double fx = 0.0, fy = 0.0, tx = 0.0, ty = 0.0, z = 0.0;
      plane.Forward(row.values[0], row.values[1], r.datum[2], fx, fy, z);
      plane.Forward(row.truth_lat, row.truth_lon, r.datum[2], tx, ty, z);
      sum += (fx - tx) * (fx - tx) + (fy - ty) * (fy - ty);
      ++n;
    }
  }
  ASSERT_GT(r.georeferenced_matched, 10000u);
  EXPECT_LE(r.georeferenced_rms, std::sqrt(sum / static_cast<double>(n)));
}

// The outage test of the replay withholds fixes in OFF windows and measures against them.
TEST(Gnss, TheReplayWithholdsFixesInItsOffWindows)
{
  std::vector<DriveRow> rows = generated("gnss_short", "--laps 1 --gnss-noise 0.5");
  if (rows.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
  }
  localisation_replay::Options options;
  options.navsat_on = 30.0;
  options.navsat_off = 20.0;
  localisation_replay::Sensors sensors{true, true, false, false, true};
  const Result r = localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, options);
  // 150 s of fixes at 2 Hz from the first: OFF in [30, 50) and [80, 100) and [130, 150).
  EXPECT_EQ(r.withheld, 120u);
  EXPECT_EQ(r.window_ends.size(), 3u);
  EXPECT_EQ(r.sent[static_cast<int>(Sensor::navsat)], 180u);
  EXPECT_GT(r.outage_matched, 100u);
  EXPECT_LT(r.outage_rms, 3.0);
  ASSERT_EQ(r.outage_end_errors.size(), 3u);
  // The picture is the map frame's, with the fixes sent and those withheld, truth or none; the
  // final pose is odometry/global's.
  EXPECT_EQ(r.fixes_in_map.size(), 180u);
  EXPECT_EQ(r.withheld_in_map.size(), 120u);
  std::vector<DriveRow> untrue = rows;
  for (DriveRow& row : untrue) {
    row.has_truth = row.has_geographic_truth = false;
  }
  const Result blind = localisation_replay::replay(untrue, LOCALISATION_GNSS_CONFIG, {}, sensors, options);
  const std::string svg = temp_path("gnss_outages.svg");
  localisation_replay::write_svg(blind, svg, "gnss_short");
  std::stringstream picture;
  picture << std::ifstream(svg).rdbuf();
  for (const char* wanted : {"paths in the map frame (odometry/global)", "GNSS fixes",
                             "fixes withheld (outages)", "against the 120 fixes withheld"}) {
    EXPECT_NE(picture.str().find(wanted), std::string::npos) << wanted;
  }
  const std::string text = localisation_replay::summary(blind);
  EXPECT_NE(text.find("final pose (map frame, odometry/global)"), std::string::npos) << text;
  EXPECT_NE(text.find("final pose (odom frame, odometry/filtered)"), std::string::npos) << text;
  // Geographic truth from a file: the same figures as the rows' own.
  localisation_replay::Options geographic = options;
  for (const DriveRow& row : rows) {
    if (row.sensor == Sensor::encoders) {
      localisation_replay::TruthPoint t;
      t.sec = row.sec;
      t.nanosec = row.nanosec;
      t.geographic = true;
      t.lat = row.truth_lat;
      t.lon = row.truth_lon;
      geographic.truth.push_back(t);
    }
  }
  const Result g = localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, geographic);
  EXPECT_NEAR(g.georeferenced_rms, r.georeferenced_rms, 0.05);
  EXPECT_TRUE(g.has_trajectory_errors);
}

// Wheels whose radius is 30 % off: the distance between fixes on straight stretches tells it, and
// names the speed scale; a configuration with that state takes it up; the usual +3 % is no flag,
// and neither is a city street's fixes, whose wandering bias lengthens their chords.
TEST(Gnss, AWrongWheelRadiusIsToldByTheDistanceBetweenFixes)
{
  const auto distance = [](const Result& r) {
    for (const auto& c : r.checks) {
      if (c.name.rfind("distance: ", 0) == 0) {
        return c;
      }
    }
    return Result::Check{};
  };
  const std::vector<DriveRow> off = generated("gnss_radius", "--laps 1 --speed-scale 1.3");
  if (off.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator";
  }
  // The shipped configuration learns the scale: reported, not warned.
  const auto scaled = distance(replayed(off));
  EXPECT_FALSE(scaled.warn) << scaled.message;
  EXPECT_NE(scaled.message.find("which the wheels' speed scale state takes up"), std::string::npos)
    << scaled.message;
  // Without that state: a WARN that says what is wrong.
  std::ifstream in(LOCALISATION_GNSS_CONFIG);
  nlohmann::json config = nlohmann::json::parse(in);
  for (auto& sensor : config["measurement"]["sensors"]) {
    sensor.erase("state_speed_scale_field");
  }
  const std::string unscaled = temp_path("gnss_unscaled.json");
  std::ofstream(unscaled) << config.dump();
  const localisation_replay::Sensors sensors{true, true, false, false, true};
  const auto warned = distance(localisation_replay::replay(off, unscaled, {}, sensors));
  EXPECT_TRUE(warned.warn) << warned.message;
  EXPECT_NE(warned.message.find("the wheels report 1.2"), std::string::npos) << warned.message;
  EXPECT_NE(warned.message.find("a wheel radius or speed scale is wrong"), std::string::npos);
  // The generator's usual wheels, 3 % long: no flag.
  const auto usual = distance(
    localisation_replay::replay(generated("gnss_radius_usual", "--laps 1"), unscaled, {}, sensors));
  EXPECT_FALSE(usual.name.empty());
  EXPECT_FALSE(usual.warn) << usual.message;
  // Fixes biased by 25 m that wanders over 30 s, claiming a fifth of their noise: on this drive
  // their chords ran 2.3 times the wheels' on straight-looking stretches. They scatter about the
  // stretch's line far beyond their claimed noise, so no stretch counts.
  const auto street = distance(localisation_replay::replay(
    generated("gnss_radius_street", "--seed 3 --gnss-bias '25 30' --gnss-reported 5"), unscaled, {},
    sensors));
  EXPECT_FALSE(street.warn) << street.message;
}

// A receiver that sends no usable fix for longer than check_fix_gap makes its input WARN, and so
// does a state held at its bound, by name.
TEST(GnssChecks, AGapInTheFixesAndAStateAtItsBoundWarn)
{
  localisation::CheckThresholds thresholds;
  thresholds.fix_gap = 30.0;
  localisation::SelfChecks checks(thresholds, {"GNSS \"gps\"", "wheels \"wheels\""},
                                  {localisation::SelfChecks::Role::navsat,
                                   localisation::SelfChecks::Role::wheels});
  const auto fixes = [&]() {
    for (const localisation::CheckReport& r : checks.reports()) {
      if (r.name == "fixes: GNSS \"gps\"") {
        return r;
      }
    }
    return localisation::CheckReport();
  };
  for (double t = 100.0; t <= 120.0; t += 1.0) {
    checks.on_update(1, t, 2.0, 2, false);
  }
  EXPECT_TRUE(fixes().name.empty()) << "too early to say";
  for (double t = 121.0; t <= 140.0; t += 1.0) {
    checks.on_update(1, t, 2.0, 2, false);
  }
  EXPECT_TRUE(fixes().warn);
  EXPECT_EQ(fixes().message.rfind("no usable fix in 40 s of stamps (more than check_fix_gap, 30 s)",
                                  0),
            0u)
    << fixes().message;
  checks.on_usable_fix(0, 141.0);
  checks.on_update(1, 150.0, 2.0, 2, false);
  EXPECT_FALSE(fixes().warn) << fixes().message;
  checks.on_update(1, 190.0, 2.0, 2, false);
  EXPECT_TRUE(fixes().warn);
  EXPECT_NE(fixes().message.find("for the last 49 s"), std::string::npos) << fixes().message;

  const nlohmann::json fields = {
    {{"type", "GENERIC_FIELD"}, {"name", "YawRateScale"}, {"size", 1}, {"initial_values", {0.5}},
     {"bounds", {0.5, 8}}},
    {{"type", "GENERIC_FIELD"}, {"name", "GyroBias"}, {"size", 3}, {"initial_values", {0, 0, 0.1}},
     {"bounds", {-0.2, 0.2}}}};
  ukf::State state = ukf::create_state_from_json(nlohmann::json{{"fields", fields}});
  const std::vector<localisation::CheckReport> held = localisation::bound_reports(state);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].warn);
  EXPECT_EQ(held[0].name, "state YawRateScale");
  EXPECT_EQ(held[0].message.rfind("the yaw rate scale sits at its bound 0.5: ", 0), 0u)
    << held[0].message;
}

// With imu_orientation all, an IMU's yaw that the fixes' track contradicts on straight stretches
// is reported as the IMU's, and the GNSS input's large innovations point to it.
TEST(GnssChecks, AnImuYawTheTrackContradictsIsBlamedOnTheImu)
{
  const auto run = [](double offset) {
    localisation::SelfChecks checks({}, {"GNSS \"gps\"", "IMU \"imu\""},
                                    {localisation::SelfChecks::Role::navsat,
                                     localisation::SelfChecks::Role::imu});
    checks.yaw_fused(1);
    double t = 0.0, east = 0.0, north = 0.0;
    for (const double bearing : {0.3, 1.9, -2.5, 0.8}) {  // four legs of 30 m, turns between
      for (int k = 0; k < 300; ++k, t += 0.1) {
        checks.on_imu_yaw(1, t, bearing + offset + 0.03 * std::sin(7.0 * k));
        checks.on_update(1, t, 9.0, 9, false);
        if (k % 10 == 0) {
          // 1 m/s along the leg; the fixes' noise and a large NIS, as a wrong heading gives.
          const double wobble = 0.3 * std::cos(3.0 * k);
          checks.on_fix(0, t, east + wobble, north - wobble, 1.0);
          checks.on_update(0, t, 30.0, 2, false);
        }
        east += 0.1 * std::cos(bearing);
        north += 0.1 * std::sin(bearing);
      }
    }
    return checks.reports();
  };
  const auto find = [](const std::vector<localisation::CheckReport>& reports,
                       const std::string& name) {
    for (const localisation::CheckReport& r : reports) {
      if (r.name == name) {
        return r;
      }
    }
    return localisation::CheckReport();
  };
  const std::string heading = "heading: IMU \"imu\" against GNSS \"gps\"";
  const auto agrees = find(run(0.0), heading);
  ASSERT_FALSE(agrees.name.empty());
  EXPECT_FALSE(agrees.warn) << agrees.message;
  const auto off = run(0.4);
  const auto disagrees = find(off, heading);
  EXPECT_TRUE(disagrees.warn);
  EXPECT_EQ(disagrees.message.rfind("the IMU's yaw and the GNSS track disagree by -0.4", 0),
            0u)
    << disagrees.message;
  const auto nis = find(off, "GNSS \"gps\": NIS");
  EXPECT_NE(nis.message.find("the IMU's heading, not the fixes' noise, is the likelier cause"),
            std::string::npos)
    << nis.message;
}

// Every fix 0.3 s late, as a receiver's reach the node: with a history the map is found and the
// fixes fused at their stamps, to the same estimate as fixes on time; without one they are
// dropped and counted.
TEST(Gnss, LateFixesAreFusedAtTheirStampsWithAHistory)
{
  const std::vector<DriveRow> rows = generated("gnss_late", "--laps 1 --gnss-noise 0.5");
  if (rows.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
  }
  localisation_replay::Sensors sensors{true, true, false, false, true};
  localisation_replay::Options on_time;
  on_time.decimal_parameters = {{"history_length", 1.0}};
  localisation_replay::Options late = on_time;
  late.arrival_delays = {{"navsat", 0.3}};
  const Result a = localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, on_time);
  const Result b = localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, late);
  const auto& fixes = b.input_counts.at("navsat");
  EXPECT_EQ(fixes.late, 0u);
  EXPECT_EQ(fixes.fused_late + fixes.aligning, fixes.received);
  EXPECT_EQ(a.input_counts.at("navsat").fused, fixes.fused);
  // The same final estimate; the map-frame error within 5 %, the fixes' corrections published
  // 0.3 s later.
  ASSERT_FALSE(a.global.empty());
  ASSERT_FALSE(b.global.empty());
  EXPECT_NEAR(b.global.back().pose.pose.position.x, a.global.back().pose.pose.position.x, 1e-9);
  EXPECT_NEAR(b.global.back().pose.pose.position.y, a.global.back().pose.pose.position.y, 1e-9);
  EXPECT_LT(std::abs(b.georeferenced_rms / a.georeferenced_rms - 1.0), 0.05);
  EXPECT_EQ(b.nis_updates, a.nis_updates);
  // Published again after each late fix, the estimates take the places of those they correct:
  // the replay keeps the latest of each stamp, in stamp order, and its error is the on-time one.
  late.flag_parameters = {{"publish_rewound", true}};
  const Result c = localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, late);
  EXPECT_TRUE(std::is_sorted(c.global.begin(), c.global.end(), [](const auto& x, const auto& y) {
    return std::make_pair(x.header.stamp.sec, x.header.stamp.nanosec) <
           std::make_pair(y.header.stamp.sec, y.header.stamp.nanosec);
  }));
  EXPECT_EQ(c.global_covariance.size(), c.global.size());
  EXPECT_LT(std::abs(c.georeferenced_rms / a.georeferenced_rms - 1.0), 0.01)
    << c.georeferenced_rms << " against " << a.georeferenced_rms;
  late.flag_parameters.clear();

  late.decimal_parameters.clear();
  const Result dropped = localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, late);
  EXPECT_EQ(dropped.input_counts.at("navsat").late, fixes.received);
  late.arrival_delays = {{"gps", 0.3}};
  try {
    localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, late);
    ADD_FAILURE() << "an unknown name was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "--arrival-delay: no input or sensor named \"gps\" (the node's inputs: encoder_vel, "
              "imu, navsat; the sensors: encoders, imu, vo, wheel_odom, navsat)");
  }
}
