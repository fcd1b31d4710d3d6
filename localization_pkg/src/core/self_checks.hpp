// Sensors that check themselves: running figures per input (the NIS against its expected value,
// the share its gate leaves out) and cross-checks between inputs that see the same quantity (an
// IMU's yaw rate against the wheels', gravity at rest, the distance between GNSS fixes against the
// wheels'), each over the last `window` seconds of stamps, weighted exp(-age / window) (the
// distance over four windows, as straight stretches come slowly). Nothing here allocates once
// constructed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace ukf
{
class State;
}

namespace localisation
{

/// The thresholds of the checks (read-only parameters "check_*").
struct CheckThresholds
{
  double window = 30.0;                    // s of stamps the figures weigh
  double nis_low = 0.25, nis_high = 4.0;   // times the expected NIS
  double gated_share = 0.05;               // of an input's readings
  double yaw_rate_ratio = 1.5;             // wheels' yaw rate over the gyro's, outside [1/r, r]
  double turning = 0.1;                    // rad/s of gyro yaw rate that counts as a turn
  double gravity_angle = 10.0;             // degrees between gravity at rest and base_link's +z
  double distance_ratio = 1.2;             // wheels' distance over the fixes', outside [1/r, r]
  double standstill = 0.01;                // m/s and rad/s of wheel readings that count as rest
  double fix_gap = 30.0;                   // s of stamps without a usable fix before a GNSS WARN
};

/// One check's verdict, for /diagnostics and the replay's summary.
struct CheckReport
{
  std::string name;     // "IMU \"imu\" NIS", "yaw rate: IMU \"imu\" against wheels \"wheels\""
  bool warn = false;
  std::string message;  // what it found and, when it warns, what to do
  // The input whose status it belongs with: its own figures, or a cross-check's IMU (yaw rate,
  // gravity at rest) or GNSS input (distance); `cross` for a cross-check.
  std::size_t owner = 0;
  bool cross = false;
};

/// A report per entry of the filter's bounded states that sits at its bound: a scale or bias the
/// data pull further than the configuration allows, which warns.
std::vector<CheckReport> bound_reports(const ukf::State& state);

class SelfChecks
{
public:
  enum class Role { other, wheels, imu, navsat };

  /// One entry per input, by the inputs' positions: its label for messages and its role.
  SelfChecks(const CheckThresholds& thresholds, const std::vector<std::string>& labels,
             const std::vector<Role>& roles);

  /// Wheel input `i` fills a sensor with a yaw-rate scale state, which takes up a yaw rate that
  /// runs at another rate than the gyro's: the ratio is then reported, not warned of.
  void yaw_rate_scaled(std::size_t i) { _scaled.at(i) = true; }
  /// Wheel input `i` fills a sensor with a speed scale state, which takes up a distance that is
  /// not the fixes'.
  void speed_scaled(std::size_t i) { _speed_scaled.at(i) = true; }
  /// IMU input `i` has its absolute yaw fused (imu_orientation all): it is then checked against
  /// the GNSS track.
  void yaw_fused(std::size_t i) { _yaw_fused.at(i) = true; }
  /// An update of input `i` at `t` (s): its NIS over `dof` measured entries, and whether its gate
  /// left it out.
  void on_update(std::size_t i, double t, double nis, int dof, bool gated, bool reweighted = false);
  /// GNSS input `i` brought a usable fix (one with a receiver's fix) stamped `t`.
  void on_usable_fix(std::size_t i, double t);
  /// An IMU reading in base_link_frame: specific force (m/s^2) and rates (rad/s).
  void on_imu(std::size_t i, double t, const Eigen::Vector3d& force, const Eigen::Vector3d& rate);
  /// An IMU's absolute yaw (rad) in the map frame, declination applied, as the filter fuses it.
  void on_imu_yaw(std::size_t i, double t, double yaw);
  /// A wheel reading: forward speed (m/s) and yaw rate (rad/s).
  void on_wheels(std::size_t i, double t, double speed, double yaw_rate);
  /// A GNSS fix the filter takes, east and north (m) in the map frame, with the horizontal
  /// variance (m^2, the mean of east's and north's) it is fused with.
  void on_fix(std::size_t i, double t, double east, double north, double variance);
  /// Every check with enough evidence to say something.
  std::vector<CheckReport> reports() const;
  /// The report of input `i`'s own figures (its NIS and gated share), or an empty name without
  /// enough evidence.
  CheckReport input_report(std::size_t i) const;
  CheckReport yaw_rate_report(std::size_t imu, std::size_t wheels) const;
  CheckReport distance_report(std::size_t navsat, std::size_t wheels) const;
  CheckReport gravity_report(std::size_t imu) const;
  CheckReport heading_report(std::size_t imu, std::size_t navsat) const;

private:
  // A weighted sum that forgets: each sample weighs exp(-age / window).
  struct Decaying
  {
    double t = 0.0;
    bool started = false;
    void age(double now, double window, double* const* sums, std::size_t n);
  };
  struct InputFigures
  {
    Decaying clock;
    double nis = 0.0, dof = 0.0, updates = 0.0, gated = 0.0;
    double measured = 0.0;    // updates that count in the NIS
    double reweighted = 0.0;  // updates a robust sensor fused with its noise inflated
    // The NIS over kLongWindows windows: what a noise fitted to a recording matches, where one
    // window of a real sensor's heavy-tailed innovations (quiet straights, rough turns) reads
    // far from it either way.
    Decaying long_clock;
    double long_nis = 0.0, long_dof = 0.0, long_measured = 0.0;
  };
  struct Pair  // an IMU against a wheel input
  {
    Decaying clock;
    double wg = 0.0, gg = 0.0, samples = 0.0;
  };
  struct Stretch  // a GNSS input against a wheel input, over straight stretches
  {
    Decaying clock;
    double fixes = 0.0, wheels = 0.0, stretches = 0.0;  // metres each way, and how many
    // The stretch under way: its first fix, its middle one, and the wheels' odometer at its start;
    // the sums of its fixes' places, their products and variances, for the line through them.
    bool started = false, has_middle = false;
    double start_e = 0.0, start_n = 0.0, start_odometer = 0.0, middle_e = 0.0, middle_n = 0.0;
    double k = 0.0, se = 0.0, sn = 0.0, see = 0.0, snn = 0.0, sen = 0.0, variance = 0.0;
  };
  struct Heading  // an IMU's fused yaw against a GNSS input's track, over straight stretches
  {
    Decaying clock;
    // Per stretch, the bearing of the fixes' chord less the IMU's mean yaw, d, with its variance
    // s2: the sums of 1 / s2 and d / s2, and the number of stretches.
    double weight = 0.0, sum = 0.0, stretches = 0.0;
    // The stretch under way: its first fix and its variance, and the sums of the IMU's yaw's sine
    // and cosine since.
    bool started = false;
    double start_e = 0.0, start_n = 0.0, start_variance = 0.0, sin = 0.0, cos = 0.0;
  };
  struct Rest  // an IMU at rest
  {
    Decaying clock;
    Eigen::Vector3d force = Eigen::Vector3d::Zero();
    double samples = 0.0;
  };

  CheckThresholds _t;
  std::vector<std::string> _labels;
  std::vector<Role> _roles;
  std::vector<bool> _scaled;        // per input: wheels with a yaw-rate scale state
  std::vector<bool> _speed_scaled;  // per input: wheels with a speed scale state
  std::vector<InputFigures> _inputs;
  std::vector<Pair> _pairs;  // [imu * n + wheels]
  std::vector<Rest> _rest;   // per input (IMUs)
  std::vector<Stretch> _stretches;  // [navsat * n + wheels]
  std::vector<bool> _yaw_fused;     // per input: IMUs whose absolute yaw is fused
  std::vector<Heading> _headings;   // [imu * n + navsat]
  std::vector<double> _yaw, _yaw_t;  // per IMU input: its fused yaw smoothed, its stamp (-1: none)
  CheckReport fix_gap_report(std::size_t g) const;
  std::vector<double> _last_usable;  // per GNSS input: the stamp of its latest usable fix, or -1
  double _first_t = -1.0, _latest_t = -1.0;  // the stamps of the first and latest updates
  std::vector<double> _odometer;    // per wheel input: the distance its speed integrates to (m)
  // The latest reading of each input: t, and the IMU's base-frame yaw rate or the wheels' speed
  // and yaw rate.
  std::vector<double> _last_t, _last_a, _last_b;
};

}  // namespace localisation
