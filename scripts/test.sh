#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh              the normal build (build/)
#   scripts/test.sh --sanitize   the same under AddressSanitizer and UndefinedBehaviorSanitizer
#                                (build-asan/); any report fails the run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/common.sh"
install_missing_packages

build="$root/build"
flags=(-DUKF_BUILD_BENCHMARKS=ON)
skip=()
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-asan"
  # The benchmarks measure speed, which means nothing under the sanitizers: not built there.
  # Line tables only (-g1): reports keep their file and line, and the build takes two thirds of
  # the time. -O1, as the sanitizers' own documentation suggests: the build takes 40 % less time
  # than at -O2, and the reports are the same.
  # The Python module is left out too: Python itself is not built with the sanitizers.
  flags=(-DUKF_BUILD_BENCHMARKS=OFF -DUKF_BUILD_PYTHON=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
  # Accuracy on ten-minute drives, the biased receiver's covariance, late and withheld fixes
  # compared replay against replay, and the data scripts run in the plain suite: under the
  # sanitizers they would take minutes, and the shorter GNSS, two-IMU, self-check and late-message
  # tests (the soak's history run among them) run the same paths there.
  skip=(-E "^(Gnss\.GeneratedDrivesMeetTheirTargets|Gnss\.ABiasedReceiverGetsAnHonestCovariance|Gnss\.AWrongWheelRadiusIsToldByTheDistanceBetweenFixes|Gnss\.LateFixesAreFusedAtTheirStampsWithAHistory|Gnss\.TheReplayWithholdsFixesInItsOffWindows|Robustness\.TwoImusAreNoWorseThanTheBetterAloneAndBetterWhenAlike|data_scripts_run_as_written|data_bias_targets_smoke)$")
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi

reset_stale_build "$build" "$root/superbuild" Ninja
cmake -S "$root/superbuild" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}"
cmake --build "$build" -j 2
ctest --test-dir "$build" --output-on-failure -j 2 "${skip[@]}"

if [ "${1:-}" != "--sanitize" ]; then
  # The installed package works from another CMake project through find_package(ukf).
  prefix="$build/install-check"
  rm -rf "$prefix" "$build/consumer"
  cmake --install "$build/ukf" --prefix "$prefix" >/dev/null
  cmake -S "$root/ukf/test/consumer" -B "$build/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$build/consumer" >/dev/null
  "$build/consumer/consumer" "$root/ukf/test/data/point_mass_2d.json"
fi
echo "All tests passed."
