// The node's core on a live robot's rates: a 200 Hz IMU, 50 Hz wheels and 5 Hz GNSS fixes, with
// "publish_rate" 50 and "history_length" 1 s, over two minutes of driving. BM_LateFixes replays it
// twice, off the ROS graph as localisation_replay does: the fixes on time, and every fix 0.3 s
// late (fused at its stamp from the history). It reports the core's share of one core in each
// (its handling time over the drive's duration) and what one late fix costs beyond an on-time one.
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "drive_replay.hpp"
#include "rclcpp/rclcpp.hpp"

namespace
{

using localisation_replay::DriveRow;
using localisation_replay::Sensor;

constexpr double kSeconds = 120.0;

DriveRow row_at(long long ns, Sensor sensor)
{
  DriveRow row;
  row.sec = static_cast<int32_t>(ns / 1000000000LL);
  row.nanosec = static_cast<uint32_t>(ns % 1000000000LL);
  row.sensor = sensor;
  return row;
}

// A vehicle at 1.5 m/s on slow curves, its fixes exact in a plane around a datum (metres to
// degrees near the datum are enough here).
std::vector<DriveRow> drive()
{
  const double lat0 = 48.0, lon0 = 11.0;
  const double metres_per_degree = 111320.0;
  std::vector<DriveRow> rows;
  double x = 0.0, y = 0.0, yaw = 0.0;
  const long long start = 1700000000LL * 1000000000LL;
  for (long k = 0; k < static_cast<long>(kSeconds * 200.0); ++k) {  // 5 ms steps
    const double t = 0.005 * static_cast<double>(k);
    const double speed = 1.5, rate = 0.15 * std::sin(0.05 * t);
    const long long ns = start + static_cast<long long>(k) * 5000000LL;
    DriveRow imu = row_at(ns, Sensor::imu);
    imu.values = {0.0, speed * rate, 9.80665, 0.0, 0.0, rate};
    rows.push_back(imu);
    if (k % 4 == 0) {
      DriveRow wheels = row_at(ns, Sensor::encoders);
      wheels.linear_x = speed;
      wheels.angular_z = rate;
      rows.push_back(wheels);
    }
    if (k % 40 == 0) {
      DriveRow fix = row_at(ns, Sensor::navsat);
      fix.values = {lat0 + y / metres_per_degree,
                    lon0 + x / (metres_per_degree * std::cos(lat0 * M_PI / 180.0)), 500.0};
      fix.gnss_status = 0;
      fix.gnss_covariance_type = 0;
      rows.push_back(fix);
    }
    x += speed * std::cos(yaw) * 0.005;
    y += speed * std::sin(yaw) * 0.005;
    yaw += rate * 0.005;
  }
  return rows;
}

void BM_LateFixes(benchmark::State& bench)
{
  const std::vector<DriveRow> rows = drive();
  localisation_replay::Sensors sensors{true, true, false, false, true};
  localisation_replay::Options on_time;
  on_time.decimal_parameters = {{"history_length", 1.0}, {"publish_rate", 50.0}};
  localisation_replay::Options late = on_time;
  late.arrival_delays = {{"navsat", 0.3}};
  double on_time_busy = 0.0, late_busy = 0.0;
  std::size_t fixes = 0, late_fused = 0;
  long runs = 0;
  for (auto _ : bench) {
    const localisation_replay::Result a =
      localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, on_time);
    const localisation_replay::Result b =
      localisation_replay::replay(rows, LOCALISATION_GNSS_CONFIG, {}, sensors, late);
    on_time_busy += a.wall_seconds;
    late_busy += b.wall_seconds;
    fixes = b.input_counts.at("navsat").received;
    late_fused = b.input_counts.at("navsat").fused_late;
    ++runs;
  }
  const double n = static_cast<double>(runs);
  bench.counters["on_time_core_percent"] = 100.0 * on_time_busy / n / kSeconds;
  bench.counters["late_core_percent"] = 100.0 * late_busy / n / kSeconds;
  bench.counters["us_per_late_fix"] =
    1e6 * (late_busy - on_time_busy) / n / static_cast<double>(fixes);
  bench.counters["fixes_fused_late"] = static_cast<double>(late_fused);
}

}  // namespace

BENCHMARK(BM_LateFixes)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
  rclcpp::init(1, argv);
  rclcpp::get_logger("localisation_node").set_level(rclcpp::Logger::Level::Error);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}
