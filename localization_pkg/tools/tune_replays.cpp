/*
 * Scores candidate configurations by replaying the recording for each one in a forked child
 * process. start writes the candidate to a file and forks; the child runs the replay under its own
 * rclcpp init and writes a line-based text result into a pipe. finish reads that pipe to its end,
 * reaps the child and parses the text into an Outcome. serialise and parse must agree on the
 * format field by field. evaluate runs candidates in pairs and keeps the outcomes in the order of
 * the configurations.
 */
#include "tune_replays.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include "rclcpp/rclcpp.hpp"
#include "ukf/DetailedError.hpp"

namespace localisation_tune
{

namespace
{

std::string serialise(const Result& r)
{
  std::ostringstream out;
  // With 17 significant digits, each double that parse reads back equals the value written.
  out.precision(17);
  out << "ok " << r.log_likelihood << ' ' << r.nis_updates << ' ' << r.nis_sum << ' '
      << r.nis_dof_sum << ' ' << r.interrupted << '\n';
  out << "counts";
  // Four fixed pairs of per-sensor drive counts come first, then the number of inputs, so that
  // parse knows how many input records follow.
  for (std::size_t k = 0; k < 4; ++k) {
    out << ' ' << r.sent[k] << ' ' << r.untransformable[k];
  }
  out << ' ' << r.input_counts.size();
  for (const auto& [name, c] : r.input_counts) {
    // Each field is written as one word, because parse splits on whitespace.
    out << ' ' << name << ' ' << c.received << ' ' << c.reached() << ' ' << c.dropped() << ' '
        << c.untransformable;
  }
  out << '\n';
  // One line per sensor, ending in m triples of residual square, predicted variance and update
  // count; parse reads such lines until the text ends.
  for (const auto& [name, s] : r.innovations) {
    out << name << ' ' << s.updates << ' ' << s.nis_sum << ' ' << s.dof_sum << ' '
        << s.residual_squares.size();
    for (std::size_t j = 0; j < s.residual_squares.size(); ++j) {
      out << ' ' << s.residual_squares[j] << ' ' << s.predicted_variances[j] << ' '
          << s.entry_updates[j];
    }
    out << '\n';
  }
  return out.str();
}

Outcome parse(const std::string& text)
{
  Outcome o;
  std::istringstream in(text);
  std::string word;
  if (!(in >> word)) {
    o.error = "the replay ended without a result";
    return o;
  }
  // An "error <message>" line from the child: the rest of the line, without its leading space,
  // becomes the error, and the log-likelihood stays kWorst.
  if (word != "ok") {
    std::getline(in, o.error);
    o.error = o.error.empty() ? "the replay failed" : o.error.substr(1);
    return o;
  }
  bool interrupted = false;
  in >> o.log_likelihood >> o.updates >> o.nis_sum >> o.nis_dof_sum >> interrupted;
  std::string name;
  std::size_t inputs = 0;
  in >> name;  // "counts"
  for (std::size_t k = 0; k < 4; ++k) {
    in >> o.sent[k] >> o.untransformable[k];
  }
  in >> inputs;
  for (std::size_t i = 0; i < inputs && in >> name; ++i) {
    // What the candidate's replay wrote: received, reached the filter, dropped, and of those
    // for want of a transform.
    auto& c = o.inputs[name];
    std::size_t dropped = 0;
    in >> c.received >> c.fused >> dropped >> c.untransformable;
    // Drops not due to a missing transform, clamped at zero: 5 dropped with 2 untransformable
    // gives 3.
    c.unusable = dropped >= c.untransformable ? dropped - c.untransformable : 0;
  }
  while (in >> name) {
    Result::SensorInnovations s;
    std::size_t m = 0;
    in >> s.updates >> s.nis_sum >> s.dof_sum >> m;
    s.residual_squares.resize(m);
    s.predicted_variances.resize(m);
    s.entry_updates.resize(m);
    for (std::size_t j = 0; j < m; ++j) {
      in >> s.residual_squares[j] >> s.predicted_variances[j] >> s.entry_updates[j];
    }
    o.sensors[name] = s;
  }
  // A replay that was interrupted or gave a non-finite log-likelihood ranks as the worst
  // candidate, though its counts are kept.
  if (!std::isfinite(o.log_likelihood) || interrupted) {
    o.log_likelihood = kWorst;
  }
  return o;
}

// Runs one replay of `config` in a child process; returns the child's pid and the pipe to read.
std::pair<pid_t, int> start(const Setup& setup, const Json& config, int slot)
{
  // Each slot has its own file, so the two replays that run together never share one.
  const std::string path = setup.work + "/candidate" + std::to_string(slot) + ".json";
  std::ofstream(path) << config.dump(2) << '\n';
  int fds[2];
  if (pipe(fds) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("cannot start a replay: ") + std::strerror(errno));
  }
  if (pid > 0) {
    // The parent closes its copy of the write end so that its reads see end of file once the child
    // closes its own.
    close(fds[1]);
    return {pid, fds[0]};
  }
  close(fds[0]);
  std::string text;
  try {
    if (!setup.verbose) {
      // The node's warnings about a poor candidate are not the user's concern.
      if (std::freopen("/dev/null", "w", stderr) == nullptr ||
          std::freopen("/dev/null", "w", stdout) == nullptr) {
        // Exiting without writing leaves the pipe empty, which finish reports as a replay without
        // a result.
        _exit(3);
      }
    }
    std::vector<const char*> argv = {"localisation_tune"};
    for (const std::string& a : setup.ros_args) {
      argv.push_back(a.c_str());
    }
    // The child initialises rclcpp with the user's --ros-args before the replay and shuts it down
    // after.
    rclcpp::init(static_cast<int>(argv.size()), argv.data());
    rclcpp::get_logger("localisation_node").set_level(rclcpp::Logger::Level::Error);
    const auto result =
      localisation_replay::replay(setup.rows, path, {}, setup.sensors, setup.options);
    text = serialise(result);
    rclcpp::shutdown();
  } catch (const std::exception& e) {
    std::string what = ukf::message_with_detail(e);
    // Newlines become spaces so that the whole message stays on the single line parse reads with
    // getline.
    std::replace(what.begin(), what.end(), '\n', ' ');
    text = "error " + what + "\n";
  }
  std::size_t written = 0;
  // write may take only part of the text, so the loop goes on from where it stopped and gives up
  // on an error.
  while (written < text.size()) {
    const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  // _exit leaves without running the exit handlers and static destructors the child inherited from
  // the parent.
  _exit(0);
}

Outcome finish(std::pair<pid_t, int> child)
{
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // Reading to end of file before waitpid lets a child whose result is larger than the pipe's
  // buffer finish writing instead of blocking.
  while ((n = read(child.second, buf, sizeof(buf))) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(child.second);
  int status = 0;
  waitpid(child.first, &status, 0);
  // No text means the child died or exited before writing; a killing signal is named by its
  // number.
  if (text.empty()) {
    Outcome o;
    o.error = WIFSIGNALED(status) ? "the replay was killed by signal " +
                                      std::to_string(WTERMSIG(status))
                                  : "the replay ended without a result";
    return o;
  }
  return parse(text);
}

}  // namespace


// Replays the candidates, two at a time.
std::vector<Outcome> evaluate(const Setup& setup, const std::vector<Json>& configs)
{
  std::vector<Outcome> outcomes;
  // Candidates go in pairs on slots 0 and 1, and b starts before a is awaited, so the two replays
  // overlap. With 5 configurations the rounds are (0,1), (2,3) and (4) alone. Outcomes are pushed
  // in order, so outcomes[i] belongs to configs[i].
  for (std::size_t i = 0; i < configs.size(); i += 2) {
    const auto a = start(setup, configs[i], 0);
    if (i + 1 < configs.size()) {
      const auto b = start(setup, configs[i + 1], 1);
      outcomes.push_back(finish(a));
      outcomes.push_back(finish(b));
    } else {
      outcomes.push_back(finish(a));
    }
  }
  return outcomes;
}

}  // namespace localisation_tune
