#!/usr/bin/env python3
"""Checks the installed node with inputs as a list, over DDS from another process: wheel odometry
and two IMUs (one turned a quarter round in its own frame, given by a static transform), each
input on its own topic, and no encoder_vel subscription. The readings carry white noise as the
fusion configuration describes it, so that the inputs' self-checks find them consistent. Every
status of the node on /diagnostics must be OK while they run.

    inputs_check.py FUSION_CONFIG WORK_DIR

Exit status 0 when every check passes.
"""

import json
import math
import os
import random
import signal
import subprocess
import sys
import time

import rclpy
from diagnostic_msgs.msg import DiagnosticArray, DiagnosticStatus
from nav_msgs.msg import Odometry
from rclpy.qos import QoSProfile, ReliabilityPolicy, HistoryPolicy
from sensor_msgs.msg import Imu

GRAVITY = 9.80665
SPEED, YAW_RATE = 0.5, 0.1
SECONDS = 5.0
# The fusion configuration's noise: the IMU's accelerations and rates, the wheels' speed and yaw
# rate (standard deviations).
IMU_NOISE = [0.05, 0.2, 0.05, 0.005, 0.005, 0.005]
WHEEL_NOISE = [0.2, 0.1]
NOISE = random.Random(1)


def two_imu_config(fusion, work):
    with open(fusion) as f:
        config = json.load(f)
    rear = [dict(s, name='imu_rear') for s in config['measurement']['sensors'] if s['name'] == 'imu']
    config['measurement']['sensors'] += rear
    path = os.path.join(work, 'two_imus.json')
    with open(path, 'w') as f:
        json.dump(config, f)
    return path


def stamp(msg, t):
    msg.header.stamp.sec = int(t)
    msg.header.stamp.nanosec = int(round((t - int(t)) * 1e9)) % 1000000000


def imu(t, frame, rotated):
    msg = Imu()
    stamp(msg, t)
    msg.header.frame_id = frame
    msg.orientation_covariance[0] = -1.0
    accel, rate = [0.0, SPEED * YAW_RATE, GRAVITY], [0.0, 0.0, YAW_RATE]
    accel = [a + NOISE.gauss(0.0, sd) for a, sd in zip(accel, IMU_NOISE[:3])]
    rate = [w + NOISE.gauss(0.0, sd) for w, sd in zip(rate, IMU_NOISE[3:])]
    if rotated:
        # The frame turned +90 degrees about z: its x is the base's y, its y the base's -x.
        accel = [accel[1], -accel[0], accel[2]]
        rate = [rate[1], -rate[0], rate[2]]
    msg.linear_acceleration.x, msg.linear_acceleration.y, msg.linear_acceleration.z = accel
    msg.angular_velocity.x, msg.angular_velocity.y, msg.angular_velocity.z = rate
    return msg


def wheels(t):
    msg = Odometry()
    stamp(msg, t)
    msg.header.frame_id = 'odom'
    msg.child_frame_id = 'base_link'
    msg.twist.twist.linear.x = SPEED + NOISE.gauss(0.0, WHEEL_NOISE[0])
    msg.twist.twist.angular.z = YAW_RATE + NOISE.gauss(0.0, WHEEL_NOISE[1])
    return msg


def main():
    fusion, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    config = two_imu_config(fusion, work)
    mount = ['ros2', 'run', 'tf2_ros', 'static_transform_publisher', '--yaw', str(math.pi / 2),
             '--frame-id', 'base_link', '--child-frame-id', 'imu_rear_link']
    node_command = [
        'ros2', 'run', 'localization_pkg', 'localization_node', '--ros-args',
        '-p', f'ukf_config:={config}', '-p', 'base_link_frame:=base_link',
        '-p', 'fusion_delay:=0.1', '-p', 'inputs:=[wheels, imu_front, imu_rear]',
        '-p', 'wheels.type:=wheel_odometry', '-p', 'wheels.topic:=wheel/odom',
        '-p', 'imu_front.type:=imu', '-p', 'imu_front.topic:=imu/front',
        '-p', 'imu_rear.type:=imu', '-p', 'imu_rear.topic:=imu/rear',
        '-p', 'imu_rear.sensor:=imu_rear']
    children = []
    for command in (mount, node_command):
        print('$ ' + ' '.join(command), flush=True)
        children.append(subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True))
    errors = []
    rclpy.init()
    node = rclpy.create_node('inputs_check')
    try:
        qos = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=50,
                         reliability=ReliabilityPolicy.RELIABLE)
        statuses = {}
        node.create_subscription(
            DiagnosticArray, '/diagnostics',
            lambda m: statuses.update({s.name: s for s in m.status
                                       if s.name.startswith('localisation_node')}), 10)
        replies = []
        node.create_subscription(Odometry, 'odometry/filtered', replies.append, qos)
        publishers = {'wheel/odom': node.create_publisher(Odometry, 'wheel/odom', qos),
                      'imu/front': node.create_publisher(Imu, 'imu/front', qos),
                      'imu/rear': node.create_publisher(Imu, 'imu/rear', qos)}
        deadline = time.monotonic() + 30.0
        while any(p.get_subscription_count() < 1 for p in publishers.values()):
            if time.monotonic() > deadline:
                raise TimeoutError('the node did not subscribe to its three inputs within 30 s')
            rclpy.spin_once(node, timeout_sec=0.1)
        if node.count_subscribers('encoder_vel') != 0:
            errors.append('the node subscribes to encoder_vel although inputs does not list it')
        end = time.monotonic() + 2.0  # the static transform, heard once discovery matches it
        while time.monotonic() < end:
            rclpy.spin_once(node, timeout_sec=0.05)
        start = time.time()
        for k in range(int(SECONDS * 50)):
            t = start + k * 0.02
            if k % 2 == 0:
                publishers['wheel/odom'].publish(wheels(t))
            publishers['imu/front'].publish(imu(t + 0.005, 'base_link', False))
            publishers['imu/rear'].publish(imu(t + 0.01, 'imu_rear_link', True))
            end = time.monotonic() + 0.02
            while time.monotonic() < end:
                rclpy.spin_once(node, timeout_sec=0.005)
        # The statuses of the last second of the drive.
        statuses.clear()
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            t = time.time()
            publishers['wheel/odom'].publish(wheels(t))
            publishers['imu/front'].publish(imu(t + 0.005, 'base_link', False))
            publishers['imu/rear'].publish(imu(t + 0.01, 'imu_rear_link', True))
            rclpy.spin_once(node, timeout_sec=0.02)
        names = sorted(statuses)
        print('diagnostics: ' + '; '.join(f'{n}: {statuses[n].message}' for n in names))
        if len(names) != 5:
            errors.append(f'expected 5 statuses (three inputs, filter, covariance), got {names}')
        for n in names:
            if statuses[n].level != DiagnosticStatus.OK:
                errors.append(f'{n} is not OK: {statuses[n].message}')
        if len(replies) < SECONDS * 100:
            errors.append(f'only {len(replies)} estimates for {int(SECONDS * 125)} messages')
    except TimeoutError as e:
        errors.append(str(e))
    finally:
        node.destroy_node()
        rclpy.shutdown()
        for child in children:
            os.killpg(child.pid, signal.SIGINT)
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
    for e in errors:
        print('FAILED: ' + e, file=sys.stderr)
    if not errors:
        print('passed: wheel odometry and two IMUs as inputs, every status OK')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
