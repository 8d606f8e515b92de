"""savefig to KZV against matplotlib's svg and pdf backends: the bytes and
the best time of each, on the figures of the gallery tests and on a
scatter of 10^5 points (which must come out smaller and be written faster
as KZV than as either of the others).

    /usr/bin/python3 python/bench/bench_savefig.py build/release
"""

import io
import os
import sys
import time

import numpy as np

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(BUILD, "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import kzvwriter.mpl  # noqa: E402,F401
import test_gallery  # noqa: E402

RUNS = 3


def scatter_1e5():
    rng = np.random.default_rng(0)
    fig = plt.figure(figsize=(6, 4), dpi=100)
    ax = fig.add_subplot()
    xy = rng.normal(size=(100_000, 2))
    ax.scatter(xy[:, 0], xy[:, 1], s=2)
    return fig


def measure(fig, fmt):
    best, size = float("inf"), 0
    for _ in range(RUNS):
        buf = io.BytesIO()
        t0 = time.perf_counter()
        fig.savefig(buf, format=fmt)
        best = min(best, time.perf_counter() - t0)
        size = len(buf.getvalue())
    return size, best


def main():
    figures = [(f.__name__, f) for f in test_gallery.GALLERY] + [("scatter_1e5", scatter_1e5)]
    print(f"{'figure':<22}" + "".join(f"{fmt + ' bytes':>12}{fmt + ' ms':>9}" for fmt in ("kzv", "svg", "pdf")))
    verdict = None
    for name, make in figures:
        fig = make()
        row = {fmt: measure(fig, fmt) for fmt in ("kzv", "svg", "pdf")}
        plt.close(fig)
        print(f"{name:<22}" + "".join(f"{row[f][0]:>12}{row[f][1] * 1e3:>9.1f}" for f in ("kzv", "svg", "pdf")))
        if name == "scatter_1e5":
            k, s, p = row["kzv"], row["svg"], row["pdf"]
            verdict = k[0] < min(s[0], p[0]) and k[1] < min(s[1], p[1])
    print(f"scatter of 10^5 points smaller and faster as KZV than as svg and pdf: {verdict}")


if __name__ == "__main__":
    main()
