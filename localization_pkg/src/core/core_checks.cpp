// The core's start-up checks of its configuration against what it publishes and its inputs fill.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "core.hpp"
#include "ukf/DetailedError.hpp"
#include "ukf/sensors/OrientationSensor.hpp"

namespace localisation
{

namespace
{

const std::string kEncoders = "encoders";
const char* const kPublishedFields[] = {"Position3D", "Orientation3D", "Velocity3D",
                                        "AngularVelocity3D"};

// The node publishes four 3-entry fields, and its own encoder_vel fills the sensor "encoders": a
// configuration without them is refused before anything is published or subscribed.
void check_node_contract(const ukf::Filter& filter, const std::string& path, bool encoders)
{
  const ukf::Measurement& measurement = filter.empty_measurement();
  const ukf::State& state = filter.state();
  if (encoders) {
    bool found = false;
    try {
      found = measurement.sensor_size(kEncoders) == 2;
    } catch (const std::runtime_error&) {
      found = false;
    }
    if (!found) {
      throw std::runtime_error("Invalid config: " + path +
                               ": the node needs a sensor named \"encoders\" of size 2");
    }
    // The library finds a sensor's missing state field at its first reading; the node reads this
    // one on every message, so it is checked here.
    try {
      measurement.get_sensor(kEncoders).clone()->state_to_measurement(state);
    } catch (const std::exception& e) {
      throw std::runtime_error(
        "Invalid config: " + path + ": sensor \"" + kEncoders +
        "\" cannot predict its reading from the state: " + ukf::message_with_detail(e));
    }
  }
  for (const char* name : kPublishedFields) {
    const ukf::IField* field = state.find_field(name);
    if (field == nullptr || field->get_size() != 3) {
      throw std::runtime_error(
        "Invalid config: " + path + ": the node publishes the field \"" + name +
        "\", which must be in the state with 3 entries" +
        (field != nullptr ? " (it has " + std::to_string(field->get_size()) + ")" : ""));
    }
  }
}

// The position of the sensor `name` in the measurement, or -1.
int position_of(const ukf::Measurement& measurement, const std::string& name)
{
  for (std::size_t i = 0; i < measurement.number_of_sensors(); ++i) {
    if (measurement.get_sensor(static_cast<int>(i)).has_name(name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

// Each input's sensors are in the configuration, of the right type and size; the node's own
// encoder_vel needs "encoders" whatever else is set.
void Core::check_configuration()
{
  const std::string& path = _settings.config_path;
  const bool listed = !_inputs.empty() && _inputs.front()->setup.listed;
  check_node_contract(_ukf, path, !listed);
  const ukf::Measurement& sensors = _ukf.empty_measurement();
  for (const auto& input : _inputs) {
    const InputSpec& setup = input->setup;
    // Without "inputs", the wheels fill the "encoders" the node's contract has just checked.
    if (listed || setup.kind->role != SelfChecks::Role::wheels) {
      inputs::check_config(sensors, setup, path);
    }
    input->sensor_positions[0] = position_of(sensors, setup.sensor);
    if (setup.imu_orientation != ImuOrientation::none) {
      input->sensor_positions[1] = position_of(sensors, setup.orientation_sensor);
    }
  }
  if (!listed && _settings.imu_orientation != ImuOrientation::none) {
    inputs::check_sensor(
      sensors,
      "parameter 'imu_orientation' is \"" +
        std::string(
          _settings.imu_orientation == ImuOrientation::all ? "all" : "roll_pitch") +
        "\", but the configuration " + path,
      "imu_orientation",
      [](const ukf::ISensor& s) {
        return dynamic_cast<const ukf::OrientationSensor*>(&s) != nullptr;
      },
      "ORIENTATION_SENSOR", 3);
    const auto orientation = [](const std::unique_ptr<InputState>& input) {
      return input->setup.kind->has_orientation;
    };
    if (std::none_of(_inputs.begin(), _inputs.end(), orientation)) {
      _log(Level::warn,
           "parameter 'imu_orientation' is set but 'imu_topic' is not: no orientation will be "
           "fused");
    }
  }
}

}  // namespace localisation
