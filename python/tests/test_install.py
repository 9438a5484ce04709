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


def interpreters() -> list[str]:
    """Every Python 3.11+ at hand: the one running the tests, Debian's, and the first python3 on
    PATH (a pyenv one here), each named by its real executable."""
    found: dict[str, str] = {}
    for candidate in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if not candidate or not os.path.exists(candidate):
            continue
        run = subprocess.run([candidate, "-c", "import sys; print(sys.executable); print(sys.version_info >= (3, 11))"],
                             capture_output=True, text=True, timeout=60)
        lines = run.stdout.split()
        if run.returncode == 0 and len(lines) == 2 and lines[1] == "True":
            found.setdefault(os.path.realpath(lines[0]), lines[0])
    return sorted(found.values())


def tree(root: Path) -> list[str]:
    """The files under root; Python's own bytecode caches, which any import writes, aside."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if "__pycache__" not in p.parts)


@pytest.mark.parametrize("python", interpreters())
def test_pip_installs_without_network_with_any_python(tmp_path, python):
    # The set-up of the README: a virtual environment and pip, nothing from the network (no index,
    # and a proxy that goes nowhere), the source tree left as it was.
    source = tmp_path / "src" / "python"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    before = tree(source)
    venv = tmp_path / "venv"
    made = subprocess.run([python, "-m", "venv", str(venv)], capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env.update(http_proxy="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9", HOME=str(tmp_path))
    venv_python = str(venv / "bin" / "python")
    run = subprocess.run([venv_python, "-m", "pip", "install", "--no-index", "./python"],
                         capture_output=True, text=True, env=env, cwd=source.parent, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert tree(source) == before  # nothing built into the source tree
    assert imports_from(venv_python, tmp_path).startswith(str(venv))
    version = subprocess.run([venv_python, "-m", "morva", "--version"], capture_output=True, text=True,
                             cwd=tmp_path, timeout=60)
    assert version.stdout == "morva (Python client) 1.0.0\n"
    # Debian's interpreter also builds without isolation, with its own site packages in view.
    if python == "/usr/bin/python3":
        again = subprocess.run([venv_python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                                "--force-reinstall", "./python"],
                               capture_output=True, text=True, env=env, cwd=source.parent, timeout=300)
        assert again.returncode == 0, again.stdout + again.stderr
        assert tree(source) == before


def test_the_wheel_holds_the_package_and_its_metadata(tmp_path):
    import zipfile

    sys.path.insert(0, str(PACKAGE_DIR / "backend"))
    try:
        import morva_backend
    finally:
        sys.path.pop(0)
    name = morva_backend.build_wheel(str(tmp_path))
    assert name == "morva-1.0.0-py3-none-any.whl"
    with zipfile.ZipFile(tmp_path / name) as wheel:
        names = wheel.namelist()
        metadata = wheel.read("morva-1.0.0.dist-info/METADATA").decode()
        record = wheel.read("morva-1.0.0.dist-info/RECORD").decode()
    shipped = sorted(f"morva/{p.name}" for p in (PACKAGE_DIR / "morva").iterdir() if p.suffix in (".py", ".typed"))
    assert sorted(n for n in names if n.startswith("morva/")) == shipped
    assert "Requires-Python: >=3.11" in metadata and "Version: 1.0.0" in metadata
    assert sorted(line.split(",")[0] for line in record.splitlines()) == sorted(names)
    import morva
    assert morva.__version__ == "1.0.0"  # the package says the version the wheel carries
