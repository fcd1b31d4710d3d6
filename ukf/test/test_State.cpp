/*
 * Tests State built by the factory, mostly from GENERIC_FIELD configs. Fields lie back to back,
 * each index being the sum of the sizes before it. Tests cover lookup by name and by position and
 * the exact errors of each, deep copies, moves and self-assignment, set_vector's length rules, and
 * the free and member sum and difference operators. The last tests cover empty states, duplicate
 * names and configuration shape errors.
 */
#include <utility>
#include <vector>

#include "test_helpers.hpp"
#include "ukf/State.hpp"
#include "ukf/factories.hpp"

using namespace ukf;
using ukf::test::MatrixNear;
using ukf::test::vec;

namespace
{

// Builds a GENERIC_FIELD config whose "size" is the number of values given.
json generic(const std::string& name, std::initializer_list<double> values)
{
  return {{"type", "GENERIC_FIELD"},
          {"name", name},
          {"size", values.size()},
          {"initial_values", std::vector<double>(values)}};
}

class StateTest : public ::testing::Test
{
protected:
  // Fields of sizes 3, 3, 2 and 3.
  State s = create_state_from_json(json{{"fields",
                                         {generic("A", {1, 2, 3}), generic("B", {4, 5, 6}),
                                          generic("C", {7, 8}), generic("D", {9, 10, 11})}}});
};

}  // namespace

TEST_F(StateTest, FieldsLieBackToBack)
{
  // Each index is the sum of the sizes before it (0, 3, 3+3 = 6, 6+2 = 8), and 8 + 3 = 11 entries
  // in all.
  EXPECT_EQ(s.size(), 11u);
  EXPECT_EQ(s.number_of_fields(), 4u);
  EXPECT_EQ(s.field(0).get_index(), 0u);
  EXPECT_EQ(s.field(1).get_index(), 3u);
  EXPECT_EQ(s.field(2).get_index(), 6u);
  EXPECT_EQ(s.field(3).get_index(), 8u);
  const VectorX v = s.get_vector();
  // Entries 6 and 7 are field C's values.
  EXPECT_EQ(v(6), 7.0);
  EXPECT_EQ(v(7), 8.0);
  EXPECT_EQ(s["C"], vec({7, 8}));
  // operator[] with a number selects by field position, so 3 is the fourth field, D.
  EXPECT_EQ(s[3], vec({9, 10, 11}));
}

TEST_F(StateTest, LookupErrorsAreExact)
{
  EXPECT_THROW_MSG(s.field("Nope"), std::runtime_error, "Field not found: Nope");
  // Name lookup is case-sensitive.
  EXPECT_THROW_MSG(s["a"], std::runtime_error, "Field not found: a");
  // Positions count fields, so 4 is one past the last of 4.
  EXPECT_THROW_HAS(s.field(4), std::out_of_range, "position 4", "4 fields");
  // Position 9 is rejected even though the vector has 11 entries, because positions count fields.
  EXPECT_THROW_HAS(s[9], std::out_of_range, "position 9");
}

TEST_F(StateTest, CopiesAreDeepBothWays)
{
  State copy(s);
  // Writing the copy leaves s unchanged.
  copy.set_vector(VectorX::Zero(11));
  EXPECT_EQ(s["A"], vec({1, 2, 3}));
  State assigned;
  assigned = s;
  // Changing s after the assignment leaves `assigned` with the old values.
  s += VectorX::Ones(11);
  EXPECT_EQ(assigned["D"], vec({9, 10, 11}));
  EXPECT_EQ(copy.get_vector(), VectorX::Zero(11));
  // Self-assignment keeps the fields.
  assigned = assigned;
  EXPECT_EQ(assigned.size(), 11u);
}

TEST_F(StateTest, MoveLeavesSourceEmpty)
{
  // Moving leaves the source with no fields and size 0.
  State moved(std::move(s));
  EXPECT_EQ(moved.size(), 11u);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.number_of_fields(), 0u);
  State target;
  target = std::move(moved);
  EXPECT_EQ(target["B"], vec({4, 5, 6}));
  EXPECT_EQ(moved.number_of_fields(), 0u);
}

TEST_F(StateTest, SetVectorIgnoresTrailingEntriesAndRejectsShortOnes)
{
  VectorX longer = VectorX::LinSpaced(13, 0, 12);
  // Only the first 11 of 13 entries are taken.
  s.set_vector(longer);
  EXPECT_EQ(s.get_vector(), longer.head(11));
  // A 10-entry vector cannot fill D (entries 8 to 10), and nothing is written even though A, B and
  // C would fit.
  EXPECT_THROW_HAS(s.set_vector(VectorX::Zero(10)), std::invalid_argument, "\"D\"", "10");
  EXPECT_EQ(s.get_vector(), longer.head(11));  // nothing written
  // Field C needs entries 6 and 7, so 7 entries fall short there first.
  EXPECT_THROW_HAS(s += VectorX::Zero(7), std::invalid_argument, "\"C\"");
}

TEST_F(StateTest, FreeDifferenceAndSum)
{
  const VectorX v = VectorX::LinSpaced(11, -1, 1);
  // vector + State returns a new State with the vector added.
  State plus = v + s;
  EXPECT_TRUE(MatrixNear(plus.get_vector(), s.get_vector() + v, 0));
  // vector − State with the state's own values gives zero.
  EXPECT_TRUE(MatrixNear((s.get_vector() - s).get_vector(), VectorX::Zero(11), 0));
  State shifted = s + v;
  // Adding v then taking the difference from s gives back v to rounding.
  EXPECT_TRUE(MatrixNear((shifted - s).get_vector(), v, 1e-15));
  State empty;
  // A right-hand State with no fields is rejected; the message reports its 0 fields.
  EXPECT_THROW_HAS(s += empty, std::invalid_argument, "0 fields");
}

TEST(State, EmptyAndDuplicateNames)
{
  // An empty "fields" array gives an empty state.
  State none = create_state_from_json(json{{"fields", json::array()}});
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.get_vector().size(), 0);
  // Duplicate names load, and name lookup finds the first field, at index 0.
  State dup = create_state_from_json(json{{"fields", {generic("X", {1}), generic("X", {2})}}});
  EXPECT_EQ(dup["X"], vec({1}));
  EXPECT_EQ(dup.field("X").get_index(), 0u);
}

TEST(State, ConfigurationErrors)
{
  EXPECT_THROW_MSG(create_state_from_json(json::object()), std::runtime_error,
                   "Invalid config: missing key \"fields\" in \"initial_state\"");
  EXPECT_THROW_MSG(
    create_state_from_json(json{{"fields", 3}}), std::runtime_error,
    "Invalid config: \"fields\" of \"initial_state\" must be an array (got a number)");
  EXPECT_THROW_MSG(
    create_state_from_json(json{{"fields", {{{"type", "generic_field"}, {"name", "P"}}}}}),
    std::runtime_error, "Unknown field type: generic_field");
  // A non-string "type" raises the JSON library's type_error 302, with the key and the field's
  // state index put in front of the library's phrase.
  EXPECT_THROW_MSG(create_state_from_json(json{{"fields", {{{"type", 3}}}}}), json::type_error,
                   "[json.exception.type_error.302] \"type\" of field at state index 0: type must "
                   "be string, but is number");
  EXPECT_THROW_MSG(create_state_from_json(json{{"fields", {7}}}), std::runtime_error,
                   "Invalid config: field at state index 0 must be an object (got a number)");
  // The section itself must be an object; the message names the JSON type found.
  EXPECT_THROW_MSG(create_state_from_json(json::array()), std::runtime_error,
                   "Invalid config: \"initial_state\" must be an object (got an array)");
}
