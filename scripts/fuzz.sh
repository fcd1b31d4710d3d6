#!/usr/bin/env bash
# Builds the four libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined) and runs each
# for SECONDS (default 60) from the committed seed corpus. Any crash, sanitizer report, leak or
# timeout fails the run and leaves the reproducer in build-fuzz/findings/.
#   scripts/fuzz.sh [SECONDS [TARGET ...]]      TARGET: config, replay_lines, node_messages, drive_csv
# FUZZ_RUNS=N also stops each target after N executions (for long runs: SECONDS large, N = 1e7).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
if [ $# -gt 0 ]; then targets=("$@"); else targets=(config replay_lines node_messages drive_csv); fi
source "$root/scripts/common.sh"
install_missing_packages --build-only clang libclang-rt-14-dev

build="$root/build-fuzz"
reset_stale_build "$build" "$root/superbuild" Ninja
CXX=clang++ cmake -S "$root/superbuild" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DZF_BUILD_FUZZERS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -fsanitize-coverage-ignorelist=$root/fuzz/coverage_ignorelist.txt" >/dev/null
cmake --build "$build" -j 2 --target fuzz_config fuzz_replay_lines fuzz_node_messages fuzz_drive_csv

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/findings"
# Input sizes: a configuration file; a few measurement lines; one message on any of the node's
# four topics (the node lives for the whole run, so each message continues the stream the
# earlier inputs built); a drive or truth CSV.
export ZF_FUZZ_HISTORY="$build/findings/node_messages-history.bin"
declare -A max_len=([config]=4096 [replay_lines]=256 [node_messages]=57 [drive_csv]=4096)
# The node keeps what it allocated in one input (its filter's scratch space) into the next, which
# libFuzzer's per-input leak check would take for a leak; the check at exit still runs.
declare -A extra=([config]="" [replay_lines]="" [node_messages]="-detect_leaks=0" [drive_csv]="")
for target in "${targets[@]}"; do
  [ -n "${max_len[$target]:-}" ] || { echo "fuzz.sh: unknown target '$target'" >&2; exit 2; }
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  "$build/fuzz/fuzz_$target" "$work" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$target]}" ${extra[$target]} \
    -artifact_prefix="$build/findings/$target-" -print_final_stats=1 2>&1 | tail -n 12
done
echo "Fuzzing found nothing."
