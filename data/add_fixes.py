#!/usr/bin/env python3
"""Adds generated GNSS fixes to a real drive, so that a real robot's wheels and IMU can be tried
with GNSS: fixes at --rate Hz of a path (a replay's odometry CSV of the same drive: stamp, x, y,
..., such as localisation_replay writes), with white noise of --sigma metres and a Gauss-Markov
bias (--bias 'SIGMA TAU'), laid about the generator's datum with the path's x axis at the bearing
--heading. Every row gets the path as its truth (x, y, yaw, truth_lat, truth_lon), so that the
replay reports the georeferenced error against it.

    localisation_replay data/jackal_drive.csv --sensors encoders,imu \\
        --config localization_pkg/config/localisation_real_robot_config.json \\
        --csv jackal_path.csv --ros-args -p base_link_frame:=base_link -p message_covariance:=ignore
    data/add_fixes.py data/jackal_drive.csv jackal_path.csv jackal_fixes.csv --seed 1
    localisation_replay jackal_fixes.csv --sensors encoders,imu,navsat \\
        --config localization_pkg/config/localisation_gnss_config.json \\
        [--arrival-delay navsat:0.3] --ros-args -p base_link_frame:=base_link \\
        -p message_covariance:=ignore -p history_length:=1.0
"""

import argparse
import bisect
import csv
import math
import random

from geographiclib.geodesic import Geodesic

DATUM = (48.137, 11.575, 520.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("drive")
    parser.add_argument("path")
    parser.add_argument("out")
    parser.add_argument("--rate", type=float, default=5.0, metavar="HZ")
    parser.add_argument("--sigma", type=float, default=1.0, metavar="M")
    parser.add_argument("--bias", default="0.5 30", metavar="'SIGMA TAU'")
    parser.add_argument("--heading", type=float, default=0.6, metavar="RAD")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    bias_sigma, tau = (float(v) for v in args.bias.split())
    if not (args.rate > 0 and args.sigma >= 0 and bias_sigma >= 0 and tau > 0):
        parser.error("--rate and --bias's TAU must be positive, --sigma and SIGMA zero or more")
    random.seed(args.seed)
    geod = Geodesic.WGS84
    with open(args.path, encoding="utf-8") as f:
        path = [(float(r["stamp"]), float(r["x"]), float(r["y"]), float(r["yaw"]))
                for r in csv.DictReader(f)]
    if not path:
        parser.error(f"{args.path}: no estimates")
    times = [p[0] for p in path]

    def at(t):
        i = min(max(bisect.bisect_left(times, t), 1), len(path) - 1)
        a, b = path[i - 1], path[i]
        w = 0.0 if b[0] == a[0] else min(max((t - a[0]) / (b[0] - a[0]), 0.0), 1.0)
        return a[1] + w * (b[1] - a[1]), a[2] + w * (b[2] - a[2]), b[3]

    def geographic(x, y):
        c, s = math.cos(args.heading), math.sin(args.heading)
        east, north = c * x - s * y, s * x + c * y
        g = geod.Direct(DATUM[0], DATUM[1], math.degrees(math.atan2(east, north)),
                        math.hypot(east, north))
        return "%.10f" % g["lat2"], "%.10f" % g["lon2"]

    with open(args.drive, encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    fields = list(rows[0].keys()) + [
        k for k in ("x", "y", "yaw", "lat", "lon", "alt", "gnss_status", "position_cov_type",
                    "position_cov", "truth_lat", "truth_lon") if k not in rows[0]]
    out, bias, next_fix = [], [0.0, 0.0], times[0]
    keep = math.exp(-1.0 / args.rate / tau)
    for row in rows:
        t = int(row["sec"]) + int(row["nanosec"]) * 1e-9
        while next_fix <= t and next_fix <= times[-1]:
            x, y, yaw = at(next_fix)
            bias = [keep * b + math.sqrt(1 - keep * keep) * bias_sigma * random.gauss(0, 1)
                    for b in bias]
            lat, lon = geographic(x + bias[0] + random.gauss(0, args.sigma),
                                  y + bias[1] + random.gauss(0, args.sigma))
            sec = math.floor(next_fix + 1e-12)
            fix = {k: "" for k in fields}
            variance = args.sigma ** 2 + bias_sigma ** 2
            fix.update(sec=str(sec), nanosec=str(round((next_fix - sec) * 1e9)), sensor="navsat",
                       lat=lat, lon=lon, alt="%.1f" % DATUM[2], gnss_status="0",
                       position_cov_type="2",
                       position_cov="%g 0 0 0 %g 0 0 0 4" % (variance, variance),
                       x="%.6f" % x, y="%.6f" % y, yaw="%.6f" % yaw)
            fix["truth_lat"], fix["truth_lon"] = geographic(x, y)
            out.append(fix)
            next_fix = round(next_fix + 1.0 / args.rate, 9)
        x, y, yaw = at(t)
        row = dict(row, x="%.6f" % x, y="%.6f" % y, yaw="%.6f" % yaw)
        row["truth_lat"], row["truth_lon"] = geographic(x, y)
        out.append(row)
    with open(args.out, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=fields, restval="")
        writer.writeheader()
        writer.writerows(out)
    print(f"wrote {args.out}: {len(rows)} rows and {len(out) - len(rows)} fixes")


if __name__ == "__main__":
    main()
