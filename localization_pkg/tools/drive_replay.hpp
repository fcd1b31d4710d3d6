#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "trajectory.hpp"
#include "ukf/Step.hpp"

namespace localisation_replay
{

/// The sensors a drive can hold, each sent on its own topic of the node.
enum class Sensor { encoders = 0, imu = 1, vo = 2, wheel_odom = 3, navsat = 4 };
/// How many there are.
constexpr std::size_t kSensorCount = 5;

/// The covariances a message carries, in ROS's row-major layout; all zeros means unknown, a first
/// element of -1 not measured.
struct RowCovariance
{
  std::array<double, 9> accel{}, gyro{}, orientation{};  // imu
  std::array<double, 36> pose{};                         // vo
  std::array<double, 36> twist{};                        // wheel odometry
  std::array<double, 9> position{};                      // navsat (east, north, up)
};

/// One row of a recorded drive: one sensor's reading and, when the file has it, ground truth.
struct DriveRow
{
  int32_t sec = 0;
  uint32_t nanosec = 0;
  Sensor sensor = Sensor::encoders;
  double linear_x = 0.0;  // encoders and wheel odometry
  double angular_z = 0.0;
  // imu: specific force x, y, z (m/s^2), angular velocity x, y, z (rad/s);
  // vo: position x, y, z (m), roll, pitch, yaw (rad);
  // wheel odometry: the whole twist, linear x, y, z (m/s) and angular x, y, z (rad/s);
  // navsat: latitude, longitude (degrees), altitude (m).
  std::array<double, 6> values{};
  // navsat: the receiver's status.status and the fix's position_covariance_type.
  int gnss_status = 0, gnss_covariance_type = 0;
  // The message's covariances, when the row gives them (null: all unknown).
  std::shared_ptr<const RowCovariance> covariance;
  // imu: roll, pitch, yaw of its orientation, when the row gives one.
  bool has_orientation = false;
  std::array<double, 3> orientation{};
  // The message's header.frame_id (imu, vo) and child_frame_id (vo, wheel odometry); empty means
  // the node's own frames.
  std::string frame_id, child_frame_id;
  // The node's input the row goes to, when the drive names one (two IMUs); empty: the first input
  // of the row's sensor type.
  std::string input;
  bool has_truth = false;
  double x = 0.0, y = 0.0, yaw = 0.0;
  // Geographic truth (degrees), when the row gives it.
  bool has_geographic_truth = false;
  double truth_lat = 0.0, truth_lon = 0.0;
  double speed = std::numeric_limits<double>::quiet_NaN();  // true forward speed, when given
};

/// Which sensors' rows a replay sends.
struct Sensors
{
  bool encoders = true, imu = true, vo = true, wheel_odom = true, navsat = true;
  bool has(Sensor s) const
  {
    return s == Sensor::encoders     ? encoders
           : s == Sensor::imu        ? imu
           : s == Sensor::vo         ? vo
           : s == Sensor::wheel_odom ? wheel_odom
                                     : navsat;
  }
};

/// The sensors' names, in the order of Sensor.
extern const char* const kSensorNames[kSensorCount];
/// The node's input type of each sensor's rows ("twist", "imu", ...), in the order of Sensor.
extern const char* const kInputTypes[kSensorCount];

/// "encoders,imu,vo,wheel_odom" or any subset, in any order; throws std::invalid_argument naming an
/// unknown or repeated name, or an empty list.
Sensors parse_sensors(const std::string& list);
/// The sensors that have at least one row in `rows`.
Sensors sensors_in(const std::vector<DriveRow>& rows);

/// A row that cannot be read; what() is "row <n> (line <l>): <problem>".
class RowError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// Reads a CSV with a header row: time as `sec`,`nanosec` or as `stamp` (seconds), `linear_x`,
/// `angular_z`, and optionally ground truth `x`,`y`,`yaw`; other columns are ignored. With a
/// column `sensor`, each row is one message of "encoders" (`linear_x`, `angular_z`), "imu"
/// (`accel_x`..`accel_z`, `gyro_x`..`gyro_z`, and optionally its orientation as `imu_roll`,
/// `imu_pitch`, `imu_yaw`), "vo" (`vo_x`..`vo_z`, `vo_roll`, `vo_pitch`, `vo_yaw`) or "wheel_odom"
/// (`linear_x`, `angular_z`, sent as nav_msgs/Odometry); the cells of the other sensors may be
/// empty. Optional columns `frame_id` (imu, vo) and `child_frame_id` (vo, wheel_odom) give the
/// messages' frames, and `speed` the true forward speed. Optional covariance columns hold the
/// numbers of a ROS covariance, row-major, separated by spaces (an empty cell: all zeros, unknown):
/// `accel_cov`, `gyro_cov` and `orientation_cov` (9 each, imu), `pose_cov` (36, vo) and
/// `twist_cov` (36, wheel_odom). An optional column `input` names the node's input a row goes to
/// (see replay()). Truth cells may be empty on rows without truth. Rows are
/// appended to `rows` as they are read, so after a RowError `rows` holds every row before the bad
/// one. Throws std::runtime_error for a file that cannot be read or a header without the columns.
void read_drive(const std::string& path, std::vector<DriveRow>& rows);
/// The same from a stream; `name` is what errors call it.
void read_drive(std::istream& in, const std::string& name, std::vector<DriveRow>& rows);

/// What became of an input's messages: each one was fused, left out by its gate, used to find the
/// map (GNSS), dropped for one reason, or still held when the replay stopped, so that
/// received = fused + gated + aligning + dropped() + held.
struct InputTally
{
  std::string type;  // the input's type: "twist", "imu", "navsat" ...
  std::size_t received = 0;
  std::size_t fused = 0;     // updates that used it
  std::size_t gated = 0;     // updates its sensor's gate left it out of
  std::size_t reweighted = 0;  // fused by a robust sensor with its noise inflated (in `fused`)
  std::size_t fused_late = 0;  // came after later messages and was fused at its stamp (in `fused`)
  std::size_t aligning = 0;  // GNSS: found the map's heading or placed the vehicle in it
  // Dropped: stamped before the latest update, no transform into the node's frames, sent before
  // the receiver had a fix, or unusable (a value the input refuses, an update the filter refused).
  std::size_t late = 0, untransformable = 0, no_fix = 0, unusable = 0;
  std::size_t held = 0;  // held by "fusion_delay" when the replay was interrupted
  std::size_t dropped() const { return late + untransformable + no_fix + unusable; }
  /// Messages that reached the filter, gated or not.
  std::size_t reached() const { return fused + gated; }
};

struct Result
{
  std::vector<DriveRow> rows;                     // the rows replayed (all, or up to an interrupt)
  Sensors sensors;                                // whose rows were sent
  std::array<std::size_t, kSensorCount> sent{};              // messages sent per sensor
  bool interrupted = false;                       // SIGINT stopped the replay early
  std::vector<nav_msgs::msg::Odometry> odometry;  // every message on "odometry/filtered"
  double wall_seconds = 0.0;
  std::size_t dropped = 0;
  std::size_t restarts = 0;
  // Against the ground truth of the rows (when some rows have it).
  bool has_truth = false;
  double distance = 0.0;
  // The fused estimate at every published message against that row's truth; dead reckoning of
  // the encoder readings alone (sent or not) at every encoder row. Heading errors are wrapped.
  std::size_t matched = 0;  // published estimates with a row of their stamp
  double final_error = 0.0, rms_error = 0.0;
  double final_heading_error = 0.0, rms_heading_error = 0.0;
  double dead_reckoning_final_error = 0.0, dead_reckoning_rms_error = 0.0;
  double dead_reckoning_final_heading_error = 0.0, dead_reckoning_rms_heading_error = 0.0;
  // Against the true forward speed, where the rows give it.
  std::size_t speed_matched = 0;
  double rms_speed_error = 0.0;
  // Messages the node could not put in its frames, per sensor.
  std::array<std::size_t, kSensorCount> untransformable{};
  // Per input of the node, by name: what became of its messages.
  std::map<std::string, InputTally> input_counts;
  // The node's self-checks at the end: name, whether it warns, what it found.
  struct Check
  {
    std::string name;
    bool warn = false;
    std::string message;
    /// The share of the drive's seconds at whose end the check read WARN (the node's
    /// /diagnostics over the drive, not only at its end).
    double warned_share = 0.0;
  };
  std::vector<Check> checks;
  /// By check: the share of the drive's seconds at whose end it read WARN.
  std::map<std::string, double> warned_shares;
  // GNSS: every message on "odometry/global", the datum the node published, the fixes withheld
  // by the outages (Options::navsat_outages), and the errors of the map-frame estimate.
  std::vector<nav_msgs::msg::Odometry> global;
  std::vector<std::array<double, 4>> global_covariance;  // per estimate: its x, y block, row-major
  bool has_datum = false;
  std::array<double, 3> datum{};
  std::size_t withheld = 0;
  std::vector<std::size_t> withheld_rows;  // positions in `rows`
  std::vector<std::size_t> window_ends;    // per OFF window, its last withheld row
  // Against geographic truth (the rows' or a truth file's), unaligned: what a user of
  // odometry/global gets.
  std::size_t georeferenced_matched = 0;
  std::vector<std::pair<double, double>> georeferenced_truth;  // that truth in the map frame
  // The fixes with a fix, in the map frame: those sent, and those the outages withheld.
  std::vector<std::pair<double, double>> fixes_in_map, withheld_in_map;
  double georeferenced_rms = 0.0, georeferenced_max = 0.0, georeferenced_final = 0.0;
  // The mean normalised estimation error squared of that position (2 degrees of freedom).
  double georeferenced_nees = 0.0;
  // Against the withheld fixes: RMS, largest, and at each OFF window's end (horizontal, m).
  std::size_t outage_matched = 0;
  double outage_rms = 0.0, outage_max = 0.0;
  // d^T (P + R)^-1 d averaged over the withheld fixes with a reported covariance R (east, north),
  // P the estimate's: 2 for a filter whose covariance can be trusted; NaN without such fixes.
  double outage_normalised = std::numeric_limits<double>::quiet_NaN();
  std::size_t outage_normalised_count = 0;
  std::vector<double> outage_end_errors;
  // Against truth points (a truth file, or the rows' own truth): each with the estimate nearest
  // in time, and the aligned errors; `truth_error` says why there are none when truth was given.
  std::vector<Pair> pairs;
  bool has_trajectory_errors = false;
  TrajectoryErrors errors;
  bool truth_from_file = false;
  double truth_tolerance = 0.0;
  std::string truth_error;
  bool has_dead_reckoning = false;                         // the drive has encoder rows
  std::vector<double> dead_reckoning_x, dead_reckoning_y;  // per row, held between encoder rows
  // Consistency over the updates: the normalised innovation squared (NIS) with its degrees of
  // freedom (the measured entries), how many fell inside the two-sided 95 % chi-square bounds,
  // and, with ground truth, the normalised estimation error squared (NEES) of the planar pose
  // (x, y, yaw: 3 degrees of freedom).
  std::size_t nis_updates = 0;
  double nis_sum = 0.0, nis_dof_sum = 0.0;
  std::size_t nis_inside = 0;
  std::size_t nees_updates = 0;
  double nees_sum = 0.0;
  // The innovations' log-likelihood, the sum over the updates of
  // -1/2 (log det(2 pi S) + r' S^-1 r): -infinity once an innovation covariance is not positive
  // definite or a number is not finite. Per sensor: its updates, its own NIS over them (with its
  // block of S) and, per entry, the sums of the squared residual and of S's diagonal.
  double log_likelihood = 0.0;
  // Per sensor, over the readings it contributed to an update (not gated, an entry measured).
  struct SensorInnovations
  {
    std::size_t updates = 0;
    double nis_sum = 0.0;
    double dof_sum = 0.0;  // the measured entries summed: the expected nis_sum
    std::size_t gated = 0;  // readings its gate left out
    std::vector<double> residual_squares, predicted_variances;
    std::vector<std::size_t> entry_updates;  // per entry, the readings that measured it
  };
  std::map<std::string, SensorInnovations> innovations;
  // The state's fields beyond the vehicle's pose and motion (biases, scale factors), one column
  // per entry ("SpeedScale", "GyroBias_x" ...), after every update with the update's stamp.
  std::vector<std::string> extra_state_columns;
  std::vector<double> extra_state_times;
  std::vector<std::vector<double>> extra_states;
  // With Options::smooth: the same replay with every estimate published at an update replaced by
  // the smoothed one of that update (odometry/global's with GNSS, else odometry/filtered's), and
  // its figures against truth and the withheld fixes; its NEES is the smoothed estimates', and it
  // has no NIS (the innovations are the filter's). Null without.
  std::shared_ptr<Result> smoothed;
};

/// The p-quantile of the chi-square distribution, as the filter's gates take it.
using ukf::chi_square_quantile;

/// What a replay sets beyond the rows.
struct Options
{
  /// Published on "/tf_static" before the first row, as static_transform_publisher would.
  std::vector<geometry_msgs::msg::TransformStamped> static_transforms;
  /// Published on "/tf" in stamp order among the rows (a bag's recorded transforms).
  std::vector<geometry_msgs::msg::TransformStamped> transforms;
  /// Node parameters of type string, such as "message_covariance" or "imu_orientation".
  std::vector<std::pair<std::string, std::string>> parameters;
  /// Node parameters of type double, such as "history_length".
  std::vector<std::pair<std::string, double>> decimal_parameters;
  /// Node parameters of type bool, such as "publish_rewound".
  std::vector<std::pair<std::string, bool>> flag_parameters;
  /// The node's "inputs" come from its parameters (--ros-args -p inputs:=[...]): the replay then
  /// sets no topic parameter and sends each row to its input (see replay()).
  bool node_inputs = false;
  /// Truth at any rate (empty: the rows' own truth, if any), matched to the estimate nearest in
  /// time within `truth_tolerance` seconds; relative errors over `rpe_distance` metres.
  std::vector<TruthPoint> truth;
  double truth_tolerance = 0.1;
  double rpe_distance = 10.0;
  /// GNSS outages: fixes are sent only in ON windows of `navsat_on` seconds, withheld in the OFF
  /// windows of `navsat_off` seconds between them, from the first fix on (0, 0: no outages).
  double navsat_on = 0.0, navsat_off = 0.0;
  /// Each named input's or sensor's messages reach the node this many seconds after their stamp
  /// ("--arrival-delay navsat:0.3"); the others at their stamp.
  std::vector<std::pair<std::string, double>> arrival_delays;
  /// Records every update for an unscented RTS smoother and, after the replay, smooths them into
  /// Result::smoothed. Messages fused late are smoothed as first fused.
  bool smooth = false;
};

/// One of the node's inputs: its name, its type ("twist", "imu", "wheel_odometry",
/// "visual_odometry", "navsat") and its topic.
struct InputTopic
{
  std::string name, type, topic;
};

/// The node's "inputs" as the ROS arguments `ros_args` ("--ros-args" and what follows) set them,
/// read as the node reads them, with `config_path` as its "ukf_config". rclcpp must not be
/// initialised: this initialises it for the reading and shuts it down. Throws naming the
/// parameter that cannot be used.
std::vector<InputTopic> node_input_topics(const std::string& config_path,
                                          const std::vector<std::string>& ros_args);

/// The ROS arguments of a command line: "--ros-args" and everything after it (empty without).
std::vector<std::string> ros_arguments(int argc, char** argv);

/// Whether the ROS arguments `args` (everything from "--ros-args" on) set the node's "inputs",
/// as `-p inputs:=[...]` or `-p localisation_node:inputs:=[...]`.
bool sets_inputs(const std::vector<std::string>& args);

/// The positive finite number `text` of a command-line option; throws std::invalid_argument
/// naming the option and what it got.
double positive_option(const std::string& option, const std::string& text);

/// "PARENT CHILD X Y Z ROLL PITCH YAW" (metres, radians; the rotation Rz(yaw) Ry(pitch) Rx(roll))
/// as the transform of CHILD in PARENT; throws std::invalid_argument naming what is wrong.
geometry_msgs::msg::TransformStamped parse_static_transform(const std::string& text);

/// Publishes every row of the chosen sensors to a ZendrafellLocalisationNode built with
/// `config_path` (encoders as geometry_msgs/TwistStamped on "encoder_vel", IMU as sensor_msgs/Imu
/// on "imu", visual odometry as nav_msgs/Odometry on "vo", the node's "imu_topic" and "vo_topic"
/// set for the sensors chosen; wheel odometry as nav_msgs/Odometry on "wheel_odom", the node's
/// "wheel_odom_topic"), spins so that each is handled, and collects
/// "odometry/filtered". When rows name their input (the column `input`), the node is given one
/// input per name instead ("inputs"), of the row's sensor type, on the topic of that name,
/// filling the configuration's sensor of that name where there is one (else the type's own);
/// rows without a name go to an input named after their sensor ("encoder_vel", "imu", "vo",
/// "wheel_odom"). With Options::node_inputs, the node's own "inputs" are used: a row goes to the
/// input it names, else to the first input of its sensor's type; a row whose input the node lacks
/// throws std::runtime_error naming it. `sensors` defaults to every sensor the rows hold. rclcpp must be
/// initialised. `progress` is called every 250 rows.
/// When rclcpp stops (SIGINT), the replay ends there with `interrupted` set and the rows so far.
/// Dead reckoning skips rows whose readings are not finite, as the node drops them.
Result replay(const std::vector<DriveRow>& rows, const std::string& config_path,
              const std::function<void(std::size_t, std::size_t)>& progress = {},
              std::optional<Sensors> sensors = std::nullopt, const Options& options = {});

/// Completes the figures of a replay's `result` from its rows and odometry: the forward-speed
/// error, dead reckoning of the wheels, and the errors against the rows' or `options`' truth.
/// replay() calls it.
void evaluate(Result& result, const Options& options);

/// Whether every pose and twist value in `odometry` is finite.
bool all_finite(const nav_msgs::msg::Odometry& odometry);

/// Writes the odometry as CSV: stamp, position, yaw, quaternion, linear and angular velocity.
void write_odometry_csv(const Result& result, const std::string& path);
/// Writes the extra states after every update as CSV: time (s, the stamp) and one column each.
void write_states_csv(const Result& result, const std::string& path);
/// Draws the estimated path (and the true and dead-reckoned paths when known) as SVG, in metres.
/// `title` names what was replayed (the drive and the configuration); empty: a generic title.
/// Truth in a frame of its own (a truth file of GPS in local metres, say, or, with GNSS, whose
/// trajectory is the map frame's, the drive's own truth rows): the alignment fitted to it turns the
/// estimate by more than 0.05 rad or shifts it further than its own error explains.
/// The unaligned figures then mean nothing, and the picture draws the estimate aligned.
bool truth_in_other_frame(const Result& result);
/// What the consistency figures say of the covariance (over- or under-confident, from the NIS
/// and, with truth, the NEES), one line each; empty when both are within their bounds.
std::vector<std::string> verdicts(const Result& result);
/// The picture: with a georeferenced estimate (odometry/global) and geographic truth, both in
/// the map frame; with truth in a frame of its own, the estimate aligned to it as fitted; else
/// the paths in the odom frame. The caption says which.
void write_svg(const Result& result, const std::string& path, const std::string& title = "");
/// One of the package's configuration files, by the path it had in the source tree at build time:
/// the file of that name installed beside the running executable (<prefix>/lib/localization_pkg
/// -> <prefix>/share/localization_pkg/config), found without the ament index, where there is
/// one; else the source path (a build tree that was never installed).
std::string package_config(const std::string& source_path);

/// rclcpp::init for the tool `tool`: false, with the reason on standard error, when ROS refuses
/// the arguments (most often one of the tool's own options put after --ros-args).
bool init_ros(int argc, char** argv, const char* tool);

/// Each input that received messages and fused none of them, with why: "input "imu_topic": none
/// of its 3061 messages reached the filter (3061 dropped, 3061 of them for want of a transform
/// ...)"; empty when every input fused some.
std::string unfused_inputs(const std::map<std::string, InputTally>& inputs);

/// The human summary printed at the end of a run.
std::string summary(const Result& result);
/// The same figures for scripts, as a JSON object whose keys do not change with the wording:
/// "messages_in" (per sensor), "odometry_out", "dropped", "restarts", "final_pose" {x, y, yaw},
/// "final_extra_states"; with truth "distance", "final_position_error",
/// "final_position_error_percent", "rms_position_error", "rms_heading_error",
/// "final_heading_error", "rms_speed_error", "dead_reckoning" {final_position_error,
/// rms_position_error, rms_heading_error}, "trajectory" {pairs, ate_rms, ate_max, rpe_rms,
/// rpe_max}; and "consistency" {updates, mean_nis, expected_nis, inside_95_percent, mean_nees,
/// expected_nees, log_likelihood, verdict}. A figure that was not measured is left out.
std::string summary_json(const Result& result);

}  // namespace localisation_replay
