// The node's parameters as one table (parameters.json at the package's root, built into the
// node): the declarations take their type, default and description from it, the launch file its
// arguments, and docs/node.md its parameter reference.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace localisation
{

struct ParameterRow
{
  std::string name;
  std::string type;  // "string", "bool", "double", "string_array" or "double_array"
  nlohmann::json default_value;
  std::string unit;
  std::string description;
  bool read_only = true;
  std::string declared_by;  // empty: the node; "rclcpp": rclcpp itself (use_sim_time)
};

/// Every row, in the table's order.
const std::vector<ParameterRow>& parameter_table();

/// The row of `name`; throws std::logic_error for a parameter the table lacks, so that no
/// parameter is declared without one.
const ParameterRow& parameter_row(const std::string& name);

}  // namespace localisation
