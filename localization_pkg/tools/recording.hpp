// The recording a tool replays, read as the replay and the tuner both read it: a drive CSV, or a
// bag's topics (each input's own with the node's "inputs"), and the sensors chosen from it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "bag.hpp"
#include "drive_replay.hpp"

namespace localisation_replay
{

/// A problem with the command line itself (the tools answer it with their usage).
class OptionError : public std::invalid_argument
{
public:
  using std::invalid_argument::invalid_argument;
};

struct Recording
{
  // What the command line gives.
  std::string drive, bag;   // one of the two
  BagTopics topics;         // the topic options, for a bag without "inputs"
  std::string sensor_list;  // --sensors; empty: every sensor with rows
  // What was read.
  std::vector<DriveRow> rows;
  Sensors sensors;
  std::string bag_line;   // "bag: PATH: TOPIC N ...", what the bag held
  std::string row_error;  // a row that could not be read; the rows before it were kept

  const std::string& path() const { return bag.empty() ? drive : bag; }
};

/// Throws OptionError unless exactly one of a drive CSV and --bag is given, with topic options
/// only for a bag.
void check_source(const Recording& recording);

/// Reads the recording's rows, the bag's transforms into `options`, and the sensors. With the
/// node's "inputs" in `ros_args`, each input reads its own topic of the bag. A row that cannot be
/// read is kept in row_error when `keep_rows_before_error` (the rows before it are replayed),
/// else thrown. Throws OptionError for --sensors that cannot be used.
void read_recording(Recording& recording, const std::string& config,
                    const std::vector<std::string>& ros_args, Options& options,
                    bool keep_rows_before_error);

}  // namespace localisation_replay
