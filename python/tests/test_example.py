"""examples/python_plot.py: its command line."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python_plot.py")

# (arguments, exit status, what the output says, files written into the folder)
CASES = [
    ("help", ["--help"], 0, "OUTPUT_FOLDER", False),
    ("short help", ["-h"], 0, "OUTPUT_FOLDER", False),
    ("unknown option", ["--bogus"], 2, "unrecognized arguments", False),
    ("two folders", ["a", "b"], 2, "unrecognized arguments", False),
    ("a folder", ["out"], 0, "figure.kzv", True),
]


@pytest.mark.parametrize("args,status,says,writes", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_command_line(tmp_path, args, status, says, writes):
    # The script runs in the temporary folder, with the package found where this test finds it.
    path = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.pathsep.join(path))
    run = subprocess.run([sys.executable, os.path.abspath(SCRIPT), *args], cwd=tmp_path, capture_output=True,
                         text=True, env=env)
    assert run.returncode == status, run.stderr
    assert says in run.stdout + run.stderr
    made = sorted(p.name for p in tmp_path.iterdir())
    if writes:
        assert made == ["out"] and sorted(os.listdir(tmp_path / "out")) == ["drawing.kzv", "figure.kzv"]
    else:
        assert made == []  # no folder named after an option
