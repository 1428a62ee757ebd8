"""The extension module as the interpreter loads it."""
import importlib.machinery
import pathlib

import varn_core


def test_module_is_the_version_stable_build():
    path = pathlib.Path(varn_core.__file__)
    assert path.name == "varn_core.abi3.so"
    # The interpreter accepts the file through its stable-ABI suffix, so the
    # same file loads on later interpreter versions too.
    assert ".abi3.so" in importlib.machinery.EXTENSION_SUFFIXES


def test_public_names_are_listed_and_present():
    assert isinstance(varn_core.__all__, list)
    for name in varn_core.__all__:
        assert hasattr(varn_core, name), name
