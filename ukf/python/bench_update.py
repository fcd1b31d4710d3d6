#!/usr/bin/env python3
"""What a call of Filter.update from Python costs beyond the same update in C++.

    PYTHONPATH=build/ukf/python python3 ukf/python/bench_update.py [CONFIG SENSOR]

The vehicle of the benchmark (ukf/bench/configs/vehicle.json, its wheel readings) by default.
Both loops update one filter with one measurement at 50 Hz of filter time; each figure is the
median of seven runs of 20000 updates, interleaved.
"""
import os
import statistics
import sys
import time

import numpy as np

import ukf

here = os.path.dirname(os.path.abspath(__file__))
config = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../bench/configs/vehicle.json")
sensor = sys.argv[2] if len(sys.argv) > 2 else "encoders"
count = 20000

filt = ukf.Filter(config)
z = filt.empty_measurement()
z.populate(sensor, np.full(z.sensor_size(sensor), 0.1))
update = filt.update
t = 0.0
python, cpp = [], []
for _ in range(7):
    start = time.perf_counter()
    for k in range(count):
        update(z, t)
        t += 0.02
    python.append((time.perf_counter() - start) / count * 1e6)
    start = time.perf_counter()
    ukf._update_loop(filt, z, t, 0.02, count)
    cpp.append((time.perf_counter() - start) / count * 1e6)
    t += 0.02 * count
p, c = statistics.median(python), statistics.median(cpp)
print(f"update from Python {p:.2f} us, from C++ {c:.2f} us: {p - c:.2f} us more per call")
