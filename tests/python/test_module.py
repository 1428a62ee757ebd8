"""The extension module as the interpreter loads it."""
import importlib.machinery
import pathlib
import shutil
import subprocess

import pytest

import varn_core


def test_module_is_the_version_stable_build():
    path = pathlib.Path(varn_core.__file__)
    assert path.name == "varn_core.abi3.so"
    # The interpreter accepts the file through its stable-ABI suffix, so the
    # same file loads on later interpreter versions too.
    assert ".abi3.so" in importlib.machinery.EXTENSION_SUFFIXES
    assert varn_core.__name__ == "varn_core"
    assert isinstance(varn_core.__spec__.loader, importlib.machinery.ExtensionFileLoader)


def test_all_lists_exactly_the_public_names():
    listed = varn_core.__all__
    assert isinstance(listed, list)
    assert len(listed) == len(set(listed)), "a name is listed twice"
    public = {name for name in vars(varn_core) if not name.startswith("_")}
    assert set(listed) == public


def test_only_the_init_function_is_exported():
    # The static libraries inside the module are built with hidden symbols;
    # an exported internal symbol could bind to another extension's copy.
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the module's symbol table")
    out = subprocess.run(
        [nm, "-D", "--defined-only", varn_core.__file__],
        check=True, capture_output=True, text=True,
    ).stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert exported == ["PyInit_varn_core"]
