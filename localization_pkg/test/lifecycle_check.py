#!/usr/bin/env python3
"""The managed node driven through its states with `ros2 lifecycle set`, as a lifecycle manager
drives it.

    lifecycle_check.py

With a sourced ROS 2 Humble and the workspace's install. The node is started by
`ros2 launch localization_pkg localisation.launch.py lifecycle:=true autostart:=false`, then taken
through configure, activate, deactivate, activate, deactivate, cleanup and shutdown. Checked: its
parameters exist from configure on; it subscribes to encoder_vel and offers reset only while
active; wheel readings sent in each state give estimates on odometry/filtered only while active,
and the second activation goes on from the first's estimate. Exit status 0 when every check
passes.
"""

import subprocess
import sys
import time

from process_support import stop

NODE = "/localisation_node"


def ros2(*args):
    done = subprocess.run(["ros2", *args], capture_output=True, text=True, timeout=60)
    return (done.stdout + done.stderr).strip()


def main():
    node = subprocess.Popen(["ros2", "launch", "localization_pkg", "localisation.launch.py",
                             "lifecycle:=true", "autostart:=false", "log_level:=warn"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    errors = []
    try:
        import rclpy
        from geometry_msgs.msg import TwistStamped
        from nav_msgs.msg import Odometry
        rclpy.init()
        probe = rclpy.create_node("lifecycle_check")
        wheels = probe.create_publisher(TwistStamped, "/encoder_vel", 10)
        estimates = []
        probe.create_subscription(Odometry, "/odometry/filtered", estimates.append, 10)
        deadline = time.monotonic() + 30.0
        while f"{NODE}/change_state" not in dict(probe.get_service_names_and_types()):
            if time.monotonic() > deadline:
                sys.exit("FAILED: the managed node offered no change_state within 30 s")
            rclpy.spin_once(probe, timeout_sec=0.1)
        start = probe.get_clock().now()
        sent = [0]

        def drive(seconds=0.5):
            """Wheel readings at 20 Hz for `seconds`; the estimates that came of them."""
            before = len(estimates)
            for _ in range(int(seconds * 20)):
                m = TwistStamped()
                m.header.stamp = (start + rclpy.duration.Duration(
                    seconds=0.05 * sent[0])).to_msg()
                m.twist.linear.x = 1.0
                wheels.publish(m)
                sent[0] += 1
                end = time.monotonic() + 0.05
                while time.monotonic() < end:
                    rclpy.spin_once(probe, timeout_sec=0.01)
            end = time.monotonic() + 0.5
            while time.monotonic() < end:
                rclpy.spin_once(probe, timeout_sec=0.05)
            return len(estimates) - before

        def expect(state, listening):
            got = ros2("lifecycle", "get", NODE)
            if not got.startswith(state):
                errors.append(f"state {got!r}, expected {state}")
            deadline = time.monotonic() + 5.0
            while (probe.count_subscribers("/encoder_vel") > 0) != listening and \
                    time.monotonic() < deadline:
                rclpy.spin_once(probe, timeout_sec=0.1)
            if (probe.count_subscribers("/encoder_vel") > 0) != listening:
                errors.append(f"{state}: {'no ' if listening else ''}subscription to encoder_vel")
            offers = "/reset" in dict(probe.get_service_names_and_types())
            if offers != listening:
                errors.append(f"{state}: reset {'not ' if listening else ''}offered")
            n = drive()
            if listening and n == 0:
                errors.append(f"{state}: no estimate for the wheel readings")
            if not listening and n:
                errors.append(f"{state}: {n} estimates published")
            print(f"{state}: {n} estimates")

        def transition(name):
            got = ros2("lifecycle", "set", NODE, name)
            if "successful" not in got:
                errors.append(f"ros2 lifecycle set {name}: {got}")

        expect("unconfigured", False)
        if "not set" not in ros2("param", "get", NODE, "ukf_config").lower():
            errors.append("ukf_config exists before configure")
        transition("configure")
        expect("inactive", False)
        if not ros2("param", "get", NODE, "ukf_config").startswith("String value is"):
            errors.append("ukf_config not declared at configure")
        transition("activate")
        expect("active", True)
        first = estimates[-1].pose.pose.position.x if estimates else 0.0
        transition("deactivate")
        expect("inactive", False)
        transition("activate")
        expect("active", True)
        if estimates and estimates[-1].pose.pose.position.x < first + 0.3:
            errors.append(f"activated again, x went from {first:.3f} m to "
                          f"{estimates[-1].pose.pose.position.x:.3f} m: not on from its estimate")
        transition("deactivate")
        transition("cleanup")
        expect("unconfigured", False)
        transition("shutdown")
        got = ros2("lifecycle", "get", NODE)
        if not got.startswith("finalized"):
            errors.append(f"after shutdown: {got!r}")
        probe.destroy_node()
        rclpy.shutdown()
    finally:
        stop(node)
    for e in errors:
        print("FAILED: " + e, file=sys.stderr)
    if not errors:
        print("passed: the managed node through configure, activate, deactivate, cleanup and "
              "shutdown publishes only while active")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
