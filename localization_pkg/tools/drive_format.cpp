// The drive format: reading a drive CSV, the sensors' names, and the options the tools share.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "drive_common.hpp"
#include "drive_replay.hpp"
#include "ukf/helpers.hpp"
#include "zendrafell_localisation/zendrafell_localisation.hpp"

namespace localisation_replay
{

using namespace detail;

namespace
{

// A covariance cell: empty (all zeros, unknown), or N numbers separated by spaces.
template <std::size_t N>
bool covariance_cell(const std::string& text, const char* column, std::array<double, N>& out)
{
  // An empty cell returns false and leaves out unchanged. Otherwise exactly N space-separated
  // numbers are needed; for example, a 9-value cell reads "1 0 0 0 1 0 0 0 1".
  if (text.empty()) {
    return false;
  }
  std::istringstream in(text);
  std::size_t k = 0;
  for (std::string word; in >> word; ++k) {
    // The count is checked before writing, so out is never indexed past N.
    if (k >= N) {
      throw std::invalid_argument("column \"" + std::string(column) + "\" has more than " +
                                  std::to_string(N) + " numbers");
    }
    out[k] = number(word, column);
  }
  if (k != N) {
    throw std::invalid_argument("column \"" + std::string(column) + "\" has " + std::to_string(k) +
                                " numbers; a covariance there has " + std::to_string(N) +
                                ", row-major, separated by spaces");
  }
  return true;
}

// A whole number from `low` to `high` in a cell (empty: 0).
int whole(const std::string& text, const char* column, int low, int high)
{
  // An empty cell gives 0, as when gnss_status is absent. "2.5" throws as not whole; for
  // gnss_status, "-1" is in range and "3" throws.
  if (text.empty()) {
    return 0;
  }
  const double v = number(text, column);
  if (v != std::floor(v) || v < low || v > high) {
    throw std::invalid_argument("column \"" + std::string(column) + "\" must be a whole number from " +
                                std::to_string(low) + " to " + std::to_string(high) + ", got " +
                                text);
  }
  return static_cast<int>(v);
}

// The covariance columns of a row's sensor, where the file has them.
template <typename Cell>
void read_covariances(DriveRow& r, const Cell& cell)
{
  // The IMU cells are joined with a bitwise |, so all three are parsed and checked even when an
  // earlier one is present. The covariance is attached only when some cell was non-empty, so a
  // null covariance means none was given.
  auto c = std::make_shared<RowCovariance>();
  bool any = false;
  if (r.sensor == Sensor::imu) {
    any = covariance_cell(cell("accel_cov"), "accel_cov", c->accel) | any;
    any = covariance_cell(cell("gyro_cov"), "gyro_cov", c->gyro) | any;
    any = covariance_cell(cell("orientation_cov"), "orientation_cov", c->orientation) | any;
  } else if (r.sensor == Sensor::vo) {
    any = covariance_cell(cell("pose_cov"), "pose_cov", c->pose);
  } else if (r.sensor == Sensor::wheel_odom) {
    any = covariance_cell(cell("twist_cov"), "twist_cov", c->twist);
  } else if (r.sensor == Sensor::navsat) {
    any = covariance_cell(cell("position_cov"), "position_cov", c->position);
  }
  if (any) {
    r.covariance = std::move(c);
  }
}

}  // namespace

// Checks the 13 pose and twist values; the covariances are not looked at.
bool all_finite(const nav_msgs::msg::Odometry& odometry)
{
  const auto& p = odometry.pose.pose;
  const auto& t = odometry.twist.twist;
  for (double v : {p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y,
                   p.orientation.z, p.orientation.w, t.linear.x, t.linear.y, t.linear.z,
                   t.angular.x, t.angular.y, t.angular.z}) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

// Rows are appended; the vector is not cleared first.
void read_drive(const std::string& path, std::vector<DriveRow>& rows)
{
  std::ifstream in(path);
  if (!in.is_open()) {
    throw std::runtime_error("cannot open drive file: " + path);
  }
  read_drive(in, path, rows);
}

namespace
{

// A drive CSV's columns, by the header: which are there, and each row's cells read by name.
class Columns
{
public:
  // Maps each header name to its index; a repeated name keeps the last index. sec plus nanosec
  // takes precedence over stamp when the header has both.
  Columns(const std::vector<std::string>& header, const std::string& path) : _size(header.size())
  {
    for (std::size_t i = 0; i < header.size(); ++i) {
      _col[header[i]] = i;
    }
    _split_time = _col.count("sec") && _col.count("nanosec");
    if (!_split_time && !_col.count("stamp")) {
      throw std::runtime_error(path +
                               ": the header needs the time as \"sec\",\"nanosec\" or as "
                               "\"stamp\" (seconds)");
    }
    _per_sensor = _col.count("sensor") > 0;
    for (const char* needed : {"linear_x", "angular_z"}) {
      // Without a sensor column, linear_x and angular_z are required up front.
      if (!_per_sensor && !_col.count(needed)) {
        throw std::runtime_error(path + ": the header has no column \"" + std::string(needed) +
                                 "\"");
      }
    }
    // Truth and IMU orientation are read only when all three of their columns are present.
    _truth = _col.count("x") && _col.count("y") && _col.count("yaw");
    _orientation = _col.count("imu_roll") && _col.count("imu_pitch") && _col.count("imu_yaw");
  }

  // The stamp and sensor are read first, because readings and extras choose their columns by the
  // sensor.
  DriveRow row(const std::vector<std::string>& cells) const
  {
    DriveRow r;
    stamp(cells, r);
    sensor(cells, r);
    readings(cells, r);
    extras(cells, r);
    read_covariances(r, [&](const char* name) { return optional(cells, name); });
    return r;
  }

private:
  // A required cell throws when the header lacks it or the row is short. read_drive prefixes the
  // row and line numbers to the message.
  const std::string& cell(const std::vector<std::string>& cells, const char* name) const
  {
    const auto found = _col.find(name);
    if (found == _col.end()) {
      throw std::invalid_argument("the header has no column \"" + std::string(name) + "\"");
    }
    const std::size_t i = found->second;
    if (i >= cells.size()) {
      throw std::invalid_argument("it has " + std::to_string(cells.size()) +
                                  " columns, the header " + std::to_string(_size));
    }
    return cells[i];
  }

  // An optional cell: empty when the header lacks the column or the row is short.
  std::string optional(const std::vector<std::string>& cells, const char* name) const
  {
    const auto found = _col.find(name);
    return found == _col.end() || found->second >= cells.size() ? std::string()
                                                                : cells[found->second];
  }

  // The split time must be a whole sec within int32 and a whole nanosec in [0, 1e9). A single
  // stamp is floored: 12.25 gives sec 12 and nanosec 250000000, and -0.5 gives sec -1 and nanosec
  // 500000000.
  void stamp(const std::vector<std::string>& cells, DriveRow& r) const
  {
    if (_split_time) {
      const double sec = number(cell(cells, "sec"), "sec");
      const double nanosec = number(cell(cells, "nanosec"), "nanosec");
      if (sec != std::floor(sec) || sec < std::numeric_limits<int32_t>::min() ||
          sec > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("\"sec\" is not a 32-bit whole number: " + cell(cells, "sec"));
      }
      if (nanosec != std::floor(nanosec) || nanosec < 0 || nanosec >= 1e9) {
        throw std::invalid_argument("\"nanosec\" is not a whole number in [0, 1e9): " +
                                    cell(cells, "nanosec"));
      }
      r.sec = static_cast<int32_t>(sec);
      r.nanosec = static_cast<uint32_t>(nanosec);
    } else {
      const double stamp = number(cell(cells, "stamp"), "stamp");
      if (!std::isfinite(stamp) || stamp < std::numeric_limits<int32_t>::min() ||
          stamp >= static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0) {
        throw std::invalid_argument("\"stamp\" is out of the range of a ROS time: " +
                                    cell(cells, "stamp"));
      }
      const double whole = std::floor(stamp);
      r.sec = static_cast<int32_t>(whole);
      // A fraction that rounds to 1e9 ns, such as 3.9999999999, is held at 999999999 so nanosec
      // stays in range.
      r.nanosec = static_cast<uint32_t>(std::min(999999999.0, std::round((stamp - whole) * 1e9)));
    }
  }

  void sensor(const std::vector<std::string>& cells, DriveRow& r) const
  {
    // The name "encoders" leaves r.sensor as constructed; any unknown name throws.
    if (_per_sensor) {
      const std::string& name = cell(cells, "sensor");
      if (name == "imu") {
        r.sensor = Sensor::imu;
      } else if (name == "vo") {
        r.sensor = Sensor::vo;
      } else if (name == "wheel_odom") {
        r.sensor = Sensor::wheel_odom;
      } else if (name == "navsat") {
        r.sensor = Sensor::navsat;
      } else if (name != "encoders") {
        throw std::invalid_argument(
          "\"sensor\" is not encoders, imu, vo, wheel_odom or navsat: \"" + name + "\"");
      }
    }
  }

  // The readings of the row's sensor.
  void readings(const std::vector<std::string>& cells, DriveRow& r) const
  {
    static const char* const kImuColumns[] = {"accel_x", "accel_y", "accel_z",
                                              "gyro_x",  "gyro_y",  "gyro_z"};
    static const char* const kVoColumns[] = {"vo_x",    "vo_y",     "vo_z",
                                             "vo_roll", "vo_pitch", "vo_yaw"};
    if (r.sensor == Sensor::encoders || r.sensor == Sensor::wheel_odom) {
      r.linear_x = number(cell(cells, "linear_x"), "linear_x");
      r.angular_z = number(cell(cells, "angular_z"), "angular_z");
      if (r.sensor == Sensor::wheel_odom) {
        // Wheel odometry puts speed in slot 0 and yaw rate in slot 5, the twist layout that
        // wheel_odom_of reads.
        r.values = {r.linear_x, 0.0, 0.0, 0.0, 0.0, r.angular_z};
      }
    } else if (r.sensor == Sensor::navsat) {
      static const char* const kFixColumns[] = {"lat", "lon", "alt"};
      for (std::size_t k = 0; k < 3; ++k) {
        r.values[k] = number(cell(cells, kFixColumns[k]), kFixColumns[k]);
      }
      // The status is limited to -1..2 and the covariance type to 0..3; empty cells give 0.
      r.gnss_status = whole(optional(cells, "gnss_status"), "gnss_status", -1, 2);
      r.gnss_covariance_type =
        whole(optional(cells, "position_cov_type"), "position_cov_type", 0, 3);
    } else {
      const char* const* names = r.sensor == Sensor::imu ? kImuColumns : kVoColumns;
      for (std::size_t k = 0; k < 6; ++k) {
        r.values[k] = number(cell(cells, names[k]), names[k]);
      }
    }
    // Orientation is read only when the columns exist and this row's imu_roll is non-empty; pitch
    // and yaw must then be numbers too.
    if (r.sensor == Sensor::imu && _orientation && !optional(cells, "imu_roll").empty()) {
      static const char* const kOrientationColumns[] = {"imu_roll", "imu_pitch", "imu_yaw"};
      r.has_orientation = true;
      for (std::size_t k = 0; k < 3; ++k) {
        r.orientation[k] = number(cell(cells, kOrientationColumns[k]), kOrientationColumns[k]);
      }
    }
  }

  // Frames, truth, the input's name and the speed, where given.
  void extras(const std::vector<std::string>& cells, DriveRow& r) const
  {
    if (r.sensor == Sensor::imu || r.sensor == Sensor::vo || r.sensor == Sensor::navsat) {
      r.frame_id = optional(cells, "frame_id");
    }
    // A non-empty truth_lat decides; truth_lon is then required.
    if (!optional(cells, "truth_lat").empty()) {
      r.has_geographic_truth = true;
      r.truth_lat = number(cell(cells, "truth_lat"), "truth_lat");
      r.truth_lon = number(cell(cells, "truth_lon"), "truth_lon");
    }
    r.input = trim(optional(cells, "input"));
    if (r.sensor == Sensor::vo || r.sensor == Sensor::wheel_odom) {
      r.child_frame_id = optional(cells, "child_frame_id");
    }
    if (!optional(cells, "speed").empty()) {
      r.speed = number(cell(cells, "speed"), "speed");
    }
    // Partial truth on a row throws, so has_truth always means x, y and yaw were all read.
    if (_truth) {
      // Truth may be missing on a row (GPS at a few hertz beside an IMU at a hundred), but x,
      // y and yaw go together.
      const int given = !optional(cells, "x").empty() + !optional(cells, "y").empty() +
                        !optional(cells, "yaw").empty();
      if (given == 3) {
        r.has_truth = true;
        r.x = number(cell(cells, "x"), "x");
        r.y = number(cell(cells, "y"), "y");
        r.yaw = number(cell(cells, "yaw"), "yaw");
      } else if (given != 0) {
        throw std::invalid_argument("the truth columns x, y and yaw are all given or all empty");
      }
    }
    read_covariances(r, [&](const char* name) { return optional(cells, name); });
  }

  std::map<std::string, std::size_t> _col;
  std::size_t _size;
  bool _split_time, _per_sensor, _truth, _orientation;
};

}  // namespace

void read_drive(std::istream& in, const std::string& path, std::vector<DriveRow>& rows)
{
  std::string line;
  if (!std::getline(in, line)) {
    throw std::runtime_error(path + ": the file is empty; it needs a header row");
  }
  const Columns columns(split(line), path);
  std::size_t line_number = 1;
  while (std::getline(in, line)) {
    ++line_number;
    if (trim(line).empty()) {
      continue;
    }
    const std::size_t row_number = rows.size() + 1;
    try {
      rows.push_back(columns.row(split(line)));
    } catch (const std::exception& e) {
      throw RowError("row " + std::to_string(row_number) + " (line " + std::to_string(line_number) +
                     "): " + e.what());
    }
  }
}

// Takes a comma-separated list of trimmed names; a trailing comma, as in "imu,", adds nothing. An
// unknown name, a repeated name or an empty list throws.
Sensors parse_sensors(const std::string& list)
{
  Sensors chosen{false, false, false, false, false};
  std::stringstream in(list);
  std::size_t count = 0;
  for (std::string name; std::getline(in, name, ',');) {
    name = trim(name);
    bool* flag = name == "encoders"     ? &chosen.encoders
                 : name == "imu"        ? &chosen.imu
                 : name == "vo"         ? &chosen.vo
                 : name == "wheel_odom" ? &chosen.wheel_odom
                 : name == "navsat"     ? &chosen.navsat
                                        : nullptr;
    if (flag == nullptr) {
      throw std::invalid_argument("unknown sensor \"" + name +
                                  "\": the sensors are encoders, imu, "
                                  "vo, wheel_odom and navsat");
    }
    if (*flag) {
      throw std::invalid_argument("sensor \"" + name + "\" is named twice");
    }
    *flag = true;
    ++count;
  }
  if (count == 0) {
    throw std::invalid_argument("no sensor named: give a list such as encoders,imu,vo");
  }
  return chosen;
}

// Flags each sensor that has at least one row.
Sensors sensors_in(const std::vector<DriveRow>& rows)
{
  Sensors present{false, false, false, false, false};
  for (const DriveRow& r : rows) {
    (r.sensor == Sensor::encoders     ? present.encoders
     : r.sensor == Sensor::imu        ? present.imu
     : r.sensor == Sensor::vo         ? present.vo
     : r.sensor == Sensor::wheel_odom ? present.wheel_odom
                                      : present.navsat) = true;
  }
  return present;
}

// Both arrays follow the order of Sensor, so static_cast<int>(sensor) indexes them; kInputTypes
// holds the node's input type for each sensor.
const char* const kSensorNames[kSensorCount] = {"encoders", "imu", "vo", "wheel_odom", "navsat"};
const char* const kInputTypes[kSensorCount] = {"twist", "imu", "visual_odometry", "wheel_odometry",
                                               "navsat"};

// Needs exactly eight whitespace-separated words. number accepts "nan" and "inf", so finiteness is
// checked apart, and the parent and child must differ.
geometry_msgs::msg::TransformStamped parse_static_transform(const std::string& text)
{
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  if (words.size() != 8) {
    throw std::invalid_argument(
      "a static transform is \"PARENT CHILD X Y Z ROLL PITCH YAW\", "
      "got " +
      std::to_string(words.size()) + " words in \"" + text + "\"");
  }
  static const char* const kNames[] = {"X", "Y", "Z", "ROLL", "PITCH", "YAW"};
  double v[6];
  for (std::size_t k = 0; k < 6; ++k) {
    v[k] = number(words[k + 2], kNames[k]);
    if (!std::isfinite(v[k])) {
      throw std::invalid_argument(std::string(kNames[k]) +
                                  " of a static transform is not finite: " + words[k + 2]);
    }
  }
  if (words[0] == words[1]) {
    throw std::invalid_argument("a static transform needs two different frames, got \"" + words[0] +
                                "\" twice");
  }
  geometry_msgs::msg::TransformStamped t;
  t.header.frame_id = words[0];
  t.child_frame_id = words[1];
  t.transform.translation.x = v[0];
  t.transform.translation.y = v[1];
  t.transform.translation.z = v[2];
  const Eigen::Quaterniond q = quaternion_from_euler(v[3], v[4], v[5]);
  t.transform.rotation.x = q.x();
  t.transform.rotation.y = q.y();
  t.transform.rotation.z = q.z();
  t.transform.rotation.w = q.w();
  return t;
}

// Returns everything from the first --ros-args on, that word included; empty when it is absent.
std::vector<std::string> ros_arguments(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--ros-args") {
      return std::vector<std::string>(argv + i, argv + argc);
    }
  }
  return {};
}

// Looks after --ros-args for -p or --param whose rule assigns "inputs", with or without a prefix.
// Example: "node:inputs:=[...]" gives the name "node:inputs", and the part after the last colon is
// "inputs".
bool sets_inputs(const std::vector<std::string>& args)
{
  bool ros = false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    ros = ros || args[i] == "--ros-args";
    if (!ros || (args[i] != "-p" && args[i] != "--param")) {
      continue;
    }
    const std::string& rule = args[i + 1];
    const std::size_t assign = rule.find(":=");
    const std::string name = rule.substr(0, assign);
    const std::size_t colon = name.rfind(':');
    if (assign != std::string::npos &&
        (colon == std::string::npos ? name : name.substr(colon + 1)) == "inputs") {
      return true;
    }
  }
  return false;
}

// Rejects empty or trailing text. !(v > 0.0) also rejects NaN, zero and negatives, and infinity is
// rejected apart.
double positive_option(const std::string& option, const std::string& text)
{
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(v > 0.0) || !std::isfinite(v)) {
    throw std::invalid_argument(option + " takes a positive number, got \"" + text + "\"");
  }
  return v;
}

}  // namespace localisation_replay
