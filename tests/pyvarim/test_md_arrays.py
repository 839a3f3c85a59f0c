"""Multi-dimensional arrays: read in their shape, written back in exactly it."""
import numpy as np
import pytest

MDA = [("MDA_DOUBLE", "mda_double_2x3", np.float64), ("MDA_FLOAT", "mda_float_2x3", np.float32)]


def last_set(servers, prop):
    sets = servers.zmq.requests("set", prop)
    return sets[-1][2:] if sets else None


@pytest.mark.parametrize("type_name,sample,dtype", MDA)
def test_read_in_shape(pyvarim, servers, prop, type_name, sample, dtype):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample)
    result = pyvarim.read(address)
    assert result["type"] == type_name
    data = result["data"]
    assert type(data) is np.ndarray and data.dtype == dtype and data.flags.c_contiguous
    assert data.tolist() == [[1, 2, 3], [4, 5, 6]]
    assert result["miscellaneous"] == {"comment": "two by three"}


@pytest.mark.parametrize("type_name,sample,dtype", MDA)
def test_write_keeps_comment_and_extents(pyvarim, servers, prop, type_name, sample, dtype):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample)
    # Any numeric element type is cast; resizing plays no part.
    assert pyvarim.write(address, np.array([[7, 8, 9], [10, 11, 12]], dtype=np.int32),
                         allow_resizing=True) is None
    assert last_set(servers, prop) == (type_name, "two by three|2x3|7 8 9 10 11 12")
    # A Fortran-ordered array arrives row-major.
    fortran = np.asfortranarray(np.array([[0.5, 1.5, 2.5], [3.5, 4.5, 5.5]]))
    assert not fortran.flags.c_contiguous
    pyvarim.write(address, fortran)
    assert last_set(servers, prop) == (type_name, "two by three|2x3|0.5 1.5 2.5 3.5 4.5 5.5")
    # So does a strided view.
    pyvarim.write(address, np.arange(12.0).reshape(2, 6)[:, ::2])
    assert last_set(servers, prop) == (type_name, "two by three|2x3|0 2 4 6 8 10")
    assert pyvarim.read(address)["data"].tolist() == [[0, 2, 4], [6, 8, 10]]


class Matrix(np.ndarray):
    pass


@pytest.mark.parametrize("written,error", [
    (np.zeros((3, 2)), "invalid numpy array shape"),
    (np.zeros((2, 3, 1)), "invalid numpy array shape"),
    (np.zeros(6), "invalid numpy array shape"),
    ([[1, 2, 3], [4, 5, 6]], "invalid input numpy array"),
    (np.float64(1.0), "invalid input numpy array"),
    (np.array(1.0), "invalid input numpy array"),
    (np.zeros((2, 3)).view(Matrix), "invalid input numpy array"),
])
def test_refused_writes_send_nothing(pyvarim, servers, prop, written, error):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "mda_double_2x3")
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.write(address, written)
    assert raised.value.args == (error,)
    assert servers.zmq.requests("set", prop) == []


def test_failed_cast_keeps_numpy_error(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "mda_float_2x3")
    with pytest.raises(ValueError):
        pyvarim.write(address, np.array([["a", "b", "c"], ["d", "e", "f"]]))
    assert servers.zmq.requests("set", prop) == []


@pytest.mark.parametrize("type_name,sample,dtype", MDA)
def test_complex_array_refused(pyvarim, servers, prop, type_name, sample, dtype):
    """The cast would keep only the real parts."""
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample)
    with pytest.raises(TypeError):
        pyvarim.write(address, np.ones((2, 3), dtype=np.complex64))
    assert servers.zmq.requests("set", prop) == []


@pytest.mark.parametrize("sample", ["mda_short_data", "mda_7_dimensions", "mda_negative_extent",
                                    "mda_wrapping_extents"])
def test_shapes_the_value_cannot_hold(pyvarim, servers, prop, sample):
    """A peer that does not check its records may send extents that claim
    more elements than it sends; neither reading nor writing copies them."""
    if servers.rpc is None:
        pytest.skip("no port mapper")
    address = f"PYTEST/DEV/RPC/{prop}"
    servers.seed_rpc(address, "SAMPLE", sample)
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.read(address)
    assert raised.value.args == ("invalid numpy array shape",)
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.write(address, np.zeros((2, 3)))
    assert raised.value.args == ("invalid numpy array shape",)


@pytest.mark.parametrize("sample,written,accepted", [
    ("mda_float_2x3", np.full((2, 3), 1e300), False),
    ("mda_float_2x3", np.array([[1.0, 2.0, 3.0], [4.0, 5.0, -3.5e38]]), False),
    ("mda_float_2x3", np.array([[1, 2, 3], [4, 5, 6]], dtype=object) * 1e300, False),
    ("mda_float_2x3", np.full((2, 3), -1e39, dtype=">f8"), False),
    ("mda_float_2x3", np.arange(6.0, dtype=">f8").reshape(2, 3), True),
    # Where long double is double, 10**400 is an infinity already.
    ("mda_double_2x3", np.full((2, 3), np.longdouble(10) ** 400),
     bool(np.finfo(np.longdouble).max == np.finfo(np.float64).max)),
    # The largest float, and infinities and NaN, which the type holds.
    ("mda_float_2x3", np.array([[3.4028234663852886e38, np.inf, -np.inf], [np.nan, 0, 1]]), True),
])
def test_numbers_beyond_the_element_type(pyvarim, servers, prop, sample, written, accepted):
    """A finite number the element type cannot hold is refused, not sent as
    an infinity."""
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample)
    if accepted:
        pyvarim.write(address, written)
        read = pyvarim.read(address)["data"]
        np.testing.assert_array_equal(read, written.astype(read.dtype))
        return
    with pytest.raises(OverflowError, match="does not fit in a"):
        pyvarim.write(address, written)
    assert servers.zmq.requests("set", prop) == []
