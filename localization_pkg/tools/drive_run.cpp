// Running the node's core over a drive, in-process: each row handed to its input as the message
// the node would have received, every estimate and the filter's record of each update collected.
// Nothing goes on the ROS graph.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "drive_common.hpp"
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

// The fields of the vehicle's pose and motion; every other state field is an extra state.
bool vehicle_field(const std::string& name)
{
  for (const char* f :
       {"Position3D", "Orientation3D", "Velocity3D", "AngularVelocity3D", "Acceleration3D"}) {
    if (name == f) {
      return true;
    }
  }
  return false;
}

// The extra states' columns: a field's name, with _x, _y, _z for three entries and _<i> for
// other sizes above one.
std::vector<std::string> extra_state_columns(const ukf::State& state)
{
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    const ukf::IField& f = state.field(i);
    if (vehicle_field(f.get_name())) {
      continue;
    }
    for (std::size_t j = 0; j < f.get_size(); ++j) {
      const std::string suffix = f.get_size() == 1   ? std::string()
                                 : f.get_size() == 3 ? std::string("_") + "xyz"[j]
                                                     : "_" + std::to_string(j);
      columns.push_back(f.get_name() + suffix);
    }
  }
  return columns;
}

void record_extra_states(Result& result, const ukf::State& state, const DriveRow& row)
{
  if (result.extra_state_columns.empty()) {
    return;
  }
  std::vector<double> values;
  values.reserve(result.extra_state_columns.size());
  for (std::size_t i = 0; i < state.number_of_fields(); ++i) {
    const ukf::IField& f = state.field(i);
    if (!vehicle_field(f.get_name())) {
      const ukf::VectorX v = f.get_vector();
      values.insert(values.end(), v.data(), v.data() + v.size());
    }
  }
  result.extra_state_times.push_back(row.sec + row.nanosec * 1e-9);
  result.extra_states.push_back(std::move(values));
}

// The update's log-likelihood and each populated sensor's share of the innovation, over the
// entries the update used: a sensor's entries left out, or a reading its gate left out, count
// nowhere.
void record_innovations(Result& result, const ukf::Filter& filter)
{
  constexpr double kLog2Pi = 1.8378770664093453;
  const ukf::Measurement& z = filter.last_measurement();
  const ukf::VectorX& residual = filter.last_residual();
  const ukf::MatrixX& s = filter.last_innovation_covar();
  std::vector<Eigen::Index> used;
  Eigen::Index offset = 0;
  for (int i = 0; i < static_cast<int>(z.number_of_sensors()); ++i) {
    const ukf::ISensor& sensor = z.get_sensor(i);
    if (!sensor.is_populated()) {
      continue;
    }
    const Eigen::Index m = sensor.get_size();
    if (offset + m > residual.size()) {
      break;
    }
    std::vector<Eigen::Index> own;
    if (!filter.last_gated(i)) {
      for (Eigen::Index j = 0; j < m; ++j) {
        if (z.sensor_entry_is_measured(i, static_cast<int>(j))) {
          own.push_back(offset + j);
        }
      }
    }
    Result::SensorInnovations& record = result.innovations[sensor.get_name()];
    record.residual_squares.resize(static_cast<std::size_t>(m), 0.0);
    record.predicted_variances.resize(static_cast<std::size_t>(m), 0.0);
    record.entry_updates.resize(static_cast<std::size_t>(m), 0);
    for (const Eigen::Index e : own) {
      const auto j = static_cast<std::size_t>(e - offset);
      record.residual_squares[j] += residual(e) * residual(e);
      record.predicted_variances[j] += s(e, e);
      ++record.entry_updates[j];
    }
    if (!own.empty()) {
      record.nis_sum += filter.last_distance2(i);
      record.dof_sum += static_cast<double>(own.size());
      ++record.updates;
    }
    if (filter.last_gated(i)) {
      ++record.gated;
    }
    used.insert(used.end(), own.begin(), own.end());
    offset += m;
  }
  const auto k = static_cast<Eigen::Index>(used.size());
  if (k == 0) {
    return;
  }
  ukf::MatrixX su(k, k);
  for (Eigen::Index a = 0; a < k; ++a) {
    for (Eigen::Index b = 0; b < k; ++b) {
      su(a, b) = s(used[static_cast<std::size_t>(a)], used[static_cast<std::size_t>(b)]);
    }
  }
  const Eigen::LDLT<ukf::MatrixX> ldlt(su);
  const ukf::VectorX d = ldlt.vectorD();
  const double nis = filter.last_nis();
  if (ldlt.info() != Eigen::Success || !(d.minCoeff() > 0.0) || !std::isfinite(nis)) {
    result.log_likelihood = -std::numeric_limits<double>::infinity();
  } else {
    result.log_likelihood -= 0.5 * (d.array().log().sum() + nis + kLog2Pi * static_cast<double>(k));
  }
}

// Adds one update's NIS and, against the row's ground truth, the NEES of the planar pose.
void record_consistency(Result& result, const ukf::Filter& filter, const DriveRow& row,
                        std::map<int, std::pair<double, double>>& bounds)
{
  record_extra_states(result, filter.state(), row);
  const int dof = filter.last_nis_entries();
  if (filter.last_residual().size() > 0) {
    record_innovations(result, filter);
  }
  if (dof > 0) {
    const double nis = filter.last_nis();
    auto it = bounds.find(dof);
    if (it == bounds.end()) {
      it = bounds
             .emplace(dof, std::make_pair(chi_square_quantile(0.025, dof),
                                          chi_square_quantile(0.975, dof)))
             .first;
    }
    ++result.nis_updates;
    result.nis_sum += nis;
    result.nis_dof_sum += dof;
    result.nis_inside += nis >= it->second.first && nis <= it->second.second ? 1 : 0;
  }
  if (!row.has_truth) {
    return;
  }
  const ukf::State state = filter.get_state();
  const auto position = static_cast<Eigen::Index>(state.field("Position3D").get_index());
  const auto yaw = static_cast<Eigen::Index>(state.field("Orientation3D").get_index() + 2);
  const ukf::VectorX x = state.get_vector();
  const ukf::MatrixX covariance = filter.get_covar();
  const Eigen::Index at[3] = {position, position + 1, yaw};
  Eigen::Vector3d error(x(position) - row.x, x(position + 1) - row.y,
                        ukf::wrap_angle(x(yaw) - row.yaw));
  Eigen::Matrix3d p;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      p(r, c) = covariance(at[r], at[c]);
    }
  }
  const double nees = error.dot(p.ldlt().solve(error));
  if (std::isfinite(nees)) {
    ++result.nees_updates;
    result.nees_sum += nees;
  }
}

std_msgs::msg::Header header_of(const DriveRow& row, const char* frame)
{
  std_msgs::msg::Header header;
  header.stamp.sec = row.sec;
  header.stamp.nanosec = row.nanosec;
  header.frame_id = frame;
  return header;
}

geometry_msgs::msg::TwistStamped twist_of(const DriveRow& row)
{
  geometry_msgs::msg::TwistStamped m;
  m.header = header_of(row, "base_link");
  m.twist.linear.x = row.linear_x;
  m.twist.angular.z = row.angular_z;
  return m;
}

sensor_msgs::msg::Imu imu_of(const DriveRow& row)
{
  sensor_msgs::msg::Imu m;
  m.header = header_of(row, row.frame_id.c_str());
  if (row.has_orientation) {
    const Eigen::Quaterniond q =
      quaternion_from_euler(row.orientation[0], row.orientation[1], row.orientation[2]);
    m.orientation.x = q.x();
    m.orientation.y = q.y();
    m.orientation.z = q.z();
    m.orientation.w = q.w();
  } else {
    m.orientation_covariance[0] = -1.0;  // no orientation estimate, as ROS marks it
  }
  if (row.covariance) {
    m.linear_acceleration_covariance = row.covariance->accel;
    m.angular_velocity_covariance = row.covariance->gyro;
    if (row.has_orientation) {
      m.orientation_covariance = row.covariance->orientation;
    }
  }
  m.linear_acceleration.x = row.values[0];
  m.linear_acceleration.y = row.values[1];
  m.linear_acceleration.z = row.values[2];
  m.angular_velocity.x = row.values[3];
  m.angular_velocity.y = row.values[4];
  m.angular_velocity.z = row.values[5];
  return m;
}

nav_msgs::msg::Odometry vo_of(const DriveRow& row)
{
  nav_msgs::msg::Odometry m;
  m.header = header_of(row, row.frame_id.c_str());
  m.child_frame_id = row.child_frame_id;
  m.pose.pose.position.x = row.values[0];
  m.pose.pose.position.y = row.values[1];
  m.pose.pose.position.z = row.values[2];
  const Eigen::Quaterniond q = quaternion_from_euler(row.values[3], row.values[4], row.values[5]);
  m.pose.pose.orientation.x = q.x();
  m.pose.pose.orientation.y = q.y();
  m.pose.pose.orientation.z = q.z();
  m.pose.pose.orientation.w = q.w();
  if (row.covariance) {
    m.pose.covariance = row.covariance->pose;
  }
  return m;
}

nav_msgs::msg::Odometry wheel_odom_of(const DriveRow& row)
{
  nav_msgs::msg::Odometry m;
  m.header = header_of(row, "odom");
  m.child_frame_id = row.child_frame_id;
  m.twist.twist.linear.x = row.values[0];
  m.twist.twist.linear.y = row.values[1];
  m.twist.twist.linear.z = row.values[2];
  m.twist.twist.angular.x = row.values[3];
  m.twist.twist.angular.y = row.values[4];
  m.twist.twist.angular.z = row.values[5];
  if (row.covariance) {
    m.twist.covariance = row.covariance->twist;
  }
  return m;
}

sensor_msgs::msg::NavSatFix fix_of(const DriveRow& row)
{
  sensor_msgs::msg::NavSatFix m;
  m.header = header_of(row, row.frame_id.c_str());
  m.status.status = static_cast<int8_t>(row.gnss_status);
  m.status.service = sensor_msgs::msg::NavSatStatus::SERVICE_GPS;
  m.latitude = row.values[0];
  m.longitude = row.values[1];
  m.altitude = row.values[2];
  m.position_covariance_type = static_cast<uint8_t>(row.gnss_covariance_type);
  if (row.covariance) {
    m.position_covariance = row.covariance->position;
  }
  return m;
}

// The node's input types of the sensors, in the order of Sensor, and the input a row goes to
// when it names none.
const char* const kDefaultInputs[kSensorCount] = {"encoder_vel", "imu", "vo", "wheel_odom",
                                                  "navsat"};

std::string input_of(const DriveRow& row)
{
  return row.input.empty() ? kDefaultInputs[static_cast<int>(row.sensor)] : row.input;
}

bool has_sensor(const ukf::json& config, const std::string& name)
{
  const ukf::json* sensors = nullptr;
  if (config.contains("measurement") && config["measurement"].contains("sensors")) {
    sensors = &config["measurement"]["sensors"];
  }
  if (sensors == nullptr || !sensors->is_array()) {
    return false;
  }
  return std::any_of(sensors->begin(), sensors->end(), [&name](const ukf::json& sensor) {
    return sensor.is_object() && sensor.value("name", std::string()) == name;
  });
}

// The message a row makes, of its sensor's type.
localisation::Message message_of(const DriveRow& row)
{
  switch (row.sensor) {
    case Sensor::encoders:
      return twist_of(row);
    case Sensor::imu:
      return imu_of(row);
    case Sensor::vo:
      return vo_of(row);
    case Sensor::wheel_odom:
      return wheel_odom_of(row);
    case Sensor::navsat:
      break;
  }
  return localisation::GnssFix(fix_of(row));
}

// Which of the core's inputs each row goes to: the one it names (with named inputs), else the
// first of its sensor's type.
class Routes
{
public:
  Routes(const localisation::Core& core, bool named) : _named(named)
  {
    const auto& inputs = core.inputs();
    for (std::size_t& first : _first) {
      first = inputs.size();
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const localisation::InputSpec& setup = inputs[i]->setup;
      _by_name.emplace(setup.name, i);
      _types.push_back(setup.kind->type);
      for (std::size_t k = 0; k < kSensorCount; ++k) {
        if (_types.back() == kInputTypes[k] && _first[k] == inputs.size()) {
          _first[k] = i;
        }
      }
    }
  }

  std::size_t of(const DriveRow& row) const
  {
    const auto k = static_cast<std::size_t>(row.sensor);
    std::size_t index = _first[k];
    std::string name;
    if (_named && !row.input.empty()) {
      name = row.input;
      const auto it = _by_name.find(name);
      index = it == _by_name.end() ? _types.size() : it->second;
    }
    if (index < _types.size() && _types[index] == kInputTypes[k]) {
      return index;
    }
    throw std::runtime_error(
      "a row of the sensor " + std::string(kSensorNames[k]) + " " +
      (name.empty() ? std::string("has no input of its type in the node")
                    : "names the input \"" + name + "\", which the node does not have" +
                        (index < _types.size() ? " of type " + std::string(kInputTypes[k]) : "")));
  }

private:
  bool _named;
  std::map<std::string, std::size_t> _by_name;
  std::size_t _first[kSensorCount];
  std::vector<std::string> _types;
};

// What the core publishes, kept in the result: the estimates on "odometry/filtered" and
// "odometry/global", and the datum.
class Collected final : public localisation::Outputs
{
public:
  explicit Collected(Result& result) : _result(result) {}
  void filtered(const nav_msgs::msg::Odometry& odometry) override
  {
    _result.odometry.push_back(odometry);
  }
  void transform(const geometry_msgs::msg::TransformStamped&) override {}
  void global(const nav_msgs::msg::Odometry& odometry) override
  {
    _result.global.push_back(odometry);
  }
  void filtered_fix(const sensor_msgs::msg::NavSatFix&) override {}
  void datum(const sensor_msgs::msg::NavSatFix& datum) override
  {
    _result.has_datum = true;
    _result.datum = {datum.latitude, datum.longitude, datum.altitude};
  }

private:
  Result& _result;
};

// The node's settings and inputs, read as the node reads them (with the user's --ros-args) by a
// node that only holds them: no publisher, subscription or service, no rosout.
std::pair<localisation::Settings, std::vector<localisation::InputSpec>> read_parameters(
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

// Whether a fix at `t` seconds after the first falls in an OFF window of the outages.
bool withheld_at(double t, const Options& o)
{
  if (!(o.navsat_on > 0.0 && o.navsat_off > 0.0)) {
    return false;
  }
  return std::fmod(t, o.navsat_on + o.navsat_off) >= o.navsat_on;
}

}  // namespace

Result replay(const std::vector<DriveRow>& rows, const std::string& config_path,
              const std::function<void(std::size_t, std::size_t)>& progress,
              std::optional<Sensors> chosen, const Options& extra)
{
  const Sensors sensors = chosen ? *chosen : sensors_in(rows);
  Result result;
  result.rows = rows;
  result.sensors = sensors;
  rclcpp::NodeOptions options;
  options.append_parameter_override("ukf_config", config_path);
  // Rows that name their input, and fixes (which only "inputs" takes), go to inputs by name.
  const bool named = std::any_of(rows.begin(), rows.end(), [&sensors](const DriveRow& r) {
    return sensors.has(r.sensor) && (!r.input.empty() || r.sensor == Sensor::navsat);
  });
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
  auto [settings, inputs] = read_parameters(options);

  // The core in-process: its transforms from the options, its estimates kept.
  tf2::BufferCore transforms;
  Collected collected(result);
  localisation::NodeLog log(rclcpp::get_logger("localisation_node"));
  ukf::Filter filter;
  ukf::Measurement measurement;
  localisation::Core core(std::move(settings), std::move(inputs), filter, measurement, transforms,
                          collected, log);
  result.extra_state_columns = extra_state_columns(core.filter().state());
  const Routes routes(core, named || extra.node_inputs);
  // The robot's fixed transforms first, known to the core before any row.
  for (const auto& t : extra.static_transforms) {
    transforms.setTransform(t, "localisation_replay", true);
  }
  std::size_t next_transform = 0;

  std::map<int, std::pair<double, double>> bounds;
  std::chrono::steady_clock::duration busy{};
  double first_fix = std::numeric_limits<double>::quiet_NaN();
  bool in_window = false;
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
      const auto start = std::chrono::steady_clock::now();
      const std::size_t updates = core.counts().updates;
      const std::size_t input = routes.of(row);
      core.on_message(input, message_of(row));
      busy += std::chrono::steady_clock::now() - start;
      ++result.sent[static_cast<std::size_t>(row.sensor)];
      // Outside the timed part: the consistency figures copy the filter's record of the update.
      if (core.counts().updates != updates) {
        record_consistency(result, core.filter(), row, bounds);
      }
      // The map frame's estimates, each with the filter's horizontal covariance.
      while (result.global_covariance.size() < result.global.size()) {
        const ukf::Filter& f = core.filter();
        const auto p = static_cast<Eigen::Index>(f.state().field("Position3D").get_index());
        const auto c = f.covar().block<2, 2>(p, p);
        result.global_covariance.push_back({c(0, 0), c(0, 1), c(1, 0), c(1, 1)});
      }
    }
    if (progress && (i + 1) % 250 == 0) {
      progress(i + 1, rows.size());
    }
  }
  if (!result.interrupted && core.held() > 0) {
    core.flush_held();  // the end of the recording: what "fusion_delay" still holds
  }
  result.wall_seconds = std::chrono::duration<double>(busy).count();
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
    result.checks.push_back({c.name, c.warn, c.message});
  }
  for (const auto& input : core.inputs()) {
    const localisation::InputCounts& c = input->counts;
    InputTally& t = result.input_counts[input->setup.name];
    t.type = input->setup.kind->type;
    t.received = c.received;
    t.fused = c.fused - c.gated;
    t.gated = c.gated;
    t.aligning = c.aligning;
    t.late = c.late;
    t.untransformable = c.untransformable;
    t.no_fix = c.no_fix;
    t.unusable = c.dropped - c.late - c.untransformable - c.no_fix;
    const std::size_t accounted = c.fused + c.aligning + c.dropped;
    t.held = c.received > accounted ? c.received - accounted : 0;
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
    for (const localisation::InputSpec& setup : read_parameters(options).second) {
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
