#!/usr/bin/env python3
"""Checks localisation_tune: it finds a generated drive's known noise, keeps the configuration's
keys in their order, and names what is wrong with bad input.

    tune_check.py TUNE GENERATOR FUSION_CONFIG [--quick]

TUNE is the localisation_tune executable, GENERATOR data/generate_drive.py and FUSION_CONFIG the
package's fusion configuration. --quick (for the sanitized build, ten times slower) tunes the
known drive with a twelfth of the budget and leaves its figures unchecked; every other check
runs. Exit status 0 when every check passes.
"""

import json
import math
import os
import subprocess
import sys
import tempfile

# The generated drive's noise: the IMU's (set below) and the encoders' speed (the generator's).
ACCEL, GYRO, SPEED = 0.4, 0.02, 0.03


def run(args, expect_ok=True):
    done = subprocess.run(args, capture_output=True, text=True)
    if (done.returncode == 0) != expect_ok:
        sys.exit("unexpected exit %d from %s\n%s%s" % (done.returncode, " ".join(args),
                                                       done.stdout, done.stderr))
    return done


def expect_error(args, text):
    done = run(args, expect_ok=False)
    if text not in done.stderr:
        sys.exit("expected %r in the error of %s, got:\n%s" % (text, " ".join(args), done.stderr))


def main():
    tune, generator, fusion = sys.argv[1:4]
    quick = "--quick" in sys.argv[4:]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        drive = os.path.join(work, "known.csv")
        subprocess.run([sys.executable, generator, "--multi-sensor", "--seed", "3", "--accel-noise",
                        str(ACCEL), "--gyro-noise", str(GYRO), "--out", drive], check=True)
        tuned = os.path.join(work, "tuned.json")
        done = run([tune, drive, "--config", fusion, "--sensors", "encoders,imu", "-o", tuned,
                    "--budget", "100000" if quick else "1200000"])
        print(done.stdout)
        with open(fusion) as f:
            before = json.load(f)
        with open(tuned) as f:
            after = json.load(f)
        noise = {s["name"]: [math.sqrt(s["noise"][i][i]) for i in range(s["size"])]
                 for s in after["measurement"]["sensors"]}
        expected = {("imu", i): v for i, v in enumerate([ACCEL] * 3 + [GYRO] * 3)}
        expected[("encoders", 0)] = SPEED
        for (sensor, i), truth in expected.items():
            if quick:
                break
            found = noise[sensor][i]
            ok = abs(found - truth) <= 0.2 * truth
            print("%s[%d]: %.4g, known %.4g%s" % (sensor, i, found, truth, "" if ok else "  MISSED"))
            if not ok:
                failures.append("%s[%d]" % (sensor, i))
        # Only numbers change: every key stays, in its order.
        def keys(value, path=""):
            if isinstance(value, dict):
                return [path + "/" + k for k in value] + sum(
                    (keys(v, path + "/" + k) for k, v in value.items()), [])
            if isinstance(value, list):
                return sum((keys(v, "%s/%d" % (path, i)) for i, v in enumerate(value)), [])
            return []
        if keys(before) != keys(after):
            failures.append("the tuned configuration's keys differ from the original's")

        # Bad input is named.
        expect_error([tune, drive, "--config", fusion, "--sensors", "gps"], "--sensors gps")
        expect_error([tune, drive, "--config", fusion, "--sensors", "encoders", "--tune", "gsp"],
                     'no sensor "gsp" took part in the replay (those that did: encoders)')
        frozen = dict(before)
        frozen["measurement"] = {"sensors": [
            dict(s, noise=[[0.0] * s["size"]] * s["size"]) if s["name"] == "encoders" else s
            for s in before["measurement"]["sensors"]]}
        frozen_path = os.path.join(work, "frozen.json")
        with open(frozen_path, "w") as f:
            json.dump(frozen, f)
        expect_error([tune, drive, "--config", frozen_path, "--sensors", "encoders,imu",
                      "--tune", "encoders", "--no-process"], "nothing to tune in " + frozen_path)
        broken = dict(before, filter={"alpha": 1.0})
        broken_path = os.path.join(work, "broken.json")
        with open(broken_path, "w") as f:
            json.dump(broken, f)
        expect_error([tune, drive, "--config", broken_path],
                     "the filter cannot run on " + drive + " with " + broken_path)
        expect_error([tune, drive, "--config", os.path.join(work, "missing.json")],
                     "cannot read " + os.path.join(work, "missing.json"))
        # An IMU mounted a quarter turn round: without its transform none of its messages reaches
        # the filter, and the tuner says so rather than reporting success; with it, it tunes.
        rotated = os.path.join(work, "rotated.csv")
        subprocess.run([sys.executable, generator, "--multi-sensor", "--seed", "3",
                        "--imu-mount", "0 0 1.5707963267948966", "--out", rotated], check=True)
        expect_error([tune, rotated, "--config", fusion, "--sensors", "encoders,imu",
                      "--budget", "100000", "-o", tuned],
                     'input "imu_topic": none of its 15000 messages reached the filter (15000 '
                     'dropped, 15000 of them for want of a transform')
        run([tune, rotated, "--config", fusion, "--sensors", "encoders,imu", "--budget", "100000",
             "-o", tuned, "--static-tf", "odom_base_link imu_link 0 0 0 0 0 1.5707963267948966"])
        # Fixes whose altitude is left out (the GNSS configuration's default): the NIS expected of
        # the sensor counts the two entries it measures, and the altitude's noise, which no
        # reading measured, stays as configured.
        gnss_drive = os.path.join(work, "gnss.csv")
        gnss_config = os.path.join(os.path.dirname(fusion), "localisation_gnss_config.json")
        subprocess.run([sys.executable, generator, "--multi-sensor", "--laps", "1", "--gnss", "2",
                        "--out", gnss_drive], check=True, capture_output=True)
        done = run([tune, gnss_drive, "--config", gnss_config, "--sensors", "encoders,imu,navsat",
                    "--budget", "100000", "-o", tuned])
        lines = done.stdout.splitlines()
        at = next((i for i, line in enumerate(lines) if line.startswith("  gnss:")), None)
        if at is None or not lines[at + 1].endswith("(expected 2)"):
            failures.append("the fixes' expected NIS is not over their two measured entries:\n" +
                            done.stdout)
        with open(gnss_config) as f:
            configured = [s for s in json.load(f)["measurement"]["sensors"] if s["name"] == "gnss"]
        with open(tuned) as f:
            found = [s for s in json.load(f)["measurement"]["sensors"] if s["name"] == "gnss"]
        if found[0]["noise"][2][2] != configured[0]["noise"][2][2]:
            failures.append("the altitude's noise moved though no fix measured it")
    if failures:
        sys.exit("missed: " + ", ".join(failures))
    print("every check passed")


if __name__ == "__main__":
    main()
