// Running the node's core over a drive, in-process: each row handed to its input as the message
// the node would have received, every estimate and the filter's record of each update collected.
// Nothing goes on the ROS graph.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <queue>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_setup.hpp"
#include "drive_common.hpp"
#include "drive_messages.hpp"
#include "drive_records.hpp"
#include "drive_replay.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"
#include "core.hpp"
#include "node_log.hpp"
#include "parameters.hpp"
#include "self_checks.hpp"
#include "tf2/buffer_core.h"
#include "ukf/helpers.hpp"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation_replay
{

using namespace detail;

namespace
{

// What the core publishes, kept in the result: the estimates on "odometry/filtered" and
// "odometry/global", and the datum.
class Collected final : public localisation::Outputs
{
public:
  Collected(Result& result, const ukf::Filter& filter) : _result(result), _filter(filter) {}
  void filtered(const nav_msgs::msg::Odometry& odometry) override
  {
    keep(_result.odometry, odometry, _filtered_at, nullptr);
  }
  void transform(const geometry_msgs::msg::TransformStamped&) override {}
  void global(const nav_msgs::msg::Odometry& odometry) override
  {
    // The map frame's estimates, each with the filter's horizontal covariance.
    keep(_result.global, odometry, _global_at, &_result.global_covariance);
  }
  void filtered_fix(const sensor_msgs::msg::NavSatFix&) override {}
  void datum(const sensor_msgs::msg::NavSatFix& datum) override
  {
    _result.has_datum = true;
    _result.datum = {datum.latitude, datum.longitude, datum.altitude};
  }

private:
  using Stamp = std::pair<int32_t, uint32_t>;
  static Stamp stamp(const nav_msgs::msg::Odometry& o)
  {
    return {o.header.stamp.sec, o.header.stamp.nanosec};
  }

  // The filter's covariance of the horizontal position, row-major.
  std::array<double, 4> horizontal_covariance() const
  {
    const auto p = static_cast<Eigen::Index>(_filter.state().field("Position3D").get_index());
    const auto c = _filter.covar().block<2, 2>(p, p);
    return {c(0, 0), c(0, 1), c(1, 0), c(1, 1)};
  }

  // Estimates come in stamp order, except those the node publishes again after fusing a late
  // message at its stamp ("publish_rewound"): each takes the place of the one published for its
  // stamp before (or goes in among them), so that the evaluation reads the node's latest estimate
  // of each stamp, in stamp order. `at` is where the estimates published again have reached.
  void keep(std::vector<nav_msgs::msg::Odometry>& kept, const nav_msgs::msg::Odometry& o,
            std::size_t& at, std::vector<std::array<double, 4>>* covariances)
  {
    if (at >= kept.size() && (kept.empty() || !(stamp(o) < stamp(kept.back())))) {
      kept.push_back(o);
      if (covariances) {
        covariances->push_back(horizontal_covariance());
      }
      at = kept.size();
      return;
    }
    if (at >= kept.size() || at == 0 || stamp(o) < stamp(kept[at - 1])) {
      // A rewind begins: from the first estimate not before its stamp.
      at = static_cast<std::size_t>(
        std::partition_point(kept.begin(), kept.end(),
                             [&](const nav_msgs::msg::Odometry& k) { return stamp(k) < stamp(o); }) -
        kept.begin());
    }
    while (at < kept.size() && stamp(kept[at]) < stamp(o)) {
      ++at;
    }
    if (at < kept.size() && stamp(kept[at]) == stamp(o)) {
      kept[at] = o;
      if (covariances) {
        (*covariances)[at] = horizontal_covariance();
      }
    } else {
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), o);
      if (covariances) {
        covariances->insert(covariances->begin() + static_cast<std::ptrdiff_t>(at),
                            horizontal_covariance());
      }
    }
    ++at;
  }

  Result& _result;
  const ukf::Filter& _filter;
  std::size_t _filtered_at = 0, _global_at = 0;
};

// Whether a fix at `t` seconds after the first falls in an OFF window of the outages.
bool withheld_at(double t, const Options& o)
{
  if (!(o.navsat_on > 0.0 && o.navsat_off > 0.0)) {
    return false;
  }
  return std::fmod(t, o.navsat_on + o.navsat_off) >= o.navsat_on;
}

// The node's parameters for a replay of `rows`: the configuration, then the inputs the rows
// need (by name where they name them, else the node's topic parameters) unless the user's
// "inputs" gives them, then the user's own.
rclcpp::NodeOptions node_options(const std::vector<DriveRow>& rows, const Sensors& sensors,
                                 const std::string& config_path, const Options& extra, bool named)
{
  rclcpp::NodeOptions options;
  options.append_parameter_override("ukf_config", config_path);
  if (named && !extra.node_inputs) {
    // One input per name the rows give, of the row's type, on the topic of its name, filling the
    // configuration's sensor of that name where there is one.
    const ukf::json config = ukf::config::load_file(config_path);
    std::vector<std::string> names;
    for (const DriveRow& r : rows) {
      const std::string name = input_of(r);
      if (!sensors.has(r.sensor) || std::find(names.begin(), names.end(), name) != names.end()) {
        continue;
      }
      names.push_back(name);
      options.append_parameter_override(name + ".type", kInputTypes[static_cast<int>(r.sensor)]);
      options.append_parameter_override(name + ".topic", name);
      if (has_sensor(config, name)) {
        options.append_parameter_override(name + ".sensor", name);
      }
    }
    options.append_parameter_override("inputs", names);
  } else if (!extra.node_inputs) {
    if (sensors.imu) {
      options.append_parameter_override("imu_topic", "imu");
    }
    if (sensors.vo) {
      options.append_parameter_override("vo_topic", "vo");
    }
    if (sensors.wheel_odom) {
      options.append_parameter_override("wheel_odom_topic", "wheel_odom");
    }
  }
  for (const auto& [name, value] : extra.parameters) {
    options.append_parameter_override(name, value);
  }
  for (const auto& [name, value] : extra.decimal_parameters) {
    options.append_parameter_override(name, value);
  }
  for (const auto& [name, value] : extra.flag_parameters) {
    options.append_parameter_override(name, value);
  }
  return options;
}

// Each row's arrival delay: its input's, by name, else its sensor's (--arrival-delay); throws
// naming a name that is neither.
std::vector<double> arrival_delays(const localisation::Core& core, const std::vector<DriveRow>& rows,
                                   const Sensors& sensors, const Routes& routes,
                                   const Options& extra)
{
  std::vector<double> delays(rows.size(), 0.0);
  if (extra.arrival_delays.empty()) {
    return delays;
  }
  std::vector<std::string> names;
  for (const auto& input : core.inputs()) {
    names.push_back(input->setup.name);
  }
  for (const auto& [name, delay] : extra.arrival_delays) {
    const bool sensor = std::find(std::begin(kSensorNames), std::end(kSensorNames), name) !=
                        std::end(kSensorNames);
    if (!sensor && std::find(names.begin(), names.end(), name) == names.end()) {
      const auto listed = [](const auto& words) {
        std::string text;
        for (const auto& w : words) {
          text += (text.empty() ? "" : ", ") + std::string(w);
        }
        return text;
      };
      throw std::invalid_argument("--arrival-delay: no input or sensor named \"" + name +
                                  "\" (the node's inputs: " + listed(names) +
                                  "; the sensors: " + listed(kSensorNames) + ")");
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!sensors.has(rows[i].sensor)) {
      continue;
    }
    const std::string& input = names[routes.of(rows[i])];
    for (const auto& [name, delay] : extra.arrival_delays) {
      if (name == input) {
        delays[i] = delay;  // an input's own delay before its sensor's
        break;
      }
      if (name == kSensorNames[static_cast<int>(rows[i].sensor)]) {
        delays[i] = delay;
      }
    }
  }
  return delays;
}

// Hands every row to the core as the node would have received it, with the recorded transforms
// in among them and the fixes of the outages' OFF windows withheld; records each update. A row
// with an arrival delay reaches the core that long after its stamp, among the rows of that time.
void feed(localisation::Core& core, tf2::BufferCore& transforms, const std::vector<DriveRow>& rows,
          const Sensors& sensors, const Routes& routes, const Options& extra,
          const std::function<void(std::size_t, std::size_t)>& progress, Result& result,
          Smoothing* smoothing)
{
  std::size_t next_transform = 0;
  std::map<int, std::pair<double, double>> bounds;
  std::chrono::steady_clock::duration busy{};
  double first_fix = std::numeric_limits<double>::quiet_NaN();
  bool in_window = false;
  const std::vector<double> delays = arrival_delays(core, rows, sensors, routes, extra);
  // Rows on their way: (arrival, row), the earliest first.
  using Arrival = std::pair<double, std::size_t>;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<Arrival>> on_the_way;
  const DriveRow* fusing = nullptr;
  // The self-checks read once a second of the drive, as /diagnostics reads them.
  double next_check = -std::numeric_limits<double>::infinity();
  std::size_t check_samples = 0;
  std::map<std::string, std::size_t> warned;
  core.on_update([&](std::size_t, const localisation::Message& message) {
    // Outside the timed part: the consistency figures copy the filter's record of the update.
    const auto paused = std::chrono::steady_clock::now();
    record_consistency(result, core.filter(), *fusing, bounds);
    if (smoothing != nullptr) {
      smoothing->record(core.filter(), localisation::stamp_of(message), fusing);
    }
    const double t = fusing->sec + 1e-9 * fusing->nanosec;
    if (t >= next_check) {
      next_check = t + 1.0;
      ++check_samples;
      for (const localisation::CheckReport& c : core.checks().reports()) {
        warned[c.name] += c.warn ? 1 : 0;
      }
    }
    busy -= std::chrono::steady_clock::now() - paused;
  });
  const auto send = [&](std::size_t i) {
    const DriveRow& row = rows[i];
    fusing = &row;
    const auto start = std::chrono::steady_clock::now();
    core.on_message(routes.of(row), message_of(row));
    busy += std::chrono::steady_clock::now() - start;
    ++result.sent[static_cast<std::size_t>(row.sensor)];
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rclcpp::ok()) {  // SIGINT: stop here and keep what was replayed
      result.interrupted = true;
      result.rows.resize(i);
      break;
    }
    const DriveRow& row = rows[i];
    // Recorded transforms go in among the rows, each before the first row not stamped before it.
    while (next_transform < extra.transforms.size() &&
           std::make_pair(extra.transforms[next_transform].header.stamp.sec,
                          extra.transforms[next_transform].header.stamp.nanosec) <=
             std::make_pair(row.sec, row.nanosec)) {
      transforms.setTransform(extra.transforms[next_transform++], "localisation_replay", false);
    }
    if (sensors.has(row.sensor) && row.sensor == Sensor::navsat && row.gnss_status >= 0) {
      // The outage test: fixes in an OFF window are withheld, and kept to measure against.
      const double t = seconds(row.sec, row.nanosec);
      if (std::isnan(first_fix)) {
        first_fix = t;
      }
      const bool off = withheld_at(t - first_fix, extra);
      if (off) {
        if (!in_window) {
          result.window_ends.push_back(i);
        }
        result.window_ends.back() = i;
        result.withheld_rows.push_back(i);
        ++result.withheld;
      }
      in_window = off;
      if (off) {
        continue;
      }
    }
    if (sensors.has(row.sensor)) {
      const double t = seconds(row.sec, row.nanosec);
      on_the_way.push({t + delays[i], i});
      while (!on_the_way.empty() && on_the_way.top().first <= t) {
        send(on_the_way.top().second);
        on_the_way.pop();
      }
    }
    if (progress && (i + 1) % 250 == 0) {
      progress(i + 1, rows.size());
    }
  }
  for (; !result.interrupted && !on_the_way.empty(); on_the_way.pop()) {
    send(on_the_way.top().second);
  }
  core.on_update(nullptr);
  result.wall_seconds = std::chrono::duration<double>(busy).count();
  for (const auto& [name, n] : warned) {
    result.warned_shares[name] = static_cast<double>(n) / static_cast<double>(check_samples);
  }
}

// The core's counts, as the summaries give them.
void tally(const localisation::Core& core, Result& result)
{
  result.dropped = core.counts().dropped;
  result.restarts = core.counts().restarts;
  // The node's own topic parameters' inputs; a fix's are in the per-input counts.
  const localisation::InputKind* kinds[] = {&localisation::kTwistInput, &localisation::kImuInput,
                                            &localisation::kVisualOdometryInput,
                                            &localisation::kWheelOdometryInput};
  for (std::size_t k = 0; k < static_cast<std::size_t>(Sensor::navsat); ++k) {
    const std::size_t at = core.first_of(*kinds[k]);
    result.untransformable[k] =
      at < core.inputs().size() ? core.inputs()[at]->counts.untransformable : 0;
  }
  for (const localisation::CheckReport& c : core.checks().reports()) {
    const auto w = result.warned_shares.find(c.name);
    result.checks.push_back(
      {c.name, c.warn, c.message, w == result.warned_shares.end() ? 0.0 : w->second});
  }
  for (const localisation::CheckReport& c : localisation::bound_reports(core.filter().get_state())) {
    result.checks.push_back({c.name, c.warn, c.message});
  }
  for (const auto& input : core.inputs()) {
    const localisation::InputCounts& c = input->counts;
    InputTally& t = result.input_counts[input->setup.name];
    t.type = input->setup.kind->type;
    t.received = c.received;
    t.fused = c.fused - c.gated;
    t.gated = c.gated;
    t.reweighted = c.reweighted;
    t.fused_late = c.fused_late;
    t.aligning = c.aligning;
    t.late = c.late;
    t.untransformable = c.untransformable;
    t.no_fix = c.no_fix;
    t.unusable = c.dropped - c.late - c.untransformable - c.no_fix;
    const std::size_t accounted = c.fused + c.aligning + c.dropped;
    t.held = c.received > accounted ? c.received - accounted : 0;
  }
}

}  // namespace

std::pair<localisation::Settings, std::vector<localisation::InputSpec>> read_node_parameters(
  rclcpp::NodeOptions options)
{
  options.start_parameter_services(false).start_parameter_event_publisher(false).enable_rosout(
    false);
  auto parameters = std::make_shared<rclcpp::Node>("localisation_node", options);
  localisation::Settings settings =
    localisation::read_settings(*parameters, "", "the replay always gives ukf_config");
  std::vector<localisation::InputSpec> inputs = localisation::read_inputs(*parameters, settings);
  return {std::move(settings), std::move(inputs)};
}

Result replay(const std::vector<DriveRow>& rows, const std::string& config_path,
              const std::function<void(std::size_t, std::size_t)>& progress,
              std::optional<Sensors> chosen, const Options& extra)
{
  const Sensors sensors = chosen ? *chosen : sensors_in(rows);
  Result result;
  result.rows = rows;
  result.sensors = sensors;
  // Rows that name their input, and fixes (which only "inputs" takes), go to inputs by name.
  const bool named = std::any_of(rows.begin(), rows.end(), [&sensors](const DriveRow& r) {
    return sensors.has(r.sensor) && (!r.input.empty() || r.sensor == Sensor::navsat);
  });
  auto [settings, inputs] =
    read_node_parameters(node_options(rows, sensors, config_path, extra, named));

  // The core in-process: its transforms from the options, its estimates kept.
  tf2::BufferCore transforms;
  ukf::Filter filter;
  ukf::Measurement measurement;
  Collected collected(result, filter);
  localisation::NodeLog log(rclcpp::get_logger("localisation_node"));
  localisation::Core core(std::move(settings), std::move(inputs), filter, measurement, transforms,
                          collected, log);
  result.extra_state_columns = extra_state_columns(core.filter().state());
  // The robot's fixed transforms first, known to the core before any row.
  for (const auto& t : extra.static_transforms) {
    transforms.setTransform(t, "localisation_replay", true);
  }
  std::unique_ptr<Smoothing> smoothing;
  if (extra.smooth) {
    smoothing = std::make_unique<Smoothing>(config_path);
    core.keep_cross_covariance();
  }
  feed(core, transforms, rows, sensors, Routes(core, named || extra.node_inputs), extra, progress,
       result, smoothing.get());
  if (!result.interrupted && core.held() > 0) {
    core.flush_held();  // the end of the recording: what "fusion_delay" still holds
  }
  tally(core, result);
  if (smoothing) {
    result.smoothed = smoothed_result(result, *smoothing);
    evaluate(*result.smoothed, extra);
  }
  evaluate(result, extra);
  return result;
}

std::vector<InputTopic> node_input_topics(const std::string& config_path,
                                          const std::vector<std::string>& ros_args)
{
  std::vector<const char*> argv = {"localisation_replay"};
  for (const std::string& a : ros_args) {
    argv.push_back(a.c_str());
  }
  rclcpp::init(static_cast<int>(argv.size()), argv.data());
  std::vector<InputTopic> topics;
  try {
    rclcpp::NodeOptions options;
    options.append_parameter_override("ukf_config", config_path);
    for (const localisation::InputSpec& setup : read_node_parameters(options).second) {
      topics.push_back({setup.name, setup.kind->type, setup.topic});
    }
  } catch (...) {
    rclcpp::shutdown();
    throw;
  }
  rclcpp::shutdown();
  return topics;
}

bool init_ros(int argc, char** argv, const char* tool)
{
  try {
    rclcpp::init(argc, argv);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s (its own options go before --ros-args)\n", tool, e.what());
    return false;
  }
}

}  // namespace localisation_replay
