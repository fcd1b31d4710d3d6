#!/usr/bin/env bash
# The demo: installs what is missing (the build's packages only), builds and installs everything
# into build-demo/install (after the test command, from its build/ instead of building again),
# then runs the localisation node's core over the multi-sensor drive
# (data/multi_sensor_drive.csv: encoders, IMU and visual odometry) with the package's fusion
# configuration, then over the encoder-only sample drive (data/sample_drive.csv) with its default
# configuration, and says where the results are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/common.sh"
install_missing_packages --build-only

build="$root/build-demo"
prefix="$root/build-demo/install"
out="$root/out"
if grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root/superbuild" "$root/build/CMakeCache.txt" 2>/dev/null \
   && grep -qxF "CMAKE_GENERATOR:INTERNAL=Ninja" "$root/build/CMakeCache.txt"; then
  # The test command's tree (build/) holds everything already: installed from it, not built twice.
  build="$root/build"
else
  reset_stale_build "$build" "$root/superbuild" Ninja
  cmake -S "$root/superbuild" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j 2
cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -p "$out"

# As in a ROS 2 workspace: source the install's setup script, then run the installed tool.
source "$prefix/setup.bash"
share="$prefix/share/localization_pkg/config"
echo
echo "1. Fusion: encoders (50 Hz, +3 % scale error, 0.02 rad/s yaw-rate bias), IMU (100 Hz) and"
echo "   visual odometry (10 Hz, four 2 s outages) through localisation_node's three inputs ..."
localisation_replay "$root/data/multi_sensor_drive.csv" \
  --config "$share/localisation_fusion_config.json" \
  --csv "$out/fusion_odometry.csv" --svg "$out/fusion_path.svg"
echo
echo "2. Encoders alone: $(($(wc -l < "$root/data/sample_drive.csv") - 1)) encoder messages (50 Hz) of the sample drive ..."
localisation_replay "$root/data/sample_drive.csv" \
  --config "$share/localisation_config.json" \
  --csv "$out/odometry.csv" --svg "$out/path.svg"
echo
echo "3. The library from Python (import ukf): the planar example's first fix ..."
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3  # Debian's, with NumPy
"$py" - "$root/data/planar.json" <<'PY'
import sys
import ukf
f = ukf.Filter(sys.argv[1])
z = f.empty_measurement()
z.populate("position_fix", [1.0, 2.0])
f.update(z, 0.0)
print("  position after one fix:", f.state["Position2D"], " its variance:", f.P[0, 0])
PY
cat <<TXT

Results:
  $out/fusion_path.svg
      the fused estimate against the truth and against dead reckoning of the biased encoders
      (open it in a browser)
  $out/path.svg
      the same for the encoder-only drive
  $out/fusion_odometry.csv, $out/odometry.csv
      every odometry message the node published (stamp, position, yaw and quaternion, linear
      and angular velocity)

What the summaries mean: "final position error" is how far the estimate ends from where the
vehicle really was, also as a share of the distance driven; "RMS position error" and "RMS heading
error" are the typical errors along the whole drive; the dead-reckoning line integrates the
encoder readings alone. Fused with the IMU's gyro and the visual odometry's poses, which outweigh
the encoders' scale error and yaw-rate bias, the estimate stays within centimetres of the truth
while dead reckoning drifts by tens of metres. With wheel encoders as its only sensor the filter
has nothing to correct that integration with, so the most it can do is match dead reckoning. The
consistency lines say whether its covariance matches its actual errors (mean NIS near its
expectation). The fusion run's self-checks call the encoders under-confident, and rightly: its
configuration weighs them down rather than giving their scale error and bias states of their own.

Everything is installed in $prefix. To use the tools and the node from a shell:
  source $prefix/setup.bash
  localisation_replay DRIVE.csv [--sensors encoders,imu] --csv OUT.csv --svg OUT.svg
  python3 -c "import ukf"            (the library from Python: docs/python.md)
  ukf_replay CONFIG.json MEASUREMENTS.jsonl
  localization_node --ros-args -p ukf_config:=CONFIG.json
TXT
