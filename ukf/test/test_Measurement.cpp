/*
 * Tests Measurement built from JSON sensor lists, mostly POSITION_SENSOR configs from `position`.
 * The fixture's three sensors of sizes 2, 3 and 1 give a full size of 6, while the compact vector
 * and noise covariance cover only populated sensors. Those sensors are laid out in configuration
 * order, whatever order they were populated in. Tests cover repopulation, per-measurement noise
 * overrides, rejected input that leaves the measurement as it was, independent copies, the
 * full-layout setters, reading from a State, the difference and sum operators, config errors, and
 * per-sensor arithmetic that wraps an orientation sensor's angle.
 */
#include <vector>

#include "test_helpers.hpp"
#include "ukf/Measurement.hpp"
#include "ukf/State.hpp"
#include "ukf/factories.hpp"

using namespace ukf;
using ukf::test::MatrixNear;
using ukf::test::vec;

namespace
{

// Builds a POSITION_SENSOR config whose noise is a size x size matrix with `noise` on the diagonal
// and zeros elsewhere; size 2 and noise 1.0 give [[1, 0], [0, 1]]. "state_pos_field" names the
// state field that set_measurement_full reads.
json position(const std::string& name, int size, double noise)
{
  json n = json::array();
  for (int r = 0; r < size; ++r) {
    std::vector<double> row(static_cast<std::size_t>(size), 0.0);
    row[static_cast<std::size_t>(r)] = noise;
    n.push_back(row);
  }
  return {{"type", "POSITION_SENSOR"},
          {"name", name},
          {"size", size},
          {"noise", n},
          {"state_pos_field", "P"}};
}

// Each test gets a fresh `m` with sensors a, b, c of sizes 2, 3, 1 and noise 1, 2 and 3 times the
// identity, none of them populated.
class MeasurementTest : public ::testing::Test
{
protected:
  Measurement m = create_measurement_from_json(
    json{{"sensors", {position("a", 2, 1.0), position("b", 3, 2.0), position("c", 1, 3.0)}}});
};

}  // namespace

TEST_F(MeasurementTest, StartsEmpty)
{
  // size_full sums every sensor's size (2 + 3 + 1 = 6), while size counts only populated entries,
  // of which there are none yet.
  EXPECT_EQ(m.size_full(), 6);
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(m.get_vector().size(), 0);
  EXPECT_EQ(m.measurement_noise_covariance().rows(), 0);
}

TEST_F(MeasurementTest, CompactLayoutFollowsSensorOrder)
{
  m.sensor_populate("b", vec({4, 5, 6}));
  EXPECT_EQ(m.size(), 3);
  EXPECT_EQ(m.get_vector(), vec({4, 5, 6}));
  EXPECT_EQ(m.measurement_noise_covariance(), 2.0 * MatrixX::Identity(3, 3));

  // The copy keeps b populated until set_zero, which also drops its population; otherwise size
  // would be 6 below.
  Measurement n(m);
  n.set_zero();
  n.sensor_populate("c", vec({9}));
  n.sensor_populate("a", vec({1, 2}));
  EXPECT_EQ(n.size(), 3);
  EXPECT_EQ(n.get_vector(), vec({1, 2, 9}));
  MatrixX expected = MatrixX::Zero(3, 3);
  expected.topLeftCorner(2, 2) = MatrixX::Identity(2, 2);
  expected(2, 2) = 3.0;
  EXPECT_EQ(n.measurement_noise_covariance(), expected);
}

TEST_F(MeasurementTest, PopulatingTwiceCountsOnceAndKeepsTheSecond)
{
  m.sensor_populate("a", vec({1, 2}));
  // A second population replaces the values without counting the sensor twice.
  m.sensor_populate("a", vec({3, 4}));
  EXPECT_EQ(m.size(), 2);
  EXPECT_EQ(m["a"], vec({3, 4}));
}

TEST_F(MeasurementTest, NoiseOverrideIsPerMeasurement)
{
  Measurement copy(m);
  copy.sensor_populate("a", vec({1, 2}), 5.0 * MatrixX::Identity(2, 2));
  EXPECT_EQ(copy.measurement_noise_covariance(), 5.0 * MatrixX::Identity(2, 2));
  m.sensor_populate("a", vec({1, 2}));
  EXPECT_EQ(m.measurement_noise_covariance(), MatrixX::Identity(2, 2));
  // A newly created measurement reports its sensor at position 0 as unpopulated.
  EXPECT_FALSE(create_measurement_from_json(json{{"sensors", {position("a", 2, 1.0)}}})
                 .sensor_is_populated(0));
}

TEST_F(MeasurementTest, BadPopulationsChangeNothing)
{
  EXPECT_THROW_MSG(m.sensor_populate("gps", vec({1})), std::runtime_error, "Sensor not found: gps");
  // A one-letter name is one edit from any other: no suggestion for it.
  EXPECT_THROW_MSG(m["x"], std::runtime_error, "Sensor not found: x");
  // Sensor lookup is case-sensitive: "A" does not match "a".
  EXPECT_THROW_MSG(m["A"], std::runtime_error, "Sensor not found: A");
  // The length check names the sensor, the given length 3 and the expected 2.
  EXPECT_THROW_HAS(m.sensor_populate("a", vec({1, 2, 3})), std::invalid_argument, "\"a\"", "3",
                   "expected 2");
  EXPECT_THROW_HAS(m.sensor_populate("a", vec({1, NAN})), std::invalid_argument, "\"a\"",
                   "not finite");
  // An override must be size x size for the sensor, here 2 x 2, and the message reports the 3 x 3
  // given.
  EXPECT_THROW_HAS(m.sensor_populate("a", vec({1, 2}), MatrixX::Identity(3, 3)),
                   std::invalid_argument, "\"a\"", "3 x 3");
  EXPECT_THROW_HAS(m.sensor_populate("a", vec({1, 2}), MatrixX::Constant(2, 2, INFINITY)),
                   std::invalid_argument, "\"a\"", "not finite");
  // After every rejected call nothing is populated and a's configured noise is still the identity.
  EXPECT_EQ(m.size(), 0);
  EXPECT_FALSE(m.sensor_is_populated(0));
  EXPECT_EQ(m.get_sensor("a").get_noise(), MatrixX::Identity(2, 2));
  // sensor_size takes a position, and positions run 0 to 2 here.
  EXPECT_THROW_HAS(m.sensor_size(3), std::out_of_range, "position 3");
}

TEST_F(MeasurementTest, TemplateCopiesStayIndependent)
{
  // Populating the copy leaves the template m untouched.
  Measurement copy = m;
  copy.sensor_populate("c", vec({1}));
  EXPECT_EQ(m.size(), 0);
  EXPECT_FALSE(m.sensor_is_populated(2));
}

TEST_F(MeasurementTest, FullLayoutPopulatesEverySensor)
{
  // LinSpaced gives 1..6, split as a = (1, 2), b = (3, 4, 5), c = (6); every sensor becomes
  // populated, so size equals size_full.
  const VectorX v = VectorX::LinSpaced(6, 1, 6);
  m.set_vector_full(v);
  EXPECT_EQ(m.size(), m.size_full());
  EXPECT_EQ(m.get_vector(), v);
  // A state holding one 3-entry field "P" = (7, 8, 9), the field every position sensor here reads.
  const State st = create_state_from_json(json{
    {"fields",
     {{{"type", "GENERIC_FIELD"}, {"name", "P"}, {"size", 3}, {"initial_values", {7, 8, 9}}}}}});
  Measurement n =
    create_measurement_from_json(json{{"sensors", {position("a", 2, 1.0), position("c", 1, 3.0)}}});
  // set_measurement populates nothing in this unpopulated measurement: the size stays 0 and a
  // still reads zeros.
  n.set_measurement(st);
  EXPECT_EQ(n.size(), 0);
  EXPECT_EQ(n["a"], vec({0, 0}));
  // set_measurement_full populates both sensors from P: a takes its first two entries (7, 8) and
  // c, of size 1, takes (7).
  n.set_measurement_full(st);
  EXPECT_EQ(n.get_vector(), vec({7, 8, 7}));
}

TEST_F(MeasurementTest, DifferenceUsesStoredValuesOfUnpopulatedRightSide)
{
  Measurement a(m);
  a.sensor_populate("b", vec({5, 5, 5}));
  Measurement b(m);
  b.set_vector_full(VectorX::LinSpaced(6, 1, 6));
  b.set_zero();
  b.sensor_populate("c", vec({1}));
  // b's "b" reading is (0, 0, 0) after set_zero, and it is still subtracted.
  Measurement d = a - b;
  // The result's layout follows the left operand, which has only b populated: (5, 5, 5) minus b's
  // stored (0, 0, 0).
  EXPECT_EQ(d.get_vector(), vec({5, 5, 5}));
  // Vector minus measurement uses a's compact layout: (6, 7, 8) − (5, 5, 5) = (1, 2, 3).
  Measurement e = vec({6, 7, 8}) - a;
  EXPECT_EQ(e.get_vector(), vec({1, 2, 3}));
  EXPECT_EQ((a + vec({1, 1, 1})).get_vector(), vec({6, 6, 6}));
}

TEST_F(MeasurementTest, ConfigurationErrors)
{
  EXPECT_THROW_MSG(create_measurement_from_json(json::object()), std::runtime_error,
                   "Invalid config: missing key \"sensors\" in \"measurement\"");
  EXPECT_THROW_MSG(create_measurement_from_json(json{{"sensors", {{{"type", "LIDAR"}}}}}),
                   std::runtime_error, "Unknown sensor type: LIDAR");
}

// gps is a 2-entry position sensor and compass a 1-entry ORIENTATION_SENSOR reading field "O".
TEST(Measurement, ArithmeticFollowsEachSensorsRules)
{
  const json compass = {{"type", "ORIENTATION_SENSOR"},
                        {"name", "compass"},
                        {"size", 1},
                        {"noise", {{1.0}}},
                        {"state_orientation_field", "O"}};
  Measurement m =
    create_measurement_from_json(json{{"sensors", {position("gps", 2, 1.0), compass}}});
  m.sensor_populate("compass", vec({3.0}));
  // Only the populated sensor takes part: the vector's layout is the compact one.
  m += vec({1.0});
  // 3 + 1 = 4 exceeds pi, so the orientation sensor wraps it to 4 − 2π, while the unpopulated gps
  // keeps its zeros.
  EXPECT_NEAR(m["compass"](0), 4.0 - kTwoPi, 1e-15);
  EXPECT_EQ(m["gps"], vec({0, 0}));
  m.sensor_populate("gps", vec({5, 6}));
  // Now both are populated, so the compact vector is gps then compass: gps (5, 6) − (1, 1) = (4,
  // 5), and compass gets (4 − 2π) − (−2), wrapped.
  m -= vec({1, 1, -2.0});
  EXPECT_EQ(m["gps"], vec({4, 5}));
  EXPECT_NEAR(m["compass"](0), wrap_angle(4.0 - kTwoPi + 2.0), 1e-15);
  // A 1-entry vector no longer matches the compact size of 3.
  EXPECT_THROW_HAS(m += vec({1.0}), std::invalid_argument, "has 1 entry,", "3");
}
