"""Offline installation into a fresh virtual environment, and the module's
exported symbols."""
import os
import pathlib
import subprocess
import sys
import tempfile

from conftest import BUILD, SOURCE


def test_pip_install_into_a_virtual_environment(servers):
    with tempfile.TemporaryDirectory(prefix="pyvarim-venv-") as venv:
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv], check=True)
        python = str(pathlib.Path(venv) / "bin" / "python")
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
        # The module of the build under test; no package index is reachable.
        env["PYVARIM_BUILD_DIR"] = str(BUILD)
        env["PYVARIM_BUILD_JOBS"] = "2"
        done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(SOURCE)],
                              capture_output=True, text=True, env=env, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        done = subprocess.run([python, "-c", "import pyvarim; print(pyvarim.__file__, pyvarim.__version__)"],
                              capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        where, version = done.stdout.split()
        assert where.startswith(venv) and version == "3.3.1"


def test_only_the_init_function_is_exported(pyvarim):
    symbols = subprocess.run(["nm", "-D", "--defined-only", pyvarim.__file__], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    assert [line.split()[-1] for line in symbols if line.strip()] == ["PyInit_pyvarim"]
