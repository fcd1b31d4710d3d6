/*
 * Turns a configuration into the list of variances a search may scale, and applies a vector of
 * log-factors back to it. parameters_of picks the parameters. apply reads `theta` in that same
 * order, one entry per parameter, and writes the scaled variances into a copy of the
 * configuration. matrix_of reads a noise given as a full matrix or as its diagonal, and
 * scale_in_place scales it so that correlations are kept. Sensor parameters find their sensor by
 * its position in measurement.sensors, so apply must get a configuration whose sensors are in the
 * order parameters_of saw.
 */
#include "tune_parameters.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace localisation_tune
{

namespace
{

// Scales `value` (a matrix, or a vector holding a diagonal) by D M D with D = diag(sqrt(factors)):
// each variance by its factor, each covariance so that correlations are kept.
void scale_in_place(Json& value, const Eigen::VectorXd& factors)
{
  // Square roots of the factors: entry (r, c) is multiplied by sqrt(f_r f_c). With variances 4 and
  // 9, factors 2 and 8 and covariance 3, the variances become 8 and 72 and the covariance 12, so
  // the correlation 3/6 = 12/24 stays 0.5.
  const Eigen::VectorXd root = factors.cwiseSqrt();
  // A flat array holds variances only, so each is multiplied by its factor directly; `factors`
  // needs at least as many entries as the array.
  if (value.is_array() && !value.empty() && !value[0].is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      value[i] = value[i].get<double>() * factors(static_cast<Eigen::Index>(i));
    }
    return;
  }
  for (std::size_t r = 0; r < value.size(); ++r) {
    for (std::size_t c = 0; c < value[r].size(); ++c) {
      value[r][c] = value[r][c].get<double>() * root(static_cast<Eigen::Index>(r)) *
                    root(static_cast<Eigen::Index>(c));
    }
  }
}

}  // namespace

Eigen::MatrixXd matrix_of(const Json& value)
{
  // This is the same test as in scale_in_place: a non-empty array whose first element is a number
  // is a diagonal. An empty array falls through and gives a 0×0 matrix.
  if (value.is_array() && !value.empty() && !value[0].is_array()) {  // a diagonal
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(value.size()),
                                              static_cast<Eigen::Index>(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) = value[i].get<double>();
    }
    return m;
  }
  // The column count is taken from the first row.
  Eigen::MatrixXd m(static_cast<Eigen::Index>(value.size()),
                    static_cast<Eigen::Index>(value.empty() ? 0 : value[0].size()));
  for (std::size_t r = 0; r < value.size(); ++r) {
    for (std::size_t c = 0; c < value[r].size(); ++c) {
      m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = value[r][c].get<double>();
    }
  }
  return m;
}

// The parameters of `config`: every positive diagonal entry of the chosen sensors' noise and,
// unless `sensors_only`, one per field the model moves with some noise (entries above 1e-10: the
// tiny variances that freeze an entry stay as they are) and, with `with_random_walks`, one per
// held field with a rate.
std::vector<Parameter> parameters_of(const Json& config, const std::vector<std::string>& sensors,
                                     bool sensors_only, bool with_random_walks)
{
  std::vector<Parameter> found;
  const Json& list = config.at("measurement").at("sensors");
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string name = list[k].at("name").get<std::string>();
    // Sensors not chosen add nothing, and a chosen name that no sensor in the config carries is
    // passed over without notice.
    if (std::find(sensors.begin(), sensors.end(), name) == sensors.end()) {
      continue;
    }
    const Eigen::MatrixXd noise = matrix_of(list[k].at("noise"));
    for (Eigen::Index j = 0; j < noise.rows(); ++j) {
      // Only positive variances become parameters, since a zero variance stays zero under any
      // factor.
      if (noise(j, j) > 0.0) {
        // k, the sensor's position in the list, is what apply uses to find the sensor again.
        found.push_back({Parameter::Kind::SensorNoise, name + "[" + std::to_string(j) + "]", k,
                         name, {j}});
      }
    }
  }
  if (sensors_only) {
    return found;
  }
  const Json& model = config.at("model");
  // Fields named in random_walk are held: they have no rows in process_noise and may get a rate
  // parameter instead.
  const Json walks = model.contains("random_walk") ? model.at("random_walk") : Json::object();
  if (model.contains("process_noise")) {
    const Eigen::MatrixXd q = matrix_of(model.at("process_noise"));
    // The model's own fields lie in the state's order, the held ones taken out.
    Eigen::Index own = 0;
    // `own` is the process_noise row of the current field's first entry, and it advances only over
    // fields that are not held. With fields pose(3), bias(3, held) and vel(2), pose takes rows 0–2
    // and vel rows 3–4.
    for (const Json& f : config.at("initial_state").at("fields")) {
      const std::string name = f.at("name").get<std::string>();
      const auto size = static_cast<Eigen::Index>(f.at("size").get<long>());
      if (walks.contains(name)) {
        continue;
      }
      Parameter p{Parameter::Kind::ProcessNoise, "process " + name, 0, name, {}};
      // Entries past the end of process_noise are skipped rather than read.
      for (Eigen::Index j = own; j < own + size && j < q.rows(); ++j) {
        if (q(j, j) > 1e-10) {
          p.entries.push_back(j);
        }
      }
      // A field whose entries are all at or below 1e-10 gives no parameter.
      if (!p.entries.empty()) {
        found.push_back(p);
      }
      own += size;
    }
  }
  if (!with_random_walks) {
    return found;
  }
  for (auto it = walks.begin(); it != walks.end(); ++it) {
    // A rate is one number or an array (a diagonal or a matrix); a walk whose largest rate is not
    // positive is not tuned.
    const Eigen::MatrixXd rates =
      it->is_array() ? matrix_of(*it) : Eigen::MatrixXd::Constant(1, 1, it->get<double>());
    if (rates.diagonal().maxCoeff() > 0.0) {
      found.push_back({Parameter::Kind::RandomWalk, "random walk " + it.key(), 0, it.key(), {}});
    }
  }
  return found;
}

// `base` with each parameter's factor exp(theta) applied.
Json apply(const Json& base, const std::vector<Parameter>& parameters, const Eigen::VectorXd& theta)
{
  // The copy keeps every key and its order; only variances and rates change.
  Json config = base;
  std::map<std::size_t, Eigen::VectorXd> sensor_factors;
  // Factors are gathered first and applied once at the end, so each matrix is scaled by D M D in
  // one pass. Entries without a parameter keep factor 1.
  Eigen::VectorXd process_factors;
  if (config.at("model").contains("process_noise")) {
    process_factors = Eigen::VectorXd::Ones(matrix_of(config["model"]["process_noise"]).rows());
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    // theta holds logarithms, so theta = 0 leaves a variance as it is and every real theta gives a
    // positive factor.
    const double factor = std::exp(theta(static_cast<Eigen::Index>(i)));
    switch (p.kind) {
      case Parameter::Kind::SensorNoise: {
        Json& noise = config["measurement"]["sensors"][p.sensor]["noise"];
        auto& f = sensor_factors[p.sensor];
        // The first parameter seen for a sensor sizes that sensor's factor vector from its noise.
        if (f.size() == 0) {
          f = Eigen::VectorXd::Ones(matrix_of(noise).rows());
        }
        f(p.entries[0]) = factor;
        break;
      }
      case Parameter::Kind::ProcessNoise:
        for (const Eigen::Index j : p.entries) {
          process_factors(j) = factor;
        }
        break;
      case Parameter::Kind::RandomWalk: {
        // Rates are multiplied by the factor itself, not through D M D, so every entry of an array
        // rate changes alike.
        Json& rate = config["model"]["random_walk"][p.name];
        if (rate.is_array()) {
          for (Json& r : rate) {
            r = r.get<double>() * factor;
          }
        } else {
          rate = rate.get<double>() * factor;
        }
        break;
      }
    }
  }
  for (const auto& [k, f] : sensor_factors) {
    scale_in_place(config["measurement"]["sensors"][k]["noise"], f);
  }
  if (process_factors.size() > 0) {
    scale_in_place(config["model"]["process_noise"], process_factors);
  }
  return config;
}

}  // namespace localisation_tune
