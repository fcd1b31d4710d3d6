// localisation_replay DRIVE.csv | --bag BAG [options] [--ros-args -p name:=value ...]
//
// Drives the localisation node's core over a recorded drive, in-process and off the ROS graph:
// every row of the chosen sensors goes to its input as the message the node would have received
// (encoders as a TwistStamped, IMU, visual odometry and wheel odometry, GNSS fixes), after the
// robot's static transforms; every estimate is collected and written as CSV (and TUM) and drawn
// as SVG, and a summary (with errors against ground truth where there is some) goes to standard
// output. A ROS 2 bag is read with rosbag2 where the build has it. Ctrl-C stops the replay: the
// rows so far are written and the tool exits 130.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bag.hpp"
#include "drive_replay.hpp"
#include "recording.hpp"
#include "rclcpp/rclcpp.hpp"
#include "ukf/DetailedError.hpp"

namespace
{

int usage()
{
  std::cerr
    << "usage: localisation_replay DRIVE.csv | --bag BAG [options] [--ros-args -p name:=value ...]\n"
       "  DRIVE.csv: header row; sec,nanosec or stamp; linear_x; angular_z; optional ground "
       "truth x,y,yaw\n"
       "             (cells may be empty on rows without truth); with a column sensor, one "
       "encoders, imu,\n"
       "             vo, wheel_odom or navsat message per row; optional frame_id, child_frame_id "
       "and covariance\n"
       "             columns\n"
       "  --bag BAG  a ROS 2 bag instead (needs a build with rosbag2), its topics chosen with\n"
       "             --encoder-topic (TwistStamped), --wheel-odom-topic (Odometry), --imu-topic "
       "(Imu),\n"
       "             --vo-topic (Odometry), --navsat-topic (NavSatFix); its /tf_static and /tf "
       "are replayed\n"
       "             as they are\n"
       "  --sensors  the sensors to replay, such as encoders,imu (default: every sensor in the "
       "drive)\n"
       "  --static-tf \"PARENT CHILD X Y Z ROLL PITCH YAW\" (metres, radians): a fixed transform "
       "of the robot,\n"
       "             published before the drive; repeat it for each\n"
       "  --config   the filter configuration (default: the package's own; with IMU or visual "
       "odometry, its\n"
       "             fusion configuration)\n"
       "  --truth FILE  truth as CSV sec,nanosec,x,y[,yaw] at any rate (motion capture), or "
       "sec,nanosec,lat,lon\n"
       "             (geographic, put in the map frame at the node's datum)\n"
       "  --navsat-outages ON:OFF  fixes fused only in ON windows of ON seconds, withheld for "
       "OFF seconds\n"
       "             between them; the summary gives the error against the fixes withheld\n"
       "  --arrival-delay NAME:S[,NAME:S...]  the messages of an input (by its name) or a sensor "
       "(encoders, imu,\n"
       "             vo, wheel_odom, navsat) reach the node S seconds after their stamp, as a "
       "late driver's would\n"
       "  --truth-tolerance S  the largest gap between a truth point and its estimate (default "
       "0.1 s)\n"
       "  --rpe-distance M     the path length of the relative errors (default 10 m)\n"
       "  --csv      every published estimate (default: odometry.csv in the current folder)\n"
       "  --svg      the plot of the paths (default: path.svg in the current folder)\n"
       "  --tum FILE, --truth-tum FILE  the estimates (in the map frame with GNSS) and the "
       "associated truth\n"
       "             as TUM trajectories (for evo)\n"
       "  --states FILE  the state's fields beyond pose and motion (biases, scale factors) "
       "after every\n"
       "             update, as CSV\n"
       "  --json FILE   the summary's figures as JSON, for scripts\n"
       "  --smooth   also smooths the whole recording (an unscented RTS smoother over the same "
       "updates):\n"
       "             the summary gives its figures after the filter's, and --csv and --tum hold "
       "the smoothed\n"
       "             trajectory (in the map frame with GNSS)\n"
       "  --ros-args -p name:=value  node parameters, such as message_covariance or "
       "imu_orientation;\n"
       "             with -p inputs:=[...] and the inputs' own parameters, rows go to the "
       "inputs they name\n"
       "             (the column input) or to the first of their type\n";
  return 2;
}

// What the command line asks for.
struct Command
{
  localisation_replay::Recording recording;
  std::string config, csv = "odometry.csv", svg = "path.svg";
  std::string truth_path, tum, truth_tum, states, json_path;
  bool verbose = false;
  localisation_replay::Options options;
};

// Reads the options into `c`; returns the exit status to stop with, or -1 to go on.
int parse(int argc, char** argv, Command& c)
{
  localisation_replay::BagTopics& topics = c.recording.topics;
  std::map<std::string, std::string*> valued = {
    {"--config", &c.config},         {"--csv", &c.csv},
    {"--svg", &c.svg},               {"--sensors", &c.recording.sensor_list},
    {"--bag", &c.recording.bag},     {"--truth", &c.truth_path},
    {"--tum", &c.tum},               {"--truth-tum", &c.truth_tum},
    {"--states", &c.states},         {"--json", &c.json_path},
    {"--encoder-topic", &topics.encoder}, {"--wheel-odom-topic", &topics.wheel_odom},
    {"--imu-topic", &topics.imu},    {"--vo-topic", &topics.vo},
    {"--navsat-topic", &topics.navsat}};
  localisation_replay::Options& options = c.options;
  std::string& drive = c.recording.drive;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    try {
      if (a == "--ros-args") {
        break;
      } else if (valued.count(a) && has_value) {
        *valued[a] = argv[++i];
      } else if (a == "--static-tf" && has_value) {
        options.static_transforms.push_back(localisation_replay::parse_static_transform(argv[++i]));
      } else if (a == "--truth-tolerance" && has_value) {
        options.truth_tolerance = localisation_replay::positive_option(a, argv[++i]);
      } else if (a == "--rpe-distance" && has_value) {
        options.rpe_distance = localisation_replay::positive_option(a, argv[++i]);
      } else if (a == "--navsat-outages" && has_value) {
        const std::string windows = argv[++i];
        const std::size_t colon = windows.find(':');
        if (colon == std::string::npos) {
          throw std::invalid_argument("windows are ON:OFF in seconds, such as 60:60, got \"" +
                                      windows + "\"");
        }
        options.navsat_on = localisation_replay::positive_option(a, windows.substr(0, colon));
        options.navsat_off = localisation_replay::positive_option(a, windows.substr(colon + 1));
      } else if (a == "--arrival-delay" && has_value) {
        // NAME:SECONDS, or several separated by commas.
        std::stringstream list(argv[++i]);
        for (std::string item; std::getline(list, item, ',');) {
          const std::size_t colon = item.rfind(':');
          if (colon == std::string::npos || colon == 0) {
            throw std::invalid_argument(
              "delays are NAME:SECONDS, an input's or a sensor's name, such as navsat:0.3; got \"" +
              item + "\"");
          }
          options.arrival_delays.emplace_back(
            item.substr(0, colon), localisation_replay::positive_option(a, item.substr(colon + 1)));
        }
      } else if (a == "--verbose") {
        c.verbose = true;
      } else if (a == "--smooth") {
        options.smooth = true;
      } else if (a == "-h" || a == "--help") {
        usage();
        return 0;
      } else if (valued.count(a) || a == "--static-tf" || a == "--truth-tolerance" ||
                 a == "--rpe-distance" || a == "--navsat-outages" || a == "--arrival-delay") {
        std::cerr << "localisation_replay: " << a << " needs a value\n";
        return usage();
      } else if (a.rfind("-", 0) == 0) {
        std::cerr << "localisation_replay: unknown option " << a << '\n';
        return usage();
      } else if (!drive.empty()) {
        std::cerr << "localisation_replay: only one drive file, got " << drive << " and " << a
                  << '\n';
        return usage();
      } else {
        drive = a;
      }
    } catch (const std::exception& e) {
      std::cerr << "localisation_replay: " << a << ": " << e.what() << '\n';
      return usage();
    }
  }
  return -1;
}

// Reads the recording and the truth, and chooses the configuration; returns the exit status to
// stop with, or -1 to go on.
int prepare(int argc, char** argv, Command& c)
{
  localisation_replay::Recording& r = c.recording;
  try {
    localisation_replay::check_source(r);
    localisation_replay::read_recording(r, c.config, localisation_replay::ros_arguments(argc, argv),
                                        c.options, true);
  } catch (const localisation_replay::OptionError& e) {
    std::cerr << "localisation_replay: " << e.what() << '\n';
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "localisation_replay: " << e.what() << '\n';
    return 1;
  }
  if (!c.truth_path.empty()) {
    try {
      c.options.truth = localisation_replay::read_truth_file(c.truth_path);
    } catch (const std::exception& e) {
      std::cerr << "localisation_replay: --truth: " << e.what() << '\n';
      return 1;
    }
  }
  if (c.config.empty()) {
    c.config = localisation_replay::package_config(
      r.sensors.imu || r.sensors.vo ? LOCALISATION_FUSION_CONFIG : LOCALISATION_DEFAULT_CONFIG);
  }
  // The outputs are checked before the replay, so that a typo there does not waste a long run.
  for (const std::string& path : {c.csv, c.svg, c.tum, c.truth_tum, c.states, c.json_path}) {
    if (!path.empty() && !std::ofstream(path, std::ios::app).is_open()) {
      std::cerr << "localisation_replay: cannot write " << path << '\n';
      return 1;
    }
  }
  c.options.node_inputs =
    localisation_replay::sets_inputs(std::vector<std::string>(argv, argv + argc));
  return -1;
}

// Writes every output asked for; returns what was written, for the summary's last line.
std::string write_outputs(const localisation_replay::Result& replayed, const Command& c)
{
  // With --smooth the trajectories written are the smoothed ones; the JSON has both.
  const localisation_replay::Result& result = replayed.smoothed ? *replayed.smoothed : replayed;
  if (replayed.smoothed && !result.global.empty()) {
    localisation_replay::Result in_map;  // the smoothed trajectory is the map frame's
    in_map.odometry = result.global;
    localisation_replay::write_odometry_csv(in_map, c.csv);
  } else {
    localisation_replay::write_odometry_csv(result, c.csv);
  }
  const auto base = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
  localisation_replay::write_svg(result, c.svg,
                                 base(c.recording.path()) + " with " + base(c.config));
  std::string wrote = c.csv + (replayed.smoothed ? " (smoothed)" : "") + " and " + c.svg;
  if (!c.tum.empty()) {
    localisation_replay::write_tum(result.global.empty() ? result.odometry : result.global, c.tum);
    wrote += ", " + c.tum;
  }
  if (!c.truth_tum.empty()) {
    localisation_replay::write_truth_tum(result.pairs, c.truth_tum);
    wrote += ", " + c.truth_tum;
  }
  if (!c.states.empty()) {
    localisation_replay::write_states_csv(replayed, c.states);
    wrote += ", " + c.states;
  }
  if (!c.json_path.empty()) {
    std::ofstream(c.json_path) << localisation_replay::summary_json(replayed);
    wrote += ", " + c.json_path;
  }
  return wrote;
}

// Replays, writes and reports; returns the exit status.
int run(const Command& c)
{
  const bool tty = isatty(STDERR_FILENO) == 1;
  const auto result = localisation_replay::replay(
    c.recording.rows, c.config,
    [&](std::size_t done, std::size_t all) {
      if (tty) {
        std::fprintf(stderr, "\rreplaying: %zu / %zu rows", done, all);
        std::fflush(stderr);
      }
    },
    c.recording.sensors, c.options);
  if (tty) {
    std::fprintf(stderr, "\r%60s\r", "");
  }
  int status = 0;
  if (result.interrupted) {
    std::cout << "interrupted after " << result.rows.size() << " rows\n";
    status = 130;
  }
  const std::string wrote = write_outputs(result, c);
  std::cout << c.recording.bag_line << localisation_replay::summary(result) << "wrote " << wrote
            << '\n';
  // A run in which an input fused nothing is not a result, whatever its figures say.
  const std::string unfused = localisation_replay::unfused_inputs(result.input_counts);
  if (!unfused.empty() && !result.interrupted) {
    std::cerr << "localisation_replay: " << unfused << '\n';
    status = 1;
  }
  if (!c.truth_path.empty() && !result.has_trajectory_errors && !result.interrupted) {
    std::cerr << "localisation_replay: --truth " << c.truth_path << ": " << result.truth_error
              << '\n';
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv)
{
  Command command;
  for (const auto& step : {parse, prepare}) {
    const int status = step(argc, argv, command);
    if (status >= 0) {
      return status;
    }
  }
  if (!localisation_replay::init_ros(argc, argv, "localisation_replay")) {
    return 2;
  }
  if (!command.verbose) {
    // The node logs every message at info level; the summary says what matters here.
    rclcpp::get_logger("localisation_node").set_level(rclcpp::Logger::Level::Warn);
  }
  int status = 0;
  try {
    status = run(command);
  } catch (const std::exception& e) {
    std::cerr << "localisation_replay: " << ukf::message_with_detail(e) << '\n';
    status = 1;
  }
  const std::string& row_error = command.recording.row_error;
  if (!row_error.empty() && status != 130) {
    std::cerr << "localisation_replay: " << command.recording.drive << ": " << row_error
              << " (the rows before it were replayed and written)\n";
    status = 1;
  }
  rclcpp::shutdown();  // false, and harmless, after SIGINT has shut the context down
  return status;
}
