"""The build backend behind `pip install .` (see pyproject.toml).

It builds the extension module alone with `scripts/build module` (optimised,
no tests, no benchmarks, warnings not errors), strips it, and writes a wheel
tagged for the stable ABI (cp311-abi3), which every CPython from 3.11 on
loads, with the module's type stubs. It uses the standard library only, so pip never has to fetch a build
dependency.
"""
import base64
import hashlib
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = "varn_core.abi3.so"
STUBS = "varn_core.pyi"


def _project():
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]


def _tag():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp311-abi3-{platform}"


def _dist_info_files():
    project = _project()
    name, version = project["name"], project["version"]
    metadata = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                f"Summary: {project['description']}\nRequires-Python: {project['requires-python']}\n")
    wheel = f"Wheel-Version: 1.0\nGenerator: varn_core wheel_backend\nRoot-Is-Purelib: false\nTag: {_tag()}\n"
    return f"{name}-{version}.dist-info", {"METADATA": metadata, "WHEEL": wheel}


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info, files = _dist_info_files()
    target = pathlib.Path(metadata_directory) / dist_info
    target.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (target / name).write_text(text)
    return dist_info


def _built_module(workdir):
    # The build's own output goes to stderr, which pip shows with -v.
    subprocess.run(["bash", str(ROOT / "scripts" / "build"), "module"], check=True, stdout=sys.stderr)
    stripped = pathlib.Path(workdir) / MODULE
    shutil.copyfile(ROOT / "build-module" / "python" / MODULE, stripped)
    strip = shutil.which("strip")
    if strip is None:
        raise RuntimeError("strip (binutils) not found: scripts/install-deps installs it with g++")
    subprocess.run([strip, "--strip-unneeded", str(stripped)], check=True)
    return stripped


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    dist_info, files = _dist_info_files()
    wheel_name = f"{project['name']}-{project['version']}-{_tag()}.whl"
    with tempfile.TemporaryDirectory() as workdir:
        contents = {MODULE: _built_module(workdir).read_bytes()}
        # The type stubs: beside the module, where editors look, and as the
        # stub-only package that mypy reads (PEP 561 covers packages only, and
        # the module is a single file).
        stubs = (ROOT / "src" / "python" / STUBS).read_bytes()
        contents[STUBS] = stubs
        contents["varn_core-stubs/__init__.pyi"] = stubs
        contents["varn_core-stubs/py.typed"] = b""
        contents.update({f"{dist_info}/{name}": text.encode() for name, text in files.items()})
        record = [_record_line(path, data) for path, data in contents.items()] + [f"{dist_info}/RECORD,,"]
        contents[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
        with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
            for path, data in contents.items():
                info = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
                info.external_attr = (0o755 if path == MODULE else 0o644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info, data)
    return wheel_name
