#!/usr/bin/env python3
"""The node's share of one core at a live robot's rates, read from /proc.

    cpu_budget.py [--late-fixes SECONDS] [--seconds N]

With a sourced ROS 2 Humble and the workspace's install. Starts the installed localization_node
with the package's GNSS configuration, three inputs (a 200 Hz IMU, 50 Hz wheel odometry, 5 Hz
NavSatFix fixes of a vehicle driving east at 1.5 m/s), publish_rate 50, publish_tf and
history_length 1 s, and publishes those messages to it from this process, stamped with the wall
clock. After 20 s (the map's heading found from the track) it reads the node's user and system
time from /proc/PID/stat over N seconds (default 30) and prints them as a share of one core.
--late-fixes 0.3 stamps every fix 0.3 s before it is sent, so that each is fused at its stamp
from the history. Not a test: a measurement, to run on an otherwise idle machine.
"""

import argparse
import math
import os
import signal
import subprocess
import sys
import time

import rclpy
from diagnostic_msgs.msg import DiagnosticArray
from nav_msgs.msg import Odometry
from rclpy.qos import HistoryPolicy, QoSProfile, ReliabilityPolicy
from sensor_msgs.msg import Imu, NavSatFix, NavSatStatus

LAT, LON, SPEED = 48.137, 11.575, 1.5
WARM_UP = 20.0


def stamp(msg, t):
    msg.header.stamp.sec = int(t)
    msg.header.stamp.nanosec = int(round((t - int(t)) * 1e9)) % 1000000000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--late-fixes", type=float, default=0.0)
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()
    prefix = subprocess.run(["ros2", "pkg", "prefix", "localization_pkg"], capture_output=True,
                            text=True, check=True).stdout.strip()
    share = os.path.join(prefix, "share", "localization_pkg", "config")
    node = subprocess.Popen(
        [os.path.join(prefix, "lib", "localization_pkg", "localization_node"), "--ros-args",
         "--log-level", "warn", "-p", f"ukf_config:={share}/localisation_gnss_config.json",
         "-p", "base_link_frame:=base_link", "-p", "publish_tf:=true",
         "-p", "publish_rate:=50.0", "-p", "history_length:=1.0",
         "-p", "inputs:=[wheels, imu, gps]",
         "-p", "wheels.type:=wheel_odometry", "-p", "wheels.topic:=wheel/odom",
         "-p", "imu.type:=imu", "-p", "imu.topic:=imu/data",
         "-p", "gps.type:=navsat", "-p", "gps.topic:=gps/fix"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    rclpy.init()
    probe = rclpy.create_node("cpu_budget")
    qos = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=50,
                     reliability=ReliabilityPolicy.RELIABLE)
    wheels = probe.create_publisher(Odometry, "wheel/odom", qos)
    imu = probe.create_publisher(Imu, "imu/data", qos)
    gps = probe.create_publisher(NavSatFix, "gps/fix", qos)
    statuses = {}
    probe.create_subscription(
        DiagnosticArray, "/diagnostics",
        lambda m: statuses.update({s.name: {v.key: v.value for v in s.values} | {"": s.message}
                                   for s in m.status}), 10)
    try:
        deadline = time.monotonic() + 30.0
        while any(p.get_subscription_count() < 1 for p in (wheels, imu, gps)):
            if time.monotonic() > deadline or node.poll() is not None:
                sys.exit("the node did not subscribe to its three inputs within 30 s")
            rclpy.spin_once(probe, timeout_sec=0.1)
        start = time.monotonic()
        wall0 = time.time()
        measured_from = None
        k = 0
        while True:
            due = start + k * 0.005
            now = time.monotonic()
            if now < due:
                time.sleep(due - now)
            t = wall0 + k * 0.005
            m = Imu()
            stamp(m, t)
            m.header.frame_id = "base_link"
            m.linear_acceleration.z = 9.80665
            imu.publish(m)
            if k % 4 == 0:
                w = Odometry()
                stamp(w, t)
                w.header.frame_id, w.child_frame_id = "odom", "base_link"
                w.twist.twist.linear.x = SPEED
                wheels.publish(w)
            if k % 40 == 0:
                f = NavSatFix()
                stamp(f, t - args.late_fixes)
                f.header.frame_id = "base_link"
                f.status.status = NavSatStatus.STATUS_FIX
                east = SPEED * (k * 0.005 - args.late_fixes)
                f.latitude = LAT
                f.longitude = LON + east / (111320.0 * math.cos(math.radians(LAT)))
                f.altitude = 500.0
                f.position_covariance = [0.04, 0.0, 0.0, 0.0, 0.04, 0.0, 0.0, 0.0, 0.09]
                f.position_covariance_type = NavSatFix.COVARIANCE_TYPE_APPROXIMATED
                gps.publish(f)
            k += 1
            rclpy.spin_once(probe, timeout_sec=0.0)
            elapsed = time.monotonic() - start
            if measured_from is None and elapsed >= WARM_UP:
                measured_from = (time.monotonic(), cpu_seconds(node.pid), k)
            if measured_from is not None and elapsed >= WARM_UP + args.seconds:
                wall = time.monotonic() - measured_from[0]
                cpu = cpu_seconds(node.pid) - measured_from[1]
                sent = (k - measured_from[2]) * (1 + 0.25 + 0.025)
                print(f"node: {100.0 * cpu / wall:.2f} % of one core over {wall:.1f} s "
                      f"({sent / wall:.0f} messages per second in; fixes "
                      f"{args.late_fixes:g} s late)")
                for name, values in statuses.items():
                    if "gps" in name or name.endswith("map"):
                        print(f"  {name}: {values['']}; fused late {values.get('fused late', '-')}"
                              f", dropped late {values.get('late', '-')}")
                break
    finally:
        probe.destroy_node()
        rclpy.shutdown()
        if node.poll() is None:
            os.killpg(node.pid, signal.SIGINT)
            node.wait(timeout=15)
    return 0


if __name__ == "__main__":
    sys.exit(main())
