#include <cmath>
#include <random>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "ukf/Filter.hpp"
#include "ukf/Smoother.hpp"

namespace ukf::test
{
namespace
{

json planar_config(const VectorX& q)
{
  json config = load_json("point_mass_2d.json");
  config["model"]["process_noise"] = {q[0], q[1], q[2], q[3]};
  return config;
}

// The Kalman filter and RTS smoother of the same linear model, written out: x = (p, v) and, with
// a bias time constant tau, a bias b fixes read with p (p' = v, v' = 0, b' = -b / tau), with
// noise dt diag(q) (the bias's: q tau / 2 (1 - e^(-2 dt / tau))); fixes of p (+ b) with noise R.
// The filter predicts a reading from the sigma points it propagated, which do not carry the
// interval's process noise: its correction sees the prior less that noise (the textbook Kalman
// filter when q = 0).
struct LinearRts
{
  VectorX q;
  double tau = 0.0;  // 0: no bias
  std::vector<VectorX> x_post, x_prior;
  std::vector<MatrixX> p_post, p_prior, transition;

  void run(const VectorX& x0, const MatrixX& p0, const std::vector<double>& times,
           const std::vector<VectorX>& fixes, const std::vector<bool>& has_fix)
  {
    const Eigen::Index n = tau > 0.0 ? 6 : 4;
    MatrixX h = MatrixX::Zero(2, n);
    h(0, 0) = h(1, 1) = 1.0;
    if (tau > 0.0) {
      h(0, 4) = h(1, 5) = 1.0;
    }
    const MatrixX r = 0.25 * MatrixX::Identity(2, 2);
    VectorX x = x0;
    MatrixX p = p0;
    for (std::size_t k = 0; k < times.size(); ++k) {
      const double dt = k == 0 ? 0.0 : times[k] - times[k - 1];
      MatrixX f = MatrixX::Identity(n, n);
      f(0, 2) = f(1, 3) = dt;
      VectorX noise = dt * q;
      if (tau > 0.0) {
        f(4, 4) = f(5, 5) = std::exp(-dt / tau);
        noise.tail(2) = q.tail(2) * 0.5 * tau * -std::expm1(-2.0 * dt / tau);
      }
      x = f * x;
      const MatrixX spread = f * p * f.transpose();
      p = spread + MatrixX(noise.asDiagonal());
      x_prior.push_back(x);
      p_prior.push_back(p);
      transition.push_back(f);
      if (has_fix[k]) {
        const MatrixX s = h * spread * h.transpose() + r;
        const MatrixX gain = spread * h.transpose() * s.inverse();
        x = x + gain * (fixes[k] - h * x);
        p = p - gain * s * gain.transpose();
      }
      x_post.push_back(x);
      p_post.push_back(p);
    }
    for (std::size_t k = times.size() - 1; k-- > 0;) {
      const MatrixX g = p_post[k] * transition[k + 1].transpose() * p_prior[k + 1].inverse();
      x_post[k] = x_post[k] + g * (x_post[k + 1] - x_prior[k + 1]);
      p_post[k] = p_post[k] + g * (p_post[k + 1] - p_prior[k + 1]) * g.transpose();
    }
  }
};

TEST(Smoother, EqualsTheKalmanRtsSmootherOnALinearGaussianModel)
{
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<double> times;
  std::vector<VectorX> fixes;
  std::vector<bool> has_fix;
  for (int k = 0; k < 120; ++k) {
    const double t = 100.0 + 0.1 * k + (k % 3 == 0 ? 0.05 : 0.0);
    times.push_back(t);
    fixes.push_back(vec({std::sin(0.3 * t) + noise(rng), 0.5 * t + noise(rng)}));
    has_fix.push_back(k % 4 != 1);  // some updates are pure predictions
  }
  for (const VectorX& q : {vec({0.0, 0.0, 0.0, 0.0}), vec({0.01, 0.02, 0.1, 0.05})}) {
  SCOPED_TRACE(q.transpose());
  Smoother smoother{Filter(planar_config(q))};
  const VectorX x0 = smoother.filter().state().get_vector();
  const MatrixX p0 = smoother.filter().covar();
  for (std::size_t k = 0; k < times.size(); ++k) {
    Measurement z = smoother.filter().get_empty_measurement();
    if (has_fix[k]) {
      z.sensor_populate("position_fix", fixes[k]);
    }
    smoother.update(z, times[k]);
  }
  LinearRts reference;
  reference.q = q;
  reference.run(x0, p0, times, fixes, has_fix);

  ASSERT_EQ(smoother.size(), times.size());
  // Before the backward pass the smoothed estimates are the filtered ones.
  EXPECT_TRUE(MatrixNear(smoother.smoothed(5).state, smoother.filtered(5).state, 0.0));
  smoother.smooth();
  for (std::size_t k = 0; k < times.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(smoother.smoothed(k).time, times[k]);
    EXPECT_TRUE(MatrixNear(smoother.smoothed(k).state, reference.x_post[k], 1e-9));
    EXPECT_TRUE(MatrixNear(smoother.smoothed(k).covar, reference.p_post[k], 1e-9));
  }
  // The last update's smoothed estimate is the filter's own; earlier ones know more.
  EXPECT_TRUE(MatrixNear(smoother.smoothed(119).state, smoother.filter().state().get_vector(), 0));
  EXPECT_LT(smoother.smoothed(60).covar.trace(), 0.9 * smoother.filtered(60).covar.trace());
  EXPECT_TRUE(
    MatrixNear(smoother.smoothed_state(7)["Velocity2D"], reference.x_post[7].tail(2), 1e-9));

  // A fixed lag of 2 s smooths the last 2 s of updates exactly as the whole recording ending there.
  Smoother lagged{Filter(planar_config(q))};
  for (std::size_t k = 0; k < 50; ++k) {
    Measurement z = lagged.filter().get_empty_measurement();
    if (has_fix[k]) {
      z.sensor_populate("position_fix", fixes[k]);
    }
    lagged.update(z, times[k]);
    lagged.forget_before(times[k] - 3.0);
  }
  EXPECT_LE(lagged.size(), 31u);
  const std::size_t first = lagged.smooth(2.0);
  EXPECT_GE(lagged.smoothed(first).time, times[49] - 2.0);
  EXPECT_LT(lagged.smoothed(first - 1).time, times[49] - 2.0);
  LinearRts to_49;
  to_49.q = q;
  to_49.run(x0, p0, std::vector<double>(times.begin(), times.begin() + 50), fixes, has_fix);
  const std::size_t offset = 50 - lagged.size();
  for (std::size_t k = first; k < lagged.size(); ++k) {
    EXPECT_TRUE(MatrixNear(lagged.smoothed(k).state, to_49.x_post[k + offset], 1e-9));
  }
  EXPECT_THROW(lagged.smooth(-1.0), std::invalid_argument);
  EXPECT_THROW(lagged.smoothed(lagged.size()), std::out_of_range);
  }
}

// A fix read with a bias that decays towards zero (a receiver's slowly varying error): still
// linear, so still the Kalman RTS smoother.
TEST(Smoother, EqualsTheKalmanRtsSmootherWithADecayingBias)
{
  json config = planar_config(vec({0.01, 0.02, 0.1, 0.05}));
  config["initial_state"]["fields"].push_back(
    {{"type", "GENERIC_FIELD"}, {"name", "Bias"}, {"size", 2}, {"initial_values", {0.0, 0.0}},
     {"decay_time", 30.0}});
  config["model"]["random_walk"] = {{"Bias", 0.2}};
  config["measurement"]["sensors"][0]["state_bias_field"] = "Bias";
  json p0 = json::array();
  for (int r = 0; r < 6; ++r) {
    p0.push_back(json::array());
    for (int c = 0; c < 6; ++c) {
      p0.back().push_back(r == c ? (r < 4 ? 1.0 : 3.0) : 0.0);
    }
  }
  config["initial_covariance"] = p0;
  Smoother smoother{Filter(config)};
  const VectorX x0 = smoother.filter().state().get_vector();
  const MatrixX start = smoother.filter().covar();
  std::vector<double> times;
  std::vector<VectorX> fixes;
  std::vector<bool> has_fix;
  for (int k = 0; k < 200; ++k) {
    times.push_back(0.5 * k);
    fixes.push_back(vec({0.1 * k + 2.0 * std::sin(0.05 * k), 1.0 + std::cos(0.02 * k)}));
    has_fix.push_back(k % 5 != 2);
    Measurement z = smoother.filter().get_empty_measurement();
    if (has_fix.back()) {
      z.sensor_populate("position_fix", fixes.back());
    }
    smoother.update(z, times.back());
  }
  LinearRts reference;
  reference.q = vec({0.01, 0.02, 0.1, 0.05, 0.2, 0.2});
  reference.tau = 30.0;
  reference.run(x0, start, times, fixes, has_fix);
  smoother.smooth();
  for (std::size_t k = 0; k < times.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(MatrixNear(smoother.smoothed(k).state, reference.x_post[k], 1e-9));
    EXPECT_TRUE(MatrixNear(smoother.smoothed(k).covar, reference.p_post[k], 1e-9));
  }
}

TEST(Smoother, StartsAfreshWhereTheEstimateWasReplaced)
{
  Smoother smoother{Filter(planar_config(vec({0.01, 0.01, 0.1, 0.1})))};
  for (int k = 0; k < 20; ++k) {
    Measurement z = smoother.filter().get_empty_measurement();
    z.sensor_populate("position_fix", vec({0.1 * k, 0.0}));
    smoother.update(z, 0.1 * k);
    if (k == 9) {
      smoother.filter().set_estimate(vec({5.0, 5.0, 0.0, 0.0}), MatrixX::Identity(4, 4));
    }
  }
  smoother.smooth();
  // Update 9 is smoothed as the last of its own recording: its filtered estimate stands.
  EXPECT_TRUE(MatrixNear(smoother.smoothed(9).state, smoother.filtered(9).state, 0.0));
  EXPECT_FALSE(smoother.smoothed(8).state.isApprox(smoother.filtered(8).state));
  EXPECT_LT((smoother.smoothed(5).state.head(2) - vec({0.5, 0.0})).norm(), 0.3);
}

// A rotation that turns past pi: the filter's state keeps its rotation vector in its own range,
// and each update still follows from the one before (no update is taken for a replaced estimate).
TEST(Smoother, FollowsARotationThroughPi)
{
  Smoother smoother{Filter(data_path("angle_axis_vo.json"))};
  for (int k = 0; k < 120; ++k) {
    Measurement z = smoother.filter().get_empty_measurement();
    const double s = 0.05 * k;
    z.sensor_populate("vo", vec({8.0 * std::sin(0.2 * s), 8.0 * (1.0 - std::cos(0.2 * s)), 0.1,
                                 0.3 * std::sin(s + 2.1), 0.3 * std::sin(s + 2.8),
                                 wrap_angle(2.8 + 0.05 * k)}));
    if (k % 3 == 0) {
      z.sensor_populate("gps", vec({8.0 * std::sin(0.2 * s), 8.0 * (1.0 - std::cos(0.2 * s)), 0.1}));
    }
    smoother.update(z, 0.02 * k);
  }
  smoother.smooth();
  for (std::size_t k = 0; k + 1 < smoother.size(); ++k) {
    EXPECT_FALSE(smoother.smoothed(k).covar.isApprox(smoother.filtered(k).covar)) << k;
  }
}

// A vehicle on a circle: wheel readings of speed and yaw rate at 10 Hz, noisy position fixes at
// 1 Hz, heading unknown at the start. The heading couples the fixes to the wheels nonlinearly.
TEST(Smoother, BeatsTheFilterOnANonlinearVehicleAndStaysConsistent)
{
  json vehicle = json::parse(std::ifstream(std::string(UKF_BENCH_CONFIG_DIR) + "/vehicle.json"));
  vehicle["measurement"]["sensors"].push_back(
    {{"type", "POSITION_SENSOR"}, {"name", "fix"}, {"size", 3},
     {"noise", {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}},
     {"state_pos_field", "Position3D"}});
  for (int i = 0; i < 15; ++i) {
    vehicle["initial_covariance"][i][i] = i == 5 ? 0.1 : (i < 6 ? 1e-4 : (i == 6 ? 9.0 : 0.1));
  }
  vehicle["initial_state"]["fields"][1]["initial_values"] = {0.0, 0.0, 0.3};  // 0.3 rad off
  // The truth drives at constant speed and yaw rate: a hundredth of the benchmark's noise.
  for (auto& q : vehicle["model"]["process_noise"]) {
    q = 0.01 * q.get<double>();
  }
  Smoother smoother{Filter(vehicle)};

  std::mt19937 rng(11);
  std::normal_distribution<double> unit(0.0, 1.0);
  const double v = 2.0, w = 0.15;
  std::vector<Eigen::Vector2d> truth;
  for (int k = 0; k <= 1200; ++k) {
    const double t = 0.1 * k;
    Measurement z = smoother.filter().get_empty_measurement();
    z.sensor_populate("encoders", vec({v + 0.05 * unit(rng), w + 0.02 * unit(rng)}));
    const Eigen::Vector2d p(v / w * std::sin(w * t), v / w * (1.0 - std::cos(w * t)));
    if (k % 10 == 0) {
      z.sensor_populate("fix", vec({p.x() + unit(rng), p.y() + unit(rng), unit(rng)}));
    }
    truth.push_back(p);
    smoother.update(z, t);
  }
  smoother.smooth();
  double filtered2 = 0.0, smoothed2 = 0.0, nees = 0.0, filtered_nees = 0.0;
  int counted = 0;
  for (std::size_t k = 100; k < truth.size(); ++k) {  // after the heading is found
    const VectorX ef = smoother.filtered(k).state.head(2) - truth[k];
    const VectorX es = smoother.smoothed(k).state.head(2) - truth[k];
    filtered2 += ef.squaredNorm();
    smoothed2 += es.squaredNorm();
    nees += es.dot(smoother.smoothed(k).covar.topLeftCorner(2, 2).ldlt().solve(es));
    filtered_nees += ef.dot(smoother.filtered(k).covar.topLeftCorner(2, 2).ldlt().solve(ef));
    ++counted;
  }
  const double filtered_rms = std::sqrt(filtered2 / counted);
  const double smoothed_rms = std::sqrt(smoothed2 / counted);
  RecordProperty("filtered_rms", std::to_string(filtered_rms));
  RecordProperty("smoothed_rms", std::to_string(smoothed_rms));
  RecordProperty("smoothed_nees", std::to_string(nees / counted));
  RecordProperty("filtered_nees", std::to_string(filtered_nees / counted));
  EXPECT_LT(smoothed_rms, 0.7 * filtered_rms) << filtered_rms << " " << smoothed_rms;
  // Consistent: the mean NEES of the plane's two entries within 0.5-2x of 2, as the filter's is.
  EXPECT_GT(filtered_nees / counted, 1.0);
  EXPECT_LT(filtered_nees / counted, 4.0);
  EXPECT_GT(nees / counted, 1.0);
  EXPECT_LT(nees / counted, 4.0);
  // The first update's heading, unknown to the filter, is found from what came after.
  EXPECT_NEAR(smoother.smoothed(0).state[5], 0.0, 0.1);
  EXPECT_NEAR(smoother.filtered(0).state[5], 0.3, 1e-12);
}

// A filter updated elsewhere (a node's), recorded update by update, is smoothed as the
// smoother's own would be.
TEST(Smoother, RecordsAFilterUpdatedElsewhere)
{
  const VectorX q = vec({0.01, 0.01, 0.1, 0.1});
  Smoother own{Filter(planar_config(q))};
  Smoother recorder{Filter(planar_config(q))};
  Filter elsewhere(planar_config(q));
  Measurement z = elsewhere.get_empty_measurement();
  z.sensor_populate("position_fix", vec({1.0, 2.0}));
  elsewhere.update(z, 0.0);
  own.update(z, 0.0);
  EXPECT_THROW_MSG(recorder.record(elsewhere, 0.0), std::invalid_argument,
                   "Smoother::record: the filter does not keep its cross-covariance "
                   "(keep_cross_covariance)");
  elsewhere.keep_cross_covariance(true);
  for (int k = 1; k < 30; ++k) {
    z.sensor_populate("position_fix", vec({0.3 * k, 2.0 + 0.1 * (k % 3)}));
    own.update(z, 0.1 * k);
    elsewhere.update(z, 0.1 * k);
    recorder.record(elsewhere, 0.1 * k);
  }
  own.smooth();
  recorder.smooth();
  // The recording starts one update later; from there on it is the same, bit for bit.
  ASSERT_EQ(recorder.size() + 1, own.size());
  for (std::size_t k = 0; k < recorder.size(); ++k) {
    EXPECT_TRUE(MatrixNear(recorder.smoothed(k).state, own.smoothed(k + 1).state, 0.0)) << k;
    EXPECT_TRUE(MatrixNear(recorder.smoothed(k).covar, own.smoothed(k + 1).covar, 0.0)) << k;
  }
  EXPECT_THROW_MSG(Smoother{Filter()}, std::invalid_argument,
                   "Smoother: the filter has no configuration (default-constructed)");
  Smoother vehicle{Filter(std::string(UKF_BENCH_CONFIG_DIR) + "/vehicle.json")};
  EXPECT_THROW_MSG(vehicle.record(elsewhere, 3.0), std::invalid_argument,
                   "Smoother::record: the filter has 4 states, the smoother 15");
}

}  // namespace
}  // namespace ukf::test
