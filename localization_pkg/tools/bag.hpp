#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "drive_replay.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "sensor_msgs/msg/imu.hpp"
#include "sensor_msgs/msg/nav_sat_fix.hpp"

namespace localisation_replay
{

/// Which topics of a bag feed which of the node's inputs: one topic per sensor type (an empty
/// name is not read), or, with the node's "inputs", each input's own topic.
struct BagTopics
{
  std::string encoder;     // geometry_msgs/msg/TwistStamped
  std::string wheel_odom;  // nav_msgs/msg/Odometry
  std::string imu;         // sensor_msgs/msg/Imu
  std::string vo;          // nav_msgs/msg/Odometry
  std::string navsat;      // sensor_msgs/msg/NavSatFix
  std::vector<InputTopic> inputs;
};

/// A topic to read from a bag: who asked for it (an option or an input), the message type it must
/// have, and the rows it makes (of `sensor`, for the input named `input` where there is one).
struct WantedTopic
{
  std::string topic, asker, type;
  Sensor sensor = Sensor::encoders;
  std::string input;
};

/// The topics `topics` asks for. Throws std::invalid_argument for topic options beside inputs, an
/// input of a type no bag row can hold, or one topic given to two options.
std::vector<WantedTopic> wanted_topics(const BagTopics& topics);

/// Checks the wanted topics against the bag's (`types`: topic -> message type); throws
/// std::runtime_error naming the bag, who asked, the topic and the bag's topics: a topic the bag
/// lacks, or of another type; nothing asked for.
void check_topics(const std::string& path, const std::vector<WantedTopic>& wanted,
                  const std::map<std::string, std::string>& types);

/// What a bag holds for a replay: rows in stamp order (stable for equal stamps), with every
/// message's frames and covariances; the transforms of "/tf_static" and of "/tf" (in stamp
/// order); messages per topic; and the messages that could not be deserialised, which are left
/// out.
struct BagContents
{
  std::vector<DriveRow> rows;
  std::vector<geometry_msgs::msg::TransformStamped> static_transforms, transforms;
  std::map<std::string, std::size_t> messages;
  std::map<std::string, std::size_t> undeserialisable;
};

/// Whether this build reads bags (it does where rosbag2_cpp was found: against real ROS 2).
bool bag_support();

/// Reads a ROS 2 bag (a folder with metadata.yaml, or a .db3 file). Throws std::runtime_error
/// naming the bag, and the topic where there is one: a path that is not a readable bag, a topic
/// it does not have, a topic whose type is not the one its option takes, no topic chosen; in a
/// build without rosbag2, saying so.
BagContents read_bag(const std::string& path, const BagTopics& topics);

/// The rows the node's messages make, exactly as localisation_replay sends them back out.
DriveRow row_of(const geometry_msgs::msg::TwistStamped& m);
DriveRow row_of(const sensor_msgs::msg::Imu& m);
DriveRow vo_row_of(const nav_msgs::msg::Odometry& m);
DriveRow wheel_row_of(const nav_msgs::msg::Odometry& m);
DriveRow row_of(const sensor_msgs::msg::NavSatFix& m);

/// Puts rows in stamp order, keeping the order of equal stamps.
void sort_by_stamp(std::vector<DriveRow>& rows);

}  // namespace localisation_replay
