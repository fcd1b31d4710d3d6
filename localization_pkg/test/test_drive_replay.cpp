// The recorded-drive replay: its CSV reading and, on the sample drive, the accuracy of the node
// with the package's own configuration.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bag.hpp"
#include "drive_replay.hpp"
#include "rclcpp/rclcpp.hpp"
#include "self_checks.hpp"
#include "temp_path.hpp"

using localisation_replay::DriveRow;
using localisation_replay::RowError;

namespace
{

std::string write_csv(const std::string& name, const std::string& text)
{
  const std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

// Reads the recorded drive at `path` into `rows`; false, with nothing read, when the checkout
// does not hold it, for the test to skip.
bool read_drive_if_present(const std::string& path, std::vector<DriveRow>& rows)
{
  if (!std::ifstream(path).good()) {
    return false;
  }
  localisation_replay::read_drive(path, rows);
  return true;
}

}  // namespace

TEST(DriveReplay, ReadsEitherTimeFormAndIgnoresOtherColumns)
{
  std::vector<DriveRow> rows;
  localisation_replay::read_drive(
    write_csv("drive_stamp.csv",
              "note,stamp,angular_z,linear_x\na,12.25,0.1,1.5\nb,12.27,0.2,1.6\n"),
    rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].sec, 12);
  EXPECT_EQ(rows[0].nanosec, 250000000u);
  EXPECT_EQ(rows[1].linear_x, 1.6);
  EXPECT_FALSE(rows[0].has_truth);
}

TEST(DriveReplay, AMalformedRowStopsWithItsNumberAfterTheRowsBeforeIt)
{
  std::vector<DriveRow> rows;
  const std::string path =
    write_csv("drive_bad.csv",
              "sec,nanosec,linear_x,angular_z\n1,0,1.0,0\n1,20000000,1.0,0\n1,40000000,fast,0\n");
  try {
    localisation_replay::read_drive(path, rows);
    ADD_FAILURE() << "expected a RowError";
  } catch (const RowError& e) {
    EXPECT_EQ(std::string(e.what()),
              "row 3 (line 4): column \"linear_x\" is not a number: \"fast\"");
  }
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_THROW(localisation_replay::read_drive(write_csv("drive_nohead.csv", "a,b\n1,2\n"), rows),
               std::runtime_error);
  rows.clear();
  EXPECT_THROW(
    localisation_replay::read_drive(
      write_csv("drive_ns.csv", "sec,nanosec,linear_x,angular_z\n1,1000000000,1,0\n"), rows),
    RowError);
}

TEST(DriveReplay, SampleDriveIsTrackedWithinOnePercent)
{
  std::vector<DriveRow> rows;
  if (!read_drive_if_present(LOCALISATION_SAMPLE_DRIVE, rows)) {
    GTEST_SKIP() << "the sample drive is not next to this package: " << LOCALISATION_SAMPLE_DRIVE;
  }
  ASSERT_GE(rows.size(), 6000u);  // at least two minutes at 50 Hz
  const auto result = localisation_replay::replay(rows, LOCALISATION_DEFAULT_CONFIG);
  ASSERT_EQ(result.odometry.size(), rows.size());
  ASSERT_TRUE(result.has_truth);
  EXPECT_GT(result.distance, 100.0);
  EXPECT_LE(result.final_error, 0.01 * result.distance) << localisation_replay::summary(result);
  EXPECT_LE(result.rms_error, 2.0 * result.dead_reckoning_rms_error)
    << localisation_replay::summary(result);
  EXPECT_EQ(result.dropped, 0u);
}

TEST(DriveReplay, ChiSquareQuantilesMatchTheTables)
{
  // Two degrees of freedom have the closed form -2 ln(1 - p).
  EXPECT_NEAR(localisation_replay::chi_square_quantile(0.025, 2), -2 * std::log(0.975), 1e-9);
  EXPECT_NEAR(localisation_replay::chi_square_quantile(0.975, 2), -2 * std::log(0.025), 1e-9);
  EXPECT_NEAR(localisation_replay::chi_square_quantile(0.975, 1), 5.023886, 1e-5);
  EXPECT_NEAR(localisation_replay::chi_square_quantile(0.025, 3), 0.2157953, 1e-6);
  EXPECT_NEAR(localisation_replay::chi_square_quantile(0.975, 6), 14.44938, 1e-4);
  EXPECT_THROW(localisation_replay::chi_square_quantile(1.0, 2), std::invalid_argument);
}

namespace
{

std::vector<DriveRow> first_rows_of_sample_drive(std::size_t count)
{
  std::vector<DriveRow> rows;
  localisation_replay::read_drive(LOCALISATION_SAMPLE_DRIVE, rows);
  rows.resize(std::min(rows.size(), count));
  return rows;
}

}  // namespace

TEST(DriveReplay, ConsistencyFiguresFlagAnOverconfidentConfiguration)
{
  if (!std::ifstream(LOCALISATION_SAMPLE_DRIVE).good()) {
    GTEST_SKIP() << "the sample drive is not next to this package: " << LOCALISATION_SAMPLE_DRIVE;
  }
  const std::vector<DriveRow> rows = first_rows_of_sample_drive(2000);
  std::ifstream in(LOCALISATION_DEFAULT_CONFIG);
  nlohmann::json config = nlohmann::json::parse(in);
  // Encoders believed ten times more precise than the drive's (0.03 m/s, 0.01 rad/s), and a
  // vehicle believed to change its speed and turn rate a hundred times more slowly.
  config["measurement"]["sensors"][0]["noise"] = {{9e-6, 0.0}, {0.0, 1e-6}};
  for (auto& q : config["model"]["process_noise"]) {
    q = q.get<double>() * 0.01;
  }
  const std::string path = temp_path("overconfident.json");
  std::ofstream(path) << config.dump();

  const auto result = localisation_replay::replay(rows, path);
  ASSERT_EQ(result.nis_updates, rows.size());
  EXPECT_EQ(result.nis_dof_sum, 2.0 * rows.size());
  EXPECT_GT(result.nis_sum / result.nis_updates, 3.0);
  EXPECT_EQ(result.nees_updates, rows.size());
  const std::string text = localisation_replay::summary(result);
  EXPECT_NE(text.find("mean NIS"), std::string::npos) << text;
  EXPECT_NE(text.find("over-confident"), std::string::npos) << text;
}

TEST(DriveReplay, DeadReckoningSkipsUnusableRowsAsTheNodeDoes)
{
  std::vector<DriveRow> rows;
  localisation_replay::read_drive(
    write_csv("drive_nan.csv", "sec,nanosec,linear_x,angular_z,x,y,yaw\n"
                               "1,0,1.0,0,0,0,0\n"
                               "1,20000000,nan,0,0.02,0,0\n"
                               "1,40000000,1.0,inf,0.04,0,0\n"
                               "1,60000000,1.0,0,0.06,0,0\n"),
    rows);
  const auto result = localisation_replay::replay(rows, LOCALISATION_DEFAULT_CONFIG);
  EXPECT_EQ(result.dropped, 2u);
  ASSERT_TRUE(result.has_truth);
  // The last reading covers the 60 ms since the first usable one, as the node's update does.
  EXPECT_NEAR(result.dead_reckoning_x.back(), 0.06, 1e-12);
  EXPECT_NEAR(result.dead_reckoning_x[2], 0.0, 1e-12);
  EXPECT_TRUE(std::isfinite(result.dead_reckoning_rms_error));
  EXPECT_TRUE(std::isfinite(result.rms_error));
}

TEST(DriveReplay, SigintStopsTheReplayWithTheRowsSoFar)
{
  if (!std::ifstream(LOCALISATION_SAMPLE_DRIVE).good()) {
    GTEST_SKIP() << "the sample drive is not next to this package: " << LOCALISATION_SAMPLE_DRIVE;
  }
  const std::vector<DriveRow> rows = first_rows_of_sample_drive(1000);
  testing::internal::CaptureStderr();
  const auto result = localisation_replay::replay(rows, LOCALISATION_DEFAULT_CONFIG,
                                                  [](std::size_t done, std::size_t) {
                                                    if (done == 500) {
                                                      std::raise(SIGINT);
                                                    }
                                                  });
  testing::internal::GetCapturedStderr();
  const bool stopped = !rclcpp::ok();
  rclcpp::init(0, nullptr);  // for the tests that follow in this process
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(result.interrupted);
  // ROS 2 shuts the context down from its own signal-handling thread, so a few more rows may go
  // out before the replay sees it; every row that went out has its estimate.
  EXPECT_GE(result.rows.size(), 500u);
  EXPECT_LT(result.rows.size(), rows.size());
  EXPECT_EQ(result.odometry.size(), result.rows.size());
}

TEST(DriveReplay, MultiSensorRowsAreReadBySensor)
{
  std::vector<DriveRow> rows;
  const std::string header =
    "sec,nanosec,sensor,linear_x,angular_z,accel_x,accel_y,accel_z,gyro_x,gyro_y,gyro_z,vo_x,vo_y,"
    "vo_z,vo_roll,vo_pitch,vo_yaw,x,y,yaw\n";
  localisation_replay::read_drive(
    write_csv("multi.csv", header + "1,0,encoders,0.5,0.1,,,,,,,,,,,,,0,0,0\n"
                                    "1,0,imu,,,0.1,0.2,9.8,0.01,0.02,0.03,,,,,,,0,0,0\n"
                                    "1,0,vo,,,,,,,,,1,2,3,0.1,0.2,0.3,0,0,0\n"),
    rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].sensor, localisation_replay::Sensor::encoders);
  EXPECT_EQ(rows[0].linear_x, 0.5);
  EXPECT_EQ(rows[1].sensor, localisation_replay::Sensor::imu);
  EXPECT_EQ(rows[1].values[2], 9.8);
  EXPECT_EQ(rows[2].sensor, localisation_replay::Sensor::vo);
  EXPECT_EQ(rows[2].values[5], 0.3);
  const auto present = localisation_replay::sensors_in(rows);
  EXPECT_TRUE(present.encoders && present.imu && present.vo);

  rows.clear();
  try {
    localisation_replay::read_drive(
      write_csv("multi_bad.csv", header + "1,0,encoders,0.5,0.1,,,,,,,,,,,,,0,0,0\n"
                                          "1,0,lidar,,,,,,,,,,,,,,,0,0,0\n"),
      rows);
    FAIL() << "an unknown sensor was read";
  } catch (const RowError& e) {
    EXPECT_NE(std::string(e.what()).find("row 2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("lidar"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows.size(), 1u);

  EXPECT_TRUE(localisation_replay::parse_sensors("imu, encoders").imu);
  EXPECT_FALSE(localisation_replay::parse_sensors("imu,encoders").vo);
  EXPECT_THROW(localisation_replay::parse_sensors("imu,gps"), std::invalid_argument);
  EXPECT_THROW(localisation_replay::parse_sensors("imu,imu"), std::invalid_argument);
  EXPECT_THROW(localisation_replay::parse_sensors(""), std::invalid_argument);
}

TEST(DriveReplay, FusionBeatsEncoderDeadReckoningOnTheMultiSensorDrive)
{
  std::vector<DriveRow> rows;
  if (!read_drive_if_present(LOCALISATION_MULTI_SENSOR_DRIVE, rows)) {
    GTEST_SKIP() << "the multi-sensor drive is not next to this package: "
                 << LOCALISATION_MULTI_SENSOR_DRIVE;
  }
  const auto all = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG);
  ASSERT_TRUE(all.has_truth && all.has_dead_reckoning);
  EXPECT_EQ(all.dropped, 0u);
  EXPECT_EQ(all.odometry.size(), rows.size());
  EXPECT_LE(all.rms_error, 0.25 * all.dead_reckoning_rms_error)
    << localisation_replay::summary(all);
  EXPECT_LE(all.rms_heading_error, 0.02) << localisation_replay::summary(all);

  localisation_replay::Sensors no_vo;
  no_vo.vo = false;
  const auto imu = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG, {}, no_vo);
  EXPECT_EQ(imu.sent[static_cast<int>(localisation_replay::Sensor::vo)], 0u);
  EXPECT_LE(imu.rms_heading_error, 0.5 * imu.dead_reckoning_rms_heading_error)
    << localisation_replay::summary(imu);
}

// Smoothing a replay: every update's estimate from the whole drive. It leaves the filter's own
// figures as they were, ends where the filter ends, and beats it along the way with a covariance
// that still tells the truth.
TEST(DriveReplay, TheSmootherUsesWhatCameAfterEachUpdate)
{
  std::vector<DriveRow> rows;
  if (!read_drive_if_present(LOCALISATION_MULTI_SENSOR_DRIVE, rows)) {
    GTEST_SKIP() << "the multi-sensor drive is not next to this package: "
                 << LOCALISATION_MULTI_SENSOR_DRIVE;
  }
  localisation_replay::Options smooth;
  smooth.smooth = true;
  const auto plain = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG);
  const auto both = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG, {},
                                                std::nullopt, smooth);
  EXPECT_EQ(plain.smoothed, nullptr);
  ASSERT_NE(both.smoothed, nullptr);
  EXPECT_EQ(both.rms_error, plain.rms_error);
  EXPECT_EQ(both.nees_sum, plain.nees_sum);
  const localisation_replay::Result& s = *both.smoothed;
  ASSERT_EQ(s.odometry.size(), both.odometry.size());
  EXPECT_EQ(s.odometry.back().pose.pose.position.x, both.odometry.back().pose.pose.position.x);
  EXPECT_LE(s.rms_error, 0.6 * both.rms_error) << localisation_replay::summary(both);
  ASSERT_GT(s.nees_updates, 1000u);
  const double nees = s.nees_sum / static_cast<double>(s.nees_updates);
  EXPECT_GT(nees, 0.5 * 3.0) << localisation_replay::summary(both);
  EXPECT_LT(nees, 2.0 * 3.0) << localisation_replay::summary(both);
  const std::string text = localisation_replay::summary(both);
  EXPECT_NE(text.find("smoothed (the same updates, forward and backward"), std::string::npos);
}

// The replay runs the node's core in-process: a listener on the graph hears none of its
// estimates, and the estimates are the node's all the same (one per message, none dropped).
TEST(DriveReplay, TheReplayPublishesNothingOnTheGraph)
{
  if (!std::ifstream(LOCALISATION_MULTI_SENSOR_DRIVE).good()) {
    GTEST_SKIP() << "the multi-sensor drive is not next to this package: "
                 << LOCALISATION_MULTI_SENSOR_DRIVE;
  }
  if (!rclcpp::ok()) {
    rclcpp::init(0, nullptr);
  }
  auto listener = std::make_shared<rclcpp::Node>("replay_listener");
  std::size_t heard = 0;
  auto filtered = listener->create_subscription<nav_msgs::msg::Odometry>(
    "odometry/filtered", 1000, [&heard](const nav_msgs::msg::Odometry&) { ++heard; });
  std::vector<DriveRow> rows;
  localisation_replay::read_drive(LOCALISATION_MULTI_SENSOR_DRIVE, rows);
  rows.resize(500);
  const auto result = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG);
  rclcpp::spin_some(listener);
  EXPECT_EQ(heard, 0u);
  EXPECT_EQ(listener->count_publishers("odometry/filtered"), 0u);
  EXPECT_EQ(result.odometry.size(), rows.size());
  EXPECT_EQ(result.dropped, 0u);
}

// Every input's messages add up (fused, gated, aligning, dropped by reason, held), and an input
// that fused nothing is named with why: here an IMU whose frame has no transform.
TEST(DriveReplay, EveryInputsMessagesAddUpAndAnInputThatFusedNothingIsNamed)
{
  std::vector<DriveRow> rows;
  localisation_replay::read_drive(std::string(LOCALISATION_TEST_DATA) + "/imu_without_transform.csv",
                                  rows);
  const auto adds_up = [](const localisation_replay::Result& r) {
    for (const auto& [name, c] : r.input_counts) {
      EXPECT_EQ(c.received, c.fused + c.gated + c.aligning + c.dropped() + c.held) << name;
    }
  };
  const auto lost = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG);
  adds_up(lost);
  const auto& imu = lost.input_counts.at("imu_topic");
  EXPECT_EQ(imu.type, "imu");
  EXPECT_EQ(imu.received, 80u);
  EXPECT_EQ(imu.untransformable, 80u);
  EXPECT_EQ(lost.input_counts.at("encoder_vel").fused, 40u);
  const std::string unfused = localisation_replay::unfused_inputs(lost.input_counts);
  EXPECT_NE(unfused.find("input \"imu_topic\": none of its 80 messages reached the filter (80 "
                         "dropped, 80 of them for want of a transform"),
            std::string::npos)
    << unfused;
  EXPECT_EQ(unfused.find("encoder_vel"), std::string::npos) << unfused;

  // The mounting given, every message is fused.
  localisation_replay::Options mounted;
  mounted.static_transforms.push_back(
    localisation_replay::parse_static_transform("odom_base_link imu_link 0 0 0 0 0 0"));
  const auto found = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG, {}, {}, mounted);
  adds_up(found);
  EXPECT_EQ(found.input_counts.at("imu_topic").reached(), 80u);
  EXPECT_EQ(localisation_replay::unfused_inputs(found.input_counts), "");
}

// A bag's topics for the node's inputs: each input reads its own topic, two of one type
// included; a topic the bag lacks or of another type stops the run naming the input, the topic
// and the bag's topics; the topic options are for a bag without inputs.
TEST(DriveReplay, EachInputReadsItsOwnTopicOfABag)
{
  using localisation_replay::BagTopics;
  using localisation_replay::Sensor;
  BagTopics topics;
  topics.inputs = {{"wheels", "wheel_odometry", "/odom"},
                   {"imu", "imu", "/imu/data"},
                   {"imu2", "imu", "/imu2/data"}};
  const auto wanted = localisation_replay::wanted_topics(topics);
  ASSERT_EQ(wanted.size(), 3u);
  EXPECT_EQ(wanted[2].topic, "/imu2/data");
  EXPECT_EQ(wanted[2].input, "imu2");
  EXPECT_EQ(wanted[2].sensor, Sensor::imu);
  EXPECT_EQ(wanted[2].type, "sensor_msgs/msg/Imu");
  EXPECT_EQ(wanted[0].type, "nav_msgs/msg/Odometry");

  const std::map<std::string, std::string> bag = {{"/odom", "nav_msgs/msg/Odometry"},
                                                  {"/imu/data", "sensor_msgs/msg/Imu"},
                                                  {"/imu2/data", "nav_msgs/msg/Odometry"}};
  const auto refused = [&](const std::vector<localisation_replay::WantedTopic>& w) {
    try {
      localisation_replay::check_topics("robot_bag", w, bag);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refused(wanted),
            "bag robot_bag: topic /imu2/data is nav_msgs/msg/Odometry, but input \"imu2\" "
            "(imu2.topic) takes sensor_msgs/msg/Imu");
  topics.inputs[2].topic = "/imu3/data";
  EXPECT_EQ(refused(localisation_replay::wanted_topics(topics)),
            "bag robot_bag has no topic /imu3/data (input \"imu2\" (imu2.topic)); its topics are "
            "/imu/data (sensor_msgs/msg/Imu), /imu2/data (nav_msgs/msg/Odometry), /odom "
            "(nav_msgs/msg/Odometry)");
  topics.imu = "/imu/data";
  EXPECT_THROW(localisation_replay::wanted_topics(topics), std::invalid_argument);
}

// Each update's innovation is split among the sensors it measured, and its log-likelihood adds
// up; a state field beyond pose and motion (here the gyro's bias, held by the model) is traced
// after every update.
TEST(DriveReplay, InnovationsAddUpPerSensorAndHeldStatesAreTraced)
{
  std::vector<DriveRow> rows;
  if (!read_drive_if_present(LOCALISATION_MULTI_SENSOR_DRIVE, rows)) {
    GTEST_SKIP() << "the multi-sensor drive is not next to this package: "
                 << LOCALISATION_MULTI_SENSOR_DRIVE;
  }
  rows.resize(600);
  std::ifstream in(LOCALISATION_FUSION_CONFIG);
  nlohmann::json config = nlohmann::json::parse(in);
  config["initial_state"]["fields"].push_back(
    {{"type", "GENERIC_FIELD"}, {"name", "GyroBias"}, {"size", 3}, {"initial_values", {0, 0, 0}}});
  auto& p = config["initial_covariance"];
  for (auto& row : p) {
    row.insert(row.end(), {0.0, 0.0, 0.0});
  }
  for (int i = 0; i < 3; ++i) {
    std::vector<double> row(18, 0.0);
    row[static_cast<std::size_t>(15 + i)] = 1e-4;
    p.push_back(row);
  }
  config["model"]["random_walk"] = {{"GyroBias", 1e-8}};
  for (auto& sensor : config["measurement"]["sensors"]) {
    if (sensor["name"] == "imu") {
      sensor["state_gyro_bias_field"] = "GyroBias";
    }
  }
  const std::string path = temp_path("gyro_bias.json");
  std::ofstream(path) << config.dump();

  const auto result = localisation_replay::replay(rows, path);
  ASSERT_GT(result.nis_updates, 0u);
  EXPECT_TRUE(std::isfinite(result.log_likelihood));
  std::size_t updates = 0;
  double nis = 0.0;
  for (const auto& [name, s] : result.innovations) {
    updates += s.updates;
    nis += s.nis_sum;
    EXPECT_EQ(s.residual_squares.size(), name == "encoders" ? 2u : 6u) << name;
  }
  EXPECT_EQ(updates, result.nis_updates);  // one sensor per row
  EXPECT_NEAR(nis, result.nis_sum, 1e-9 * result.nis_sum);
  const std::vector<std::string> columns = {"GyroBias_x", "GyroBias_y", "GyroBias_z"};
  EXPECT_EQ(result.extra_state_columns, columns);
  ASSERT_EQ(result.extra_states.size(), result.nis_updates);
  const std::string states = temp_path("states.csv");
  localisation_replay::write_states_csv(result, states);
  std::ifstream written(states);
  std::string header;
  std::getline(written, header);
  EXPECT_EQ(header, "time,GyroBias_x,GyroBias_y,GyroBias_z");
  EXPECT_NE(localisation_replay::summary(result).find("final extra states: GyroBias_x"),
            std::string::npos);
  // Without extra fields there is nothing to trace.
  EXPECT_TRUE(localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG).extra_states.empty());
}

// The real-robot configuration on the Jackal's recording: the reference filters' final point
// (a frame that starts at heading 0) within 0.5 m, a consistent NIS, and the skid-steer's
// yaw-rate states doing the work while the gyro's bias stays near zero. The shipped fusion
// configuration, for contrast, is over-confident on this robot.
TEST(DriveReplay, RealRobotConfigurationEndsNearTheJackalReference)
{
  std::vector<DriveRow> rows;
  if (!read_drive_if_present(LOCALISATION_JACKAL_DRIVE, rows)) {
    GTEST_SKIP() << "the Jackal's drive is not next to this package: "
                 << LOCALISATION_JACKAL_DRIVE;
  }
  localisation_replay::Options options;
  options.parameters = {{"base_link_frame", "base_link"}, {"message_covariance", "ignore"}};
  const auto final_error = [](const localisation_replay::Result& r) {
    const auto& p = r.odometry.back().pose.pose.position;
    return std::hypot(p.x - 2.213, p.y - 2.898);
  };
  const auto nis_ratio = [](const localisation_replay::Result& r) {
    return r.nis_sum / r.nis_dof_sum;
  };
  const auto real = localisation_replay::replay(rows, LOCALISATION_REAL_ROBOT_CONFIG, {},
                                                std::nullopt, options);
  ASSERT_FALSE(real.odometry.empty());
  EXPECT_EQ(real.dropped, 0u);
  EXPECT_LE(final_error(real), 0.5) << localisation_replay::summary(real);
  EXPECT_GE(nis_ratio(real), 0.7) << localisation_replay::summary(real);
  EXPECT_LE(nis_ratio(real), 1.4) << localisation_replay::summary(real);
  const auto& columns = real.extra_state_columns;
  const auto final_state = [&](const std::string& name) {
    const auto at = std::find(columns.begin(), columns.end(), name);
    EXPECT_NE(at, columns.end()) << name;
    return at == columns.end() ? NAN : real.extra_states.back()[static_cast<std::size_t>(
                                         at - columns.begin())];
  };
  EXPECT_LT(std::abs(final_state("GyroBias_z")), 0.005);
  EXPECT_GT(final_state("YawRateScale"), 1.0);  // the wheels turn faster than the robot
  EXPECT_GT(final_state("YawRateBias"), 0.1);

  const auto fusion = localisation_replay::replay(rows, LOCALISATION_FUSION_CONFIG, {},
                                                  std::nullopt, options);
  EXPECT_GT(final_error(fusion), 1.0) << localisation_replay::summary(fusion);
  EXPECT_GT(nis_ratio(fusion), 10.0) << localisation_replay::summary(fusion);
}

// A noise fitted to a whole recording of a real sensor: long quiet stretches whose NIS is a tenth
// of the expected one, and short rough ones whose NIS is twelve times it, averaging what a fitted
// noise gives. After its first two cycles the sensor reads consistent throughout, as its tuner
// said; a noise wrong for the whole
// drive, and one that goes wrong during it, still read WARN.
TEST(SelfChecks, ANoiseFittedToHeavyTailedInnovationsReadsConsistentThroughout)
{
  const auto run = [](const auto& nis_ratio, double until, std::size_t* warned) {
    localisation::SelfChecks checks({}, {"IMU \"imu\""}, {localisation::SelfChecks::Role::imu});
    localisation::CheckReport last;
    for (int k = 0; k * 0.1 <= until; ++k) {
      const double t = 0.1 * k;
      checks.on_update(0, t, 6.0 * nis_ratio(t), 6, false);
      if (k % 10 == 0 && t >= 240.0) {
        for (const localisation::CheckReport& r : checks.reports()) {
          if (r.name.find("NIS") != std::string::npos) {
            last = r;
            *warned += r.warn ? 1 : 0;
          }
        }
      }
    }
    return last;
  };
  // 120 s cycles: 110 s at 0.1 of the expected NIS, 10 s at 11.9 of it (a mean of 1); the end
  // is a quiet stretch's, where one window reads under-confident.
  const auto cycles = [](double t) { return std::fmod(t, 120.0) < 110.0 ? 0.1 : 11.9; };
  std::size_t warned = 0;
  const localisation::CheckReport fitted = run(cycles, 1190.0, &warned);
  EXPECT_EQ(warned, 0u) << fitted.message;
  EXPECT_NE(fitted.message.find("over the last 300 s"), std::string::npos) << fitted.message;

  warned = 0;
  const localisation::CheckReport large = run([](double) { return 0.15; }, 600.0, &warned);
  EXPECT_TRUE(large.warn);
  EXPECT_EQ(large.message.rfind("under-confident: its noise is too large for this data", 0), 0u)
    << large.message;

  // Consistent for five minutes, then ten times the NIS: told within three minutes.
  const auto broken = [](double t) { return t < 300.0 ? 1.0 : 10.0; };
  warned = 0;
  EXPECT_FALSE(run(broken, 300.0, &warned).warn);
  EXPECT_TRUE(run(broken, 480.0, &warned).warn);
}

// The sensors' self-checks, at the end of a replay: a skid-steered base's wheels against the gyro
// on the Jackal, an IMU fed without its rotated mounting, and nothing on a clean drive.
TEST(SelfChecks, FlagWhatRealSensorsGetWrongAndNothingOnACleanDrive)
{
  const auto check = [](const localisation_replay::Result& r, const std::string& prefix) {
    for (const auto& c : r.checks) {
      if (c.name.rfind(prefix, 0) == 0) {
        return c;
      }
    }
    return localisation_replay::Result::Check{};
  };
  std::vector<DriveRow> sample;
  localisation_replay::read_drive(LOCALISATION_SAMPLE_DRIVE, sample);
  const auto clean = localisation_replay::replay(sample, LOCALISATION_DEFAULT_CONFIG);
  ASSERT_FALSE(clean.checks.empty());
  for (const auto& c : clean.checks) {
    EXPECT_FALSE(c.warn) << c.name << ": " << c.message;
  }
  EXPECT_NE(localisation_replay::summary(clean).find("self-checks"), std::string::npos);

  if (std::ifstream(LOCALISATION_JACKAL_DRIVE).good()) {
    std::vector<DriveRow> jackal;
    localisation_replay::read_drive(LOCALISATION_JACKAL_DRIVE, jackal);
    localisation_replay::Options options;
    options.parameters = {{"base_link_frame", "base_link"}, {"message_covariance", "ignore"}};
    const auto plain = localisation_replay::replay(jackal, LOCALISATION_FUSION_CONFIG, {},
                                                   std::nullopt, options);
    const auto yaw = check(plain, "yaw rate: ");
    EXPECT_TRUE(yaw.warn) << yaw.name << ": " << yaw.message;
    EXPECT_NE(yaw.message.find("skid-steers"), std::string::npos) << yaw.message;
    EXPECT_FALSE(check(plain, "gravity at rest: ").warn);
    // The real-robot configuration's yaw-rate scale state takes the skid up: reported, not warned.
    const auto real = localisation_replay::replay(jackal, LOCALISATION_REAL_ROBOT_CONFIG, {},
                                                  std::nullopt, options);
    for (const auto& c : real.checks) {
      EXPECT_FALSE(c.warn) << c.name << ": " << c.message;
    }
    EXPECT_NE(check(real, "yaw rate: ").message.find("takes up"), std::string::npos);
  }

  // An IMU turned a quarter round about x, its messages claiming base_link: gravity on its y.
  const std::string path = temp_path("self_check_rotated.csv");
  const std::string command = "python3 " LOCALISATION_DRIVE_GENERATOR
                              " --multi-sensor --imu-mount '1.5707963267948966 0 0'"
                              " --imu-frame odom_base_link --out " +
                              path + " > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "python3 could not run the drive generator " LOCALISATION_DRIVE_GENERATOR;
  }
  std::vector<DriveRow> rotated;
  localisation_replay::read_drive(path, rotated);
  localisation_replay::Sensors sensors{true, true, false, false, false};
  const auto mounted = localisation_replay::replay(rotated, LOCALISATION_FUSION_CONFIG, {}, sensors);
  const auto gravity = check(mounted, "gravity at rest: ");
  EXPECT_TRUE(gravity.warn) << gravity.name << ": " << gravity.message;
  EXPECT_NE(gravity.message.find("along its +y axis"), std::string::npos) << gravity.message;
}
