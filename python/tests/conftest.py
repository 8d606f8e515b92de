"""Shared fixtures: the project's tools and a checker for written files."""

import os
import shutil
import subprocess

import pytest


def _tool(env, name):
    path = os.environ.get(env)
    if path and os.path.exists(path):
        return path
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} not found (set {env})")
    return found


@pytest.fixture(scope="session")
def kzvdump():
    return _tool("KZVDUMP", "kzvdump")


@pytest.fixture(scope="session")
def kzv2svg():
    return _tool("KZV2SVG", "kzv2svg")


@pytest.fixture(scope="session")
def strict_check(kzvdump):
    """Asserts that kzvdump --strict reads a file to its end."""
    def check(path):
        run = subprocess.run([kzvdump, "--strict", "--stats", os.fspath(path)], capture_output=True, text=True)
        assert run.returncode == 0, f"kzvdump --strict {path}: {run.stderr}"
        return run.stdout
    return check
