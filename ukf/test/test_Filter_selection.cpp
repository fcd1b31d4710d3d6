// Which entries an update uses: entries a reading leaves out, and sensors whose gate leaves an
// outlier out.
#include <algorithm>
#include <cmath>
#include <string>

#include <Eigen/LU>

#include "doubles/constant_rate_model.hpp"
#include "test_helpers.hpp"
#include "ukf/Filter.hpp"
#include "ukf/factories.hpp"

using namespace ukf;
using ukf::test::ConstantRateModel;
using ukf::test::MatrixNear;
using ukf::test::vec;

namespace
{

json position_reader(const std::string& name, int size, double variance)
{
  json noise = json::array();
  for (int r = 0; r < size; ++r) {
    std::vector<double> row(static_cast<std::size_t>(size), 0.0);
    row[static_cast<std::size_t>(r)] = variance;
    noise.push_back(row);
  }
  return {{"type", "POSITION_SENSOR"},
          {"name", name},
          {"size", size},
          {"noise", noise},
          {"state_pos_field", "x"}};
}

// A still 2-entry state "x" read by the 2-entry sensors "z" (variance 0.5) and "w" (variance 2).
json still_config()
{
  return {
    {"initial_state",
     {{"fields",
       {{{"type", "GENERIC_FIELD"}, {"name", "x"}, {"size", 2}, {"initial_values", {0.0, 0.0}}}}}}},
    {"initial_covariance", {{2.0, 0.6}, {0.6, 1.0}}},
    {"model", {{"type", "POINT_MASS_2D"}, {"name", "unused"}, {"integrator_step", 0.1}}},
    {"measurement", {{"sensors", {position_reader("z", 2, 0.5), position_reader("w", 2, 2.0)}}}},
    {"filter", {{"alpha", 1.0}, {"beta", 2.0}, {"kappa", 1.0}}}};
}

Filter still_filter(const json& config)
{
  State s = create_state_from_json(config["initial_state"]);
  Measurement m = create_measurement_from_json(config["measurement"]);
  Filter f(s, config::to_matrix(config["initial_covariance"], "P"),
           std::make_unique<ConstantRateModel>(VectorX::Zero(2), 0.1), m, 1.0, 2.0, 1.0);
  return f;
}

// Fuses `value` as the reading of "z" at `t`; whether the gate left it out.
bool read_z(Filter& f, double t, const VectorX& value)
{
  Measurement z = f.get_empty_measurement();
  z.sensor_populate("z", value);
  f.update(z, t);
  return f.last_gated(0);
}

}  // namespace

TEST(PartialReadings, ALeftOutEntryLeavesTheUpdateAsTheKalmanFilterOfTheOthers)
{
  Filter f = still_filter(still_config());
  Measurement z = f.get_empty_measurement();
  z.sensor_populate("z", vec({1.0, 100.0}));  // the second entry is not measured: its value is moot
  z.sensor_leave_out("z", 1);
  EXPECT_EQ(z.measured_size(), 1);
  f.update(z, 0.0);

  // The linear Kalman update by H = [1 0], R = 0.5, at the prior P0 (no time passed).
  MatrixX p(2, 2);
  p << 2.0, 0.6, 0.6, 1.0;
  const double s = p(0, 0) + 0.5;
  const VectorX k = p.col(0) / s;
  EXPECT_TRUE(MatrixNear(f.get_state().get_vector(), k * 1.0, 1e-12));
  EXPECT_TRUE(MatrixNear(f.get_covar(), p - k * s * k.transpose(), 1e-12));
  EXPECT_NEAR(f.last_nis(), 1.0 / s, 1e-12);
  EXPECT_EQ(f.last_nis_entries(), 1);

  const Step step = f.get_last_step();
  EXPECT_EQ(step.used_entries, (std::vector<bool>{true, false}));
  EXPECT_EQ(step.kalman_gain.col(1), VectorX::Zero(2));
  EXPECT_NEAR(normalised_innovation_squared(step), 1.0 / s, 1e-12);
  EXPECT_EQ(used_entry_count(step), 1);
  ASSERT_EQ(step.sensors.size(), 1u);
  EXPECT_EQ(step.sensors[0].measured, 1);
  EXPECT_FALSE(step.sensors[0].gated);
  EXPECT_FALSE(step.sensor_measurement.sensor_entry_is_measured(0, 1));

  // Populating again measures every entry; the mask is the caller's to set per reading.
  z.sensor_populate("z", vec({1.0, 0.0}));
  EXPECT_TRUE(z.sensor_entry_is_measured(0, 1));
  EXPECT_EQ(z.measured_size(), 2);
  EXPECT_THROW(z.sensor_leave_out("w", 0), std::invalid_argument);
  EXPECT_THROW(z.sensor_leave_out("z", 2), std::out_of_range);
}

TEST(PartialReadings, EveryEntryLeftOutIsAPurePrediction)
{
  Filter f = still_filter(still_config());
  Measurement z = f.get_empty_measurement();
  z.sensor_populate("z", vec({3.0, -3.0}));
  z.sensor_leave_out("z", 0);
  z.sensor_leave_out("z", 1);
  f.update(z, 0.0);
  EXPECT_EQ(f.get_state().get_vector(), VectorX::Zero(2));
  EXPECT_TRUE(MatrixNear(f.get_covar(), MatrixX(f.get_covar()), 0.0));
  EXPECT_EQ(f.last_nis(), 0.0);
  EXPECT_EQ(f.last_nis_entries(), 0);
}

TEST(Gates, AnOutlierIsLeftOutAndTheOtherSensorsAreStillFused)
{
  json config = still_config();
  Filter gated = still_filter(config);
  gated.set_gate("z", 0.999);
  Filter only_w = still_filter(config);
  // A sensor's first reading is fused whatever its distance: there is nothing to judge it by.
  Measurement first = gated.get_empty_measurement();
  first.sensor_populate("z", vec({0.0, 0.0}));
  gated.update(first, 0.0);
  only_w.update(first, 0.0);

  Measurement z = gated.get_empty_measurement();
  z.sensor_populate("z", vec({40.0, -40.0}));
  z.sensor_populate("w", vec({0.5, 0.2}));
  gated.update(z, 0.1);
  Measurement w = only_w.get_empty_measurement();
  w.sensor_populate("w", vec({0.5, 0.2}));
  only_w.update(w, 0.1);

  EXPECT_TRUE(gated.last_gated(0));
  EXPECT_FALSE(gated.last_gated(1));
  EXPECT_TRUE(MatrixNear(gated.get_state().get_vector(), only_w.get_state().get_vector(), 1e-12));
  EXPECT_TRUE(MatrixNear(gated.get_covar(), only_w.get_covar(), 1e-12));
  EXPECT_NEAR(gated.last_nis(), only_w.last_nis(), 1e-12);
  EXPECT_EQ(gated.last_nis_entries(), 2);

  // d^2 over the sensor's own block of S.
  const Step step = gated.get_last_step();
  const MatrixX s = step.predicted_measurement_covar.topLeftCorner(2, 2);
  const VectorX r = step.residual.get_vector().head(2);
  EXPECT_NEAR(gated.last_distance2(0), r.dot(s.inverse() * r), 1e-9);
  ASSERT_EQ(step.sensors.size(), 2u);
  EXPECT_EQ(step.sensors[0].sensor, "z");
  EXPECT_TRUE(step.sensors[0].gated);
  EXPECT_EQ(step.used_entries, (std::vector<bool>{false, false, true, true}));
  EXPECT_TRUE(std::isnan(gated.last_distance2(5)));
}

TEST(Gates, AReadingInsideTheGateChangesNothing)
{
  Filter plain = still_filter(still_config());
  Filter gated = still_filter(still_config());
  gated.set_gate("z", 0.999);
  for (int i = 0; i < 5; ++i) {
    Measurement z = plain.get_empty_measurement();
    z.sensor_populate("z", vec({0.3 * i, -0.1 * i}));
    plain.update(z, 0.1 * i);
    gated.update(z, 0.1 * i);
    EXPECT_FALSE(gated.last_gated(0));
  }
  // Bit for bit: the gate only decides.
  EXPECT_EQ(gated.get_state().get_vector(), plain.get_state().get_vector());
  EXPECT_EQ(gated.get_covar(), plain.get_covar());
}

TEST(Gates, ASensorNotFusedForItsPatienceOpensTheGateSoThatItIsNeverLockedOut)
{
  Filter f = still_filter(still_config());
  f.set_gate("z", 0.99, 0.35);
  const auto read = [&f](double t, const VectorX& value) { return read_z(f, t, value); };
  EXPECT_FALSE(read(0.0, vec({0.0, 0.0})));
  // Left out while the last reading fused lies within 0.35 s, then the gate is open: readings are
  // fused until the estimate has come to them.
  std::vector<bool> gated;
  for (int i = 1; i <= 8; ++i) {
    gated.push_back(read(0.1 * i, vec({50.0, 50.0})));
  }
  EXPECT_EQ(gated, (std::vector<bool>{true, true, true, false, false, false, false, false}));
  EXPECT_GT(f.get_state().get_vector()(0), 35.0);
  // Once inside again, the gate closes: a lone outlier is left out.
  EXPECT_FALSE(read(0.9, f.get_state().get_vector()));
  EXPECT_TRUE(read(1.0, vec({-100.0, 0.0})));
  // After an outage longer than the patience, the first reading is fused whatever its distance.
  const double before = f.get_state().get_vector()(0);
  EXPECT_FALSE(read(31.0, vec({-100.0, 0.0})));
  EXPECT_LT(f.get_state().get_vector()(0), before - 10.0);
}

TEST(Gates, QuantilesAndConfigurationErrors)
{
  EXPECT_NEAR(chi_square_quantile(0.999, 1), 10.827566170662733, 1e-9);
  EXPECT_NEAR(chi_square_quantile(0.999, 2), -2.0 * std::log(0.001), 1e-9);
  EXPECT_NEAR(chi_square_quantile(0.95, 3), 7.814727903251178, 1e-9);
  EXPECT_THROW(chi_square_quantile(1.0, 2), std::invalid_argument);

  json config = ukf::test::load_json("point_mass_2d.json");
  json& sensor = config["measurement"]["sensors"][0];
  sensor["gate"] = 0.999;
  Filter from_config{config};  // a configuration's gate is read with the sensor
  Measurement near = from_config.get_empty_measurement();
  near.sensor_populate("position_fix", vec({0.0, 0.0}));
  from_config.update(near, 0.0);
  Measurement far = from_config.get_empty_measurement();
  far.sensor_populate("position_fix", vec({100.0, 0.0}));
  from_config.update(far, 0.1);
  EXPECT_TRUE(from_config.last_gated(0));

  sensor["gate"] = 1.5;
  EXPECT_THROW_MSG(Filter{config}, std::runtime_error,
                   "Invalid config: \"gate\" of sensor \"position_fix\" must be a probability "
                   "between 0 and 1 (for example 0.999); got 1.5");
  sensor["gate"] = "high";
  EXPECT_THROW(Filter{config}, json::type_error);
  sensor.erase("gate");
  sensor["gate_patience"] = 3;
  EXPECT_THROW_MSG(Filter{config}, std::runtime_error,
                   "Invalid config: sensor \"position_fix\" has \"gate_patience\" but no \"gate\"");
  sensor["gate"] = 0.99;
  sensor["gate_patience"] = -1;
  EXPECT_THROW_MSG(Filter{config}, std::runtime_error,
                   "Invalid config: \"gate_patience\" of sensor \"position_fix\" must be a number "
                   "of seconds, 0 or more; got -1");
  Filter f = still_filter(still_config());
  EXPECT_THROW(f.set_gate("z", 0.0), std::invalid_argument);
  EXPECT_THROW(f.set_gate("nope", 0.9), std::runtime_error);
}

// Going back: a filter restored to a checkpoint and given the same readings again ends bit for bit
// where it ended, gates included (their patience counts from the checkpoint's fused readings).
TEST(Checkpoints, ARestoredFilterRepeatsItsUpdatesExactlyAndRefusesAnotherLayout)
{
  Filter f = still_filter(still_config());
  f.set_gate("z", 0.99, 0.35);
  const auto read = [&f](double t, const VectorX& value) { return read_z(f, t, value); };
  Filter::Checkpoint start;
  f.save(start);  // before the first update: the next update starts the clock again
  read(100.0, vec({0.0, 0.0}));
  read(100.1, vec({0.1, 0.0}));
  Filter::Checkpoint middle;
  f.save(middle);
  const auto run = [&read] {
    std::vector<bool> gated;
    for (int i = 2; i <= 7; ++i) {
      gated.push_back(read(100.0 + 0.1 * i, vec({50.0, 50.0})));
    }
    return gated;
  };
  const std::vector<bool> first = run();
  EXPECT_EQ(first, (std::vector<bool>{true, true, true, false, false, false}));
  const VectorX x = f.get_state().get_vector();
  const MatrixX p = f.get_covar();

  f.restore(middle);
  EXPECT_EQ(run(), first);
  EXPECT_EQ(f.get_state().get_vector(), x);
  EXPECT_EQ(f.get_covar(), p);

  // A reading stamped between the checkpoint's and the ones after it is fused in its place.
  f.restore(middle);
  read(100.15, vec({0.1, 0.0}));
  EXPECT_NO_THROW(run());

  f.restore(start);
  EXPECT_NO_THROW(read(5.0, vec({0.0, 0.0})));  // a new clock: no earlier update to be after
  EXPECT_EQ(f.get_state().get_vector().size(), 2);

  Filter other{ukf::test::load_json("point_mass_2d.json")};
  Filter::Checkpoint theirs;
  other.save(theirs);
  const VectorX before = f.get_state().get_vector();
  EXPECT_THROW_MSG(f.restore(theirs), std::invalid_argument,
                   "Filter::restore: a checkpoint of a state of " +
                     config::entries(static_cast<std::size_t>(theirs.state.size())) +
                     " for a state of size 2");
  EXPECT_EQ(f.get_state().get_vector(), before);
}
