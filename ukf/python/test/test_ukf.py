"""The Python module against the C++ library: the same numbers, bit for bit, and the same errors."""
import json
import math
import os
import subprocess

import numpy as np
import pytest

import ukf

DATA = os.environ.get("UKF_TEST_DATA_DIR", os.path.join(os.path.dirname(__file__), "../../test/data"))
BENCH = os.environ.get("UKF_BENCH_CONFIG_DIR", os.path.join(os.path.dirname(__file__), "../../bench/configs"))
REPLAY = os.environ.get("UKF_REPLAY")

GOLDEN = [
    os.path.join(BENCH, "vehicle.json"),
    os.path.join(BENCH, "point_mass_3d_orientation.json"),
    os.path.join(BENCH, "angle_axis_vo.json"),
    os.path.join(DATA, "point_mass_2d.json"),
    os.path.join(DATA, "angle_axis_vo.json"),
    os.path.join(DATA, "vehicle_all_sensors.json"),
]


def wrap(a):
    return math.atan2(math.sin(a), math.cos(a))


def reading(name, size, k):
    """The golden cases' readings: smooth signals, angles crossing +-pi."""
    s = 0.05 * k
    v = [0.3 * math.sin(s + 0.7 * j) + 0.05 * j for j in range(size)]
    if name == "encoders":
        v = [1.2 + 0.3 * math.sin(s), 0.25 * math.sin(0.4 * s)]
    elif name == "compass":
        v[size - 1] = wrap(2.8 + 0.05 * k)
    elif name == "vo":
        v[0], v[1], v[5] = 8.0 * math.sin(0.2 * s), 8.0 * (1.0 - math.cos(0.2 * s)), wrap(2.8 + 0.05 * k)
    elif name in ("gps", "position_fix"):
        v[0], v[1] = 8.0 * math.sin(0.2 * s), 8.0 * (1.0 - math.cos(0.2 * s))
    return v


def golden_inputs(config):
    """250 updates: every seventh a pure prediction, the sensors on two updates out of three, every
    eleventh with its noise doubled, update 60 at the time of update 59."""
    sensors = config["measurement"]["sensors"]
    lines, t = [], 0.0
    for k in range(250):
        if k != 60:
            t = 1000.0 + 0.02 * k + 0.013 * (k // 13)
        line = {"t": t, "sensors": {}}
        if k % 7 != 3:
            for i, s in enumerate(sensors):
                if len(sensors) > 1 and (k + i) % 3 == 0:
                    continue
                line["sensors"][s["name"]] = reading(s["name"], s["size"], k)
                if k % 11 == 5:
                    noise = np.array(s["noise"], dtype=float)
                    noise = np.diag(noise) if noise.ndim == 1 else noise
                    line.setdefault("noise", {})[s["name"]] = (2.0 * noise).tolist()
        lines.append(line)
    return lines


@pytest.mark.skipif(REPLAY is None, reason="UKF_REPLAY names the C++ ukf_replay")
@pytest.mark.parametrize("path", GOLDEN, ids=os.path.basename)
def test_the_python_filter_is_the_cpp_filter_bit_for_bit(path, tmp_path):
    with open(path) as f:
        config = json.load(f)
    lines = golden_inputs(config)
    measurements = tmp_path / "in.jsonl"
    measurements.write_text("".join(json.dumps(line) + "\n" for line in lines))
    out = subprocess.run([REPLAY, path, str(measurements)], check=True, capture_output=True, text=True)
    expected = [json.loads(line) for line in out.stdout.splitlines()]
    assert len(expected) == len(lines)

    filt = ukf.Filter(path)
    z = filt.empty_measurement()
    for line, cpp in zip(lines, expected):
        z = filt.empty_measurement()
        for name, values in line["sensors"].items():
            noise = line.get("noise", {}).get(name)
            z.populate(name, np.array(values), None if noise is None else np.array(noise))
        filt.update(z, line["t"])
        assert filt.x.tolist() == cpp["state"]
        assert filt.P.tolist() == cpp["covariance"]


def planar():
    return ukf.Filter(os.path.join(DATA, "point_mass_2d.json"))


def test_errors_carry_the_librarys_messages_and_their_hints(tmp_path):
    z = planar().empty_measurement()
    with pytest.raises(ukf.Error) as caught:
        z.populate("position_fx", [1.0, 2.0])
    assert str(caught.value) == "Sensor not found: position_fx"
    assert caught.value.hint == 'did you mean "position_fix"?'
    assert isinstance(caught.value, RuntimeError)

    with open(os.path.join(DATA, "point_mass_2d.json")) as f:
        config = json.load(f)
    config["initial_covariance"] = [[1.0, 0.0], [0.0, 1.0]]
    with pytest.raises(ukf.Error) as caught:
        ukf.Filter.from_json(json.dumps(config))
    assert str(caught.value) == "Invalid config: Covariance matrix size does not match state vector size"
    assert caught.value.hint == '"initial_covariance" has 2 rows of 2, the state has 4 entries (the sizes of its fields summed)'

    filt = planar()
    filt.update(filt.empty_measurement(), 10.0)
    with pytest.raises(ValueError, match=r"^Filter::update: the time 9 s \(filter time -1 s\) is earlier"):
        filt.update(filt.empty_measurement(), 9.0)
    with pytest.raises(RuntimeError, match="^Could not open filter config file: " + str(tmp_path)):
        ukf.Filter(str(tmp_path / "missing.json"))
    smoother = ukf.Smoother(os.path.join(DATA, "point_mass_2d.json"))
    with pytest.raises(IndexError, match=r"^Smoother: no update 0 \(0 recorded\)$"):
        smoother.smoothed(0)


def test_fields_steps_and_the_smoother_from_python():
    smoother = ukf.Smoother(os.path.join(DATA, "point_mass_2d.json"))
    rng = np.random.default_rng(1)
    for k in range(100):
        z = smoother.filter.empty_measurement()
        t = 0.1 * k
        z.populate("position_fix", np.array([t, 0.0]) + 0.5 * rng.standard_normal(2))
        smoother.update(z, t)
    assert smoother.filter.state.fields == ["Position2D", "Velocity2D"]
    assert smoother.filter.state["Velocity2D"].shape == (2,)
    step = smoother.filter.last_step()
    assert step.priori_covar.shape == (4, 4) and step.sensors[0].sensor == "position_fix"
    assert step.nis == pytest.approx(smoother.filter.last_nis)

    smoother.smooth()
    times, states, covars = smoother.smoothed_arrays()
    _, filtered, _ = smoother.filtered_arrays()
    assert times.shape == (100,) and states.shape == (100, 4) and covars.shape == (100, 4, 4)
    np.testing.assert_array_equal(states[-1], filtered[-1])
    truth = np.stack([0.1 * np.arange(100), np.zeros(100)], axis=1)
    smoothed_error = np.sqrt(np.mean(np.sum((states[20:, :2] - truth[20:]) ** 2, axis=1)))
    filtered_error = np.sqrt(np.mean(np.sum((filtered[20:, :2] - truth[20:]) ** 2, axis=1)))
    assert smoothed_error < filtered_error
    t, x, p = smoother.smoothed(50)
    assert t == pytest.approx(5.0) and np.array_equal(x, states[50]) and np.array_equal(p, covars[50])
    assert smoother.smooth(lag=1.0) == 89
