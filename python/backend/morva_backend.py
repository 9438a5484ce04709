"""Builds the morva wheel and source archive with the standard library alone, so that pip
installs the package offline with any Python 3.11 or later (no setuptools, no wheel package).
Everything is written into the directories pip names; nothing into the source tree."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import tarfile
import time
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "morva"
# Files of the package's directory that are not shipped.
_SKIPPED = ("__pycache__", ".pyc")


def _project() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _name_version() -> tuple[str, str]:
    project = _project()
    return project["name"], project["version"]


def _metadata() -> bytes:
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project['description']}", f"Requires-Python: {project['requires-python']}"]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    lines.append("Description-Content-Type: text/markdown")
    readme = (ROOT / project["readme"]).read_text("utf-8")
    return ("\n".join(lines) + "\n\n" + readme).encode("utf-8")


def _wheel_file() -> bytes:
    return b"Wheel-Version: 1.0\nGenerator: morva_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _package_files() -> list[tuple[str, bytes]]:
    files = []
    for path in sorted((ROOT / PACKAGE).rglob("*")):
        relative = path.relative_to(ROOT)
        if path.is_file() and not any(part == _SKIPPED[0] for part in relative.parts) \
                and not path.name.endswith(_SKIPPED[1]):
            files.append((relative.as_posix(), path.read_bytes()))
    return files


def _epoch() -> int:
    # Reproducible archives: every file dated SOURCE_DATE_EPOCH when it is set, else 1980-01-01
    # (the earliest date a zip file holds).
    text = os.environ.get("SOURCE_DATE_EPOCH", "")
    return max(int(text), 315532800) if text.isdigit() else 315532800


def _digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")


def _dist_info() -> str:
    name, version = _name_version()
    return f"{name}-{version}.dist-info"


# ---- the hooks pip calls


def get_requires_for_build_wheel(config_settings: dict | None = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: dict | None = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: dict | None = None) -> str:
    target = Path(metadata_directory) / _dist_info()
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_bytes(_metadata())
    (target / "WHEEL").write_bytes(_wheel_file())
    return target.name


def build_wheel(wheel_directory: str, config_settings: dict | None = None,
                metadata_directory: str | None = None) -> str:
    name, version = _name_version()
    wheel_name = f"{name}-{version}-py3-none-any.whl"
    info = _dist_info()
    entries = _package_files() + [(f"{info}/METADATA", _metadata()), (f"{info}/WHEEL", _wheel_file())]
    record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in entries) + f"{info}/RECORD,,\n"
    entries.append((f"{info}/RECORD", record.encode("utf-8")))
    when = time.gmtime(_epoch())[:6]
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            entry = zipfile.ZipInfo(path, when)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return wheel_name


def build_sdist(sdist_directory: str, config_settings: dict | None = None) -> str:
    name, version = _name_version()
    base = f"{name}-{version}"
    files = _package_files() + [(p.relative_to(ROOT).as_posix(), p.read_bytes())
                                for p in (ROOT / "pyproject.toml", ROOT / "README.md", Path(__file__))]
    files.append(("PKG-INFO", _metadata()))
    mtime = _epoch()
    archive = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / archive, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path, data in sorted(files):
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size, entry.mode, entry.mtime = len(data), 0o644, mtime
            tar.addfile(entry, io.BytesIO(data))
    return archive
