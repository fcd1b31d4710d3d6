// The tuner's replays: each candidate configuration replayed in a child process of its own, two
// at a time, and what each replay says of it.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "drive_replay.hpp"
#include "tune_parameters.hpp"

namespace localisation_tune
{

using localisation_replay::Result;
constexpr double kWorst = -std::numeric_limits<double>::infinity();

/// What one replay says about a candidate.
struct Outcome
{
  double log_likelihood = kWorst;
  std::string error;  // why the replay failed, when it did
  std::size_t updates = 0;
  double nis_sum = 0.0, nis_dof_sum = 0.0;
  std::map<std::string, Result::SensorInnovations> sensors;
  // Per sensor of the drive: messages sent, and those the node could not put in its frames; per
  // input of the node: messages fused and dropped.
  std::array<std::size_t, 4> sent{}, untransformable{};
  std::map<std::string, localisation_replay::InputTally> inputs;
};

// A number the search moves: the logarithm of a factor on some of the configuration's variances.

/// What every replay shares: the recording, the robot's transforms, the node's parameters.
struct Setup
{
  std::vector<localisation_replay::DriveRow> rows;
  localisation_replay::Sensors sensors;
  localisation_replay::Options options;  // the robot's transforms, the node's own inputs
  std::vector<std::string> ros_args;  // "--ros-args" and what follows
  std::string work;                   // a folder for the candidates' files
  bool verbose = false;
};

/// Replays each configuration (at most two at once, one per core); a replay that fails gives an
/// Outcome with its error and the worst log-likelihood.
std::vector<Outcome> evaluate(const Setup& setup, const std::vector<Json>& configs);

}  // namespace localisation_tune
