#!/usr/bin/env bash
# The check against real ROS 2 Humble, as a ROS user would build and run the packages:
#   1. installs the prebuilt ROS 2 Humble from ../shared/ros2 (its install.sh);
#   2. copies this repository into a scratch colcon workspace (build-ros2/ws/src/zendrafell),
#      checks that colcon sees the three packages, and builds them with colcon;
#   3. `colcon test` in a shell that has sourced only ROS 2's setup script, then
#      `colcon test-result --verbose`; a failed test or a package without results fails the run;
#   4. the ROS 2 stand-in's own tests, built against the real ROS 2, so that every expectation
#      the stand-in is held to is checked against the real thing too;
#   5. the installed node over DDS from another process: `ros2 run` with "ukf_config", `ros2
#      launch`, and `ros2 run` with the source tree's configuration gone (the installed one is
#      used), each ended by SIGINT with status 0 (localization_pkg/test/cross_process_check.py);
#      then `ros2 launch` with fusion:=true and every opt-in feature, fed on all three topics;
#      and a robot with a rotated IMU (static_transform_publisher) and wheel odometry; the shipped
#      parameters file in a namespace, two nodes in two namespaces with prefixed frames
#      (localization_pkg/test/namespaces_check.py), the managed node through its states with
#      `ros2 lifecycle set` (localization_pkg/test/lifecycle_check.py), and the node loaded into a
#      component container; the launched ones driven with the ROS 2 command line (param set,
#      set_pose, reset, /diagnostics);
#   6. the shared Jackal bag: scripts/bag_to_drive.py, `localisation_replay` of its CSV and of
#      the bag (the same estimates), and `ros2 bag play --clock` into the node with use_sim_time,
#      beside two busy loops that keep both cores loaded, and with history_length,
#      recorded with `ros2 bag record` (localization_pkg/test/bag_play_check.py); the bag with a
#      second IMU added (localization_pkg/test/second_imu_bag.py) replayed with "inputs" of two
#      IMUs, each from its own topic;
#   7. inputs as a list (wheel odometry and two IMUs from another process, every status OK:
#      localization_pkg/test/inputs_check.py); GNSS from another process with the antenna on a
#      static transform (localization_pkg/test/gnss_check.py); and localisation_tune on a
#      generated bag whose IMU is mounted rotated: it tunes with the bag's /tf_static and refuses
#      without it; two replays of different bags at once while `ros2 bag play` plays a third on
#      the same domain, each byte for byte its lone run, nothing of theirs heard on /tf or
#      odometry/filtered (localization_pkg/test/isolation_check.py).
# Without ../shared/ros2 it prints one line saying so and succeeds. ZF_ROS2_DIR overrides where
# the prebuilt ROS 2 is looked for.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS

ros2_dir=${ZF_ROS2_DIR:-}
if [ -z "$ros2_dir" ]; then
  # Beside the checkout on the development machines; CI's clean clone may live elsewhere on them.
  for candidate in "$root/../shared/ros2" /work/shared/ros2; do
    if [ -f "$candidate/install.sh" ]; then ros2_dir=$(cd "$candidate" && pwd); break; fi
  done
fi
if [ -z "$ros2_dir" ] || [ ! -f "$ros2_dir/install.sh" ]; then
  echo "real-ROS 2 stage skipped: no prebuilt ROS 2 Humble (../shared/ros2/install.sh) on this machine"
  exit 0
fi

source "$root/scripts/common.sh"
install_missing_packages
sh "$ros2_dir/install.sh"
prefix=/opt/ros/humble
set +u  # ROS 2's and colcon's setup scripts read unset variables
# shellcheck disable=SC1091
source "$prefix/setup.bash"
# shellcheck disable=SC1091
source "$ros2_dir/env.sh"
set -u
# A domain of its own, so that other ROS processes on this machine cannot interfere.
export ROS_DOMAIN_ID=$((RANDOM % 100 + 1))

work="$root/build-ros2"
ws="$work/ws"
rm -rf "$work"
mkdir -p "$ws/src/zendrafell"
# The working tree as git sees it (tracked and new files, no build folders).
git -C "$root" ls-files -z --cached --others --exclude-standard \
  | tar -C "$root" --null --ignore-failed-read -T - -cf - \
  | tar -C "$ws/src/zendrafell" -xf -
cd "$ws"

echo "== colcon list"
listed=$(colcon list)
echo "$listed"
for want in "ukf	src/zendrafell/ukf	(ros.cmake)" \
            "localization_interfaces	src/zendrafell/localization_interfaces	(ros.ament_cmake)" \
            "localization_pkg	src/zendrafell/localization_pkg	(ros.ament_cmake)"; do
  grep -qxF "$want" <<<"$listed" || { echo "colcon list lacks: $want" >&2; exit 1; }
done
[ "$(wc -l <<<"$listed")" -eq 3 ] || { echo "colcon list shows more than the three packages" >&2; exit 1; }

echo "== colcon build"
# -O2, not Release's -O3: the build takes less time, and the node still keeps up with a bag
# played beside busy loops (at -O1 it fell behind, and its estimates differed from the replay's).
colcon build --packages-up-to localization_pkg --cmake-args -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"

echo "== colcon test"
colcon test --event-handlers console_cohesion-
colcon test-result --verbose
results=$(colcon test-result --all)
echo "$results"
for want in "build/ukf/Testing/" "build/localization_pkg/test_results/localization_pkg/"; do
  grep -qF "$want" <<<"$results" || { echo "no test results under $want" >&2; exit 1; }
done

echo "== the stand-in's tests against real ROS 2"
cmake -S "$ws/src/zendrafell/ros2_standin" -B "$work/standin-conformance" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DSTANDIN_TESTS_AGAINST_ROS2=ON >/dev/null
cmake --build "$work/standin-conformance" -j 2
ctest --test-dir "$work/standin-conformance" --output-on-failure

echo "== the installed node over DDS"
set +u
# shellcheck disable=SC1091
source "$ws/install/local_setup.bash"
set -u
# colcon puts the library's Python module on PYTHONPATH.
python3 -c "import ukf; print('import ukf:', ukf.__file__)"
check="$ws/src/zendrafell/localization_pkg/test/cross_process_check.py"
installed="$ws/install/localization_pkg/share/localization_pkg/config/localisation_config.json"
python3 "$check" --expect-config "$installed" -- \
  ros2 run localization_pkg localization_node --ros-args -p "ukf_config:=$installed"
python3 "$check" --expect-config "$installed" -- \
  ros2 launch localization_pkg localisation.launch.py "ukf_config:=$installed"
# Without the parameter an installed node takes the installed configuration.
python3 "$check" --expect-config "$installed" -- ros2 run localization_pkg localization_node
# Every opt-in feature at once: the fusion configuration selected by the launch file, encoder,
# IMU and visual-odometry topics, other frames, covariance and the transform on /tf.
python3 "$check" --fusion --frames odom base_link --tf --covariance -- \
  ros2 launch localization_pkg localisation.launch.py fusion:=true base_link_frame:=base_link \
  publish_tf:=true publish_covariance:=true
# A robot as robots are: its IMU mounted rotated and offset, described by a static transform that
# static_transform_publisher broadcasts from a process of its own, and its wheel odometry as
# nav_msgs/Odometry.
python3 "$check" --mounted --frames odom base_link -- \
  ros2 launch localization_pkg localisation.launch.py fusion:=true base_link_frame:=base_link \
  wheel_odom_topic:=wheel/odom

# Dropped into a robot's stack: the shipped parameters file and a namespace through the launch
# file, then, on the running node, the ROS 2 command line: `ros2 param set` refused on a read-only
# parameter, `ros2 param describe`, set_pose by `ros2 topic pub`, reset by `ros2 service call`, and
# the node's statuses on /diagnostics.
conventions="$ws/install/localization_pkg/share/localization_pkg/config/ros_conventions.yaml"
python3 "$check" --namespace robot1 --frames odom base_link --tf --covariance --ros-cli -- \
  ros2 launch localization_pkg localisation.launch.py "params_file:=$conventions" namespace:=robot1
# Two robots in one graph: two nodes, each in its namespace with its frames prefixed.
python3 "$ws/src/zendrafell/localization_pkg/test/namespaces_check.py"
# The managed node through its states with `ros2 lifecycle set`.
python3 "$ws/src/zendrafell/localization_pkg/test/lifecycle_check.py"
# The node as a component: the launch file starts a container and loads it there.
python3 "$check" --ros-cli -- \
  ros2 launch localization_pkg localisation.launch.py composable:=true log_level:=warn

echo "== bags: bag_to_drive.py, localisation_replay --bag, ros2 bag play --clock"
jackal="$ws/src/zendrafell/data/jackal"
fusion="$ws/install/localization_pkg/share/localization_pkg/config/localisation_fusion_config.json"
topics=(--wheel-odom-topic /jackal_velocity_controller/odom --imu-topic /imu/data)
python3 "$ws/src/zendrafell/scripts/bag_to_drive.py" "$jackal" -o "$work/jackal.csv" "${topics[@]}"
ros2 run localization_pkg localisation_replay "$work/jackal.csv" --config "$fusion" \
  --csv "$work/from_csv.csv" --svg "$work/from_csv.svg" --ros-args -p base_link_frame:=base_link
ros2 run localization_pkg localisation_replay --bag "$jackal" "${topics[@]}" --config "$fusion" \
  --csv "$work/from_bag.csv" --svg "$work/from_bag.svg" --ros-args -p base_link_frame:=base_link
# The bag through its CSV (covariances included) and the bag itself: the same estimates.
python3 - "$work/from_csv.csv" "$work/from_bag.csv" <<'PY'
import csv, sys
a, b = (list(csv.DictReader(open(p))) for p in sys.argv[1:3])
assert len(a) == len(b) == 6121, (len(a), len(b))
worst = max(abs(float(x[k]) - float(y[k])) for x, y in zip(a, b) for k in x if k != "stamp")
assert all(x["stamp"] == y["stamp"] for x, y in zip(a, b))
print(f"bag_to_drive.py's CSV and the bag give the same {len(a)} estimates to {worst:.3g}")
assert worst <= 1e-9
PY
python3 "$ws/src/zendrafell/localization_pkg/test/bag_play_check.py" --bag "$jackal" \
  --config "$fusion" --work "$work/bag_play" --load 2 -- "${topics[@]}"
# The real-robot configuration on the bag: the reference filters' final point within 0.5 m and
# a consistent NIS, with the message covariances ignored as the README shows.
real="$ws/install/localization_pkg/share/localization_pkg/config/localisation_real_robot_config.json"
ros2 run localization_pkg localisation_replay --bag "$jackal" "${topics[@]}" --config "$real" \
  --csv "$work/real.csv" --svg "$work/real.svg" --json "$work/real.json" \
  --ros-args -p base_link_frame:=base_link -p message_covariance:=ignore
python3 - "$work/real.json" <<'PY'
import json, math, sys
j = json.load(open(sys.argv[1]))
p, c = j["final_pose"], j["consistency"]
error, ratio = math.hypot(p["x"] - 2.213, p["y"] - 2.898), c["mean_nis"] / c["expected_nis"]
print(f"real-robot configuration on the bag: {error:.3f} m from the reference, NIS {ratio:.2f} of expected")
assert error <= 0.5 and 0.7 <= ratio <= 1.4
PY

# Two IMUs from one bag: the Jackal's and a second one beside it, each input reading its own topic.
python3 "$ws/src/zendrafell/localization_pkg/test/second_imu_bag.py" "$jackal" "$work/jackal_imu2"
ros2 run localization_pkg localisation_replay --bag "$work/jackal_imu2" --config "$real" \
  --csv "$work/imu2.csv" --svg "$work/imu2.svg" --json "$work/imu2.json" \
  --ros-args -p base_link_frame:=base_link -p message_covariance:=ignore \
  -p "inputs:=[wheels, imu, imu2]" -p wheels.type:=wheel_odometry \
  -p wheels.topic:=/jackal_velocity_controller/odom -p imu.type:=imu -p imu.topic:=/imu/data \
  -p imu2.type:=imu -p imu2.topic:=/imu2/data | tail -4
python3 - "$work/imu2.json" <<'PY'
import json, math, sys
j = json.load(open(sys.argv[1]))
p, c, inputs = j["final_pose"], j["consistency"], j["inputs"]
error, ratio = math.hypot(p["x"] - 2.213, p["y"] - 2.898), c["mean_nis"] / c["expected_nis"]
print(f"two IMUs from the bag: {error:.3f} m from the reference, NIS {ratio:.2f} of expected, "
      f"fused {[(n, i['fused']) for n, i in inputs.items()]}")
assert set(inputs) == {"wheels", "imu", "imu2"}
assert all(i["dropped"] == 0 and i["fused"] + i["gated"] == i["messages"] > 0 for i in inputs.values())
assert error <= 0.5 and 0.5 <= ratio <= 2.0
PY

# Starts a command in a session of its own (a background job of a script ignores SIGINT, so it is
# ended by SIGTERM to the session), waits up to 30 s for `ros2 node info /localisation_node` to
# show PATTERN, then stops it; `info` holds the last node info seen. Usage: launched PATTERN LOG CMD...
launched() {
  local pattern=$1 log=$2 pid
  shift 2
  setsid "$@" > "$log" 2>&1 &
  pid=$!
  info=""
  for _ in $(seq 1 30); do
    info=$(ros2 node info /localisation_node 2>/dev/null || true)
    grep -q "$pattern" <<<"$info" && break
    sleep 1
  done
  kill -TERM -- -"$pid" 2>/dev/null || true
  for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
  kill -KILL -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "== the real-robot guide's commands on the Jackal bag, as docs/real_robot.md gives them"
# Its blocks after their markers: the robot's description (set here to the Jackal's), the checks
# and the tuning (run as written), then the launch on the robot (run until it subscribes).
guide_block() {
  python3 - "$ws/src/zendrafell/docs/real_robot.md" "$1" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
start = lines.index("<!-- " + sys.argv[2] + " -->") + 2
print("\n".join(lines[start:lines.index("```", start)]))
PY
}
grep -q '^BAG=' <<<"$(guide_block guide-robot)" || { echo "docs/real_robot.md: no guide-robot block" >&2; exit 1; }
mkdir -p "$work/guide"
(
  cd "$work/guide"
  BAG=$jackal WHEELS=/jackal_velocity_controller/odom IMU=/imu/data BASE=base_link
  # Run in this shell (a pipe would lose the variables the block sets), its output kept to check.
  eval "$(guide_block guide-tune)" > guide.log 2>&1 || { cat guide.log; exit 1; }
  cat guide.log
  # The tuner takes steps of its own after moment matching: its log-likelihood then improves.
  python3 - guide.log <<'PY'
import re, sys
found = [(l, float(m.group(1))) for l in open(sys.argv[1]).read().splitlines()
         if (m := re.match(r"\s+replay \d+/\d+: .*log-likelihood (\S+)$", l))]
at = next((i for i, (l, _) in enumerate(found) if "moment matching stops" in l), None)
assert at is not None, "the tuner's log shows no end of moment matching"
best = max((v for _, v in found[at + 1:]), default=float("-inf"))
assert best > found[at][1], f"the tuner never improved after moment matching ({found[at][1]})"
print(f"the tuner improved its log-likelihood after moment matching: {found[at][1]:.6g} -> {best:.6g}")
PY
  python3 - my_robot_replay.json <<'PY'
import json, math, sys
j = json.load(open(sys.argv[1]))
p, c = j["final_pose"], j["consistency"]
error, ratio = math.hypot(p["x"] - 2.213, p["y"] - 2.898), c["mean_nis"] / c["expected_nis"]
warned = [x["name"] for x in j.get("self_checks", []) if x["level"] != "OK"]
print(f"the guide on the bag: {error:.3f} m from the reference, NIS {ratio:.2f} of expected, "
      f"self-checks warning: {warned or 'none'}")
assert error <= 0.5 and 0.5 <= ratio <= 2.0 and not warned
PY
  export SHARE WHEELS IMU BASE
  launched '/imu/data: sensor_msgs/msg/Imu' launch.log bash -c "$(guide_block guide-run)"
  for wanted in '/imu/data: sensor_msgs/msg/Imu' '/jackal_velocity_controller/odom: nav_msgs/msg/Odometry'; do
    grep -q "$wanted" <<<"$info" || { echo "the guide's launch did not subscribe $wanted" >&2; cat launch.log >&2; exit 1; }
  done
  grep -q "Config used for UKF: $work/guide/my_robot.json" launch.log ||
    { echo "the guide's launch did not take my_robot.json" >&2; cat launch.log >&2; exit 1; }
  echo "the guide's launch runs the tuned configuration on the robot's topics"
)

echo "== launch arguments: a topic given as none is no input"
launched '/imu: sensor_msgs/msg/Imu' "$work/empty_topic.log" \
  ros2 launch localization_pkg localisation.launch.py fusion:=true vo_topic:=none log_level:=warn
grep -q '/imu: sensor_msgs/msg/Imu' <<<"$info" || { echo "fusion:=true did not subscribe to imu" >&2; echo "$info" >&2; exit 1; }
if grep -q ' /vo: ' <<<"$info"; then
  echo "vo_topic:=none still subscribed to vo" >&2
  exit 1
fi
echo "fusion:=true vo_topic:=none subscribes to imu and not to vo"

echo "== launch arguments: one per parameter of the node's table"
ros2 launch localization_pkg localisation.launch.py --show-args > "$work/show_args.log"
python3 - "$ws/install/localization_pkg/share/localization_pkg/parameters.json" "$work/show_args.log" <<'PY'
import json, re, sys
table = {row['name'] for row in json.load(open(sys.argv[1]))['parameters']}
shown = set(re.findall(r"^\s+'(\w+)':", open(sys.argv[2]).read(), re.M))
missing = sorted(table - shown)
if missing:
    sys.exit(f"the launch file lacks the parameters {missing}")
print(f"the launch file takes all {len(table)} parameters of the table")
PY

echo "== inputs as a list: wheel odometry and two IMUs from another process"
python3 "$ws/src/zendrafell/localization_pkg/test/inputs_check.py" "$fusion" "$work/inputs"

echo "== GNSS from another process: map -> odom, odometry/global, gps/filtered, datum, diagnostics"
gnss="$ws/install/localization_pkg/share/localization_pkg/config/localisation_gnss_config.json"
python3 "$ws/src/zendrafell/localization_pkg/test/gnss_check.py" "$gnss"

echo "== a generated bag whose IMU is mounted rotated, with and without its transform"
mount="odom_base_link imu_link 0 0 0 0 0 1.5707963267948966"
python3 "$ws/src/zendrafell/data/generate_drive.py" --multi-sensor --seed 3 \
  --imu-mount "0 0 1.5707963267948966" --out "$work/rotated.csv"
to_bag="$ws/src/zendrafell/localization_pkg/test/drive_to_bag.py"
python3 "$to_bag" "$work/rotated.csv" "$work/rotated_bag" --static-tf "$mount"
python3 "$to_bag" "$work/rotated.csv" "$work/rotated_bag_no_tf"
bag_topics=(--wheel-odom-topic /wheel/odom --imu-topic /imu/data)

echo "== offline tools beside a live graph: two replays at once while a bag plays"
python3 "$ws/src/zendrafell/localization_pkg/test/isolation_check.py" --work "$work/isolation" \
  --play "$jackal" --expect-topic /imu/data \
  --replay-a "$jackal" "${topics[@]}" --config "$fusion" --ros-args -p base_link_frame:=base_link \
  --replay-b "$work/rotated_bag" "${bag_topics[@]}" --config "$fusion"

echo "== localisation_tune on the rotated bag: it tunes with the bag's /tf_static, refuses without"
ros2 run localization_pkg localisation_tune --bag "$work/rotated_bag" "${bag_topics[@]}" \
  --config "$fusion" --budget 300000 -o "$work/tuned_rotated.json" | tail -3
if ros2 run localization_pkg localisation_tune --bag "$work/rotated_bag_no_tf" "${bag_topics[@]}" \
     --config "$fusion" --budget 300000 -o "$work/tuned_no_tf.json" 2> "$work/no_tf.err"; then
  echo "localisation_tune reported success on a bag whose IMU it could not use" >&2
  exit 1
fi
cat "$work/no_tf.err"
grep -q 'input "imu_topic": none of its' "$work/no_tf.err"

echo "Real-ROS 2 stage passed in $((SECONDS - start)) s."
