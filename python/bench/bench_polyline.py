"""A polyline of 10^6 vertices through File.polyline against the same
vertices through the C calls (kzv_bench_polyline_c), into the same kind of
file; prints the best of several runs of each, their ratio (the target is
1.25 at most) and whether the two files hold the same bytes.

    /usr/bin/python3 python/bench/bench_polyline.py build/release
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
sys.path.insert(0, os.path.join(BUILD, "python"))
import kzvwriter  # noqa: E402

N = 1_000_000
RUNS = 7


def main():
    rng = np.random.default_rng(0)
    xy = np.cumsum(rng.normal(size=(N, 2)), axis=0)
    lo, hi = xy.min(axis=0) - 1, xy.max(axis=0) + 1
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "xy.f64")
        xy.tofile(src)
        c_out = os.path.join(tmp, "c.kzv")
        run = subprocess.run([os.path.join(BUILD, "python", "kzv_bench_polyline_c"), src, c_out,
                              repr(lo[0]), repr(lo[1]), repr(hi[0]), repr(hi[1]), str(RUNS)],
                             capture_output=True, text=True, check=True)
        c_best = float(run.stdout)
        py_out = os.path.join(tmp, "py.kzv")
        best = float("inf")
        with kzvwriter.File(py_out, world=(lo[0], lo[1], hi[0], hi[1]), compress=False) as f:
            f.begin_layer("a")
            for _ in range(RUNS):
                t0 = time.perf_counter()
                f.polyline(xy)
                best = min(best, time.perf_counter() - t0)
        with open(c_out, "rb") as a, open(py_out, "rb") as b:
            same = a.read() == b.read()
    print(f"polyline of {N} vertices: C calls {c_best * 1e3:.2f} ms, File.polyline {best * 1e3:.2f} ms, "
          f"ratio {best / c_best:.3f} (target <= 1.25); same bytes: {same}")


if __name__ == "__main__":
    main()
