// The node: wires the parameters, the inputs, the frames, the time ordering, the diagnostics and
// the publisher together, and runs one filter update per message.
#include "zendrafell_localisation/zendrafell_localisation.hpp"

#include <cmath>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "diagnostics.hpp"
#include "frames.hpp"
#include "input_state.hpp"
#include "inputs.hpp"
#include "map_frame.hpp"
#include "parameters.hpp"
#include "publishing.hpp"
#include "self_checks.hpp"
#include "time_ordering.hpp"
#include "ukf/helpers.hpp"
#include "ukf/sensors/encoders.hpp"

namespace localisation
{

// Hands the inputs' messages to the node.
class Router final : public Sink
{
public:
  explicit Router(ZendrafellLocalisationNode& node) : _node(node) {}
  void on_message(std::size_t input, Message&& message) override
  {
    HeldMessage held{input, std::move(message)};
    _node.on_message(std::move(held));
  }

private:
  ZendrafellLocalisationNode& _node;
};

}  // namespace localisation

namespace
{

using localisation::HeldMessage;
using localisation::InputState;

}  // namespace

ZendrafellLocalisationNode::ZendrafellLocalisationNode(const rclcpp::NodeOptions& options)
  : rclcpp::Node("localisation_node", options)
{
  // The default configuration: the installed one, found through the ament index, else the
  // source tree's. A node given "ukf_config" needs neither.
  std::string share_directory, index_error;
  try {
    share_directory = ament_index_cpp::get_package_share_directory("localization_pkg");
  } catch (const std::exception& e) {
    index_error = e.what();
  }
  std::string default_config = default_config_path(LOCALISATION_DEFAULT_CONFIG, share_directory);
  if (!std::ifstream(default_config).good()) {
    if (index_error.empty()) {
      index_error = "no readable file at " + default_config;
    }
    default_config.clear();
  }
  _settings = std::make_unique<localisation::Settings>(
    localisation::read_settings(*this, default_config, index_error));
  const localisation::Settings& settings = *_settings;
  for (localisation::InputSpec& setup : localisation::read_inputs(*this, settings)) {
    _inputs.push_back(std::make_unique<InputState>());
    _inputs.back()->setup = std::move(setup);
  }
  // A GNSS input puts the filter in the map frame; an IMU's absolute yaw then gives its heading.
  for (const auto& input : _inputs) {
    if (input->setup.kind == &localisation::kNavSatInput && !_map) {
      _map = std::make_unique<localisation::MapFrame>(*this, settings);
    }
  }
  for (const auto& input : _inputs) {
    localisation::InputSpec& setup = input->setup;
    if (_map && setup.kind == &localisation::kNavSatInput) {
      setup.georeference = &_map->georeference();
    }
    if (_map && setup.kind == &localisation::kImuInput &&
        setup.imu_orientation == localisation::ImuOrientation::all) {
      setup.yaw_offset = -settings.magnetic_declination;
    }
  }
  RCLCPP_INFO(this->get_logger(), "Config used for UKF: %s", settings.config_path.c_str());
  if (!default_config.empty() && settings.config_path == default_config) {
    RCLCPP_INFO(this->get_logger(), "ukf_config not given: %s",
                default_config == LOCALISATION_DEFAULT_CONFIG
                  ? "the source tree's configuration, as the package is not installed"
                  : "the installed package's configuration");
  }

  _config = ukf::config::load_file(settings.config_path);
  // A key no reader knows is most likely a typo that silently leaves a default in place.
  const std::vector<std::string> unknown = ukf::config::unknown_keys(_config);
  for (const std::string& message : unknown) {
    RCLCPP_WARN(this->get_logger(), "%s: %s", settings.config_path.c_str(), message.c_str());
  }
  if (settings.strict_config && !unknown.empty()) {
    throw std::runtime_error(
      "Invalid config: " + settings.config_path + ": " + unknown.front() +
      (unknown.size() > 1 ? " (and " + std::to_string(unknown.size() - 1) + " more unknown keys)"
                          : std::string()) +
      "; strict_config refuses unknown keys");
  }
  _ukf = ukf::Filter(_config);
  check_configuration();

  _publisher = std::make_unique<localisation::StatePublisher>(
    *this, settings.odom_frame, settings.base_link_frame, settings.publish_covariance,
    settings.publish_tf);
  // Only inputs whose messages may be in other frames need the transforms.
  bool listen = false;
  for (const auto& input : _inputs) {
    listen = listen || input->setup.kind != &localisation::kTwistInput;
  }
  _frames = std::make_unique<localisation::Frames>(*this, settings.odom_frame,
                                                   settings.base_link_frame, listen);
  _ordering = std::make_unique<localisation::TimeOrdering>(
    settings.fusion_delay, settings.max_time_jump, [this](HeldMessage& held) { fuse(held); });
  _counts = std::make_unique<localisation::FilterCounts>();
  {
    std::vector<std::string> labels;
    std::vector<localisation::SelfChecks::Role> roles;
    for (const auto& input : _inputs) {
      const localisation::InputKind* kind = input->setup.kind;
      labels.push_back(input->setup.label);
      roles.push_back(kind == &localisation::kImuInput ? localisation::SelfChecks::Role::imu
                      : kind == &localisation::kTwistInput ||
                          kind == &localisation::kWheelOdometryInput
                        ? localisation::SelfChecks::Role::wheels
                      : kind == &localisation::kNavSatInput ? localisation::SelfChecks::Role::navsat
                                                            : localisation::SelfChecks::Role::other);
    }
    _checks = std::make_unique<localisation::SelfChecks>(settings.checks, labels, roles);
    const ukf::Measurement sensors = _ukf.get_empty_measurement();
    for (std::size_t i = 0; i < _inputs.size(); ++i) {
      const auto* wheels =
        roles[i] == localisation::SelfChecks::Role::wheels
          ? dynamic_cast<const ukf::Encoders*>(&sensors.get_sensor(_inputs[i]->setup.sensor))
          : nullptr;
      if (wheels && !wheels->get_state_yaw_rate_scale_field().empty()) {
        _checks->yaw_rate_scaled(i);
      }
      if (wheels && !wheels->get_state_speed_scale_field().empty()) {
        _checks->speed_scaled(i);
      }
    }
  }
  _router = std::make_unique<localisation::Router>(*this);
  subscribe();
  // The message RViz's "2D Pose Estimate" publishes on "initialpose": remap that topic here.
  _set_pose_subscription = this->create_subscription<geometry_msgs::msg::PoseWithCovarianceStamped>(
    "set_pose", 10, [this](const geometry_msgs::msg::PoseWithCovarianceStamped& msg) {
      const std::string refused = set_pose(msg);
      if (!refused.empty()) {
        RCLCPP_WARN(this->get_logger(), "Refused set_pose: %s", refused.c_str());
      }
    });
  _diagnostics = std::make_unique<localisation::Diagnostics>(*this, settings.thresholds, _inputs,
                                                             _ukf, *_counts, *_checks);
  if (_map) {
    _diagnostics->updater().add("map frame",
                                [this](diagnostic_updater::DiagnosticStatusWrapper& status) {
                                  _map->status(status);
                                });
  }
  _reset_service = this->create_service<std_srvs::srv::Trigger>(
    "reset", [this](const std::shared_ptr<std_srvs::srv::Trigger::Request>,
                    std::shared_ptr<std_srvs::srv::Trigger::Response> response) {
      response->message = reset();
      response->success = true;
    });
}

ZendrafellLocalisationNode::~ZendrafellLocalisationNode() = default;

void ZendrafellLocalisationNode::subscribe()
{
  for (std::size_t i = 0; i < _inputs.size(); ++i) {
    const localisation::InputSpec& setup = _inputs[i]->setup;
    const std::size_t depth = setup.kind->queue_depth;
    // Reliable by default, as a base controller's publishers are; the sensor-data profile is best
    // effort, which hears reliable and best-effort publishers alike.
    const rclcpp::QoS qos = setup.best_effort
                              ? rclcpp::QoS(rclcpp::SensorDataQoS().keep_last(depth))
                              : rclcpp::QoS(depth);
    try {
      _inputs[i]->subscription = setup.kind->subscribe(*this, setup, qos, *_router, i);
    } catch (const std::exception& e) {
      throw std::invalid_argument("parameter '" + setup.name + (setup.listed ? ".topic" : "") +
                                  "': " + e.what());
    }
  }
}

std::size_t ZendrafellLocalisationNode::legacy_index(Input input) const
{
  const localisation::InputKind* kinds[] = {&localisation::kTwistInput, &localisation::kImuInput,
                                            &localisation::kVisualOdometryInput,
                                            &localisation::kWheelOdometryInput};
  for (std::size_t i = 0; i < _inputs.size(); ++i) {
    if (_inputs[i]->setup.kind == kinds[static_cast<int>(input)]) {
      return i;
    }
  }
  return _inputs.size();
}

// Each handler of the node's own inputs hands its message to the input of its type; without
// one it only counts and logs.
template <typename Msg>
void ZendrafellLocalisationNode::own_handler(Input input, const Msg& msg, int& counter,
                                             const char* label)
{
  const std::size_t i = legacy_index(input);
  if (i < _inputs.size()) {
    on_message({i, msg});
    return;
  }
  RCLCPP_INFO(this->get_logger(), "Received %s data, counter: %d", label, counter);
  ++counter;
}

void ZendrafellLocalisationNode::encoder_callback(
  std::shared_ptr<geometry_msgs::msg::TwistStamped> msg)
{
  own_handler(Input::encoders, *msg, _enc_counter, "encoder");
}

void ZendrafellLocalisationNode::imu_callback(std::shared_ptr<sensor_msgs::msg::Imu> msg)
{
  own_handler(Input::imu, *msg, _imu_counter, "IMU");
}

void ZendrafellLocalisationNode::vo_callback(std::shared_ptr<nav_msgs::msg::Odometry> msg)
{
  own_handler(Input::vo, *msg, _vo_counter, "visual odometry");
}

void ZendrafellLocalisationNode::wheel_odom_callback(std::shared_ptr<nav_msgs::msg::Odometry> msg)
{
  own_handler(Input::wheel_odom, *msg, _wheel_counter, "wheel odometry");
}

// A message whose content cannot be used is dropped on arrival; the rest are fused at once, or
// held by "fusion_delay" and fused in stamp order.
void ZendrafellLocalisationNode::on_message(HeldMessage&& held)
{
  InputState& input = *_inputs[held.input];
  const localisation::InputSpec& setup = input.setup;
  RCLCPP_INFO(this->get_logger(), "Received %s data, counter: %d", setup.label.c_str(),
              input.counter);
  ++input.counter;
  const double t = get_seconds_from_stamp(localisation::stamp_of(held.message));
  ++input.counts.received;
  input.counts.last_received = localisation::Clock::now();
  if (t == 0.0 && localisation::due(input.counts.unstamped_warned, std::chrono::seconds(5))) {
    RCLCPP_WARN(this->get_logger(),
                "An unstamped %s message (stamp 0): the filter runs on the messages' stamps, and "
                "an unstamped message carries no time (set header.stamp where it is published)",
                setup.label.c_str());
  }
  const std::string slashed = localisation::strip_leading_slashes(held.message);
  if (!slashed.empty() && !input.slash_warned) {
    input.slash_warned = true;
    RCLCPP_WARN(this->get_logger(),
                "The %s messages name the frame \"%s\" with ROS 1's leading '/', which tf2 "
                "refuses: it is used without it (said once per input)",
                setup.label.c_str(), slashed.c_str());
  }
  // The node never dies on a message: whatever goes wrong drops that message only.
  try {
    setup.kind->check(held.message, setup);
    if (setup.kind->to_base(held.message, *_frames)) {
      setup.kind->check(held.message, setup);  // what the transform made of it
    }
    if (const auto* fix = std::get_if<localisation::GnssFix>(&held.message)) {
      // The first usable fix settles the datum before anything else reads it.
      _map->on_fix_arrival(*fix);
    }
  } catch (const localisation::Untransformable& e) {
    std::string reason = e.what();
    if (input.counts.fused == 0) {
      // Nothing of this input has reached the filter: most often the vehicle's frame has another
      // name than base_link_frame, so that no transform could ever be found.
      const std::string frame = std::visit(
        [](const auto& msg) { return std::string(msg.header.frame_id); }, held.message);
      reason += "; none of this input's messages has been fused: if \"" + frame +
                "\" is the vehicle's own frame, set the parameter base_link_frame to it (it is \"" +
                _settings->base_link_frame +
                "\"); otherwise publish the transform from it to base_link_frame (a static "
                "transform, or --static-tf in the tools)";
    }
    drop_untransformable(input, t, reason);
    return;
  } catch (const localisation::NoFix& e) {
    // A receiver without a fix sends at its rate until it has one: counted, logged once a second.
    if (count_drop(input, input.counts.no_fix, input.counts.no_fix_warned)) {
      RCLCPP_WARN(this->get_logger(), "Dropped %zu %s messages so far without a fix: %s",
                  input.counts.no_fix, setup.label.c_str(), e.what());
    }
    return;
  } catch (const std::exception& e) {
    drop(input, t, e.what());
    return;
  }
  if (!(_settings->fusion_delay > 0.0)) {
    fuse(held);
    return;
  }
  _ordering->hold(std::move(held));
}

void ZendrafellLocalisationNode::flush_held() { _ordering->flush(); }

void ZendrafellLocalisationNode::fuse(HeldMessage& held)
{
  InputState& input = *_inputs[held.input];
  const builtin_interfaces::msg::Time& stamp = localisation::stamp_of(held.message);
  const double t = get_seconds_from_stamp(stamp);
  try {
    if (_has_last_time) {
      if (std::abs(t - _last_time) > _settings->max_time_jump) {
        RCLCPP_WARN(this->get_logger(),
                    "Time jumped from %.9f s to %.9f s, more than max_time_jump (%g s): "
                    "restarting the filter from its configuration",
                    _last_time, t, _settings->max_time_jump);
        restart_filter();
        ++_counts->restarts;
      } else if (t < _last_time) {
        drop_late(input, t);
        return;
      }
    }
    // One measurement serves every message: the template assigned over it keeps its sensor
    // objects, and the filter copies it into its record the same way.
    _measurement = _ukf.empty_measurement();
    input.setup.kind->fill(held.message, input.setup, _ukf.state(), _measurement, input.scratch);
    if (_map && input.setup.kind == &localisation::kNavSatInput &&
        !_map->take_fix(_ukf, _measurement, input.setup.sensor, input.setup.fuse_altitude)) {
      ++input.counts.aligning;
      return;
    }
    if (_map && input.setup.kind == &localisation::kImuInput &&
        input.setup.imu_orientation == localisation::ImuOrientation::all &&
        !_map->heading_known()) {
      take_imu_heading(input.setup);
    }
    check_message(held, t);
    publish_ticks_before(t);
    _ukf.update(_measurement, t);
    _has_last_time = true;
    _last_time = t;
    _last_stamp = stamp;
    _counts->last_update = localisation::Clock::now();
    ++_counts->updates;
    ++input.counts.fused;
    count_gated(input, t);
    _checks->on_update(held.input, t, _ukf.last_nis(), _ukf.last_nis_entries(),
                       (input.sensor_positions[0] >= 0 && _ukf.last_gated(input.sensor_positions[0])) ||
                         (input.sensor_positions[1] >= 0 && _ukf.last_gated(input.sensor_positions[1])));
    if (_settings->publish_rate > 0.0) {
      publish_tick_at(t, stamp);
    } else {
      publish_ukf_state(stamp);
    }
  } catch (const std::exception& e) {
    drop(input, t, e.what());
  }
}

// What the cross-checks compare: an IMU's specific force and rates, and the wheels' speed and yaw
// rate, all in base_link_frame; a fix's place in the map frame.
void ZendrafellLocalisationNode::check_message(const HeldMessage& held, double t)
{
  if (const auto* imu = std::get_if<sensor_msgs::msg::Imu>(&held.message)) {
    if (imu->angular_velocity_covariance[0] != -1.0) {
      _checks->on_imu(held.input, t, localisation::vector_of(imu->linear_acceleration),
                      localisation::vector_of(imu->angular_velocity));
    }
  } else if (std::holds_alternative<localisation::GnssFix>(held.message)) {
    const InputState& input = *_inputs[held.input];
    const ukf::VectorX& fix = input.scratch.main.data;
    Eigen::Matrix3d noise;
    _measurement.get_sensor(input.setup.sensor).read_noise_into(noise);
    _checks->on_fix(held.input, t, fix(0), fix(1), 0.5 * (noise(0, 0) + noise(1, 1)));
  } else if (const auto* twist = std::get_if<geometry_msgs::msg::TwistStamped>(&held.message)) {
    _checks->on_wheels(held.input, t, twist->twist.linear.x, twist->twist.angular.z);
  } else if (const auto* odometry = std::get_if<nav_msgs::msg::Odometry>(&held.message);
             odometry != nullptr && _inputs[held.input]->setup.kind ==
                                      &localisation::kWheelOdometryInput) {
    _checks->on_wheels(held.input, t, odometry->twist.twist.linear.x,
                       odometry->twist.twist.angular.z);
  }
}

std::vector<ZendrafellLocalisationNode::SelfCheck> ZendrafellLocalisationNode::self_checks() const
{
  std::vector<SelfCheck> out;
  for (const localisation::CheckReport& r : _checks->reports()) {
    out.push_back({r.name, r.warn, r.message});
  }
  return out;
}

// A reading its sensor's gate left out was fused all the same (the update ran); it is counted,
// and the count is logged at most once a second per input.
void ZendrafellLocalisationNode::count_gated(InputState& input, double stamp)
{
  for (const int position : input.sensor_positions) {
    if (position < 0 || !_ukf.last_gated(position)) {
      continue;
    }
    ++input.counts.gated;
    if (localisation::due(input.counts.gated_warned, std::chrono::seconds(1))) {
      RCLCPP_WARN(this->get_logger(),
                  "Left out %zu %s readings so far that fell outside the gate of their sensor: "
                  "the latest, stamped %.9f s, lay %.3g (squared Mahalanobis distance) from the "
                  "estimate",
                  input.counts.gated, input.setup.label.c_str(), stamp,
                  _ukf.last_distance2(position));
    }
    return;
  }
}

void ZendrafellLocalisationNode::drop(InputState& input, double stamp, const std::string& reason)
{
  ++_counts->dropped;
  ++input.counts.dropped;
  RCLCPP_WARN(this->get_logger(), "Dropped %s message stamped %.9f s: %s",
              input.setup.label.c_str(), stamp, reason.c_str());
}

// Counts a message of `input` dropped, in `count` too; true when its warning, throttled to once a
// second by `warned`, is due.
bool ZendrafellLocalisationNode::count_drop(InputState& input, std::size_t& count,
                                            localisation::Clock::time_point& warned)
{
  ++_counts->dropped;
  ++input.counts.dropped;
  ++count;
  return localisation::due(warned, std::chrono::seconds(1));
}

// Sensors at different rates and latencies deliver late messages as a matter of course: they are
// counted, and the count is logged at most once a second per input.
void ZendrafellLocalisationNode::drop_late(InputState& input, double stamp)
{
  if (count_drop(input, input.counts.late, input.counts.late_warned)) {
    RCLCPP_WARN(this->get_logger(),
                "Dropped %zu late %s messages so far: the latest was stamped %.9f s, %.9f s "
                "before the latest update",
                input.counts.late, input.setup.label.c_str(), stamp, _last_time - stamp);
  }
}

// Frames that cannot be transformed tend to come in streams (a transform not published yet, a
// typo in a frame id): counted, and logged at most once a second per input.
void ZendrafellLocalisationNode::drop_untransformable(InputState& input, double stamp,
                                                      const std::string& reason)
{
  if (count_drop(input, input.counts.untransformable, input.counts.untransformable_warned)) {
    RCLCPP_WARN(this->get_logger(),
                "Dropped %zu %s messages so far that could not be put in the node's frames: the "
                "latest, stamped %.9f s, has %s",
                input.counts.untransformable, input.setup.label.c_str(), stamp, reason.c_str());
  }
}

// An IMU's absolute yaw gives the map's heading: the filter's yaw is put at the reading's before
// it is fused (a reading without its yaw measured gives none).
void ZendrafellLocalisationNode::take_imu_heading(const localisation::InputSpec& setup)
{
  const ukf::Measurement& z = _measurement;
  for (int i = 0; i < static_cast<int>(z.number_of_sensors()); ++i) {
    const ukf::ISensor& sensor = z.get_sensor(i);
    if (sensor.has_name(setup.orientation_sensor) && sensor.is_populated() &&
        z.sensor_entry_is_measured(i, 2)) {
      _map->take_heading(_ukf, sensor.get_vector()(2), sensor.get_noise()(2, 2),
                         "the yaw of " + setup.label);
      return;
    }
  }
}

// With "publish_rate", estimates go out at the multiples k / rate of the stamps' clock: every tick
// before a message's stamp is the filter's prediction to it, committing nothing, so that the
// message is still fused in order; a tick at the stamp itself is the updated estimate.
void ZendrafellLocalisationNode::publish_ticks_before(double t)
{
  if (!(_settings->publish_rate > 0.0) || !_has_last_time) {
    return;
  }
  const double rate = _settings->publish_rate;
  for (double tick = static_cast<double>(_next_tick) / rate; tick < t;
       tick = static_cast<double>(++_next_tick) / rate) {
    _ukf.predict(tick, _predicted_x, _predicted_p);
    _predicted.set_vector(_predicted_x);
    builtin_interfaces::msg::Time stamp;
    const double whole = std::floor(tick);
    stamp.sec = static_cast<int32_t>(whole);
    stamp.nanosec = static_cast<uint32_t>(std::min(999999999.0, std::round((tick - whole) * 1e9)));
    publish_estimate(_predicted, _predicted_p, stamp);
  }
}

void ZendrafellLocalisationNode::publish_tick_at(double t,
                                                 const builtin_interfaces::msg::Time& stamp)
{
  const double rate = _settings->publish_rate;
  if (!_ticking) {
    // The first update starts the ticks at the first multiple of the period from its stamp.
    _next_tick = static_cast<int64_t>(std::ceil(t * rate));
    _ticking = true;
    _predicted = _ukf.state();
  }
  if (static_cast<double>(_next_tick) / rate == t) {
    publish_ukf_state(stamp);
    ++_next_tick;
  }
}

void ZendrafellLocalisationNode::restart_filter()
{
  _ukf = ukf::Filter(_config);
  _has_last_time = false;
  _ticking = false;
  if (_map) {
    _map->restart();
  }
}

void ZendrafellLocalisationNode::publish_ukf_state(const builtin_interfaces::msg::Time& stamp)
{
  publish_estimate(_ukf.state(), _ukf.covar(), stamp);
}

void ZendrafellLocalisationNode::publish_estimate(const ukf::State& state,
                                                  const ukf::MatrixX& covar,
                                                  const builtin_interfaces::msg::Time& stamp)
{
  ++_counts->published;
  if (!_map) {
    _publisher->publish(state, covar, stamp);
    RCLCPP_INFO(this->get_logger(), "Published state!");
    return;
  }
  // In the map frame: odometry/filtered carries the pose in odom_frame that fixes never move.
  _map->advance(state, get_seconds_from_stamp(stamp));
  const localisation::PublishedPose odom{_map->odom().position(), _map->odom().euler()};
  _publisher->publish(state, covar, stamp, &odom);
  _map->publish(state, covar, stamp);
  RCLCPP_INFO(this->get_logger(), "Published state!");
}

std::size_t ZendrafellLocalisationNode::dropped_messages() const { return _counts->dropped; }
std::size_t ZendrafellLocalisationNode::updates() const { return _counts->updates; }
std::size_t ZendrafellLocalisationNode::published() const { return _counts->published; }
std::size_t ZendrafellLocalisationNode::filter_restarts() const { return _counts->restarts; }
std::size_t ZendrafellLocalisationNode::held_messages() const { return _ordering->size(); }
const tf2_ros::Buffer& ZendrafellLocalisationNode::transforms() const { return _frames->buffer(); }
diagnostic_updater::Updater& ZendrafellLocalisationNode::diagnostics()
{
  return _diagnostics->updater();
}

std::size_t ZendrafellLocalisationNode::late_messages(Input input) const
{
  const std::size_t i = legacy_index(input);
  return i < _inputs.size() ? _inputs[i]->counts.late : 0;
}

std::size_t ZendrafellLocalisationNode::untransformable_messages(Input input) const
{
  const std::size_t i = legacy_index(input);
  return i < _inputs.size() ? _inputs[i]->counts.untransformable : 0;
}

std::vector<std::string> ZendrafellLocalisationNode::input_names() const
{
  std::vector<std::string> names;
  for (const auto& input : _inputs) {
    names.push_back(input->setup.name);
  }
  return names;
}

ZendrafellLocalisationNode::InputCounts ZendrafellLocalisationNode::input_counts(
  const std::string& name) const
{
  for (const auto& input : _inputs) {
    if (input->setup.name == name) {
      const localisation::InputCounts& c = input->counts;
      return {c.received, c.fused,           c.dropped, c.late,
              c.untransformable, c.gated, c.no_fix,  c.aligning};
    }
  }
  throw std::out_of_range("the node has no input named \"" + name + "\"");
}

// Loadable into a component container (`ros2 component load`, ComposableNodeContainer).
#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(ZendrafellLocalisationNode)
