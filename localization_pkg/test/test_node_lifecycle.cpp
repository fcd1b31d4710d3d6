// The managed node through its transitions, as a lifecycle manager drives it: what it reads at
// configure, what it publishes in each state, and what a failed configure says.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_msgs/msg/state.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "node_test_support.hpp"
#include "rclcpp/rclcpp.hpp"
#include "zendrafell_localisation/lifecycle_node.hpp"

namespace
{

using Odometry = nav_msgs::msg::Odometry;
using StateId = lifecycle_msgs::msg::State;

class ManagedNodeTest : public ::testing::Test
{
protected:
  void make(rclcpp::NodeOptions options)
  {
    node = std::make_shared<ZendrafellLocalisationLifecycleNode>(options);
    driver = std::make_shared<rclcpp::Node>("lifecycle_test_driver");
    publisher = driver->create_publisher<TwistStamped>("encoder_vel", 10);
    subscription = driver->create_subscription<Odometry>(
      "odometry/filtered", 100, [this](const Odometry& m) { received.push_back(m); });
  }
  static rclcpp::NodeOptions options(bool autostart, const std::string& config)
  {
    rclcpp::NodeOptions o;
    o.append_parameter_override("autostart", autostart);
    o.append_parameter_override("ukf_config", config);
    return o;
  }

  // One wheel reading at `second`; the estimates that come of it, once the node is heard (or
  // after 0.3 s, when it publishes nothing).
  std::size_t send(int32_t second)
  {
    const std::size_t before = received.size();
    publisher->publish(twist(second, 0, 1.0, 0.0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (received.size() == before && std::chrono::steady_clock::now() < deadline) {
      rclcpp::spin_some(node->get_node_base_interface());
      rclcpp::spin_some(driver);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return received.size() - before;
  }
  std::size_t listeners() { return driver->count_subscribers("encoder_vel"); }

  std::shared_ptr<ZendrafellLocalisationLifecycleNode> node;
  std::shared_ptr<rclcpp::Node> driver;
  rclcpp::Publisher<TwistStamped>::SharedPtr publisher;
  rclcpp::Subscription<Odometry>::SharedPtr subscription;
  std::vector<Odometry> received;
};

}  // namespace

TEST_F(ManagedNodeTest, ReadsItsParametersAtConfigureAndPublishesOnlyWhileActive)
{
  make(options(false, LOCALISATION_DEFAULT_CONFIG));
  EXPECT_EQ(node->get_current_state().id(), StateId::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_FALSE(node->has_parameter("ukf_config"));
  EXPECT_EQ(node->filter(), nullptr);

  EXPECT_EQ(node->configure().id(), StateId::PRIMARY_STATE_INACTIVE);
  EXPECT_TRUE(node->has_parameter("ukf_config"));
  EXPECT_TRUE(node->has_parameter("publish_rate"));
  ASSERT_NE(node->filter(), nullptr);
  EXPECT_EQ(settled([&] { return listeners(); }, 0u), 0u);
  EXPECT_EQ(send(1), 0u);

  EXPECT_EQ(node->activate().id(), StateId::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(settled([&] { return listeners(); }, 1u), 1u);
  EXPECT_EQ(send(2), 1u);
  EXPECT_EQ(node->input_counts("encoder_vel").fused, 1u);

  // Deactivated, it hears nothing and keeps its estimate; activated again, it goes on from it.
  EXPECT_EQ(node->deactivate().id(), StateId::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(settled([&] { return listeners(); }, 0u), 0u);
  EXPECT_EQ(send(3), 0u);
  EXPECT_EQ(node->activate().id(), StateId::PRIMARY_STATE_ACTIVE);
  settled([&] { return listeners(); }, 1u);
  EXPECT_EQ(send(4), 1u);
  EXPECT_EQ(node->input_counts("encoder_vel").fused, 2u);
  // Moved on from 2 s at about 1 m/s (a filter started afresh would be at 0).
  EXPECT_GT(received.back().pose.pose.position.x, 1.5);

  EXPECT_EQ(node->deactivate().id(), StateId::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->cleanup().id(), StateId::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(node->filter(), nullptr);
  EXPECT_EQ(node->published(), 0u);
  EXPECT_EQ(node->shutdown().id(), StateId::PRIMARY_STATE_FINALIZED);
  EXPECT_EQ(send(5), 0u);
}

TEST_F(ManagedNodeTest, ConfiguredAgainItReadsTheConfigurationFileAgain)
{
  json config = default_config();
  const std::string path = write_config(config, "lifecycle_reread");
  make(options(false, path));
  ASSERT_EQ(node->configure().id(), StateId::PRIMARY_STATE_INACTIVE);
  const auto speed = [&] { return node->filter()->get_state()["Velocity3D"](0); };
  EXPECT_EQ(speed(), 0.0);
  // A new initial speed in the file, read by the next configure only.
  config["initial_state"]["fields"][2]["initial_values"] = {2.5, 0.0, 0.0};
  write_config(config, "lifecycle_reread");
  ASSERT_EQ(node->cleanup().id(), StateId::PRIMARY_STATE_UNCONFIGURED);
  ASSERT_EQ(node->configure().id(), StateId::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(speed(), 2.5);
  ASSERT_EQ(node->activate().id(), StateId::PRIMARY_STATE_ACTIVE);
  settled([&] { return listeners(); }, 1u);
  EXPECT_EQ(send(1), 1u);
}

TEST_F(ManagedNodeTest, AutostartRunsItAsThePlainNodeAndAFailedConfigureSaysWhy)
{
  make(rclcpp::NodeOptions().append_parameter_override("ukf_config",
                                                       std::string(LOCALISATION_DEFAULT_CONFIG)));
  EXPECT_EQ(node->get_current_state().id(), StateId::PRIMARY_STATE_ACTIVE);
  settled([&] { return listeners(); }, 1u);
  EXPECT_EQ(send(1), 1u);
  node.reset();

  // A configuration that cannot be read: the transition fails, the node stays unconfigured and
  // says which file, and it can be configured again.
  make(options(true, "/nonexistent/localisation.json"));
  EXPECT_EQ(node->get_current_state().id(), StateId::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_NE(node->configure_error().find("/nonexistent/localisation.json"), std::string::npos)
    << node->configure_error();
  EXPECT_EQ(node->configure().id(), StateId::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(node->filter(), nullptr);
}
