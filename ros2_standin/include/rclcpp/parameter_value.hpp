/*
 * A typed parameter value held in a std::variant: the constructors pick the alternative, get<T>()
 * checks the type and reads it back, and equality compares alternative and value together. Of the
 * enum's array types only string and double arrays have an alternative. int and float arguments
 * are widened to int64_t and double, so one integer and one floating alternative serve every
 * numeric type.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace rclcpp
{

enum ParameterType : uint8_t {
  PARAMETER_NOT_SET = 0,
  PARAMETER_BOOL = 1,
  PARAMETER_INTEGER = 2,
  PARAMETER_DOUBLE = 3,
  PARAMETER_STRING = 4,
  PARAMETER_BYTE_ARRAY = 5,
  PARAMETER_BOOL_ARRAY = 6,
  PARAMETER_INTEGER_ARRAY = 7,
  PARAMETER_DOUBLE_ARRAY = 8,
  PARAMETER_STRING_ARRAY = 9,
};

/// "not set", "bool", "integer", "double", "string", "string_array" ... Of the arrays, only string
/// and double arrays are mirrored as values.
std::string to_string(ParameterType type);

/// Reading a parameter value as another type; what() is "expected [string] got [integer]".
class ParameterTypeException : public std::runtime_error
{
public:
  ParameterTypeException(ParameterType expected, ParameterType actual)
    : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]")
  {
  }
};

class ParameterValue
{
public:
  ParameterValue() = default;
  explicit ParameterValue(bool value) : _value(value) {}
  explicit ParameterValue(int value) : _value(static_cast<int64_t>(value)) {}
  explicit ParameterValue(int64_t value) : _value(value) {}
  explicit ParameterValue(float value) : _value(static_cast<double>(value)) {}
  explicit ParameterValue(double value) : _value(value) {}
  explicit ParameterValue(const std::string& value) : _value(value) {}
  // Without this overload a string literal would become a bool, since that standard conversion
  // beats the user-defined one to std::string.
  explicit ParameterValue(const char* value) : _value(std::string(value)) {}
  explicit ParameterValue(const std::vector<std::string>& value) : _value(value) {}
  explicit ParameterValue(const std::vector<double>& value) : _value(value) {}

  ParameterType get_type() const;

  template <typename T>
  decltype(auto) get() const
  {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return std::get<std::vector<std::string>>(checked(PARAMETER_STRING_ARRAY));
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
      return std::get<std::vector<double>>(checked(PARAMETER_DOUBLE_ARRAY));
    } else if constexpr (std::is_same_v<T, bool>) {
      // Tested before the integral branch because bool is an integral type; otherwise get<bool>()
      // would read the integer alternative.
      return std::get<bool>(checked(PARAMETER_BOOL));
    } else if constexpr (std::is_integral_v<T>) {
      // Narrowed by static_cast with no range check: an int64_t of 4294967297 read as uint32_t
      // gives 1.
      return static_cast<T>(std::get<int64_t>(checked(PARAMETER_INTEGER)));
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(std::get<double>(checked(PARAMETER_DOUBLE)));
    } else {
      // Every other T, std::string included, ends here and gets the stored string as const
      // std::string&; the vector branches likewise return references into this value.
      return std::get<std::string>(checked(PARAMETER_STRING));
    }
  }

  // The alternative must match too: ParameterValue(1) and ParameterValue(1.0) differ, since one
  // holds int64_t and the other double.
  bool operator==(const ParameterValue& rhs) const { return _value == rhs._value; }
  bool operator!=(const ParameterValue& rhs) const { return !(*this == rhs); }

private:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string,
                               std::vector<std::string>, std::vector<double>>;
  const Storage& checked(ParameterType expected) const;

  Storage _value;
};

/// The value as text, as ROS 2 prints it.
std::string to_string(const ParameterValue& value);

}  // namespace rclcpp
