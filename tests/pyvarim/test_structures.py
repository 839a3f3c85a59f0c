"""Structured values: one dictionary per field, nested to any depth."""
import numpy as np
import pytest


def read_sample(pyvarim, servers, prop, sample):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample)
    return pyvarim.read(address)


def test_nested(pyvarim, servers, prop):
    result = read_sample(pyvarim, servers, prop, "structure_nested")
    assert result["type"] == "STRUCTURE" and result["miscellaneous"] == {}
    a, b, inner = result["data"]
    assert list(a) == ["name", "type", "data"]
    assert (a["name"], a["type"], a["data"].dtype, a["data"].tolist()) == ("a", "INT32", np.int32, [1, 2, 3])
    assert b == {"name": "b", "type": "STRING", "data": ["x"]}
    assert (inner["name"], inner["type"]) == ("inner", "FIELD")
    x, y = inner["data"]
    assert (x["name"], x["type"], x["data"].tolist()) == ("x", "FLOAT64", [1.5])
    assert (y["name"], y["type"], y["data"].dtype, y["data"].tolist()) == ("y", "INT16", np.int16, [-1, 2])


def test_every_element_type(pyvarim, servers, prop):
    fields = {f["name"]: f for f in read_sample(pyvarim, servers, prop, "structure_types")["data"]}
    expected = {
        "boolean": ("BOOLEAN", np.int8, [1, 0]),
        "int8": ("INT8", np.int8, [-128, 127]),
        "uint8": ("UINT8", np.uint8, [0, 255]),
        "int16": ("INT16", np.int16, [-32768, 32767]),
        "uint16": ("UINT16", np.uint16, [0, 65535]),
        "int32": ("INT32", np.int32, [-(2**31), 7]),
        "uint32": ("UINT32", np.uint32, [0, 2**32 - 1]),
        "int64": ("INT64", np.int64, [-(2**63), 9]),
        "uint64": ("UINT64", np.uint64, [0, 2**64 - 1]),
        "float32": ("FLOAT32", np.float32, [1.5, -2.0]),
        "float64": ("FLOAT64", np.float64, [0.25, 1e300]),
        # Microseconds since 1970 and the event number's bit pattern.
        "timestamp": ("TIMESTAMP", np.int64, [1000000]),
        "event_id": ("EVENT_ID", np.int64, [-(2**63)]),
    }
    for name, (type_name, dtype, values) in expected.items():
        field = fields[name]
        assert (field["type"], field["data"].dtype, field["data"].tolist()) == (type_name, dtype, values), name
    assert fields["string"]["data"] == ["one", "zwei"]


def test_empty_fields(pyvarim, servers, prop):
    numbers, texts, nested, after = read_sample(pyvarim, servers, prop, "structure_empty_fields")["data"]
    assert numbers["type"] == "FLOAT64" and numbers["data"].dtype == np.float64 and numbers["data"].shape == (0,)
    assert (texts["type"], texts["data"]) == ("STRING", [])
    assert (nested["type"], nested["data"]) == ("FIELD", [])
    assert after["data"].tolist() == [5]


def test_no_fields(pyvarim, servers, prop):
    assert read_sample(pyvarim, servers, prop, "structure_no_fields")["data"] == []


def test_malformed_structure(pyvarim, servers, prop):
    """Bytes the structure layer cannot read give a failed conversion."""
    if servers.rpc is None:
        pytest.skip("no port mapper")
    address = f"PYTEST/DEV/RPC/{prop}"
    servers.seed_rpc(address, "SAMPLE", "structure_malformed")
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.read(address)
    assert raised.value.args == ("Failed to convert field",)


def test_structures_are_not_written(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "structure_nested")
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.write(address, [])
    assert raised.value.args == ("STRUCTURE type not supported yet",)
    assert servers.zmq.requests("set", prop) == []
