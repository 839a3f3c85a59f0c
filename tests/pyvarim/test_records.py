"""Records, spectra and record arrays: reads, writes and what writes send."""
import numpy as np
import pytest


def last_set(servers, prop):
    sets = servers.zmq.requests("set", prop)
    return sets[-1][2:] if sets else None


FIXED = [
    # type, seed text, read back, written, parts of the record text sent
    ("IIII", "1 2 3 4", [1, 2, 3, 4], [-1, 2**32 - 1, 0, 7], ["-1 \t-1 \t0 \t7"]),
    ("IFFF", "1 1.5 2.5 3.5", [1, 1.5, 2.5, 3.5], [9, 1, 0.25, float("inf")], ["9 \t1 \t0.25 \tinf"]),
    # Each time comes with its local-time text.
    ("TTII", "100 200 3 4", [100, 200, 3, 4], [4102444800, -1, 2**31, -2],
     ["\" \t4102444800 \t\"", "\" \t-1 \t-2147483648 \t-2"]),
]


@pytest.mark.parametrize("type_name,seed,read,written,sent", FIXED)
def test_fixed_records(pyvarim, servers, prop, type_name, seed, read, written, sent):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, seed)
    result = pyvarim.read(address)
    assert (result["type"], result["data"], result["miscellaneous"]) == (type_name, read, {})
    assert [type(v) for v in result["data"]] == [type(v) for v in read]
    assert pyvarim.write(address, written) is None
    sent_type, text = last_set(servers, prop)
    assert sent_type == type_name
    assert all(part in text for part in sent), text


@pytest.mark.parametrize("type_name,written,error,text", [
    ("IIII", [1, 2, 3], "PyVarimException", "wrong input data size"),
    ("IIII", [1, 2, 3, 4, 5], "PyVarimException", "wrong input data size"),
    ("IIII", 5, "PyVarimException", "wrong input data format"),
    ("IIII", "abcd", TypeError, None),  # a sequence of four, but of texts
    ("IIII", [1, 2, 3, 4.0], TypeError, None),
    ("TTII", [1.5, 2, 3, 4], TypeError, None),
    ("IIII", [1, 2, 3, 2**64], OverflowError, None),
    ("IIII", [1, 2**32 + 5, 3, 4], OverflowError, None),
    ("IFFF", [1, 2, "3", 4], TypeError, None),
    # A float field takes no number it would turn into an infinity.
    ("IFFF", [9, 1, 0.25, 1e39], OverflowError, None),
])
def test_fixed_record_refused(pyvarim, servers, prop, type_name, written, error, text):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name, "1 2 3 4")
    with pytest.raises(pyvarim.PyVarimException if error == "PyVarimException" else error) as raised:
        pyvarim.write(address, written)
    if text:
        assert text in raised.value.args[0]
    assert servers.zmq.requests("set", prop) == []


def test_spectrum(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "spectrum_10", event=12)
    result = pyvarim.read(address)
    assert result["type"] == "SPECTRUM" and result["macropulse"] == 12
    data = result["data"]
    assert data.dtype == np.float32 and data.shape == (10, 2)
    assert data[:3].tolist() == [[1.0, 10.0], [1.5, 11.0], [2.0, 12.0]]
    assert result["miscellaneous"] == {"comment": "ten values", "timestamp": 1700000000, "status": 7,
                                       "start": 1.0, "incr": 0.5}
    # Two values replace the first two; the other eight go back unchanged.
    assert pyvarim.write(address, [1.25, -2]) is None
    assert last_set(servers, prop) == ("SPECTRUM", "1.25 -2 12 13 14 15 16 17 18 19")
    with pytest.raises(pyvarim.PyVarimException, match="wrong input data size"):
        pyvarim.write(address, list(range(11)))
    pyvarim.write(address, list(range(12)), allow_resizing=True)
    assert last_set(servers, prop) == ("SPECTRUM", " ".join(str(i) for i in range(12)))
    read = pyvarim.read(address)
    assert read["miscellaneous"]["comment"] == "ten values" and read["data"].shape == (12, 2)


def test_gspectrum_groups_and_statistics(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "gspectrum_groups")
    result = pyvarim.read(address)
    assert result["type"] == "GSPECTRUM"
    data = result["data"]
    assert data.dtype == np.float32 and data.shape == (12, 2)
    assert data[:, 0].tolist() == [0, 1, 2, 3, 4.5, 5.5, 6.5, 7.5, 9, 10, 11, 12]
    assert data[:, 1].tolist() == [2.0 * i for i in range(12)]
    misc = result["miscellaneous"]
    assert misc == {"comment": "grouped", "timestamp": 1700000000, "status": 2, "start": 0.0, "incr": 1.0,
                    "groups": 3, "groupsize": 4, "groupincr": 0.5, "stat_mask": (1 << 3) | (1 << 25),
                    "stat_rms": 3.5, "stat_tm1": 101}
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.write(address, [1.0])
    assert raised.value.args == ("GSPECTRUM type not supported yet",)
    assert servers.zmq.requests("set", prop) == []


def test_gspectrum_without_group_size_or_statistics(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "gspectrum_groupsize_0")
    result = pyvarim.read(address)
    assert result["data"][:, 0].tolist() == list(range(12))
    assert not [k for k in result["miscellaneous"] if k.startswith("stat_") and k != "stat_mask"]


def test_gspectrum_mask_with_its_highest_bit(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "gspectrum_high_mask")
    misc = pyvarim.read(address)["miscellaneous"]
    assert misc["stat_mask"] == -(2**31) + 1
    assert {k: v for k, v in misc.items() if k.startswith("stat_") and k != "stat_mask"} == \
        {"stat_min": 0.5, "stat_tm7": 107}


def test_record_array_reads(pyvarim, servers, prop):
    expected = {
        "a_xy_3": ("A_XY", None),
        "a_tds_2": ("A_TDS", [[1700000000, 1.5, 3], [1700000001, -2.5, 255]]),
        "a_ustr_2": ("A_USTR", [[1, 1.5, 2.5, 1700000000, "first"], [-2, -0.5, 0.25, 1700000001, "second text"]]),
        "a_xyzs_2": ("A_XYZS", [[1, 1.0, 2.0, 3.0, "here"], [2, -1.0, -2.0, -3.5, "there"]]),
    }
    for sample, (type_name, data) in expected.items():
        address = servers.direct(f"{prop}_{sample}")
        servers.zmq.seed(address, "SAMPLE", sample)
        result = pyvarim.read(address)
        assert (result["type"], result["miscellaneous"]) == (type_name, {})
        if data is None:
            assert result["data"].dtype == np.float32
            assert result["data"].tolist() == [[0, 0.5], [1, 1.5], [2, 2.5]]
        else:
            assert result["data"] == data
    with pytest.raises(pyvarim.PyVarimException, match="^A_TDS type not supported yet$"):
        pyvarim.write(servers.direct(f"{prop}_a_tds_2"), [[1, 2.0, 3]])


def test_empty_xy_array(pyvarim, servers, prop):
    if servers.rpc is None:
        pytest.skip("no port mapper")
    address = f"PYTEST/DEV/RPC/{prop}"
    servers.seed_rpc(address, "SAMPLE", "a_xy_empty")
    result = pyvarim.read(address)
    assert result["type"] == "A_XY" and result["data"].shape == (0, 2)
    assert result["data"].dtype == np.float32


@pytest.mark.parametrize("sample,written,sent", [
    ("a_xy_3", [(1, 2), [3.5, -4]], "1,2|3.5,-4"),
    ("a_ustr_2", [[1, 2, 3.5, 12.9, "eleven char"], (-1, 0, 0, 4102444800, "x" * 100)],
     f"1,2,3.5,12,eleven char|-1,0,0,4102444800,{'x' * 79}"),
    ("a_xyzs_2", [[4, 1, 2, 3, "loc"]], "4,1,2,3,loc"),
])
def test_record_array_writes(pyvarim, servers, prop, sample, written, sent):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample)
    assert pyvarim.write(address, written) is None
    assert last_set(servers, prop)[1] == sent


@pytest.mark.parametrize("sample,written,error,text", [
    # The first element is already stored when the second fails.
    ("a_ustr_2", [[1, 2, 3, 4, "a"], [1, 2, 3, "b"]], "PyVarimException", "wrong input data size"),
    ("a_ustr_2", [[1, 2, 3, 4, "a"], [1, 2, 3, 4, 5]], TypeError, "must be str, not int"),
    ("a_ustr_2", [[1, 2, 3, float("nan"), "a"]], ValueError, None),
    ("a_ustr_2", [[1.5, 2, 3, 4, "a"]], TypeError, None),
    # Nothing is changed on the way: a text a zero byte would cut, a float
    # that would become an infinity.
    ("a_ustr_2", [[1, 2, 3, 4, "a\x00b"]], ValueError, None),
    ("a_ustr_2", [[1, 1e300, 3, 4, "a"]], OverflowError, None),
    ("a_xyzs_2", [[1, 2, 3, 4, b"loc"]], TypeError, "must be str, not bytes"),
    ("a_xyzs_2", [[1, 2, 3, 4, "a"], [1, 2, 3, 4, "b"], [1, 2, 3, 4, "c"]], "PyVarimException",
     "wrong input data size"),
    ("a_xy_3", [(1, 2, 3)], "PyVarimException", "wrong input data size"),
    ("a_xy_3", [1, 2], "PyVarimException", "wrong input data format"),
    ("a_xy_3", [], "PyVarimException", "wrong input data size"),
])
def test_record_array_refused(pyvarim, servers, prop, sample, written, error, text):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample)
    with pytest.raises(pyvarim.PyVarimException if error == "PyVarimException" else error) as raised:
        pyvarim.write(address, written)
    if text:
        assert text in raised.value.args[0]
    assert servers.zmq.requests("set", prop) == []


def test_record_array_beyond_the_type_maximum(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "a_xyzs_2")
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.write(address, [[0, 0, 0, 0, ""]] * 1001, allow_resizing=True)
    assert raised.value.args == ("A_XYZS type not supported yet",)
    assert servers.zmq.requests("set", prop) == []
