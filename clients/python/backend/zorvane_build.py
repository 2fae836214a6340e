"""A build backend for this package with the standard library alone.

pip builds in an isolated environment and installs the backend's own
requirements there first; with setuptools as the backend that needs the
network (or `--no-build-isolation` and a setuptools already installed).
This package is pure Python files, so a wheel is a zip of them and of its
metadata, which this writes itself. The hooks are those of PEP 517 and, for
`pip install -e`, PEP 660.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import zipfile
from typing import Any, Dict, Optional

if sys.version_info >= (3, 11):
    import tomllib
else:  # Debian's python3-tomli
    import tomli as tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "zorvane"
# A fixed time for every entry, so the same sources give the same wheel.
EPOCH = (2020, 1, 1, 0, 0, 0)
WHEEL = "Wheel-Version: 1.0\nGenerator: zorvane_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _project() -> Dict[str, Any]:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as file:
        project: Dict[str, Any] = tomllib.load(file)["project"]
    return project


def _version() -> str:
    with open(os.path.join(ROOT, PACKAGE, "__init__.py"), encoding="utf-8") as file:
        found = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.MULTILINE)
    if not found:
        raise RuntimeError(f"{PACKAGE}/__init__.py has no __version__ line")
    return found.group(1)


def _metadata() -> str:
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {_version()}",
             f"Summary: {project['description']}", f"Requires-Python: {project['requires-python']}"]
    lines += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    with open(os.path.join(ROOT, project["readme"]), encoding="utf-8") as file:
        readme = file.read()
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def _dist_info() -> str:
    return f"{PACKAGE}-{_version()}.dist-info"


def _package_files() -> list[str]:
    """The package's files, relative to ROOT: its modules and py.typed."""
    folder = os.path.join(ROOT, PACKAGE)
    names = sorted(name for name in os.listdir(folder) if name.endswith(".py") or name == "py.typed")
    return [f"{PACKAGE}/{name}" for name in names]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory: str, contents: list[tuple[str, bytes]]) -> str:
    dist_info = _dist_info()
    contents = contents + [(f"{dist_info}/METADATA", _metadata().encode()), (f"{dist_info}/WHEEL", WHEEL.encode())]
    record = [_record_line(name, data) for name, data in contents] + [f"{dist_info}/RECORD,,"]
    contents.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    name = f"{PACKAGE}-{_version()}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for entry, data in contents:
            info = zipfile.ZipInfo(entry, EPOCH)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def _read(relative: str) -> bytes:
    with open(os.path.join(ROOT, relative), "rb") as file:
        return file.read()


# -- PEP 517 -----------------------------------------------------------------

def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    folder = os.path.join(metadata_directory, _dist_info())
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as file:
        file.write(_metadata())
    with open(os.path.join(folder, "WHEEL"), "w", encoding="utf-8") as file:
        file.write(WHEEL)
    return _dist_info()


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: str | None = None) -> str:
    return _write_wheel(wheel_directory, [(name, _read(name)) for name in _package_files()])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    base = f"{PACKAGE}-{_version()}"
    files = ["pyproject.toml", "README.md", "backend/zorvane_build.py", *_package_files()]
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        entries = [(relative, _read(relative)) for relative in files] + [("PKG-INFO", _metadata().encode())]
        for relative, data in entries:
            info = tarfile.TarInfo(f"{base}/{relative}")
            info.size, info.mode, info.mtime = len(data), 0o644, 1577836800
            sdist.addfile(info, io.BytesIO(data))
    return name


# -- PEP 660: an editable install is a path file naming this folder ------------

get_requires_for_build_editable = get_requires_for_build_wheel
prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: str | None = None) -> str:
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", (ROOT + "\n").encode())])
