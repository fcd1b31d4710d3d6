#!/usr/bin/env python3
"""Two robots in one ROS 2 graph: two localisation nodes, each launched in a namespace of its own
with its frames prefixed, fuse their own robot's wheels only and publish their own transforms.

    namespaces_check.py

With a sourced ROS 2 Humble and the workspace's install. Each node is started by
`ros2 launch localization_pkg localisation.launch.py namespace:=robotN frame_prefix:=robotN/
base_link_frame:=base_link publish_tf:=true`; robot1's wheels drive forward at 1 m/s and robot2's backward at 0.5 m/s, each on
its own namespace's encoder_vel. Checked: each robotN/odometry/filtered names robotN/odom and
robotN/base_link and moves as its own wheels say; /tf carries both robots' transforms, each its
own; each node's reset service is its own, and none outside the namespaces. Exit
status 0 when every check passes.
"""

import subprocess
import sys
import time

from process_support import stop

ROBOTS = {"robot1": 1.0, "robot2": -0.5}


def main():
    nodes = [subprocess.Popen(["ros2", "launch", "localization_pkg", "localisation.launch.py",
                               f"namespace:={name}", f"frame_prefix:={name}/", "publish_tf:=true",
                               "base_link_frame:=base_link",
                               "log_level:=warn"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
             for name in ROBOTS]
    errors = []
    try:
        import rclpy
        from geometry_msgs.msg import TwistStamped
        from nav_msgs.msg import Odometry
        from tf2_msgs.msg import TFMessage
        rclpy.init()
        probe = rclpy.create_node("namespaces_check")
        publishers = {n: probe.create_publisher(TwistStamped, f"/{n}/encoder_vel", 10)
                      for n in ROBOTS}
        latest, transforms = {}, {}
        for n in ROBOTS:
            probe.create_subscription(Odometry, f"/{n}/odometry/filtered",
                                      lambda m, n=n: latest.__setitem__(n, m), 10)
        probe.create_subscription(
            TFMessage, "/tf",
            lambda m: transforms.update({(t.header.frame_id, t.child_frame_id): t
                                         for t in m.transforms}), 10)
        deadline = time.monotonic() + 30.0
        while any(probe.count_subscribers(f"/{n}/encoder_vel") < 1 for n in ROBOTS):
            if time.monotonic() > deadline:
                sys.exit("FAILED: the two nodes did not subscribe within 30 s")
            rclpy.spin_once(probe, timeout_sec=0.1)
        start = probe.get_clock().now()
        for k in range(41):  # 2 s of wheels at 20 Hz
            for n, speed in ROBOTS.items():
                m = TwistStamped()
                m.header.stamp = (start + rclpy.duration.Duration(seconds=0.05 * k)).to_msg()
                m.twist.linear.x = speed
                publishers[n].publish(m)
            end = time.monotonic() + 0.05
            while time.monotonic() < end:
                rclpy.spin_once(probe, timeout_sec=0.01)
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            rclpy.spin_once(probe, timeout_sec=0.05)
        for n, speed in ROBOTS.items():
            o = latest.get(n)
            if o is None:
                errors.append(f"nothing on /{n}/odometry/filtered")
                continue
            if (o.header.frame_id, o.child_frame_id) != (f"{n}/odom", f"{n}/base_link"):
                errors.append(f"/{n}/odometry/filtered names {o.header.frame_id} -> "
                              f"{o.child_frame_id}")
            x = o.pose.pose.position.x
            if abs(x - 2.0 * speed) > 0.1:
                errors.append(f"{n} ended at x {x:.3f} m; its own wheels drive it to "
                              f"{2.0 * speed:.1f} m")
            t = transforms.get((f"{n}/odom", f"{n}/base_link"))
            if t is None:
                errors.append(f"no {n}/odom -> {n}/base_link on /tf")
            elif abs(t.transform.translation.x - x) > 1e-9:
                errors.append(f"{n}'s transform is not its estimate")
            print(f"{n}: x {x:.3f} m in {o.header.frame_id}")
        names = dict(probe.get_service_names_and_types())
        for n in ROBOTS:
            for service in (f"/{n}/reset",):
                if service not in names:
                    errors.append(f"no service {service}")
            if probe.count_publishers(f"/{n}/odometry/filtered") != 1:
                errors.append(f"/{n}/odometry/filtered has "
                              f"{probe.count_publishers(f'/{n}/odometry/filtered')} publishers")
        if "/reset" in names:
            errors.append("a node offers /reset outside its namespace")
        unexpected = [k for k in transforms if not k[0].startswith(("robot1/", "robot2/"))]
        if unexpected:
            errors.append(f"transforms outside the robots' prefixes: {unexpected}")
        probe.destroy_node()
        rclpy.shutdown()
    finally:
        for node in nodes:
            stop(node)
    for e in errors:
        print("FAILED: " + e, file=sys.stderr)
    if not errors:
        print("passed: two namespaced nodes in one graph keep to their own robots")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
