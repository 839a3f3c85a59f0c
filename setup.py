"""Builds the extension module pyvarim with the project's CMake build.

PYVARIM_BUILD_DIR names an existing, configured CMake build of this tree to
take the module from; otherwise a Release build is configured under
build/python-<ABI tag>. PYVARIM_BUILD_JOBS limits the parallel jobs.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = os.environ.get("PYVARIM_BUILD_DIR")
        if build:
            build = pathlib.Path(build)
        else:
            build = ROOT / "build" / f"python-{sysconfig.get_config_var('SOABI')}"
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                            "-DVARIM_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("PYVARIM_BUILD_JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "pyvarim", "-j", jobs], check=True)
        built = build / "pyvarim" / target.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("pyvarim", sources=[])], cmdclass={"build_ext": CMakeBuild})
