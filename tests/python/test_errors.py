"""The module's face: its docstring, its public names and VarnCoreError."""
import types

import varn_core


def test_module_lists_its_members_and_has_no_functions():
    assert varn_core.__doc__ == "The `varn_core` extension module."
    assert varn_core.__all__[-1] == "VarnCoreError"
    functions = [name for name, value in vars(varn_core).items()
                 if isinstance(value, (types.BuiltinFunctionType, types.FunctionType))]
    assert functions == []


def test_core_error_is_an_exception_without_extra_class_attributes():
    error = varn_core.VarnCoreError
    assert error.__module__ == "varn_core"
    assert error.__qualname__ == "VarnCoreError"
    assert error.__bases__ == (Exception,)
    assert error.__doc__.startswith('Varn core error. Carries the stable `code` ("VARN-E0NN")')
    # One the caller makes itself carries its arguments only.
    made = error("VARN-E001: x", 2)
    assert made.args == ("VARN-E001: x", 2)
    assert not hasattr(made, "code") and not hasattr(made, "message")
    try:
        raise made
    except Exception as caught:
        assert caught is made


def test_panic_exceptions_are_not_module_members():
    assert not hasattr(varn_core, "InternalFailure")
    assert not hasattr(varn_core, "AsyncInternalFailure")
