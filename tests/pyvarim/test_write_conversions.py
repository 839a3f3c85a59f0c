"""What a write sends, seen in the server's request record, and the writes
that are refused before anything is sent."""
import decimal
import math

import numpy as np
import pytest

SENT = [
    # property type, value written, type sent, value sent
    ("INT", 3.9, "INT", "3"),
    ("INT", -3.9, "INT", "-3"),
    ("INT", True, "INT", "1"),
    ("BOOL", 2, "INT", "2"),
    ("SHORT", 65535, "SHORT", "-1"),
    ("SHORT", 65535.0, "SHORT", "-1"),
    ("LONG", 2**64 - 1, "LONG", "-1"),
    ("LONG", -(2**63), "LONG", "-9223372036854775808"),
    ("USHORT", -1, "USHORT", "65535"),
    ("UINT", -1, "UINT", "4294967295"),
    ("UINT", 7.9, "UINT", "7"),
    ("ULONG", -1, "ULONG", "18446744073709551615"),
    ("FLOAT", math.inf, "FLOAT", "inf"),
    ("DOUBLE", np.longdouble("-inf"), "DOUBLE", "-inf"),
    ("A_FLOAT", [-math.inf, 3.4028235e38], "A_FLOAT", "-inf 3.4028235e+38"),
    ("FLOAT", np.float64(0.5), "FLOAT", "0.5"),
    ("DOUBLE", 7, "DOUBLE", "7"),
    ("A_INT", [1, 2**32 - 1], "A_INT", "1 -1"),
    ("A_BOOL", [True, 0], "A_INT", "1 0"),
    ("A_SHORT", [40000], "A_SHORT", "-25536"),
    ("A_USHORT", [-1], "A_USHORT", "65535"),
    ("A_LONG", [2**64 - 1], "A_LONG", "-1"),
    ("A_ULONG", [-1], "A_ULONG", "18446744073709551615"),
    ("A_DOUBLE", [1, 2], "A_DOUBLE", "1 2"),
    ("A_FLOAT", np.array([0.5, 1.5]), "A_FLOAT", "0.5 1.5"),
    ("A_BYTE", [255, -128], "A_BYTE", "255 128"),
    ("A_BYTE", [-1], "A_BYTE", "255"),
    ("STRING", "x" * 79, "STRING", "x" * 79),
    ("TEXT", "short", "STRING", "short"),
    ("TEXT", "y" * 100, "TEXT", "y" * 100),
    ("XML", "<a/>", "XML", "<a/>"),
]

REFUSED = [
    # property type, value written, exception, its text (None: any)
    ("INT", "3", TypeError, None),
    ("INT", 2**64 - 1, OverflowError, None),
    ("INT", 1e10, OverflowError, None),
    ("INT", math.nan, ValueError, None),
    ("INT", math.inf, OverflowError, None),
    ("LONG", 2**64, OverflowError, None),
    ("LONG", -(2**63) - 1, OverflowError, None),
    ("ULONG", 2**64, OverflowError, None),
    ("ULONG", -1.0, OverflowError, None),
    ("UINT", 2.0**32, OverflowError, None),
    ("SHORT", None, TypeError, None),
    ("A_INT", [1.0, 2.0], TypeError, None),
    ("A_INT", [1, "2", 3], TypeError, None),
    ("A_ULONG", [2**64], OverflowError, None),
    ("SHORT", 70000, OverflowError, None),
    ("USHORT", -1.0, OverflowError, None),
    ("A_INT", [1, 2**32 + 5], OverflowError, None),
    ("A_BYTE", [256, 257], OverflowError, None),
    ("A_DOUBLE", [], "PyVarimException", "wrong input data size"),
    ("A_DOUBLE", 5, "PyVarimException", "wrong input data format"),
    ("A_DOUBLE", [1, 2, 3, 4, 5, 6], "PyVarimException", "wrong input data size"),
    ("A_BYTE", 1, "PyVarimException", "wrong input data format"),
    ("STRING", 5, TypeError, None),
    ("STRING", "x" * 80, "PyVarimException", "wrong input data size"),
    ("STRING", "\u00e9" * 40, "PyVarimException", "wrong input data size"),
    ("STRING", "\ud800", UnicodeEncodeError, None),
    # Nothing is changed on the way: a finite number a float cannot hold
    # (it would become an infinity), an imaginary part, a text a zero byte
    # would cut.
    ("FLOAT", 1e300, OverflowError, None),
    ("A_FLOAT", np.array([0.5, 1e300]), OverflowError, None),
    ("A_FLOAT", np.array([1 + 2j]), TypeError, None),
    ("A_FLOAT", [np.complex64(1)], TypeError, None),
    ("DOUBLE", np.complex128(3), TypeError, None),
    ("STRING", "a\x00b", ValueError, None),
    ("TEXT", "a\x00b", ValueError, None),
    # A number wider than a double turns into an infinity when too large.
    ("DOUBLE", np.longdouble("1e400"), OverflowError, None),
    ("A_DOUBLE", [decimal.Decimal("1e400")], OverflowError, None),
    ("FLOAT", np.longdouble("-1e400"), OverflowError, None),
]


# Every integer type: the values its width holds as a signed and as an
# unsigned number go out bit for bit; one beyond either end, and huge ones,
# are refused before anything is sent.
INTEGER_TYPES = [
    # type, bits, signed, type sent
    ("INT", 32, True, "INT"), ("BOOL", 32, True, "INT"), ("SHORT", 16, True, "SHORT"),
    ("LONG", 64, True, "LONG"), ("USHORT", 16, False, "USHORT"), ("UINT", 32, False, "UINT"),
    ("ULONG", 64, False, "ULONG"),
    ("A_INT", 32, True, "A_INT"), ("A_BOOL", 32, True, "A_INT"), ("A_SHORT", 16, True, "A_SHORT"),
    ("A_LONG", 64, True, "A_LONG"), ("A_USHORT", 16, False, "A_USHORT"), ("A_UINT", 32, False, "A_UINT"),
    ("A_ULONG", 64, False, "A_ULONG"), ("A_BYTE", 8, False, "A_BYTE"),
]


def as_sent(value, bits, signed):
    """The number the target's width makes of a value it holds."""
    value %= 2**bits
    return value - 2**bits if signed and value >= 2 ** (bits - 1) else value


def integer_cases():
    for name, bits, signed, sent_type in INTEGER_TYPES:
        low, high = -(2 ** (bits - 1)), 2**bits - 1
        wrap = (lambda v: [v]) if name.startswith("A_") else (lambda v: v)
        numpy_int = np.int64 if bits < 64 else None
        taken = [low, high, 0, -1]
        # NumPy scalars are taken where the Python number of the same value is.
        numpy_taken = [np.True_, np.int16(-7), np.uint8(200)]
        if numpy_int is not None:
            numpy_taken += [numpy_int(low), numpy_int(high)]
        else:
            numpy_taken += [np.int64(low), np.uint64(high)]
        for v in taken + numpy_taken:
            yield pytest.param(name, wrap(v), sent_type, str(as_sent(int(v), bits, signed)), None,
                               id=f"{name}-{v!r}")
        if not name.startswith("A_"):
            # A scalar truncates a float, a NumPy one like a Python one.
            for v, whole in ((np.float32(3.7), 3), (np.float64(3.7), 3), (np.float16(-2.5), -2)):
                if whole < 0 and not signed:
                    continue
                yield pytest.param(name, v, sent_type, str(as_sent(whole, bits, signed)), None,
                                   id=f"{name}-{v!r}")
        for v in (low - 1, high + 1, 2**100, -(2**100)):
            yield pytest.param(name, wrap(v), None, None, OverflowError, id=f"{name}-{v}")
        if name.startswith("A_"):
            # An integer array refuses a float element, NumPy's as Python's.
            yield pytest.param(name, [np.float32(1.0)], None, None, TypeError, id=f"{name}-np.float32")


@pytest.mark.parametrize("type_name,written,sent_type,sent,error", list(integer_cases()))
def test_integer_writes(pyvarim, servers, prop, type_name, written, sent_type, sent, error):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, "0 0 0 0 0" if type_name.startswith("A_") else "0")
    if error is None:
        assert pyvarim.write(address, written) is None
        assert last_set(servers, prop) == (sent_type, sent)
        return
    with pytest.raises(error) as raised:
        pyvarim.write(address, written)
    # The text names the property and its type; nothing was sent.
    assert prop in str(raised.value) and f"({type_name})" in str(raised.value)
    assert servers.zmq.requests("set", prop) == []


@pytest.mark.parametrize("type_name,written,sent", [
    ("FLOAT", np.float32(3.5), "3.5"), ("DOUBLE", np.float32(0.25), "0.25"), ("DOUBLE", np.int64(7), "7"),
    ("DOUBLE", np.True_, "1"), ("A_DOUBLE", [np.float16(1.5), np.int8(-2)], "1.5 -2"),
])
def test_numpy_scalars_to_floats(pyvarim, servers, prop, type_name, written, sent):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, "0 0 0 0 0" if type_name.startswith("A_") else "0")
    assert pyvarim.write(address, written) is None
    assert last_set(servers, prop) == (type_name, sent)


def test_numpy_flags_and_event_numbers(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "A_DOUBLE", "0 0", event=12)
    pyvarim.write(address, [1, 2, 3], allow_resizing=np.True_)
    assert last_set(servers, prop) == ("A_DOUBLE", "1 2 3")
    assert pyvarim.read(address, macropulse=np.int64(-1))["type"] == "A_DOUBLE"
    assert pyvarim.read(address, (np.int32(-1), np.float32(0.5), 0, 0), ignore_macropulse_mismatch=np.True_)


def last_set(servers, prop):
    sets = servers.zmq.requests("set", prop)
    return sets[-1][2:] if sets else None


@pytest.mark.parametrize("type_name,written,sent_type,sent", SENT)
def test_value_sent(pyvarim, servers, prop, type_name, written, sent_type, sent):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, "0 0 0 0 0" if type_name.startswith("A_") else
                     ("" if type_name in ("STRING", "TEXT", "XML") else "0"))
    assert pyvarim.write(address, written) is None
    assert last_set(servers, prop) == (sent_type, sent)


@pytest.mark.parametrize("type_name,written,error,text", REFUSED)
def test_refused_before_sending(pyvarim, servers, prop, type_name, written, error, text):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, "0 0 0 0 0" if type_name.startswith("A_") else
                     ("" if type_name == "STRING" else "0"))
    expected = pyvarim.PyVarimException if error == "PyVarimException" else error
    with pytest.raises(expected) as raised:
        pyvarim.write(address, written)
    if text is not None:
        assert raised.value.args[0].startswith(text)
    assert servers.zmq.requests("set", prop) == []
    # The get that learnt the type went out, so the server was reachable.
    assert servers.zmq.requests("get", prop)


def test_conversion_errors_name_the_property(pyvarim, servers, prop):
    """A Python error of a value the property cannot take keeps its own text
    behind the address and the property's type."""
    address = servers.direct(prop)
    servers.zmq.seed(address, "STRING", "")
    with pytest.raises(TypeError) as raised:
        pyvarim.write(address, 5)
    assert raised.value.args == (f"write to {address} (STRING): must be str, not int",)


def test_allow_resizing_belongs_to_its_call(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "A_DOUBLE", "0 0")
    pyvarim.write(address, [1, 2, 3], allow_resizing=True)
    assert last_set(servers, prop) == ("A_DOUBLE", "1 2 3")
    with pytest.raises(pyvarim.PyVarimException) as refused:
        pyvarim.write(address, [1, 2, 3, 4])
    assert refused.value.args == ("wrong input data size: 4 values for a property of 3; "
                                  "write(..., allow_resizing=True) lets it grow",)
    with pytest.raises(pyvarim.PyVarimException, match="wrong input data size"):
        pyvarim.write(address, [1, 2, 3, 4], allow_resizing=False)
    pyvarim.write(address, [5])  # shorter is fine
    assert last_set(servers, prop) == ("A_DOUBLE", "5")


def test_resizing_beyond_the_type_maximum(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "A_DOUBLE", "0")
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.write(address, np.zeros(131073), allow_resizing=True)
    assert error.value.args == ("wrong input data size: A_DOUBLE holds at most 131072 elements",)
    assert servers.zmq.requests("set", prop) == []


def test_utf8_text_counts_bytes(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "STRING", "")
    text = "\u00e9" * 39  # 78 bytes
    pyvarim.write(address, text)
    assert pyvarim.read(address)["data"] == text


def test_failed_calls_raise_varim_exception(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "INT", "1", error=5, message="e" * 50 + "\u00e9" * 25)
    with pytest.raises(pyvarim.VarimException) as raised:
        pyvarim.read(address)
    (argument,) = raised.value.args
    # 79 bytes would end inside a character: it is dropped whole.
    assert argument == {"code": 5, "message": "e" * 50 + "\u00e9" * 14}
    with pytest.raises(pyvarim.VarimException):
        pyvarim.write(address, 1)
    assert servers.zmq.requests("set", prop) == []

    servers.zmq.seed(address, "INT", "1", error=5, message="m" * 100)
    with pytest.raises(pyvarim.VarimException) as raised:
        pyvarim.read(address)
    assert raised.value.args[0] == {"code": 5, "message": "m" * 79}

    servers.zmq.seed(address, "INT", "1", error=7, message="bad\udcfftext")
    with pytest.raises(pyvarim.VarimException) as raised:
        pyvarim.read(address)
    assert raised.value.args[0] == {"code": 7, "message": "bad\ufffdtext"}

    with pytest.raises(pyvarim.VarimException) as raised:
        pyvarim.write("PYTEST/NOWHERE/X/Y", 1)
    assert raised.value.args[0]["code"] != 0
