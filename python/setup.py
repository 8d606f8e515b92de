"""Builds and installs the kzvwriter package.

The extension module is built by the project's own CMake build, from the
folder above this one, with the library linked in statically, so that the
installed package needs nothing of the build tree:

    /usr/bin/python3 -m pip install --no-build-isolation --break-system-packages ./python
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(kzvwriter VERSION (\S+)", f.read()).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project for the extension alone and builds it."""

    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_SHARED_LIBS=OFF", "-DKZV_BUILD_TESTS=OFF", "-DKZV_BUILD_BENCH=OFF",
                     "-DKZV_BUILD_EXAMPLES=OFF", "-DKZV_BUILD_GDAL=OFF", "-DKZV_INSTALL=OFF",
                     "-DKZV_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "_kzvwriter", "-j", str(os.cpu_count() or 1)],
                       check=True)
        built = glob.glob(os.path.join(build, "python", "kzvwriter", "_kzvwriter*.so"))
        if len(built) != 1:
            raise RuntimeError(f"the build made no single extension module: {built}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="kzvwriter",
    version=project_version(),
    description="Write KZV files (compact bit-packed 2-D vector drawings), with a matplotlib backend",
    packages=["kzvwriter"],
    package_dir={"kzvwriter": "kzvwriter"},
    package_data={"kzvwriter": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("kzvwriter._kzvwriter")],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"mpl": ["matplotlib>=3.5"]},
    zip_safe=False,
)
