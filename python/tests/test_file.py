"""kzvwriter.File: the writer calls from Python, checked on the bytes they
write and on what the project's decoder reads back."""

import contextlib
import errno
import gzip
import os
import pickle
import resource
import signal
import stat
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import kzvwriter
from kzvwriter import ColorMode, ErrorCode, PathKind, RecordKind


def plain(path, **options):
    options.setdefault("compress", False)
    return kzvwriter.File(path, **options)


def records(path, *kinds):
    return [r for r in kzvwriter.read(path, strict=True) if not kinds or r.kind in kinds]


def test_polyline_bytes_are_those_of_the_point_by_point_calls(tmp_path):
    # With the default options a layer's point sizes are 32: the polyline
    # (0, 0), (1, 0), (1, 1) needs point size 16 and relative size 16, and
    # is written as the bytes below.
    with plain(tmp_path / "bulk.kzv") as f:
        f.begin_layer("a")
        assert f.polyline(np.array([[0, 0], [1, 0], [1, 1]]))
    with plain(tmp_path / "calls.kzv") as f:
        f.begin_layer("a")
        f.begin(PathKind.POLYLINE, 0, 0)
        assert f.vertex(1, 0) and f.vertex(1, 1)
        assert f.end()
    bulk = (tmp_path / "bulk.kzv").read_bytes()
    assert bulk == (tmp_path / "calls.kzv").read_bytes()
    assert bytes.fromhex("50 58 10 00 00 02 14 00 00 14") in bulk


@pytest.mark.parametrize("dtype,order", [(np.float64, "C"), (np.float32, "C"), (np.int32, "C"),
                                         (np.float64, "F"), (object, "C")])
def test_other_dtypes_and_layouts_write_the_same_bytes(tmp_path, dtype, order):
    xy = np.array([[0, 0], [10, 5], [20, -5], [30, 0]])
    out = {}
    for name, arr in (("ref", xy.astype(np.float64)), ("other", np.asarray(xy, dtype=dtype, order=order))):
        with plain(tmp_path / f"{name}.kzv") as f:
            f.begin_layer("a")
            f.polyline(arr[::1])
            f.polygon(arr)
            f.polyline(arr.tolist())
        out[name] = (tmp_path / f"{name}.kzv").read_bytes()
    assert out["ref"] == out["other"]


def test_polylines_write_each_path_as_polyline_would(tmp_path):
    rng = np.random.default_rng(3)
    xy = rng.uniform(-90, 90, size=(40, 2))
    offsets = [0, 2, 10, 25, 40]
    with plain(tmp_path / "many.kzv") as f:
        f.begin_layer("a")
        drawn = f.polylines(xy, offsets)
    with plain(tmp_path / "one.kzv") as f:
        f.begin_layer("a")
        for a, b in zip(offsets[:-1], offsets[1:]):
            f.polyline(xy[a:b])
    assert drawn.dtype == bool and drawn.tolist() == [True] * 4
    assert (tmp_path / "many.kzv").read_bytes() == (tmp_path / "one.kzv").read_bytes()
    paths = records(tmp_path / "many.kzv", RecordKind.Polyline)
    assert [len(r.points) for r in paths] == [2, 8, 15, 15]


def test_degenerate_calls_return_false_and_write_no_record(tmp_path):
    with plain(tmp_path / "d.kzv") as f:
        f.begin_layer("a")
        assert f.line(1, 1, 1, 1) is False
        assert f.box(0, 0, 0, 5) is False
        assert f.polyline([[0, 0], [0.001, 0]]) is False
        # A ring A, B, A rounds to fewer than two sides: nothing to draw.
        assert f.polygon([[0, 0], [10, 0], [0, 0]]) is False
        f.begin(PathKind.POLYLINE, 5, 5)
        assert f.vertex(5, 5) is False
        f.cancel()
        assert f.line(0, 0, 10, 10) is True
    kinds = [r.kind for r in records(tmp_path / "d.kzv")]
    assert RecordKind.Polyline not in kinds and RecordKind.DrawPolygon not in kinds
    assert kinds.count(RecordKind.Line) == 1


def test_library_failures_carry_class_and_message(tmp_path):
    with plain(tmp_path / "e.kzv") as f:
        with pytest.raises(kzvwriter.Error) as err:
            f.end()
        assert err.value.code == ErrorCode.CONTEXT
        assert str(err.value) == "Function is invalid outside primitive definition"
        assert f.error_code == ErrorCode.CONTEXT
        f.begin(PathKind.POLYGON, 0, 0)
        with pytest.raises(kzvwriter.Error, match="Definitions cannot be nested"):
            f.begin(PathKind.POLYGON, 0, 0)
        with pytest.raises(kzvwriter.Error, match="Insufficient number of points for primitive") as err:
            f.end()
        assert err.value.code == ErrorCode.PARAM
        f.cancel()
        with pytest.raises(kzvwriter.Error, match="Invalid shape identifier"):
            f.stamp_shape(0, 0, 0)
        assert not isinstance(err.value, kzvwriter.ArgumentError)
    copy = pickle.loads(pickle.dumps(err.value))
    assert copy.code == err.value.code and str(copy) == str(err.value)


def test_context_manager_completes_or_removes(tmp_path, strict_check):
    done = tmp_path / "done.kzv"
    with kzvwriter.File(done) as f:
        f.begin_layer("a")
        f.circle(0, 0, 10)
    assert f.closed
    strict_check(done)
    broken = tmp_path / "broken.kzv"
    with pytest.raises(RuntimeError, match="stop"):
        with kzvwriter.File(broken) as f:
            f.begin_layer("a")
            raise RuntimeError("stop")
    assert f.closed and not broken.exists()


def test_the_block_removes_its_own_file_wherever_the_program_moved(tmp_path, monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir(), second.mkdir()
    (second / "x.kzv").write_bytes(b"unrelated")
    monkeypatch.chdir(first)
    with pytest.raises(RuntimeError, match="stop"):
        with kzvwriter.File("x.kzv") as f:
            f.begin_layer("a")
            os.chdir(second)
            raise RuntimeError("stop")
    assert not (first / "x.kzv").exists()
    assert (second / "x.kzv").read_bytes() == b"unrelated"


def _fifo(path):
    os.mkfifo(path)
    # A reader, so that opening the pipe for writing does not wait.
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    return lambda: os.close(reader)


def _device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # the null device
    except PermissionError:
        pytest.skip("making a device node needs root")


def _symlink(path):
    (path.parent / "target.kzv").write_bytes(b"target")
    path.symlink_to("target.kzv")


def _replace(path):
    (path.parent / "other").write_bytes(b"other")
    os.replace(path.parent / "other", path)


# What the name holds when the block raises, made before the File is created
# (setup) or inside its block (replace); and what must still be there.
NOT_REMOVED = [
    ("fifo", _fifo, None, stat.S_ISFIFO),
    ("device", _device, None, stat.S_ISCHR),
    ("symlink", _symlink, None, stat.S_ISLNK),
    ("replaced", None, _replace, stat.S_ISREG),
]


@pytest.mark.parametrize("setup,replace,kind", [c[1:] for c in NOT_REMOVED], ids=[c[0] for c in NOT_REMOVED])
def test_the_block_removes_only_the_regular_file_it_created(tmp_path, setup, replace, kind):
    path = tmp_path / "x.kzv"
    done = setup(path) if setup else None
    try:
        with pytest.raises(RuntimeError, match="stop"):
            with kzvwriter.File(path) as f:
                f.begin_layer("a")
                if replace:
                    replace(path)
                raise RuntimeError("stop")
    finally:
        if done:
            done()
    assert kind(os.lstat(path).st_mode)


def child(code, *args, cwd=None):
    """Runs CODE in a fresh interpreter that imports this kzvwriter. An
    AddressSanitizer build loads only into the program that runs its tests,
    so there the test is skipped."""
    if os.environ.get("KZV_PYTHON_EMBEDDED"):
        pytest.skip("a child interpreter cannot load this build of the extension")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(kzvwriter.__file__))))
    return subprocess.run([sys.executable, "-c", code, *map(os.fspath, args)], capture_output=True, text=True,
                          cwd=cwd, env=env)


@contextlib.contextmanager
def files_up_to(size):
    """Files may grow to SIZE bytes: a write beyond fails with EFBIG."""
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, limits[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)


def _complete(path, how, points):
    """Draws POINTS points into PATH and completes it HOW; the Error that
    completing raised, or None."""
    f = kzvwriter.File(path, compress=False)
    f.begin_layer("a")
    f.polyline(np.random.default_rng(0).uniform(-99, 99, (points, 2)))
    try:
        if how == "with":
            with f:
                pass
        elif how == "close":
            f.close()
        else:
            with warnings.catch_warnings(record=True) as said:
                warnings.simplefilter("always")
                del f
            if said:
                return said[0].message
    except kzvwriter.Error as e:
        return e
    return None


@pytest.mark.parametrize("how", ["with", "close", "collected"])
def test_a_file_that_cannot_be_completed_is_not_left(tmp_path, how, strict_check):
    # A drawing of some 24 KB is held in memory until the file is completed;
    # with files limited to 8 KiB, completing it fails as on a full disk.
    path = tmp_path / "x.kzv"
    with files_up_to(8192):
        err = _complete(path, how, 3000)
        assert not path.exists()
        if how == "collected":
            assert isinstance(err, RuntimeWarning)
            assert str(err) == f"{path} could not be completed and was removed: I/O error"
        else:
            assert err.code == ErrorCode.SYSTEM and str(err) == "I/O error"
        # Under the limit the same calls complete the file.
        assert _complete(path, how, 100) is None
    strict_check(path)


def test_the_warning_of_a_collected_file_says_whether_it_was_removed(tmp_path):
    # Written through a symbolic link, the incomplete file is left where the
    # link points: the warning must not say that it was removed.
    target, link = tmp_path / "target.kzv", tmp_path / "link.kzv"
    target.write_bytes(b"")
    link.symlink_to(target.name)
    with files_up_to(8192):
        err = _complete(link, "collected", 3000)
    assert link.is_symlink() and target.exists()
    assert isinstance(err, RuntimeWarning)
    assert str(err) == f"{link} could not be completed: I/O error"


def test_an_svg_that_cannot_be_written_whole_is_not_left(tmp_path):
    src, dst = tmp_path / "a.kzv", tmp_path / "a.svg"
    with kzvwriter.File(src) as f:
        f.begin_layer("a")
        f.polyline(np.random.default_rng(0).uniform(-99, 99, (3000, 2)))
    with files_up_to(8192):
        with pytest.raises(OSError) as err:
            kzvwriter.to_svg(src, dst)
    assert err.value.errno == errno.EFBIG and not dst.exists()
    assert kzvwriter.to_svg(src, dst) == dst.read_text(encoding="utf-8")


def test_names_and_texts_that_are_not_utf8_read_back_as_their_bytes(tmp_path, strict_check):
    # Each operand read back as str encodes to the bytes written, and the
    # str given back to the writer writes the same file again.
    def write(path, names):
        with plain(path) as f:
            f.extension(names["parameter"], names["value"])
            f.begin_layer(names["layer"])
            f.begin_object(names["object"])
            f.text(0, 0, names["text"])
    given = {"parameter": b"p\xfe", "value": b"v\xfd", "layer": b"caf\xe9", "object": b"\xff", "text": b"t\xfc\xc3"}
    write(tmp_path / "a.kzv", given)
    strict_check(tmp_path / "a.kzv")
    recs = {r.kind: r for r in records(tmp_path / "a.kzv", RecordKind.Extension, RecordKind.Layer, RecordKind.Object,
                                       RecordKind.Text)}
    read = {"parameter": recs[RecordKind.Extension].parameter, "value": recs[RecordKind.Extension].value,
            "layer": recs[RecordKind.Layer].name, "object": recs[RecordKind.Object].name,
            "text": recs[RecordKind.Text].text}
    assert {k: v.encode("utf-8", "surrogateescape") for k, v in read.items()} == given
    write(tmp_path / "b.kzv", read)
    assert (tmp_path / "b.kzv").read_bytes() == (tmp_path / "a.kzv").read_bytes()


# Views of 2^31 rows (or offsets) that take no memory: a stride of 0. Each is
# refused before it is copied, in a child process whose address space could
# not hold the copy.
_HUGE_VIEWS = """
import resource
import numpy as np
from numpy.lib.stride_tricks import as_strided
import kzvwriter
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
rows = as_strided(np.zeros(2), shape=(1 << 31, 2), strides=(0, 8))
offsets = as_strided(np.zeros(1, np.int64), shape=(1 << 31,), strides=(0,))
calls = [lambda f: f.polyline(rows), lambda f: f.marks(rows), lambda f: f.stamp_shapes(0, rows),
         lambda f: f.edge(rows), lambda f: f.polylines(rows, [0, 2]), lambda f: f.polygons(np.zeros((4, 2)), offsets)]
with kzvwriter.File("huge.kzv") as f:
    f.begin_layer("a")
    for call in calls:
        try:
            call(f)
        except kzvwriter.ArgumentError as e:
            print(e)
        except MemoryError:
            print("MemoryError")
"""


def test_huge_views_are_refused_before_they_are_copied(tmp_path):
    run = child(_HUGE_VIEWS, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:5] == ["xy holds 2147483648 points, more than 4194303, the most one record holds"] * 5
    assert lines[5].startswith("offsets must be a 1-D array of M + 1 indices") and len(lines) == 6


# World windows that cannot be mapped onto the file box, and what is said.
BAD_WORLDS = [
    ("denormal-height", {"world": (0, 0, 1e308, 1e-308)},
     "world: a height of 1e-308 cannot be mapped onto 4096 file units"),
    ("denormal-width", {"world": (0, 0, 1e-320, 1)}, "world: a width of 1e-320 cannot be mapped onto 4096 file units"),
    ("width-overflows", {"world": (-1e308, 0, 1e308, 1)}, "world: the width xmax - xmin of -1e+308 to 1e+308 overflows"),
    ("height-overflows", {"world": (0, -1e308, 1, 1e308)},
     "world: the height ymax - ymin of -1e+308 to 1e+308 overflows"),
    ("widened-overflows", {"world": (0, 0, 1e308, 1e300), "resolution": (1, 1 << 24)},
     "world: widened to the aspect ratio of the resolution 1 x 16777216, the window of 1e+308 x 1e+300 overflows"),
    ("raw-box-zero", {"world": (0, 0, 1e-310, 1), "quantize": False},
     "world: a window of 1e-310 x 1.0 is too small for quantize=False"),
    ("resolution-inexact", {"resolution": (2 ** 31 - 1, 10)}, "resolution width must lie in 1..16777216, not 2147483647"),
    ("size-zero-in-header", {"size_mm": (10, 1e-310)}, "size_mm height of 1e-310 is too small"),
]


@pytest.mark.parametrize("kwargs,message", [c[1:] for c in BAD_WORLDS], ids=[c[0] for c in BAD_WORLDS])
def test_unmappable_worlds_say_what_is_wrong(tmp_path, kwargs, message):
    with pytest.raises(kzvwriter.ArgumentError) as err:
        kzvwriter.File(tmp_path / "w.kzv", **kwargs)
    assert str(err.value).startswith(message)
    assert not (tmp_path / "w.kzv").exists()


def test_the_largest_windows_and_resolutions_that_map_write_whole_files(tmp_path, strict_check):
    for i, kwargs in enumerate([{"world": (0, 0, 1e308, 1e308)}, {"world": (0, 0, 1e-300, 1e-300)},
                                {"world": (-1, -1, 1, 1), "resolution": (1 << 24, 1 << 24)}]):
        path = tmp_path / f"{i}.kzv"
        with kzvwriter.File(path, **kwargs) as f:
            f.begin_layer("a")
            f.line(*kwargs["world"])
        strict_check(path)
        assert kzvwriter.read(path).header.resolution == kwargs.get("resolution", (4096, 4096))


def test_closed_file_refuses_calls(tmp_path):
    f = kzvwriter.File(tmp_path / "c.kzv")
    f.close()
    f.close()  # a second close does nothing
    with pytest.raises(kzvwriter.Error, match="The file is closed") as err:
        f.begin_layer("a")
    assert err.value.code == ErrorCode.CONTEXT
    with pytest.raises(kzvwriter.Error, match="closed"):
        f.polyline([[0, 0], [1, 1]])


def test_creation_failures(tmp_path):
    with pytest.raises(kzvwriter.Error) as err:
        kzvwriter.File(tmp_path / "missing" / "x.kzv")
    assert err.value.code == ErrorCode.SYSTEM and "x.kzv" in str(err.value)
    for kwargs, name in [({"world": (0, 0, 0, 10)}, "world"), ({"world": (0, 0, float("nan"), 1)}, "world"),
                         ({"resolution": (0, 10)}, "resolution"), ({"size_mm": (-1, 10)}, "size_mm"),
                         ({"background": "#12345"}, "background"), ({"background": (0, 0, 0, 0.5)}, "background")]:
        with pytest.raises(kzvwriter.ArgumentError, match=name):
            kzvwriter.File(tmp_path / "bad.kzv", **kwargs)
    assert not (tmp_path / "bad.kzv").exists()


NAN, INF = float("nan"), float("inf")

# (call, argument named in the message): each is refused and writes nothing.
BAD_CALLS = [
    (lambda f: f.polyline(np.zeros(4)), "xy"),
    (lambda f: f.polyline(np.zeros((3, 3))), "xy"),
    (lambda f: f.polyline(np.zeros((1, 2))), "xy"),
    (lambda f: f.polygon([[0, 0], [1, 1]]), "xy"),
    (lambda f: f.polyline([[0, 0], [NAN, 1]]), "xy"),
    (lambda f: f.polyline([[0, 0], [1, INF]]), "xy"),
    (lambda f: f.cubic_path(np.zeros((5, 2))), "xy"),
    (lambda f: f.polylines(np.zeros((4, 2)), [0, 1, 4]), "offsets"),
    (lambda f: f.polylines(np.zeros((4, 2)), [0, 2, 3]), "offsets"),
    (lambda f: f.polylines(np.zeros((4, 2)), [1, 4]), "offsets"),
    (lambda f: f.polylines([[0, 0], [1, 1], [2, NAN]], [0, 2, 3]), "xy"),
    (lambda f: f.line(0, NAN, 1, 1), "y1"),
    (lambda f: f.circle(0, 0, -1), "radius"),
    (lambda f: f.text(INF, 0, "t"), "x"),
    (lambda f: f.set_line_color(256 ** 4), "color"),
    (lambda f: f.set_line_color((256, 0, 0)), "color red"),
    (lambda f: f.set_line_color((0, 0, 0, 1.5)), "alpha"),
    (lambda f: f.set_line_color("#GG0000"), "color"),
    (lambda f: f.set_line_color((1, 2)), "color"),
    (lambda f: f.set_line_color((1, 2, 3, 0.5)), "RGB holds no alpha"),
    (lambda f: f.set_line_style(weight=256), "weight"),
    (lambda f: f.set_line_style(joint=7), "joint"),
    (lambda f: f.set_color_size(8), "mode"),
    (lambda f: f.set_palette([]), "colors"),
    (lambda f: f.define_image(np.zeros((2, 2, 4), np.uint8)), "RGBA pixels need the colour size RGBA"),
    (lambda f: f.define_image(np.zeros((0, 2), np.uint32)), "pixels"),
    (lambda f: f.begin_layer(""), "name"),
    (lambda f: f.begin_layer("a\0b"), "name must not hold a NUL"),
    (lambda f: f.begin_object(b"o\0"), "name must not hold a NUL"),
    (lambda f: f.extension("p\0", "v"), "parameter must not hold a NUL"),
    (lambda f: f.extension("p", b"v\0"), "value must not hold a NUL"),
    (lambda f: f.text(0, 0, "a\ud800"), "text holds a character that has no UTF-8 form"),
    (lambda f: f.marks([[0, NAN]]), "xy"),
]


@pytest.mark.parametrize("call,name", BAD_CALLS, ids=[f"{i}-{n}" for i, (_, n) in enumerate(BAD_CALLS)])
def test_bad_input_is_refused_and_writes_nothing(tmp_path, call, name):
    with plain(tmp_path / "bad.kzv") as f:
        f.begin_layer("a")
        with pytest.raises(kzvwriter.ArgumentError, match=name) as err:
            call(f)
        assert err.value.code == ErrorCode.PARAM
        f.line(0, 0, 5, 5)
    with plain(tmp_path / "good.kzv") as f:
        f.begin_layer("a")
        f.line(0, 0, 5, 5)
    assert (tmp_path / "bad.kzv").read_bytes() == (tmp_path / "good.kzv").read_bytes()


@pytest.mark.parametrize("call", [lambda f: f.line("a", 0, 1, 1), lambda f: f.polyline("xy"),
                                  lambda f: f.set_line_color(1.5), lambda f: f.begin_layer(3),
                                  lambda f: f.set_line_dashes("x"),
                                  lambda f: f.polylines([[0, 0], [1, 1]], [0.0, 2.0])])
def test_wrong_types_raise_type_error(tmp_path, call):
    with plain(tmp_path / "t.kzv") as f:
        with pytest.raises(TypeError):
            call(f)


# Calls whose arguments do not fit the parameters, and what is said: the
# argument by name and what it takes, never pybind11's listing.
WRONG_CALLS = [
    ("a number", lambda f: f.line("a", 0, 1, 1), "line(): x1 must be a number, not str 'a'"),
    ("an integer", lambda f: f.set_font(12.5), "set_font(): size must be an integer, not float 12.5"),
    ("a keyword", lambda f: f.set_line_style(joint="round"),
     "set_line_style(): joint must be an integer, not str 'round'"),
    ("True or False", lambda f: f.begin_layer("a", visible="yes"),
     "begin_layer(): visible must be True or False, not str 'yes'"),
    ("missing", lambda f: f.line(0, 0, 1), "line() needs the argument 'y2'"),
    ("too many", lambda f: f.line(0, 0, 1, 1, 2), "line() takes 4 positional arguments, not 5: x1, y1, x2, y2"),
    ("keyword only", lambda f: f.set_line_style(1),
     "set_line_style() takes 0 positional arguments, not 1: by keyword: joint, begin, end, weight"),
    ("unknown keyword", lambda f: f.shape(0, 1, 1, 2, 2, angle=30),
     "shape() has no argument 'angle': it takes shape, x, y, w, h, rotation"),
    ("twice", lambda f: f.circle(1, 1, 2, x=1), "circle() got the argument 'x' twice"),
    ("a function", lambda f: kzvwriter.encode_rgb("a", 2, 3), "encode_rgb(): r must be an integer, not str 'a'"),
    ("the reader", lambda f: kzvwriter.Reader(f.path, strict="x"),
     "Reader(): strict must be True or False, not str 'x'"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in WRONG_CALLS], ids=[c[0] for c in WRONG_CALLS])
def test_wrong_arguments_say_which_and_what_it_takes(tmp_path, call, message):
    with plain(tmp_path / "t.kzv") as f:
        with pytest.raises(TypeError) as err:
            call(f)
    assert str(err.value) == message


# File's own arguments of the wrong kind.
WRONG_OPTIONS = [
    ("world", {"world": (0, 0, 1)}, "File(): world must be a sequence of 4 numbers or None, not tuple (0, 0, 1)"),
    ("resolution", {"resolution": (1.5, 2)},
     "File(): resolution must be an integer or a sequence of 2 integers or None, not tuple (1.5, 2)"),
    ("size_mm", {"size_mm": "a4"}, "File(): size_mm must be a sequence of 2 numbers or None, not str 'a4'"),
    ("compress", {"compress": "no"}, "File(): compress must be True or False, not str 'no'"),
    ("unknown", {"dpi": 300},
     "File() has no argument 'dpi': it takes path; by keyword: world, resolution, size_mm, quantize, compress, "
     "background"),
]


@pytest.mark.parametrize("kwargs,message", [c[1:] for c in WRONG_OPTIONS], ids=[c[0] for c in WRONG_OPTIONS])
def test_wrong_options_say_which_and_what_it_takes(tmp_path, kwargs, message):
    with pytest.raises(TypeError) as err:
        kzvwriter.File(tmp_path / "o.kzv", **kwargs)
    assert str(err.value) == message
    assert not (tmp_path / "o.kzv").exists()
    with pytest.raises(TypeError, match=r"File\(\): path must be a path \(a str, bytes or os.PathLike\), not int 5"):
        kzvwriter.File(5)


def test_arguments_are_converted_as_before(tmp_path):
    # Integers for numbers, numpy scalars, 1 and None for flags still work.
    with plain(tmp_path / "c.kzv", world=(0, 0, np.float32(10), 10), quantize=1) as f:
        f.begin_layer("a", visible=np.bool_(True), detectable=None)
        assert f.line(np.int64(1), 2, 3.5, np.float32(4)) is True
        f.set_font(np.int16(12), style=True)
    kinds = [r.kind for r in records(tmp_path / "c.kzv")]
    assert RecordKind.Line in kinds or RecordKind.Polyline in kinds


@pytest.mark.parametrize("resolution,box", [(1000, (1000, 1000)), ((1000, 500), (1000, 500))])
def test_resolution_is_one_number_or_a_pair(tmp_path, resolution, box):
    with plain(tmp_path / "r.kzv", resolution=resolution) as f:
        f.begin_layer("a")
    assert kzvwriter.read(tmp_path / "r.kzv").header.resolution == box


def test_colour_forms(tmp_path):
    with plain(tmp_path / "c.kzv") as f:
        f.begin_layer("a")
        f.set_line_color("#102030")
        assert f.get_line_color() == (0x102030, ColorMode.RGB)
        f.set_fill_color((1, 2, 3))
        f.set_color_size(ColorMode.RGBA)
        f.set_text_color("#10203040")
        f.set_mark_color((1, 2, 3, 1.0))
        f.set_fill_color((255, 0, 0))
        assert f.get_text_color() == (0x10203040, ColorMode.RGBA)
        assert f.get_mark_color() == (0x010203FF, ColorMode.RGBA)
        assert f.get_fill_color() == (0xFF0000FF, ColorMode.RGBA)
        f.set_color_size(ColorMode.GRAY8)
        f.set_line_color(200)
        with pytest.raises(kzvwriter.ArgumentError, match="GRAY8"):
            f.set_line_color("#ffffff")
    colors = [r.color[0] for r in records(tmp_path / "c.kzv", RecordKind.SetLineColor, RecordKind.SetFillColor,
                                          RecordKind.SetTextColor, RecordKind.SetMarkColor)]
    assert colors == [0x102030, 0x010203, 0x10203040, 0x010203FF, 0xFF0000FF, 200]


def test_colour_packing_functions():
    assert kzvwriter.encode_rgb(1, 2, 3) == 0x010203
    assert kzvwriter.encode_rgba(1, 2, 3, 1.0) == 0x010203FF
    assert kzvwriter.decode_rgba(0x010203FF) == (1, 2, 3, 1.0)
    assert kzvwriter.decode_rgb(0x010203) == (1, 2, 3)
    assert kzvwriter.encode_gray16(1.0) == 65535
    assert kzvwriter.decode_gray8(255) == 1.0
    with pytest.raises(kzvwriter.ArgumentError):
        kzvwriter.decode_rgb(0x01000000)
    with pytest.raises(kzvwriter.ArgumentError):
        kzvwriter.decode_gray8(256)


def test_every_call_family_reads_back(tmp_path):
    path = tmp_path / "all.kzv"
    with plain(path, world=(0, 0, 100, 100), resolution=(1000, 1000), size_mm=(50, 50)) as f:
        f.extension("creator", "test")
        f.begin_layer("shapes", visible=True, detectable=False)
        with f.object("things"):
            f.set_line_style(joint=kzvwriter.Joint.ROUND, end=kzvwriter.Arrow.FILLED, weight=1)
            f.set_line_dashes(0xF0F0)
            f.line(10, 10, 20, 20)
            f.set_fill(True)
            f.box(10, 10, 5, 5)
            f.ellipse(50, 50, 10, 6)
            f.arc(50, 50, 10, 6, 0, 90)
            f.set_fill(False)
            f.circle(30, 30, 2)
            f.set_mark_style(kzvwriter.MarkType.DIAMOND, 5)
            f.marks([[1, 1], [2, 2]])
            f.set_font(3, typeface=kzvwriter.Typeface.SERIF, style=kzvwriter.FontStyle.BOLD | kzvwriter.FontStyle.ITALIC)
            f.set_text_alignment(kzvwriter.TextAlign.CENTER, 45)
            f.text(50, 90, "héllo")
            f.cubic_path([[0, 0], [1, 5], [4, 5], [5, 0]])
        with f.shape_definition(55, 55) as star:
            f.polygon([[50, 52], [52, 48], [48, 48]])
        f.stamp_shapes(star, [[10, 10], [20, 20]])
        f.shape(star, 30, 30, 10, 10, rotation=30)
        f.set_color_size(ColorMode.RGBA)
        img = f.define_image(np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4))
        f.image(img, 0, 0, 30, 20)
        f.sub_image(img, 0, 0, 1, 1, 0, 0, 10, 10)
        f.set_stretched_texture_fill(0, 0, 10, 10, img)
        e1 = f.edge([[0, 0], [50, 0], [50, 50]])
        e2 = f.edge([[50, 50], [0, 50], [0, 0]])
        f.draw_edge(e1)
        f.draw_edge_range(e1, e2)
        face = f.begin_face()
        f.face_edge(e1)
        f.face_edge(e2)
        f.end_face()
        f.fill_face(face)
        f.set_palette(["#000000", "#ffffff"])
        f.set_blend_mode(kzvwriter.BlendMode.SOURCE)
        f.set_gradient_fill(0, 0, "#ff000080", 10, 10, "#0000ff80")
    reader = kzvwriter.read(path, strict=True)
    assert reader.header.size_mm == (50.0, 50.0) and reader.header.resolution == (1000.0, 1000.0)
    assert not reader.compressed
    recs = list(reader)
    by_kind = {}
    for r in recs:
        by_kind.setdefault(r.kind, []).append(r)
    assert by_kind[RecordKind.Layer][0].name == "shapes" and by_kind[RecordKind.Layer][0].detect is False
    assert [r.name for r in by_kind[RecordKind.Object]] == ["things", ""]
    assert by_kind[RecordKind.Text][0].text == "héllo"
    assert by_kind[RecordKind.SetFont][0].operands == {"typeface": 1, "style": 3, "size": 30}
    assert by_kind[RecordKind.SetImage][0].pixels.shape == (2, 3)
    assert by_kind[RecordKind.SetImage][0].pixels[0, 0] == 0x00010203
    assert by_kind[RecordKind.SetFace][0].edges == [e1, e2]
    assert len(by_kind[RecordKind.StampShape]) + len(by_kind[RecordKind.RepeatShape]) == 2
    assert by_kind[RecordKind.SetEdge][0].points.tolist() == [[-500, -500], [0, -500], [0, 0]]
    for kind in (RecordKind.Extension, RecordKind.Line, RecordKind.FillBox, RecordKind.FillEllipse,
                 RecordKind.FillArc, RecordKind.DrawCircle, RecordKind.Mark, RecordKind.DrawCubicBezier,
                 RecordKind.Shape, RecordKind.FullImage, RecordKind.Image, RecordKind.SetStretchedTextureFill,
                 RecordKind.DrawEdge, RecordKind.DrawEdgeRange, RecordKind.FillFace, RecordKind.SetPalette,
                 RecordKind.SetBlendMode, RecordKind.SetGradientFill, RecordKind.SetLineDashes):
        assert kind in by_kind, kind.name
    svg = kzvwriter.to_svg(path, tmp_path / "all.svg")
    assert svg.startswith("<?xml") and (tmp_path / "all.svg").read_text(encoding="utf-8") == svg


def test_read_refuses_what_is_not_kzv(tmp_path):
    junk = tmp_path / "junk.kzv"
    junk.write_bytes(b"not a drawing")
    with pytest.raises(kzvwriter.DecodeError) as err:
        list(kzvwriter.read(junk))
    assert err.value.offset == 0
    with pytest.raises(kzvwriter.DecodeError):
        kzvwriter.to_svg(junk)
    missing = tmp_path / "none.kzv"
    for call in (kzvwriter.read, kzvwriter.to_svg):
        with pytest.raises(FileNotFoundError) as err:
            call(missing)
        assert err.value.filename == str(missing)


def _zeros(path):
    """A header and then 64 MiB of zero bytes, 22 million whole empty
    extension records of 3 bytes, gzip-compressed to some 64 KB."""
    with plain(path) as f:
        pass
    head = path.read_bytes()[:kzvwriter.read(path).header.bytes]
    path.write_bytes(gzip.compress(head + bytes((64 << 20) - 1), 9))


def _edges(path):
    """One edge of 4000 points drawn 5000 times: a file of some 2 KB that
    stands for 20 million points."""
    t = np.linspace(0, 2 * np.pi, 4000)
    with kzvwriter.File(path) as f:
        f.begin_layer("a")
        edge = f.edge(np.c_[90 * np.cos(t), 90 * np.sin(t) * np.cos(3 * t)])
        for _ in range(5000):
            f.draw_edge(edge)


# Read in a child process whose address space is limited to 2 GiB; what it
# raises, with the message.
_READ_LIMITED = """
import resource, sys
import kzvwriter
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
path, how = sys.argv[1], sys.argv[2]
try:
    if how == "read":
        n = sum(1 for _ in kzvwriter.read(path))
    else:
        n = len(kzvwriter.to_svg(path))
    print("read", n)
except Exception as e:
    print(type(e).__name__, e)
"""

HOSTILE = [("zeros-read", _zeros, "read"), ("zeros-svg", _zeros, "svg"), ("edges-svg", _edges, "svg")]


@pytest.mark.parametrize("make,how", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_small_hostile_files_are_refused_within_their_own_bounds(tmp_path, make, how):
    # What a file can make the reader build is bounded by the file's own
    # size: refused with the decoder's message, not run out of memory.
    path = tmp_path / "h.kzv"
    make(path)
    run = child(_READ_LIMITED, path, how)
    assert run.returncode == 0, run.stderr
    kind, _, message = run.stdout.strip().partition(" ")
    assert kind == "DecodeError" and "limit of the reader" in message, run.stdout


def test_enumerations_hold_the_format_values():
    assert [m.value for m in ColorMode] == list(range(8))
    assert kzvwriter.TextAlign.BASE_CENTER == 10 and kzvwriter.MarkType.HOLLOW_DIAMOND == 8
    assert RecordKind.Polyline == 0x10 and RecordKind.EndSetShape == 0x70
    assert ErrorCode(4) is ErrorCode.PARAM
    assert kzvwriter.FontStyle.BOLD | kzvwriter.FontStyle.ITALIC == kzvwriter.FontStyle.BOLD_ITALIC


def test_the_type_stub_names_what_the_package_has():
    import ast
    stub = os.path.join(os.path.dirname(kzvwriter.__file__), "__init__.pyi")
    tree = ast.parse(open(stub, encoding="utf-8").read())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    stubbed = {n.name for n in classes["File"].body if isinstance(n, ast.FunctionDef)}
    public = {n for n in dir(kzvwriter.File) if not n.startswith("_")}
    assert public <= stubbed, public - stubbed
    top = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    top |= {a.asname or a.name for n in tree.body if isinstance(n, ast.ImportFrom) for a in n.names}
    assert set(kzvwriter.__all__) <= top, set(kzvwriter.__all__) - top
    assert {m.name for m in RecordKind} == {n.targets[0].id if isinstance(n, ast.Assign) else n.target.id
                                            for n in classes["RecordKind"].body
                                            if isinstance(n, (ast.Assign, ast.AnnAssign))}


def test_docstrings_everywhere():
    for name in dir(kzvwriter.File):
        if not name.startswith("_"):
            assert getattr(kzvwriter.File, name).__doc__, name
    for name in kzvwriter.__all__:
        assert getattr(kzvwriter, name).__doc__, name


def test_bulk_calls_release_the_gil_and_guard_the_file(tmp_path):
    xy = np.cumsum(np.random.default_rng(0).normal(size=(200_000, 2)), axis=0)
    lo, hi = xy.min(axis=0) - 1, xy.max(axis=0) + 1
    spans = []
    with plain(tmp_path / "g.kzv", world=(lo[0], lo[1], hi[0], hi[1])) as f:
        f.begin_layer("a")

        def write():
            for _ in range(5):
                start = time.perf_counter()
                f.polyline(xy)
                spans.append((start, time.perf_counter()))

        worker = threading.Thread(target=write)
        beats, refused = [], []
        worker.start()
        while worker.is_alive():
            beats.append(time.perf_counter())
            try:
                f.line(0, 0, 1, 1)
            except kzvwriter.Error as e:
                refused.append(str(e))
            time.sleep(0.0001)
        worker.join()
    # Python ran while the polylines were being written, and every call on
    # the same file meanwhile was refused rather than raced.
    assert any(a < t < b for t in beats for a, b in spans), "the GIL was held during the bulk call"
    assert refused and set(refused) == {"The file is in use by another thread"}


def test_file_names_may_be_path_like(tmp_path):
    with kzvwriter.File(os.fspath(tmp_path / "s.kzv")) as f:
        assert os.fspath(f.path).endswith("s.kzv")
        assert "open" in repr(f)


def test_getters_report_the_package_types(tmp_path):
    with plain(tmp_path / "g.kzv", world=(0, 0, 100, 100), resolution=(1000, 1000)) as f:
        f.begin_layer("a")
        assert f.error_code is ErrorCode.NONE
        f.set_line_style(joint=kzvwriter.Joint.BEVEL, begin=kzvwriter.Arrow.OVAL, weight=2)
        style = f.get_line_style()
        assert style == (kzvwriter.Joint.BEVEL, kzvwriter.Arrow.OVAL, kzvwriter.Arrow.NONE, 20)
        assert isinstance(style.joint, kzvwriter.Joint) and style.weight == 20
        f.set_font(3, style=kzvwriter.FontStyle.ITALIC)
        assert f.get_font() == kzvwriter.Font(kzvwriter.Typeface.DEFAULT, kzvwriter.FontStyle.ITALIC, 30)
        f.set_text_alignment(kzvwriter.TextAlign.TOP_RIGHT, 90)
        assert f.get_text_alignment() == (kzvwriter.TextAlign.TOP_RIGHT, 90.0)
        assert f.get_color_size() is ColorMode.RGB
        assert f.get_line_color().mode is ColorMode.RGB
        f.set_mark_style(kzvwriter.MarkType.STAR, 7)
        assert f.get_mark_style().type is kzvwriter.MarkType.STAR
        f.set_gradient_fill(10, 10, "#ff0000", 20, 20, "#0000ff")
        g = f.get_gradient_fill()
        assert (g.x1, g.y2, g.color1, g.color2, g.mode) == (10.0, 20.0, 0xFF0000, 0x0000FF, ColorMode.RGB)
        palette = f.get_palette()
        assert palette.mode is ColorMode.RGB and palette.colors == [0xFFFFFF, 0x000000]
        assert f.get_blend_mode() is kzvwriter.BlendMode.SOURCE_OVER_DEST
        assert f.get_image_stretch_mode() is kzvwriter.Stretch.NEAREST
        assert "ColorMode" in f.get_color_size.__doc__
