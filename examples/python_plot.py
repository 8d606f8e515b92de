"""A first drawing with the Python package, then a matplotlib figure saved
as KZV.

    /usr/bin/python3 examples/python_plot.py [OUTPUT_FOLDER]

writes OUTPUT_FOLDER/drawing.kzv (drawn call by call) and
OUTPUT_FOLDER/figure.kzv (a matplotlib figure); look at them with
`kzvdump FILE` or `kzv2svg FILE -o FILE.svg`.
"""

import argparse
import os

import numpy as np

import kzvwriter


def drawing(path):
    """A small map: a coastline, a lake with an island, towns and labels."""
    t = np.linspace(0, 2 * np.pi, 200)
    coast = np.column_stack((50 + 38 * np.cos(t) + 4 * np.sin(5 * t), 50 + 30 * np.sin(t)))
    with kzvwriter.File(path, world=(0, 0, 100, 100), size_mm=(150, 150)) as f:
        f.begin_layer("land")
        f.set_color_size(kzvwriter.ColorMode.RGBA)
        f.set_fill_color("#c8e0a0ff")
        f.set_fill(True)
        f.polygon(coast)
        # Lake and island as one face: the island is a hole of the lake,
        # drawn again as land.
        lake = f.edge(np.column_stack((40 + 10 * np.cos(t), 55 + 7 * np.sin(t))))
        isle = f.edge(np.column_stack((42 + 3 * np.cos(t), 56 + 2 * np.sin(t))))
        island = f.begin_face()
        f.face_edge(isle)
        f.end_face()
        water = f.begin_face()
        f.face_edge(lake)
        f.face_hole(island)
        f.end_face()
        f.set_fill_color((80, 140, 220, 0.8))
        f.fill_face(water)
        f.set_fill(False)

        f.begin_layer("towns")
        f.set_color_size(kzvwriter.ColorMode.RGBA)
        with f.shape_definition(51.5, 51.5) as town:  # a small square, centred on (50, 50)
            f.set_color_size(kzvwriter.ColorMode.RGBA)
            f.set_fill_color("#a02020ff")
            f.set_fill(True)
            f.box(49, 49, 2, 2)
            f.set_fill(False)
        towns = np.array([[25.0, 40.0], [70.0, 62.0], [62.0, 30.0]])
        f.stamp_shapes(town, towns)
        f.set_text_color("#202020ff")
        f.set_font(3, typeface=kzvwriter.Typeface.SANS_SERIF)
        f.set_text_alignment(kzvwriter.TextAlign.BOTTOM_CENTER)
        for (x, y), name in zip(towns, ["Westby", "Northam", "Southport"]):
            f.text(x, y + 2, name)


def figure(path):
    """A matplotlib figure saved as KZV: import kzvwriter is all it takes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(0)
    fig, ax = plt.subplots(figsize=(5, 3.5))
    x = np.linspace(0, 10, 60)
    ax.plot(x, np.sin(x), "o-", markersize=3, label="sin")
    ax.scatter(rng.uniform(0, 10, 500), rng.normal(0, 0.4, 500), s=4, alpha=0.5, label="noise")
    ax.set_title("Saved with savefig")
    ax.legend()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Writes a small map drawn call by call (drawing.kzv) and a matplotlib figure "
                    "(figure.kzv) into OUTPUT_FOLDER.",
        epilog="Look at the files with kzvdump FILE or kzv2svg FILE -o FILE.svg.")
    parser.add_argument("out", nargs="?", default=".", metavar="OUTPUT_FOLDER",
                        help="the folder to write into, made if missing (default: the current folder)")
    out = parser.parse_args(argv).out
    os.makedirs(out, exist_ok=True)
    drawing(os.path.join(out, "drawing.kzv"))
    figure(os.path.join(out, "figure.kzv"))
    for name in ("drawing.kzv", "figure.kzv"):
        header = kzvwriter.read(os.path.join(out, name)).header
        print(f"{os.path.join(out, name)}: {header.size_mm[0]:.0f} x {header.size_mm[1]:.0f} mm")


if __name__ == "__main__":
    main()
