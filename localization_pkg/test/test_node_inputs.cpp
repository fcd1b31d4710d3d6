// Inputs as a list: any number of each type, each subscribed exactly as listed, entries left out
// by N.fuse or by -1 covariances, and gated readings counted per input. Same file for ROS 2
// Humble and the stand-in.
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "inputs.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "node_test_support.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "ukf/sensors/encoders.hpp"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

using Imu = sensor_msgs::msg::Imu;
using Odometry = nav_msgs::msg::Odometry;
using Status = diagnostic_msgs::msg::DiagnosticStatus;

namespace
{

constexpr double kGravity = 9.80665;

// Reads the file named by LOCALISATION_FUSION_CONFIG anew on every call, so each caller gets its
// own copy to edit; json::parse throws if the file does not parse.
json fusion_config()
{
  std::ifstream in(LOCALISATION_FUSION_CONFIG);
  return json::parse(in);
}

// The fusion configuration with a second IMU sensor, "imu_rear", a copy of "imu".
json two_imu_config()
{
  json config = fusion_config();
  // Walks a copy of the sensor list, since push_back on the list being iterated could invalidate
  // the range-for's iterators; each sensor named "imu" gets one twin named "imu_rear".
  for (const json& sensor : json(config["measurement"]["sensors"])) {
    if (sensor["name"] == "imu") {
      json rear = sensor;
      rear["name"] = "imu_rear";
      config["measurement"]["sensors"].push_back(rear);
    }
  }
  return config;
}

// A reading from an IMU lying level and still, with gravity on +z in odom_base_link; only the
// stamp and the yaw rate change between tests, and the covariances stay zero.
Imu imu(int32_t sec, uint32_t nanosec, double yaw_rate)
{
  Imu m;
  m.header.stamp.sec = sec;
  m.header.stamp.nanosec = nanosec;
  m.header.frame_id = "odom_base_link";
  m.linear_acceleration.z = kGravity;
  m.angular_velocity.z = yaw_rate;
  return m;
}

// An odometry reading at rest at the origin; w = 1 makes the orientation the identity quaternion,
// where an all-zero quaternion would be no rotation at all.
Odometry odometry(int32_t sec, uint32_t nanosec)
{
  Odometry m;
  m.header.stamp.sec = sec;
  m.header.stamp.nanosec = nanosec;
  m.header.frame_id = "odom";
  m.pose.pose.orientation.w = 1.0;
  return m;
}

// A new type of input, as a user adds one: a base whose controller reports its speed backwards
// (a motor wired the other way round), read as a twist with the forward speed's sign turned.
namespace reversed_twist
{
// Turns the forward speed's sign and passes the message on to the built-in twist filler, so that
// filler still handles frames, the yaw rate and the use of scratch.
void fill(const localisation::Message& message, const localisation::InputSpec& setup,
          const ukf::State& state, ukf::Measurement& measurement,
          localisation::InputScratch& scratch)
{
  // The copy leaves the caller's message unchanged; std::get throws std::bad_variant_access if the
  // message holds another type.
  auto twist = std::get<geometry_msgs::msg::TwistStamped>(message);
  twist.twist.linear.x = -twist.twist.linear.x;
  localisation::twist_input::fill(localisation::Message(twist), setup, state, measurement,
                                  scratch);
}
}  // namespace reversed_twist

// Reuses the twist input's check and to_base with reversed_twist::fill swapped in; the entries vx
// and yaw_rate are those a twist gives, and it names the sensor type ENCODERS with 2 entries,
// checked by is_a<ukf::Encoders>.
const localisation::InputKind kReversedTwist = {
  "reversed_twist", "reversed encoder", "geometry_msgs/msg/TwistStamped", "encoders", 10,
  {{"vx", 0, 0}, {"yaw_rate", 0, 1}},
  "ENCODERS", 2, localisation::inputs::is_a<ukf::Encoders>, nullptr,
  localisation::twist_input::check, localisation::twist_input::to_base, reversed_twist::fill,
  localisation::SelfChecks::Role::other, nullptr, false};

using Inputs = std::map<std::string, std::map<std::string, std::string>>;

// Each start builds a fresh node and driver, replacing any earlier pair, while received keeps
// every estimate until a test clears it.
class InputsTest : public NodeHarness
{
protected:
  // A node with the inputs `inputs` (name -> parameter -> value; "fuse" is a comma-separated
  // list), on `config`.
  void start(const Inputs& inputs, const json& config,
             const std::function<void(rclcpp::NodeOptions&)>& more = {})
  {
    rclcpp::NodeOptions options;
    options.append_parameter_override("ukf_config", write_config(config, "inputs"));
    std::vector<std::string> names;
    for (const auto& [name, parameters] : inputs) {
      names.push_back(name);
      for (const auto& [key, value] : parameters) {
        // "fuse" is split on commas into a string-array parameter, so "x,y,yaw" for camera becomes
        // camera.fuse = {"x", "y", "yaw"}; every other key is set as the string parameter
        // name.key.
        if (key == "fuse") {
          std::vector<std::string> entries;
          std::stringstream list(value);
          for (std::string e; std::getline(list, e, ',');) {
            entries.push_back(e);
          }
          options.append_parameter_override(name + ".fuse", entries);
        } else {
          options.append_parameter_override(name + "." + key, value);
        }
      }
    }
    // The names come from the map and so are sorted: {"imu_base", "wheels"} below, whatever order
    // the test wrote them in.
    options.append_parameter_override("inputs", names);
    // Runs after the inputs are set, so a test can add a further parameter, such as one that
    // conflicts with "inputs".
    if (more) {
      more(options);
    }
    // Options are read when the node is built, so any start-up error is thrown here, out of start;
    // the refused helper below relies on this.
    node = std::make_shared<ZendrafellLocalisationNode>(options);
    driver = std::make_shared<rclcpp::Node>("inputs_driver");
    // Every estimate on odometry/filtered is appended to received, one entry per message.
    odometry_out = driver->create_subscription<Odometry>(
      "odometry/filtered", 100, [this](const Odometry& m) { received.push_back(m); });
  }

  // Reliable, as the inputs' subscriptions are by default (a reliable subscription would never
  // hear a best-effort publisher).
  template <typename Msg>
  typename rclcpp::Publisher<Msg>::SharedPtr publisher(const std::string& topic)
  {
    return driver->create_publisher<Msg>(topic, 10);
  }

  // The statuses on /diagnostics by name, forced out now: `expected` of them, or what came
  // within two seconds.
  std::map<std::string, Status> report(std::size_t expected)
  {
    return diagnostics_report(*node, driver, [expected](const auto& by_name) {
      return by_name.size() >= expected;
    });
  }

  // Held as a member so the subscription lives as long as the test.
  rclcpp::Subscription<Odometry>::SharedPtr odometry_out;
};

}  // namespace

TEST_F(InputsTest, ListedInputsAreExactlyWhatIsSubscribedAndACorrectSetUpIsAllOk)
{
  start({{"wheels", {{"type", "wheel_odometry"}, {"topic", "/base/odom"}}},
         {"imu_base", {{"type", "imu"}, {"topic", "imu/data"}}}},
        fusion_config());
  // Names come back sorted, and with "inputs" set the default topic encoder_vel gets no
  // subscriber.
  EXPECT_EQ(node->input_names(), (std::vector<std::string>{"imu_base", "wheels"}));
  EXPECT_EQ(node->count_subscribers("encoder_vel"), 0u);
  EXPECT_EQ(settled([&] { return node->count_subscribers("/base/odom"); }, 1u), 1u);
  EXPECT_EQ(settled([&] { return node->count_subscribers("imu/data"); }, 1u), 1u);

  auto wheels = publisher<Odometry>("/base/odom");
  auto imus = publisher<Imu>("imu/data");
  // Sending waits until the node has discovered the IMU publisher, so early readings are not lost
  // before discovery.
  ASSERT_EQ(settled([&] { return node->count_publishers("imu/data"); }, 1u), 1u);
  // With "inputs", a robot's tens of messages a second are not one info line each.
  testing::internal::CaptureStderr();
  // Wheel readings at 5 s + k·20 ms and IMU readings 10 ms after each, so stamps strictly
  // increase: 5.000 wheels, 5.010 IMU, 5.020 wheels, and so on up to 5.190 IMU.
  for (int k = 0; k < 10; ++k) {
    Odometry w = odometry(5, static_cast<uint32_t>(k) * 20000000);
    w.twist.twist.linear.x = 1.0;
    send(wheels, w);
    send(imus, imu(5, static_cast<uint32_t>(k) * 20000000 + 10000000, 0.0));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Received"), std::string::npos) << log;
  EXPECT_EQ(log.find("Published state!"), std::string::npos) << log;
  EXPECT_EQ(node->input_counts("wheels").fused, 10u);
  EXPECT_EQ(node->input_counts("imu_base").fused, 10u);
  // A name that is not listed as an input throws std::out_of_range rather than returning zero
  // counts.
  EXPECT_THROW(node->input_counts("encoder_vel"), std::out_of_range);

  // Four statuses: one for each input and two more that the node reports.
  const auto statuses = report(4);
  ASSERT_EQ(statuses.size(), 4u);
  for (const auto& [name, status] : statuses) {
    EXPECT_EQ(status.level, Status::OK) << name << ": " << status.message;
  }
  EXPECT_EQ(statuses.count("localisation_node: wheel odometry input \"wheels\" (/base/odom)"), 1u);
  EXPECT_EQ(statuses.count("localisation_node: IMU input \"imu_base\" (imu/data)"), 1u);
}

TEST_F(InputsTest, TwoImusFillTheirOwnSensors)
{
  start({{"front", {{"type", "imu"}, {"topic", "imu_front"}}},
         {"rear", {{"type", "imu"}, {"topic", "imu_rear"}, {"sensor", "imu_rear"}}}},
        two_imu_config());
  auto front = publisher<Imu>("imu_front");
  auto rear = publisher<Imu>("imu_rear");
  ASSERT_EQ(settled([&] { return node->count_publishers("imu_rear"); }, 1u), 1u);
  send(front, imu(1, 0, 0.1));
  // Each reading lands only in its input's sensor: the front one in "imu", and the rear one,
  // through rear.sensor, in "imu_rear".
  EXPECT_TRUE(measures("imu", 5));
  EXPECT_FALSE(measures("imu_rear", 5));
  send(rear, imu(1, 10000000, 0.2));
  EXPECT_FALSE(measures("imu", 5));
  EXPECT_TRUE(measures("imu_rear", 5));
  EXPECT_EQ(measured("imu_rear")(5), 0.2);
  EXPECT_EQ(node->input_counts("front").fused, 1u);
  EXPECT_EQ(node->input_counts("rear").fused, 1u);
}

// N.fuse leaves entries out exactly as -1 variances in the message do.
TEST_F(InputsTest, FuseEqualsEntriesMarkedNotMeasured)
{
  // Run 0 leaves out z, roll and pitch through camera.fuse, and run 1 does so with -1 variances;
  // both must then give the same estimates.
  std::vector<Odometry> runs[2];
  for (int run = 0; run < 2; ++run) {
    Inputs inputs = {{"camera", {{"type", "visual_odometry"}, {"topic", "camera/odom"}}}};
    if (run == 0) {
      inputs["camera"]["fuse"] = "x,y,yaw";
    }
    start(inputs, fusion_config());
    auto camera = publisher<Odometry>("camera/odom");
    ASSERT_EQ(settled([&] { return node->count_publishers("camera/odom"); }, 1u), 1u);
    for (int k = 0; k < 20; ++k) {
      Odometry m = odometry(3, static_cast<uint32_t>(k) * 50000000);
      m.pose.pose.position.x = 0.1 * k;
      m.pose.pose.position.y = -0.05 * k;
      m.pose.pose.position.z = 0.3;  // a drifting height the first run does not fuse
      // A quaternion about z holds half the angle, so this is a yaw of 0.02·k rad.
      m.pose.pose.orientation.z = std::sin(0.01 * k);
      m.pose.pose.orientation.w = std::cos(0.01 * k);
      for (int i = 0; i < 6; ++i) {
        // The diagonal of the row-major 6×6 matrix is at 7·i: 0, 7, …, 35, with variances from
        // 0.01 for x up to 0.06 for yaw.
        m.pose.covariance[static_cast<std::size_t>(7 * i)] = 0.01 * (i + 1);
      }
      if (run == 1) {
        for (int i : {2, 3, 4}) {
          m.pose.covariance[static_cast<std::size_t>(7 * i)] = -1.0;
        }
      }
      send(camera, m);
    }
    // Both runs hand the filter the same three entries: x, y and yaw.
    EXPECT_EQ(node->get_filter().last_nis_entries(), 3);
    EXPECT_FALSE(measures("vo", 2));
    // This run's estimates are saved and cleared before the next start replaces the node.
    runs[run] = received;
    received.clear();
  }
  ASSERT_EQ(runs[0].size(), 20u);
  ASSERT_EQ(runs[1].size(), 20u);
  for (std::size_t k = 0; k < runs[0].size(); ++k) {
    const auto& a = runs[0][k].pose.pose;
    const auto& b = runs[1][k].pose.pose;
    EXPECT_NEAR(a.position.x, b.position.x, 1e-9) << k;
    EXPECT_NEAR(a.position.y, b.position.y, 1e-9) << k;
    EXPECT_NEAR(a.position.z, b.position.z, 1e-9) << k;
    EXPECT_NEAR(a.orientation.z, b.orientation.z, 1e-9) << k;
  }
  // The height was never fused.
  EXPECT_LT(std::abs(runs[0].back().pose.pose.position.z), 0.05);
}

TEST_F(InputsTest, StartUpErrorsNameTheInputTheParameterAndTheSensor)
{
  const auto refused = [&](const Inputs& inputs, const json& config,
                           const std::function<void(rclcpp::NodeOptions&)>& more = {}) {
    try {
      start(inputs, config, more);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("started");
  };
  // The built-in types, then any a test registered (the registry is the process's).
  const std::string types = localisation::input_kind_names();
  // rfind with position 0 can only match at the start, so this checks that the list begins with
  // the five built-in types in this order.
  EXPECT_EQ(types.rfind(
              "\"twist\", \"wheel_odometry\", \"imu\", \"visual_odometry\", \"navsat\"", 0),
            0u);
  EXPECT_EQ(refused({{"gps", {{"type", "gnss"}}}}, fusion_config()),
            "parameter 'gps.type' of input \"gps\" must be one of " + types + ", got \"gnss\"");
  // The fuse list is checked against the entries the type can give, and the message lists them.
  EXPECT_EQ(refused({{"wheels", {{"type", "twist"}, {"fuse", "vx,x"}}}}, fusion_config()),
            "parameter 'wheels.fuse': input \"wheels\" of type \"twist\" cannot give \"x\"; it "
            "gives vx, yaw_rate");
  const std::string missing =
    refused({{"rear", {{"type", "imu"}, {"sensor", "imu_rear"}}}}, fusion_config());
  EXPECT_NE(missing.find("input \"rear\" (parameter 'rear.sensor' is \"imu_rear\"): the "
                         "configuration "),
            std::string::npos)
    << missing;
  EXPECT_NE(missing.find("has no sensor named \"imu_rear\" (type \"IMU\", size 6)"),
            std::string::npos)
    << missing;
  EXPECT_NE(refused({{"camera", {{"type", "visual_odometry"}, {"sensor", "imu"}}}}, fusion_config())
              .find("has a sensor \"imu\" that is not of type \"VO\""),
            std::string::npos);
  // "imu" and "/imu" count as one topic, and the error quotes the absolute name.
  EXPECT_EQ(refused({{"a", {{"type", "imu"}, {"topic", "imu"}}},
                     {"b", {{"type", "imu"}, {"topic", "/imu"}, {"sensor", "imu_rear"}}}},
                    two_imu_config()),
            "inputs \"a\" and \"b\" must not share the topic \"/imu\"");
  // With "inputs" set, an old per-topic parameter such as vo_topic is refused rather than merged.
  EXPECT_EQ(refused({{"a", {{"type", "imu"}}}}, fusion_config(),
                    [](rclcpp::NodeOptions& o) { o.append_parameter_override("vo_topic", "vo"); }),
            "parameters 'inputs' and 'vo_topic' are both set: with 'inputs', list every input "
            "there");
  // Without wheels the configuration needs no sensor "encoders".
  json no_wheels = fusion_config();
  auto& sensors = no_wheels["measurement"]["sensors"];
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (sensors[i]["name"] == "encoders") {
      // Erasing shifts the later sensors down, so the loop stops at once instead of going on with
      // stale indices.
      sensors.erase(i);
      break;
    }
  }
  EXPECT_EQ(refused({{"imu", {{"type", "imu"}}}, {"vo", {{"type", "visual_odometry"}}}}, no_wheels),
            "started");
}

TEST_F(InputsTest, AGatedReadingIsCountedAndTheNextGoodOneFused)
{
  json config = fusion_config();
  for (json& sensor : config["measurement"]["sensors"]) {
    if (sensor["name"] == "vo") {
      // A gate of 0.999 on the "vo" sensor, so the 10 m jump below is left out.
      sensor["gate"] = 0.999;
    }
  }
  start({{"camera", {{"type", "visual_odometry"}, {"topic", "camera/odom"}}}}, config);
  auto camera = publisher<Odometry>("camera/odom");
  ASSERT_EQ(settled([&] { return node->count_publishers("camera/odom"); }, 1u), 1u);
  // Ten still readings from 2.0 s to 2.9 s settle the estimate at the origin before the jump.
  for (int k = 0; k < 10; ++k) {
    send(camera, odometry(2, static_cast<uint32_t>(k) * 100000000));
  }
  testing::internal::CaptureStderr();
  Odometry jump = odometry(3, 0);
  jump.pose.pose.position.x = 10.0;  // a visual-odometry jump of 10 m
  send(camera, jump);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Left out 1 visual odometry \"camera\" readings so far"), std::string::npos)
    << log;
  EXPECT_EQ(node->input_counts("camera").gated, 1u);
  // The gated jump did not move the estimate: x stays within 0.1 m of the origin.
  EXPECT_LT(std::abs(node->get_filter().get_state()["Position3D"](0)), 0.1);
  send(camera, odometry(3, 100000000));
  // The good reading after the jump adds nothing to the gated count.
  EXPECT_EQ(node->input_counts("camera").gated, 1u);
  EXPECT_EQ(node->input_counts("camera").fused, 12u);
}

// A type of input is one definition and one registration: the node subscribes to it, fills its
// sensor through it and counts it, with nothing else to change.
TEST_F(InputsTest, ANewInputTypeIsOneDefinitionAndOneRegistration)
{
  // The registry belongs to the whole process and outlives this test, so the kind is registered
  // only if it is missing; a second registration throws std::invalid_argument.
  if (localisation::find_input_kind("reversed_twist") == nullptr) {
    localisation::register_input_kind(kReversedTwist);
  }
  EXPECT_THROW(localisation::register_input_kind(kReversedTwist), std::invalid_argument);
  EXPECT_NE(localisation::input_kind_names().find("\"reversed_twist\""), std::string::npos);

  std::ifstream in(LOCALISATION_DEFAULT_CONFIG);
  start({{"motor", {{"type", "reversed_twist"}, {"topic", "motor/speed"}}}}, json::parse(in));
  EXPECT_EQ(settled([&] { return node->count_subscribers("motor/speed"); }, 1u), 1u);
  auto motor = publisher<geometry_msgs::msg::TwistStamped>("motor/speed");
  ASSERT_EQ(settled([&] { return node->count_publishers("motor/speed"); }, 1u), 1u);
  // 51 readings 20 ms apart: for k = 0…49 the stamps run 3.00, 3.02, …, 3.98 s, and k = 50 gives
  // sec 4, nanosec 0, so one full second is covered.
  for (int k = 0; k <= 50; ++k) {
    geometry_msgs::msg::TwistStamped m;
    m.header.stamp.sec = 3 + k / 50;
    m.header.stamp.nanosec = static_cast<uint32_t>(k % 50) * 20000000;
    m.twist.linear.x = 1.0;
    send(motor, m);
  }
  EXPECT_EQ(node->input_counts("motor").fused, 51u);
  ASSERT_FALSE(received.empty());
  // A second at 1 m/s reported forwards: the base went a metre backwards.
  EXPECT_LT(received.back().pose.pose.position.x, -0.5);
}
