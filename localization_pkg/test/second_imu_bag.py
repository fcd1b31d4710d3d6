#!/usr/bin/env python3
"""Copies a bag and adds a second IMU: every message of the IMU topic again on another topic,
with white noise of its own added to its rates and accelerations (seeded), as a second unit
mounted beside the first would give.

    second_imu_bag.py BAG OUT_BAG [--imu /imu/data] [--second /imu2/data] [--seed 1]

Needs rosbag2_py (ROS 2 Humble's rosbag2, with its setup script sourced).
"""

import argparse
import random

import rosbag2_py
from rclpy.serialization import deserialize_message, serialize_message
from sensor_msgs.msg import Imu

GYRO_NOISE = 0.005  # rad/s
ACCEL_NOISE = 0.05  # m/s^2


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bag")
    parser.add_argument("out")
    parser.add_argument("--imu", default="/imu/data")
    parser.add_argument("--second", default="/imu2/data")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    noise = random.Random(args.seed)

    reader = rosbag2_py.SequentialReader()
    reader.open(rosbag2_py.StorageOptions(uri=args.bag, storage_id="sqlite3"),
                rosbag2_py.ConverterOptions("cdr", "cdr"))
    writer = rosbag2_py.SequentialWriter()
    writer.open(rosbag2_py.StorageOptions(uri=args.out, storage_id="sqlite3"),
                rosbag2_py.ConverterOptions("cdr", "cdr"))
    topics = reader.get_all_topics_and_types()
    if args.imu not in [t.name for t in topics]:
        raise SystemExit(f"{args.bag} has no topic {args.imu}")
    for t in topics:
        writer.create_topic(t)
    writer.create_topic(rosbag2_py.TopicMetadata(name=args.second, type="sensor_msgs/msg/Imu",
                                                 serialization_format="cdr"))
    copied = 0
    while reader.has_next():
        topic, data, stamp = reader.read_next()
        writer.write(topic, data, stamp)
        if topic != args.imu:
            continue
        m = deserialize_message(data, Imu)
        for v, sigma in ((m.angular_velocity, GYRO_NOISE), (m.linear_acceleration, ACCEL_NOISE)):
            v.x += noise.gauss(0.0, sigma)
            v.y += noise.gauss(0.0, sigma)
            v.z += noise.gauss(0.0, sigma)
        writer.write(args.second, serialize_message(m), stamp)
        copied += 1
    print(f"wrote {args.out}: {args.bag} with {copied} messages of a second IMU on {args.second}")


if __name__ == "__main__":
    main()
