/*
 * Tests the fixed-step propagation shared by process models and the point-mass and ZendraFell
 * models built on it, then the JSON checks applied when a model is created from configuration. The
 * propagation tests use ConstantRateModel, whose derivative is a fixed vector and which records
 * the time of every f call in `calls`, so the step schedule can be read back. The model tests
 * build states through create_state_from_json, with two local helpers so each test states only the
 * vectors it cares about. Expected values are worked out by hand from constant rates, so any step
 * size must land on them.
 */
#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "doubles/constant_rate_model.hpp"
#include "test_helpers.hpp"
#include "ukf/State.hpp"
#include "ukf/factories.hpp"
#include "ukf/models/pointMass2D.hpp"
#include "ukf/models/pointMass3D.hpp"
#include "ukf/models/zendraFell.hpp"

using namespace ukf;
using ukf::test::ConstantRateModel;
using ukf::test::MatrixNear;
using ukf::test::vec;

namespace
{

// Builds one entry of the "fields" array that create_state_from_json reads; "size" is taken from
// the vector, so it always matches the initial values.
json field(const char* type, const std::string& name, const VectorX& v)
{
  return {{"type", type},
          {"name", name},
          {"size", v.size()},
          {"initial_values", std::vector<double>(v.data(), v.data() + v.size())}};
}

// Position always starts at zero. "Acceleration3D" is appended after the angular velocity only
// when `acc` is non-null, giving the 15-entry layout ZendraFell needs instead of the 12 entries
// PointMass3D uses.
State body_state(const VectorX& euler, const VectorX& vel, const VectorX& rate,
                 const VectorX* acc = nullptr)
{
  json fields = {field("GENERIC_FIELD", "Position3D", vec({0, 0, 0})),
                 field("EULER_ANGLES", "Orientation3D", euler),
                 field("GENERIC_FIELD", "Velocity3D", vel),
                 field("GENERIC_FIELD", "AngularVelocity3D", rate)};
  if (acc != nullptr) {
    fields.push_back(field("GENERIC_FIELD", "Acceleration3D", *acc));
  }
  return create_state_from_json(json{{"fields", fields}});
}

}  // namespace

// From t=10 over 0.25 with step 0.1 the steps are 0.1, 0.1 and a 0.05 remainder. Three steps of
// four calls give 12. calls[8] opens the third step at 10.2, and calls[11] closes it at 10.25.
// With derivative 1, x goes from 0 to 0.25.
TEST(Propagate, StepScheduleCoversTheRemainder)
{
  ConstantRateModel model(vec({1.0}), 0.1);
  State s = create_state_from_json(json{{"fields", {field("GENERIC_FIELD", "x", vec({0}))}}});
  model.propagate(s, 10.0, 0.25);
  // Four f calls per step; the first of each step is at its start.
  ASSERT_EQ(model.calls.size(), 12u);
  EXPECT_NEAR(model.calls[0], 10.0, 1e-12);
  EXPECT_NEAR(model.calls[4], 10.1, 1e-12);
  EXPECT_NEAR(model.calls[8], 10.2, 1e-12);
  EXPECT_NEAR(model.calls[11] - model.calls[8], 0.05, 1e-12);  // the last step's length
  EXPECT_NEAR(s.get_vector()(0), 0.25, 1e-15);

  // A span shorter than one step (0.03 < 0.1) is taken as a single short step, so its last call
  // lands at 0.03.
  model.calls.clear();
  model.propagate(s, 0.0, 0.03);
  ASSERT_EQ(model.calls.size(), 4u);
  EXPECT_NEAR(model.calls[3], 0.03, 1e-15);

  // Zero and negative spans must make no f calls and leave the state bit-for-bit unchanged.
  model.calls.clear();
  const VectorX before = s.get_vector();
  model.propagate(s, 5.0, 0.0);
  model.propagate(s, 5.0, -1.0);
  EXPECT_TRUE(model.calls.empty());
  EXPECT_EQ(s.get_vector(), before);
}

// A constant derivative makes every step size exact, including 3.0, which is longer than the span:
// 1 + 2*1.3 = 3.6 and 1 - 1.3 = -0.3.
TEST(Propagate, ConstantVelocityAdvancesExactlyWhateverTheStep)
{
  for (double step : {0.001, 0.07, 0.5, 3.0}) {
    ConstantRateModel model(vec({2.0, -1.0}), step);
    State s =
      create_state_from_json(json{{"fields", {field("GENERIC_FIELD", "p", vec({1.0, 1.0}))}}});
    model.propagate(s, 0.0, 1.3);
    EXPECT_TRUE(MatrixNear(s.get_vector(), vec({3.6, -0.3}), 1e-12)) << step;
  }
}

// Propagate normalises Euler angles even when nothing moves, so 4.0 rad comes back as 4.0 - 2π.
TEST(Propagate, ZeroDerivativeStillWrapsEulerAngles)
{
  ConstantRateModel model(vec({0.0}), 0.1);
  State s = create_state_from_json(json{{"fields", {field("EULER_ANGLES", "e", vec({4.0}))}}});
  model.propagate(s, 0.0, 0.05);
  EXPECT_NEAR(s.get_vector()(0), 4.0 - kTwoPi, 1e-15);
}

// The rate increment is composed on the right of R0, so it turns about the body's own axes.
// Rotation matrices are compared rather than axis-angle vectors, because one rotation has several
// such vectors.
TEST(Propagate, AngleAxisTurnsInItsOwnFrame)
{
  const VectorX omega = vec({0.0, 0.3, 0.0});
  ConstantRateModel model(omega, 0.1);
  State s =
    create_state_from_json(json{{"fields", {field("ANGLE_AXIS", "R", vec({0, 0, kPi / 2}))}}});
  model.propagate(s, 0.0, 1.0);
  // R0 * exp(omega dt): yaw 90 degrees, then a body-frame pitch of 0.3 rad.
  const Eigen::Matrix3d expected =
    Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
    Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const VectorX r = s.get_vector();
  const Eigen::Matrix3d actual = Eigen::AngleAxisd(r.norm(), r.normalized()).toRotationMatrix();
  EXPECT_TRUE(MatrixNear(actual, expected, 1e-12));
}

// The zero-step case uses an empty State, so the step is checked before the state is touched. At
// step 0.01 a span of 1e9 needs 1e11 steps; it is refused before any f call, as the empty `calls`
// shows.
TEST(Propagate, NeverLoopsForever)
{
  State none;
  EXPECT_THROW_HAS(ConstantRateModel(vec({1.0}), 0.0).propagate(none, 0, 1), std::invalid_argument,
                   "integrator step 0");
  ConstantRateModel nan_step(vec({1.0}), NAN);
  State s = create_state_from_json(json{{"fields", {field("GENERIC_FIELD", "x", vec({0}))}}});
  EXPECT_THROW_HAS(nan_step.propagate(s, 0, 1), std::invalid_argument, "not a positive finite");
  ConstantRateModel fine(vec({1.0}), 0.01);
  EXPECT_THROW_HAS(fine.propagate(s, 0, 1e9), std::invalid_argument, "needs more than");
  EXPECT_TRUE(fine.calls.empty());
}

// Position moves 2 s at velocity (0.5, -1), from (1, 2) to (2, 0), whatever the step; velocity is
// unchanged. A zero interval gives exactly zero noise.
TEST(PointMass2D, MovesWithItsVelocity)
{
  State s = create_state_from_json(json{{"fields",
                                         {field("GENERIC_FIELD", "Position2D", vec({1, 2})),
                                          field("GENERIC_FIELD", "Velocity2D", vec({0.5, -1}))}}});
  for (double step : {0.01, 0.3, 5.0}) {
    State t = s;
    PointMass2D(step, "p").propagate(t, 0.0, 2.0);
    EXPECT_TRUE(MatrixNear(t.get_vector(), vec({2, 0, 0.5, -1}), 1e-12)) << step;
  }
  PointMass2D model(0.1, "p");
  EXPECT_TRUE(
    MatrixNear(model.process_noise_covariance(0.5), 0.1 * MatrixX::Identity(4, 4), 1e-17));
  EXPECT_EQ(model.process_noise_covariance(0.0), MatrixX::Zero(4, 4));
}

// Each case isolates one convention. Yaw 90° sends body x to world y, and pitch 90° sends x to -z.
// Roll 90° sends y to z. Roll then yaw sends body z first to -y and then to world x, so x is
// applied first and z last.
TEST(PointMass3D, BodyVelocityIsRotatedXThenYThenZ)
{
  PointMass3D model(0.1, "b");
  // Angular rate is zero here, and the first three entries of f are the position derivative.
  const auto position_rate = [&](const VectorX& euler, const VectorX& vel) {
    return VectorX(model.f(body_state(euler, vel, vec({0, 0, 0})), 0.0).head(3));
  };
  EXPECT_TRUE(
    MatrixNear(position_rate(vec({0, 0, kPi / 2}), vec({1, 0, 0})), vec({0, 1, 0}), 1e-15));
  EXPECT_TRUE(
    MatrixNear(position_rate(vec({0, kPi / 2, 0}), vec({1, 0, 0})), vec({0, 0, -1}), 1e-15));
  EXPECT_TRUE(
    MatrixNear(position_rate(vec({kPi / 2, 0, 0}), vec({0, 1, 0})), vec({0, 0, 1}), 1e-15));
  EXPECT_TRUE(
    MatrixNear(position_rate(vec({kPi / 2, 0, kPi / 2}), vec({0, 0, 1})), vec({1, 0, 0}), 1e-15));
  EXPECT_TRUE(
    MatrixNear(model.process_noise_covariance(0.02), 0.02 * MatrixX::Identity(12, 12), 0));
}

// Speed 1 with yaw rate 0.1 traces a circle of radius 10. After 1 s the heading is 0.1, so the
// position is (10 sin 0.1, 10(1 - cos 0.1)), within the integration tolerance. Velocities have
// zero derivative, so they are compared exactly.
TEST(PointMass3D, TurningBodyFollowsTheArc)
{
  State s = body_state(vec({0, 0, 0}), vec({1, 0, 0}), vec({0, 0, 0.1}));
  PointMass3D(0.1, "b").propagate(s, 0.0, 1.0);
  EXPECT_TRUE(
    MatrixNear(s["Position3D"], vec({10 * std::sin(0.1), 10 * (1 - std::cos(0.1)), 0}), 1e-9));
  EXPECT_TRUE(MatrixNear(s["Orientation3D"], vec({0, 0, 0.1}), 1e-12));
  EXPECT_EQ(s["Velocity3D"], vec({1, 0, 0}));
  EXPECT_EQ(s["AngularVelocity3D"], vec({0, 0, 0.1}));
}

// Body-frame acceleration 0.5 from speed 1 for 2 s gives v = 1 + 0.5*2 = 2 and x = 2 + 0.5*0.5*4 =
// 3. The acceleration itself is not propagated.
TEST(ZendraFell, AcceleratesInTheBodyFrame)
{
  const VectorX acc = vec({0.5, 0, 0});
  State s = body_state(vec({0, 0, 0}), vec({1, 0, 0}), vec({0, 0, 0}), &acc);
  ZendraFell(0.1, "v").propagate(s, 0.0, 2.0);
  EXPECT_TRUE(MatrixNear(s["Position3D"], vec({3, 0, 0}), 1e-12));
  EXPECT_TRUE(MatrixNear(s["Velocity3D"], vec({2, 0, 0}), 1e-12));
  EXPECT_EQ(s["Acceleration3D"], acc);

  // At yaw 90° the velocity still grows along body x while the position moves along world y. So
  // velocity is kept in the body frame and rotated only for position. Step 5.0, longer than the
  // span, must give the same result.
  const VectorX forward = vec({1, 0, 0});
  for (double step : {0.1, 5.0}) {
    State t = body_state(vec({0, 0, kPi / 2}), vec({0, 0, 0}), vec({0, 0, 0}), &forward);
    ZendraFell(step, "v").propagate(t, 0.0, 2.0);
    EXPECT_TRUE(MatrixNear(t["Velocity3D"], vec({2, 0, 0}), 1e-12)) << step;
    EXPECT_TRUE(MatrixNear(t["Position3D"], vec({0, 2, 0}), 1e-12)) << step;
  }

  // Yaw 3.1 plus 0.1 rad over 1 s reaches 3.2, past π, and wraps to 3.2 - 2π.
  State turning = body_state(vec({0, 0, 3.1}), vec({0, 0, 0}), vec({0, 0, 0.1}), &forward);
  ZendraFell(0.1, "v").propagate(turning, 0.0, 1.0);
  EXPECT_NEAR(turning["Orientation3D"](2), 3.2 - kTwoPi, 1e-12);
  EXPECT_TRUE(MatrixNear(ZendraFell(0.1, "v").process_noise_covariance(0.1),
                         0.1 * MatrixX::Identity(15, 15), 0));
}

// A missing field is a runtime_error with a fixed message. A field of the wrong size is an
// invalid_argument naming the field, the expected 3 and the actual 2.
TEST(Models, MissingOrMisshapenFieldsAreReported)
{
  State planar =
    create_state_from_json(json{{"fields", {field("GENERIC_FIELD", "Position2D", vec({0, 0}))}}});
  EXPECT_THROW_MSG(PointMass2D(0.1, "p").f(planar, 0), std::runtime_error,
                   "Field not found: Velocity2D");
  const VectorX acc = vec({0, 0});
  State bad = body_state(vec({0, 0, 0}), vec({0, 0, 0}), vec({0, 0, 0}), &acc);
  EXPECT_THROW_HAS(ZendraFell(0.1, "v").f(bad, 0), std::invalid_argument, "\"Acceleration3D\"", "3",
                   "2");
  State body = body_state(vec({0, 0, 0}), vec({0, 0, 0}), vec({0, 0, 0}));
  EXPECT_THROW_MSG(ZendraFell(0.1, "v").f(body, 0), std::runtime_error,
                   "Field not found: Acceleration3D");
}

// A four-entry "process_noise" list is a diagonal scaled by the interval: 0.5 * (1, 2, 3, 4). The
// nested form is a full matrix, so at interval 2 the off-diagonal 1 becomes 2.
TEST(ModelConfig, IntegratorStepAndProcessNoise)
{
  const auto model = create_model_from_json(json{{"type", "POINT_MASS_2D"},
                                                 {"name", "p"},
                                                 {"integrator_step", 0.02},
                                                 {"process_noise", {1, 2, 3, 4}}});
  EXPECT_EQ(model->process_noise_covariance(0.5), MatrixX(vec({0.5, 1, 1.5, 2}).asDiagonal()));
  const json matrix = {{"type", "POINT_MASS_2D"},
                       {"name", "p"},
                       {"integrator_step", 0.02},
                       {"process_noise", {{2, 1, 0, 0}, {1, 2, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}};
  EXPECT_EQ(create_model_from_json(matrix)->process_noise_covariance(2)(0, 1), 2.0);

  // Zero and negative steps are refused as not positive finite. A string step keeps the JSON
  // library's type_error, with the key and model name spliced into its message.
  for (const char* step : {"0", "-0.1", "\"fast\""}) {
    json cfg = json::parse(std::string(R"({"type":"ZENDRAFELL","name":"v","integrator_step":)") +
                           step + "}");
    if (std::string(step) == "\"fast\"") {
      EXPECT_THROW_MSG(create_model_from_json(cfg), json::type_error,
                       "[json.exception.type_error.302] \"integrator_step\" of model \"v\": type "
                       "must be number, but is string");
    } else {
      EXPECT_THROW_HAS(create_model_from_json(cfg), std::runtime_error,
                       "Invalid config: \"integrator_step\" of model \"v\" is", "positive finite");
    }
  }
  // Three entries cannot fit a 4-entry state. The matrix with a lone off-diagonal 2 fails the
  // symmetry check. A -2 on the diagonal fails as a negative eigenvalue. The constructor also
  // checks the step, naming the model and the value.
  json bad = matrix;
  bad["process_noise"] = {1, 2, 3};
  EXPECT_THROW_HAS(create_model_from_json(bad), std::runtime_error,
                   "Invalid config: \"process_noise\" of model \"p\" has 3 entries");
  bad["process_noise"] = {{1, 2, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  EXPECT_THROW_MSG(create_model_from_json(bad), std::runtime_error,
                   "Invalid config: \"process_noise\" of model \"p\" is not symmetric");
  bad["process_noise"] = {1, -2, 3, 4};
  EXPECT_THROW_HAS(create_model_from_json(bad), std::runtime_error, "negative eigenvalue");
  EXPECT_THROW_HAS(PointMass3D(-1, "b"), std::invalid_argument, "\"b\"", "-1");
}
