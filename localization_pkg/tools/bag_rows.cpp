// Messages as replay rows: shared by the bag reader and its tests, in every build.
#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "bag.hpp"
#include "inputs.hpp"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

namespace localisation_replay
{

namespace
{

// A row holding only the sensor and the message's stamp; every other field keeps its default.
DriveRow stamped(Sensor sensor, const builtin_interfaces::msg::Time& stamp)
{
  DriveRow r;
  r.sensor = sensor;
  r.sec = stamp.sec;
  r.nanosec = stamp.nanosec;
  return r;
}

// True when any entry is nonzero; callers treat an all-zero covariance array as not given and
// attach no covariance.
template <std::size_t N>
bool any_number(const std::array<double, N>& a)
{
  return std::any_of(a.begin(), a.end(), [](double v) { return v != 0.0; });
}

}  // namespace

DriveRow row_of(const geometry_msgs::msg::TwistStamped& m)
{
  DriveRow r = stamped(Sensor::encoders, m.header.stamp);
  r.linear_x = m.twist.linear.x;
  r.angular_z = m.twist.angular.z;
  return r;
}

DriveRow row_of(const sensor_msgs::msg::NavSatFix& m)
{
  DriveRow r = stamped(Sensor::navsat, m.header.stamp);
  r.frame_id = m.header.frame_id;
  // Latitude, longitude and altitude fill the first three of the six value slots; the rest are
  // zero.
  r.values = {m.latitude, m.longitude, m.altitude, 0.0, 0.0, 0.0};
  r.gnss_status = m.status.status;
  r.gnss_covariance_type = m.position_covariance_type;
  if (any_number(m.position_covariance)) {
    auto c = std::make_shared<RowCovariance>();
    c->position = m.position_covariance;
    r.covariance = std::move(c);
  }
  return r;
}

DriveRow row_of(const sensor_msgs::msg::Imu& m)
{
  DriveRow r = stamped(Sensor::imu, m.header.stamp);
  r.frame_id = m.header.frame_id;
  const auto& a = m.linear_acceleration;
  const auto& w = m.angular_velocity;
  r.values = {a.x, a.y, a.z, w.x, w.y, w.z};
  // By the sensor_msgs/Imu convention, -1 in orientation_covariance[0] marks the orientation as
  // not provided; it is then neither converted nor flagged.
  if (m.orientation_covariance[0] != -1.0) {
    const auto& q = m.orientation;
    // Eigen's quaternion constructor takes w first.
    const Eigen::Vector3d e = euler_from_quaternion(Eigen::Quaterniond(q.w, q.x, q.y, q.z));
    r.has_orientation = true;
    r.orientation = {e(0), e(1), e(2)};
  }
  // The orientation covariance counts only when there is an orientation; once a covariance is
  // attached, all three arrays are copied as the message gives them.
  if (any_number(m.linear_acceleration_covariance) || any_number(m.angular_velocity_covariance) ||
      (r.has_orientation && any_number(m.orientation_covariance))) {
    auto c = std::make_shared<RowCovariance>();
    c->accel = m.linear_acceleration_covariance;
    c->gyro = m.angular_velocity_covariance;
    c->orientation = m.orientation_covariance;
    r.covariance = std::move(c);
  }
  return r;
}

DriveRow vo_row_of(const nav_msgs::msg::Odometry& m)
{
  DriveRow r = stamped(Sensor::vo, m.header.stamp);
  r.frame_id = m.header.frame_id;
  r.child_frame_id = m.child_frame_id;
  const auto& p = m.pose.pose.position;
  const auto& q = m.pose.pose.orientation;
  const Eigen::Vector3d e = euler_from_quaternion(Eigen::Quaterniond(q.w, q.x, q.y, q.z));
  // Position first, then the Euler angles from the orientation, in the same six slots the other
  // sensors use.
  r.values = {p.x, p.y, p.z, e(0), e(1), e(2)};
  if (any_number(m.pose.covariance)) {
    auto c = std::make_shared<RowCovariance>();
    c->pose = m.pose.covariance;
    r.covariance = std::move(c);
  }
  return r;
}

DriveRow wheel_row_of(const nav_msgs::msg::Odometry& m)
{
  DriveRow r = stamped(Sensor::wheel_odom, m.header.stamp);
  // Only child_frame_id is kept; header.frame_id is not copied for wheel odometry.
  r.child_frame_id = m.child_frame_id;
  const auto& v = m.twist.twist.linear;
  const auto& w = m.twist.twist.angular;
  r.values = {v.x, v.y, v.z, w.x, w.y, w.z};
  // The forward speed and yaw rate are also kept in their own fields, as the encoder rows keep
  // them.
  r.linear_x = v.x;
  r.angular_z = w.z;
  if (any_number(m.twist.covariance)) {
    auto c = std::make_shared<RowCovariance>();
    c->twist = m.twist.covariance;
    r.covariance = std::move(c);
  }
  return r;
}

std::vector<WantedTopic> wanted_topics(const BagTopics& topics)
{
  std::vector<WantedTopic> wanted;
  // In the order of Sensor.
  const std::pair<const std::string*, const char*> options[] = {
    {&topics.encoder, "--encoder-topic"}, {&topics.imu, "--imu-topic"},
    {&topics.vo, "--vo-topic"},           {&topics.wheel_odom, "--wheel-odom-topic"},
    {&topics.navsat, "--navsat-topic"}};
  for (std::size_t k = 0; k < std::size(options); ++k) {
    const auto& [topic, option] = options[k];
    if (topic->empty()) {
      continue;
    }
    // Any topic option given together with inputs is an error, even if no other option is set.
    if (!topics.inputs.empty()) {
      throw std::invalid_argument(std::string(option) +
                                  " is for a bag replayed without the node's \"inputs\"; with "
                                  "them, each input's own N.topic is read");
    }
    // Only options are checked against each other for a shared topic; inputs may share one.
    for (const WantedTopic& w : wanted) {
      if (w.topic == *topic) {
        throw std::invalid_argument("topic " + *topic + " is given to both " + w.asker + " and " +
                                    option);
      }
    }
    wanted.push_back({*topic, option, localisation::find_input_kind(kInputTypes[k])->message_type,
                      static_cast<Sensor>(k), ""});
  }
  for (const InputTopic& input : topics.inputs) {
    // An input's type must both appear in kInputTypes and be a known input kind; its position in
    // kInputTypes gives its Sensor.
    const auto* sensor = std::find(std::begin(kInputTypes), std::end(kInputTypes), input.type);
    const localisation::InputKind* kind = localisation::find_input_kind(input.type);
    if (sensor == std::end(kInputTypes) || kind == nullptr) {
      throw std::invalid_argument("input \"" + input.name + "\" is of type " + input.type +
                                  ", which a replay cannot send");
    }
    wanted.push_back({input.topic, "input \"" + input.name + "\" (" + input.name + ".topic)",
                      kind->message_type, static_cast<Sensor>(sensor - std::begin(kInputTypes)),
                      input.name});
  }
  return wanted;
}

void check_topics(const std::string& path, const std::vector<WantedTopic>& wanted,
                  const std::map<std::string, std::string>& types)
{
  // The bag's topics as "topic (type)" joined by ", ", in the map's order, which sorts by topic
  // name.
  std::string listed;
  for (const auto& [topic, type] : types) {
    listed += (listed.empty() ? "" : ", ") + topic + " (" + type + ")";
  }
  // With neither a topic option nor an input, nothing would be read, which is refused.
  if (wanted.empty()) {
    throw std::runtime_error("bag " + path +
                             ": choose the topics to replay with --encoder-topic, "
                             "--wheel-odom-topic, --imu-topic, --vo-topic or --navsat-topic, or "
                             "the node's inputs with --ros-args -p inputs:=[...]; its topics are " +
                             listed);
  }
  for (const WantedTopic& w : wanted) {
    const auto found = types.find(w.topic);
    if (found == types.end()) {
      throw std::runtime_error("bag " + path + " has no topic " + w.topic + " (" + w.asker +
                               "); its topics are " + listed);
    }
    // The bag's type string must equal the wanted type exactly.
    if (found->second != w.type) {
      throw std::runtime_error("bag " + path + ": topic " + w.topic + " is " + found->second +
                               ", but " + w.asker + " takes " + w.type);
    }
  }
}

void sort_by_stamp(std::vector<DriveRow>& rows)
{
  // Compares (sec, nanosec) pairs in lexicographic order; the stable sort keeps equal stamps in
  // their given order, so several rows made from one message keep the order of the wanted entries.
  std::stable_sort(rows.begin(), rows.end(), [](const DriveRow& a, const DriveRow& b) {
    return std::make_pair(a.sec, a.nanosec) < std::make_pair(b.sec, b.nanosec);
  });
}

}  // namespace localisation_replay
