// The numbers the tuner moves: the logarithms of factors on a configuration's variances.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

namespace localisation_tune
{

using Json = nlohmann::ordered_json;

struct Parameter
{
  enum class Kind { SensorNoise, ProcessNoise, RandomWalk } kind;
  std::string label;        // how the report names it
  std::size_t sensor = 0;   // SensorNoise: the sensor's position in "sensors"
  std::string name;         // the sensor's or the field's name
  std::vector<Eigen::Index> entries;  // SensorNoise: one entry; ProcessNoise: the field's entries
};


/// A noise given as a matrix, or as its diagonal.
Eigen::MatrixXd matrix_of(const Json& value);

/// The parameters of `config`: every positive diagonal entry of the chosen sensors' noise and,
/// unless `sensors_only`, one per field the model moves with some noise (entries above 1e-10: the
/// tiny variances that freeze an entry stay as they are) and, with `with_random_walks`, one per
/// held field with a rate.
std::vector<Parameter> parameters_of(const Json& config, const std::vector<std::string>& sensors,
                                     bool sensors_only, bool with_random_walks);

/// `base` with each parameter's variances multiplied by exp(theta), every other key kept.
Json apply(const Json& base, const std::vector<Parameter>& parameters, const Eigen::VectorXd& theta);

}  // namespace localisation_tune
