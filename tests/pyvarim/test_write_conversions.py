"""What a write sends, seen in the server's request record, and the writes
that are refused before anything is sent."""
import math

import numpy as np
import pytest

SENT = [
    # property type, value written, type sent, value sent
    ("INT", 3.9, "INT", "3"),
    ("INT", -3.9, "INT", "-3"),
    ("INT", True, "INT", "1"),
    ("BOOL", 2, "INT", "2"),
    ("SHORT", 70000, "SHORT", "4464"),
    ("SHORT", 70000.0, "SHORT", "4464"),
    ("LONG", 2**64 - 1, "LONG", "-1"),
    ("LONG", -(2**63), "LONG", "-9223372036854775808"),
    ("USHORT", -1, "USHORT", "65535"),
    ("UINT", -1, "UINT", "4294967295"),
    ("UINT", 7.9, "UINT", "7"),
    ("ULONG", -1, "ULONG", "18446744073709551615"),
    ("FLOAT", 1e300, "FLOAT", "inf"),
    ("FLOAT", np.float64(0.5), "FLOAT", "0.5"),
    ("DOUBLE", 7, "DOUBLE", "7"),
    ("A_INT", [1, 2**32 + 5], "A_INT", "1 5"),
    ("A_BOOL", [True, 0], "A_INT", "1 0"),
    ("A_SHORT", [70000], "A_SHORT", "4464"),
    ("A_USHORT", [-1], "A_USHORT", "65535"),
    ("A_LONG", [2**64 - 1], "A_LONG", "-1"),
    ("A_ULONG", [-1], "A_ULONG", "18446744073709551615"),
    ("A_DOUBLE", [1, 2], "A_DOUBLE", "1 2"),
    ("A_FLOAT", np.array([0.5, 1.5]), "A_FLOAT", "0.5 1.5"),
    ("A_BYTE", [256, 257], "A_BYTE", "0 1"),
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
    ("A_DOUBLE", [], "PyVarimException", "wrong input data size"),
    ("A_DOUBLE", 5, "PyVarimException", "wrong input data format"),
    ("A_DOUBLE", [1, 2, 3, 4, 5, 6], "PyVarimException", "wrong input data size"),
    ("A_BYTE", 1, "PyVarimException", "wrong input data format"),
    ("STRING", 5, TypeError, "must be str, not int"),
    ("STRING", "x" * 80, "PyVarimException", "wrong input data size"),
    ("STRING", "\u00e9" * 40, "PyVarimException", "wrong input data size"),
    ("STRING", "\ud800", UnicodeEncodeError, None),
]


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
        assert raised.value.args == (text,)
    assert servers.zmq.requests("set", prop) == []
    # The get that learnt the type went out, so the server was reachable.
    assert servers.zmq.requests("get", prop)


def test_allow_resizing_belongs_to_its_call(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "A_DOUBLE", "0 0")
    pyvarim.write(address, [1, 2, 3], allow_resizing=True)
    assert last_set(servers, prop) == ("A_DOUBLE", "1 2 3")
    with pytest.raises(pyvarim.PyVarimException, match="wrong input data size"):
        pyvarim.write(address, [1, 2, 3, 4])
    with pytest.raises(pyvarim.PyVarimException, match="wrong input data size"):
        pyvarim.write(address, [1, 2, 3, 4], allow_resizing=False)
    pyvarim.write(address, [5])  # shorter is fine
    assert last_set(servers, prop) == ("A_DOUBLE", "5")


def test_resizing_beyond_the_type_maximum(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "A_DOUBLE", "0")
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.write(address, np.zeros(131073), allow_resizing=True)
    assert error.value.args == ("A_DOUBLE type not supported yet",)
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
