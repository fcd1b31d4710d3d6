/*
 * Tests the state field types. one_field_state builds a one-field State through the factory. A
 * parameterised contract runs over GENERIC_FIELD, EULER_ANGLES and ANGLE_AXIS: clone depth, +=
 * then -= giving the value back, x − x being zero, the mean of equal values, and length checks.
 * Type-specific tests cover weighted means (linear, circular and quaternion), Euler wrapping into
 * [−π, π), the angle-axis vector form and right composition, and config validation, including
 * sizes outside int. The last two tests check that the detail kernels compose_from_start and
 * EulerTrig match the reference arithmetic.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "test_helpers.hpp"
#include "ukf/State.hpp"
#include "ukf/factories.hpp"
#include "ukf/fields/AngleAxisField.hpp"
#include "ukf/fields/EulerAngleField.hpp"
#include "ukf/fields/GenericField.hpp"
#include "../src/fields/rotation.hpp"
#include "../src/kernels.hpp"

using namespace ukf;
using ukf::test::MatrixNear;
using ukf::test::vec;

namespace
{

// A state of one field, built through the factory as the configuration would.
State one_field_state(const std::string& type, const std::string& name, const VectorX& v)
{
  // The field's initial values as a JSON array, in order.
  json values = json::array();
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    values.push_back(v(i));
  }
  json cfg = {
    {"fields", {{{"type", type}, {"name", name}, {"size", v.size()}, {"initial_values", values}}}}};
  return create_state_from_json(cfg);
}

// One single-field State per value vector, each field named "F".
std::vector<State> states_of(const std::string& type, const std::vector<VectorX>& values)
{
  std::vector<State> states;
  for (const auto& v : values) {
    states.push_back(one_field_state(type, "F", v));
  }
  return states;
}

}  // namespace

// One contract run over every field type: clone is deep, += then -= gives back the value, the
// mean of identical values is that value, at zero, tiny values, near +-pi and at large angles.
class FieldContract : public ::testing::TestWithParam<const char*>
{
};

TEST_P(FieldContract, CloneIsDeepAndDisplacementIsUndone)
{
  // Starts: zero, tiny, ordinary, and just below pi about z.
  for (const VectorX& start : {vec({0, 0, 0}), vec({1e-8, -1e-8, 1e-8}), vec({0.3, -1.2, 2.5}),
                               vec({0.0, 0.0, kPi - 1e-9})}) {
    State s = one_field_state(GetParam(), "F", start);
    const VectorX before = s.get_vector();
    // The clone is taken before the displacements; it must still hold `start` afterwards.
    std::unique_ptr<IField> copy = s.field("F").clone();
    // The last displacement, 2.9 about z, carries the near-pi start past pi, so undoing it needs
    // the wrap handled.
    for (const VectorX& d : {vec({0.1, 0.2, -0.3}), vec({1e-8, 0, 0}), vec({0, 0, 2.9})}) {
      s += d;
      s -= d;
      EXPECT_TRUE(MatrixNear(s.get_vector(), before, 1e-9)) << GetParam();
    }
    EXPECT_TRUE(MatrixNear(copy->get_vector(), start, 1e-12));
  }
}

TEST_P(FieldContract, ValueMinusItselfIsZeroAndMeanOfEqualsIsThatValue)
{
  const VectorX v = vec({0.4, -0.2, 3.0});
  State s = one_field_state(GetParam(), "F", v);
  State diff = s - s;
  EXPECT_TRUE(MatrixNear(diff.get_vector(), VectorX::Zero(3), 1e-12));
  std::vector<State> same = states_of(GetParam(), {v, v, v});
  // The weights sum to 1 with one negative, so the mean of three equal values is that value.
  VectorX w = vec({-1, 1, 1});
  s.save_mean(same, w);
  EXPECT_TRUE(MatrixNear(s.get_vector(), v, 1e-9)) << GetParam();
}

TEST_P(FieldContract, WrongLengthsAreRejected)
{
  State s = one_field_state(GetParam(), "F", vec({0.1, 0.2, 0.3}));
  EXPECT_THROW_HAS(s += vec({1, 2}), std::invalid_argument, "\"F\"", "2");
  std::unique_ptr<IField> f = s.field("F").clone();
  // The field's own += reports the field, the given length 4 and the expected 3.
  EXPECT_THROW_HAS(*f += vec({1, 2, 3, 4}), std::invalid_argument, "\"F\"", "4", "expected 3");
  EXPECT_THROW_HAS(f->set_vector(vec({1})), std::invalid_argument, "\"F\"", "1");
  std::vector<State> states = states_of(GetParam(), {vec({0, 0, 0}), vec({0, 0, 0})});
  VectorX one = vec({1});
  // The weight count (1) must match the sigma state count (2).
  EXPECT_THROW_HAS(f->save_mean(states, one), std::invalid_argument, "1 weights", "2 sigma");
}

INSTANTIATE_TEST_SUITE_P(AllFields, FieldContract,
                         ::testing::Values("GENERIC_FIELD", "EULER_ANGLES", "ANGLE_AXIS"));

TEST(GenericField, WeightedSumIsTheMean)
{
  GenericField f(0, 2, "F", vec({9, 9}));
  std::vector<State> states = states_of("GENERIC_FIELD", {vec({1, 2}), vec({3, 4}), vec({5, 6})});
  VectorX w = vec({0.5, 0.25, 0.25});
  f.save_mean(states, w);
  // 0.5·(1, 2) + 0.25·(3, 4) + 0.25·(5, 6) = (2.5, 3.5).
  EXPECT_TRUE(MatrixNear(f.get_vector(), vec({2.5, 3.5}), 1e-15));

  GenericField g(0, 1, "F", vec({7}));
  std::vector<State> singles = states_of("GENERIC_FIELD", {vec({1}), vec({2}), vec({3})});
  VectorX negative = vec({-1, 1, 1});
  g.save_mean(singles, negative);
  // The weights are used as given, negative included: −1 + 2 + 3 = 4.
  EXPECT_EQ(g.get_vector()(0), 4.0);

  std::vector<State> none;
  VectorX empty;
  // With no states the weighted sum is zero, overwriting the (9, 9) held before.
  f.save_mean(none, empty);
  EXPECT_EQ(f.get_vector(), vec({0, 0}));
}

TEST(GenericField, MeanLooksUpByNameNotPosition)
{
  const json a = {
    {"fields",
     {{{"type", "GENERIC_FIELD"}, {"name", "A"}, {"size", 1}, {"initial_values", {1}}},
      {{"type", "GENERIC_FIELD"}, {"name", "B"}, {"size", 1}, {"initial_values", {5}}}}}};
  const json b = {
    {"fields",
     {{{"type", "GENERIC_FIELD"}, {"name", "B"}, {"size", 1}, {"initial_values", {7}}},
      {{"type", "GENERIC_FIELD"}, {"name", "A"}, {"size", 1}, {"initial_values", {3}}}}}};
  std::vector<State> states{create_state_from_json(a), create_state_from_json(b)};
  VectorX w = vec({0.5, 0.5});
  // The field reads "B" from each state wherever it lies, giving 0.5·5 + 0.5·7 = 6; its own index
  // 0 plays no part.
  GenericField f(0, 1, "B", vec({0}));
  f.save_mean(states, w);
  EXPECT_EQ(f.get_vector()(0), 6.0);
}

TEST(EulerAngleField, DisplacementWraps)
{
  // π − 0.05 + 0.1 = π + 0.05, which wraps to −π + 0.05.
  EulerAngleField f(0, 1, "E", vec({kPi - 0.05}));
  f += vec({0.1});
  EXPECT_NEAR(f.get_vector()(0), -kPi + 0.05, 1e-15);

  // −3.1 − 3.1 = −6.2, which wraps by adding 2π.
  EulerAngleField g(0, 1, "E", vec({-3.1}));
  g -= vec({3.1});
  EXPECT_NEAR(g.get_vector()(0), kTwoPi - 6.2, 1e-15);

  EulerAngleField h(0, 1, "E", vec({0}));
  // set_vector stores 4.0 unwrapped; the next +=, even of zero, wraps it.
  h.set_vector(vec({4.0}));
  EXPECT_EQ(h.get_vector()(0), 4.0);
  h += vec({0.0});
  EXPECT_EQ(h.get_vector()(0), wrap_angle(4.0));
  EXPECT_NEAR(h.get_vector()(0), 4.0 - kTwoPi, 1e-15);
}

TEST(EulerAngleField, NormalizeUsesHalfOpenRange)
{
  // Into [−π, π): 3π/2 → −π/2, π → −π, −π stays, 2π → 0, 7 → 7 − 2π, 0.5 stays.
  EulerAngleField f(0, 6, "E", vec({3 * kPi / 2, kPi, -kPi, 2 * kPi, 7.0, 0.5}));
  f.normalize();
  const VectorX v = f.get_vector();
  EXPECT_DOUBLE_EQ(v(0), -kPi / 2);
  EXPECT_EQ(v(1), -kPi);
  EXPECT_EQ(v(2), -kPi);
  EXPECT_EQ(v(3), 0.0);
  EXPECT_DOUBLE_EQ(v(4), 7.0 - kTwoPi);
  EXPECT_EQ(v(5), 0.5);
}

TEST(EulerAngleField, CircularMean)
{
  EulerAngleField f(0, 1, "F", vec({0}));
  // Two angles 0.1 either side of the ±π seam average to the seam, not to 0, and the half-open
  // range gives −π.
  std::vector<State> seam = states_of("EULER_ANGLES", {vec({kPi - 0.1}), vec({-kPi + 0.1})});
  VectorX half = vec({0.5, 0.5});
  f.save_mean(seam, half);
  EXPECT_NEAR(std::abs(f.get_vector()(0)), kPi, 1e-12);
  EXPECT_LT(f.get_vector()(0), 0.0);

  std::vector<State> near = states_of("EULER_ANGLES", {vec({0.2}), vec({0.4})});
  f.save_mean(near, half);
  EXPECT_NEAR(f.get_vector()(0), 0.3, 1e-15);

  std::vector<State> three = states_of("EULER_ANGLES", {vec({0.1}), vec({0.1}), vec({0.1})});
  VectorX negative = vec({-1, 1, 1});
  // −0.1 + 0.1 + 0.1 = 0.1.
  f.save_mean(three, negative);
  EXPECT_NEAR(f.get_vector()(0), 0.1, 1e-15);

  VectorX zero = vec({0, 0, 0});
  // With every weight zero the mean comes out as exactly 0.
  f.save_mean(three, zero);
  EXPECT_EQ(f.get_vector()(0), 0.0);
}

TEST(AngleAxisField, VectorFormAndIdentity)
{
  // The zero rotation reads back as the zero vector.
  State s = one_field_state("ANGLE_AXIS", "R", vec({0, 0, 0}));
  EXPECT_EQ(s.get_vector(), vec({0, 0, 0}));
  s += vec({0, 0, 0.5});
  EXPECT_TRUE(MatrixNear(s.get_vector(), vec({0, 0, 0.5}), 1e-15));

  // Starts at 1 rad about y; set_zero gives the zero vector with the unit x axis.
  AngleAxisField::AngleAxis r(1.0, Eigen::Vector3d::UnitY());
  std::string name = "R";
  AngleAxisField f(0, 3, name, r);
  f.set_zero();
  EXPECT_EQ(f.get_vector(), vec({0, 0, 0}));
  EXPECT_EQ(f.get_rotation().axis(), Eigen::Vector3d::UnitX());

  // set_vector keeps 3π/2 about z as given; += of zero turns it into the same rotation the short
  // way, −π/2.
  f.set_vector(vec({0, 0, 3 * kPi / 2}));
  EXPECT_TRUE(MatrixNear(f.get_vector(), vec({0, 0, 3 * kPi / 2}), 1e-15));
  f += vec({0, 0, 0});
  EXPECT_TRUE(MatrixNear(f.get_vector(), vec({0, 0, -kPi / 2}), 1e-12));

  // (0, 0, -a) is the angle a about the negative z axis.
  State neg = one_field_state("ANGLE_AXIS", "R", vec({0, 0, -0.7}));
  // The cast reaches the stored rotation: a positive angle about a negative axis.
  const auto& field = dynamic_cast<const AngleAxisField&>(neg.field("R"));
  EXPECT_NEAR(field.get_rotation().angle(), 0.7, 1e-15);
  EXPECT_EQ(field.get_rotation().axis(), Eigen::Vector3d(0, 0, -1));
}

TEST(AngleAxisField, ComposesOnTheRight)
{
  // A quarter turn about z composed on the right with a quarter turn about x is a 2π/3 turn about
  // (1, 1, 1)/√3, so each component is (2π/3)/√3.
  const double a = 2 * kPi / (3 * std::sqrt(3.0));
  State s = one_field_state("ANGLE_AXIS", "R", vec({0, 0, kPi / 2}));
  State plus = s + vec({kPi / 2, 0, 0});
  EXPECT_TRUE(MatrixNear(plus.get_vector(), vec({a, a, a}), 1e-12));
  // Composing with the inverse x turn flips the x and y components.
  State minus = s - vec({kPi / 2, 0, 0});
  EXPECT_TRUE(MatrixNear(minus.get_vector(), vec({-a, -a, a}), 1e-12));
}

TEST(AngleAxisField, QuaternionMean)
{
  AngleAxisField::AngleAxis r(0.0, Eigen::Vector3d::UnitX());
  std::string name = "F";
  AngleAxisField f(0, 3, name, r);
  VectorX half = vec({0.5, 0.5});
  std::vector<State> near = states_of("ANGLE_AXIS", {vec({0, 0, 0.2}), vec({0, 0, 0.4})});
  f.save_mean(near, half);
  // Two rotations about z, 0.2 and 0.4, average to 0.3.
  EXPECT_TRUE(MatrixNear(f.get_vector(), vec({0, 0, 0.3}), 1e-12));

  // ±(π − 0.1) about z average to a half turn about z, with no x or y part.
  std::vector<State> seam =
    states_of("ANGLE_AXIS", {vec({0, 0, kPi - 0.1}), vec({0, 0, -(kPi - 0.1)})});
  f.save_mean(seam, half);
  const VectorX v = f.get_vector();
  EXPECT_NEAR(std::abs(v(2)), kPi, 1e-9);
  EXPECT_NEAR(v(0), 0.0, 1e-12);
  EXPECT_NEAR(v(1), 0.0, 1e-12);

  std::vector<State> same =
    states_of("ANGLE_AXIS", {vec({0, 0, 0.3}), vec({0, 0, 0.3}), vec({0, 0, 0.3})});
  VectorX negative = vec({-1, 1, 1});
  f.save_mean(same, negative);
  EXPECT_TRUE(MatrixNear(f.get_vector(), vec({0, 0, 0.3}), 1e-12));
}

TEST(FieldConfig, EveryTypeReadsItsKeys)
{
  // A zero-sized generic field loads, at the index passed in.
  const json empty = {
    {"type", "GENERIC_FIELD"}, {"name", "E"}, {"size", 0}, {"initial_values", json::array()}};
  EXPECT_EQ(create_field_from_json(4, empty)->get_size(), 0u);
  const json euler = {
    {"type", "EULER_ANGLES"}, {"name", "O"}, {"size", 3}, {"initial_values", {4.0, 0, 0}}};
  // The first argument becomes the field's index.
  const auto f = create_field_from_json(2, euler);
  EXPECT_EQ(f->get_index(), 2u);
  EXPECT_EQ(f->get_vector()(0), 4.0);  // stored unwrapped
}

TEST(FieldConfig, InconsistentObjectsAreRejected)
{
  // The values must number "size"; the message gives both counts.
  EXPECT_THROW_MSG(
    create_field_from_json(
      0, json::parse(R"({"type":"GENERIC_FIELD","name":"P","size":3,"initial_values":[1,2]})")),
    std::runtime_error,
    "Invalid config: \"size\" of field \"P\" is 3 but \"initial_values\" has 2 entries");
  EXPECT_THROW_MSG(
    create_field_from_json(
      0, json::parse(R"({"type":"EULER_ANGLES","name":"O","size":-1,"initial_values":[]})")),
    std::runtime_error, "Invalid config: \"size\" of field \"O\" is -1, it must not be negative");
  EXPECT_THROW_MSG(
    create_field_from_json(
      0, json::parse(R"({"type":"ANGLE_AXIS","name":"R","size":4,"initial_values":[0,0,0,0]})")),
    std::runtime_error,
    "Invalid config: \"size\" of field \"R\" is 4, an \"ANGLE_AXIS\" field has size 3");
  EXPECT_THROW_MSG(
    create_field_from_json(
      0, json::parse(R"({"type":"ANGLE_AXIS","name":"R","size":3,"initial_values":[0,0]})")),
    std::runtime_error,
    "Invalid config: \"initial_values\" of field \"R\" has 2 entries, an "
    "\"ANGLE_AXIS\" field takes a rotation vector of 3");
  // Without a name the place is the state index passed in.
  EXPECT_THROW_MSG(create_field_from_json(
                     6, json::parse(R"({"type":"GENERIC_FIELD","size":1,"initial_values":[1]})")),
                   std::runtime_error,
                   "Invalid config: missing key \"name\" in field at state index 6");
  EXPECT_THROW_MSG(
    create_field_from_json(
      0, json::parse(R"({"type":"GENERIC_FIELD","name":"P","size":"3","initial_values":[1,2,3]})")),
    json::type_error,
    "[json.exception.type_error.302] \"size\" of field \"P\": type must be number, but is string");
  EXPECT_THROW_MSG(
    create_field_from_json(
      0, json::parse(R"({"type":"EULER_ANGLES","name":"E","size":3,"initial_values":[0,"1",0]})")),
    json::type_error,
    "[json.exception.type_error.302] \"initial_values\" of field \"E\", entry 1: type must be "
    "number, but is string");
  EXPECT_THROW_MSG(
    create_field_from_json(
      0, json::parse(R"({"type":"ANGLE_AXIS","name":"R","size":3,"initial_values":{"x":1}})")),
    json::type_error,
    "[json.exception.type_error.305] \"initial_values\" of field \"R\": cannot use operator[] "
    "with a numeric argument with object");
}

TEST(FieldConfig, SizesOutsideIntAreRejectedBeforeConversion)
{
  // Found by the configuration fuzzer: the JSON library's conversion of 3.3e68 to int is
  // undefined behaviour.
  const json found = ukf::test::load_json("fuzz/config_size_out_of_int_range.json");
  // The size is rejected before any conversion to int, with a message saying it must be a whole
  // number.
  EXPECT_THROW_HAS(create_field_from_json(0, found["initial_state"]["fields"][0]),
                   std::runtime_error, "Invalid config: \"size\" of field \"Orientation3D\"",
                   "whole number");
  // Values above and below int's range and a fraction are each rejected as not a whole number.
  for (const char* size : {"4294967296", "-2147483649", "2.5", "1e400"}) {
    const std::string text = std::string(R"({"type":"GENERIC_FIELD","name":"P","size":)") + size +
                             R"(,"initial_values":[1]})";
    // 1e400 overflows a double, so json::parse throws before the factory sees it.
    if (std::string(size) == "1e400") {
      EXPECT_THROW(json::parse(text), json::out_of_range);
      continue;
    }
    EXPECT_THROW_HAS(create_field_from_json(0, json::parse(text)), std::runtime_error,
                     "whole number");
  }
}

// The filter's fast composition onto a step's start gives what the field's own arithmetic gives,
// to rounding, whatever the start (the identity, half turns, an angle past pi) and the turn (none,
// tiny, a stage's, large), and its result serves as the next start.
TEST(AngleAxisField, CompositionFromAStartMatchesTheFieldsArithmetic)
{
  using namespace ukf::detail;
  // Starts include the identity, a tiny angle, a quarter turn, a general one, and 4.0 about z,
  // past pi.
  const std::vector<Eigen::Vector3d> starts = {
    {0, 0, 0}, {1e-9, 0, 0}, {0, 0, kPi / 2}, {0.3, -0.2, 0.1}, {1.8, 1.8, 1.0}, {0, 0, 4.0}};
  const std::vector<Eigen::Vector3d> turns = {
    {0, 0, 0},        {1e-7, 0, 0},    {2e-4, -1e-4, 5e-4}, {0.004, -0.006, 0.01},
    {0, 0.03, 0.02},  {0.5, 0, -0.2},  {2.0, 1.0, 0}};
  for (const Eigen::Vector3d& r : starts) {
    for (const Eigen::Vector3d& d : turns) {
      // The reference: the field's own composition, taken as a rotation vector.
      const AngleAxis expected = composed(from_rotation_vector(r), d, false);
      const Eigen::Vector3d want = expected.angle() * expected.axis();
      RotationStart next;
      Eigen::Vector3d got;
      // Writes the composed rotation vector into `got` and its start form into `next`.
      compose_from_start(rotation_start(r), d.data(), got.data(), &next);
      EXPECT_TRUE(MatrixNear(got, want, 1e-13)) << r.transpose() << " + " << d.transpose();
      // Onwards from the result as a start: the same as from its rotation vector.
      Eigen::Vector3d again, fresh;
      // Composing again from `next` must match composing from a start rebuilt from `want`.
      compose_from_start(next, d.data(), again.data());
      compose_from_start(rotation_start(want), d.data(), fresh.data());
      EXPECT_TRUE(MatrixNear(again, fresh, 1e-13)) << r.transpose() << " + " << d.transpose();
    }
  }
}

// The rigid body's sines and cosines, taken from the nearest sixteenth of a radian by the
// angle-sum formulas, stay within two ulp of the library's, whatever came before (the same
// angle gives the same bits), on both sides of each sixteenth, about +-pi, and far out.
TEST(EulerTrig, SinesAndCosinesMatchTheLibrarysWhateverCameBefore)
{
  using ukf::detail::kernel::EulerTrig;
  // Signed zeros, a tiny value, midpoints between sixteenths, ±pi and large magnitudes.
  std::vector<double> angles = {0.0, -0.0, 1e-300, 1.0 / 32.0, -1.0 / 32.0, 3.0 / 32.0,
                                kPi, -kPi, 3.14159, -3.1, 100.0, 999999.0, 2e6, -5e7};
  // 1401 angles stepping by 0.0045 with a small jitter, which crosses ±π at both ends.
  for (int k = -700; k <= 700; ++k) {
    angles.push_back(k * 0.0045 + 1e-3 * std::sin(k));
  }
  // `walked` keeps its state across all angles, while `fresh` starts anew for each one; equal bits
  // show that the result does not depend on what came before.
  EulerTrig walked, fresh;
  for (const double a : angles) {
    const double euler[3] = {a, -a, 0.5 * a};
    walked.take(euler);
    fresh = EulerTrig();
    fresh.take(euler);
    for (int i = 0; i < 3; ++i) {
      // An absolute tolerance of two machine epsilons.
      const double ulp = 2.0 * std::numeric_limits<double>::epsilon();
      EXPECT_NEAR(walked.c[i], std::cos(euler[i]), ulp) << euler[i];
      EXPECT_NEAR(walked.s[i], std::sin(euler[i]), ulp) << euler[i];
      EXPECT_EQ(walked.c[i], fresh.c[i]) << euler[i];
      EXPECT_EQ(walked.s[i], fresh.s[i]) << euler[i];
    }
  }
}
