/*
 * Reads a recording for the replay and tuning tools. check_source checks the command line's choice
 * of source. read_recording then fills the Recording's rows from a drive CSV, or from a bag's
 * topics while adding the bag's transforms to the options, and finally narrows the sensors to
 * --sensors. The sensors present in the rows are found before that list is parsed, so a requested
 * sensor with no rows is refused, unless a row error cut the reading short.
 */
#include "recording.hpp"

#include <utility>

namespace localisation_replay
{

void check_source(const Recording& r)
{
  // Equal emptiness means both or neither were given; the message says which.
  if (r.drive.empty() == r.bag.empty()) {
    throw OptionError(std::string("give a drive CSV or --bag, ") +
                      (r.bag.empty() ? "neither" : "not both") + " was given");
  }
  const BagTopics& t = r.topics;
  // The joined topic strings are empty only when every topic option is, so any topic option
  // without --bag is refused.
  if (r.bag.empty() && !(t.encoder + t.wheel_odom + t.imu + t.vo + t.navsat).empty()) {
    throw OptionError("the topic options choose the topics of --bag");
  }
}

namespace
{

void read_rows(Recording& r, const std::string& config, const std::vector<std::string>& ros_args,
               Options& options)
{
  if (r.bag.empty()) {
    read_drive(r.drive, r.rows);
    return;
  }
  if (sets_inputs(ros_args)) {
    // With the node's "inputs", each input reads its own topic of the bag.
    r.topics.inputs = node_input_topics(config, ros_args);
  }
  BagContents contents = read_bag(r.bag, r.topics);
  r.rows = std::move(contents.rows);
  // The bag's static transforms are added after any given with --static-tf, while its dynamic
  // transforms replace whatever the options held.
  options.static_transforms.insert(options.static_transforms.end(),
                                   contents.static_transforms.begin(),
                                   contents.static_transforms.end());
  options.transforms = std::move(contents.transforms);
  // Lists each topic with its message count, in the order contents.messages holds them, and notes
  // how many were dropped as undeserialisable.
  r.bag_line = "bag: " + r.bag + ":";
  for (const auto& [topic, n] : contents.messages) {
    r.bag_line += " " + topic + " " + std::to_string(n);
    const auto bad = contents.undeserialisable.find(topic);
    if (bad != contents.undeserialisable.end()) {
      r.bag_line += " (" + std::to_string(bad->second) + " could not be deserialised: dropped)";
    }
  }
  r.bag_line += "\n";
}

}  // namespace

void read_recording(Recording& r, const std::string& config,
                    const std::vector<std::string>& ros_args, Options& options,
                    bool keep_rows_before_error)
{
  try {
    read_rows(r, config, ros_args, options);
  } catch (const RowError& e) {
    if (!keep_rows_before_error) {
      throw;
    }
    r.row_error = e.what();
  }
  r.sensors = sensors_in(r.rows);
  if (r.sensor_list.empty()) {
    return;
  }
  // Kept before r.sensors is replaced by the parsed list, so each requested sensor can be checked
  // against the rows actually read.
  const Sensors present = r.sensors;
  try {
    r.sensors = parse_sensors(r.sensor_list);
  } catch (const std::exception& e) {
    throw OptionError("--sensors " + r.sensor_list + ": " + e.what());
  }
  for (std::size_t k = 0; k < kSensorCount; ++k) {
    const auto sensor = static_cast<Sensor>(k);
    // After a row that could not be read, a sensor may simply not have been reached.
    if (r.sensors.has(sensor) && !present.has(sensor) && r.row_error.empty()) {
      throw OptionError("--sensors " + r.sensor_list + ": " + r.path() +
                        " has no rows of the sensor " + kSensorNames[k]);
    }
  }
}

}  // namespace localisation_replay
