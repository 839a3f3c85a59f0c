"""Argument checks of read and write, event-number checks and names."""
import pytest


@pytest.mark.parametrize("arguments,keywords,text", [
    ((None,), {}, "wrong parameters format"),
    ((5,), {}, "wrong parameters format"),
    (((1, 2, 3),), {}, "wrong parameters size"),
    (((1.5, 2, 3.0, 4),), {}, "wrong parameters type"),
    (((True, 2, 3, 4),), {}, "wrong parameters type"),
    (((1, 2, 3, "4"),), {}, "wrong parameters type"),
    ((), {"macropulse": True}, "wrong macropulse type"),
    ((), {"macropulse": None}, "wrong macropulse type"),
    ((), {"macropulse": 1.0}, "wrong macropulse type"),
    ((), {"ignore_macropulse_mismatch": 1}, "wrong ignore_macropulse_mismatch type"),
    ((), {"ignore_macropulse_mismatch": None}, "wrong ignore_macropulse_mismatch type"),
])
def test_read_argument_errors(pyvarim, servers, prop, arguments, keywords, text):
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.read(servers.direct(prop), *arguments, **keywords)
    assert error.value.args == (text,)
    assert servers.zmq.requests(address_part=prop) == []


def test_parsing_errors_are_type_errors(pyvarim, servers):
    for call in (lambda: pyvarim.read(), lambda: pyvarim.read(5), lambda: pyvarim.write("A/B/C/D"),
                 lambda: pyvarim.names(address="A/B/C/D"), lambda: pyvarim.names("A", "B"),
                 lambda: pyvarim.read("A/B/C/D", (1, 2, 3, 4), 1, True, 5),
                 lambda: pyvarim.write("A/B/C/D", 1, allow_resizing=True, other=1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(pyvarim.PyVarimException, match="wrong allow_resizing type"):
        pyvarim.write("A/B/C/D", 1.5, allow_resizing=1)


def test_event_number_check(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "INT", "42", event=7)
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.read(address, macropulse=5)
    assert error.value.args == ("macropulse mismatch: (returned - requested) = 2",)
    with pytest.raises(pyvarim.PyVarimException) as error:
        pyvarim.read(address, macropulse=9)
    assert error.value.args == ("macropulse mismatch: (returned - requested) = -2",)
    assert pyvarim.read(address, macropulse=5, ignore_macropulse_mismatch=True)["data"] == 42
    assert pyvarim.read(address, macropulse=7)["macropulse"] == 7
    assert pyvarim.read(address, macropulse=-1)["data"] == 42
    # Parameters: a non-negative int first item is the requested number.
    with pytest.raises(pyvarim.PyVarimException, match="= -93"):
        pyvarim.read(address, (100, 200, 0, 0))
    assert pyvarim.read(address, (7, 200, 0, 0))["data"] == 42
    assert pyvarim.read(address, (1.9, 2.9, 3, 4))["data"] == 42
    assert pyvarim.read(address, parameters=[-5, 0, 0, 0], macropulse=5)["data"] == 42

    gets = servers.zmq.requests("get", prop)
    sent = [(type_name, value) for _, _, type_name, value in gets]
    assert ("IIII", "5 \t-1 \t-1 \t-1") in sent
    assert ("IIII", "-1 \t-1 \t-1 \t-1") in sent
    assert ("IIII", "1 \t2 \t3 \t4") in sent


def test_event_numbers_beyond_64_bits_are_refused(pyvarim, servers, prop):
    address = servers.direct(prop)
    for keywords in ({"macropulse": 2**64}, {"parameters": (2**70, 0, 0, 0)},
                     {"parameters": (1e30, 0, 0, 0)}):
        with pytest.raises(OverflowError):
            pyvarim.read(address, **keywords)
    with pytest.raises(ValueError):
        pyvarim.read(address, (float("nan"), 0, 0, 0))
    assert servers.zmq.requests(address_part=prop) == []


def test_names_from_directory_and_servers(pyvarim, servers):
    assert pyvarim.names("PYTEST/*") == ["DEV"]
    locations = pyvarim.names("PYTEST/DEV/*")
    assert "ZMQ" in locations and all(type(n) is str for n in locations)
    # "\udcff" goes out as the byte 0xff, which is no UTF-8.
    servers.zmq.names("TEMPERATURE", "n" * 100, "ab\u00e9" * 30, "bad\udcffname")
    names = pyvarim.names("PYTEST/DEV/ZMQ/*")
    assert names[0] == "TEMPERATURE"
    assert names[1] == "n" * 79
    # The text was cut inside a character: the piece is dropped.
    assert names[2] == ("ab\u00e9" * 30).encode()[:79].decode("utf-8", "ignore")
    assert names[3] == "bad\ufffdname"
    servers.zmq.names()
    assert pyvarim.names("PYTEST/DEV/ZMQ/*") == []
    if servers.rpc is not None:
        assert pyvarim.names("PYTEST/DEV/RPC/*") == ["ALPHA", "BETA", "GAMMA"]
    with pytest.raises(pyvarim.VarimException):
        pyvarim.names("NOSUCH.FACILITY/*")
