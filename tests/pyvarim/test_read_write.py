"""Round trips of every plain type, read results and the write path."""
import math

import numpy as np
import pytest

SCALARS = [
    # type, seed text, Python value written, value read back
    ("INT", "-5", 123456, 123456),
    ("BOOL", "1", 0, 0),
    ("FLOAT", "1.5", 2.25, 2.25),
    ("DOUBLE", "0.1", 1e-300, 1e-300),
    ("SHORT", "-2", -32768, -32768),
    ("LONG", "1", -(2**63), -(2**63)),
    ("USHORT", "1", 65535, 65535),
    ("UINT", "1", 2**32 - 1, 2**32 - 1),
    ("ULONG", "1", 2**64 - 1, 2**64 - 1),
]

ARRAYS = [
    # type, dtype, values
    ("A_INT", np.int32, [-(2**31), 0, 2**31 - 1]),
    ("A_FLOAT", np.float32, [1.5, -2.25, 3e38]),
    ("A_DOUBLE", np.float64, [1e-300, -0.5, 1e300]),
    ("A_SHORT", np.int16, [-32768, 7, 32767]),
    ("A_LONG", np.int64, [-(2**63), 1, 2**63 - 1]),
    ("A_USHORT", np.uint16, [0, 1, 65535]),
    ("A_UINT", np.uint32, [0, 1, 2**32 - 1]),
    ("A_ULONG", np.uint64, [0, 1, 2**64 - 1]),
]


def dictionary_keys(result):
    assert list(result) == ["data", "type", "timestamp", "macropulse", "miscellaneous"]


@pytest.mark.parametrize("type_name,seed,written,expected", SCALARS)
def test_scalar_round_trip(pyvarim, servers, prop, type_name, seed, written, expected):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, seed)
    assert pyvarim.write(address, written) is None
    result = pyvarim.read(address)
    dictionary_keys(result)
    # BOOL is written as INT: the server keeps what it was sent.
    assert result["type"] == ("INT" if type_name == "BOOL" else type_name)
    assert result["data"] == expected
    assert type(result["data"]) is (float if type_name in ("FLOAT", "DOUBLE") else int)
    assert result["miscellaneous"] == {}


@pytest.mark.parametrize("type_name,dtype,values", ARRAYS)
def test_array_round_trip(pyvarim, servers, prop, type_name, dtype, values):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, "0 0 0")
    pyvarim.write(address, values)
    result = pyvarim.read(address)
    assert result["type"] == type_name
    data = result["data"]
    assert isinstance(data, np.ndarray) and data.dtype == dtype and data.shape == (3,)
    assert data.tolist() == np.array(values, dtype=dtype).tolist()
    assert result["miscellaneous"] == {}
    # A NumPy array goes through the sequence protocol as well.
    pyvarim.write(address, np.array(values[::-1], dtype=dtype))
    assert pyvarim.read(address)["data"].tolist() == np.array(values[::-1], dtype=dtype).tolist()


def test_seeded_values_read_as_python_objects(pyvarim, servers, prop):
    cases = {
        "BOOL": ("1", 1),
        "A_BOOL": ("1 0 1", [1, 0, 1]),
        "STRING": ("hello world", "hello world"),
        "TEXT": ("a longer text", "a longer text"),
        "XML": ("<a>b</a>", "<a>b</a>"),
    }
    for type_name, (seed, expected) in cases.items():
        address = servers.direct(f"{prop}_{type_name}")
        servers.zmq.seed(address, type_name, seed)
        result = pyvarim.read(address)
        assert result["type"] == type_name
        data = result["data"]
        if isinstance(expected, list):
            assert data.dtype == np.int32 and data.tolist() == expected
        else:
            assert data == expected and type(data) is type(expected)


def test_header_words_of_the_reply(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "DOUBLE", "2.5", event=2**40 + 3, time="1.000500")
    result = pyvarim.read(address)
    assert result["timestamp"] == 1.0005
    assert result["macropulse"] == 2**40 + 3


def test_empty_array_and_null(pyvarim, servers, prop):
    servers.zmq.seed(servers.direct(prop + "_E"), "A_DOUBLE", "")
    empty = pyvarim.read(servers.direct(prop + "_E"))
    assert empty["data"].shape == (0,) and empty["data"].dtype == np.float64
    assert empty["miscellaneous"] == {}

    null = servers.direct(prop + "_N")
    servers.zmq.seed(null, "NULL", "")
    assert pyvarim.read(null)["data"] is None
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.write(null, 1)
    assert error.value.args == ("NULL type not supported yet",)
    assert servers.zmq.requests("set", prop + "_N") == []


def test_byte_array(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "A_BYTE", "1 2 3 4")
    result = pyvarim.read(address)
    assert result["data"].dtype == np.uint8 and result["data"].tolist() == [1, 2, 3, 4]
    assert result["miscellaneous"] == {"x_dim": 4, "y_dim": 1, "event": 0, "timestamp": 0, "option": 0}
    pyvarim.write(address, [255, 0])
    assert servers.zmq.requests("set", prop)[-1][2:] == ("A_BYTE", "255 0")
    assert pyvarim.read(address)["data"].tolist() == [255, 0]


def test_large_float_array(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "A_FLOAT", "1.5", length=262144)
    data = pyvarim.read(address)["data"]
    assert data.shape == (262144,) and data.dtype == np.float32 and data[0] == 1.5
    data[0] = 9  # a new array of the caller's own
    assert pyvarim.read(address)["data"][0] == 1.5


@pytest.mark.parametrize("type_name,seed", [("KEYVAL", "a:1"), ("USTR", ""), ("A_THUMBNAIL", "1")])
def test_types_without_builder(pyvarim, servers, prop, type_name, seed):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, seed)
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.read(address)
    assert error.value.args == (f"{type_name} type not supported yet",)
    with pytest.raises(pyvarim.PyVarimException):
        pyvarim.write(address, 1)
    assert servers.zmq.requests("set", prop) == []


def test_image_cannot_be_written(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "IMAGE", "")
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.write(address, [1, 2, 3])
    assert error.value.args == ("IMAGE type not supported yet",)
    assert servers.zmq.requests("set", prop) == []


def test_rpc_round_trips(pyvarim, servers, prop):
    if servers.rpc is None:
        pytest.skip("no port mapper")
    cases = [("INT", "1", 7, 7), ("DOUBLE", "1", -2.5, -2.5), ("STRING", "x", "over rpc", "over rpc")]
    for type_name, seed, written, expected in cases:
        address = f"PYTEST/DEV/RPC/{prop}_{type_name}"
        servers.seed_rpc(address, type_name, seed)
        pyvarim.write(address, written)
        assert pyvarim.read(address)["data"] == expected
    address = f"PYTEST/DEV/RPC/{prop}_ARRAY"
    servers.seed_rpc(address, "A_FLOAT", "0 0 0 0")
    pyvarim.write(address, [1, 2, 3, 4])
    result = pyvarim.read(address)
    assert result["type"] == "A_FLOAT" and result["data"].tolist() == [1, 2, 3, 4]


def test_directory_address_over_the_message_queue(pyvarim, servers, prop):
    address = f"PYTEST/DEV/ZMQ/{prop}"
    servers.zmq.seed(address, "DOUBLE", "0")
    pyvarim.write(address, math.pi)
    assert pyvarim.read(address)["data"] == math.pi
