"""connect, getdata and disconnect against a real publisher of data
messages (pyzmq) on loopback, with SPN channels resolved through the test
directory and message-queue server."""
import os
import pathlib
import select
import subprocess
import sys
import time

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(os.environ.get("VARIM_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
                       / "examples"))
from data_publisher import DataPublisher  # noqa: E402
from conftest import run_python  # noqa: E402

# What a wait for an event may take on a busy machine.
TIMEOUT = 30.0
# A debug client's first line comes once its interpreter has started and
# imported NumPy and the module, which alone may take most of TIMEOUT there.
STARTUP = 60.0


class Publisher(DataPublisher):
    """The example's publisher, waiting for subscribers as long as the tests'
    other waits."""

    def wait_for_subscribers(self, count, timeout=TIMEOUT):
        return super().wait_for_subscribers(count, timeout)

    def wait_for_unsubscribers(self, count, timeout=TIMEOUT):
        return super().wait_for_unsubscribers(count, timeout)


@pytest.fixture
def publisher():
    with Publisher() as p:
        yield p


@pytest.fixture
def mc(pyvarim):
    """The module, disconnected after the test whatever happens."""
    yield pyvarim
    pyvarim.disconnect()


def next_event(pyvarim, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        event = pyvarim.getdata()
        if event is not None:
            return event
        time.sleep(0.005)
    raise AssertionError("no event in time")


def raised_error(pyvarim, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            pyvarim.getdata()
        except pyvarim.VarimException as e:
            return e.args[0]
        time.sleep(0.005)
    raise AssertionError("no error recorded in time")


def spn_channels(servers, publisher, props, version=2):
    """Channels of PYTEST/DEV/ZMQ whose SPN names the publisher."""
    servers.zmq.seed("PYTEST/DEV/ZMQ/SPN", "A_USTR", f"{publisher.port} 0 {version} 0 spn")
    return [f"PYTEST/DEV/ZMQ/{p}" for p in props]


def test_complete_events_with_names(mc, servers, publisher, prop):
    props = [prop + "_A", prop + "_B", prop + "_C"]
    chans = spn_channels(servers, publisher, props)
    assert mc.connect(chans) == 3
    assert publisher.wait_for_subscribers(3)
    for i, p in enumerate(props):
        publisher.publish(p, "INT", 100 + i, event=10)
    event = next_event(mc)
    assert sorted(d["name"] for d in event) == sorted(chans)
    for d in event:
        assert d["macropulse"] == 10 and d["type"] == "INT"
        assert d["data"] == 100 + chans.index(d["name"])
    assert mc.getdata() is None


@pytest.mark.parametrize("second_event", [5, 6])
def test_values_counted_and_incomplete_events(mc, servers, publisher, prop, second_event):
    """Two values of channel A, of channels A and B: of one event they
    complete it (values are counted, not channels), in arrival order; of
    two events the first is handed out incomplete once the second has
    started, and the second, the only one, waits."""
    chans = spn_channels(servers, publisher, [prop + "_A", prop + "_B"])
    assert mc.connect(chans) == 2
    assert publisher.wait_for_subscribers(2)
    publisher.publish(prop + "_A", "INT", 1, event=5)
    publisher.publish(prop + "_A", "INT", 2, event=second_event)
    event = next_event(mc)
    expected = [(chans[0], 1, 5), (chans[0], 2, 5)] if second_event == 5 else [(chans[0], 1, 5)]
    assert [(d["name"], d["data"], d["macropulse"]) for d in event] == expected
    assert mc.getdata() is None


def test_name_filter_is_exact(mc, servers, publisher, prop):
    chans = spn_channels(servers, publisher, [prop])
    assert mc.connect(chans) == 1
    assert publisher.wait_for_subscribers(1)
    publisher.publish(prop + "Y", "INT", 1, event=1)
    publisher.publish(prop, "INT", 2, event=2)
    event = next_event(mc)
    assert [(d["macropulse"], d["data"]) for d in event] == [(2, 2)]


def test_names_of_64_characters_are_exact(mc, servers, publisher, prop):
    """A name fills the header's 64 bytes without a zero: it is kept whole,
    and one that differs in its 64th character is not received."""
    name = (prop + "_" * 64)[:64]
    chans = spn_channels(servers, publisher, [name])
    assert mc.connect(chans) == 1
    assert publisher.wait_for_subscribers(1)
    publisher.publish(name[:63] + "X", "INT", 1, event=1)
    publisher.publish(name, "INT", 2, event=2)
    event = next_event(mc)
    assert [(d["macropulse"], d["data"]) for d in event] == [(2, 2)]


def test_first_receiver_error_is_kept(mc):
    """Of two receivers that fail, the error first recorded is raised until
    disconnect; the later one does not replace it."""
    assert mc.connect(["127.0.0.1:0;2", "127.0.0.1:x;2"]) == 2
    first = raised_error(mc)
    assert first in ({"code": 101, "message": "invalid port number"},
                     {"code": 5, "message": "invalid format for port"})
    time.sleep(1.0)  # both receivers have failed by now (each pauses 300 ms)
    for _ in range(3):
        with pytest.raises(mc.VarimException) as raised:
            mc.getdata()
        assert raised.value.args[0] == first


# Debug output is read from a process of its own: the receivers print
# with C's standard output.
DEBUG_CLIENT = """
import os, select, sys, time
import pyvarim
# One write, which the receivers' lines cannot split.
os.write(1, b"connected %d\\n" % pyvarim.connect(sys.argv[1:], debug=1))
while not select.select([sys.stdin], [], [], 0)[0]:
    assert pyvarim.getdata() is None  # with debug set, events are dropped
    time.sleep(0.005)
pyvarim.disconnect()
"""


def debug_client(chans):
    return subprocess.Popen([sys.executable, "-c", DEBUG_CLIENT, *chans], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)


def read_until(stream, text, timeout=STARTUP):
    """What the process writes until `text` has appeared (or it ends)."""
    out = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in out and time.monotonic() < deadline:
        if select.select([stream], [], [], deadline - time.monotonic())[0]:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            out += chunk
    return out.decode(errors="replace")


def test_debug_output_and_incomplete_event(servers, publisher, prop):
    chans = spn_channels(servers, publisher, [prop + "_A", prop + "_B"])
    client = debug_client(chans)
    try:
        out = read_until(client.stdout, "connected 2")
        assert publisher.wait_for_subscribers(2)
        publisher.publish(prop + "_A", "INT", 1, event=10)
        publisher.publish(prop + "_A", "INT", 2, event=11)
        out += read_until(client.stdout, "Not COMPLETE")
    finally:
        client.stdin.close()
        client.wait(timeout=30)
    assert f"They are:\n[0]\t{chans[0]}\n[1]\t{chans[1]}\n" in out and "connected 2" in out
    assert f"[{chans[0]}] Connecting to 127.0.0.1:{publisher.port}  data vers:2\n" in out
    assert "------------- Not COMPLETE data (1 channel(s))\n" in out


@pytest.mark.parametrize("keep, kept", [(0, [2, 3]), (1, [1, 2])])
def test_buffer_overflow(mc, servers, publisher, prop, keep, kept):
    chans = spn_channels(servers, publisher, [prop])
    # Three cycles: the receiver ends, closing its socket, once it has
    # filed the third value.
    assert mc.connect(chans, cycles=3, bufs=2, keep=keep) == 1
    assert publisher.wait_for_subscribers(1)
    for e in (1, 2, 3, 4):
        publisher.publish(prop, "INT", e, event=e)
    assert publisher.wait_for_unsubscribers(1)
    assert [mc.getdata()[0]["macropulse"] for _ in kept] == kept
    assert mc.getdata() is None


def test_cycles_without_limit(mc, servers, publisher, prop):
    chans = spn_channels(servers, publisher, [prop])
    assert mc.connect(chans, cycles=-1, bufs=200) == 1
    assert publisher.wait_for_subscribers(1)
    for e in range(1, 151):
        publisher.publish(prop, "INT", e, event=e)
    seen = [next_event(mc)[0]["macropulse"] for _ in range(150)]
    assert seen == list(range(1, 151))


def test_cycles_two(mc, servers, publisher, prop):
    chans = spn_channels(servers, publisher, [prop])
    assert mc.connect(chans, cycles=2) == 1
    assert publisher.wait_for_subscribers(1)
    for e in (1, 2, 3):
        publisher.publish(prop, "INT", e, event=e)
    assert publisher.wait_for_unsubscribers(1)
    assert [mc.getdata()[0]["macropulse"] for _ in range(2)] == [1, 2]
    assert mc.getdata() is None


def test_seventy_channels_give_sixty_four(publisher):
    client = debug_client([f"127.0.0.1:{publisher.port};2"] * 70)
    try:
        out = read_until(client.stdout, "connected 64")
        assert publisher.wait_for_subscribers(64)
    finally:
        client.stdin.close()
        client.wait(timeout=30)
    assert out.startswith("WARNING: you number of channels exeeds the maximum (64)\n"
                          "WARNING: only first 64 channels will be used\nThey are:\n[0]\t127.0.0.1:")
    assert "connected 64" in out and "[64]" not in out


@pytest.mark.parametrize("text, code, message", [
    ("127.0.0.1:5555", 5, "invalid format for host:port;version"),
    ("127.0.0.1;2:5555", 5, "invalid format for host:port;version"),
    ("127.0.0.1:x;2", 5, "invalid format for port"),
    ("127.0.0.1:55 55;2", 5, "invalid format for port"),
    ("127.0.0.1:5555;v", 5, "invalid format for version"),
    ("127.0.0.1:5555;", 5, "invalid format for version"),
    ("127.0.0.1:0;2", 101, "invalid port number"),
    ("127.0.0.1:70000;2", 101, "invalid port number"),
    ("127.0.0.1:-1;2", 101, "invalid port number"),
])
def test_direct_path_errors(mc, text, code, message):
    assert mc.connect([text]) == 1
    assert raised_error(mc) == {"code": code, "message": message}
    with pytest.raises(mc.VarimException):  # again, until disconnect
        mc.getdata()
    mc.disconnect()
    assert mc.getdata() is None


def test_spn_error_is_raised(mc, servers):
    assert mc.connect(["PYTEST/DEV/NOWHERE/P"]) == 1
    error = raised_error(mc)
    assert error["code"] != 0 and error["message"]


def test_check_only(mc, servers, prop):
    good = f"PYTEST/DEV/ZMQ/{prop}"
    bad = "PYTEST/DEV/NOWHERE/P"
    result = mc.connect([good, bad], checkonly=1)
    # The test server answers a set with what it was sent: port 1 and no
    # version, from the request's integer 1 and floats 0.
    assert result[good] == {"port": 1, "version": 0, "error": "OK"}
    assert result[bad]["port"] == 0 and result[bad]["version"] == 0
    assert result[bad]["error"] not in ("", "OK")
    sent = servers.zmq.requests("set", "PYTEST/DEV/ZMQ/SPN")
    assert sent and sent[-1][2] == "A_USTR" and prop in sent[-1][3]
    assert list(mc.connect(good, checkonly=1)) == [good]
    mc.disconnect()  # harmless after a check-only query


def test_argument_errors(mc):
    with pytest.raises(mc.PyVarimException, match="wrong input data format"):
        mc.connect("PYTEST/DEV/ZMQ/P")
    with pytest.raises(mc.PyVarimException, match="wrong input data format"):
        mc.connect(["PYTEST/DEV/ZMQ/P", 5])
    # The check-only query takes one str alone, not any object as a text.
    with pytest.raises(mc.PyVarimException, match="wrong input data format"):
        mc.connect(5, checkonly=1)
    with pytest.raises(TypeError):
        mc.connect(["a"], cycles="2")
    with pytest.raises(ValueError, match="bufs must be 1 or more"):
        mc.connect(["a"], bufs=0)
    with pytest.raises(TypeError):
        mc.getdata(1)
    with pytest.raises(TypeError):
        mc.disconnect(None)
    assert mc.connect([]) == 0
    assert mc.getdata() is None


def test_version_one_messages_with_long_seconds(mc, publisher):
    assert mc.connect([f"127.0.0.1:{publisher.port};1"]) == 1
    assert publisher.wait_for_subscribers(1)
    seconds = 2 ** 33 + 5
    publisher.publish("", "DOUBLE", 2.5, event=3, seconds=seconds, microseconds=500000, version=1)
    publisher.publish("", "INT", 7, event=4, seconds=1000, version=1)
    first, second = next_event(mc)[0], next_event(mc)[0]
    assert (first["data"], first["macropulse"], first["timestamp"]) == (2.5, 3, seconds + 0.5)
    assert (second["data"], second["timestamp"]) == (7, 1000.0)


@pytest.mark.parametrize("version", ["-1", "-3", "2"])
def test_versions_other_than_0_and_1_take_version_2_messages_only(mc, publisher, version):
    """A negative version is neither 0 nor 1: like version 2 it subscribes to
    the version-2 messages of its property, not to every message."""
    assert mc.connect([f"127.0.0.1:{publisher.port};{version}"]) == 1
    assert publisher.wait_for_subscribers(1)
    publisher.publish("", "INT", 1, event=1, version=1)
    publisher.publish("", "INT", 2, event=2)
    event = next_event(mc)
    assert [(d["macropulse"], d["data"]) for d in event] == [(2, 2)]
    assert mc.getdata() is None


TYPES = [
    ("INT", -5, -5), ("BOOL", 1, 1), ("FLOAT", 0.5, 0.5), ("DOUBLE", 1e300, 1e300), ("SHORT", -3, -3),
    ("USHORT", 65535, 65535), ("UINT", 4000000000, 4000000000), ("LONG", -2 ** 40, -2 ** 40),
    ("ULONG", 2 ** 63, 2 ** 63), ("STRING", "short text", "short text"), ("TEXT", "t" * 300, "t" * 300),
    ("XML", "<a>b</a>", "<a>b</a>"), ("IIII", (1, 2, 3, 4), None), ("IFFF", (1, 1.5, 2.5, 3.5), None),
    ("TTII", (10, 20, 3, 4), None),
    ("A_FLOAT", [1.5, 2.5], np.array([1.5, 2.5], np.float32)), ("A_DOUBLE", [1e-300], np.array([1e-300])),
    ("A_INT", [-1, 2], np.array([-1, 2], np.int32)), ("A_SHORT", [-1, 2], np.array([-1, 2], np.int16)),
    ("A_LONG", [2 ** 40], np.array([2 ** 40], np.int64)), ("A_USHORT", [65535], np.array([65535], np.uint16)),
    ("A_UINT", [2 ** 32 - 1], np.array([2 ** 32 - 1], np.uint32)),
    ("A_ULONG", [2 ** 64 - 1], np.array([2 ** 64 - 1], np.uint64)),
    ("A_XY", [(1.0, 2.0), (3.0, 4.0)], None),
    ("A_USTR", [(1, 1.5, 2.5, 100, "abc"), (2, 0.0, 0.0, 0, "defgh")], None),
    ("A_BYTE", {"width": 3, "height": 2, "bytes": [1, 2, 3, 4, 5, 6]}, np.arange(1, 7, dtype=np.uint8)),
    ("SPECTRUM", {"comment": "peak", "start": 1.0, "increment": 0.5, "data": [1.0, 2.0, 3.0]}, None),
    ("GSPECTRUM", {"comment": "g", "start": 0.0, "increment": 1.0, "groups": 2, "group_size": 2,
                   "group_increment": 0.5, "data": [5.0, 6.0, 7.0, 8.0]}, None),
    ("MDA_DOUBLE", {"shape": [2, 3], "comment": "m", "data": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]},
     np.arange(6.0).reshape(2, 3)),
    ("MDA_FLOAT", {"shape": [3], "comment": "m", "data": [1.0, 2.0, 3.0]}, np.array([1, 2, 3], np.float32)),
    ("IMAGE", {"header": [3, 2, 3, 2, 0, 0, 1, 8, 1, 1, 0, 0, 0, 0], "comment": "cam",
               "pixels": [10, 20, 30, 40, 50, 60]}, np.array([[10, 20, 30], [40, 50, 60]], np.uint8)),
]


def test_every_decoded_type_reaches_python(mc, publisher):
    assert mc.connect([f"127.0.0.1:{publisher.port};2"], bufs=64) == 1
    assert publisher.wait_for_subscribers(1)
    for event, (type_name, value, _) in enumerate(TYPES, 1):
        publisher.publish("ANY", type_name, value, event=event, seconds=1000 + event)
    for event, (type_name, value, expected) in enumerate(TYPES, 1):
        [d] = next_event(mc)
        assert (d["type"], d["macropulse"], d["timestamp"], d["name"]) == \
            (type_name, event, 1000.0 + event, f"127.0.0.1:{publisher.port};2")
        data = d["data"]
        if isinstance(expected, np.ndarray):
            assert data.dtype == expected.dtype
            np.testing.assert_array_equal(data, expected)
        elif expected is not None:
            assert data == expected
        elif type_name in ("IIII", "IFFF", "TTII"):
            assert list(data) == list(value)
        elif type_name == "A_XY":
            assert [tuple(p) for p in data] == value
        elif type_name == "A_USTR":
            assert [list(r) for r in data] == [list(r) for r in value]
        elif type_name == "SPECTRUM":
            np.testing.assert_array_equal(data, np.array([[1.0, 1.0], [1.5, 2.0], [2.0, 3.0]], np.float32))
            assert d["miscellaneous"]["comment"] == "peak"
        elif type_name == "GSPECTRUM":
            np.testing.assert_array_equal(data, np.array([[0, 5], [1, 6], [2.5, 7], [3.5, 8]], np.float32))
    assert mc.getdata() is None


def test_type_without_builder_raises(mc, publisher):
    assert mc.connect([f"127.0.0.1:{publisher.port};2"]) == 1
    assert publisher.wait_for_subscribers(1)
    publisher.publish("ANY", "XY", (1.0, 2.0), event=1)
    publisher.send(b"\x02\x00\x78\x00short")  # dropped: shorter than its header
    publisher.publish("ANY", "INT", 9, event=2)
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            if mc.getdata() is not None:
                raise AssertionError("XY read")
        except mc.PyVarimException as e:
            assert str(e) == "XY type not supported yet"
            break
        assert time.monotonic() < deadline
        time.sleep(0.005)
    assert next_event(mc)[0]["data"] == 9


def test_disconnect_within_a_second_of_a_silent_publisher(mc, publisher):
    assert mc.connect([f"127.0.0.1:{publisher.port};2"] * 3, cycles=-1) == 3
    assert publisher.wait_for_subscribers(3)
    publisher.publish("X", "INT", 1, event=1)
    assert next_event(mc)
    started = time.monotonic()
    mc.disconnect()
    # The receivers wait in slices of 50 ms; without them a silent
    # publisher would hold disconnect for good. 10 s only catches that,
    # never a busy machine.
    assert time.monotonic() - started < 10.0


def test_connect_while_connected_starts_over(mc, publisher):
    chans = [f"127.0.0.1:{publisher.port};2"]
    assert mc.connect(chans) == 1
    assert publisher.wait_for_subscribers(1)
    publisher.publish("X", "INT", 1, event=1)
    publisher.publish("X", "INT", 2, event=2)
    assert next_event(mc)[0]["data"] == 1
    assert mc.connect(chans + chans) == 2  # the buffered event 2 goes with the old connection
    assert publisher.wait_for_subscribers(3)
    publisher.publish("X", "INT", 3, event=3)
    assert [d["data"] for d in next_event(mc)] == [3, 3]


def test_exit_stops_the_receivers(publisher):
    # Receivers without a cycle limit, still connected at exit.
    done = run_python("import sys, pyvarim; print(pyvarim.connect(sys.argv[1:], cycles=-1))",
                      *[f"127.0.0.1:{publisher.port};2"] * 2, timeout=60)
    assert (done.returncode, done.stdout) == (0, "2\n"), done.stderr
