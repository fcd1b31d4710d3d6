// A sensor's slow errors as states (fields that decay, fields held within bounds, a fix's bias) and
// readings fused robustly.
#include <cmath>
#include <string>

#include <Eigen/LU>

#include "test_helpers.hpp"
#include "ukf/Filter.hpp"
#include "ukf/fields/GenericField.hpp"

using namespace ukf;
using ukf::test::MatrixNear;
using ukf::test::vec;

namespace
{

json diagonal(int size, double variance)
{
  json rows = json::array();
  for (int r = 0; r < size; ++r) {
    std::vector<double> row(static_cast<std::size_t>(size), 0.0);
    row[static_cast<std::size_t>(r)] = variance;
    rows.push_back(row);
  }
  return rows;
}

// A planar point mass at rest, a 2-entry bias "b" it holds (random walk q), and a fix "fix" of
// the position plus the bias (variance 0.5). `b` gets the extra keys of `extra`.
json fix_config(double q, const json& extra)
{
  json b = {{"type", "GENERIC_FIELD"}, {"name", "b"}, {"size", 2}, {"initial_values", {0.4, -0.2}}};
  b.update(extra);
  MatrixX p = MatrixX::Identity(6, 6);
  p(4, 4) = 2.0;
  p(5, 5) = 2.0;
  json p_rows = json::array();
  for (Eigen::Index r = 0; r < 6; ++r) {
    p_rows.push_back(json::array());
    for (Eigen::Index c = 0; c < 6; ++c) {
      p_rows.back().push_back(p(r, c));
    }
  }
  return {
    {"initial_state",
     {{"fields",
       {{{"type", "GENERIC_FIELD"}, {"name", "Position2D"}, {"size", 2}, {"initial_values", {0, 0}}},
        {{"type", "GENERIC_FIELD"}, {"name", "Velocity2D"}, {"size", 2}, {"initial_values", {0, 0}}},
        b}}}},
    {"initial_covariance", p_rows},
    {"model",
     {{"type", "POINT_MASS_2D"},
      {"name", "still"},
      {"integrator_step", 0.05},
      {"process_noise", {1e-9, 1e-9, 1e-9, 1e-9}},
      {"random_walk", {{"b", q}}}}},
    {"measurement",
     {{"sensors",
       {{{"type", "POSITION_SENSOR"},
         {"name", "fix"},
         {"size", 2},
         {"noise", diagonal(2, 0.5)},
         {"state_pos_field", "Position2D"},
         {"state_bias_field", "b"}}}}}},
    {"filter", {{"alpha", 1.0}, {"beta", 2.0}, {"kappa", 0.0}}}};
}

std::string error_of(const json& config)
{
  try {
    Filter f(config);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

}  // namespace

// A decaying field returns towards its nominal value as a first-order Gauss-Markov process, and
// its random walk's rate drives it so that its variance tends to q tau / 2 whatever the steps.
TEST(DecayingFields, PredictTheGaussMarkovMeanAndVarianceExactly)
{
  const double q = 0.08, tau = 20.0;
  Filter f(fix_config(q, {{"decay_time", tau}, {"nominal", {1.0, 0.0}}}));
  const VectorX b0 = f.get_state().get_vector().tail(2);
  const double v0 = f.get_covar()(4, 4);
  f.update(f.get_empty_measurement(), 0.0);
  f.update(f.get_empty_measurement(), 7.0);  // a pure prediction over 7 s
  const double a = std::exp(-7.0 / tau);
  const VectorX b = f.get_state().get_vector().tail(2);
  EXPECT_NEAR(b[0], 1.0 + (b0[0] - 1.0) * a, 1e-12);
  EXPECT_NEAR(b[1], b0[1] * a, 1e-12);
  EXPECT_NEAR(f.get_covar()(4, 4), v0 * a * a + q * tau / 2 * (1 - a * a), 1e-12);
  EXPECT_NEAR(f.get_covar()(4, 5), 0.0, 1e-15);

  // Long after the start, in steps of 0.01 s or of 5 s alike, the variance is q tau / 2.
  for (double step : {0.01, 5.0}) {
    Filter g(fix_config(q, {{"decay_time", tau}}));
    for (double t = 0.0; t <= 400.0; t += step) {
      g.update(g.get_empty_measurement(), t);
    }
    EXPECT_NEAR(g.get_covar()(5, 5), q * tau / 2, 1e-6) << "steps of " << step << " s";
    EXPECT_NEAR(g.get_state().get_vector()[5], 0.0, 1e-6);
  }

  // Without the key the field is held as before: constant, its variance growing as q dt.
  Filter held(fix_config(q, json::object()));
  held.update(held.get_empty_measurement(), 0.0);
  held.update(held.get_empty_measurement(), 7.0);
  EXPECT_TRUE(MatrixNear(held.get_state().get_vector().tail(2), b0, 1e-15));
  EXPECT_NEAR(held.get_covar()(4, 4), v0 + 7.0 * q, 1e-12);
}

// A fix with a bias field reads the position plus the bias: a fix that agrees with the position
// plus the bias moves neither, and the fix's innovation is shared between the two by their
// variances.
TEST(DecayingFields, AFixReadsThePositionPlusItsBias)
{
  Filter f(fix_config(0.0, json::object()));
  Measurement z = f.get_empty_measurement();
  z.sensor_populate("fix", vec({0.4, -0.2}));
  f.update(z, 0.0);
  EXPECT_LT(f.get_state().get_vector().cwiseAbs().maxCoeff() - 0.4, 1e-12);
  EXPECT_NEAR(f.last_nis(), 0.0, 1e-20);

  Filter g(fix_config(0.0, json::object()));
  z.sensor_populate("fix", vec({3.4, -0.2}));
  g.update(z, 0.0);
  // Position variance 1, bias variance 2, noise 0.5: the 3 m innovation splits 1 : 2 : 0.5.
  const VectorX x = g.get_state().get_vector();
  EXPECT_NEAR(x[0], 3.0 * 1.0 / 3.5, 1e-9);
  EXPECT_NEAR(x[4], 0.4 + 3.0 * 2.0 / 3.5, 1e-9);
  EXPECT_NEAR(x[1], 0.0, 1e-9);

  json wrong = fix_config(0.0, json::object());
  wrong["measurement"]["sensors"][0]["state_bias_field"] = "Velocity";
  Filter h(wrong);
  Measurement y = h.get_empty_measurement();
  y.sensor_populate("fix", vec({3.4, -0.2}));
  EXPECT_THROW(h.update(y, 0.0), std::exception);
}

// Bounds hold the estimate: an update that would move an entry past one stops it there, and the
// entry is reported as held.
TEST(BoundedFields, AnUpdateStopsAtTheBoundAndTheEntryIsReported)
{
  Filter f(fix_config(0.0, {{"bounds", {-1.0, 1.0}}}));
  Measurement z = f.get_empty_measurement();
  z.sensor_populate("fix", vec({0.4, -6.0}));  // pulls b[1] by about -3.3
  f.update(z, 0.0);
  const VectorX x = f.get_state().get_vector();
  EXPECT_EQ(x[5], -1.0);
  EXPECT_NEAR(x[4], 0.4, 1e-9);
  const std::vector<HeldAtBound> held = entries_at_bounds(f.get_state());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].field, "b");
  EXPECT_EQ(held[0].entry, 1u);
  EXPECT_FALSE(held[0].at_upper);

  Filter free(fix_config(0.0, json::object()));
  free.update(z, 0.0);
  EXPECT_LT(free.get_state().get_vector()[5], -3.0);
  EXPECT_TRUE(entries_at_bounds(free.get_state()).empty());
  // Everything but the held entry is the unbounded filter's.
  EXPECT_TRUE(MatrixNear(f.get_covar(), free.get_covar(), 0.0));
  EXPECT_TRUE(MatrixNear(f.get_state().get_vector().head(5), free.get_state().get_vector().head(5),
                         0.0));
}

TEST(BoundedFields, ConfigurationErrorsNameTheKeyAndTheField)
{
  const std::string field = " of field \"b\"";
  const std::pair<json, std::string> cases[] = {
    {{{"decay_time", 0}},
     "Invalid config: \"decay_time\"" + field + " is 0, it must be a positive number of seconds"},
    {{{"nominal", 1}},
     "Invalid config: \"nominal\"" + field +
       " needs \"decay_time\", the time the field takes to return to it"},
    {{{"decay_time", 5}, {"nominal", {1, 2, 3}}},
     "Invalid config: \"nominal\"" + field + " has 3 entries; give one number, or one per entry (2)"},
    {{{"bounds", {1, -1}}},
     "Invalid config: \"bounds\"" + field + " must be two numbers [low, high] with low below high"},
    {{{"bounds", {0, 1}}},
     "Invalid config: \"bounds\"" + field + " must hold the initial value " + config::format_number(-0.2) + " of entry 1"},
    {{{"decay_time", 5}, {"nominal", 3}, {"bounds", {-1, 1}}},
     "Invalid config: \"bounds\"" + field + " must hold the nominal value"},
  };
  for (const auto& [extra, message] : cases) {
    EXPECT_EQ(error_of(fix_config(0.1, extra)), message) << extra.dump();
  }
  // Only a field the model holds decays.
  json moved = fix_config(0.1, json::object());
  moved["initial_state"]["fields"][1]["decay_time"] = 5;
  EXPECT_EQ(error_of(moved), "Invalid config: model \"still\" moves the field \"Velocity2D\", "
                             "which has \"decay_time\": only a field the model holds (named in "
                             "\"random_walk\") decays");
  // Only a generic field has them.
  json euler = fix_config(0.1, json::object());
  euler["initial_state"]["fields"][2]["type"] = "EULER_ANGLES";
  euler["initial_state"]["fields"][2]["bounds"] = {-1, 1};
  EXPECT_EQ(config::unknown_keys(euler).size(), 1u);
  EXPECT_TRUE(config::unknown_keys(fix_config(0.1, {{"decay_time", 5}, {"bounds", {-1, 1}}}))
                .empty());

  GenericField g(0, 2, "g", vec({0.0, 0.0}));
  EXPECT_THROW(g.set_bounds(1.0, 1.0), std::invalid_argument);
  g.set_decay(3.0, vec({0.5}));
  EXPECT_EQ(g.nominal(), vec({0.5, 0.5}));
  EXPECT_THROW(g.set_bounds(-1.0, 0.0), std::invalid_argument);  // the nominal value lies outside
}

// Huber's weight: a reading beyond the threshold c is fused as the Kalman update with its block of
// S divided by c / d; one within it is fused exactly as without the key.
TEST(RobustUpdates, AFarReadingIsFusedWithItsNoiseInflatedByHubersWeight)
{
  json config = fix_config(0.0, json::object());
  Filter plain(config);
  config["measurement"]["sensors"][0]["robust"] = 0.95;
  Filter robust(config);
  EXPECT_TRUE(config::unknown_keys(config).empty());

  Measurement near = plain.get_empty_measurement();
  near.sensor_populate("fix", vec({1.0, -0.5}));
  plain.update(near, 0.0);
  robust.update(near, 0.0);
  EXPECT_EQ(robust.last_weight(0), 1.0);
  EXPECT_EQ(robust.get_state().get_vector(), plain.get_state().get_vector());
  EXPECT_EQ(robust.get_covar(), plain.get_covar());

  const MatrixX p = robust.get_covar();
  const VectorX x = robust.get_state().get_vector();
  Measurement far = robust.get_empty_measurement();
  far.sensor_populate("fix", vec({40.0, -30.0}));
  robust.update(far, 0.0);  // no time passes: the prior is the last posterior
  // The linear update by H = [I 0 I], R = 0.5 I.
  MatrixX h = MatrixX::Zero(2, 6);
  h(0, 0) = h(1, 1) = h(0, 4) = h(1, 5) = 1.0;
  const MatrixX s = h * p * h.transpose() + 0.5 * MatrixX::Identity(2, 2);
  const VectorX r = vec({40.0, -30.0}) - h * x;
  const double d2 = r.dot(s.inverse() * r);
  const double c2 = chi_square_quantile(0.95, 2);
  const double w = std::sqrt(c2 / d2);
  EXPECT_NEAR(robust.last_weight(0), w, 1e-9);
  EXPECT_NEAR(robust.last_distance2(0), d2, 1e-6);
  const MatrixX k = p * h.transpose() * (s / w).inverse();
  EXPECT_TRUE(MatrixNear(robust.get_state().get_vector(), x + k * r, 1e-9));
  EXPECT_TRUE(MatrixNear(robust.get_covar(), p - k * (s / w) * k.transpose(), 1e-9));
  EXPECT_NEAR(robust.get_last_step().sensors[0].weight, w, 1e-9);
  EXPECT_FALSE(robust.last_gated(0));

  config["measurement"]["sensors"][0]["robust"] = 1.0;
  EXPECT_EQ(error_of(config), "Invalid config: \"robust\" of sensor \"fix\" must be a probability "
                              "between 0 and 1 (for example 0.99); got 1");
}
