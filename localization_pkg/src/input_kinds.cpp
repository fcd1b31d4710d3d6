// The table of input types: a new type is one file defining its InputKind and one row here.
#include "inputs.hpp"

namespace localisation
{

namespace
{

// The order here is the order of lookup and of the names listed in errors.
const InputKind* const kInputKinds[] = {&kTwistInput, &kWheelOdometryInput, &kImuInput,
                                        &kVisualOdometryInput};

}  // namespace

const InputKind* find_input_kind(const std::string& type)
{
  for (const InputKind* kind : kInputKinds) {
    // The first kind whose type matches wins; an unknown type gives nullptr.
    if (type == kind->type) {
      return kind;
    }
  }
  return nullptr;
}

std::string input_kind_names()
{
  std::string names;
  for (const InputKind* kind : kInputKinds) {
    // For kinds "a" and "b" this gives "a", "b", each quoted.
    names += std::string(names.empty() ? "" : ", ") + "\"" + kind->type + "\"";
  }
  return names;
}

const builtin_interfaces::msg::Time& stamp_of(const Message& m)
{
  // Every alternative of Message has header.stamp; the reference points into m and lives as long
  // as it.
  return std::visit([](const auto& msg) -> const builtin_interfaces::msg::Time& {
    return msg.header.stamp;
  }, m);
}

namespace inputs
{

void check_sensor(const ukf::Measurement& sensors, const std::string& what,
                  const std::string& sensor, bool (*is_type)(const ukf::ISensor&),
                  const char* type, int size)
{
  // Only the first sensor with the name is checked: a wrong type or size throws, and no match at
  // all throws after the loop.
  for (std::size_t i = 0; i < sensors.number_of_sensors(); ++i) {
    const ukf::ISensor& s = sensors.get_sensor(static_cast<int>(i));
    if (!s.has_name(sensor)) {
      continue;
    }
    if (!is_type(s)) {
      throw std::runtime_error(what + " has a sensor \"" + sensor + "\" that is not of type \"" +
                               type + "\"");
    }
    if (s.get_size() != size) {
      throw std::runtime_error(what + " has the sensor \"" + sensor + "\" with size " +
                               std::to_string(s.get_size()) + "; it must be " +
                               std::to_string(size));
    }
    return;
  }
  throw std::runtime_error(what + " has no sensor named \"" + sensor + "\" (type \"" + type +
                           "\", size " + std::to_string(size) + ")");
}

std::string asker(const InputSpec& spec, const char* key, const std::string& value,
                  const std::string& path)
{
  // An input from the node's own topic parameters is named by that parameter and its topic.
  if (!spec.listed) {
    return "parameter '" + spec.name + "' is \"" + spec.topic + "\", but the configuration " + path;
  }
  return "input \"" + spec.name + "\" (parameter '" + spec.name + "." + key + "' is \"" + value +
         "\"): the configuration " + path;
}

void leave_out(ukf::Measurement& measurement, const std::string& sensor, const InputSpec& spec,
               int which)
{
  // which selects one group of left-out entries; each entry is left out of that sensor.
  for (const int entry : spec.left_out[static_cast<std::size_t>(which)]) {
    measurement.sensor_leave_out(sensor, entry);
  }
}

}  // namespace inputs

}  // namespace localisation
