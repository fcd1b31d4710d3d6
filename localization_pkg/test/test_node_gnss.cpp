// GNSS: fixes in a map frame at a datum, the map's heading found from the track (or given), the
// antenna's lever arm from tf2, odometry/filtered that fixes never move, and what is published in
// the map frame. Same file for ROS 2 Humble and the stand-in.
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <GeographicLib/LocalCartesian.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "geometry_msgs/msg/pose_with_covariance_stamped.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "node_test_support.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"
#include "tf2_msgs/msg/tf_message.hpp"
#include "tf2_ros/static_transform_broadcaster.h"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

using NavSatFix = sensor_msgs::msg::NavSatFix;
using Odometry = nav_msgs::msg::Odometry;
using Status = diagnostic_msgs::msg::DiagnosticStatus;

namespace
{

constexpr double kLat = 48.137, kLon = 11.575, kAlt = 520.0;

// The default configuration with a GNSS sensor "gnss" whose prediction turns a lever arm.
json gnss_config()
{
  json config = default_config();
  config["measurement"]["sensors"].push_back(
    {{"type", "POSITION_SENSOR"},
     {"name", "gnss"},
     {"size", 3},
     {"noise", {{0.04, 0.0, 0.0}, {0.0, 0.04, 0.0}, {0.0, 0.0, 1.0}}},
     {"state_pos_field", "Position3D"},
     {"state_orientation_field", "Orientation3D"}});
  return config;
}

double yaw_of(const Odometry& o)
{
  const auto& q = o.pose.pose.orientation;
  return std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
}

double wrapped(double a) { return std::atan2(std::sin(a), std::cos(a)); }

// A vehicle on the plane about (kLat, kLon): east, north and its heading, moved exactly by its
// speed and yaw rate; wheel readings at 10 Hz and exact fixes of an antenna at `lever` at 2 Hz.
class GnssTest : public NodeHarness
{
protected:
  void start(const json& config, const std::function<void(rclcpp::NodeOptions&)>& more = {})
  {
    rclcpp::NodeOptions options;
    options.append_parameter_override("ukf_config", write_config(config, "gnss"));
    options.append_parameter_override("inputs", std::vector<std::string>{"wheels", "gps"});
    options.append_parameter_override("wheels.type", "twist");
    options.append_parameter_override("wheels.topic", "encoder_vel");
    options.append_parameter_override("gps.type", "navsat");
    options.append_parameter_override("gps.topic", "fix");
    options.append_parameter_override("publish_tf", true);
    options.append_parameter_override("publish_covariance", true);
    if (more) {
      more(options);
    }
    node = std::make_shared<ZendrafellLocalisationNode>(options);
    driver = std::make_shared<rclcpp::Node>("gnss_driver");
    odometry_out = driver->create_subscription<Odometry>(
      "odometry/filtered", 100, [this](const Odometry& m) { received.push_back(m); });
    global_out = driver->create_subscription<Odometry>(
      "odometry/global", 100, [this](const Odometry& m) { global.push_back(m); });
    fix_out = driver->create_subscription<NavSatFix>(
      "gps/filtered", 100, [this](const NavSatFix& m) { filtered_fixes.push_back(m); });
    datum_out = driver->create_subscription<NavSatFix>(
      "datum", rclcpp::QoS(1).transient_local(), [this](const NavSatFix& m) { datum.push_back(m); });
    tf_out = driver->create_subscription<tf2_msgs::msg::TFMessage>(
      "/tf", 100, [this](const tf2_msgs::msg::TFMessage& m) {
        for (const auto& t : m.transforms) {
          transforms[t.header.frame_id + " -> " + t.child_frame_id] = t;
        }
      });
    wheels = driver->create_publisher<TwistStamped>("encoder_vel", 10);
    fixes = driver->create_publisher<NavSatFix>("fix", 10);
    settled([&] { return node->count_subscribers("fix"); }, 1u);
  }

  NavSatFix fix_at(double t, double east, double north, const std::string& frame = "")
  {
    NavSatFix m;
    stamp(m.header.stamp, t);
    m.header.frame_id = frame;
    m.status.status = sensor_msgs::msg::NavSatStatus::STATUS_FIX;
    plane.Reverse(east, north, 0.0, m.latitude, m.longitude, m.altitude);
    m.position_covariance_type = NavSatFix::COVARIANCE_TYPE_UNKNOWN;
    return m;
  }

  // Drives for `seconds` at `speed` and `yaw_rate` from the state in `east`, `north`, `heading`.
  void drive(double seconds, double speed, double yaw_rate,
             const Eigen::Vector3d& lever = Eigen::Vector3d::Zero(), const std::string& frame = "")
  {
    const int steps = static_cast<int>(std::lround(seconds * 10.0));
    for (int k = 0; k < steps; ++k) {
      send(wheels, twist_at(time, speed, yaw_rate));
      if (std::lround(time * 10.0) % 5 == 0) {
        const double c = std::cos(heading), s = std::sin(heading);
        send(fixes, fix_at(time, east + c * lever.x() - s * lever.y(),
                           north + s * lever.x() + c * lever.y(), frame));
      }
      // Exactly along the arc over the next 0.1 s.
      const double dt = 0.1;
      if (std::abs(yaw_rate) < 1e-12) {
        east += speed * std::cos(heading) * dt;
        north += speed * std::sin(heading) * dt;
      } else {
        const double next = heading + yaw_rate * dt;
        east += speed / yaw_rate * (std::sin(next) - std::sin(heading));
        north -= speed / yaw_rate * (std::cos(next) - std::cos(heading));
      }
      heading += yaw_rate * dt;
      time += dt;
    }
  }

  TwistStamped twist_at(double t, double speed, double yaw_rate)
  {
    TwistStamped m = twist(0, 0, speed, yaw_rate);
    stamp(m.header.stamp, t);
    return m;
  }

  static void stamp(builtin_interfaces::msg::Time& s, double t)
  {
    const long long ns = std::llround(t * 1e9);
    s.sec = static_cast<int32_t>(ns / 1000000000);
    s.nanosec = static_cast<uint32_t>(ns % 1000000000);
  }

  std::map<std::string, Status> report()
  {
    return diagnostics_report(*node, driver, [](const auto& by_name) {
      return by_name.count("localisation_node: map frame") > 0;
    });
  }

  std::string map_status() { return report()["localisation_node: map frame"].message; }

  // The largest step of odometry/filtered between two estimates, less what the speed allows.
  double largest_jump(double speed) const
  {
    double worst = 0.0;
    for (std::size_t i = 1; i < received.size(); ++i) {
      const auto& a = received[i - 1].pose.pose.position;
      const auto& b = received[i].pose.pose.position;
      const double dt = get_seconds_from_stamp(received[i].header.stamp) -
                        get_seconds_from_stamp(received[i - 1].header.stamp);
      worst = std::max(worst, std::hypot(b.x - a.x, b.y - a.y) - std::abs(speed) * dt);
    }
    return worst;
  }

  // The datum is the first fix: the vehicle starts at the map's origin.
  GeographicLib::LocalCartesian plane{kLat, kLon, kAlt};
  double time = 100.0, east = 0.0, north = 0.0, heading = 0.0;
  rclcpp::Publisher<TwistStamped>::SharedPtr wheels;
  rclcpp::Publisher<NavSatFix>::SharedPtr fixes;
  rclcpp::Subscription<Odometry>::SharedPtr odometry_out, global_out;
  rclcpp::Subscription<NavSatFix>::SharedPtr fix_out, datum_out;
  rclcpp::Subscription<tf2_msgs::msg::TFMessage>::SharedPtr tf_out;
  std::vector<Odometry> global;
  std::vector<NavSatFix> filtered_fixes, datum;
  std::map<std::string, geometry_msgs::msg::TransformStamped> transforms;
};

}  // namespace

// The filter starts facing east; the vehicle faces north. The track gives the heading once the
// vehicle has driven heading_distance, and from then on the map frame's outputs agree with the
// truth while odometry/filtered runs on without a jump.
TEST_F(GnssTest, TheTrackGivesTheHeadingWhenTheFilterStarts90DegreesWrong)
{
  start(gnss_config());
  heading = M_PI / 2;
  drive(3.0, 1.0, 0.0);
  EXPECT_TRUE(global.empty());
  EXPECT_EQ(transforms.count("map -> odom"), 0u);
  const std::string waiting = map_status();
  EXPECT_EQ(waiting.rfind("waiting for heading: ", 0), 0u) << waiting;
  EXPECT_NE(waiting.find(" of 10 m driven"), std::string::npos) << waiting;
  ASSERT_EQ(datum.size(), 1u);
  EXPECT_NEAR(datum[0].latitude, kLat, 1e-12);
  EXPECT_NEAR(datum[0].longitude, kLon, 1e-12);
  EXPECT_EQ(datum[0].header.frame_id, "map");

  drive(20.0, 1.0, 0.0);
  drive(10.0, 1.0, 0.2);  // a turn, which the map frame follows
  ASSERT_FALSE(global.empty());
  const Odometry& last = global.back();
  EXPECT_EQ(last.header.frame_id, "map");
  EXPECT_EQ(last.child_frame_id, "odom_base_link");
  EXPECT_NEAR(wrapped(yaw_of(last) - heading), 0.0, 0.02);
  EXPECT_NEAR(last.pose.pose.position.x, east, 0.15);
  EXPECT_NEAR(last.pose.pose.position.y, north, 0.15);
  EXPECT_GT(last.pose.covariance[0], 0.0);
  EXPECT_EQ(map_status(), "heading from the GNSS track");
  EXPECT_GT(node->input_counts("gps").aligning, 0u);
  EXPECT_GT(node->input_counts("gps").fused, 40u);

  ASSERT_FALSE(filtered_fixes.empty());
  double lat = 0.0, lon = 0.0, alt = 0.0;
  plane.Reverse(east, north, 0.0, lat, lon, alt);
  EXPECT_NEAR(filtered_fixes.back().latitude, lat, 2e-6);
  EXPECT_NEAR(filtered_fixes.back().longitude, lon, 3e-6);
  EXPECT_EQ(filtered_fixes.back().position_covariance_type, NavSatFix::COVARIANCE_TYPE_KNOWN);
  // The altitude is not fused: its variance is at least the fixes' vertical one (1 m^2).
  EXPECT_GE(filtered_fixes.back().position_covariance[8], 1.0);
  EXPECT_LT(filtered_fixes.back().position_covariance[0], 0.1);

  // map -> odom -> base_link is the map-frame estimate; odom -> base_link never jumped.
  ASSERT_EQ(transforms.count("map -> odom"), 1u);
  ASSERT_EQ(transforms.count("odom -> odom_base_link"), 1u);
  const auto& m = transforms["map -> odom"].transform;
  const auto& o = transforms["odom -> odom_base_link"].transform;
  const Eigen::Isometry3d map_base =
    Eigen::Translation3d(m.translation.x, m.translation.y, m.translation.z) *
    Eigen::Quaterniond(m.rotation.w, m.rotation.x, m.rotation.y, m.rotation.z) *
    Eigen::Translation3d(o.translation.x, o.translation.y, o.translation.z) *
    Eigen::Quaterniond(o.rotation.w, o.rotation.x, o.rotation.y, o.rotation.z);
  EXPECT_NEAR(map_base.translation().x(), last.pose.pose.position.x, 1e-6);
  EXPECT_NEAR(map_base.translation().y(), last.pose.pose.position.y, 1e-6);
  EXPECT_LT(largest_jump(1.0), 0.01);
  // In odom, the vehicle started facing east as the filter did.
  EXPECT_NEAR(received.back().pose.pose.position.x, 23.0 + 5.0 * std::sin(2.0), 0.5);
}

// Standing still gives no heading, however long; driving then does.
TEST_F(GnssTest, AVehicleThatStandsStillForAMinuteThenDrives)
{
  start(gnss_config());
  heading = -2.5;
  drive(60.0, 0.0, 0.0);
  EXPECT_TRUE(global.empty());
  EXPECT_EQ(map_status(), "waiting for heading: 0.0 of 10 m driven");
  drive(15.0, 1.0, 0.0);
  ASSERT_FALSE(global.empty());
  EXPECT_NEAR(wrapped(yaw_of(global.back()) - heading), 0.0, 0.02);
  EXPECT_NEAR(global.back().pose.pose.position.x, east, 0.15);
  EXPECT_NEAR(global.back().pose.pose.position.y, north, 0.15);
}

// A vehicle that reverses moves against its heading: the track still gives the heading it faces.
TEST_F(GnssTest, AVehicleThatReversesFindsTheHeadingItFaces)
{
  start(gnss_config());
  heading = 2.0;
  drive(15.0, -1.0, 0.0);
  ASSERT_FALSE(global.empty());
  EXPECT_NEAR(wrapped(yaw_of(global.back()) - heading), 0.0, 0.02);
  EXPECT_NEAR(global.back().pose.pose.position.x, east, 0.15);
  EXPECT_NEAR(global.back().pose.pose.position.y, north, 0.15);
}

// A pose set in the map frame gives the heading at once: every fix after it is fused.
TEST_F(GnssTest, APoseSetInTheMapGivesTheHeading)
{
  start(gnss_config());
  heading = 1.0;
  send(fixes, fix_at(time, 0.0, 0.0));  // settles the datum
  geometry_msgs::msg::PoseWithCovarianceStamped pose;
  pose.header.frame_id = "map";
  pose.pose.pose.orientation.z = std::sin(0.5);
  pose.pose.pose.orientation.w = std::cos(0.5);
  pose.pose.covariance[0] = pose.pose.covariance[7] = pose.pose.covariance[35] = 0.01;
  EXPECT_EQ(node->set_pose(pose), "");
  drive(5.0, 1.0, 0.0);
  EXPECT_EQ(node->input_counts("gps").aligning, 1u);  // the fix before the pose
  EXPECT_EQ(node->input_counts("gps").fused, 10u);
  EXPECT_EQ(map_status(), "heading from a pose set in \"map\"");
  EXPECT_NEAR(wrapped(yaw_of(global.back()) - heading), 0.0, 0.01);
  // A pose in a frame of neither kind is refused.
  pose.header.frame_id = "earth";
  EXPECT_EQ(node->set_pose(pose),
            "its frame_id is \"earth\", neither the map frame \"map\" nor the odometry frame "
            "\"odom\"");
}

// An IMU whose orientation is fused whole gives the heading: its yaw, less the magnetic
// declination, is the world's, and the first fix then places the vehicle.
TEST_F(GnssTest, AnImusAbsoluteYawGivesTheHeading)
{
  json config = gnss_config();
  config["measurement"]["sensors"].push_back(
    {{"type", "ORIENTATION_SENSOR"},
     {"name", "imu_orientation"},
     {"size", 3},
     {"noise", {{1e-4, 0.0, 0.0}, {0.0, 1e-4, 0.0}, {0.0, 0.0, 1e-4}}},
     {"state_orientation_field", "Orientation3D"}});
  config["measurement"]["sensors"].push_back(
    {{"type", "IMU"},
     {"name", "imu"},
     {"size", 6},
     {"noise", {{1e-2, 0, 0, 0, 0, 0}, {0, 1e-2, 0, 0, 0, 0}, {0, 0, 1e-2, 0, 0, 0},
                {0, 0, 0, 1e-2, 0, 0}, {0, 0, 0, 0, 1e-2, 0}, {0, 0, 0, 0, 0, 1e-2}}},
     {"state_acc_field", "Acceleration3D"},
     {"state_ang_vel_field", "AngularVelocity3D"}});
  const double declination = 0.1;
  start(config, [&](rclcpp::NodeOptions& o) {
    o.append_parameter_override("inputs", std::vector<std::string>{"wheels", "gps", "compass"});
    o.append_parameter_override("compass.type", "imu");
    o.append_parameter_override("compass.topic", "imu");
    o.append_parameter_override("compass.imu_orientation", "all");
    o.append_parameter_override("magnetic_declination", declination);
  });
  auto imus = driver->create_publisher<sensor_msgs::msg::Imu>("imu", 10);
  settled([&] { return node->count_publishers("imu"); }, 1u);
  heading = 0.8;
  sensor_msgs::msg::Imu m;
  stamp(m.header.stamp, time - 0.05);
  m.linear_acceleration.z = 9.80665;
  const double magnetic = heading + declination;  // what a magnetometer reads
  m.orientation.z = std::sin(magnetic / 2);
  m.orientation.w = std::cos(magnetic / 2);
  send(imus, m);
  drive(3.0, 1.0, 0.0);
  EXPECT_EQ(map_status(), "heading from the yaw of IMU \"compass\"");
  EXPECT_EQ(node->input_counts("gps").aligning, 1u);  // the first fix placed the vehicle
  ASSERT_FALSE(global.empty());
  EXPECT_NEAR(wrapped(yaw_of(global.back()) - heading), 0.0, 0.02);
  EXPECT_NEAR(global.back().pose.pose.position.x, east, 0.15);
  EXPECT_NEAR(global.back().pose.pose.position.y, north, 0.15);
}

// Fixes before the receiver has one are dropped and counted, and do not settle the datum; a
// ROS 1 frame id is used without its slash, and the antenna's lever arm comes from tf2.
TEST_F(GnssTest, NoFixMessagesSlashedFramesAndTheLeverArm)
{
  start(gnss_config(), [](rclcpp::NodeOptions& o) {
    o.append_parameter_override("base_link_frame", "base_link");
  });
  tf2_ros::StaticTransformBroadcaster statics(driver);
  geometry_msgs::msg::TransformStamped antenna;
  antenna.header.frame_id = "base_link";
  antenna.child_frame_id = "gps";
  antenna.transform.translation.x = -0.5;
  antenna.transform.translation.y = 0.3;
  antenna.transform.rotation.w = 1.0;
  statics.sendTransform(antenna);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!node->transforms().canTransform("base_link", "gps", tf2::TimePointZero) &&
         std::chrono::steady_clock::now() < deadline) {
    rclcpp::spin_some(node);
  }

  NavSatFix none = fix_at(time, 0.0, 0.0, "/gps");
  none.status.status = sensor_msgs::msg::NavSatStatus::STATUS_NO_FIX;
  none.latitude = none.longitude = 0.0;
  send(fixes, none);
  EXPECT_EQ(node->input_counts("gps").no_fix, 1u);
  EXPECT_EQ(node->input_counts("gps").dropped, 1u);
  EXPECT_EQ(map_status(), "waiting for the datum: no usable fix yet");
  EXPECT_TRUE(datum.empty());

  heading = 0.7;
  drive(20.0, 1.0, 0.0, Eigen::Vector3d(-0.5, 0.3, 0.0), "/gps");
  EXPECT_EQ(node->input_counts("gps").untransformable, 0u);
  ASSERT_FALSE(global.empty());
  EXPECT_EQ(global.back().child_frame_id, "base_link");
  // The vehicle, not its antenna: the datum is the antenna's first fix, half a metre behind and
  // 0.3 m to the left of where the vehicle started.
  ASSERT_EQ(datum.size(), 1u);
  const Eigen::Vector2d start(0.5 * std::cos(0.7) + 0.3 * std::sin(0.7),
                              0.5 * std::sin(0.7) - 0.3 * std::cos(0.7));
  EXPECT_NEAR(global.back().pose.pose.position.x, east + start.x() - 0.0, 0.15);
  EXPECT_NEAR(global.back().pose.pose.position.y, north + start.y(), 0.15);
}

// A fix whose frame tf2 cannot place (here the vehicle's frame under another name than
// base_link_frame) is not dropped: it is fused with no lever arm, and the input says once how to
// give the transform or the arm.
TEST_F(GnssTest, AFixWithoutATransformIsFusedWithNoLeverArmAndTheWarningSaysHow)
{
  start(gnss_config());
  testing::internal::CaptureStderr();
  heading = 0.4;
  drive(20.0, 1.0, 0.0, Eigen::Vector3d::Zero(), "base_link");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(node->input_counts("gps").untransformable, 0u);
  EXPECT_GT(node->input_counts("gps").fused, 10u);
  ASSERT_FALSE(global.empty());
  EXPECT_NEAR(global.back().pose.pose.position.x, east, 0.15);
  EXPECT_NEAR(global.back().pose.pose.position.y, north, 0.15);
  const std::string warning = "fixes' frame \"base_link\" has no transform to \"odom_base_link\"";
  const std::size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "said once";
  for (const char* says : {"fused with no lever arm", "gps.lever_arm: [x, y, z]",
                           "if \"base_link\" is the vehicle's own frame, set the parameter "
                           "base_link_frame to it"}) {
    EXPECT_NE(log.find(says), std::string::npos) << says << "\n" << log;
  }
}

// Where tf2 has no transform for the antenna, "N.lever_arm" places it: the estimate is the
// vehicle's, not the antenna's.
TEST_F(GnssTest, TheLeverArmParameterPlacesAnAntennaThatTfDoesNot)
{
  start(gnss_config(), [](rclcpp::NodeOptions& o) {
    o.append_parameter_override("gps.lever_arm", std::vector<double>{-0.5, 0.3, 0.0});
  });
  heading = 0.7;
  drive(20.0, 1.0, 0.0, Eigen::Vector3d(-0.5, 0.3, 0.0), "gps");
  EXPECT_EQ(node->input_counts("gps").untransformable, 0u);
  ASSERT_EQ(datum.size(), 1u);
  ASSERT_FALSE(global.empty());
  const Eigen::Vector2d origin(0.5 * std::cos(0.7) + 0.3 * std::sin(0.7),
                               0.5 * std::sin(0.7) - 0.3 * std::cos(0.7));
  EXPECT_NEAR(global.back().pose.pose.position.x, east + origin.x(), 0.15);
  EXPECT_NEAR(global.back().pose.pose.position.y, north + origin.y(), 0.15);

  node.reset();
  driver.reset();
  const auto refused = [&](const std::vector<double>& arm) {
    try {
      start(gnss_config(), [&](rclcpp::NodeOptions& o) {
        o.append_parameter_override("gps.lever_arm", arm);
      });
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("started");
  };
  EXPECT_EQ(refused({1.0, 2.0}),
            "Parameter gps.lever_arm must be three finite numbers [x, y, z] in metres, or empty");
}

// Parameters that cannot be used, and a sensor whose prediction cannot turn the lever arm.
TEST_F(GnssTest, StartUpErrorsNameTheParameterAndTheSensor)
{
  const auto refused = [&](const json& config, const std::function<void(rclcpp::NodeOptions&)>& more) {
    try {
      start(config, more);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("started");
  };
  EXPECT_EQ(refused(gnss_config(),
                    [](rclcpp::NodeOptions& o) {
                      o.append_parameter_override("datum", std::vector<double>{48.0, 11.0});
                    }),
            "parameter 'datum' must be [latitude, longitude, altitude] or empty, got 2 numbers");
  EXPECT_EQ(refused(gnss_config(),
                    [](rclcpp::NodeOptions& o) {
                      o.append_parameter_override("datum", std::vector<double>{98.0, 11.0, 0.0});
                    }),
            "parameter 'datum': latitude 98.000000 is not a number of degrees from -90 to 90");
  json plain = gnss_config();
  plain["measurement"]["sensors"].back().erase("state_orientation_field");
  EXPECT_NE(refused(plain, {}).find("input \"gps\" (parameter 'gps.sensor' is \"gnss\")"),
            std::string::npos);
  EXPECT_NE(refused(plain, {}).find("without \"state_orientation_field\""), std::string::npos);
}

// A datum given as a parameter is published at once; fixes are placed relative to it.
TEST_F(GnssTest, AGivenDatumIsPublishedAtOnce)
{
  double lat = 0.0, lon = 0.0, alt = 0.0;
  plane.Reverse(-100.0, 50.0, 0.0, lat, lon, alt);
  start(gnss_config(), [&](rclcpp::NodeOptions& o) {
    o.append_parameter_override("datum", std::vector<double>{lat, lon, alt});
  });
  drain();
  ASSERT_EQ(datum.size(), 1u);
  EXPECT_EQ(datum[0].latitude, lat);
  drive(12.0, 1.0, 0.0);
  ASSERT_FALSE(global.empty());
  EXPECT_NEAR(global.back().pose.pose.position.x, east + 100.0, 0.15);
  EXPECT_NEAR(global.back().pose.pose.position.y, north - 50.0, 0.15);
}

// The geographic services: they fail, saying why, until the map's heading is known; then from_ll
// of the datum is the origin, to_ll returns what from_ll gave to a millimetre, and a fix's point
// is where the vehicle is. set_datum moves the origin and restarts the filter, as reset does.
TEST_F(GnssTest, FromLlAndToLlTurnGeographicPointsIntoTheMapAndBack)
{
  using localization_interfaces::srv::FromLL;
  using localization_interfaces::srv::SetDatum;
  using localization_interfaces::srv::ToLL;
  start(gnss_config());
  FromLL::Request ll;
  ll.latitude = kLat;
  ll.longitude = kLon;
  FromLL::Response point;
  node->from_ll(ll, point);
  EXPECT_FALSE(point.success);
  EXPECT_EQ(point.message, "waiting for the datum: no usable fix yet");
  drive(3.0, 1.0, 0.0);
  node->from_ll(ll, point);
  EXPECT_FALSE(point.success);
  EXPECT_EQ(point.message.rfind("waiting for heading: ", 0), 0u) << point.message;

  drive(12.0, 1.0, 0.0);
  ASSERT_EQ(map_status(), "heading from the GNSS track");
  ll.altitude = datum[0].altitude;
  node->from_ll(ll, point);
  ASSERT_TRUE(point.success) << point.message;
  EXPECT_NEAR(point.map_point.x, 0.0, 1e-9);
  EXPECT_NEAR(point.map_point.y, 0.0, 1e-9);
  EXPECT_NEAR(point.map_point.z, 0.0, 1e-9);
  // Where the vehicle is, in geographic terms, is where odometry/global puts it.
  double lat = 0.0, lon = 0.0, alt = 0.0;
  plane.Reverse(east, north, 0.0, lat, lon, alt);
  ll.latitude = lat;
  ll.longitude = lon;
  node->from_ll(ll, point);
  EXPECT_NEAR(point.map_point.x, global.back().pose.pose.position.x, 0.15);
  EXPECT_NEAR(point.map_point.y, global.back().pose.pose.position.y, 0.15);
  for (const auto& [x, y, z] : {std::array<double, 3>{120.5, -43.25, 7.0},
                                std::array<double, 3>{-2500.0, 3100.0, -20.0}}) {
    ToLL::Request p;
    p.map_point.x = x;
    p.map_point.y = y;
    p.map_point.z = z;
    ToLL::Response geographic;
    node->to_ll(p, geographic);
    ASSERT_TRUE(geographic.success) << geographic.message;
    FromLL::Request back;
    back.latitude = geographic.latitude;
    back.longitude = geographic.longitude;
    back.altitude = geographic.altitude;
    node->from_ll(back, point);
    EXPECT_NEAR(point.map_point.x, x, 1e-3);
    EXPECT_NEAR(point.map_point.y, y, 1e-3);
    EXPECT_NEAR(point.map_point.z, z, 1e-3);
  }
  ll.latitude = 91.0;
  node->from_ll(ll, point);
  EXPECT_FALSE(point.success);
  EXPECT_NE(point.message.find("latitude"), std::string::npos) << point.message;

  SetDatum::Request moved;
  moved.latitude = lat;
  moved.longitude = lon;
  moved.altitude = 100.0;
  SetDatum::Response done;
  node->set_datum(moved, done);
  ASSERT_TRUE(done.success) << done.message;
  EXPECT_EQ(done.message.rfind("datum set to ", 0), 0u) << done.message;
  EXPECT_NE(done.message.find("filter restarted from its configuration"), std::string::npos);
  drain();
  EXPECT_EQ(datum.back().latitude, lat);
  EXPECT_EQ(datum.back().altitude, 100.0);
  // The map's heading is found again before the services answer.
  node->from_ll(ll, point);
  EXPECT_FALSE(point.success);
  moved.latitude = std::nan("");
  node->set_datum(moved, done);
  EXPECT_FALSE(done.success);
}
