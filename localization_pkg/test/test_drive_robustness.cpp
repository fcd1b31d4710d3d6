// Generated drives with what real sensors do beside their noise: a second IMU mounted
// differently, visual-odometry jumps and wheel spikes, an outage; replayed through the node with
// and without gates.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_replay.hpp"
#include "temp_path.hpp"

using localisation_replay::DriveRow;
using localisation_replay::Result;
using localisation_replay::Sensor;
using nlohmann::json;

namespace
{

// A multi-sensor drive from the generator with `options`, or empty when python3 cannot run it.
std::vector<DriveRow> generated(const std::string& name, const std::string& options)
{
  const std::string path = temp_path(name + ".csv");
  const std::string command = "python3 " LOCALISATION_DRIVE_GENERATOR " --multi-sensor " + options +
                              " --out " + path + " > /dev/null 2>&1";
  std::vector<DriveRow> rows;
  if (std::system(command.c_str()) == 0) {
    localisation_replay::read_drive(path, rows);
  }
  return rows;
}

json fusion_config()
{
  std::ifstream in(LOCALISATION_FUSION_CONFIG);
  return json::parse(in);
}

std::string written(const json& config, const std::string& name)
{
  const std::string path = temp_path(name + ".json");
  std::ofstream(path) << config.dump(1);
  return path;
}

// The fusion configuration with `key` ("gate" or "robust") at `p` on the named sensors, written
// as NAME.json (each test its own name: ctest runs them in parallel).
std::string gated_config(const std::string& name, const std::vector<std::string>& sensors, double p,
                         const char* key = "gate")
{
  json config = fusion_config();
  for (json& sensor : config["measurement"]["sensors"]) {
    for (const std::string& name : sensors) {
      if (sensor["name"] == name) {
        sensor[key] = p;
      }
    }
  }
  return written(config, name);
}

std::size_t reweighted(const Result& r)
{
  std::size_t n = 0;
  for (const auto& [name, counts] : r.input_counts) {
    n += counts.reweighted;
  }
  return n;
}

std::size_t gated(const Result& r)
{
  std::size_t n = 0;
  for (const auto& [name, counts] : r.input_counts) {
    n += counts.gated;
  }
  return n;
}

std::size_t fused(const Result& r)
{
  std::size_t n = 0;
  for (const auto& [name, counts] : r.input_counts) {
    n += counts.reached();
  }
  return n;
}

}  // namespace

// Two IMUs, the second turned a quarter round in its own frame with noise of its own: fused
// together, the drive ends no worse than with the better alone, and better with like noise.
TEST(Robustness, TwoImusAreNoWorseThanTheBetterAloneAndBetterWhenAlike)
{
  // Each IMU configured with its own noise: the rear one's variances scaled by `ratio` squared.
  const auto two_imu_config = [](double ratio) {
    json config = fusion_config();
    for (const json& sensor : json(config["measurement"]["sensors"])) {
      if (sensor["name"] == "imu") {
        json rear = sensor;
        rear["name"] = "imu_rear";
        for (json& row : rear["noise"]) {
          for (json& entry : row) {
            entry = entry.get<double>() * ratio * ratio;
          }
        }
        config["measurement"]["sensors"].push_back(rear);
      }
    }
    return written(config, "two_imus");
  };
  localisation_replay::Options options;
  options.static_transforms.push_back(localisation_replay::parse_static_transform(
    "odom_base_link imu_rear_link 0 0 0 0 0 1.5707963267948966"));
  localisation_replay::Sensors no_vo;
  no_vo.vo = false;
  // Over three seeds: one drive's heading error is a random walk of the gyros' noise.
  for (const char* noise : {"0.05 0.005", "0.15 0.015"}) {
    const std::string path = two_imu_config(std::string(noise) == "0.05 0.005" ? 1.0 : 3.0);
    double front = 0.0, rear = 0.0, both = 0.0;
    double front_position = 0.0, rear_position = 0.0, both_position = 0.0;
    for (const int seed : {7, 8, 9}) {
      const std::vector<DriveRow> rows = generated(
        "two_imus", "--seed " + std::to_string(seed) +
                      " --second-imu '0 0 1.5707963267948966' --second-imu-noise '" + noise + "'");
      if (rows.empty()) {
        GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
      }
      std::vector<DriveRow> front_rows, rear_rows;
      for (const DriveRow& r : rows) {
        if (r.sensor != Sensor::imu || r.input.empty()) {
          front_rows.push_back(r);
        }
        if (r.sensor != Sensor::imu || !r.input.empty()) {
          rear_rows.push_back(r);
        }
      }
      const Result a = localisation_replay::replay(front_rows, path, {}, no_vo, options);
      const Result b = localisation_replay::replay(rear_rows, path, {}, no_vo, options);
      const Result c = localisation_replay::replay(rows, path, {}, no_vo, options);
      ASSERT_EQ(c.dropped, 0u) << localisation_replay::summary(c);
      ASSERT_EQ(c.input_counts.at("imu_rear").reached(), 15000u) << localisation_replay::summary(c);
      front += a.rms_heading_error;
      rear += b.rms_heading_error;
      both += c.rms_heading_error;
      front_position += a.rms_error;
      rear_position += b.rms_error;
      both_position += c.rms_error;
    }
    std::cout << "second IMU noise " << noise << ": RMS heading front " << front / 3 << ", rear "
              << rear / 3 << ", both " << both / 3 << " rad; RMS position front "
              << front_position / 3 << ", rear " << rear_position / 3 << ", both "
              << both_position / 3 << " m\n";
    EXPECT_LE(both, std::min(front, rear)) << noise;
    EXPECT_LE(both_position, 1.01 * std::min(front_position, rear_position)) << noise;
    if (std::string(noise) == "0.05 0.005") {
      EXPECT_LT(both, 0.9 * std::min(front, rear));
    }
  }
}

// 1 % of visual-odometry readings jumped by 5-20 m and 1 % of wheel readings tripled: with gates
// at 0.999 the drive is tracked within 10 % of the clean drive; on the clean drive the same gates
// leave out under 0.5 % of the readings and change the error by under 1 %.
TEST(Robustness, GatesKeepOutliersOutAndLeaveACleanDriveAlone)
{
  const std::vector<DriveRow> clean = generated("clean", "--seed 7");
  const std::vector<DriveRow> faulty =
    generated("faulty", "--seed 7 --vo-outliers 0.01 --wheel-spikes 0.01");
  if (clean.empty() || faulty.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
  }
  const std::string gates = gated_config("gated_outliers", {"vo", "encoders"}, 0.999);
  const Result clean_plain = localisation_replay::replay(clean, LOCALISATION_FUSION_CONFIG);
  const Result clean_gated = localisation_replay::replay(clean, gates);
  const Result faulty_plain = localisation_replay::replay(faulty, LOCALISATION_FUSION_CONFIG);
  const Result faulty_gated = localisation_replay::replay(faulty, gates);
  std::cout << "RMS position: clean " << clean_plain.rms_error << " m, clean gated "
            << clean_gated.rms_error << " m (" << gated(clean_gated) << " of " << fused(clean_gated)
            << " readings gated), outliers without gates " << faulty_plain.rms_error
            << " m, with gates " << faulty_gated.rms_error << " m (" << gated(faulty_gated)
            << " gated)\n";
  EXPECT_LE(faulty_gated.rms_error, 1.1 * clean_plain.rms_error)
    << localisation_replay::summary(faulty_gated);
  EXPECT_GT(faulty_plain.rms_error, 2.0 * clean_plain.rms_error);
  EXPECT_LT(static_cast<double>(gated(clean_gated)),
            0.005 * static_cast<double>(fused(clean_gated)));
  EXPECT_LE(std::abs(clean_gated.rms_error - clean_plain.rms_error), 0.01 * clean_plain.rms_error);

  // Robust instead: the outliers are fused with their noise inflated, never dropped, and hold the
  // drive as the gates do; the clean drive barely notices.
  const std::string robust = gated_config("robust_outliers", {"vo", "encoders"}, 0.999, "robust");
  const Result clean_robust = localisation_replay::replay(clean, robust);
  const Result faulty_robust = localisation_replay::replay(faulty, robust);
  std::cout << "RMS position, robust: clean " << clean_robust.rms_error << " m ("
            << reweighted(clean_robust) << " reweighted), outliers " << faulty_robust.rms_error
            << " m (" << reweighted(faulty_robust) << " reweighted)\n";
  EXPECT_EQ(gated(faulty_robust), 0u);
  EXPECT_GT(reweighted(faulty_robust), reweighted(clean_robust));
  EXPECT_LE(faulty_robust.rms_error, 1.2 * clean_plain.rms_error)
    << localisation_replay::summary(faulty_robust);
  EXPECT_LE(std::abs(clean_robust.rms_error - clean_plain.rms_error), 0.05 * clean_plain.rms_error);
}

// After 30 s without visual odometry the estimate has drifted beyond its covariance; the first
// readings after the outage are fused all the same, and the drive ends tracked.
TEST(Robustness, AfterAnOutageTheFirstCorrectReadingsAreFusedAgain)
{
  const std::vector<DriveRow> rows = generated("outage", "--seed 7 --vo-outage 60:30");
  if (rows.empty()) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
  }
  const Result plain = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG);
  const Result gated_run =
    localisation_replay::replay(rows, gated_config("gated_outage", {"vo"}, 0.999));
  std::cout << "after a 30 s outage of visual odometry: final position error "
            << gated_run.final_error << " m with a gate, " << plain.final_error << " m without\n";
  // The VO readings of the second that followed the outage: none left out. (The replays up to its
  // start and its end differ by that second.)
  std::vector<DriveRow> before, after;
  for (const DriveRow& r : rows) {
    if (r.sec < 1700000090) {
      before.push_back(r);
    }
    if (r.sec < 1700000091) {
      after.push_back(r);
    }
  }
  const std::string gates = gated_config("gated_outage", {"vo"}, 0.999);
  const Result upto_start = localisation_replay::replay(before, gates);
  const Result upto_end = localisation_replay::replay(after, gates);
  const std::size_t readings =
    upto_end.sent[static_cast<int>(Sensor::vo)] - upto_start.sent[static_cast<int>(Sensor::vo)];
  ASSERT_GE(readings, 9u);
  EXPECT_EQ(gated(upto_end), gated(upto_start)) << localisation_replay::summary(upto_end);
  EXPECT_LE(gated_run.final_error, std::max(0.1, 1.5 * plain.final_error))
    << localisation_replay::summary(gated_run);
}
