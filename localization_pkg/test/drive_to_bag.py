#!/usr/bin/env python3
"""Writes a generated drive (data/generate_drive.py --multi-sensor) as a ROS 2 bag, for the
checks that take bags: encoder rows as nav_msgs/Odometry on /wheel/odom, IMU rows as
sensor_msgs/Imu on /imu/data in their frame_id, and, with --static-tf, the robot's fixed
transform on /tf_static.

    drive_to_bag.py DRIVE.csv BAG [--static-tf "PARENT CHILD X Y Z ROLL PITCH YAW"]

Needs rosbag2_py (ROS 2 Humble's rosbag2, with its setup script sourced).
"""

import argparse
import csv
import math

import rosbag2_py
from geometry_msgs.msg import TransformStamped
from nav_msgs.msg import Odometry
from rclpy.serialization import serialize_message
from sensor_msgs.msg import Imu
from tf2_msgs.msg import TFMessage


def quaternion(roll, pitch, yaw):
    cr, sr = math.cos(roll / 2), math.sin(roll / 2)
    cp, sp = math.cos(pitch / 2), math.sin(pitch / 2)
    cy, sy = math.cos(yaw / 2), math.sin(yaw / 2)
    return (sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("drive")
    parser.add_argument("bag")
    parser.add_argument("--static-tf", default=None)
    args = parser.parse_args()
    writer = rosbag2_py.SequentialWriter()
    writer.open(rosbag2_py.StorageOptions(uri=args.bag, storage_id="sqlite3"),
                rosbag2_py.ConverterOptions("cdr", "cdr"))
    for name, kind in (("/wheel/odom", "nav_msgs/msg/Odometry"), ("/imu/data", "sensor_msgs/msg/Imu"),
                       ("/tf_static", "tf2_msgs/msg/TFMessage")):
        writer.create_topic(rosbag2_py.TopicMetadata(name=name, type=kind,
                                                     serialization_format="cdr"))
    with open(args.drive) as f:
        rows = list(csv.DictReader(f))
    first = int(rows[0]["sec"]) * 10**9 + int(rows[0]["nanosec"])
    if args.static_tf:
        parent, child, *numbers = args.static_tf.split()
        x, y, z, roll, pitch, yaw = (float(v) for v in numbers)
        t = TransformStamped()
        t.header.stamp.sec, t.header.stamp.nanosec = divmod(first, 10**9)
        t.header.frame_id, t.child_frame_id = parent, child
        t.transform.translation.x, t.transform.translation.y, t.transform.translation.z = x, y, z
        q = t.transform.rotation
        q.x, q.y, q.z, q.w = quaternion(roll, pitch, yaw)
        writer.write("/tf_static", serialize_message(TFMessage(transforms=[t])), first)
    for row in rows:
        when = int(row["sec"]) * 10**9 + int(row["nanosec"])
        if row["sensor"] == "encoders":
            m = Odometry()
            m.header.frame_id, m.child_frame_id = "odom", ""
            m.twist.twist.linear.x = float(row["linear_x"])
            m.twist.twist.angular.z = float(row["angular_z"])
            topic = "/wheel/odom"
        elif row["sensor"] == "imu":
            m = Imu()
            m.header.frame_id = row.get("frame_id") or ""
            m.orientation_covariance[0] = -1.0
            m.linear_acceleration.x, m.linear_acceleration.y, m.linear_acceleration.z = (
                float(row[k]) for k in ("accel_x", "accel_y", "accel_z"))
            m.angular_velocity.x, m.angular_velocity.y, m.angular_velocity.z = (
                float(row[k]) for k in ("gyro_x", "gyro_y", "gyro_z"))
            topic = "/imu/data"
        else:
            continue
        m.header.stamp.sec, m.header.stamp.nanosec = int(row["sec"]), int(row["nanosec"])
        writer.write(topic, serialize_message(m), when)


if __name__ == "__main__":
    main()
