// localisation_tune DRIVE.csv | --bag BAG --config C.json [-o tuned.json] [--sensors LIST] [--budget UPDATES]
//                  [--no-process] [--ros-args -p name:=value ...]
//
// Learns a configuration's noise from a recording, without ground truth: the sensors' noise (each
// diagonal entry, the correlations kept) and a scale for each group of process noise (the model's
// own fields and, when asked, the random walk of each held field) that maximise the
// log-likelihood of the innovations the node sees when the drive is replayed through it:
//
//   log L = sum over updates of -1/2 (log det(2 pi S) + r' S^-1 r).
//
// The search works on logarithms of the variances. It starts with a few moment-matching steps
// for the sensors (each entry's variance becomes what its residuals show beyond what the state's
// own uncertainty explains), then searches coordinate by coordinate, trying each parameter up and
// down together (two replays at once, one per core) and halving the step when nothing improves.
// It is deterministic: its budget is a number of filter updates (replays times the drive's
// messages), not a time. A candidate whose replay fails or whose likelihood is not finite is a
// very bad candidate, not an error.
//
// The tuned configuration keeps every key, unknown ones included, in the original order; only
// the tuned numbers change.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <Eigen/Dense>

#include "drive_replay.hpp"
#include "recording.hpp"
#include "tune_parameters.hpp"
#include "tune_replays.hpp"
#include "ukf/DetailedError.hpp"

namespace
{

using namespace localisation_tune;
// How far the search may take a variance from where it started: a factor of 10^4 either way.
// A likelihood may grow without bound as a noise shrinks towards zero (a state that follows its
// sensor exactly); the limit keeps such a degenerate optimum out.
const double kLimit = std::log(1e4);
// The least gain in log-likelihood a step must bring to be taken.
constexpr double kGain = 0.1;

int usage()
{
  std::cerr
    << "usage: localisation_tune DRIVE.csv | --bag BAG --config C.json [-o tuned.json] [options]\n"
       "                         [--ros-args -p name:=value ...]\n"
       "  DRIVE.csv     a drive as localisation_replay reads it (no ground truth needed)\n"
       "  --bag BAG     a ROS 2 bag instead, its topics chosen with --encoder-topic,\n"
       "                --wheel-odom-topic, --imu-topic, --vo-topic and --navsat-topic, as\n"
       "                localisation_replay takes them; its /tf_static and /tf are replayed\n"
       "  --static-tf \"PARENT CHILD X Y Z ROLL PITCH YAW\"  a fixed transform of the robot\n"
       "  --config C    the configuration to start from (its noise is what is tuned)\n"
       "  -o FILE       where the tuned configuration goes (default: tuned.json)\n"
       "  --sensors L   the drive's sensors to replay, such as encoders,imu (default: all)\n"
       "  --tune L      the configuration's sensors whose noise is tuned, such as encoders\n"
       "                (default: every sensor the replay updated); the others keep theirs\n"
       "  --budget N    filter updates the search may spend, replays times messages (default\n"
       "                3000000: 50 replays of a 10-minute drive of two sensors at 50 Hz)\n"
       "  --no-process  tune the sensors' noise only, not the process noise\n"
       "  --random-walks  tune the held fields' random walks too (see below)\n"
       "  --ros-args    node parameters for the replays, such as base_link_frame, or inputs\n"
       "                with their own parameters, as localisation_replay takes them\n"
       "It exits non-zero, naming the input and why, when an input of the replay fused none of\n"
       "its messages.\n"
       "The held fields' random walks (biases, scale factors) are left as configured unless\n"
       "--random-walks is given: a bias that may wander fast explains any innovation, so the\n"
       "likelihood of a short drive favours walks far faster than the sensor's datasheet, and\n"
       "the states then follow the noise.\n";
  return 2;
}

// ---- The report ----

std::string format(double v)
{
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.4g", v);
  return buf;
}

void report(const Json& before, const Json& after, const Outcome& first, const Outcome& last)
{
  std::cout << "sensor noise, as standard deviations (before -> after), and mean NIS against "
               "its expected value:\n";
  const Json& list_before = before.at("measurement").at("sensors");
  const Json& list_after = after.at("measurement").at("sensors");
  for (std::size_t k = 0; k < list_before.size(); ++k) {
    const std::string name = list_before[k].at("name").get<std::string>();
    if (last.sensors.count(name) == 0) {
      continue;
    }
    const Eigen::VectorXd b = matrix_of(list_before[k].at("noise")).diagonal();
    const Eigen::VectorXd a = matrix_of(list_after[k].at("noise")).diagonal();
    std::cout << "  " << name << ":";
    for (Eigen::Index j = 0; j < b.size(); ++j) {
      std::cout << (j == 0 ? " " : ", ") << format(std::sqrt(std::max(0.0, b(j)))) << " -> "
                << format(std::sqrt(std::max(0.0, a(j))));
    }
    // Per update, over the entries it measured: an entry left out counts in neither.
    const auto mean = [&](const Outcome& o, double Result::SensorInnovations::*sum) {
      const auto it = o.sensors.find(name);
      return it == o.sensors.end() || it->second.updates == 0
               ? std::string("-")
               : format(it->second.*sum / static_cast<double>(it->second.updates));
    };
    std::cout << "\n    mean NIS " << mean(first, &Result::SensorInnovations::nis_sum) << " -> "
              << mean(last, &Result::SensorInnovations::nis_sum) << " (expected "
              << mean(last, &Result::SensorInnovations::dof_sum) << ")\n";
  }
  const auto total = [](const Outcome& o) {
    return o.nis_dof_sum > 0 ? format(o.nis_sum / static_cast<double>(o.updates)) : "-";
  };
  std::cout << "all updates: mean NIS " << total(first) << " -> " << total(last) << " (expected "
            << format(last.updates > 0 ? last.nis_dof_sum / static_cast<double>(last.updates)
                                       : 0.0)
            << ")\n";
  std::cout << "log-likelihood of the innovations: " << format(first.log_likelihood) << " -> "
            << format(last.log_likelihood) << '\n';
}

// What the command line asks for.
struct Command
{
  localisation_replay::Recording recording;
  std::string config_path, out = "tuned.json", tune_list;
  double budget = 3e6;
  bool sensors_only = false, with_random_walks = false;
  Setup setup;
};

// Reads the options into `c`; returns the exit status to stop with, or -1 to go on.
int parse(int argc, char** argv, Command& c)
{
  localisation_replay::BagTopics& topics = c.recording.topics;
  std::map<std::string, std::string*> valued = {
    {"--encoder-topic", &topics.encoder}, {"--wheel-odom-topic", &topics.wheel_odom},
    {"--imu-topic", &topics.imu},         {"--vo-topic", &topics.vo},
    {"--navsat-topic", &topics.navsat},   {"--config", &c.config_path},
    {"--bag", &c.recording.bag},          {"-o", &c.out},
    {"--output", &c.out},                 {"--sensors", &c.recording.sensor_list},
    {"--tune", &c.tune_list}};
  std::string& drive = c.recording.drive;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    try {
      if (a == "--ros-args") {
        c.setup.ros_args.assign(argv + i, argv + argc);
        break;
      } else if (valued.count(a) && has_value) {
        *valued[a] = argv[++i];
      } else if (a == "--static-tf" && has_value) {
        c.setup.options.static_transforms.push_back(
          localisation_replay::parse_static_transform(argv[++i]));
      } else if (a == "--budget" && has_value) {
        c.budget = localisation_replay::positive_option(a, argv[++i]);
      } else if (a == "--no-process") {
        c.sensors_only = true;
      } else if (a == "--random-walks") {
        c.with_random_walks = true;
      } else if (a == "--verbose") {
        c.setup.verbose = true;
      } else if (a == "-h" || a == "--help") {
        usage();
        return 0;
      } else if (a.rfind("-", 0) == 0) {
        std::cerr << "localisation_tune: unknown option or missing value: " << a << '\n';
        return usage();
      } else if (!drive.empty()) {
        std::cerr << "localisation_tune: only one drive file, got " << drive << " and " << a
                  << '\n';
        return usage();
      } else {
        drive = a;
      }
    } catch (const std::exception& e) {
      std::cerr << "localisation_tune: " << e.what() << '\n';
      return usage();
    }
  }
  if (drive.empty() == c.recording.bag.empty() || c.config_path.empty()) {
    std::cerr << "localisation_tune: give a drive CSV or --bag, and --config\n";
    return usage();
  }
  return -1;
}

// Reads the configuration and the recording, and checks the output; returns the exit status to
// stop with, or -1 to go on.
int prepare(Command& c, Json& base)
{
  try {
    localisation_replay::check_source(c.recording);
  } catch (const localisation_replay::OptionError& e) {
    std::cerr << "localisation_tune: " << e.what() << '\n';
    return usage();
  }
  Setup& setup = c.setup;
  setup.options.node_inputs = localisation_replay::sets_inputs(setup.ros_args);
  try {
    std::ifstream in(c.config_path);
    if (!in) {
      throw std::runtime_error("cannot read " + c.config_path);
    }
    base = Json::parse(in);
    localisation_replay::read_recording(c.recording, c.config_path, setup.ros_args,
                                        setup.options, false);
    setup.rows = std::move(c.recording.rows);
    setup.sensors = c.recording.sensors;
  } catch (const std::exception& e) {
    std::cerr << "localisation_tune: " << e.what() << '\n';
    return 1;
  }
  if (!std::ofstream(c.out, std::ios::app).is_open()) {
    std::cerr << "localisation_tune: cannot write " << c.out << '\n';
    return 1;
  }
  return -1;
}

// The sensors tuned: those of --tune, each of which must have taken part; else every sensor that
// took part.
std::vector<std::string> tuned_sensors(const Outcome& first, const std::string& tune_list)
{
  std::vector<std::string> sensors;
  for (const auto& [name, s] : first.sensors) {
    sensors.push_back(name);
  }
  if (tune_list.empty()) {
    return sensors;
  }
  std::vector<std::string> chosen;
  std::stringstream list(tune_list);
  std::string name;
  while (std::getline(list, name, ',')) {
    if (std::find(sensors.begin(), sensors.end(), name) == sensors.end()) {
      std::string known;
      for (const std::string& k : sensors) {
        known += (known.empty() ? "" : ", ") + k;
      }
      throw std::runtime_error("--tune " + tune_list + ": no sensor \"" + name +
                               "\" took part in the replay (those that did: " + known + ")");
    }
    chosen.push_back(name);
  }
  return chosen;
}

// Where the search stands: the parameters' values, the best outcome, and the replays spent.
struct Search
{
  const Setup& setup;
  const Json& base;
  const std::vector<Parameter>& parameters;
  std::size_t max_replays;
  Eigen::VectorXd theta;
  Outcome best;
  std::size_t replays = 1;

  void progress(const std::string& what) const
  {
    std::cerr << "  replay " << replays << "/" << max_replays << ": " << what
              << ", log-likelihood " << format(best.log_likelihood) << '\n';
  }
};

// Moment matching for the sensors: each entry's variance becomes its mean squared residual less
// what the state's uncertainty explains, within a factor of 100 per step.
void match_moments(Search& s)
{
  const std::vector<Parameter>& parameters = s.parameters;
  for (int round = 0; round < 4 && s.replays < s.max_replays; ++round) {
    Eigen::VectorXd next = s.theta;
    const Json current = apply(s.base, parameters, s.theta);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const Parameter& p = parameters[i];
      if (p.kind != Parameter::Kind::SensorNoise) {
        continue;
      }
      const auto it = s.best.sensors.find(p.name);
      if (it == s.best.sensors.end() || it->second.updates == 0) {
        continue;
      }
      const auto j = static_cast<std::size_t>(p.entries[0]);
      const double n = static_cast<double>(it->second.entry_updates[j]);
      if (n == 0.0) {
        continue;  // an entry no reading measured says nothing of its noise
      }
      const double r2 = it->second.residual_squares[j] / n;
      const double v = it->second.predicted_variances[j] / n;
      const Json& noise = current.at("measurement").at("sensors").at(p.sensor).at("noise");
      const double r = matrix_of(noise)(p.entries[0], p.entries[0]);
      const double wanted = std::clamp(r2 - (v - r), r / 100.0, r * 100.0);
      next(static_cast<Eigen::Index>(i)) += std::log(wanted / r);
    }
    next = next.cwiseMax(-kLimit).cwiseMin(kLimit);
    const Outcome o = evaluate(s.setup, {apply(s.base, parameters, next)}).front();
    ++s.replays;
    if (!(o.log_likelihood > s.best.log_likelihood + kGain)) {
      s.progress("moment matching stops");
      break;
    }
    s.theta = next;
    s.best = o;
    s.progress("moment matching");
  }
}

// Coordinate search over every parameter, up and down at once, halving the step when nothing
// improves.
void search_coordinates(Search& s)
{
  const std::vector<Parameter>& parameters = s.parameters;
  double step = std::log(4.0);
  while (s.replays + 2 <= s.max_replays && step > std::log(1.05)) {
    bool improved = false;
    for (std::size_t i = 0; i < parameters.size() && s.replays + 2 <= s.max_replays; ++i) {
      Eigen::VectorXd up = s.theta, down = s.theta;
      up(static_cast<Eigen::Index>(i)) += step;
      down(static_cast<Eigen::Index>(i)) -= step;
      up = up.cwiseMin(kLimit);
      down = down.cwiseMax(-kLimit);
      if (up == s.theta && down == s.theta) {
        continue;
      }
      const std::vector<Outcome> o =
        evaluate(s.setup, {apply(s.base, parameters, up), apply(s.base, parameters, down)});
      s.replays += 2;
      const bool up_better = o[0].log_likelihood >= o[1].log_likelihood;
      const Outcome& candidate = up_better ? o[0] : o[1];
      if (candidate.log_likelihood > s.best.log_likelihood + kGain) {
        s.theta = up_better ? up : down;
        s.best = candidate;
        improved = true;
        s.progress(parameters[i].label + (up_better ? " up" : " down"));
      }
    }
    if (!improved) {
      step *= 0.5;
      s.progress("step now a factor of " + format(std::exp(step)));
    }
  }
}

// Tunes from the first replay's outcome, writes the tuned configuration and reports.
void tune(const Command& c, const Json& base)
{
  const Setup& setup = c.setup;
  const std::string& recording = c.recording.path();
  std::size_t messages = 0;
  for (const auto& r : setup.rows) {
    messages += setup.sensors.has(r.sensor) ? 1 : 0;
  }
  const auto max_replays = static_cast<std::size_t>(
    std::max(4.0, std::floor(c.budget / static_cast<double>(std::max<std::size_t>(messages, 1)))));
  // The starting point: the sensors that took part are the ones tuned.
  const Outcome first = evaluate(setup, {base}).front();
  if (!first.error.empty() || first.updates == 0) {
    throw std::runtime_error("the filter cannot run on " + recording + " with " + c.config_path +
                             ": " + (first.error.empty() ? "no update was made" : first.error));
  }
  // Nothing is reported as tuned from what the filter never saw.
  const std::string unseen = localisation_replay::unfused_inputs(first.inputs);
  if (!unseen.empty()) {
    throw std::runtime_error(unseen + "; nothing was tuned");
  }
  const std::vector<Parameter> parameters = parameters_of(
    base, tuned_sensors(first, c.tune_list), c.sensors_only, c.with_random_walks);
  if (parameters.empty()) {
    throw std::runtime_error("nothing to tune in " + c.config_path +
                             ": the sensors that took part have no positive noise, and the "
                             "model no process noise above 1e-10 or random walk");
  }
  std::cerr << "tuning " << parameters.size() << " parameters over " << messages
            << " messages, at most " << max_replays << " replays\n";
  Search s{setup, base, parameters, max_replays,
           Eigen::VectorXd::Zero(static_cast<Eigen::Index>(parameters.size())), first};
  match_moments(s);
  search_coordinates(s);

  const Json tuned = apply(base, parameters, s.theta);
  std::ofstream file(c.out);
  file << tuned.dump(2) << '\n';
  if (!file) {
    throw std::runtime_error("cannot write " + c.out);
  }
  std::cout << "tuned " << parameters.size() << " parameters in " << s.replays
            << " replays of " << recording << '\n';
  report(base, tuned, first, s.best);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].kind != Parameter::Kind::SensorNoise) {
      std::cout << "  " << parameters[i].label << ": x "
                << format(std::exp(s.theta(static_cast<Eigen::Index>(i)))) << '\n';
    }
  }
  std::cout << "wrote " << c.out << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
  Command command;
  Json base;
  int status = parse(argc, argv, command);
  if (status < 0) {
    status = prepare(command, base);
  }
  if (status >= 0) {
    return status;
  }
  char work[] = "/tmp/localisation_tune.XXXXXX";
  if (mkdtemp(work) == nullptr) {
    std::cerr << "localisation_tune: cannot make a temporary folder\n";
    return 1;
  }
  command.setup.work = work;
  status = 0;
  try {
    tune(command, base);
  } catch (const std::exception& e) {
    std::cerr << "localisation_tune: " << ukf::message_with_detail(e) << '\n';
    status = 1;
  }
  std::remove((command.setup.work + "/candidate0.json").c_str());
  std::remove((command.setup.work + "/candidate1.json").c_str());
  rmdir(command.setup.work.c_str());
  return status;
}
