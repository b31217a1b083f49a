"""Where the package finds libvelk.so."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import velk
from velk import _library

PROBE = "import velk, velk._library as l; velk.local_service(); print(l.loaded()._name)"


def run(env):
    return subprocess.run([sys.executable, "-P", "-c", PROBE], env=env, capture_output=True,
                          text=True, timeout=60)


def test_library_next_to_the_package_is_found(tmp_path):
    built = Path(_library.loaded()._name)
    copy = tmp_path / "velk"
    shutil.copytree(Path(velk.__file__).parent, copy,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(built, copy / "libvelk.so")
    env = {"PYTHONPATH": str(tmp_path), "PATH": os.environ.get("PATH", "")}
    result = run(env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(copy / "libvelk.so")


def test_library_named_by_velk_library_must_load(tmp_path):
    result = run({"VELK_LIBRARY": str(tmp_path / "nothing.so"),
                  "PYTHONPATH": str(Path(velk.__file__).parent.parent),
                  "PATH": os.environ.get("PATH", "")})
    assert result.returncode != 0
    assert "cannot load libvelk.so" in result.stderr and "nothing.so" in result.stderr
