#!/usr/bin/env python3
"""Offline tools beside a live ROS graph: two `localisation_replay --bag` runs of different bags
at once, while `ros2 bag play --loop` plays a third on the same domain, each equal to its lone
run byte for byte, and nothing of theirs heard on the graph.

    isolation_check.py --work DIR --play BAG --expect-topic TOPIC \\
        --replay-a BAG_A [OPTION ...] --replay-b BAG_B [OPTION ...]

Each --replay-* takes its bag and then the replay's own options (topics, --config, --ros-args
...) up to the next --replay-* or the end; the check adds --csv and `-p publish_tf:=true`, so
that a replay that did publish would put its transforms on /tf. The bag played should carry the
replays' own topics (the Jackal's /imu/data and wheel odometry, say) and no /tf: a replay that
listened to the graph would fuse its messages, and a /tf message heard can only be a tool's.
With a sourced ROS 2 Humble and the workspace's install. Exit status 0 when every check passes.
"""

import argparse
import os
import subprocess
import sys
import time

from process_support import stop


def split_runs(argv):
    runs, current = {}, None
    for arg in argv:
        if arg in ("--replay-a", "--replay-b"):
            current = arg[-1]
            runs[current] = []
        elif current is None:
            sys.exit(f"isolation_check.py: {arg!r} before --replay-a or --replay-b")
        else:
            runs[current].append(arg)
    if set(runs) != {"a", "b"} or not all(runs.values()):
        sys.exit("isolation_check.py: needs --replay-a BAG ... and --replay-b BAG ...")
    return runs


def replay_command(args, csv_path):
    bag, rest = args[0], args[1:]
    command = ["ros2", "run", "localization_pkg", "localisation_replay", "--bag", bag,
               "--csv", csv_path, "--svg", csv_path + ".svg"]
    if "--ros-args" in rest:
        at = rest.index("--ros-args")
        return command + rest[:at] + ["--ros-args", "-p", "publish_tf:=true"] + rest[at + 1:]
    return command + rest + ["--ros-args", "-p", "publish_tf:=true"]


def start(command, log):
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], allow_abbrev=False)
    parser.add_argument("--work", required=True)
    parser.add_argument("--play", required=True, help="the bag ros2 bag play loops meanwhile")
    parser.add_argument("--expect-topic", required=True,
                        help="a topic of the played bag, checked to be on the graph")
    known, rest = parser.parse_known_args()
    runs = split_runs(rest)
    os.makedirs(known.work, exist_ok=True)
    path = lambda name: os.path.join(known.work, name)

    # Alone, one after the other, on a quiet graph.
    for run in ("a", "b"):
        with open(path(f"{run}_lone.log"), "w") as log:
            subprocess.run(replay_command(runs[run], path(f"{run}_lone.csv")), stdout=log,
                           stderr=subprocess.STDOUT, check=True)

    # Together, beside a bag playing the robot's own topics and listeners on what a tool would
    # publish.
    logs = [open(path(name), "w") for name in ("echo_tf.log", "echo_odometry.log", "play.log")]
    listeners = [
        start(["ros2", "topic", "echo", "/tf"], logs[0]),
        start(["ros2", "topic", "echo", "/odometry/filtered"], logs[1]),
    ]
    play = start(["ros2", "bag", "play", "--loop", known.play], logs[2])
    time.sleep(3.0)  # the listeners have joined and the bag is playing
    topics = subprocess.run(["ros2", "topic", "list"], capture_output=True, text=True).stdout
    if known.expect_topic not in topics.split():
        for process in listeners + [play]:
            stop(process)
        sys.exit(f"ros2 bag play does not publish {known.expect_topic}: see {path('play.log')}")
    together = {}
    for run in ("a", "b"):
        log = open(path(f"{run}_together.log"), "w")
        together[run] = (start(replay_command(runs[run], path(f"{run}_together.csv")), log), log)
    failed = [run for run, (p, _) in together.items() if p.wait() != 0]
    time.sleep(1.0)
    for process in listeners + [play]:
        stop(process)
    for log in logs + [log for _, log in together.values()]:
        log.close()
    if failed:
        sys.exit(f"the replays {failed} failed beside the others: see {known.work}")

    for run in ("a", "b"):
        lone = open(path(f"{run}_lone.csv"), "rb").read()
        beside = open(path(f"{run}_together.csv"), "rb").read()
        rows = lone.count(b"\n") - 1
        if lone != beside:
            sys.exit(f"replay {run} beside the others differs from its lone run "
                     f"({path(f'{run}_lone.csv')} against {path(f'{run}_together.csv')})")
        print(f"replay {run}: {rows} estimates beside another replay and a playing bag, "
              f"byte for byte its lone run")
    for name in ("echo_tf.log", "echo_odometry.log"):
        heard = open(path(name)).read()
        if "header:" in heard:
            sys.exit(f"a listener heard the tools: {path(name)}")
    print("ros2 topic echo /tf and /odometry/filtered heard nothing of the tools")


if __name__ == "__main__":
    main()
