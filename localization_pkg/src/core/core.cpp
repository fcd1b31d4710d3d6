// The core's message path: each message checked, moved into the node's frames, ordered in time,
// fused, and its estimate published.
#include "core.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "estimate_frame.hpp"
#include "frames.hpp"
#include "history.hpp"
#include "publishing.hpp"
#include "self_checks.hpp"
#include "time_ordering.hpp"
#include "ukf/helpers.hpp"
#include "ukf/sensors/encoders.hpp"
#include "zendrafell_localisation/conversions.hpp"

namespace localisation
{

Core::Core(Settings settings, std::vector<InputSpec> inputs, ukf::Filter& filter,
           ukf::Measurement& measurement, const tf2::BufferCore& transforms, Outputs& outputs,
           Log& log)
  : _settings(std::move(settings)), _ukf(filter), _measurement(measurement), _log(log)
{
  std::vector<const InputSpec*> specs;
  for (InputSpec& setup : inputs) {
    _inputs.push_back(std::make_unique<InputState>());
    _inputs.back()->setup = std::move(setup);
    specs.push_back(&_inputs.back()->setup);
  }
  _publisher = std::make_unique<StatePublisher>(outputs, _settings.odom_frame,
                                                _settings.base_link_frame,
                                                _settings.publish_covariance, _settings.publish_tf);
  _frame = make_estimate_frame(specs, outputs, _settings, *_publisher);
  for (const auto& input : _inputs) {
    _frame->set_up(input->setup);
  }
  load_configuration();
  check_configuration();
  _frames = std::make_unique<Frames>(transforms, _settings.odom_frame, _settings.base_link_frame);
  _history = std::make_unique<History>(_settings.history_length, _inputs.size());
  _moment = std::make_unique<Moment>();
  _ordering = std::make_unique<TimeOrdering>(_settings.fusion_delay, _settings.max_time_jump,
                                             [this](HeldMessage& held) { fuse(held); });
  set_up_checks();
}

Core::~Core() = default;

const MapFrame* Core::map() const { return _frame->map(); }
MapFrame* Core::map() { return _frame->map(); }

void Core::load_configuration()
{
  const std::string& path = _settings.config_path;
  _config = ukf::config::load_file(path);
  // A key no reader knows is most likely a typo that silently leaves a default in place.
  const std::vector<std::string> unknown = ukf::config::unknown_keys(_config);
  for (const std::string& message : unknown) {
    _log(Level::warn, "%s: %s", path.c_str(), message.c_str());
  }
  if (_settings.strict_config && !unknown.empty()) {
    throw std::runtime_error(
      "Invalid config: " + path + ": " + unknown.front() +
      (unknown.size() > 1 ? " (and " + std::to_string(unknown.size() - 1) + " more unknown keys)"
                          : std::string()) +
      "; strict_config refuses unknown keys");
  }
  _ukf = ukf::Filter(_config);
}

void Core::set_up_checks()
{
  std::vector<std::string> labels;
  std::vector<SelfChecks::Role> roles;
  for (const auto& input : _inputs) {
    const InputKind* kind = input->setup.kind;
    labels.push_back(input->setup.label);
    roles.push_back(kind->role);
  }
  _checks = std::make_unique<SelfChecks>(_settings.checks, labels, roles);
  const ukf::Measurement sensors = _ukf.get_empty_measurement();
  for (std::size_t i = 0; i < _inputs.size(); ++i) {
    const auto* wheels =
      roles[i] == SelfChecks::Role::wheels
        ? dynamic_cast<const ukf::Encoders*>(&sensors.get_sensor(_inputs[i]->setup.sensor))
        : nullptr;
    if (wheels && !wheels->get_state_yaw_rate_scale_field().empty()) {
      _checks->yaw_rate_scaled(i);
    }
    if (wheels && !wheels->get_state_speed_scale_field().empty()) {
      _checks->speed_scaled(i);
    }
    if (roles[i] == SelfChecks::Role::imu &&
        _inputs[i]->setup.imu_orientation == ImuOrientation::all) {
      _checks->yaw_fused(i);
    }
  }
}

std::size_t Core::first_of(const InputKind& kind) const
{
  for (std::size_t i = 0; i < _inputs.size(); ++i) {
    if (_inputs[i]->setup.kind == &kind) {
      return i;
    }
  }
  return _inputs.size();
}

std::size_t Core::held() const { return _ordering->size(); }

// A message whose content cannot be used is dropped on arrival; the rest are fused at once, or
// held by "fusion_delay" and fused in stamp order.
void Core::on_message(std::size_t index, Message&& message)
{
  HeldMessage held{index, std::move(message)};
  InputState& input = *_inputs.at(index);
  const InputSpec& setup = input.setup;
  // One line per message, as the node has always logged it; with "inputs", at debug level.
  _log(setup.listed ? Level::debug : Level::info, "Received %s data, counter: %d",
       setup.label.c_str(), input.counter);
  ++input.counter;
  const double t = get_seconds_from_stamp(stamp_of(held.message));
  ++input.counts.received;
  input.clocks.last_received = Clock::now();
  if (t == 0.0 && due(input.clocks.unstamped_warned, std::chrono::seconds(5))) {
    _log(Level::warn,
         "An unstamped %s message (stamp 0): the filter runs on the messages' stamps, and an "
         "unstamped message carries no time (set header.stamp where it is published)",
         setup.label.c_str());
  }
  const std::string slashed = strip_leading_slashes(held.message);
  if (!slashed.empty() && !input.slash_warned) {
    input.slash_warned = true;
    _log(Level::warn,
         "The %s messages name the frame \"%s\" with ROS 1's leading '/', which tf2 refuses: it "
         "is used without it (said once per input)",
         setup.label.c_str(), slashed.c_str());
  }
  if (!_settings.frame_prefix.empty()) {
    add_frame_prefix(held.message, _settings.frame_prefix);
  }
  // The node never dies on a message: whatever goes wrong drops that message only.
  try {
    setup.kind->check(held.message, setup);
    bool transformed = false;
    try {
      transformed = setup.kind->to_base(held.message, *_frames);
    } catch (const Untransformable& e) {
      if (!place_antenna(input, held.message, e.what())) {
        throw;
      }
    }
    if (transformed) {
      setup.kind->check(held.message, setup);  // what the transform made of it
    }
    _frame->on_arrival(held.message);
    if (setup.kind->role == SelfChecks::Role::navsat) {
      _checks->on_usable_fix(held.input, t);
    }
  } catch (const Untransformable& e) {
    std::string reason = e.what();
    if (input.counts.fused == 0) {
      // Nothing of this input has reached the filter: most often the vehicle's frame has another
      // name than base_link_frame, so that no transform could ever be found.
      const std::string frame = std::visit(
        [](const auto& msg) { return std::string(msg.header.frame_id); }, held.message);
      reason += "; none of this input's messages has been fused: if \"" + frame +
                "\" is the vehicle's own frame, set the parameter base_link_frame to it (it is \"" +
                _settings.base_link_frame +
                "\"); otherwise publish the transform from it to base_link_frame (a static "
                "transform, or --static-tf in the tools)";
    }
    drop_untransformable(input, t, reason);
    return;
  } catch (const NoFix& e) {
    // A receiver without a fix sends at its rate until it has one: counted, logged once a second.
    if (count_drop(input, input.counts.no_fix, input.clocks.no_fix_warned)) {
      _log(Level::warn, "Dropped %zu %s messages so far without a fix: %s", input.counts.no_fix,
           setup.label.c_str(), e.what());
    }
    return;
  } catch (const std::exception& e) {
    drop(input, t, e.what());
    return;
  }
  if (!(_settings.fusion_delay > 0.0)) {
    fuse(held);
    return;
  }
  _ordering->hold(std::move(held));
}

void Core::flush_held() { _ordering->flush(); }

void Core::fuse(HeldMessage& held)
{
  InputState& input = *_inputs[held.input];
  const double t = get_seconds_from_stamp(stamp_of(held.message));
  try {
    if (_has_last_time) {
      if (std::abs(t - _last_time) > _settings.max_time_jump) {
        _log(Level::warn,
             "Time jumped from %.9f s to %.9f s, more than max_time_jump (%g s): restarting the "
             "filter from its configuration",
             _last_time, t, _settings.max_time_jump);
        restart_filter();
        ++_counts.restarts;
      } else if (t < _last_time) {
        fuse_late(held, t);
        return;
      }
    }
    std::size_t newest = History::npos;
    update_with(held.input, held.message, Pass::live, newest);
  } catch (const std::exception& e) {
    drop(input, t, e.what());
  }
}

bool Core::update_with(std::size_t index, const Message& message, Pass pass, std::size_t& position)
{
  InputState& input = *_inputs[index];
  const builtin_interfaces::msg::Time& stamp = stamp_of(message);
  const double t = get_seconds_from_stamp(stamp);
  // One measurement serves every message: the template assigned over it keeps its sensor
  // objects, and the filter copies it into its record the same way.
  _measurement = _ukf.empty_measurement();
  input.setup.kind->fill(message, input.setup, _ukf.state(), _measurement, input.scratch);
  const std::size_t placements = _frame->placements();
  const bool to_fuse = _frame->prepare(input.setup, _ukf, _measurement);
  if (_frame->placements() != placements) {
    // The frame has set the filter's pose: nothing before this message is fused again over it.
    const std::size_t before = pass == Pass::live ? _history->size() : position;
    _history->forget_before(before);
    position -= pass == Pass::live ? 0 : before;
  }
  if (!to_fuse) {
    if (pass == Pass::again) {
      _history->erase(position);  // it has gone into the frame this time
    } else {
      ++input.counts.aligning;
    }
    return false;
  }
  const bool publishing = pass == Pass::live || _settings.publish_rewound;
  if (pass != Pass::again) {
    check_message(index, message, t);
  }
  if (publishing) {
    publish_ticks_before(t);
  }
  const bool kept = pass == Pass::again || _history->enabled();
  if (kept) {
    save_moment(*_moment);
  }
  _ukf.update(_measurement, t);
  if (kept) {
    History::Entry& entry = pass == Pass::again
                              ? (*_history)[position]
                              : _history->insert(pass == Pass::live ? _history->size() : position,
                                                 index, message, stamp_key(stamp));
    std::swap(entry.before, *_moment);  // the buffers change hands: nothing is allocated
    if (pass == Pass::live) {
      _history->trim();
    }
  }
  _has_last_time = true;
  _last_time = t;
  _last_stamp = stamp;
  if (pass != Pass::again) {
    _counts.last_update = Clock::now();
    ++_counts.updates;
    ++input.counts.fused;
    input.counts.fused_late += pass == Pass::late ? 1 : 0;
    count_gated(input, t);
    const int* at = input.sensor_positions;
    _checks->on_update(index, t, _ukf.last_nis(), _ukf.last_nis_entries(),
                       (at[0] >= 0 && _ukf.last_gated(at[0])) ||
                         (at[1] >= 0 && _ukf.last_gated(at[1])),
                       reweighted(input));
    if (_on_update) {
      _on_update(index, message);
    }
  }
  if (!publishing) {
    return true;
  }
  if (_settings.publish_rate > 0.0) {
    publish_tick_at(t, stamp);
  } else {
    publish_state(stamp);
  }
  return true;
}

// The filter goes back to its Moment before the first message stamped after the late one, fuses
// the late one, then fuses every later message of the history again. Their estimates were
// published when they were first fused; with "publish_rewound" they go out again.
void Core::fuse_late(HeldMessage& held, double t)
{
  InputState& input = *_inputs[held.input];
  std::size_t next = _history->position_for(stamp_key(stamp_of(held.message)));
  if (next >= _history->size()) {  // npos: the history does not reach back to it
    drop_late(input, t);
    return;
  }
  go_back((*_history)[next].before);
  try {
    if (update_with(held.input, held.message, Pass::late, next)) {
      ++next;
    }
  } catch (const std::exception& e) {
    // Not kept: the later messages follow the Moment it would have followed.
    drop(input, t, e.what());
  }
  while (next < _history->size()) {
    History::Entry& entry = (*_history)[next];
    try {
      if (update_with(entry.input, _history->message(entry), Pass::again, next)) {
        ++next;
      }
    } catch (const std::exception& e) {
      const InputState& later = *_inputs[entry.input];
      _log(Level::warn,
           "A %s message stamped %.9f s, fused again after a late %s message, was refused this "
           "time and is left out: %s",
           later.setup.label.c_str(), static_cast<double>(entry.key) * 1e-9,
           input.setup.label.c_str(), e.what());
      _history->erase(next);
    }
  }
}

void Core::save_moment(Moment& moment) const
{
  _ukf.save(moment.filter);
  moment.has_last_time = _has_last_time;
  moment.last_time = _last_time;
  moment.last_stamp = _last_stamp;
  moment.ticking = _ticking;
  moment.next_tick = _next_tick;
  _frame->save_track(moment.odom);
}

void Core::go_back(const Moment& moment)
{
  _ukf.restore(moment.filter);
  _has_last_time = moment.has_last_time;
  _last_time = moment.last_time;
  _last_stamp = moment.last_stamp;
  if (_settings.publish_rewound) {
    // What was published after the Moment is published again, ticks and odom track alike.
    _ticking = moment.ticking;
    _next_tick = moment.next_tick;
    _frame->restore_track(moment.odom);
  }
}

// What the cross-checks compare: an IMU's specific force and rates, and the wheels' speed and yaw
// rate, all in base_link_frame; a fix's place in the map frame.
void Core::check_message(std::size_t index, const Message& message, double t)
{
  const InputState& input = *_inputs[index];
  switch (input.setup.kind->role) {
    case SelfChecks::Role::imu: {
      const auto& imu = std::get<sensor_msgs::msg::Imu>(message);
      if (imu.angular_velocity_covariance[0] != -1.0) {
        _checks->on_imu(index, t, vector_of(imu.linear_acceleration),
                        vector_of(imu.angular_velocity));
      }
      if (input.setup.imu_orientation == ImuOrientation::all &&
          imu.orientation_covariance[0] != -1.0) {
        _checks->on_imu_yaw(index, t, input.scratch.orientation.data(2));
      }
      break;
    }
    case SelfChecks::Role::navsat: {
      const ukf::VectorX& fix = input.scratch.main.data;
      Eigen::Matrix3d noise;
      _measurement.get_sensor(input.setup.sensor).read_noise_into(noise);
      _checks->on_fix(index, t, fix(0), fix(1), 0.5 * (noise(0, 0) + noise(1, 1)));
      break;
    }
    case SelfChecks::Role::wheels: {
      double speed = 0.0, yaw_rate = 0.0;
      input.setup.kind->wheel_reading(message, speed, yaw_rate);
      _checks->on_wheels(index, t, speed, yaw_rate);
      break;
    }
    case SelfChecks::Role::other:
      break;
  }
}

// A reading its sensor's gate left out was fused all the same (the update ran); it is counted,
// and the count is logged at most once a second per input.
bool Core::reweighted(InputState& input)
{
  for (const int position : input.sensor_positions) {
    if (position >= 0 && _ukf.last_weight(position) < 1.0) {
      ++input.counts.reweighted;
      return true;
    }
  }
  return false;
}

void Core::count_gated(InputState& input, double stamp)
{
  for (const int position : input.sensor_positions) {
    if (position < 0 || !_ukf.last_gated(position)) {
      continue;
    }
    ++input.counts.gated;
    if (due(input.clocks.gated_warned, std::chrono::seconds(1))) {
      _log(Level::warn,
           "Left out %zu %s readings so far that fell outside the gate of their sensor: the "
           "latest, stamped %.9f s, lay %.3g (squared Mahalanobis distance) from the estimate",
           input.counts.gated, input.setup.label.c_str(), stamp, _ukf.last_distance2(position));
    }
    return;
  }
}

void Core::drop(InputState& input, double stamp, const std::string& reason)
{
  ++_counts.dropped;
  ++input.counts.dropped;
  _log(Level::warn, "Dropped %s message stamped %.9f s: %s", input.setup.label.c_str(), stamp,
       reason.c_str());
}

// Counts a message of `input` dropped, in `count` too; true when its warning, throttled to once a
// second by `warned`, is due.
bool Core::count_drop(InputState& input, std::size_t& count, Clock::time_point& warned)
{
  ++_counts.dropped;
  ++input.counts.dropped;
  ++count;
  return due(warned, std::chrono::seconds(1));
}

// Sensors at different rates and latencies deliver late messages as a matter of course: they are
// counted, and the count is logged at most once a second per input.
void Core::drop_late(InputState& input, double stamp)
{
  if (count_drop(input, input.counts.late, input.clocks.late_warned)) {
    _log(Level::warn,
         "Dropped %zu late %s messages so far: the latest was stamped %.9f s, %.9f s before the "
         "latest update",
         input.counts.late, input.setup.label.c_str(), stamp, _last_time - stamp);
  }
}

// Frames that cannot be transformed tend to come in streams (a transform not published yet, a
// typo in a frame id): counted, and logged at most once a second per input.
// A fix whose frame tf2 cannot place on the vehicle is still a fix: most recordings and many
// robots have no transform for the antenna. It takes the input's "lever_arm", or none, and the
// input says so once.
bool Core::place_antenna(InputState& input, Message& message, const std::string& reason)
{
  auto* fix = std::get_if<GnssFix>(&message);
  if (fix == nullptr) {
    return false;
  }
  const InputSpec& setup = input.setup;
  fix->lever_arm = setup.has_lever_arm ? setup.lever_arm : Eigen::Vector3d::Zero();
  if (!input.antenna_warned) {
    input.antenna_warned = true;
    if (setup.has_lever_arm) {
      _log(Level::info,
           "The %s fixes' frame \"%s\" has no transform to \"%s\" (%s): they take the lever "
           "arm of %s.lever_arm, [%g, %g, %g] m",
           setup.label.c_str(), fix->header.frame_id.c_str(), _settings.base_link_frame.c_str(),
           reason.c_str(), setup.name.c_str(), setup.lever_arm.x(), setup.lever_arm.y(),
           setup.lever_arm.z());
    } else {
      _log(Level::warn,
           "The %s fixes' frame \"%s\" has no transform to \"%s\" (%s): they are fused with no "
           "lever arm, as if the antenna were at the vehicle's origin. Publish the antenna's "
           "transform (a static transform from \"%s\" to \"%s\", or --static-tf in the tools), "
           "or give its place as the parameter %s.lever_arm: [x, y, z]; if \"%s\" is the "
           "vehicle's own frame, set the parameter base_link_frame to it (said once per input)",
           setup.label.c_str(), fix->header.frame_id.c_str(), _settings.base_link_frame.c_str(),
           reason.c_str(), _settings.base_link_frame.c_str(), fix->header.frame_id.c_str(),
           setup.name.c_str(), fix->header.frame_id.c_str());
    }
  }
  return true;
}

void Core::drop_untransformable(InputState& input, double stamp, const std::string& reason)
{
  if (count_drop(input, input.counts.untransformable, input.clocks.untransformable_warned)) {
    _log(Level::warn,
         "Dropped %zu %s messages so far that could not be put in the node's frames: the latest, "
         "stamped %.9f s, has %s",
         input.counts.untransformable, input.setup.label.c_str(), stamp, reason.c_str());
  }
}

// With "publish_rate", estimates go out at the multiples k / rate of the stamps' clock: every tick
// before a message's stamp is the filter's prediction to it, committing nothing, so that the
// message is still fused in order; a tick at the stamp itself is the updated estimate.
void Core::publish_ticks_before(double t)
{
  if (!(_settings.publish_rate > 0.0) || !_has_last_time) {
    return;
  }
  const double rate = _settings.publish_rate;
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

void Core::publish_tick_at(double t, const builtin_interfaces::msg::Time& stamp)
{
  const double rate = _settings.publish_rate;
  if (!_ticking) {
    // The first update starts the ticks at the first multiple of the period from its stamp.
    _next_tick = static_cast<int64_t>(std::ceil(t * rate));
    _ticking = true;
    _predicted = _ukf.state();
  }
  if (static_cast<double>(_next_tick) / rate == t) {
    publish_state(stamp);
    ++_next_tick;
  }
}

void Core::restart_filter()
{
  _ukf = ukf::Filter(_config);
  _ukf.keep_cross_covariance(_keep_cross);
  _history->clear();
  _has_last_time = false;
  _ticking = false;
  _frame->restart();
}

void Core::publish_state(const builtin_interfaces::msg::Time& stamp)
{
  publish_estimate(_ukf.state(), _ukf.covar(), stamp);
}

void Core::publish_estimate(const ukf::State& state, const ukf::MatrixX& covar,
                            const builtin_interfaces::msg::Time& stamp)
{
  ++_counts.published;
  // The node's line per estimate; with "inputs", at debug level.
  const Level level = !_inputs.empty() && _inputs.front()->setup.listed ? Level::debug
                                                                          : Level::info;
  _frame->publish(state, covar, stamp);
  _log(level, "Published state!");
}

}  // namespace localisation
