// localisation_soak [--messages N] [--hostile K] [--fusion [--history S]] [--through-node]
//                   [--no-allocations] [--ros-args ...]
//
// A long soak of the node's core: N encoder messages (default one million) at 50 Hz stamps,
// with K hostile ones (default 400) mixed in at fixed pseudo-random places: NaN and infinite
// twists, stamps going back, jumps of 1e9 s, and equal stamps. With --fusion the node runs the
// fusion configuration with every opt-in feature (IMU and visual-odometry inputs, covariance,
// transform, a fusion delay of 20 ms), and each encoder message is joined by two IMU messages and
// every fifth by a visual-odometry pose; at the hostile places these carry NaN accelerations, a
// zero quaternion, a negative variance or an infinite position. With --history S ("history_length"
// S seconds) every visual-odometry pose is stamped 60 ms before the encoder message it follows,
// beyond the fusion delay: each is fused at its stamp from the history. The messages go to the core
// in-process, as the replay sends them, off the ROS graph; with --through-node they go to the
// whole node through its topics instead (the stand-in's in-process topics; with real ROS 2, the
// current domain's graph). It reports messages per second, resident memory after the first ten
// thousand messages and at the end, the heap allocations per message of each input in the steady
// state, dropped messages and filter restarts, and fails (exit 1) if a published value is not
// finite or the filter's covariance stops being symmetric positive semi-definite.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core.hpp"
#include "core_setup.hpp"
#include "drive_replay.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "node_log.hpp"
#include "tf2/buffer_core.h"
#include "nav_msgs/msg/odometry.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "ukf/DetailedError.hpp"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

// Every heap allocation of the process is counted, so that the node's share per message can be
// reported: what happens from the message's delivery to the published estimate.
namespace
{
std::atomic<long long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace
{

long resident_kib()
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

bool symmetric_psd(const ukf::MatrixX& p)
{
  const double scale = std::max(1.0, p.cwiseAbs().maxCoeff());
  if ((p - p.transpose()).cwiseAbs().maxCoeff() > 1e-12 * scale) {
    return false;
  }
  const Eigen::SelfAdjointEigenSolver<ukf::MatrixX> solver(p, Eigen::EigenvaluesOnly);
  return solver.eigenvalues().minCoeff() >= -1e-9 * scale;
}

constexpr long kMaxMessages = 100000000;

int usage()
{
  std::fprintf(stderr, "usage: localisation_soak [--messages N] [--hostile K] [--fusion "
                       "[--history S]] [--through-node] [--no-allocations] [--ros-args ...]\n"
                       "  --history: history_length S, and visual odometry 60 ms late\n"
                       "  --through-node: the whole node through its topics, not its core\n"
                       "  --no-allocations: fail when the node allocates per message once warm\n"
                       "  1 <= N <= %ld (default 1000000), 0 <= K <= N (default 400)\n",
               kMaxMessages);
  return 2;
}

// A whole, non-negative count, or -1.
long count(const char* text)
{
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  return (end == text || *end != '\0' || errno == ERANGE || v < 0) ? -1 : v;
}

// What the command line asks for.
struct Plan
{
  long messages = 1000000;
  long hostile = 400;
  bool fusion = false;
  bool through_node = false;
  bool no_allocations = false;
  double history = 0.0;  // s; > 0: visual-odometry poses arrive late, fused from the history
};

// Reads the options into `plan`; returns the exit status to stop with, or -1 to go on.
int parse(int argc, char** argv, Plan& plan)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ros-args") {
      break;
    } else if (a == "--messages" || a == "--hostile") {
      const long v = i + 1 < argc ? count(argv[++i]) : -1;
      if (v < 0) {
        std::fprintf(stderr, "localisation_soak: %s needs a whole number >= 0\n", a.c_str());
        return usage();
      }
      (a == "--messages" ? plan.messages : plan.hostile) = v;
    } else if (a == "--fusion") {
      plan.fusion = true;
    } else if (a == "--through-node") {
      plan.through_node = true;
    } else if (a == "--no-allocations") {
      plan.no_allocations = true;
    } else if (a == "--history") {
      char* end = nullptr;
      plan.history = i + 1 < argc ? std::strtod(argv[++i], &end) : -1.0;
      if (end == nullptr || *end != '\0' || !(plan.history > 0.0 && plan.history < 60.0)) {
        std::fprintf(stderr, "localisation_soak: --history needs seconds, above 0 and below 60\n");
        return usage();
      }
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "localisation_soak: unknown argument \"%s\"\n", a.c_str());
      return usage();
    }
  }
  // The upper bound keeps the stamps within a ROS time's 32-bit seconds and the plan in memory.
  if (plan.history > 0.0 && !plan.fusion) {
    std::fprintf(stderr, "localisation_soak: --history needs --fusion (its late messages are the "
                         "visual odometry's)\n");
    return usage();
  }
  if (plan.messages < 1 || plan.messages > kMaxMessages || plan.hostile > plan.messages) {
    std::fprintf(stderr,
                 "localisation_soak: need 1 <= --messages <= %ld and --hostile <= --messages\n",
                 kMaxMessages);
    return usage();
  }
  return -1;
}

// The node's parameters for the soak.
rclcpp::NodeOptions node_options(const Plan& plan)
{
  rclcpp::NodeOptions options;
  options.append_parameter_override(
    "ukf_config", localisation_replay::package_config(plan.fusion ? LOCALISATION_FUSION_CONFIG
                                                                  : LOCALISATION_DEFAULT_CONFIG));
  if (plan.fusion) {
    options.append_parameter_override("imu_topic", std::string("imu"));
    options.append_parameter_override("vo_topic", std::string("vo"));
    options.append_parameter_override("publish_covariance", true);
    options.append_parameter_override("publish_tf", true);
    options.append_parameter_override("fusion_delay", 0.02);
    if (plan.history > 0.0) {
      options.append_parameter_override("history_length", plan.history);
    }
  }
  return options;
}

// Whether an estimate is finite, its covariances included.
bool finite_estimate(const nav_msgs::msg::Odometry& o)
{
  bool finite = localisation_replay::all_finite(o);
  for (std::size_t i = 0; i < 36; ++i) {
    finite = finite && std::isfinite(o.pose.covariance[i]) && std::isfinite(o.twist.covariance[i]);
  }
  return finite;
}

enum Input { kEncoder, kImu, kVo };

// Where the messages go, and what came of them. deliver() hands one message over and counts the
// allocations of what the node does with it while `counting`.
class Target
{
public:
  virtual ~Target() = default;
  virtual void deliver(const geometry_msgs::msg::TwistStamped& m) = 0;
  virtual void deliver(const sensor_msgs::msg::Imu& m) = 0;
  virtual void deliver(const nav_msgs::msg::Odometry& m) = 0;
  virtual void flush() = 0;
  virtual const ukf::Filter& filter() const = 0;
  virtual std::size_t dropped() const = 0;
  virtual std::size_t restarts() const = 0;

  bool counting = false;
  long long allocations[3] = {0, 0, 0};
  long counted[3] = {0, 0, 0};
  long published = 0, non_finite = 0, sent = 0;

protected:
  template <typename Work>
  void measure(Input input, const Work& work)
  {
    ++sent;
    const long long before = g_allocations.load(std::memory_order_relaxed);
    work();
    if (counting) {
      allocations[input] += g_allocations.load(std::memory_order_relaxed) - before;
      ++counted[input];
    }
  }
  void published_one(const nav_msgs::msg::Odometry& o)
  {
    ++published;
    non_finite += finite_estimate(o) ? 0 : 1;
  }
};

// The node's core, in-process and off the graph, as the replay drives it.
class CoreTarget final : public Target, public localisation::Outputs
{
public:
  explicit CoreTarget(const Plan& plan) : _log(rclcpp::get_logger("localisation_node"))
  {
    auto [settings, inputs] = localisation_replay::read_node_parameters(node_options(plan));
    _core = std::make_unique<localisation::Core>(std::move(settings), std::move(inputs), _filter,
                                                 _measurement, _transforms, *this, _log);
    _at[kEncoder] = _core->first_of(localisation::kTwistInput);
    _at[kImu] = _core->first_of(localisation::kImuInput);
    _at[kVo] = _core->first_of(localisation::kVisualOdometryInput);
  }
  void deliver(const geometry_msgs::msg::TwistStamped& m) override { hand(kEncoder, m); }
  void deliver(const sensor_msgs::msg::Imu& m) override { hand(kImu, m); }
  void deliver(const nav_msgs::msg::Odometry& m) override { hand(kVo, m); }
  void flush() override { _core->flush_held(); }
  const ukf::Filter& filter() const override { return _filter; }
  std::size_t dropped() const override { return _core->counts().dropped; }
  std::size_t restarts() const override { return _core->counts().restarts; }

private:
  template <typename Msg>
  void hand(Input input, const Msg& m)
  {
    localisation::Message message(m);  // the node's shell converts it so, before the core
    measure(input, [&] { _core->on_message(_at[input], std::move(message)); });
  }
  void filtered(const nav_msgs::msg::Odometry& o) override { published_one(o); }
  void transform(const geometry_msgs::msg::TransformStamped&) override {}
  void global(const nav_msgs::msg::Odometry&) override {}
  void filtered_fix(const sensor_msgs::msg::NavSatFix&) override {}
  void datum(const sensor_msgs::msg::NavSatFix&) override {}

  ukf::Filter _filter;
  ukf::Measurement _measurement;
  tf2::BufferCore _transforms;
  localisation::NodeLog _log;
  std::unique_ptr<localisation::Core> _core;
  std::size_t _at[3] = {0, 0, 0};
};

// The whole node through its topics: the subscription's delivery, the core and the publishing.
class NodeTarget final : public Target
{
public:
  explicit NodeTarget(const Plan& plan)
    : _node(std::make_shared<ZendrafellLocalisationNode>(node_options(plan))),
      _driver(std::make_shared<rclcpp::Node>("localisation_soak")),
      _encoders(_driver->create_publisher<geometry_msgs::msg::TwistStamped>("encoder_vel", 10)),
      _imus(_driver->create_publisher<sensor_msgs::msg::Imu>("imu", 10)),
      _vos(_driver->create_publisher<nav_msgs::msg::Odometry>("vo", 10)),
      _estimates(_driver->create_subscription<nav_msgs::msg::Odometry>(
        "odometry/filtered", 10, [this](const nav_msgs::msg::Odometry& o) { published_one(o); }))
  {
  }
  void deliver(const geometry_msgs::msg::TwistStamped& m) override { send(kEncoder, *_encoders, m); }
  void deliver(const sensor_msgs::msg::Imu& m) override { send(kImu, *_imus, m); }
  void deliver(const nav_msgs::msg::Odometry& m) override { send(kVo, *_vos, m); }
  void flush() override
  {
    _node->flush_held();
    for (int i = 0; i < 100; ++i) {
      rclcpp::spin_some(_driver);
    }
  }
  const ukf::Filter& filter() const override { return _node->get_filter(); }
  std::size_t dropped() const override { return _node->dropped_messages(); }
  std::size_t restarts() const override { return _node->filter_restarts(); }

private:
  template <typename Publisher, typename Msg>
  void send(Input input, Publisher& publisher, const Msg& m)
  {
    publisher.publish(m);
    measure(input, [&] { rclcpp::spin_some(_node); });
    // With a fusion delay one message may release several; spin_some() takes one at a time.
    for (long before = published - 1; before != published;) {
      before = published;
      rclcpp::spin_some(_driver);
    }
  }

  std::shared_ptr<ZendrafellLocalisationNode> _node;
  std::shared_ptr<rclcpp::Node> _driver;
  rclcpp::Publisher<geometry_msgs::msg::TwistStamped>::SharedPtr _encoders;
  rclcpp::Publisher<sensor_msgs::msg::Imu>::SharedPtr _imus;
  rclcpp::Publisher<nav_msgs::msg::Odometry>::SharedPtr _vos;
  rclcpp::Subscription<nav_msgs::msg::Odometry>::SharedPtr _estimates;
};

// Exactly `hostile` distinct places among `messages`, each with its kind (1 to 5; 0 elsewhere),
// drawn with rejection; when most messages are to be hostile, the ordinary ones are drawn
// instead, so that the draw always ends quickly.
std::vector<char> hostile_places(long messages, long hostile, std::mt19937_64& rng)
{
  std::uniform_int_distribution<long> where(0, messages - 1);
  std::vector<char> kind(static_cast<std::size_t>(messages), 0);
  if (hostile <= messages / 2) {
    for (long k = 0; k < hostile;) {
      char& slot = kind[static_cast<std::size_t>(where(rng))];
      if (slot == 0) {
        slot = static_cast<char>(1 + k++ % 5);
      }
    }
    return kind;
  }
  std::vector<char> ordinary(static_cast<std::size_t>(messages), 0);
  for (long k = 0; k < messages - hostile;) {
    char& slot = ordinary[static_cast<std::size_t>(where(rng))];
    k += slot == 0 ? 1 : 0;
    slot = 1;
  }
  long k = 0;
  for (std::size_t i = 0; i < kind.size(); ++i) {
    kind[i] = ordinary[i] != 0 ? 0 : static_cast<char>(1 + k++ % 5);
  }
  return kind;
}

builtin_interfaces::msg::Time stamp_at(long long ns)
{
  builtin_interfaces::msg::Time time;
  time.sec = static_cast<int32_t>(ns / 1000000000LL);
  time.nanosec = static_cast<uint32_t>(ns % 1000000000LL);
  return time;
}

// The fusion's messages beside encoder message `k` (stamped `ns`, at `t` s of the drive): two IMU
// messages and, every fifth time or at some hostile places, a visual-odometry pose.
void send_fusion(Target& target, long k, long long ns, double t, double speed, double yaw_rate,
                 char hostile_kind, bool late_vo, std::normal_distribution<double>& noise,
                 std::mt19937_64& rng)
{
  const double heading = 0.3 / 0.05 * (1.0 - std::cos(0.05 * t));  // the integrated yaw rate
  for (int half = 0; half < 2; ++half) {
    sensor_msgs::msg::Imu imu;
    imu.header.stamp = stamp_at(ns + half * 10000000LL);
    imu.linear_acceleration.y = speed * yaw_rate + noise(rng);
    imu.linear_acceleration.z = 9.80665 + noise(rng);
    imu.angular_velocity.z = yaw_rate + 0.1 * noise(rng);
    if (half == 1 && hostile_kind == 1) {
      imu.linear_acceleration.x = std::nan("");
    } else if (half == 1 && hostile_kind == 3) {
      imu.angular_velocity_covariance = {-1e-4, 0, 0, 0, 1e-4, 0, 0, 0, 1e-4};
    }
    target.deliver(imu);
  }
  if (k % 5 == 0 || hostile_kind == 2 || hostile_kind == 5) {
    nav_msgs::msg::Odometry vo;
    vo.header.stamp = stamp_at(ns + (late_vo ? -60000000LL : 10000000LL));
    vo.pose.pose.orientation.z = std::sin(heading / 2);
    vo.pose.pose.orientation.w = std::cos(heading / 2);
    if (hostile_kind == 2) {
      vo.pose.pose.orientation.w = vo.pose.pose.orientation.z = 0.0;
    } else if (hostile_kind == 5) {
      vo.pose.pose.position.x = INFINITY;
    }
    target.deliver(vo);
  }
}

// What the soak measured.
struct Figures
{
  double seconds = 0.0;
  long rss_start = -1, rss_end = -1, bad_covariance = 0;
};

// Sends the whole plan to `target`.
Figures soak(const Plan& plan, Target& target)
{
  std::mt19937_64 rng(2026);
  const std::vector<char> kind = hostile_places(plan.messages, plan.hostile, rng);
  std::normal_distribution<double> noise(0.0, 0.03);
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  // Stamps start at 1e9 s; each jump moves them 1e9 s forward, the next one back again (a ROS
  // stamp's seconds are 32-bit), and the drive goes on from there after the restart.
  const long long t0_ns = 1000000000LL * 1000000000LL;
  long long offset_ns = 0;
  long long jump_ns = 1000000000LL * 1000000000LL;
  for (long k = 0; k < plan.messages; ++k) {
    long long ns = t0_ns + offset_ns + static_cast<long long>(k) * 20000000LL;
    const double t = 0.02 * static_cast<double>(k);
    double speed = 1.2 + 0.5 * std::sin(0.01 * t) + noise(rng);
    double yaw_rate = 0.3 * std::sin(0.05 * t) + 0.1 * noise(rng);
    const char hostile_kind = kind[static_cast<std::size_t>(k)];
    if (hostile_kind == 1) {
      speed = std::nan("");
    } else if (hostile_kind == 2) {
      yaw_rate = -INFINITY;
    } else if (hostile_kind == 3) {
      ns -= 5000000000LL;  // five seconds back
    } else if (hostile_kind == 4) {
      offset_ns += jump_ns;
      ns += jump_ns;
      jump_ns = -jump_ns;
    } else if (hostile_kind == 5) {
      ns -= 20000000LL;  // the previous message's stamp again
    }
    geometry_msgs::msg::TwistStamped m;
    m.header.stamp = stamp_at(ns);
    m.twist.linear.x = speed;
    m.twist.angular.z = yaw_rate;
    // Counted: well-formed messages after a warm-up, and not within three steps of a hostile one:
    // a time jump restarts the filter, whose first update (held back by the fusion delay into
    // the next step) sizes its scratch space.
    target.counting = k >= 1000;
    for (long back = 0; back <= 3; ++back) {
      target.counting = target.counting && kind[static_cast<std::size_t>(k - back)] == 0;
    }
    target.deliver(m);
    if (plan.fusion) {
      send_fusion(target, k, ns, t, speed, yaw_rate, hostile_kind, plan.history > 0.0, noise, rng);
    }
    if (k + 1 == 10000) {
      f.rss_start = resident_kib();
    }
    if ((k + 1) % 1000 == 0 && !symmetric_psd(target.filter().get_covar())) {
      ++f.bad_covariance;
    }
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.rss_end = resident_kib();
  target.flush();
  return f;
}

// Prints the figures; returns the exit status.
int report(const Plan& plan, const Target& target, const Figures& f)
{
  std::printf("messages: %ld sent (%ld encoder messages, %ld of them hostile), %ld published, %zu "
              "dropped, %zu filter restarts (%s)\n",
              target.sent, plan.messages, plan.hostile, target.published, target.dropped(),
              target.restarts(),
              plan.through_node ? "through the node's topics" : "the node's core, in-process");
  std::printf("speed: %.0f messages per second (%.1f s)\n", target.sent / f.seconds, f.seconds);
  if (f.rss_start > 0) {
    std::printf("resident memory: %ld KiB after 10000 messages, %ld KiB at the end (%+.2f %%)\n",
                f.rss_start, f.rss_end, 100.0 * (f.rss_end - f.rss_start) / f.rss_start);
  } else {
    std::printf("resident memory: %ld KiB at the end (fewer than 10000 messages)\n", f.rss_end);
  }
  std::printf("allocations per message in the node (steady state):");
  const char* names[3] = {"encoder", "imu", "vo"};
  long long allocations = 0;
  for (int i = 0; i < 3; ++i) {
    allocations += target.allocations[i];
    if (target.counted[i] > 0) {
      std::printf(" %s %.2f (%lld in %ld)", names[i],
                  static_cast<double>(target.allocations[i]) /
                    static_cast<double>(target.counted[i]),
                  target.allocations[i], target.counted[i]);
    }
  }
  std::printf("\n");
  std::printf("non-finite published values: %ld; covariance checks failed: %ld\n",
              target.non_finite, f.bad_covariance);
  const bool allocations_ok = !plan.no_allocations || allocations == 0;
  return (target.non_finite == 0 && f.bad_covariance == 0 && allocations_ok) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
  Plan plan;
  if (const int status = parse(argc, argv, plan); status >= 0) {
    return status;
  }
  if (!localisation_replay::init_ros(argc, argv, "localisation_soak")) {
    return 2;
  }
  rclcpp::get_logger("localisation_node").set_level(rclcpp::Logger::Level::Error);
  int status = 1;
  try {
    std::unique_ptr<Target> target;
    if (plan.through_node) {
      target = std::make_unique<NodeTarget>(plan);
    } else {
      target = std::make_unique<CoreTarget>(plan);
    }
    const Figures figures = soak(plan, *target);
    status = report(plan, *target, figures);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "localisation_soak: %s\n", ukf::message_with_detail(e).c_str());
  }
  rclcpp::shutdown();
  return status;
}
