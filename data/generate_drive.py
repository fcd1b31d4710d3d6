#!/usr/bin/env python3
"""Generates data/sample_drive.csv: 150 s of a small wheeled vehicle at 50 Hz.

The vehicle drives straight, turns left and right, stops and drives on, with smooth (rate-limited)
speed and turn-rate changes. Ground truth (x, y, yaw) is integrated exactly along each 20 ms arc;
the encoder readings are the true forward speed and yaw rate plus white noise (0.03 m/s, 0.01
rad/s) and a 1 mm/s speed quantisation, as a wheel-odometry driver delivers them.

    python3 data/generate_drive.py [--seed 7] [--noise-scale 1] [--out data/sample_drive.csv]

data/sample_drive.csv is seed 7 (the default) at noise scale 1. --noise-scale multiplies both
white-noise levels (0.5 for a gentler encoder, 2 for a worse one).

With --multi-sensor the same drive is sampled by three sensors with the errors real ones show,
one row per message in stamp order, truth on every row (data/multi_sensor_drive.csv is seed 7):

- encoders, 50 Hz: the readings above, scaled by +3 % and with a 0.02 rad/s yaw-rate bias while
  moving (worn tyres, slip);
- IMU, 100 Hz: specific force in the body frame (forward acceleration, centripetal v * w, and
  +9.80665 on z from gravity) with 0.05 m/s^2 white noise, body rates with 0.005 rad/s;
- visual odometry, 10 Hz: position with 0.05 m and roll, pitch, yaw with 0.01 rad white noise,
  and four outages of about 2 s.

    python3 data/generate_drive.py --multi-sensor [--seed 7] [--out data/multi_sensor_drive.csv]

Options of the multi-sensor drive for tests of frames and tilt (each adds columns; without them
the file is as above):

- --imu-mount "ROLL PITCH YAW" (radians) mounts the IMU rotated: its readings are given in its
  own frame, whose axes are those of the base turned by Rz(yaw) Ry(pitch) Rx(roll);
- --imu-lever "X Y Z" (metres) puts it there on the vehicle: its accelerometer also feels the
  tangential dw/dt x r and centripetal w x (w x r) accelerations of that lever arm;
- --imu-frame NAME (default imu_link with a mount or lever) writes the IMU rows' frame_id;
- --tilt A (radians) drives over ground that rolls and pitches slowly by up to A: the IMU feels
  gravity through the tilt, reports its orientation (roll and pitch with 0.01 rad of noise, yaw
  with 0.05 rad) in columns imu_roll, imu_pitch, imu_yaw, and a column speed gives the true
  forward speed.

Husky-like mounting: --imu-mount "1.5707963267948966 0 -1.5707963267948966" --imu-lever "0 -0.3 0.52"

Options of the multi-sensor drive for the errors of real sensors (without them every number is as
above):

- --accel-noise A and --gyro-noise G (m/s^2, rad/s) set the IMU's white noise (real units show
  0.3-0.6 and 0.01-0.03);
- --gyro-bias "X Y Z" and --accel-bias "X Y Z" add constant biases to the IMU's readings, and
  --bias-walk "GYRO ACCEL" lets each wander as a random walk of that many rad/s and m/s^2 per
  square root of a second; columns gyro_bias_x..z and accel_bias_x..z then give their truth;
- --speed-scale S (default 1.03) and --yaw-rate-scale S (default 1) scale the wheels' speed and
  yaw rate, and --yaw-rate-bias B (default 0.02 rad/s) biases the yaw rate while moving: a
  skid-steered robot reports S w + B for a true yaw rate w;
- --laps N drives the plan N times in a row (150 s each).

GNSS (each option needs --gnss; without --gnss the file is as above). The drive's frame starts at
the datum, its x axis at the bearing --heading (radians, counter-clockwise from east), unknown to
the node. A navsat row is one sensor_msgs/NavSatFix (lat, lon, alt, gnss_status,
position_cov_type 1, position_cov the reported east, north, up variances); every row gets the
truth's truth_lat and truth_lon. Geodesy is GeographicLib's (Debian python3-geographiclib): the
map frame's east and north are laid out along geodesics from the datum, within micrometres of the
node's tangent plane over a few kilometres.

- --gnss RATE (Hz) adds the receiver, with white noise --gnss-noise SIGMA (m; default 1,
  vertical twice that);
- --gnss-bias "SIGMA TAU" adds a slowly varying bias per horizontal axis, first-order
  Gauss-Markov (m, s), as multipath gives;
- --gnss-outliers "SHARE MIN MAX" moves that share of fixes by MIN to MAX metres;
- --gnss-outages "START:LENGTH,..." (s) sends no-fix messages (status -1, latitude and longitude
  zero) in those windows;
- --gnss-altitude-wander S lets the altitude wander as a random walk of S m per root second;
- --gnss-lever "X Y Z" puts the antenna there on the vehicle (rows in the frame gps);
- --gnss-reported F reports a standard deviation F times smaller than the true one (1: honest);
- --datum "LAT LON ALT" (default 48.137 11.575 520) and --heading B (default 0.6).

The drive of the GNSS targets: --multi-sensor --laps 4 --accel-noise 0.4 --gyro-noise 0.02
--gyro-bias "0 0 0.04" --accel-bias "0.3 -0.2 0" --yaw-rate-scale 0.2 --yaw-rate-bias 0 --gnss 2

The drive of the real-sensor example: --multi-sensor --laps 2 --accel-noise 0.4 --gyro-noise 0.02
--gyro-bias "0 0 0.04" --accel-bias "0.3 -0.2 0" --bias-walk "0.0005 0.005" --yaw-rate-scale 0.2
--yaw-rate-bias 0
"""

import argparse
import math
import random
import sys


def geodesic():
    """GeographicLib's WGS84 geodesic, from Debian's python3-geographiclib where the running Python
    does not see Debian's packages."""
    try:
        from geographiclib.geodesic import Geodesic
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            from geographiclib.geodesic import Geodesic
        except ImportError:
            sys.exit("generate_drive.py: --gnss needs GeographicLib for Python "
                     "(Debian: python3-geographiclib)")
    return Geodesic.WGS84

RATE_HZ = 50
START_SEC = 1700000000

# (duration s, target speed m/s, target yaw rate rad/s)
PLAN = [
    (4.0, 0.0, 0.0),    # standing
    (20.0, 1.5, 0.0),   # straight
    (10.0, 1.2, 0.25),  # left turn
    (15.0, 1.5, 0.0),   # straight
    (12.0, 1.0, -0.3),  # right turn
    (8.0, 0.0, 0.0),    # stop
    (18.0, 1.8, 0.0),   # straight, faster
    (9.0, 1.0, 0.35),   # tight left
    (14.0, 1.4, -0.15), # gentle right
    (20.0, 1.6, 0.05),  # long, nearly straight
    (12.0, 1.0, -0.25), # right
    (8.0, 0.0, 0.0),    # final stop
]
MAX_ACCEL = 0.8       # m/s^2
MAX_YAW_ACCEL = 0.5   # rad/s^2
SPEED_NOISE = 0.03
YAW_RATE_NOISE = 0.01
SPEED_QUANTUM = 0.001


def approach(value, target, step):
    return min(value + step, target) if value < target else max(value - step, target)


def along_arc(x, y, yaw, speed, yaw_rate, dt):
    """The pose after dt at a constant speed and yaw rate: exactly along the arc."""
    if abs(yaw_rate) > 1e-12:
        x += speed / yaw_rate * (math.sin(yaw + yaw_rate * dt) - math.sin(yaw))
        y -= speed / yaw_rate * (math.cos(yaw + yaw_rate * dt) - math.cos(yaw))
    else:
        x += speed * dt * math.cos(yaw)
        y += speed * dt * math.sin(yaw)
    return x, y, yaw + yaw_rate * dt


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--noise-scale", type=float, default=1.0,
                        help="factor on the speed and yaw-rate noise (default 1)")
    parser.add_argument("--multi-sensor", action="store_true",
                        help="encoders, IMU and visual odometry, one row per message")
    parser.add_argument("--out", default=None,
                        help="default data/sample_drive.csv, or data/multi_sensor_drive.csv")
    parser.add_argument("--imu-mount", default=None, metavar="'ROLL PITCH YAW'",
                        help="the IMU's frame turned from the base's (radians)")
    parser.add_argument("--imu-lever", default=None, metavar="'X Y Z'",
                        help="where the IMU sits in the base frame (metres)")
    parser.add_argument("--imu-frame", default=None, help="frame_id of the IMU rows")
    parser.add_argument("--tilt", type=float, default=0.0,
                        help="roll and pitch of the ground up to this many radians")
    parser.add_argument("--accel-noise", type=float, default=ACCEL_NOISE,
                        help="the accelerometer's white noise, m/s^2 (default %g)" % ACCEL_NOISE)
    parser.add_argument("--gyro-noise", type=float, default=GYRO_NOISE,
                        help="the gyro's white noise, rad/s (default %g)" % GYRO_NOISE)
    parser.add_argument("--gyro-bias", default=None, metavar="'X Y Z'",
                        help="the gyro's bias at the start, rad/s")
    parser.add_argument("--accel-bias", default=None, metavar="'X Y Z'",
                        help="the accelerometer's bias at the start, m/s^2")
    parser.add_argument("--bias-walk", default=None, metavar="'GYRO ACCEL'",
                        help="the biases' random walks, per square root of a second")
    parser.add_argument("--speed-scale", type=float, default=ENCODER_SCALE,
                        help="the wheels' speed over the true speed (default %g)" % ENCODER_SCALE)
    parser.add_argument("--yaw-rate-scale", type=float, default=1.0,
                        help="the wheels' yaw rate over the true yaw rate (default 1)")
    parser.add_argument("--yaw-rate-bias", type=float, default=ENCODER_YAW_BIAS,
                        help="the wheels' yaw-rate bias while moving, rad/s (default %g)"
                        % ENCODER_YAW_BIAS)
    parser.add_argument("--laps", type=int, default=1, help="times the plan is driven (default 1)")
    parser.add_argument("--second-imu", default=None, metavar="'ROLL PITCH YAW'",
                        help="a second IMU, input imu_rear, mounted so in frame imu_rear_link")
    parser.add_argument("--second-imu-noise", default=None, metavar="'ACCEL GYRO'",
                        help="the second IMU's noise (default: the first's)")
    parser.add_argument("--second-imu-bias", default=None, metavar="'X Y Z'",
                        help="the second IMU's gyro bias, rad/s")
    parser.add_argument("--vo-outliers", type=float, default=0.0, metavar="SHARE",
                        help="share of visual-odometry rows jumped by 5-20 m")
    parser.add_argument("--wheel-spikes", type=float, default=0.0, metavar="SHARE",
                        help="share of encoder rows whose speed is tripled (a slipping tyre)")
    parser.add_argument("--gnss", type=float, default=0.0, metavar="RATE",
                        help="adds GNSS fixes at RATE Hz")
    parser.add_argument("--gnss-noise", type=float, default=1.0, metavar="SIGMA")
    parser.add_argument("--gnss-bias", default=None, metavar="'SIGMA TAU'")
    parser.add_argument("--gnss-outliers", default=None, metavar="'SHARE MIN MAX'")
    parser.add_argument("--gnss-outages", default=None, metavar="START:LENGTH,...")
    parser.add_argument("--gnss-altitude-wander", type=float, default=0.0, metavar="S")
    parser.add_argument("--gnss-lever", default=None, metavar="'X Y Z'")
    parser.add_argument("--gnss-reported", type=float, default=1.0, metavar="F")
    parser.add_argument("--datum", default=None, metavar="'LAT LON ALT'")
    parser.add_argument("--heading", type=float, default=0.6, metavar="B")
    parser.add_argument("--vo-outage", default=None, metavar="START:LENGTH",
                        help="no visual odometry for LENGTH seconds from START")
    args = parser.parse_args()
    real = Errors(args.accel_noise, args.gyro_noise,
                  parse_numbers(parser, "--gyro-bias", args.gyro_bias),
                  parse_numbers(parser, "--accel-bias", args.accel_bias),
                  parse_numbers(parser, "--bias-walk", args.bias_walk, 2, "0.00001 0.0001", 0.0),
                  args.speed_scale, args.yaw_rate_scale, args.yaw_rate_bias)
    for name, value in (("--accel-noise", args.accel_noise), ("--gyro-noise", args.gyro_noise),
                        ("--speed-scale", args.speed_scale)):
        if not (math.isfinite(value) and value >= 0.0):
            parser.error("%s must be a finite number, zero or more, got %g" % (name, value))
    for name, value in (("--yaw-rate-scale", args.yaw_rate_scale),
                        ("--yaw-rate-bias", args.yaw_rate_bias)):
        if not math.isfinite(value):
            parser.error("%s must be finite, got %g" % (name, value))
    if args.laps < 1:
        parser.error("--laps must be 1 or more, got %d" % args.laps)
    for name, share in (("--vo-outliers", args.vo_outliers), ("--wheel-spikes", args.wheel_spikes)):
        if not 0.0 <= share <= 1.0:
            parser.error("%s must be a share from 0 to 1, got %g" % (name, share))
    second = None
    if args.second_imu is not None:
        noise = parse_numbers(parser, "--second-imu-noise", args.second_imu_noise, 2, "0.05 0.005",
                              0.0) or (args.accel_noise, args.gyro_noise)
        second = SecondImu(parse_numbers(parser, "--second-imu", args.second_imu), noise,
                           parse_numbers(parser, "--second-imu-bias", args.second_imu_bias))
    elif args.second_imu_noise or args.second_imu_bias:
        parser.error("--second-imu-noise and --second-imu-bias need --second-imu")
    outage = None
    if args.vo_outage:
        try:
            outage = tuple(float(v) for v in args.vo_outage.split(":"))
        except ValueError:
            outage = ()
        if len(outage) != 2 or not all(math.isfinite(v) and v >= 0.0 for v in outage):
            parser.error("--vo-outage must be START:LENGTH in seconds, such as 60:30, got %r"
                         % args.vo_outage)
    faults = Faults(args.vo_outliers, args.wheel_spikes, outage)
    gnss = gnss_options(parser, args)
    if args.multi_sensor:
        mount = Mount(parse_numbers(parser, "--imu-mount", args.imu_mount),
                      parse_numbers(parser, "--imu-lever", args.imu_lever),
                      args.imu_frame)
        if not 0.0 <= args.tilt < 0.5:
            parser.error("--tilt must be from 0 up to 0.5 rad, got %g" % args.tilt)
        multi_sensor(args.seed, args.noise_scale, args.out or "data/multi_sensor_drive.csv",
                     mount, args.tilt, real, args.laps, second, faults, gnss)
        return
    if gnss is not None:
        parser.error("--gnss needs --multi-sensor")
    if second or faults.active():
        parser.error("--second-imu, --vo-outliers, --wheel-spikes and --vo-outage need "
                     "--multi-sensor")
    if args.imu_mount or args.imu_lever or args.imu_frame or args.tilt:
        parser.error("--imu-mount, --imu-lever, --imu-frame and --tilt need --multi-sensor")
    if real.changed() or args.laps != 1:
        parser.error("the options of real sensors' errors and --laps need --multi-sensor")
    args.out = args.out or "data/sample_drive.csv"
    rng = random.Random(args.seed)

    speed_noise = SPEED_NOISE * args.noise_scale
    rate_noise = YAW_RATE_NOISE * args.noise_scale
    dt = 1.0 / RATE_HZ
    x = y = yaw = 0.0
    speed = yaw_rate = 0.0
    k = 0
    with open(args.out, "w") as out:
        out.write("sec,nanosec,linear_x,angular_z,x,y,yaw\n")
        for duration, target_speed, target_rate in PLAN:
            for _ in range(int(round(duration * RATE_HZ))):
                ns_total = k * (1_000_000_000 // RATE_HZ)
                sec = START_SEC + ns_total // 1_000_000_000
                nanosec = ns_total % 1_000_000_000
                measured_speed = speed + rng.gauss(0.0, speed_noise) if speed != 0.0 else 0.0
                measured_speed = round(measured_speed / SPEED_QUANTUM) * SPEED_QUANTUM
                measured_rate = yaw_rate + rng.gauss(0.0, rate_noise) if speed != 0.0 else 0.0
                out.write(f"{sec},{nanosec},{measured_speed:.3f},{measured_rate:.6f},"
                          f"{x:.6f},{y:.6f},{math.atan2(math.sin(yaw), math.cos(yaw)):.6f}\n")
                # Advance the truth over the next 20 ms along an exact arc.
                speed = approach(speed, target_speed, MAX_ACCEL * dt)
                yaw_rate = approach(yaw_rate, target_rate if target_speed > 0 else 0.0,
                                    MAX_YAW_ACCEL * dt)
                x, y, yaw = along_arc(x, y, yaw, speed, yaw_rate, dt)
                k += 1


IMU_HZ = 100
VO_HZ = 10
GRAVITY = 9.80665
ENCODER_SCALE = 1.03
ENCODER_YAW_BIAS = 0.02
ACCEL_NOISE = 0.05
GYRO_NOISE = 0.005
VO_POSITION_NOISE = 0.05
VO_ANGLE_NOISE = 0.01
VO_OUTAGES = 4
VO_OUTAGE_S = 2.0
MULTI_HEADER = ("sec,nanosec,sensor,linear_x,angular_z,accel_x,accel_y,accel_z,gyro_x,gyro_y,"
                "gyro_z,vo_x,vo_y,vo_z,vo_roll,vo_pitch,vo_yaw,x,y,yaw\n")


def wrap(a):
    return math.atan2(math.sin(a), math.cos(a))


def parse_numbers(parser, option, text, count=3, example="0 -0.3 0.52", least=None):
    """The `count` numbers of one option's argument (None without it), each at least `least`
    when given; anything else stops with a message naming the option."""
    if text is None:
        return None
    try:
        values = [float(v) for v in text.split()]
    except ValueError:
        values = []
    if len(values) != count or not all(math.isfinite(v) and (least is None or v >= least)
                                       for v in values):
        words = {2: "two", 3: "three"}[count]
        floor = "" if least is None else f", {least:g} or more,"
        parser.error(f"{option} takes {words} numbers{floor} in one argument, such as "
                     f"\"{example}\", got {text!r}")
    return values


def rotation(roll, pitch, yaw):
    """Rz(yaw) Ry(pitch) Rx(roll) as rows."""
    cr, sr, cp, sp, cy, sy = (math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch),
                              math.cos(yaw), math.sin(yaw))
    return [[cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
            [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
            [-sp, cp * sr, cp * cr]]


def apply(m, v):
    return [sum(m[r][c] * v[c] for c in range(3)) for r in range(3)]


def transpose(m):
    return [[m[c][r] for c in range(3)] for r in range(3)]


def matmul(a, b):
    return [[sum(a[r][k] * b[k][c] for k in range(3)) for c in range(3)] for r in range(3)]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def euler(m):
    """Roll, pitch, yaw of a rotation matrix (away from +-90 degrees of pitch)."""
    return [math.atan2(m[2][1], m[2][2]), math.atan2(-m[2][0], math.hypot(m[0][0], m[1][0])),
            math.atan2(m[1][0], m[0][0])]


class Mount:
    """How the IMU sits on the vehicle: its frame's rotation from the base's, and its place."""

    def __init__(self, rpy, lever, frame):
        self.rotation = rotation(*rpy) if rpy else None
        self.lever = lever
        self.frame = frame or ("imu_link" if rpy or lever else None)

    def active(self):
        return self.rotation is not None or self.lever is not None or self.frame is not None


TILT_ROLL_PERIOD = 23.0   # s
TILT_PITCH_PERIOD = 31.0  # s
TILT_ANGLE_NOISE = 0.01   # rad, roll and pitch as the IMU reports them
TILT_YAW_NOISE = 0.05     # rad, a magnetometer's yaw


class Errors:
    """The errors of real sensors: the IMU's noise and wandering biases, the wheels' scales."""

    def __init__(self, accel_noise, gyro_noise, gyro_bias, accel_bias, walk, speed_scale,
                 yaw_rate_scale, yaw_rate_bias):
        self.accel_noise, self.gyro_noise = accel_noise, gyro_noise
        self.gyro_bias = list(gyro_bias) if gyro_bias else [0.0, 0.0, 0.0]
        self.accel_bias = list(accel_bias) if accel_bias else [0.0, 0.0, 0.0]
        self.walk = walk or (0.0, 0.0)
        self.biased = bool(gyro_bias or accel_bias or walk)
        self.speed_scale, self.yaw_rate_scale = speed_scale, yaw_rate_scale
        self.yaw_rate_bias = yaw_rate_bias

    def changed(self):
        return (self.biased or self.accel_noise != ACCEL_NOISE or self.gyro_noise != GYRO_NOISE
                or self.speed_scale != ENCODER_SCALE or self.yaw_rate_scale != 1.0
                or self.yaw_rate_bias != ENCODER_YAW_BIAS)

    def wander(self, rng, dt):
        """Moves the biases on by one step of their random walks."""
        for bias, density in ((self.gyro_bias, self.walk[0]), (self.accel_bias, self.walk[1])):
            if density > 0.0:
                for i in range(3):
                    bias[i] += rng.gauss(0.0, density * math.sqrt(dt))


class SecondImu:
    """A second IMU at the base's origin, rotated by its mount, with its own noise and gyro bias,
    sent as the input imu_rear in the frame imu_rear_link."""

    def __init__(self, rpy, noise, gyro_bias):
        self.rotation = rotation(*rpy)
        self.accel_noise, self.gyro_noise = noise
        self.gyro_bias = list(gyro_bias) if gyro_bias else [0.0, 0.0, 0.0]


class Faults:
    """Outliers and outages: visual-odometry jumps, wheel spikes, and one visual-odometry outage.
    They draw on a generator of their own, so that the drive is otherwise that of the seed."""

    def __init__(self, vo_share, wheel_share, outage):
        self.vo_share, self.wheel_share, self.outage = vo_share, wheel_share, outage

    def active(self):
        return self.vo_share > 0.0 or self.wheel_share > 0.0 or self.outage is not None


class Gnss:
    """A receiver: its errors, and where the drive lies on the earth. Its errors draw on a
    generator of their own, so that the other sensors' readings stay those of the seed."""

    def __init__(self, rate, noise, bias, outliers, outages, wander, lever, reported, datum,
                 heading):
        self.rate, self.noise, self.bias, self.outliers = rate, noise, bias, outliers
        self.outages, self.wander, self.lever, self.reported = outages, wander, lever, reported
        self.datum, self.heading = datum, heading
        self.geod = geodesic()

    def geographic(self, x, y, up=0.0):
        """Latitude, longitude and altitude of the drive's point (x, y, up)."""
        c, s = math.cos(self.heading), math.sin(self.heading)
        east, north = c * x - s * y, s * x + c * y
        g = self.geod.Direct(self.datum[0], self.datum[1],
                             math.degrees(math.atan2(east, north)), math.hypot(east, north))
        return g["lat2"], g["lon2"], self.datum[2] + up


def gnss_options(parser, args):
    """The receiver the GNSS options describe, or None without --gnss."""
    given = [o for o, v in (("--gnss-bias", args.gnss_bias), ("--gnss-outliers", args.gnss_outliers),
                            ("--gnss-outages", args.gnss_outages), ("--gnss-lever", args.gnss_lever),
                            ("--datum", args.datum)) if v]
    if args.gnss <= 0.0:
        if given or args.gnss_altitude_wander or args.gnss_reported != 1.0:
            parser.error("%s need --gnss RATE" % ", ".join(given or ["the GNSS options"]))
        return None
    if not (math.isfinite(args.gnss) and IMU_HZ % round(IMU_HZ / args.gnss) == 0
            and args.gnss <= IMU_HZ):
        parser.error("--gnss must be a rate that divides %d Hz, such as 1, 2, 5 or 10, got %g"
                     % (IMU_HZ, args.gnss))
    for name, value in (("--gnss-noise", args.gnss_noise),
                        ("--gnss-altitude-wander", args.gnss_altitude_wander)):
        if not (math.isfinite(value) and value >= 0.0):
            parser.error("%s must be a finite number, zero or more, got %g" % (name, value))
    if not (math.isfinite(args.gnss_reported) and args.gnss_reported > 0.0):
        parser.error("--gnss-reported must be a positive factor, got %g" % args.gnss_reported)
    bias = parse_numbers(parser, "--gnss-bias", args.gnss_bias, 2, "3 30", 0.0)
    outliers = parse_numbers(parser, "--gnss-outliers", args.gnss_outliers, 3, "0.02 20 50", 0.0)
    if outliers and (outliers[0] > 1.0 or outliers[1] > outliers[2]):
        parser.error("--gnss-outliers is SHARE (0 to 1) MIN MAX (MIN up to MAX), got %r"
                     % args.gnss_outliers)
    outages = []
    for window in (args.gnss_outages or "").split(","):
        if not window:
            continue
        try:
            start, length = (float(v) for v in window.split(":"))
        except ValueError:
            start = length = float("nan")
        if not (math.isfinite(start) and math.isfinite(length) and start >= 0 and length >= 0):
            parser.error("--gnss-outages is START:LENGTH,... in seconds, such as 100:60,300:60, "
                         "got %r" % args.gnss_outages)
        outages.append((start, length))
    datum = parse_numbers(parser, "--datum", args.datum, 3, "48.137 11.575 520") or (
        48.137, 11.575, 520.0)
    if abs(datum[0]) > 89.0 or abs(datum[1]) > 180.0:
        parser.error("--datum is LAT LON ALT in degrees and metres, got %r" % args.datum)
    return Gnss(args.gnss, args.gnss_noise, bias, outliers, outages, args.gnss_altitude_wander,
                parse_numbers(parser, "--gnss-lever", args.gnss_lever), args.gnss_reported,
                datum, args.heading)


def tilt_at(amplitude, t):
    """Roll and pitch of the ground at t, and their rates."""
    wr, wp = 2 * math.pi / TILT_ROLL_PERIOD, 2 * math.pi / TILT_PITCH_PERIOD
    return (amplitude * math.sin(wr * t), amplitude * math.sin(wp * t + 1.0),
            amplitude * wr * math.cos(wr * t), amplitude * wp * math.cos(wp * t + 1.0))


def body_rates(roll, pitch, roll_rate, pitch_rate, yaw_rate):
    """Body angular velocity from the rates of Rz(yaw) Ry(pitch) Rx(roll)."""
    cr, sr, cp, sp = math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch)
    return [roll_rate - yaw_rate * sp,
            pitch_rate * cr + yaw_rate * sr * cp,
            -pitch_rate * sr + yaw_rate * cr * cp]


def multi_sensor(seed, noise_scale, path, mount=Mount(None, None, None), tilt=0.0, real=None,
                 laps=1, second=None, faults=Faults(0.0, 0.0, None), gnss=None):
    real = real or Errors(ACCEL_NOISE, GYRO_NOISE, None, None, None, ENCODER_SCALE, 1.0,
                          ENCODER_YAW_BIAS)
    rng = random.Random(seed)
    # The biases wander on their own generator, so that the other errors stay those of the seed.
    walk_rng = random.Random(seed + 1)
    dt = 1.0 / IMU_HZ
    plan = PLAN * laps
    total = sum(d for d, _, _ in plan)
    # Outages start at random in the middle of the drive and do not overlap.
    outages = []
    while len(outages) < VO_OUTAGES:
        start = rng.uniform(10.0, total - 10.0)
        if all(abs(start - s) > VO_OUTAGE_S + 3.0 for s in outages):
            outages.append(start)
    # Extra columns, each row's cells for them: the IMU's frame; its orientation and the true
    # forward speed over tilted ground.
    header = MULTI_HEADER.rstrip("\n")
    framed = mount.active() or second is not None or (gnss is not None and gnss.lever is not None)
    if framed:
        header += ",frame_id"
    if tilt > 0.0:
        header += ",imu_roll,imu_pitch,imu_yaw,speed"
    if real.biased:
        header += (",gyro_bias_x,gyro_bias_y,gyro_bias_z,accel_bias_x,accel_bias_y,"
                   "accel_bias_z")
    if second is not None:
        header += ",input"
    if gnss is not None:
        header += ",lat,lon,alt,gnss_status,position_cov_type,position_cov,truth_lat,truth_lon"
    second_rng = random.Random(seed + 2)
    fault_rng = random.Random(seed + 3)
    gnss_rng = random.Random(seed + 4)
    outlier_rng = random.Random(seed + 5)
    gnss_bias = [0.0, 0.0]
    gnss_altitude = 0.0
    truth_geo = None

    def extra(sensor, orientation=None, true_speed=0.0, fix_cells=None):
        cells = ""
        if framed:
            frame = (mount.frame or "") if sensor == "imu" else ""
            frame = "gps" if sensor == "navsat" and gnss.lever is not None else frame
            cells += "," + ("imu_rear_link" if sensor == "imu_rear" else frame)
        if tilt > 0.0:
            cells += (",%.6f,%.6f,%.6f" % tuple(orientation) if orientation else ",,,")
            cells += ",%.6f" % true_speed
        if real.biased:
            cells += ",%.6f,%.6f,%.6f,%.6f,%.6f,%.6f" % tuple(real.gyro_bias + real.accel_bias)
        if second is not None:
            cells += ",imu_rear" if sensor == "imu_rear" else ","
        if gnss is not None:
            cells += (fix_cells or ",,,,,,") + (",%.10f,%.10f" % truth_geo[:2] if truth_geo
                                                else ",,")
        return cells

    x = y = yaw = 0.0
    speed = yaw_rate = 0.0
    k = 0
    with open(path, "w") as out:
        out.write(header + "\n")
        for duration, target_speed, target_rate in plan:
            for _ in range(int(round(duration * IMU_HZ))):
                ns_total = k * (1_000_000_000 // IMU_HZ)
                t = ns_total * 1e-9
                stamp = f"{START_SEC + ns_total // 1_000_000_000},{ns_total % 1_000_000_000}"
                truth = f"{x:.6f},{y:.6f},{wrap(yaw):.6f}"
                if gnss is not None:
                    truth_geo = gnss.geographic(x, y)
                next_speed = approach(speed, target_speed, MAX_ACCEL * dt)
                next_rate = approach(yaw_rate, target_rate if target_speed > 0 else 0.0,
                                     MAX_YAW_ACCEL * dt)
                roll, pitch, roll_rate, pitch_rate = tilt_at(tilt, t)
                if k % (IMU_HZ // RATE_HZ) == 0:
                    moving = speed != 0.0
                    v = (speed * real.speed_scale + rng.gauss(0.0, SPEED_NOISE * noise_scale)
                         if moving else 0.0)
                    v = round(v / SPEED_QUANTUM) * SPEED_QUANTUM
                    w = (scaled(real.yaw_rate_scale, yaw_rate) + real.yaw_rate_bias
                         + rng.gauss(0.0, YAW_RATE_NOISE * noise_scale) if moving else 0.0)
                    if faults.wheel_share > 0.0 and fault_rng.random() < faults.wheel_share:
                        v *= 3.0
                    out.write(f"{stamp},encoders,{v:.3f},{w:.6f},,,,,,,,,,,,,{truth}"
                              f"{extra('encoders', None, speed)}\n")
                # Specific force over the next 10 ms: the forward acceleration, the centripetal
                # acceleration of the arc and the reaction to gravity (through the ground's tilt).
                if tilt > 0.0:
                    gravity = [-GRAVITY * math.sin(pitch),
                               GRAVITY * math.sin(roll) * math.cos(pitch),
                               GRAVITY * math.cos(roll) * math.cos(pitch)]
                    g = body_rates(roll, pitch, roll_rate, pitch_rate, yaw_rate)
                else:
                    gravity = [0.0, 0.0, GRAVITY]
                    g = [0.0, 0.0, yaw_rate]
                a = [(next_speed - speed) / dt + gravity[0], speed * yaw_rate + gravity[1],
                     gravity[2]]
                if mount.lever is not None:
                    # The lever arm: tangential and centripetal acceleration of the IMU's place.
                    nr, np_, nrr, npr = tilt_at(tilt, t + dt)
                    g_next = (body_rates(nr, np_, nrr, npr, next_rate) if tilt > 0.0
                              else [0.0, 0.0, next_rate])
                    g_dot = [(n - c) / dt for n, c in zip(g_next, g)]
                    a = [ai + ti + ci for ai, ti, ci in
                         zip(a, cross(g_dot, mount.lever), cross(g, cross(g, mount.lever)))]
                a_true, g_true = list(a), list(g)
                a = [v + rng.gauss(0.0, real.accel_noise) for v in a]
                g = [v + rng.gauss(0.0, real.gyro_noise) for v in g]
                if real.biased:
                    a = [v + b for v, b in zip(a, real.accel_bias)]
                    g = [v + b for v, b in zip(g, real.gyro_bias)]
                orientation = None
                if tilt > 0.0:
                    body = rotation(roll + rng.gauss(0.0, TILT_ANGLE_NOISE),
                                    pitch + rng.gauss(0.0, TILT_ANGLE_NOISE),
                                    wrap(yaw + rng.gauss(0.0, TILT_YAW_NOISE)))
                    orientation = euler(matmul(body, mount.rotation) if mount.rotation else body)
                if mount.rotation is not None:
                    # Into the IMU's own frame.
                    a = apply(transpose(mount.rotation), a)
                    g = apply(transpose(mount.rotation), g)
                out.write(f"{stamp},imu,,,{a[0]:.5f},{a[1]:.5f},{a[2]:.5f},"
                          f"{g[0]:.6f},{g[1]:.6f},{g[2]:.6f},,,,,,,{truth}"
                          f"{extra('imu', orientation, speed)}\n")
                if second is not None:
                    # Half a period later, without truth of its own.
                    a2 = [v + second_rng.gauss(0.0, second.accel_noise) for v in a_true]
                    g2 = [v + b + second_rng.gauss(0.0, second.gyro_noise)
                          for v, b in zip(g_true, second.gyro_bias)]
                    a2 = apply(transpose(second.rotation), a2)
                    g2 = apply(transpose(second.rotation), g2)
                    ns2 = ns_total + 1_000_000_000 // IMU_HZ // 2
                    out.write(f"{START_SEC + ns2 // 1_000_000_000},{ns2 % 1_000_000_000},imu,,,"
                              f"{a2[0]:.5f},{a2[1]:.5f},{a2[2]:.5f},"
                              f"{g2[0]:.6f},{g2[1]:.6f},{g2[2]:.6f},,,,,,,,,"
                              f"{extra('imu_rear', None, speed)}\n")
                in_outage = faults.outage is not None and (
                    faults.outage[0] <= t < faults.outage[0] + faults.outage[1])
                if k % (IMU_HZ // VO_HZ) == 0 and not in_outage and not any(
                        s <= t < s + VO_OUTAGE_S for s in outages):
                    p = [x + rng.gauss(0.0, VO_POSITION_NOISE), y + rng.gauss(0.0, VO_POSITION_NOISE),
                         rng.gauss(0.0, VO_POSITION_NOISE)]
                    if faults.vo_share > 0.0 and fault_rng.random() < faults.vo_share:
                        size = fault_rng.uniform(5.0, 20.0)
                        bearing = fault_rng.uniform(-math.pi, math.pi)
                        p[0] += size * math.cos(bearing)
                        p[1] += size * math.sin(bearing)
                    e = [roll + rng.gauss(0.0, VO_ANGLE_NOISE), pitch + rng.gauss(0.0, VO_ANGLE_NOISE),
                         wrap(yaw + rng.gauss(0.0, VO_ANGLE_NOISE))]
                    out.write(f"{stamp},vo,,,,,,,,,{p[0]:.5f},{p[1]:.5f},{p[2]:.5f},"
                              f"{e[0]:.6f},{e[1]:.6f},{e[2]:.6f},{truth}{extra('vo', None, speed)}\n")
                if gnss is not None:
                    # The receiver's slow errors move on at every step; a fix goes out at its rate.
                    if gnss.bias:
                        a_gm = math.exp(-dt / gnss.bias[1])
                        gnss_bias = [b * a_gm + gnss_rng.gauss(0.0, gnss.bias[0] * math.sqrt(
                            1.0 - a_gm * a_gm)) for b in gnss_bias]
                    gnss_altitude += gnss_rng.gauss(0.0, gnss.wander * math.sqrt(dt))
                    if k % round(IMU_HZ / gnss.rate) == 0:
                        out.write(f"{stamp},navsat," + "," * 14 + f"{truth}"
                                  + extra("navsat", None, speed,
                                          fix_row(gnss, gnss_rng, outlier_rng, x, y, yaw, t,
                                                  gnss_bias, gnss_altitude)) + "\n")
                # Advance the truth over the next 10 ms along an exact arc (its ground projection
                # over tilted ground).
                speed, yaw_rate = next_speed, next_rate
                x, y, yaw = along_arc(x, y, yaw, speed * math.cos(pitch), yaw_rate, dt)
                real.wander(walk_rng, dt)
                k += 1


def fix_row(gnss, rng, outlier_rng, x, y, yaw, t, bias, altitude):
    """The cells of one fix: lat, lon, alt, status, covariance type and covariance. Outliers draw
    on their own generator, so that a drive with them has the same noise as one without."""
    lever = gnss.lever or (0.0, 0.0, 0.0)
    c, s = math.cos(yaw), math.sin(yaw)
    ax, ay = x + c * lever[0] - s * lever[1], y + s * lever[0] + c * lever[1]
    # Errors in the map's east and north: noise, bias, and now and then an outlier.
    east = rng.gauss(0.0, gnss.noise) + bias[0]
    north = rng.gauss(0.0, gnss.noise) + bias[1]
    if gnss.outliers and outlier_rng.random() < gnss.outliers[0]:
        size = outlier_rng.uniform(gnss.outliers[1], gnss.outliers[2])
        bearing = outlier_rng.uniform(-math.pi, math.pi)
        east += size * math.cos(bearing)
        north += size * math.sin(bearing)
    # The drive's frame is turned by the heading: its error back into it.
    ch, sh = math.cos(gnss.heading), math.sin(gnss.heading)
    ax += ch * east + sh * north
    ay += -sh * east + ch * north
    up = lever[2] + altitude + rng.gauss(0.0, 2.0 * gnss.noise)
    # In an outage the receiver has no fix (its errors are drawn all the same, so that the rest
    # of the drive's fixes are those of the drive without outages).
    if any(start <= t < start + length for start, length in gnss.outages):
        return ",0,0,0,-1,0,"
    lat, lon, alt = gnss.geographic(ax, ay, up)
    sd = max(gnss.noise, 1e-3) / gnss.reported
    return (",%.10f,%.10f,%.4f,0,1,%.6g 0 0 0 %.6g 0 0 0 %.6g"
            % (lat, lon, alt, sd * sd, sd * sd, 4.0 * sd * sd))


def scaled(scale, value):
    """scale * value, and value itself at a scale of 1 so that its digits are kept exactly."""
    return value if scale == 1.0 else scale * value


if __name__ == "__main__":
    main()
