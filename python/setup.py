"""Builds the extension histeq._core with CMake from the repository this folder belongs to, so
the engine is compiled exactly as the project's own build compiles it."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent
VERSION = re.search(r'^#define HISTEQ_VERSION_STRING "([0-9.]+)"$',
                    (ROOT / "engine" / "histeq.h").read_text(), re.M).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # the folder that holds histeq/ in the wheel being built
        destination = Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        build = Path(self.build_temp).resolve() / "cmake"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), *generator,
             "-DCMAKE_BUILD_TYPE=Release", "-DHISTEQ_GUI=OFF", "-DHISTEQ_BUILD_TESTS=OFF",
             "-DHISTEQ_BUILD_BENCH=OFF", f"-DPython_EXECUTABLE={sys.executable}",
             f"-DHISTEQ_PYTHON_DIR={destination}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "histeq_python"], check=True)


setup(version=VERSION, ext_modules=[Extension("histeq._core", sources=[])], cmdclass={"build_ext": CMakeBuild})
