"""bench_python: patchbay.onsets on a 10-minute array next to `patchbay
onsets` on the same recording as a file, in seconds of audio per second of
wall time (medians of three), and two threads analysing it at once.

usage: bench_module.py BUILD_DIR"""
import os
import statistics
import subprocess
import sys
import threading
import time
import wave

import numpy as np

build = sys.argv[1]
sys.path.insert(0, os.path.join(build, "python"))
import patchbay  # noqa: E402

seconds = 600
work = os.path.join(build, "bench-tmp")
os.makedirs(work, exist_ok=True)
# The same recording as scripts/bench-table.py times `patchbay peaks` on.
path = os.path.join(work, "groove-10min.wav")
if not os.path.exists(path):
    subprocess.run([os.path.join(build, "bin", "pb-drumkit"), "--seconds", str(seconds),
                    path + ".part.wav"], check=True, capture_output=True)
    os.rename(path + ".part.wav", path)
with wave.open(path) as w:
    sr = w.getframerate()
    x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
patchbay.onsets(x[: sr * 5], sr)  # loads the plug-in and measures the latency once


def median_rate(f, runs=3):
    walls = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        walls.append(time.perf_counter() - t)
    return seconds / statistics.median(walls)


module = median_rate(lambda: patchbay.onsets(x, sr))
command = median_rate(lambda: subprocess.run(
    [os.path.join(build, "bin", "patchbay"), "onsets", "-q", path], check=True, capture_output=True))


def two_threads():
    threads = [threading.Thread(target=patchbay.onsets, args=(x, sr)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


both = 2 * median_rate(two_threads)
print(f"uptime: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
print(f"patchbay.onsets, 10-minute array:             x_realtime {module:7.0f}")
print(f"patchbay onsets -q, the same as a file:       x_realtime {command:7.0f}")
print(f"patchbay.onsets in two threads at once (sum): x_realtime {both:7.0f}")
