#!/usr/bin/env python3
"""Checks the installed node with a GNSS receiver, over DDS from another process: wheel odometry
and sensor_msgs/NavSatFix in a ROS 1 frame ("/gps"), the antenna placed by a static transform
that static_transform_publisher broadcasts. Once the track has given the map's heading, the node
must broadcast map -> odom on /tf, publish odometry/global in the map frame and gps/filtered near
the fixes, keep its datum on "datum" for a late subscriber, and report the map frame's status on
/diagnostics as OK. Its services then answer over DDS: from_ll of the datum is the map's origin,
and to_ll of a map point, given back to from_ll, returns it to a millimetre.

    gnss_check.py GNSS_CONFIG

Exit status 0 when every check passes.
"""

import math
import os
import signal
import subprocess
import sys
import time

import rclpy
from diagnostic_msgs.msg import DiagnosticArray, DiagnosticStatus
from nav_msgs.msg import Odometry
from rclpy.qos import DurabilityPolicy, HistoryPolicy, QoSProfile, ReliabilityPolicy
from sensor_msgs.msg import NavSatFix, NavSatStatus
from tf2_msgs.msg import TFMessage

LAT, LON = 48.137, 11.575  # where the drive starts
BEARING = 1.0              # the vehicle's heading, counter-clockwise from east
SPEED = 2.0
SECONDS = 15.0
LEVER = (-0.3, 0.0, 0.5)   # the antenna on the vehicle


def geodesic():
    """GeographicLib's WGS84 geodesic (Debian's python3-geographiclib)."""
    try:
        from geographiclib.geodesic import Geodesic
    except ImportError:
        sys.path.append('/usr/lib/python3/dist-packages')
        from geographiclib.geodesic import Geodesic
    return Geodesic.WGS84


def stamp(msg, t):
    msg.header.stamp.sec = int(t)
    msg.header.stamp.nanosec = int(round((t - int(t)) * 1e9)) % 1000000000


def wheels(t):
    msg = Odometry()
    stamp(msg, t)
    msg.header.frame_id = 'odom'
    msg.child_frame_id = 'base_link'
    msg.twist.twist.linear.x = SPEED
    return msg


def fix(t, travelled, geod):
    along = travelled + LEVER[0]
    g = geod.Direct(LAT, LON, 90.0 - math.degrees(BEARING) if along >= 0 else
                    270.0 - math.degrees(BEARING), abs(along))
    msg = NavSatFix()
    stamp(msg, t)
    msg.header.frame_id = '/gps'
    msg.status.status = NavSatStatus.STATUS_FIX
    msg.latitude, msg.longitude = g['lat2'], g['lon2']
    msg.altitude = 520.0
    msg.position_covariance = [0.01, 0.0, 0.0, 0.0, 0.01, 0.0, 0.0, 0.0, 0.04]
    msg.position_covariance_type = NavSatFix.COVARIANCE_TYPE_APPROXIMATED
    return msg


def call(node, client, request):
    if not client.wait_for_service(timeout_sec=10.0):
        raise TimeoutError(f'no service {client.srv_name} within 10 s')
    future = client.call_async(request)
    rclpy.spin_until_future_complete(node, future, timeout_sec=10.0)
    if future.result() is None:
        raise TimeoutError(f'{client.srv_name} did not answer within 10 s')
    return future.result()


def service_errors(node, datum):
    """from_ll and to_ll through DDS, as Nav2's waypoint follower calls them."""
    from localization_interfaces.srv import FromLL, ToLL
    if datum is None:
        return ['no datum to call from_ll with']
    errors = []
    from_ll = node.create_client(FromLL, 'from_ll')
    to_ll = node.create_client(ToLL, 'to_ll')
    origin = call(node, from_ll, FromLL.Request(latitude=datum.latitude,
                                                  longitude=datum.longitude,
                                                  altitude=datum.altitude))
    p = origin.map_point
    print(f'from_ll of the datum: success {origin.success}, ({p.x:.6f}, {p.y:.6f}, {p.z:.6f})')
    if not origin.success or max(abs(p.x), abs(p.y), abs(p.z)) > 1e-6:
        errors.append(f'from_ll of the datum: {origin.success} "{origin.message}" '
                      f'({p.x}, {p.y}, {p.z}), not the origin')
    request = ToLL.Request()
    request.map_point.x, request.map_point.y, request.map_point.z = 35.5, -12.25, 3.0
    geographic = call(node, to_ll, request)
    back = call(node, from_ll, FromLL.Request(latitude=geographic.latitude,
                                                longitude=geographic.longitude,
                                                altitude=geographic.altitude))
    q = back.map_point
    off = math.dist((q.x, q.y, q.z), (35.5, -12.25, 3.0))
    print(f'to_ll then from_ll of (35.5, -12.25, 3.0): {off:.2g} m away')
    if not (geographic.success and back.success) or off > 1e-3:
        errors.append(f'to_ll then from_ll is {off:.3g} m off ("{geographic.message}", '
                      f'"{back.message}")')
    return errors


def main():
    config = sys.argv[1]
    geod = geodesic()
    antenna = ['ros2', 'run', 'tf2_ros', 'static_transform_publisher', '--x', str(LEVER[0]),
               '--z', str(LEVER[2]), '--frame-id', 'base_link', '--child-frame-id', 'gps']
    node_command = [
        'ros2', 'run', 'localization_pkg', 'localization_node', '--ros-args',
        '-p', f'ukf_config:={config}', '-p', 'base_link_frame:=base_link',
        '-p', 'publish_tf:=true', '-p', 'publish_covariance:=true',
        '-p', 'inputs:=[wheels, gps]',
        '-p', 'wheels.type:=wheel_odometry', '-p', 'wheels.topic:=wheel/odom',
        '-p', 'gps.type:=navsat', '-p', 'gps.topic:=gps/fix']
    children = []
    for command in (antenna, node_command):
        print('$ ' + ' '.join(command), flush=True)
        children.append(subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True))
    errors = []
    rclpy.init()
    node = rclpy.create_node('gnss_check')
    try:
        qos = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=50,
                         reliability=ReliabilityPolicy.RELIABLE)
        statuses, global_out, filtered, transforms = {}, [], [], {}
        node.create_subscription(
            DiagnosticArray, '/diagnostics',
            lambda m: statuses.update({s.name: s for s in m.status
                                       if s.name.startswith('localisation_node')}), 10)
        node.create_subscription(Odometry, 'odometry/global', global_out.append, qos)
        node.create_subscription(NavSatFix, 'gps/filtered', filtered.append, qos)
        node.create_subscription(
            TFMessage, '/tf',
            lambda m: transforms.update({(t.header.frame_id, t.child_frame_id): t
                                         for t in m.transforms}), qos)
        publishers = {'wheel/odom': node.create_publisher(Odometry, 'wheel/odom', qos),
                      'gps/fix': node.create_publisher(NavSatFix, 'gps/fix', qos)}
        deadline = time.monotonic() + 30.0
        while any(p.get_subscription_count() < 1 for p in publishers.values()):
            if time.monotonic() > deadline:
                raise TimeoutError('the node did not subscribe to its two inputs within 30 s')
            rclpy.spin_once(node, timeout_sec=0.1)
        end = time.monotonic() + 2.0  # the static transform, heard once discovery matches it
        while time.monotonic() < end:
            rclpy.spin_once(node, timeout_sec=0.05)
        start = time.time()
        first_fix = fix(start, 0.0, geod)
        for k in range(int(SECONDS * 50)):
            t = start + k * 0.02
            publishers['wheel/odom'].publish(wheels(t))
            if k % 10 == 0:
                publishers['gps/fix'].publish(fix(t, SPEED * k * 0.02, geod))
            end = time.monotonic() + 0.01
            while time.monotonic() < end:
                rclpy.spin_once(node, timeout_sec=0.002)
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            rclpy.spin_once(node, timeout_sec=0.05)

        # A late subscriber still hears the datum.
        datum = []
        latched = QoSProfile(history=HistoryPolicy.KEEP_LAST, depth=1,
                             reliability=ReliabilityPolicy.RELIABLE,
                             durability=DurabilityPolicy.TRANSIENT_LOCAL)
        node.create_subscription(NavSatFix, 'datum', datum.append, latched)
        end = time.monotonic() + 5.0
        while not datum and time.monotonic() < end:
            rclpy.spin_once(node, timeout_sec=0.1)
        statuses.clear()
        end = time.monotonic() + 3.0
        while 'localisation_node: map frame' not in statuses and time.monotonic() < end:
            rclpy.spin_once(node, timeout_sec=0.1)

        if not datum:
            errors.append('no datum on "datum" for a late subscriber')
        elif (abs(datum[0].latitude - first_fix.latitude) > 1e-9 or
              abs(datum[0].longitude - first_fix.longitude) > 1e-9 or
              datum[0].header.frame_id != 'map'):
            errors.append(f'the datum is {datum[0].latitude}, {datum[0].longitude} in '
                          f'"{datum[0].header.frame_id}", not the first fix in "map"')
        if not global_out:
            errors.append('nothing on odometry/global')
        else:
            last = global_out[-1]
            p = last.pose.pose.position
            q = last.pose.pose.orientation
            yaw = math.atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z))
            # The datum is the antenna's first fix, LEVER[0] along the vehicle from its start.
            along = SPEED * (SECONDS - 0.02) - LEVER[0]
            expected = (along * math.cos(BEARING), along * math.sin(BEARING))
            print(f'odometry/global: ({p.x:.2f}, {p.y:.2f}), yaw {yaw:.3f} in '
                  f'"{last.header.frame_id}"')
            if last.header.frame_id != 'map' or last.child_frame_id != 'base_link':
                errors.append(f'odometry/global is in "{last.header.frame_id}" -> '
                              f'"{last.child_frame_id}", not "map" -> "base_link"')
            if abs(math.atan2(math.sin(yaw - BEARING), math.cos(yaw - BEARING))) > 0.05:
                errors.append(f'odometry/global faces {yaw:.3f} rad, not {BEARING}')
            if math.hypot(p.x - expected[0], p.y - expected[1]) > 1.0:
                errors.append(f'odometry/global is at ({p.x:.2f}, {p.y:.2f}), not near '
                              f'({expected[0]:.2f}, {expected[1]:.2f})')
        if not filtered:
            errors.append('nothing on gps/filtered')
        elif abs(filtered[-1].latitude - LAT) > 1e-3:
            errors.append(f'gps/filtered is at latitude {filtered[-1].latitude}, far from {LAT}')
        if ('map', 'odom') not in transforms:
            errors.append(f'no map -> odom on /tf (heard {sorted(transforms)})')
        status = statuses.get('localisation_node: map frame')
        print('map frame: ' + (status.message if status else 'no status'))
        if status is None or status.level != DiagnosticStatus.OK:
            errors.append('the map frame\'s status is not OK: ' +
                          (status.message if status else 'none on /diagnostics'))
        errors += service_errors(node, datum[0] if datum else None)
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
        print('passed: GNSS from another process, map -> odom, odometry/global, gps/filtered, '
              'datum and the map frame\'s status')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
