// Integration tests of the localisation node through its topics and parameters only, as a ROS 2
// user's test would run them: the same file builds against ROS 2 Humble and the stand-in.
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drive_replay.hpp"
#include "node_test_support.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "rclcpp/rclcpp.hpp"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

using nlohmann::json;
using Odometry = nav_msgs::msg::Odometry;
using TwistStamped = geometry_msgs::msg::TwistStamped;

namespace
{

// Initialises the ROS client library once before any test in this binary runs and shuts it down
// after the last one. Registering it with AddGlobalTestEnvironment hands ownership of the object
// to gtest, so every node a test creates lives in an initialised context.
class RosEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new RosEnvironment);

// Each test gets the node under test plus a separate driver node. The driver publishes encoder_vel
// and collects everything on odometry/filtered into received, so assertions see only what crossed
// the topics.
class NodeTest : public ::testing::Test
{
protected:
  // The parameter overrides must be set before construction, because the node reads ukf_config and
  // max_time_jump in its constructor. If that constructor throws, the driver, publisher and
  // subscription are never created.
  void start(const std::string& config_path = LOCALISATION_DEFAULT_CONFIG, double jump = 60.0)
  {
    rclcpp::NodeOptions options;
    options.append_parameter_override("ukf_config", config_path);
    options.append_parameter_override("max_time_jump", jump);
    node = std::make_shared<ZendrafellLocalisationNode>(options);
    driver = std::make_shared<rclcpp::Node>("test_driver");
    publisher = driver->create_publisher<TwistStamped>("encoder_vel", 10);
    subscription = driver->create_subscription<Odometry>(
      "odometry/filtered", 100, [this](const Odometry& m) { received.push_back(m); });
  }

  // Spins the node first so its encoder callback runs and publishes, then the driver so the
  // resulting Odometry lands in received. Tests check received.size() right after each send, so
  // swapping the two spins would make those counts lag by a message.
  void send(const TwistStamped& m)
  {
    publisher->publish(m);
    rclcpp::spin_some(node);
    rclcpp::spin_some(driver);
  }

  std::shared_ptr<ZendrafellLocalisationNode> node;
  std::shared_ptr<rclcpp::Node> driver;
  rclcpp::Publisher<TwistStamped>::SharedPtr publisher;
  rclcpp::Subscription<Odometry>::SharedPtr subscription;
  std::vector<Odometry> received;
};

}  // namespace

TEST_F(NodeTest, WiresOneSubscriptionAndOnePublisher)
{
  start();
  EXPECT_EQ(settled([&] { return driver->count_publishers("odometry/filtered"); }, 1u), 1u);
  EXPECT_EQ(settled([&] { return driver->count_subscribers("encoder_vel"); }, 1u), 1u);
  EXPECT_STREQ(node->get_name(), "localisation_node");
}

TEST_F(NodeTest, FirstMessageIsPublishedWithItsStamp)
{
  // Capture starts before start() so the constructor's lines about which config it used are in the
  // log too.
  testing::internal::CaptureStderr();
  start();
  send(twist(1700000000, 123456789, 0.0, 0.0));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Config used for UKF: " LOCALISATION_DEFAULT_CONFIG), std::string::npos);
  EXPECT_EQ(log.find("ukf_config not given"), std::string::npos);
  EXPECT_NE(log.find("Received encoder data, counter: 0"), std::string::npos);
  EXPECT_NE(log.find("Published state!"), std::string::npos);
  ASSERT_EQ(received.size(), 1u);
  const Odometry& o = received[0];
  EXPECT_EQ(o.header.stamp.sec, 1700000000);
  EXPECT_EQ(o.header.stamp.nanosec, 123456789u);
  EXPECT_EQ(o.header.frame_id, "odom");
  EXPECT_EQ(o.child_frame_id, "odom_base_link");
  // The published covariance arrays are all zero, for the pose and for the twist.
  for (double c : o.pose.covariance) {
    EXPECT_EQ(c, 0.0);
  }
  for (double c : o.twist.covariance) {
    EXPECT_EQ(c, 0.0);
  }
  // The first update happens at filter time 0: nothing has moved.
  EXPECT_EQ(o.pose.pose.position.x, 0.0);
  EXPECT_EQ(o.pose.pose.orientation.w, 1.0);
}

TEST_F(NodeTest, OnlyForwardSpeedAndYawRateReachTheFilter)
{
  start();
  for (int k = 0; k < 300; ++k) {
    // Fifty messages per second: k=0 gives 100 s 0 ns and k=299 gives 105 s 980000000 ns, so the
    // run spans 5.98 s. Lateral, vertical, roll-rate and pitch-rate values are deliberately
    // nonzero so the twist checks below prove they are ignored.
    TwistStamped m = twist(100 + k / 50, static_cast<uint32_t>((k % 50) * 20000000), 0.5, -0.1);
    m.twist.linear.y = 7.0;
    m.twist.linear.z = -3.0;
    m.twist.angular.x = 2.0;
    m.twist.angular.y = 1.0;
    send(m);
  }
  ASSERT_EQ(received.size(), 300u);
  const Odometry& o = received.back();
  EXPECT_NEAR(o.twist.twist.linear.x, 0.5, 0.02);
  EXPECT_NEAR(o.twist.twist.angular.z, -0.1, 0.01);
  EXPECT_NEAR(o.twist.twist.linear.y, 0.0, 1e-3);
  EXPECT_NEAR(o.twist.twist.angular.x, 0.0, 1e-3);
  // Six seconds at 0.5 m/s turning at -0.1 rad/s: about three metres along a gentle right arc.
  EXPECT_NEAR(std::hypot(o.pose.pose.position.x, o.pose.pose.position.y), 3.0, 0.2);
  // A negative yaw rate turns toward negative y.
  EXPECT_LT(o.pose.pose.position.y, 0.0);
}

TEST_F(NodeTest, OrientationIsComposedZThenYThenX)
{
  json cfg = default_config();
  // The third value of field 1 acts as yaw. A yaw of π/2 alone gives q = (0, 0, sin π/4, cos π/4).
  cfg["initial_state"]["fields"][1]["initial_values"] = {0.0, 0.0, M_PI / 2};
  start(write_config(cfg, "quarter_turn"));
  send(twist(10, 0, 0.0, 0.0));
  ASSERT_EQ(received.size(), 1u);
  const auto& q = received[0].pose.pose.orientation;
  EXPECT_NEAR(q.x, 0.0, 1e-9);
  EXPECT_NEAR(q.y, 0.0, 1e-9);
  EXPECT_NEAR(q.z, std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(q.w, std::sqrt(0.5), 1e-9);

  // Roll π/2 with yaw π/2, composed as qz·qx, gives w = 0.5 and x = y = z = 0.5. The other order,
  // qx·qz, would flip y to −0.5, so these numbers pin the order.
  cfg["initial_state"]["fields"][1]["initial_values"] = {M_PI / 2, 0.0, M_PI / 2};
  received.clear();
  // The old node is released and received is emptied before the second start, so index 0 is the
  // new node's first output.
  node.reset();
  start(write_config(cfg, "roll_yaw"));
  send(twist(10, 0, 0.0, 0.0));
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0].pose.pose.orientation;
  EXPECT_NEAR(r.x, 0.5, 1e-9);
  EXPECT_NEAR(r.y, 0.5, 1e-9);
  EXPECT_NEAR(r.z, 0.5, 1e-9);
  EXPECT_NEAR(r.w, 0.5, 1e-9);
}

// A stamp equal to the last update counts as not earlier, so it is fused and published rather than
// dropped.
TEST_F(NodeTest, EqualStampsGiveTwoOutputs)
{
  start();
  send(twist(50, 0, 0.3, 0.0));
  send(twist(50, 0, 0.3, 0.0));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header.stamp, received[1].header.stamp);
}

TEST_F(NodeTest, UnusableMessagesAreDroppedAndTheNodeCarriesOn)
{
  start();
  send(twist(20, 0, 1.0, 0.0));
  // A NaN speed, an infinite yaw rate and a stamp one second behind the last update make the three
  // drops. Only the first message was published.
  send(twist(20, 20000000, std::nan(""), 0.0));
  send(twist(20, 40000000, 1.0, INFINITY));
  send(twist(19, 0, 1.0, 0.0));  // earlier than the previous update
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(node->dropped_messages(), 3u);
  // At 20.06 s the node carries on from its last accepted update, and x grows at 1 m/s.
  send(twist(20, 60000000, 1.0, 0.0));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(std::isfinite(received.back().pose.pose.position.x));
  EXPECT_GT(received.back().pose.pose.position.x, 0.0);
}

// The jump from 31 s to 1000000031 s far exceeds the default max_time_jump of 60 s. The node
// restarts the filter instead of stepping through the gap, and the 0.5 s bound fails a node that
// would integrate over it.
TEST_F(NodeTest, AFarJumpRestartsTheFilterQuickly)
{
  start();
  send(twist(30, 0, 1.0, 0.0));
  send(twist(31, 0, 1.0, 0.0));
  const auto begin = std::chrono::steady_clock::now();
  send(twist(1000000031, 0, 1.0, 0.0));
  const double seconds =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(seconds, 0.5);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(node->filter_restarts(), 1u);
  EXPECT_EQ(received.back().pose.pose.position.x, 0.0);  // a fresh start
  // A backward jump of the same size also restarts and still publishes. Contrast the one-second
  // step back in the previous test, which is dropped because it stays within max_time_jump.
  send(twist(31, 0, 1.0, 0.0));  // and back again, as a looping recording does
  EXPECT_EQ(node->filter_restarts(), 2u);
  EXPECT_EQ(received.size(), 4u);
}

// Three bad configurations: a missing file, no sensor named encoders of size 2, and a planar model
// whose state the encoder sensor cannot read. Each must throw from the constructor with a message
// naming the cause.
TEST_F(NodeTest, StartUpFailsClearlyAndWiresNothing)
{
  try {
    start("/nonexistent/ukf.json");
    ADD_FAILURE() << "expected the missing file to stop start-up";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not open filter config file: /nonexistent/ukf.json");
  }
  // A fresh probe node checks that the failed construction left no publisher or subscriber behind
  // on either topic.
  auto probe = std::make_shared<rclcpp::Node>("probe");
  EXPECT_EQ(settled([&] { return probe->count_publishers("odometry/filtered"); }, 0u), 0u);
  EXPECT_EQ(settled([&] { return probe->count_subscribers("encoder_vel"); }, 0u), 0u);

  json cfg = default_config();
  cfg["measurement"]["sensors"][0]["name"] = "wheels";
  try {
    start(write_config(cfg, "no_encoders"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("a sensor named \"encoders\" of size 2"),
              std::string::npos)
      << e.what();
  }

  // Both encoder fields point at Velocity2D, a 2D field, so the encoder sensor has nothing it can
  // predict its reading from.
  json planar = {
    {"initial_state",
     {{"fields",
       {{{"type", "GENERIC_FIELD"},
         {"name", "Position2D"},
         {"size", 2},
         {"initial_values", {0, 0}}},
        {{"type", "GENERIC_FIELD"},
         {"name", "Velocity2D"},
         {"size", 2},
         {"initial_values", {0, 0}}}}}}},
    {"initial_covariance", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
    {"model", {{"type", "POINT_MASS_2D"}, {"name", "planar"}, {"integrator_step", 0.01}}},
    {"measurement",
     {{"sensors",
       {{{"type", "ENCODERS"},
         {"name", "encoders"},
         {"size", 2},
         {"noise", {{1, 0}, {0, 1}}},
         {"state_vel_field", "Velocity2D"},
         {"state_ang_vel_field", "Velocity2D"}}}}}},
    {"filter", {{"alpha", 1}, {"beta", 2}, {"kappa", 0}}}};
  try {
    start(write_config(planar, "planar"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The filter itself refuses a sensor that cannot read its state fields, before the node's
    // own check of the fields it publishes.
    EXPECT_NE(std::string(e.what()).find("sensor \"encoders\" cannot predict its reading from the "
                                         "state"),
              std::string::npos)
      << e.what();
  }
}

// Renaming process_noise to proces_noise yields a warning naming the file, the model and the
// closest known key. With strict_config the same text becomes the exception, wrapped as shown.
TEST_F(NodeTest, UnknownConfigKeysWarnAndStrictConfigRefusesThem)
{
  json cfg = default_config();
  cfg["model"]["proces_noise"] = cfg["model"]["process_noise"];
  cfg["model"].erase("process_noise");
  const std::string path = write_config(cfg, "typo");
  const std::string warning = path + ": unknown key \"proces_noise\" in model \"zendrafell\": "
                                     "did you mean \"process_noise\"?";

  testing::internal::CaptureStderr();
  start(path);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] ["), std::string::npos) << log;
  EXPECT_NE(log.find("[localisation_node]: " + warning), std::string::npos) << log;

  rclcpp::NodeOptions options;
  options.append_parameter_override("ukf_config", path);
  options.append_parameter_override("strict_config", true);
  try {
    ZendrafellLocalisationNode strict(options);
    ADD_FAILURE() << "expected strict_config to refuse the unknown key";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid config: " + warning + "; strict_config refuses unknown keys");
  }
  // A clean configuration passes in strict mode, and the parameter reads back.
  options = rclcpp::NodeOptions();
  options.append_parameter_override("strict_config", true);
  ZendrafellLocalisationNode clean(options);
  EXPECT_TRUE(clean.get_parameter("strict_config").as_bool());
}

TEST(DefaultConfig, TheInstalledCopyThenTheSourceTree)
{
  // An installed package: its share directory holds the configuration.
  const std::string share = std::string(LOCALISATION_DEFAULT_CONFIG).substr(
    0, std::string(LOCALISATION_DEFAULT_CONFIG).rfind("/config/"));
  EXPECT_EQ(default_config_path("/src/localization_pkg/config/localisation_config.json", share),
            share + "/config/localisation_config.json");
  // A build tree never installed, or an index that does not know the package.
  const std::string source = "/src/localization_pkg/config/localisation_config.json";
  // A share directory without the file, or an empty share path, falls back to the source-tree
  // copy.
  EXPECT_EQ(default_config_path(source, "/opt/zf/share/localization_pkg"), source);
  EXPECT_EQ(default_config_path(source, ""), source);
}

TEST_F(NodeTest, WithoutUkfConfigAnInstalledNodeTakesTheInstalledConfiguration)
{
  // The tests' ament index lists the package with its configuration where an install puts it.
  testing::internal::CaptureStderr();
  // Constructed with no overrides, so ukf_config is left unset and the default-path lookup
  // decides.
  ZendrafellLocalisationNode installed{rclcpp::NodeOptions()};
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("/share/localization_pkg/config/localisation_config.json\n"),
            std::string::npos)
    << log;
  EXPECT_NE(log.find("ukf_config not given: the installed package's configuration"),
            std::string::npos)
    << log;
  // The parameter is set to the installed path, not the source-tree copy named by
  // LOCALISATION_DEFAULT_CONFIG.
  EXPECT_EQ(installed.get_parameter("ukf_config").as_string().find(LOCALISATION_DEFAULT_CONFIG),
            std::string::npos);
}

TEST_F(NodeTest, WrongParameterTypeStopsStartUp)
{
  rclcpp::NodeOptions options;
  // An integer where ukf_config is declared as a string makes rclcpp's parameter declaration
  // throw.
  options.append_parameter_override("ukf_config", 123);
  EXPECT_THROW(ZendrafellLocalisationNode{options},
               rclcpp::exceptions::InvalidParameterTypeException);
}

TEST_F(NodeTest, UnboundHandlersOnlyCountAndLog)
{
  start();
  // The default configuration subscribes to no imu topic, yet the handlers still work when called
  // directly. Each handler keeps its own counter from 0, logs, and publishes nothing.
  EXPECT_EQ(settled([&] { return driver->count_subscribers("imu"); }, 0u), 0u);
  testing::internal::CaptureStderr();
  node->imu_callback(std::make_shared<sensor_msgs::msg::Imu>());
  node->imu_callback(std::make_shared<sensor_msgs::msg::Imu>());
  node->vo_callback(std::make_shared<nav_msgs::msg::Odometry>());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Received IMU data, counter: 0"), std::string::npos);
  EXPECT_NE(log.find("Received IMU data, counter: 1"), std::string::npos);
  EXPECT_NE(log.find("Received visual odometry data, counter: 0"), std::string::npos);
  EXPECT_TRUE(received.empty());
}

TEST_F(NodeTest, ExtremeValuesAndStampsNeverPublishANonFiniteValue)
{
  start();
  const int32_t lo = std::numeric_limits<int32_t>::min();
  const int32_t hi = std::numeric_limits<int32_t>::max();
  // Stamps at both int32 limits, a nanosecond field above one second, and twists near the double
  // range and denormals. Each message must be handled within 0.5 s.
  const std::vector<TwistStamped> messages = {
    twist(hi, 4294967295u, 1e300, -1e300),  // nanosec far beyond a second
    twist(lo, 0, 5e-324, -5e-324),          // the other end of time, denormal twist
    twist(lo, 20000000, 1.7e308, 1.7e308),
    twist(lo, 40000000, -1.7e308, 0.0),
    twist(lo, 60000000, 1.0, 0.0),
    twist(0, 0, 1.0, 0.5),
    twist(0, 20000000, 1.0, 0.5),
  };
  for (const TwistStamped& m : messages) {
    const auto begin = std::chrono::steady_clock::now();
    send(m);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 0.5)
      << "stamp " << m.header.stamp.sec << " s " << m.header.stamp.nanosec << " ns";
  }
  // Every message is accounted for exactly once, either published or dropped.
  EXPECT_EQ(received.size() + node->dropped_messages(), messages.size());
  for (const Odometry& o : received) {
    EXPECT_TRUE(localisation_replay::all_finite(o)) << "stamp " << o.header.stamp.sec << " s";
  }
  // However hostile what came before, ordinary driving is tracked again.
  ASSERT_FALSE(received.empty());
  // The last message, 0 s 20000000 ns at 1 m/s, is tracked again with positive x.
  EXPECT_EQ(received.back().header.stamp.nanosec, 20000000u);
  EXPECT_GT(received.back().pose.pose.position.x, 0.0);
}
