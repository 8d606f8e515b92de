"""savefig to KZV against matplotlib's svg, pdf and Agg (png) backends on a
set of gallery-like figures, in one run: the median time of each format
over REPEATS saves of each figure (the formats taken in turn, so that a
change of the machine's load touches all of them alike), the bytes, and the
ratios KZV/svg and KZV/pdf, with their median over the figures.

    /usr/bin/python3 python/bench/bench_gallery.py [PACKAGE_DIR] [--repeats N] [--only NAME,...] [--floor]

PACKAGE_DIR holds the package kzvwriter (by default build/release/python).
The targets: KZV at most 0.8 times svg's time at the median, at most 1.5
times svg's and 1.5 times pdf's on every figure. With --floor, the column
"mpl ms" is the time of a KZV save whose renderer draws nothing: what
matplotlib itself spends on the figure (layout, ticks, texts measured),
which no backend saves.
"""

import argparse
import io
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FORMATS = ("kzv", "svg", "pdf", "png")


def _figure(plt, w=6.4, h=4.8):
    return plt.figure(figsize=(w, h), dpi=100)


def figures(plt):
    """(name, function making the figure) of each figure of the benchmark."""
    import matplotlib.tri as mtri

    rng = np.random.default_rng(0)

    def lines():
        fig = _figure(plt)
        ax = fig.add_subplot()
        x = np.linspace(0, 10, 500)
        for k in range(12):
            ax.plot(x, np.sin(x + k / 2) + k / 4, label=f"line {k}")
        ax.plot(x[::10], np.cos(x[::10]), "o--", markerfacecolor="none")
        ax.legend(ncol=3, fontsize=7)
        ax.grid(True)
        return fig

    def scatter():
        fig = _figure(plt)
        ax = fig.add_subplot()
        xy = rng.normal(size=(5000, 2))
        ax.scatter(xy[:, 0], xy[:, 1], c=np.hypot(xy[:, 0], xy[:, 1]), s=rng.uniform(2, 30, 5000),
                   cmap="viridis", alpha=0.7)
        return fig

    def scatter_1e5():
        fig = _figure(plt)
        ax = fig.add_subplot()
        xy = rng.normal(size=(100_000, 2))
        ax.scatter(xy[:, 0], xy[:, 1], s=2)
        return fig

    def hexbin():
        fig = _figure(plt)
        ax = fig.add_subplot()
        xy = rng.normal(size=(100_000, 2))
        hb = ax.hexbin(xy[:, 0], xy[:, 1], gridsize=50, cmap="inferno")
        fig.colorbar(hb, ax=ax)
        return fig

    def polar_mesh():
        # 9,000 cells under the polar axes' round clip path.
        fig = _figure(plt)
        ax = fig.add_subplot(projection="polar")
        ax.grid(False)
        theta = np.linspace(0, 2 * np.pi, 181)
        r = np.linspace(0, 1, 51)
        t, rr = np.meshgrid(theta, r)
        ax.pcolormesh(t, rr, np.sin(3 * t[:-1, :-1]) * rr[:-1, :-1], shading="flat", cmap="RdBu")
        return fig

    def polar_lines():
        fig = _figure(plt)
        ax = fig.add_subplot(projection="polar")
        theta = np.linspace(0, 8 * np.pi, 2000)
        ax.plot(theta, theta / 8, lw=1)
        ax.scatter(rng.uniform(0, 2 * np.pi, 300), rng.uniform(0, 3, 300), s=10, c="C1")
        return fig

    def pcolormesh():
        fig = _figure(plt)
        ax = fig.add_subplot()
        z = rng.normal(size=(120, 160)).cumsum(axis=0)
        m = ax.pcolormesh(z, cmap="magma")
        fig.colorbar(m, ax=ax)
        return fig

    def contour():
        # A rough field: many small rings (about 56,000 vertices of rings).
        fig = _figure(plt)
        ax = fig.add_subplot()
        x, y = np.meshgrid(np.linspace(-3, 3, 400), np.linspace(-3, 3, 400))
        z = np.sin(5 * x) * np.cos(5 * y) + 0.3 * rng.normal(size=x.shape)
        ax.contour(x, y, z, levels=12, linewidths=0.5)
        return fig

    def contourf():
        fig = _figure(plt)
        ax = fig.add_subplot()
        x, y = np.meshgrid(np.linspace(-3, 3, 300), np.linspace(-3, 3, 300))
        z = np.exp(-(x ** 2 + y ** 2) / 2) * np.sin(3 * x) + 0.05 * rng.normal(size=x.shape)
        cs = ax.contourf(x, y, z, levels=15, cmap="viridis")
        ax.contour(cs, colors="k", linewidths=0.3)
        fig.colorbar(cs, ax=ax)
        return fig

    def streamplot():
        fig = _figure(plt)
        ax = fig.add_subplot()
        y, x = np.mgrid[-3:3:200j, -3:3:200j]
        u = -1 - x ** 2 + y
        v = 1 + x - y ** 2
        ax.streamplot(x, y, u, v, density=4, color=np.hypot(u, v), cmap="autumn", linewidth=0.8)
        return fig

    def imshow():
        fig = _figure(plt)
        ax = fig.add_subplot()
        im = ax.imshow(rng.normal(size=(300, 400)).cumsum(axis=1), cmap="gray", interpolation="nearest")
        fig.colorbar(im, ax=ax)
        return fig

    def bars():
        fig = _figure(plt)
        ax = fig.add_subplot()
        g = np.arange(30)
        for k in range(3):
            ax.bar(g + k * 0.25, rng.uniform(1, 10, 30), width=0.25, edgecolor="black", label=f"set {k}")
        ax.legend()
        return fig

    def hist():
        fig = _figure(plt)
        ax = fig.add_subplot()
        ax.hist([rng.normal(size=20000), rng.normal(1, 2, 20000)], bins=200, histtype="stepfilled",
                alpha=0.5)
        ax.hist(rng.normal(size=20000), bins=100, histtype="step", color="k")
        return fig

    def texts():
        fig = _figure(plt)
        ax = fig.add_subplot()
        for k in range(300):
            ax.text(rng.uniform(), rng.uniform(), f"label {k}", fontsize=rng.uniform(5, 12),
                    rotation=rng.uniform(-45, 45), color=plt.cm.tab10(k % 10))
        ax.set_title(r"Texts and a formula $\alpha^2 + \beta_i = \sum_k \gamma_k$")
        return fig

    def patches():
        import matplotlib.patches as mpatches
        fig = _figure(plt)
        ax = fig.add_subplot()
        for k in range(400):
            x, y = rng.uniform(0, 10, 2)
            kind = k % 4
            if kind == 0:
                p = mpatches.Circle((x, y), rng.uniform(0.1, 0.5))
            elif kind == 1:
                p = mpatches.Rectangle((x, y), *rng.uniform(0.1, 0.8, 2), angle=rng.uniform(0, 90))
            elif kind == 2:
                p = mpatches.RegularPolygon((x, y), 6, radius=rng.uniform(0.1, 0.5))
            else:
                p = mpatches.FancyBboxPatch((x, y), 0.6, 0.3, boxstyle="round,pad=0.05")
            p.set_facecolor(plt.cm.tab20(k % 20))
            p.set_edgecolor("k")
            p.set_alpha(0.8)
            ax.add_patch(p)
        ax.set_xlim(0, 10.5)
        ax.set_ylim(0, 10.5)
        return fig

    def fill_between():
        fig = _figure(plt)
        ax = fig.add_subplot()
        x = np.linspace(0, 20, 4000)
        for k in range(5):
            y = np.sin(x + k) + 0.2 * rng.normal(size=x.size).cumsum() / 30
            ax.fill_between(x, y - 0.3, y + 0.3, alpha=0.3)
            ax.plot(x, y, lw=0.8)
        return fig

    def quiver():
        fig = _figure(plt)
        ax = fig.add_subplot()
        x, y = np.meshgrid(np.linspace(-2, 2, 50), np.linspace(-2, 2, 50))
        ax.quiver(x, y, -y, x, np.hypot(x, y), cmap="plasma")
        return fig

    def violin_box():
        fig = _figure(plt)
        ax1, ax2 = fig.subplots(1, 2)
        data = [rng.normal(k / 2, 1 + k / 5, 500) for k in range(8)]
        ax1.violinplot(data, showmedians=True)
        ax2.boxplot(data, notch=True)
        return fig

    def errorbar():
        fig = _figure(plt)
        ax = fig.add_subplot()
        x = np.linspace(0, 10, 80)
        for k in range(4):
            ax.errorbar(x, np.sin(x) + k, yerr=rng.uniform(0.05, 0.3, x.size),
                        xerr=0.05, fmt="o", capsize=2, markersize=3)
        ax.set_yscale("log")
        return fig

    def subplots_grid():
        fig = _figure(plt, 8, 8)
        axs = fig.subplots(4, 4)
        x = np.linspace(0, 1, 200)
        for k, ax in enumerate(axs.flat):
            ax.plot(x, x ** (k / 4 + 0.2))
            ax.step(x[::10], (x ** 2)[::10], where="mid")
            ax.set_title(f"panel {k}", fontsize=8)
        fig.tight_layout()
        return fig

    def pie_donut():
        fig = _figure(plt)
        ax = fig.add_subplot()
        ax.pie(rng.uniform(1, 5, 8), labels=[f"part {k}" for k in range(8)], autopct="%1.0f%%",
               wedgeprops={"width": 0.4, "edgecolor": "w"}, shadow=True)
        return fig

    def tripcolor():
        fig = _figure(plt)
        ax = fig.add_subplot()
        pts = rng.uniform(-1, 1, size=(3000, 2))
        tri = mtri.Triangulation(pts[:, 0], pts[:, 1])
        ax.tripcolor(tri, np.sin(4 * pts[:, 0]) * pts[:, 1], cmap="coolwarm")
        ax.triplot(tri, lw=0.2, color="k")
        return fig

    def dashed_styles():
        fig = _figure(plt)
        ax = fig.add_subplot()
        x = np.linspace(0, 10, 300)
        for k, ls in enumerate(["-", "--", ":", "-.", (0, (5, 5)), (0, (3, 10, 1, 10))] * 4):
            ax.plot(x, np.sin(x + k / 3) + k / 3, ls=ls, lw=1 + (k % 3))
        return fig

    def seeded(make):
        # Each figure draws its own numbers, whichever others are made.
        def seeded_make():
            nonlocal rng
            rng = np.random.default_rng(0)
            return make()
        return seeded_make

    return [(f.__name__, seeded(f)) for f in (lines, scatter, scatter_1e5, hexbin, polar_mesh, polar_lines,
                                      pcolormesh, contour, contourf, streamplot, imshow, bars, hist,
                                      texts, patches, fill_between, quiver, violin_box, errorbar,
                                      subplots_grid, pie_donut, tripcolor, dashed_styles)]


def save_time(fig, fmt):
    buf = io.BytesIO()
    t0 = time.perf_counter()
    fig.savefig(buf, format=fmt)
    return time.perf_counter() - t0, len(buf.getvalue())


def matplotlib_alone(fig, repeats):
    """The times of KZV saves of ``fig`` whose renderer draws nothing."""
    import kzvwriter.mpl
    renderer = kzvwriter.mpl.RendererKzv
    calls = ("draw_path", "draw_markers", "draw_path_collection", "draw_text", "draw_image",
             "draw_gouraud_triangles")
    saved = {name: renderer.__dict__[name] for name in calls if name in renderer.__dict__}
    try:
        for name in calls:
            setattr(renderer, name, lambda self, *args, **kwargs: None)
        return [save_time(fig, "kzv")[0] for _ in range(repeats)]
    finally:
        for name in calls:
            if name in saved:
                setattr(renderer, name, saved[name])
            else:
                delattr(renderer, name)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("package_dir", nargs="?", default=os.path.join("build", "release", "python"),
                    help="the folder that holds the package kzvwriter")
    ap.add_argument("--repeats", type=int, default=5, help="saves of each figure in each format")
    ap.add_argument("--only", default="", help="names of the figures to run, comma separated")
    ap.add_argument("--floor", action="store_true", help="also time matplotlib alone (a renderer that draws nothing)")
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.package_dir))

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import kzvwriter.mpl  # noqa: F401

    only = {n for n in args.only.split(",") if n}
    rows = []
    print(f"kzvwriter from {os.path.dirname(kzvwriter.mpl.__file__)}; median of {args.repeats} saves")
    print(f"{'figure':<15}{'kzv ms':>9}{'svg ms':>9}{'pdf ms':>9}{'png ms':>9}{'kzv/svg':>9}{'kzv/pdf':>9}"
          f"{'kzv kB':>9}{'svg kB':>9}{'pdf kB':>9}" + (f"{'mpl ms':>9}" if args.floor else ""))
    for name, make in figures(plt):
        if only and name not in only:
            continue
        fig = make()
        for fmt in FORMATS:  # a first save draws what each backend caches
            save_time(fig, fmt)
        times = {fmt: [] for fmt in FORMATS}
        sizes = {}
        for _ in range(args.repeats):
            for fmt in FORMATS:
                t, sizes[fmt] = save_time(fig, fmt)
                times[fmt].append(t)
        floor = ""
        if args.floor:
            floor = f"{statistics.median(matplotlib_alone(fig, args.repeats)) * 1e3:>9.1f}"
        plt.close(fig)
        med = {fmt: statistics.median(times[fmt]) for fmt in FORMATS}
        rows.append((name, med, sizes))
        print(f"{name:<15}" + "".join(f"{med[f] * 1e3:>9.1f}" for f in FORMATS)
              + f"{med['kzv'] / med['svg']:>9.2f}{med['kzv'] / med['pdf']:>9.2f}"
              + "".join(f"{sizes[f] / 1e3:>9.1f}" for f in ("kzv", "svg", "pdf")) + floor, flush=True)
    if not rows:
        return
    to_svg = [m["kzv"] / m["svg"] for _, m, _ in rows]
    to_pdf = [m["kzv"] / m["pdf"] for _, m, _ in rows]
    print(f"median kzv/svg {statistics.median(to_svg):.2f} (target <= 0.8), "
          f"largest {max(to_svg):.2f} (target <= 1.5); "
          f"median kzv/pdf {statistics.median(to_pdf):.2f}, largest {max(to_pdf):.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
