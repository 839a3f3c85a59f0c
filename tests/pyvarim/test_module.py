"""The module's identity, its exceptions, and import with a NumPy that
does not fit (a stand-in package made with ctypes, in a fresh interpreter)."""
import textwrap

import pytest

from conftest import run_python


def test_attributes_and_exceptions(pyvarim):
    assert pyvarim.__version__ == "3.3.1"
    assert pyvarim.__LIBNO__ == "24.12.1"
    assert pyvarim.__doc__ == "Python bindings to the VARIM client and ZeroMQ API (C/C++)."
    for name, doc in [
        ("VarimException", "Custom VARIM exception with dict_keys(['code', 'message']) in its first argument."),
        ("PyVarimException", "Custom pyvarim exception with specific message in its first argument."),
    ]:
        exception = getattr(pyvarim, name)
        assert issubclass(exception, Exception) and exception.__bases__ == (Exception,)
        assert exception.__module__ == "pyvarim" and exception.__name__ == name
        assert exception.__doc__ == doc
    assert pyvarim.names.__doc__ == "Function to query names from a given VARIM address domain."
    assert pyvarim.read.__doc__ == "Function to read data from a given VARIM address."
    assert pyvarim.write.__doc__ == "Function to write data to a given VARIM address."
    assert pyvarim.connect.__doc__ == "Function to connect to given ZeroMQ VARIM addresses."
    assert pyvarim.getdata.__doc__ == "Function to get data from connected ZeroMQ VARIM addresses."
    assert pyvarim.disconnect.__doc__ == "Function to disconnect from connected ZeroMQ VARIM addresses."


# A package "numpy" whose _multiarray_umath module carries an interface
# table made with ctypes: slot 0 the ABI version, 210 the byte order,
# 211 the interface feature version.
STAND_IN = textwrap.dedent("""
    import ctypes, os, sys, tempfile
    LAYOUT, CAPSULE, ABI, FEATURE, ENDIAN = {arguments!r}
    root = tempfile.mkdtemp()
    package = os.path.join(root, "numpy")
    os.makedirs(os.path.join(package, LAYOUT))
    open(os.path.join(package, "__init__.py"), "w").close()
    open(os.path.join(package, LAYOUT, "__init__.py"), "w").close()
    with open(os.path.join(package, LAYOUT, "_multiarray_umath.py"), "w") as f:
        f.write("import builtins\\n_ARRAY_API = builtins.STAND_IN_API\\n")
    unsigned = ctypes.CFUNCTYPE(ctypes.c_uint)
    signed = ctypes.CFUNCTYPE(ctypes.c_int)
    functions = [unsigned(lambda: ABI), signed(lambda: ENDIAN), unsigned(lambda: FEATURE)]
    table = (ctypes.c_void_p * 300)()
    table[0] = ctypes.cast(functions[0], ctypes.c_void_p).value
    table[210] = ctypes.cast(functions[1], ctypes.c_void_p).value
    table[211] = ctypes.cast(functions[2], ctypes.c_void_p).value
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    import builtins
    builtins.STAND_IN_API = {{
        "capsule": lambda: new_capsule(ctypes.addressof(table), None, None),
        "named": lambda: new_capsule(ctypes.addressof(table), b"other", None),
        "object": lambda: object(),
    }}[CAPSULE]()
    sys.path.insert(0, root)
    try:
        import pyvarim
        print("imported", pyvarim.__version__)
    except ImportError as error:
        print("ImportError:", error)
""")

NUMPY_TEXT = "numpy._core.multiarray failed to import"


@pytest.mark.parametrize("arguments,printed,imported", [
    # NumPy 1.x layout with matching versions, and the NumPy 2 layout, which
    # is looked for first.
    (("core", "capsule", 0x1000009, 16, 1), None, True),
    (("_core", "capsule", 0x1000009, 16, 1), None, True),
    (("nothing", "capsule", 0x1000009, 16, 1), "ModuleNotFoundError: No module named 'numpy.core'", False),
    (("core", "object", 0x1000009, 16, 1), "RuntimeError: _ARRAY_API is not PyCapsule object", False),
    (("core", "named", 0x1000009, 16, 1), "RuntimeError: _ARRAY_API is NULL pointer", False),
    (("core", "capsule", 0x2000000, 16, 1),
     "RuntimeError: module compiled against ABI version 0x1000009 but this version of numpy is 0x2000000", False),
    (("core", "capsule", 0x1000009, 13, 1),
     "RuntimeError: module was compiled against NumPy C-API version 0xe (NumPy 1.20) but the running NumPy "
     "has C-API version 0xd. Check the section C-API incompatibility", False),
    (("core", "capsule", 0x1000009, 16, 0), "RuntimeError: FATAL: module compiled as unknown endian", False),
    (("core", "capsule", 0x1000009, 16, 2),
     "RuntimeError: FATAL: module compiled as little endian, but detected different endianness at runtime", False),
])
def test_numpy_import_sequence(servers, arguments, printed, imported):
    done = run_python(STAND_IN.format(arguments=arguments))
    assert done.returncode == 0, done.stderr
    if imported:
        assert done.stdout.strip() == "imported 3.3.1", done.stderr
    else:
        assert done.stdout.strip() == f"ImportError: {NUMPY_TEXT}"
        assert printed in done.stderr
