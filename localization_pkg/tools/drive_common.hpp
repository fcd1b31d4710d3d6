// What the drive replay's units share: CSV cells, stamps and headings.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nav_msgs/msg/odometry.hpp"

namespace localisation_replay::detail
{

// Strips spaces, tabs and carriage returns from both ends; an all-blank string gives the empty
// string, so the end index is only used when a non-blank character exists.
inline std::string trim(const std::string& s)
{
  const auto b = s.find_first_not_of(" \t\r");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Cells are trimmed. std::getline yields no final field after a trailing comma, so one is added
// back: "a,b," gives three cells, "a", "b" and "". An empty line gives no cells.
inline std::vector<std::string> split(const std::string& line)
{
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) {
    cells.push_back(trim(cell));
  }
  if (!line.empty() && line.back() == ',') {
    cells.emplace_back();
  }
  return cells;
}

// The whole text must be consumed, so "1.5x" and "" throw, naming the column. Because std::strtod
// is used, "nan" and "inf" are accepted.
inline double number(const std::string& text, const std::string& column)
{
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    throw std::invalid_argument("column \"" + column + "\" is not a number: \"" + text + "\"");
  }
  return v;
}

// Heading about z from the quaternion, by the usual atan2 formula, in [-pi, pi].
inline double yaw_of(const nav_msgs::msg::Odometry& o)
{
  const auto& q = o.pose.pose.orientation;
  return std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
}

// Example: sec 12 and nanosec 250000000 give 12.25.
inline double seconds(int32_t sec, uint32_t nanosec) { return sec + nanosec * 1e-9; }

}  // namespace localisation_replay::detail
