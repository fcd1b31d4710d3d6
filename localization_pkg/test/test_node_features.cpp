// The node's opt-in features through its topics and parameters: frames, covariance, transform,
// IMU and visual-odometry fusion, late messages and fusion_delay. Same file for ROS 2 Humble and
// the stand-in.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drive_replay.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "node_test_support.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "tf2_msgs/msg/tf_message.hpp"
#include "ukf/Step.hpp"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

using Imu = sensor_msgs::msg::Imu;
using Odometry = nav_msgs::msg::Odometry;
using TFMessage = tf2_msgs::msg::TFMessage;
using Input = ZendrafellLocalisationNode::Input;

namespace
{

// Used to place pitches at and near ±π/2, where roll and yaw stop being unique, and to bound the
// returned roll to [−π, π).
constexpr double kPi = 3.141592653589793;

// The rows of the node's parameter table, as the file gives them.
std::vector<json> parameter_table()
{
  // Reads the JSON file named by LOCALISATION_PARAMETER_TABLE; at("parameters") throws if the key
  // is absent, so a table without that key fails the test instead of yielding no rows to check.
  std::ifstream in(LOCALISATION_PARAMETER_TABLE);
  return json::parse(in).at("parameters").get<std::vector<json>>();
}

// Returns the whole fusion configuration as editable JSON, so a test can change the initial
// orientation or a sensor's type, size or noise and write the variant out with write_config.
json fusion_config()
{
  std::ifstream in(LOCALISATION_FUSION_CONFIG);
  return json::parse(in);
}

// Fills only the stamp, specific force and angular rate; both covariance arrays keep the message's
// default zeros, which the node takes as unknown, so the configured IMU noise applies unless a
// test sets them.
Imu imu(int32_t sec, uint32_t nanosec, const Eigen::Vector3d& force, const Eigen::Vector3d& rate)
{
  Imu m;
  m.header.stamp.sec = sec;
  m.header.stamp.nanosec = nanosec;
  m.linear_acceleration.x = force.x();
  m.linear_acceleration.y = force.y();
  m.linear_acceleration.z = force.z();
  m.angular_velocity.x = rate.x();
  m.angular_velocity.y = rate.y();
  m.angular_velocity.z = rate.z();
  return m;
}

// Fills only the stamp and pose; the pose covariance stays all zero, so the configured
// visual-odometry noise applies, as the covariance test checks before it fills the array.
Odometry vo(int32_t sec, uint32_t nanosec, const Eigen::Vector3d& p, const Eigen::Quaterniond& q)
{
  Odometry m;
  m.header.stamp.sec = sec;
  m.header.stamp.nanosec = nanosec;
  m.pose.pose.position.x = p.x();
  m.pose.pose.position.y = p.y();
  m.pose.pose.position.z = p.z();
  m.pose.pose.orientation.x = q.x();
  m.pose.pose.orientation.y = q.y();
  m.pose.pose.orientation.z = q.z();
  m.pose.pose.orientation.w = q.w();
  return m;
}

// Rz(yaw)·Ry(pitch)·Rx(roll): the yaw-pitch-roll convention that euler_from_quaternion is checked
// against; from_euler(0, 0, a) is a pure turn of a about z.
Eigen::Quaterniond from_euler(double roll, double pitch, double yaw)
{
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
         Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
}

// Fixture whose node, driver and received members are inherited, not declared here; each test
// builds its node through start() with its own parameter overrides.
class FeatureTest : public NodeHarness
{
protected:
  using Options = std::function<void(rclcpp::NodeOptions&)>;

  // The ukf_config override goes in first and the caller's overrides after it. Parameters are
  // checked while the node is constructed, so a bad value throws out of start(), which error_of
  // relies on. Calling start() again replaces node, driver, publishers and subscriptions, but does
  // not clear transforms.
  void start(const Options& set = {}, const std::string& config = LOCALISATION_FUSION_CONFIG)
  {
    rclcpp::NodeOptions options;
    options.append_parameter_override("ukf_config", config);
    if (set) {
      set(options);
    }
    // The node exists before the driver's publishers, so its subscriptions are in place when the
    // first message is sent.
    node = std::make_shared<ZendrafellLocalisationNode>(options);
    driver = std::make_shared<rclcpp::Node>("feature_driver");
    // Relative names under the root namespace: "vo" here and "/vo" in a node parameter name the
    // same topic.
    encoders = driver->create_publisher<TwistStamped>("encoder_vel", 10);
    imus = driver->create_publisher<Imu>("imu", 10);
    vos = driver->create_publisher<Odometry>("vo", 10);
    // A depth of 100 keeps every estimate from a burst of messages sent between spins; each
    // arrives in received in publication order.
    odometry = driver->create_subscription<Odometry>(
      "odometry/filtered", 100, [this](const Odometry& m) { received.push_back(m); });
    // Absolute /tf; each message is kept so that transforms[i] can be paired with received[i].
    tf = driver->create_subscription<TFMessage>(
      "/tf", 100, [this](const TFMessage& m) { transforms.push_back(m); });
  }

  rclcpp::Publisher<TwistStamped>::SharedPtr encoders;
  rclcpp::Publisher<Imu>::SharedPtr imus;
  rclcpp::Publisher<Odometry>::SharedPtr vos;
  rclcpp::Subscription<Odometry>::SharedPtr odometry;
  rclcpp::Subscription<TFMessage>::SharedPtr tf;
  // Every TFMessage seen on /tf, in arrival order.
  std::vector<TFMessage> transforms;
};

}  // namespace

TEST_F(FeatureTest, DefaultsKeepTheEncoderOnlyNode)
{
  // The encoder-only configuration with no overrides: the defaults below must leave the node
  // without /tf, IMU or VO plumbing.
  start({}, LOCALISATION_DEFAULT_CONFIG);
  EXPECT_EQ(node->get_parameter("odom_frame").as_string(), "odom");
  EXPECT_EQ(node->get_parameter("base_link_frame").as_string(), "odom_base_link");
  EXPECT_FALSE(node->get_parameter("publish_covariance").as_bool());
  EXPECT_FALSE(node->get_parameter("publish_tf").as_bool());
  EXPECT_EQ(node->get_parameter("imu_topic").as_string(), "");
  EXPECT_EQ(node->get_parameter("vo_topic").as_string(), "");
  EXPECT_EQ(node->get_parameter("fusion_delay").as_double(), 0.0);
  // Each count must stay at zero: the node neither publishes /tf nor subscribes to imu or vo while
  // those features are off.
  EXPECT_EQ(settled([&] { return driver->count_publishers("/tf"); }, 0u), 0u);
  EXPECT_EQ(settled([&] { return driver->count_subscribers("imu"); }, 0u), 0u);
  EXPECT_EQ(settled([&] { return driver->count_subscribers("vo"); }, 0u), 0u);
  // Two encoder messages 20 ms apart; each gives one estimate, and without publish_covariance both
  // covariance arrays stay all zero.
  send(encoders, twist(5, 0, 1.0, 0.1));
  send(encoders, twist(5, 20000000, 1.0, 0.1));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].header.frame_id, "odom");
  EXPECT_EQ(received[1].child_frame_id, "odom_base_link");
  for (double v : received[1].pose.covariance) {
    EXPECT_EQ(v, 0.0);
  }
  for (double v : received[1].twist.covariance) {
    EXPECT_EQ(v, 0.0);
  }
  EXPECT_TRUE(transforms.empty());
}

TEST_F(FeatureTest, FramesCovarianceAndTransformWhenSwitchedOn)
{
  // Switches on every opt-in feature at once, with frames renamed so the output cannot pass on
  // default names.
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("odom_frame", "map_odom");
    o.append_parameter_override("base_link_frame", "base_link");
    o.append_parameter_override("publish_covariance", true);
    o.append_parameter_override("publish_tf", true);
    o.append_parameter_override("imu_topic", "imu");
    o.append_parameter_override("vo_topic", "vo");
  });
  // Waits until the node's /tf publisher is visible, so the first transform is not lost before it
  // is matched.
  EXPECT_EQ(settled([&] { return driver->count_publishers("/tf"); }, 1u), 1u);
  // Encoder at 7.000 s, IMU at 7.010 s and VO at 7.020 s arrive in stamp order, so none is late
  // and each gives one estimate and one transform.
  send(encoders, twist(7, 0, 1.0, 0.2));
  send(imus, imu(7, 10000000, {0.1, 0.2, 9.80665}, {0.0, 0.0, 0.2}));
  send(vos, vo(7, 20000000, {0.02, 0.001, 0.0}, from_euler(0.0, 0.0, 0.004)));
  ASSERT_EQ(received.size(), 3u);
  ASSERT_EQ(transforms.size(), 3u);

  const Odometry& o = received.back();
  EXPECT_EQ(o.header.frame_id, "map_odom");
  EXPECT_EQ(o.child_frame_id, "base_link");
  // The arrays are the filter's covariance, entry by entry, in ROS's layout.
  const ukf::MatrixX p = node->get_filter().get_covar();
  const ukf::State state = node->get_filter().get_state();
  // Row or column of component k of a named state field: the field's start index plus k, so
  // at("Orientation3D", 2) is the yaw entry.
  const auto at = [&](const char* field, int k) {
    return static_cast<Eigen::Index>(state.field(field).get_index()) + k;
  };
  const char* pose[2] = {"Position3D", "Orientation3D"};
  const char* twist_fields[2] = {"Velocity3D", "AngularVelocity3D"};
  bool cross_term = false;
  // Row r of the 6×6 message matrix: r/3 picks the field (position or orientation; linear or
  // angular velocity) and r%3 the axis. The flat index 6*r+c is ROS row-major. For r = 4, c = 0,
  // pose.covariance[24] must equal p(Orientation3D+1, Position3D+0).
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      EXPECT_EQ(o.pose.covariance[6 * r + c], p(at(pose[r / 3], r % 3), at(pose[c / 3], c % 3)))
        << r << "," << c;
      EXPECT_EQ(o.twist.covariance[6 * r + c],
                p(at(twist_fields[r / 3], r % 3), at(twist_fields[c / 3], c % 3)))
        << r << "," << c;
      // Set once any entry linking the two 3×3 blocks is non-zero; the turn in the encoder message
      // should correlate position with heading.
      cross_term = cross_term || (r / 3 != c / 3 && o.pose.covariance[6 * r + c] != 0.0);
    }
  }
  EXPECT_TRUE(cross_term);  // position and heading are correlated after a turn
  // Entry 0 is the x-position variance, which must have grown above zero.
  EXPECT_GT(o.pose.covariance[0], 0.0);

  // The transform carries the same pose and stamp.
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(transforms[i].transforms.size(), 1u);
    const auto& t = transforms[i].transforms[0];
    EXPECT_EQ(t.header.stamp, received[i].header.stamp);
    EXPECT_EQ(t.header.frame_id, "map_odom");
    EXPECT_EQ(t.child_frame_id, "base_link");
    EXPECT_EQ(t.transform.translation.x, received[i].pose.pose.position.x);
    EXPECT_EQ(t.transform.translation.y, received[i].pose.pose.position.y);
    EXPECT_EQ(t.transform.translation.z, received[i].pose.pose.position.z);
    // Exact message equality: the transform carries the published pose, not a recomputed one.
    EXPECT_EQ(t.transform.rotation, received[i].pose.pose.orientation);
  }
}

TEST_F(FeatureTest, GravityIsRemovedThroughTheOrientationEstimate)
{
  // A vehicle at rest, tilted, with the tilt held by the configuration: the IMU reads gravity's
  // reaction in its own frame, and nothing of it may reach the acceleration.
  json config = fusion_config();
  const double roll = 0.3, pitch = -0.2, yaw = 2.0;
  // The second initial-state field gets the three tilt angles; the written copy leaves the shipped
  // configuration untouched.
  config["initial_state"]["fields"][1]["initial_values"] = {roll, pitch, yaw};
  const std::string path = write_config(config, "tilted");
  start([](rclcpp::NodeOptions& o) { o.append_parameter_override("imu_topic", "imu"); }, path);
  // At rest the accelerometer reads gravity's reaction rotated into the body frame by the inverse
  // orientation, so fusing it must give zero acceleration.
  const Eigen::Vector3d force =
    from_euler(roll, pitch, yaw).conjugate() * Eigen::Vector3d(0.0, 0.0, 9.80665);
  // With this tilt the reading has more than 1 m/s² on x, so a node that ignored the orientation
  // would show a non-zero acceleration below.
  EXPECT_GT(std::abs(force.x()), 1.0);
  send(imus, imu(3, 0, force, Eigen::Vector3d::Zero()));
  ASSERT_EQ(received.size(), 1u);
  // The vector fused for the IMU: entries 0 to 2 are acceleration and 3 to 5 angular rate, as the
  // level checks below show.
  const ukf::VectorX z = measured("imu");
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(z(k), 0.0, 1e-14) << k;
  }
  // Level: +9.80665 on z is gravity alone; 1 m/s^2 more is an upward acceleration.
  config["initial_state"]["fields"][1]["initial_values"] = {0.0, 0.0, 0.0};
  // A fresh node from the level configuration; the tilted one is replaced.
  start([](rclcpp::NodeOptions& o) { o.append_parameter_override("imu_topic", "imu"); },
        write_config(config, "level"));
  // Level case: 10.80665 − 9.80665 gives 1.0 on z, 0.5 on x passes through unchanged, and the rate
  // 0.1 reaches entry 5 exactly.
  send(imus, imu(3, 0, {0.5, 0.0, 10.80665}, {0.0, 0.0, 0.1}));
  const ukf::VectorX level = measured("imu");
  EXPECT_DOUBLE_EQ(level(0), 0.5);
  EXPECT_NEAR(level(2), 1.0, 1e-14);
  EXPECT_EQ(level(5), 0.1);
}

TEST(EulerFromQuaternion, InvertsThePublishedRotationUpToGimbalLock)
{
  const double eps = 1e-9;
  // Pitches include exactly ±π/2 and values 1e-3 and 1e-7 away, covering gimbal lock and both
  // sides of it.
  const std::vector<double> pitches = {0.0, 0.7, -1.2, kPi / 2 - 1e-3, -kPi / 2 + 1e-3,
                                       kPi / 2 - 1e-7, -kPi / 2 + 1e-7, kPi / 2, -kPi / 2};
  for (double pitch : pitches) {
    for (double roll : {0.0, 0.4, -2.9, 3.1}) {
      for (double yaw : {0.0, 1.3, -3.0, 3.1}) {
        const Eigen::Quaterniond q = from_euler(roll, pitch, yaw);
        // Returns roll, pitch and yaw in that order, as from_euler takes them back below.
        const Eigen::Vector3d e = euler_from_quaternion(q);
        // The rotation always comes back; the angles too where they are unique.
        const Eigen::Quaterniond back = from_euler(e(0), e(1), e(2));
        EXPECT_LT(back.angularDistance(q), 1e-9)
          << "roll " << roll << " pitch " << pitch << " yaw " << yaw;
        // Pitch alone stays unique up to ±π/2, so it is always compared, with a tolerance of 1e-8.
        EXPECT_NEAR(e(1), pitch, 1e-8);
        // Roll and yaw are compared only where they are unique: at 1e-3 from ±π/2 they are; at
        // 1e-7 or exactly at ±π/2 they are not, and only the rotation is checked.
        if (std::abs(pitch) < kPi / 2 - 1e-4) {
          EXPECT_NEAR(e(0), roll, eps);
          EXPECT_NEAR(e(2), yaw, eps);
        }
        // Roll lies in [−π, π), so an input roll of 3.1 has to come back unchanged, not shifted by
        // 2π.
        EXPECT_GE(e(0), -kPi);
        EXPECT_LT(e(0), kPi);
      }
    }
  }
  // Not normalised, or with the opposite sign: the same rotation.
  const Eigen::Vector3d e = euler_from_quaternion(Eigen::Quaterniond(-2.0, 0.0, 0.0, -2.0));
  // Eigen's constructor takes (w, x, y, z). (−2, 0, 0, −2) normalises to the negation of (1, 0, 0,
  // 1)/√2, a quarter turn about z, so yaw must be π/2 whatever the scale or sign.
  EXPECT_NEAR(e(2), kPi / 2, eps);
}

TEST_F(FeatureTest, VisualOdometryPoseReachesTheFilterAsRollPitchYaw)
{
  // "/vo" here and the driver's relative "vo" resolve to the same topic under the root namespace.
  start([](rclcpp::NodeOptions& o) { o.append_parameter_override("vo_topic", "/vo"); });
  // A pitch 1e-6 below π/2, close to gimbal lock, so the fused angles can differ from the input
  // while still describing the same rotation.
  send(vos, vo(4, 0, {1.0, -2.0, 0.5}, from_euler(0.1, kPi / 2 - 1e-6, -2.5)));
  ASSERT_EQ(received.size(), 1u);
  const ukf::VectorX z = measured("vo");
  // Position reaches the measurement exactly; entries 3 to 5 are roll, pitch and yaw, compared as
  // a rotation because at this pitch they are not unique.
  EXPECT_EQ(z(0), 1.0);
  EXPECT_EQ(z(1), -2.0);
  EXPECT_EQ(z(2), 0.5);
  EXPECT_LT(from_euler(z(3), z(4), z(5)).angularDistance(from_euler(0.1, kPi / 2 - 1e-6, -2.5)),
            1e-9);
}

TEST_F(FeatureTest, MessageCovariancesTakeOverFromTheConfiguredNoise)
{
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("imu_topic", "imu");
    o.append_parameter_override("vo_topic", "vo");
  });
  // The noise each sensor carries in the configuration, used as the expected value whenever a
  // message gives no covariance.
  const ukf::MatrixX configured_imu =
    node->get_filter().get_empty_measurement().get_sensor("imu").get_noise();
  const ukf::MatrixX configured_vo =
    node->get_filter().get_empty_measurement().get_sensor("vo").get_noise();

  // All zeros: unknown, so the configured noise.
  send(imus, imu(1, 0, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0}));
  // An all-zero covariance counts as unknown, so the configured matrix is used unchanged.
  EXPECT_EQ(noise("imu"), configured_imu);

  // A block that is given replaces its block; the other stays configured.
  Imu given = imu(1, 10000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0});
  // Row-major 3×3 rate covariance; it replaces rows and columns 3 to 5 of the 6×6 noise, while the
  // acceleration block 0 to 2 stays configured.
  given.angular_velocity_covariance = {1e-4, 1e-6, 0.0, 1e-6, 2e-4, 0.0, 0.0, 0.0, 3e-4};
  send(imus, given);
  ukf::MatrixX expected = configured_imu;
  expected.block<3, 3>(3, 3) << 1e-4, 1e-6, 0.0, 1e-6, 2e-4, 0.0, 0.0, 0.0, 3e-4;
  EXPECT_EQ(noise("imu"), expected);

  // -1 first: not measured, so that block is left out of the update and counts in no NIS.
  Imu no_accel = imu(1, 20000000, {50.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
  // A first entry of −1 marks acceleration as not provided; the 50 m/s² on x would move the
  // acceleration estimate if it were fused.
  no_accel.linear_acceleration_covariance[0] = -1.0;
  const ukf::VectorX acceleration_before = node->get_filter().get_state()["Acceleration3D"];
  send(imus, no_accel);
  for (int j = 0; j < 6; ++j) {
    // Only the rate entries 3 to 5 are measured, so the normalised innovation squared covers three
    // entries, not six.
    EXPECT_EQ(measures("imu", j), j >= 3) << j;
  }
  EXPECT_EQ(node->get_filter().last_nis_entries(), 3);
  // The acceleration estimate stays where it was within 1e-9, showing that the unmeasured block
  // had no effect.
  EXPECT_NEAR(node->get_filter().get_state()["Acceleration3D"](0), acceleration_before(0), 1e-9);
  // Three estimates so far, one for each accepted IMU message.
  ASSERT_EQ(received.size(), 3u);

  // Neither block measured, or a block that is no covariance: dropped, saying why.
  Imu neither = imu(1, 30000000, {0.0, 0.0, 9.8}, {0.0, 0.0, 0.0});
  // Both blocks marked unmeasured leave nothing to fuse; the next message has a negative variance,
  // which is no covariance.
  neither.linear_acceleration_covariance[0] = -1.0;
  neither.angular_velocity_covariance[0] = -1.0;
  Imu negative = imu(1, 40000000, {0.0, 0.0, 9.8}, {0.0, 0.0, 0.0});
  negative.angular_velocity_covariance = {-1e-4, 0.0, 0.0, 0.0, 1e-4, 0.0, 0.0, 0.0, 1e-4};
  // The node's warnings are read from captured stderr to check that each drop names its reason.
  testing::internal::CaptureStderr();
  send(imus, neither);
  send(imus, negative);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("neither linear acceleration nor angular velocity"), std::string::npos) << log;
  EXPECT_NE(log.find("angular_velocity_covariance"), std::string::npos) << log;
  // Neither rejected message produced an estimate; both count as dropped.
  EXPECT_EQ(received.size(), 3u);
  EXPECT_EQ(node->dropped_messages(), 2u);

  // The visual odometry's pose covariance, cross terms included.
  Odometry pose = vo(1, 50000000, {0.0, 0.0, 0.0}, Eigen::Quaterniond::Identity());
  // A zero pose covariance again means the configured VO noise.
  send(vos, pose);
  EXPECT_EQ(noise("vo"), configured_vo);
  // Diagonal 0.01 with a 0.004 x–y cross term, copied row-major: k/6 is the row and k%6 the
  // column, so k = 1 and k = 6 both get 0.004.
  ukf::MatrixX c = ukf::MatrixX::Identity(6, 6) * 0.01;
  c(0, 1) = c(1, 0) = 0.004;
  for (int k = 0; k < 36; ++k) {
    pose.pose.covariance[static_cast<std::size_t>(k)] = c(k / 6, k % 6);
  }
  // A new stamp, 10 ms after the previous VO message, so the repeat is not late.
  pose.header.stamp.nanosec = 60000000;
  send(vos, pose);
  EXPECT_EQ(noise("vo"), c);
  // Three IMU estimates plus two VO estimates.
  EXPECT_EQ(received.size(), 5u);
}

TEST_F(FeatureTest, LateMessagesAreDroppedCountedAndWarnedAboutOnceASecond)
{
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("imu_topic", "imu");
    o.append_parameter_override("vo_topic", "vo");
  });
  // The encoder at 10.500 s sets the filter's time; every message below is stamped before it and
  // so is late, the last by a single nanosecond.
  send(encoders, twist(10, 500000000, 1.0, 0.0));
  testing::internal::CaptureStderr();
  send(imus, imu(10, 490000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0}));
  send(imus, imu(10, 480000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0}));
  send(vos, vo(10, 400000000, {0.0, 0.0, 0.0}, Eigen::Quaterniond::Identity()));
  send(encoders, twist(10, 499999999, 1.0, 0.0));
  const std::string log = testing::internal::GetCapturedStderr();
  // Late counts are kept per input: two IMU, one VO and one encoder, four dropped in all, none
  // published.
  EXPECT_EQ(node->late_messages(Input::imu), 2u);
  EXPECT_EQ(node->late_messages(Input::vo), 1u);
  EXPECT_EQ(node->late_messages(Input::encoders), 1u);
  EXPECT_EQ(node->dropped_messages(), 4u);
  EXPECT_EQ(received.size(), 1u);
  // The first late message of each topic warns with the count; the second IMU one is within the
  // second, so it only counts.
  EXPECT_NE(log.find("Dropped 1 late IMU messages so far"), std::string::npos) << log;
  EXPECT_EQ(log.find("Dropped 2 late IMU messages"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropped 1 late visual odometry messages so far"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropped 1 late encoder messages so far"), std::string::npos) << log;
  // Later messages of any topic carry on.
  send(imus, imu(10, 510000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0}));
  EXPECT_EQ(received.size(), 2u);
}

TEST_F(FeatureTest, FusionDelayFusesOutOfOrderMessagesInStampOrder)
{
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("imu_topic", "imu");
    // A delay of 50 ms: a message is fused only once something stamped at least 50 ms later has
    // arrived, so shorter reordering is absorbed.
    o.append_parameter_override("fusion_delay", 0.05);
  });
  // IMU at 100 Hz and encoders at 50 Hz, the encoders arriving 30 ms late.
  send(imus, imu(20, 0, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.1}));
  send(imus, imu(20, 10000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.1}));
  send(imus, imu(20, 20000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.1}));
  send(imus, imu(20, 30000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.1}));
  // Stamped 20.000 s but arriving after the IMU at 20.030 s; 30 ms is inside the delay, so it is
  // held and sorted, not counted late.
  send(encoders, twist(20, 0, 0.5, 0.1));
  send(imus, imu(20, 40000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.1}));
  send(imus, imu(20, 50000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.1}));
  send(encoders, twist(20, 20000000, 0.5, 0.1));
  // The IMU at 20.090 s releases everything stamped up to 20.040 s; the 20.050 s and 20.090 s IMU
  // messages stay held.
  send(imus, imu(20, 90000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.1}));
  // Fused: everything up to 40 ms (90 ms minus the delay); held: 50 and 90 ms.
  EXPECT_EQ(node->late_messages(Input::encoders), 0u);
  EXPECT_EQ(node->dropped_messages(), 0u);
  EXPECT_EQ(node->held_messages(), 2u);
  // Fuses whatever is still held, in stamp order; drain then delivers the resulting estimates to
  // the driver.
  node->flush_held();
  drain();
  // Nine estimates in stamp order: each 20.000 s and 20.020 s stamp appears twice, once from the
  // IMU and once from the encoder.
  const std::vector<uint32_t> expected = {0, 0, 10000000, 20000000, 20000000,
                                          30000000, 40000000, 50000000, 90000000};
  std::vector<uint32_t> stamps;
  for (const Odometry& o : received) {
    stamps.push_back(o.header.stamp.nanosec);
  }
  EXPECT_EQ(stamps, expected);
  EXPECT_EQ(node->updates(), expected.size());
}

// "history_length": wheel readings arriving 0.1 s after their stamps, behind ten IMU messages, are
// fused at their stamps, and the filter ends bit for bit where the same messages in stamp order
// take it. Their estimates are not published again unless "publish_rewound" says so. A message
// older than the history, or than a pose set by hand, is dropped as late, as without one.
TEST_F(FeatureTest, AHistoryFusesLateMessagesAtTheirStampsAsIfTheyHadComeInOrder)
{
  // One scripted message: when it arrives (seconds), whether it is a wheel reading, and its stamp.
  struct Timed
  {
    double arrival;
    bool wheels;
    int32_t sec;
    uint32_t nanosec;
  };
  std::vector<Timed> in_order;
  // 200 IMU messages every 10 ms from 30.00 s. After each odd one comes a wheel reading stamped 1
  // ms later that arrives 101 ms later: stamp 30.011 s, arrival 30.111 s, behind the ten IMU
  // messages 30.020 to 30.110 s.
  for (int k = 0; k < 200; ++k) {
    const int32_t sec = 30 + k / 100;
    const auto ns = static_cast<uint32_t>(k % 100) * 10000000u;
    in_order.push_back({sec + ns * 1e-9, false, sec, ns});
    if (k % 2 == 1) {
      in_order.push_back({sec + ns * 1e-9 + 0.101, true, sec, ns + 1000000u});
    }
  }
  std::vector<Timed> arriving = in_order;
  // Orders by arrival time; the stable sort keeps stamp order among equal arrivals.
  std::stable_sort(arriving.begin(), arriving.end(),
                   [](const Timed& a, const Timed& b) { return a.arrival < b.arrival; });
  struct Run
  {
    ukf::VectorX x;
    ukf::MatrixX p;
    std::size_t updates, published;
    localisation::InputCounts wheels;
  };
  // Each call builds a fresh node and feeds the callbacks directly, so nothing depends on topic
  // delivery; the run is summarised by the final state, covariance and counters.
  const auto run = [&](const std::vector<Timed>& order, double history, bool republish) {
    start([&](rclcpp::NodeOptions& o) {
      o.append_parameter_override("imu_topic", "imu");
      o.append_parameter_override("history_length", history);
      o.append_parameter_override("publish_rewound", republish);
    });
    for (const Timed& m : order) {
      // Seconds since 30 s, used to vary speed, turn rate and IMU readings smoothly so each
      // message moves the state differently.
      const double k = m.sec + m.nanosec * 1e-9 - 30.0;
      if (m.wheels) {
        node->encoder_callback(
          std::make_shared<TwistStamped>(twist(m.sec, m.nanosec, 1.0 + 0.2 * k, 0.3 * std::sin(k))));
      } else {
        node->imu_callback(std::make_shared<Imu>(
          imu(m.sec, m.nanosec, {0.1 * std::cos(k), 0.3, 9.80665}, {0.0, 0.0, 0.3 * std::sin(k)})));
      }
    }
    const ukf::Filter& f = node->get_filter();
    return Run{f.get_state().get_vector(), f.get_covar(), node->updates(), node->published(),
               node->input_counts("encoder_vel")};
  };

  // No history and stamp order: 200 IMU plus 100 wheel updates, none late.
  const Run ordered = run(in_order, 0.0, false);
  EXPECT_EQ(ordered.updates, 300u);
  EXPECT_EQ(ordered.wheels.late, 0u);

  const Run late = run(arriving, 0.5, false);
  // Exact equality: replaying the history must give the same floating-point result as stamp-order
  // fusion.
  EXPECT_EQ(late.x, ordered.x);
  EXPECT_EQ(late.p, ordered.p);
  EXPECT_EQ(late.updates, 300u);
  EXPECT_EQ(late.wheels.late, 0u);
  // 99 late, not 100: the final wheel reading, stamped 31.991 s, follows the last IMU at 31.990 s,
  // so it is in order when it arrives.
  EXPECT_EQ(late.wheels.fused_late, 99u);  // the last reading is stamped after the last IMU's
  // Without publish_rewound, a reading fused late is not published again: 300 − 99 = 201
  // estimates.
  EXPECT_EQ(late.published, late.updates - late.wheels.fused_late);

  const Run republished = run(arriving, 0.5, true);
  EXPECT_EQ(republished.x, ordered.x);
  // Each late reading's estimate goes out, and those of the messages stamped after it once more.
  std::size_t again = 0;
  for (std::size_t i = 0; i < arriving.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Stamps as 64-bit nanoseconds; the LL literal keeps sec·1e9 from overflowing 32 bits.
      again += arriving[j].sec * 1000000000LL + arriving[j].nanosec >
                   arriving[i].sec * 1000000000LL + arriving[i].nanosec
                 ? 1
                 : 0;
    }
  }
  EXPECT_EQ(republished.published, 300u + again);

  // A 0.05 s history is shorter than the 0.101 s lag, so most readings fall outside it and are
  // dropped as late; every reading is still either late or fused late.
  const Run short_history = run(arriving, 0.05, false);
  EXPECT_GT(short_history.wheels.late, 90u);
  EXPECT_EQ(short_history.wheels.late + short_history.wheels.fused_late, 99u);

  // A pose set by hand: nothing before it is fused over it.
  run({in_order.begin(), in_order.begin() + 30}, 0.5, false);
  geometry_msgs::msg::PoseWithCovarianceStamped pose;
  pose.header.frame_id = "odom";
  pose.pose.pose.orientation.w = 1.0;
  pose.pose.covariance[0] = pose.pose.covariance[7] = 0.01;
  // An empty string means the pose was accepted; otherwise the reason is returned, as the refusals
  // further down show.
  ASSERT_EQ(node->set_pose(pose), "");
  // Stamped 30.150 s, inside the 0.5 s history but before the pose just set, so it is counted late
  // rather than fused over the pose.
  node->encoder_callback(std::make_shared<TwistStamped>(twist(30, 150000000, 1.0, 0.0)));
  EXPECT_EQ(node->input_counts("encoder_vel").late, 1u);
}

TEST_F(FeatureTest, BadParametersAndMissingSensorsStopStartUpNamingThem)
{
  // Returns the exception text if start() throws while the node checks its parameters, or an empty
  // string if start-up succeeds.
  const auto error_of = [&](const Options& set, const std::string& config) -> std::string {
    try {
      start(set, config);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // Builds the override callback for one parameter, capturing name and value by copy.
  const auto with = [](const char* name, auto value) {
    return [=](rclcpp::NodeOptions& o) { o.append_parameter_override(name, value); };
  };
  const std::string encoder_only = LOCALISATION_DEFAULT_CONFIG;
  const std::string fusion = LOCALISATION_FUSION_CONFIG;

  // The encoder-only configuration has no sensor for the IMU or VO, so turning either topic on
  // must stop start-up, naming both the parameter and the sensor.
  std::string e = error_of(with("imu_topic", "imu"), encoder_only);
  EXPECT_NE(e.find("'imu_topic'"), std::string::npos) << e;
  EXPECT_NE(e.find("no sensor named \"imu\""), std::string::npos) << e;
  e = error_of(with("vo_topic", "camera/odom"), encoder_only);
  EXPECT_NE(e.find("'vo_topic'"), std::string::npos) << e;
  EXPECT_NE(e.find("\"vo\""), std::string::npos) << e;

  json config = fusion_config();
  // The third sensor entry becomes a 3-D position sensor with consistent 3×3 noise and no
  // orientation field, so only the node's requirement of type VO fails.
  config["measurement"]["sensors"][2]["type"] = "POSITION_SENSOR";
  config["measurement"]["sensors"][2]["size"] = 3;
  config["measurement"]["sensors"][2]["noise"] = {{0.01, 0.0, 0.0}, {0.0, 0.01, 0.0}, {0.0, 0.0, 0.01}};
  config["measurement"]["sensors"][2].erase("state_orient_field");
  e = error_of(with("vo_topic", "vo"), write_config(config, "vo_wrong_type"));
  EXPECT_NE(e.find("not of type \"VO\""), std::string::npos) << e;
  config = fusion_config();
  // Size 7 with a matching 7×7 noise keeps the configuration itself consistent; only the node's
  // check of the IMU size fails.
  config["measurement"]["sensors"][1]["size"] = 7;
  json noise = json::array();
  for (int r = 0; r < 7; ++r) {
    noise.push_back(json::array());
    for (int c = 0; c < 7; ++c) {
      noise.back().push_back(r == c ? 0.01 : 0.0);
    }
  }
  config["measurement"]["sensors"][1]["noise"] = noise;
  e = error_of(with("imu_topic", "imu"), write_config(config, "imu_wrong_size"));
  EXPECT_NE(e.find("with size 7; it must be 6"), std::string::npos) << e;

  // Each pair must stop start-up naming its parameter: an empty or slash-led frame, a space in a
  // name, the base frame equal to the odometry frame, a malformed topic, and topics that collide
  // with the node's own output or encoder input.
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, std::string>>{{"odom_frame", ""},
                                                        {"odom_frame", "/odom"},
                                                        {"base_link_frame", "base link"},
                                                        {"base_link_frame", "odom"},
                                                        {"imu_topic", "bad topic"},
                                                        {"vo_topic", "odometry/filtered"},
                                                        {"imu_topic", "/encoder_vel"}}) {
    e = error_of(with(name, value), fusion);
    EXPECT_NE(e.find(std::string("'") + name + "'"), std::string::npos) << name << ": " << e;
  }
  // "sensors" and "/sensors" resolve to the same topic under the root namespace.
  e = error_of(
    [](rclcpp::NodeOptions& o) {
      o.append_parameter_override("imu_topic", "sensors");
      o.append_parameter_override("vo_topic", "/sensors");
    },
    fusion);
  EXPECT_NE(e.find("'imu_topic' and 'vo_topic' must differ"), std::string::npos) << e;
  // Negative, NaN and 60 s delays are each refused, naming fusion_delay.
  for (double delay : {-0.1, std::numeric_limits<double>::quiet_NaN(), 60.0}) {
    e = error_of(with("fusion_delay", delay), fusion);
    EXPECT_NE(e.find("'fusion_delay'"), std::string::npos) << delay << ": " << e;
  }
  // A string given for a boolean parameter fails in rclcpp's type check, not in the node's own
  // validation.
  EXPECT_THROW(start(with("publish_tf", std::string("yes")), fusion),
               rclcpp::exceptions::InvalidParameterTypeException);
}

TEST_F(FeatureTest, HostileImuAndVisualOdometryNeverPublishANonFiniteValue)
{
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("imu_topic", "imu");
    o.append_parameter_override("vo_topic", "vo");
    o.append_parameter_override("publish_covariance", true);
    // A short delay so that the hostile messages are also held and sorted before fusion.
    o.append_parameter_override("fusion_delay", 0.02);
  });
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Close to the largest double, so sums or squares of these values overflow to infinity.
  const double big = 1.7e308;
  send(encoders, twist(30, 0, 1.0, 0.1));
  // NaN and huge accelerations and rates, an infinite rate, and a NaN in the acceleration
  // covariance.
  send(imus, imu(30, 10000000, {nan, 0.0, 9.8}, {0.0, 0.0, 0.0}));
  send(imus, imu(30, 20000000, {big, -big, big}, {big, big, -big}));
  send(imus, imu(30, 30000000, {0.0, 0.0, 9.8}, {inf, 0.0, 0.0}));
  Imu bad_cov = imu(30, 40000000, {0.0, 0.0, 9.8}, {0.0, 0.0, 0.0});
  bad_cov.linear_acceleration_covariance = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
  send(imus, bad_cov);
  // A quaternion whose norm overflows, a zero quaternion, a NaN position, and components whose
  // squares underflow to zero.
  send(vos, vo(30, 50000000, {big, big, -big}, Eigen::Quaterniond(big, big, 0.0, 0.0)));
  send(vos, vo(30, 60000000, {0.0, 0.0, 0.0}, Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0)));
  send(vos, vo(30, 70000000, {nan, 0.0, 0.0}, Eigen::Quaterniond::Identity()));
  send(vos, vo(30, 80000000, {1e-300, 0.0, 0.0}, Eigen::Quaterniond(1e-200, 0.0, 0.0, 1e-200)));
  // The smallest possible seconds, then the largest seconds with a nanosecond field far above one
  // second.
  send(vos, vo(-2147483647 - 1, 0, {0.0, 0.0, 0.0}, Eigen::Quaterniond::Identity()));
  send(imus, imu(2147483647, 4294967295u, {0.0, 0.0, 9.8}, {0.0, 0.0, 0.0}));
  // Held messages must be fused and their estimates delivered before the check.
  node->flush_held();
  drain();
  // Every estimate and every covariance entry must be finite, whatever was accepted or dropped.
  for (const Odometry& o : received) {
    EXPECT_TRUE(localisation_replay::all_finite(o)) << "stamp " << o.header.stamp.sec;
    for (double v : o.pose.covariance) {
      EXPECT_TRUE(std::isfinite(v));
    }
  }
  // Ordinary driving is tracked again afterwards.
  const std::size_t before = received.size();
  // Ordinary messages at 40 s must still give finite estimates afterwards.
  send(encoders, twist(40, 0, 1.0, 0.0));
  send(imus, imu(40, 10000000, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0}));
  send(encoders, twist(40, 40000000, 1.0, 0.0));
  EXPECT_GT(received.size(), before);
  EXPECT_TRUE(localisation_replay::all_finite(received.back()));
}

// The node declares exactly what its parameter table (parameters.json) says: each parameter with
// its type, default, description and read-only flag.
TEST_F(FeatureTest, EveryParameterIsDeclaredAsTheTableSays)
{
  start();
  // Maps the table's type names to rclcpp types; types.at throws on any other name, so an unknown
  // type in the table fails the test.
  const std::map<std::string, rclcpp::ParameterType> types = {
    {"string", rclcpp::PARAMETER_STRING},
    {"bool", rclcpp::PARAMETER_BOOL},
    {"double", rclcpp::PARAMETER_DOUBLE},
    {"string_array", rclcpp::PARAMETER_STRING_ARRAY},
    {"double_array", rclcpp::PARAMETER_DOUBLE_ARRAY}};
  for (const json& row : parameter_table()) {
    const std::string name = row.at("name");
    ASSERT_TRUE(node->has_parameter(name)) << name;
    const rclcpp::Parameter p = node->get_parameter(name);
    ASSERT_EQ(p.get_type(), types.at(row.at("type"))) << name;
    // Rows with a default_note have no fixed default to compare against.
    if (!row.contains("default_note")) {
      const json& d = row.at("default");
      switch (p.get_type()) {
        case rclcpp::PARAMETER_STRING: EXPECT_EQ(p.as_string(), d.get<std::string>()) << name; break;
        case rclcpp::PARAMETER_BOOL: EXPECT_EQ(p.as_bool(), d.get<bool>()) << name; break;
        case rclcpp::PARAMETER_DOUBLE: EXPECT_EQ(p.as_double(), d.get<double>()) << name; break;
        case rclcpp::PARAMETER_STRING_ARRAY:
          EXPECT_EQ(p.as_string_array(), d.get<std::vector<std::string>>()) << name;
          break;
        // Double array is the only type left once the assertion above has restricted the type to
        // the five in the map.
        default: EXPECT_EQ(p.as_double_array(), d.get<std::vector<double>>()) << name; break;
      }
    }
    // Rows that name declared_by are not described by this node, so their description and
    // read-only flag are not checked.
    if (row.value("declared_by", "").empty()) {
      const auto described = node->describe_parameter(name);
      EXPECT_EQ(described.description, row.at("description").get<std::string>()) << name;
      EXPECT_EQ(described.read_only, row.at("read_only").get<bool>()) << name;
    }
  }
}

TEST_F(FeatureTest, ParametersAreReadOnlyDescribedAndTakeWholeNumbersForDecimals)
{
  start([](rclcpp::NodeOptions& o) {
    // Integer values given for double parameters: fusion_delay holds messages one second, and
    // max_time_jump allows 30 s.
    o.append_parameter_override("fusion_delay", 1);
    o.append_parameter_override("max_time_jump", 30);
    o.append_parameter_override("sensor_qos", "sensor_data");
  });
  // A whole number is taken as that many seconds: a message held a second, a jump of 30 s.
  send(encoders, twist(10, 0, 1.0, 0.0));
  send(encoders, twist(10, 900000000, 1.0, 0.0));
  EXPECT_EQ(received.size(), 0u);
  send(encoders, twist(11, 0, 1.0, 0.0));
  EXPECT_EQ(received.size(), 1u);
  // The jump from about 11 s to 45 s exceeds 30 s and restarts the filter once; 47 s is only 2 s
  // later.
  send(encoders, twist(45, 0, 1.0, 0.0));
  send(encoders, twist(47, 0, 1.0, 0.0));
  EXPECT_EQ(node->filter_restarts(), 1u);

  // Setting any read-only parameter, even to its current value, must fail with rclcpp's read-only
  // reason.
  for (const json& row : parameter_table()) {
    const std::string name = row.at("name");
    if (!row.at("read_only").get<bool>()) {
      continue;
    }
    const auto before = node->get_parameter(name);
    const auto result = node->set_parameter(rclcpp::Parameter(name, before.get_parameter_value()));
    EXPECT_FALSE(result.successful) << name;
    EXPECT_EQ(result.reason, "parameter '" + name + "' cannot be set because it is read-only");
  }
  // fusion_delay declares a floating-point range starting at 0.
  const auto delay = node->describe_parameter("fusion_delay");
  ASSERT_EQ(delay.floating_point_range.size(), 1u);
  EXPECT_EQ(delay.floating_point_range[0].from_value, 0.0);
  EXPECT_EQ(node->describe_parameter("message_covariance").additional_constraints,
            "one of use, ignore, floor");
  // Releases the node and driver before the following start() calls, some of which are expected to
  // throw.
  node.reset();
  driver.reset();

  // Not a number, out of range, or not a known word: start-up stops naming the parameter.
  EXPECT_THROW(start([](rclcpp::NodeOptions& o) { o.append_parameter_override("fusion_delay", "1"); }),
               rclcpp::exceptions::InvalidParameterTypeException);
  // A negative or zero jump limit, a negative delay, and an unknown QoS word must each throw
  // std::invalid_argument naming the parameter; acceptance is a test failure.
  for (const auto& [name, value] : std::vector<std::pair<const char*, rclcpp::ParameterValue>>{
         {"max_time_jump", rclcpp::ParameterValue(-2.0)},
         {"max_time_jump", rclcpp::ParameterValue(0)},
         {"fusion_delay", rclcpp::ParameterValue(-1)},
         {"sensor_qos", rclcpp::ParameterValue("best_effort")}}) {
    try {
      start([&](rclcpp::NodeOptions& o) { o.append_parameter_override(name, value); });
      ADD_FAILURE() << name << " " << rclcpp::to_string(value) << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + name + "'"), std::string::npos)
        << e.what();
    }
  }
}

TEST_F(FeatureTest, AZeroStampWarnsOnceInAWhileAndTheMessageIsStillFused)
{
  start();
  testing::internal::CaptureStderr();
  // A repeated stamp is not older than the last one, so both zero-stamped messages are fused.
  send(encoders, twist(0, 0, 1.0, 0.0));
  send(encoders, twist(0, 0, 1.0, 0.0));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(received.size(), 2u);
  const std::string warning = "An unstamped encoder message (stamp 0): the filter runs on the "
                              "messages' stamps, and an unstamped message carries no time";
  const auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  // Searching past the first match finds no second copy: the warning is throttled.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

namespace
{

// What RViz's "2D Pose Estimate" publishes: x, y and yaw with its variances, the rest zero.
geometry_msgs::msg::PoseWithCovarianceStamped pose_estimate(double x, double y, double yaw)
{
  // A pure yaw rotation, z = sin(yaw/2), w = cos(yaw/2); variances go at indices 0 (x), 7 (y) and
  // 35 (yaw) of the row-major 6×6 matrix.
  geometry_msgs::msg::PoseWithCovarianceStamped m;
  m.header.frame_id = "odom";
  m.pose.pose.position.x = x;
  m.pose.pose.position.y = y;
  m.pose.pose.orientation.z = std::sin(yaw / 2);
  m.pose.pose.orientation.w = std::cos(yaw / 2);
  m.pose.covariance[0] = 0.25;
  m.pose.covariance[7] = 0.25;
  m.pose.covariance[35] = 0.06853891945200942;
  return m;
}

}  // namespace

TEST_F(FeatureTest, SetPoseTakesThePoseAndItsCovarianceAndKeepsTheRest)
{
  start();
  auto poses = driver->create_publisher<geometry_msgs::msg::PoseWithCovarianceStamped>("set_pose", 10);
  // Twenty encoder messages every 20 ms from 10.00 to 10.38 s at 1 m/s with a turn.
  for (int k = 0; k < 20; ++k) {
    send(encoders, twist(10, static_cast<uint32_t>(k) * 20000000, 1.0, 0.2));
  }
  const ukf::State& state = node->get_filter().state();
  const auto index = [&](const char* field) {
    return static_cast<Eigen::Index>(state.field(field).get_index());
  };
  const ukf::VectorX velocity_before = state["Velocity3D"];
  // The z-position variance before the pose is set; the message leaves it zero, which means
  // unknown, so it must survive.
  const double z_variance = node->get_filter().covar()(index("Position3D") + 2,
                                                       index("Position3D") + 2);
  const std::size_t published = received.size();

  send(poses, pose_estimate(3.0, -2.0, 1.0));
  // The new pose is published once at once, under the latest update's stamp, without waiting for
  // the next message.
  ASSERT_EQ(received.size(), published + 1);  // published at once, at the latest update's stamp
  const Odometry& now = received.back();
  EXPECT_EQ(now.header.stamp, received[published - 1].header.stamp);
  EXPECT_EQ(now.pose.pose.position.x, 3.0);
  EXPECT_EQ(now.pose.pose.position.y, -2.0);
  // For a pure-yaw quaternion, 2·atan2(z, w) recovers the yaw.
  EXPECT_NEAR(2 * std::atan2(now.pose.pose.orientation.z, now.pose.pose.orientation.w), 1.0,
              1e-12);
  EXPECT_EQ(state["Velocity3D"], velocity_before);
  const ukf::MatrixX& p = node->get_filter().covar();
  const Eigen::Index pos = index("Position3D"), yaw = index("Orientation3D") + 2;
  // The variances come from the message, the unknown z variance is kept, and the correlations
  // between the new pose and the velocities are zeroed.
  EXPECT_EQ(p(pos, pos), 0.25);
  EXPECT_EQ(p(yaw, yaw), 0.06853891945200942);
  EXPECT_EQ(p(pos + 2, pos + 2), z_variance);  // unknown in the message: kept
  EXPECT_EQ(p.row(pos).segment(index("Velocity3D"), 3).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(p.row(yaw).segment(index("AngularVelocity3D"), 3).cwiseAbs().maxCoeff(), 0.0);
  // The next estimate moves on from the new pose.
  send(encoders, twist(10, 400000000, 1.0, 0.2));
  // The next message, 20 ms later at 1 m/s along heading 1 rad, moves x by about 0.02·cos(1) ≈
  // 0.0108 from the new pose.
  EXPECT_NEAR(received.back().pose.pose.position.x, 3.0 + 0.02 * std::cos(1.0), 0.01);

  // What cannot be used is refused, and nothing changes.
  const ukf::VectorX kept = state.get_vector();
  // Each message is refused with its reason, and the state stays exactly as before.
  auto in_map = pose_estimate(0.0, 0.0, 0.0);
  in_map.header.frame_id = "map";
  auto not_finite = pose_estimate(std::nan(""), 0.0, 0.0);
  auto not_unit = pose_estimate(0.0, 0.0, 0.0);
  not_unit.pose.pose.orientation.w = 2.0;
  auto negative = pose_estimate(0.0, 0.0, 0.0);
  negative.pose.covariance[0] = -1.0;
  auto lopsided = pose_estimate(0.0, 0.0, 0.0);
  lopsided.pose.covariance[1] = 0.1;
  EXPECT_EQ(node->set_pose(in_map), "its frame_id is \"map\", not the odometry frame \"odom\"");
  EXPECT_EQ(node->set_pose(not_finite), "pose.pose.position is not finite");
  EXPECT_EQ(node->set_pose(not_unit),
            "pose.pose.orientation is not a unit quaternion (norm 2.000000)");
  EXPECT_EQ(node->set_pose(negative), "pose.covariance has a negative variance at (0, 0)");
  EXPECT_EQ(node->set_pose(lopsided), "pose.covariance is not a symmetric positive-definite matrix");
  EXPECT_EQ(state.get_vector(), kept);
}

TEST_F(FeatureTest, ResetRestartsTheFilterFromItsConfiguration)
{
  // With a 0.5 s delay, the last messages of the 10.00–10.78 s run are still held when reset is
  // called.
  start([](rclcpp::NodeOptions& o) { o.append_parameter_override("fusion_delay", 0.5); });
  const ukf::VectorX initial = node->get_filter().state().get_vector();
  const ukf::MatrixX initial_covar = node->get_filter().covar();
  for (int k = 0; k < 40; ++k) {
    send(encoders, twist(10, static_cast<uint32_t>(k) * 20000000, 1.0, 0.2));
  }
  ASSERT_GT(node->held_messages(), 0u);
  const std::size_t published = received.size();
  // reset() returns a text naming the configuration it restarted from, drops the held messages,
  // and publishes one estimate from the initial state.
  EXPECT_EQ(node->reset(), std::string("filter restarted from its configuration ") +
                             LOCALISATION_FUSION_CONFIG);
  drain();
  EXPECT_EQ(node->held_messages(), 0u);
  EXPECT_EQ(node->get_filter().state().get_vector(), initial);
  EXPECT_EQ(node->get_filter().covar(), initial_covar);
  ASSERT_EQ(received.size(), published + 1);
  EXPECT_EQ(received.back().pose.pose.position.x, initial(0));
  // The filter's clock starts again with the next message, whatever its stamp.
  send(encoders, twist(5, 0, 1.0, 0.2));
  send(encoders, twist(6, 0, 1.0, 0.2));
  EXPECT_EQ(received.size(), published + 2);
  EXPECT_EQ(node->filter_restarts(), 0u);
}

TEST_F(FeatureTest, DiagnosticsReportInputsFilterAndCovarianceByTheirThresholds)
{
  using Status = diagnostic_msgs::msg::DiagnosticStatus;
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("imu_topic", "imu");
    o.append_parameter_override("diagnostics_stale_warn", 0.2);
    // Messages older than 0.2 s warn; a position standard deviation above 5 m warns.
    o.append_parameter_override("diagnostics_position_sd", 5);
  });
  std::vector<diagnostic_msgs::msg::DiagnosticArray> arrays;
  auto listener = driver->create_subscription<diagnostic_msgs::msg::DiagnosticArray>(
    "/diagnostics", 10,
    [&](const diagnostic_msgs::msg::DiagnosticArray& m) { arrays.push_back(m); });
  ASSERT_EQ(settled([&] { return node->count_subscribers("/diagnostics"); }, 1u), 1u);
  // Forces one diagnostic update and keeps the latest status under each name.
  const auto report = [&]() {
    arrays.clear();
    node->diagnostics().force_update();
    drain();
    std::map<std::string, Status> by_name;
    for (const auto& a : arrays) {
      for (const auto& s : a.status) {
        by_name[s.name] = s;
      }
    }
    return by_name;
  };
  // Returns "missing" when a status has no such key, so an absent value fails the comparison
  // visibly.
  const auto value = [](const Status& s, const std::string& key) {
    for (const auto& kv : s.values) {
      if (kv.key == key) {
        return kv.value;
      }
    }
    return std::string("missing");
  };
  const std::string encoder_input = "localisation_node: encoder input (encoder_vel)";
  const std::string imu_input = "localisation_node: IMU input (imu)";
  const std::string filter = "localisation_node: filter";
  const std::string covariance = "localisation_node: covariance";

  auto statuses = report();
  // Four statuses: encoder input, IMU input, filter and covariance.
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[encoder_input].level, Status::WARN);
  EXPECT_EQ(statuses[encoder_input].message, "no message yet");
  EXPECT_EQ(statuses[filter].message, "no update yet");
  EXPECT_EQ(statuses[covariance].level, Status::OK);

  for (int k = 0; k < 10; ++k) {
    send(encoders, twist(10, static_cast<uint32_t>(k) * 20000000, 1.0, 0.0));
  }
  // Stamped 10.000 s, behind the encoders' 10.180 s, so it is dropped as late.
  send(imus, imu(10, 0, {0.0, 0.0, 9.80665}, {0.0, 0.0, 0.0}));  // late: dropped
  statuses = report();
  EXPECT_EQ(statuses[encoder_input].level, Status::OK) << statuses[encoder_input].message;
  EXPECT_EQ(value(statuses[encoder_input], "messages"), "10");
  EXPECT_EQ(statuses[imu_input].level, Status::WARN);
  EXPECT_EQ(statuses[imu_input].message, "1 of the last 1 messages dropped");
  EXPECT_EQ(value(statuses[imu_input], "late"), "1");
  EXPECT_EQ(statuses[filter].level, Status::OK);
  EXPECT_EQ(value(statuses[filter], "updates"), "10");

  // A node that stops receiving turns WARN; a covariance grown past its threshold too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto wide = pose_estimate(0.0, 0.0, 0.0);
  // A variance of 100 m² is a standard deviation of 10 m, above the 5 m threshold.
  wide.pose.covariance[0] = 100.0;
  ASSERT_EQ(node->set_pose(wide), "");
  statuses = report();
  EXPECT_EQ(statuses[encoder_input].level, Status::WARN);
  EXPECT_EQ(statuses[encoder_input].message.rfind("no message for ", 0), 0u)
    << statuses[encoder_input].message;
  EXPECT_EQ(statuses[filter].level, Status::WARN);
  EXPECT_EQ(statuses[covariance].level, Status::WARN);
  EXPECT_EQ(statuses[covariance].message, "position standard deviation 10 m");
  EXPECT_EQ(value(statuses[covariance], "positive definite"), "True");
}

// A bag that ends stops /clock, and with it the diagnostic updater's period: the node then reports
// on wall time, so that its stale inputs still turn WARN, then ERROR.
TEST_F(FeatureTest, UnderSimTimeDiagnosticsGoOnOnWallTimeWhenTheClockStops)
{
  using Status = diagnostic_msgs::msg::DiagnosticStatus;
  // Simulated time with nothing publishing /clock; inputs turn WARN at 0.2 s and ERROR at 0.5 s
  // without messages.
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("use_sim_time", true);
    o.append_parameter_override("diagnostics_stale_warn", 0.2);
    o.append_parameter_override("diagnostics_stale_error", 0.5);
  });
  std::vector<Status> encoder_statuses;
  auto listener = driver->create_subscription<diagnostic_msgs::msg::DiagnosticArray>(
    "/diagnostics", 10, [&](const diagnostic_msgs::msg::DiagnosticArray& m) {
      for (const auto& s : m.status) {
        if (s.name == "localisation_node: encoder input (encoder_vel)") {
          encoder_statuses.push_back(s);
        }
      }
    });
  ASSERT_EQ(settled([&] { return node->count_subscribers("/diagnostics"); }, 1u), 1u);
  send(encoders, twist(10, 0, 1.0, 0.0));
  encoder_statuses.clear();
  // Nothing publishes /clock; only the wall timer can report.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  // Spins both nodes for up to 6 s of wall time until the encoder status reaches ERROR.
  while ((encoder_statuses.empty() || encoder_statuses.back().level != Status::ERROR) &&
         std::chrono::steady_clock::now() < deadline) {
    rclcpp::spin_some(node);
    rclcpp::spin_some(driver);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(encoder_statuses.empty()) << "no report on wall time";
  EXPECT_EQ(encoder_statuses.back().level, Status::ERROR);
  EXPECT_EQ(encoder_statuses.back().message.rfind("no message for ", 0), 0u)
    << encoder_statuses.back().message;
}

TEST_F(FeatureTest, SensorQosHearsABestEffortPublisherOnEncoderVel)
{
  start([](rclcpp::NodeOptions& o) { o.append_parameter_override("sensor_qos", "sensor_data"); },
        LOCALISATION_DEFAULT_CONFIG);
  // What a driver that publishes best effort does; a reliable subscription would never hear it.
  auto best_effort = driver->create_publisher<TwistStamped>("encoder_vel", rclcpp::SensorDataQoS());
  // The harness's reliable publisher and the best-effort one; with sensor_qos set to sensor_data
  // the node's subscription matches both.
  ASSERT_EQ(settled([&] { return node->count_publishers("encoder_vel"); }, 2u), 2u);
  // Best effort keeps nothing for a subscription still being matched: the first that arrives
  // counts, then every one.
  int k = 0;
  // Stamps advance 20 ms each time so no attempt is late; up to 100 sends until the first one
  // arrives.
  for (; received.empty() && k < 100; ++k) {
    send(best_effort, twist(5, static_cast<uint32_t>(k) * 20000000, 1.0, 0.0));
  }
  ASSERT_EQ(received.size(), 1u);
  // Once matched, every message arrives.
  send(best_effort, twist(5, static_cast<uint32_t>(k) * 20000000, 1.0, 0.0));
  EXPECT_EQ(received.size(), 2u);
}

// "publish_rate": 50 estimates a second of stamps while wheels run at 10 Hz and an IMU at 100 Hz,
// each the library's prediction to its tick from the filter as it stood (nothing committed, so
// no message is late because of a publication), the transform on /tf at the same rate.
TEST_F(FeatureTest, APublishRateGivesPredictionsAtItsTicksAndDropsNothing)
{
  start([](rclcpp::NodeOptions& o) {
    o.append_parameter_override("imu_topic", "imu");
    o.append_parameter_override("publish_rate", 50.0);
    o.append_parameter_override("publish_tf", true);
  });
  const double start_time = 100.0;
  std::map<std::pair<int32_t, uint32_t>, Eigen::Vector3d> expected;  // x, y, yaw per tick
  // Tick counter in fiftieths of a second; 5000 is 100 s.
  int64_t tick = 5000;  // 100 s at 50 Hz
  // Records, for each tick stamped before t, the filter's prediction to that tick without
  // committing it; x(0), x(1) and x(5) are kept as x, y and yaw, keyed by the tick's stamp.
  const auto expect_ticks_before = [&](double t) {
    ukf::VectorX x;
    ukf::MatrixX p;
    for (; static_cast<double>(tick) / 50.0 < t && node->updates() > 0; ++tick) {
      const double at = static_cast<double>(tick) / 50.0;
      node->get_filter().predict(at, x, p);
      // Rounds to whole nanoseconds so a tick maps to exactly the stamp the node publishes.
      const auto ns = std::llround(at * 1e9);
      expected[{static_cast<int32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)}] =
        Eigen::Vector3d(x(0), x(1), x(5));
    }
  };
  // IMU at 100 Hz from 100.00 s; at k%10 == 5 a wheel reading follows 1 ms later, for example IMU
  // at 100.05 s and wheels at 100.051 s.
  for (int k = 0; k < 1000; ++k) {  // 10 s of IMU at 100 Hz, wheels at 10 Hz between them
    const double t = start_time + 0.01 * k;
    const auto ns = std::llround(t * 1e9);
    const auto sec = static_cast<int32_t>(ns / 1000000000);
    const auto nanosec = static_cast<uint32_t>(ns % 1000000000);
    expect_ticks_before(t);
    send(imus, imu(sec, nanosec, Eigen::Vector3d(0.0, 0.1, 9.80665), Eigen::Vector3d(0, 0, 0.1)));
    if (k % 10 == 5) {
      // The ticks before the wheel stamp are predicted from the filter as it stands before the
      // wheel update.
      expect_ticks_before(t + 0.001);
      send(encoders, twist(sec, nanosec + 1000000, 1.0, 0.1));
    }
  }
  // 1000 IMU plus 100 wheel updates, none dropped.
  EXPECT_EQ(node->updates(), 1100u);
  EXPECT_EQ(node->dropped_messages(), 0u);
  EXPECT_EQ(node->late_messages(ZendrafellLocalisationNode::Input::imu), 0u);
  // Ticks from 100 s (the first update, exactly on one) to 109.98 s.
  ASSERT_EQ(received.size(), 500u);
  EXPECT_EQ(node->published(), 500u);
  std::size_t compared = 0;
  for (const Odometry& o : received) {
    const auto it = expected.find({o.header.stamp.sec, o.header.stamp.nanosec});
    if (it == expected.end()) {
      continue;  // the tick at a message's own stamp: the updated estimate
    }
    ++compared;
    const auto& q = o.pose.pose.orientation;
    // The yaw of the published quaternion, by the standard ZYX formula.
    const double yaw = std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
    EXPECT_NEAR(o.pose.pose.position.x, it->second.x(), 1e-9);
    EXPECT_NEAR(o.pose.pose.position.y, it->second.y(), 1e-9);
    EXPECT_NEAR(yaw, it->second.z(), 1e-9);
  }
  EXPECT_GT(compared, 400u);
  // Consecutive estimates are exactly one tick apart, 20 ms.
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_NEAR(get_seconds_from_stamp(received[i].header.stamp) -
                  get_seconds_from_stamp(received[i - 1].header.stamp),
                0.02, 1e-6);
  }
  // One transform per tick on /tf.
  EXPECT_EQ(transforms.size(), 500u);
}
