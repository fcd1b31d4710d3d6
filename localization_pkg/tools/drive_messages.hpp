// The messages the replay makes of a drive's rows, and which of the core's inputs each row goes
// to.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core.hpp"
#include "drive_replay.hpp"

namespace localisation_replay::detail
{

/// The input a row goes to: the one it names, else its sensor's default ("encoder_vel", "imu",
/// "vo", "wheel_odom", "navsat").
std::string input_of(const DriveRow& row);
/// Whether the configuration has a sensor named `name`.
bool has_sensor(const nlohmann::json& config, const std::string& name);
/// The message a row makes, of its sensor's type.
localisation::Message message_of(const DriveRow& row);

/// Which of the core's inputs each row goes to: the one it names (with named inputs), else the
/// first of its sensor's type.
class Routes
{
public:
  Routes(const localisation::Core& core, bool named);
  std::size_t of(const DriveRow& row) const;

private:
  bool _named;
  std::map<std::string, std::size_t> _by_name;
  std::size_t _first[kSensorCount];
  std::vector<std::string> _types;
};

}  // namespace localisation_replay::detail
