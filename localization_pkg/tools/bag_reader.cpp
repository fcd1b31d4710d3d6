// Reading a ROS 2 bag with rosbag2_cpp: built only where rosbag2 is (real ROS 2).
#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "bag.hpp"
#include "rclcpp/serialization.hpp"
#include "rclcpp/serialized_message.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "tf2_msgs/msg/tf_message.hpp"

namespace localisation_replay
{

namespace
{

// Deserialises one message; false when its bytes are not a message of that type.
template <typename MessageT>
bool deserialise(const rosbag2_storage::SerializedBagMessage& in, MessageT& out)
{
  // One Serialization object per message type, made on first use and shared by every later call
  // for that type.
  static const rclcpp::Serialization<MessageT> serialization;
  try {
    const rclcpp::SerializedMessage serialized(*in.serialized_data);
    serialization.deserialize_message(&serialized, &out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The rows of one message: one per input (or option) that reads its topic; false when it cannot
// be deserialised as the type they take.
bool rows_of(const rosbag2_storage::SerializedBagMessage& message,
             const std::vector<WantedTopic>& wanted, std::vector<DriveRow>& rows)
{
  // Several wanted entries can share a topic (inputs are not checked against each other), so one
  // message can make several rows, each tagged with its own input's name.
  for (const WantedTopic& w : wanted) {
    if (w.topic != message.topic_name) {
      continue;
    }
    DriveRow row;
    bool ok = true;
    switch (w.sensor) {
      case Sensor::encoders: {
        geometry_msgs::msg::TwistStamped m;
        ok = deserialise(message, m);
        row = row_of(m);
        break;
      }
      case Sensor::imu: {
        sensor_msgs::msg::Imu m;
        ok = deserialise(message, m);
        row = row_of(m);
        break;
      }
      case Sensor::navsat: {
        sensor_msgs::msg::NavSatFix m;
        ok = deserialise(message, m);
        row = row_of(m);
        break;
      }
      case Sensor::vo:
      case Sensor::wheel_odom: {
        nav_msgs::msg::Odometry m;
        ok = deserialise(message, m);
        row = w.sensor == Sensor::vo ? vo_row_of(m) : wheel_row_of(m);
        break;
      }
    }
    // The row built from a failed deserialisation is dropped; rows added earlier for the same
    // message stay.
    if (!ok) {
      return false;
    }
    row.input = w.input;
    rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace

bool bag_support() { return true; }

BagContents read_bag(const std::string& path, const BagTopics& topics)
{
  std::vector<WantedTopic> wanted;
  try {
    // Topic-choice errors are rethrown as std::runtime_error naming the bag, so callers catch one
    // exception type.
    wanted = wanted_topics(topics);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("bag " + path + ": " + e.what());
  }
  rosbag2_cpp::Reader reader;
  try {
    reader.open(path);
  } catch (const std::exception& e) {
    throw std::runtime_error("bag " + path + " cannot be read as a ROS 2 bag: " + e.what());
  }
  std::map<std::string, std::string> types;
  for (const auto& t : reader.get_all_topics_and_types()) {
    types[t.name] = t.type;
  }
  // Every wanted topic and its type are checked before any message is read.
  check_topics(path, wanted, types);
  // /tf and /tf_static are optional, but when present they must be TFMessage, or their
  // deserialisation below would fail.
  for (const char* tf : {"/tf", "/tf_static"}) {
    const auto found = types.find(tf);
    if (found != types.end() && found->second != "tf2_msgs/msg/TFMessage") {
      throw std::runtime_error("bag " + path + ": topic " + std::string(tf) + " is " +
                               found->second + ", not tf2_msgs/msg/TFMessage");
    }
  }

  BagContents contents;
  std::size_t read = 0;
  try {
    while (reader.has_next()) {
      const auto message = reader.read_next();
      ++read;
      const std::string& topic = message->topic_name;
      bool ok = true;
      // Every transform in a tf message is appended, dynamic ones apart from static ones.
      if (topic == "/tf" || topic == "/tf_static") {
        tf2_msgs::msg::TFMessage m;
        ok = deserialise(*message, m);
        auto& into = topic == "/tf" ? contents.transforms : contents.static_transforms;
        into.insert(into.end(), m.transforms.begin(), m.transforms.end());
      } else if (std::any_of(wanted.begin(), wanted.end(),
                             [&topic](const WantedTopic& w) { return w.topic == topic; })) {
        ok = rows_of(*message, wanted, contents.rows);
      } else {
        continue;
      }
      // A message is counted even when it could not be deserialised, so messages minus
      // undeserialisable gives the ones used.
      ++contents.messages[topic];
      if (!ok) {
        ++contents.undeserialisable[topic];
      }
    }
  } catch (const std::exception& e) {
    // A failure inside read_next is reported with how many messages had been read by then.
    throw std::runtime_error("bag " + path + ": reading stopped after " + std::to_string(read) +
                             " messages (is it truncated?): " + e.what());
  }
  // Rows and dynamic transforms are put in stamp order with equal stamps kept in bag order; static
  // transforms stay in bag order.
  sort_by_stamp(contents.rows);
  std::stable_sort(contents.transforms.begin(), contents.transforms.end(),
                   [](const auto& a, const auto& b) {
                     return std::make_pair(a.header.stamp.sec, a.header.stamp.nanosec) <
                            std::make_pair(b.header.stamp.sec, b.header.stamp.nanosec);
                   });
  return contents;
}

}  // namespace localisation_replay
