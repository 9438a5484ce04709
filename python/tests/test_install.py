"""Installing the package: by cmake --install, and by pip without network access."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_DIR = Path(__file__).resolve().parent.parent
REPO = PACKAGE_DIR.parent


def imports_from(python: str, tmp_path: Path, env: dict[str, str] | None = None) -> str:
    """Where ``python`` imports morva from, run outside the source tree."""
    run = subprocess.run([python, "-c", "import morva; print(morva.__file__); morva.Client('x')"],
                         capture_output=True, text=True, cwd=tmp_path, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_cmake_install_puts_the_package_on_the_interpreters_path(tmp_path):
    build = Path(os.environ.get("MORVA_BUILD_DIR") or REPO / "build")
    cmake = os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")
    if not (build / "CMakeCache.txt").is_file() or cmake is None:
        pytest.skip("no configured build tree (set MORVA_BUILD_DIR)")
    prefix = tmp_path / "prefix"
    run = subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix), "--component", "python"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    version = "python%d.%d" % sys.version_info[:2]
    site = prefix / "lib" / version / "dist-packages"
    assert sorted(p.name for p in (site / "morva").iterdir()) == sorted(
        p.name for p in (PACKAGE_DIR / "morva").iterdir() if p.name != "__pycache__")
    env = dict(os.environ, PYTHONPATH=str(site))
    assert imports_from(sys.executable, tmp_path, env) == str(site / "morva" / "__init__.py")
    # With the prefix /usr/local, the same layout is on the interpreter's own path.
    path = subprocess.run([sys.executable, "-c", "import sys; print('\\n'.join(sys.path))"],
                          capture_output=True, text=True, cwd=tmp_path, env={}).stdout.split("\n")
    if sys.executable.startswith("/usr/bin/"):
        assert f"/usr/local/lib/{version}/dist-packages" in path


def test_pip_installs_without_network(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        pytest.skip(f"no venv module: {made.stderr.strip()}")
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env["PIP_NO_INDEX"] = "1"  # nothing may come from a package index
    run = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--no-deps", str(source)], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    where = imports_from(python, tmp_path)
    assert where.startswith(str(venv)), where
