"""Reads and writes of the kosp demo server through the directory's kosp
facility PYKOSP, which the name service hands to the bridge."""
import json
import math
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import KOSPDEMO, helper_environment, run_python


def free_port_offset():
    """An offset whose server ports (UDP 9003, TCP 8503 and 10003 plus the
    offset) are free now. The ports lie below the range the system hands
    out to outgoing connections, which could take one before the server
    binds it."""
    for offset in range(2000 + os.getpid() % 997, 22000, 997):
        sockets = []
        try:
            for kind, port in ((socket.SOCK_DGRAM, 9003), (socket.SOCK_STREAM, 8503), (socket.SOCK_STREAM, 10003)):
                s = socket.socket(socket.AF_INET, kind)
                sockets.append(s)
                s.bind(("127.0.0.1", port + offset))
            return offset
        except OSError:
            pass
        finally:
            for s in sockets:
                s.close()
    raise RuntimeError("no free port offset")


def free_udp_port():
    """A UDP port of loopback that is free now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KospDemo:
    """One kospdemo process on loopback with its own database home."""

    def __init__(self, home, fec, files=None):
        home.mkdir(parents=True)
        for name, text in (files or {}).items():
            (home / name).write_text(text)
        self.fec = fec
        env = helper_environment()
        # A probe of the network services stays on loopback.
        env.update(FEC_HOME=str(home), FEC_LOG=str(home), TZ="UTC", KOSPDEMO_SERVICES_PORT=str(free_udp_port()))
        # A port found free may be taken by another test's connection before
        # the server binds it, which stops the server at start (exit 1): a
        # few more offsets before that counts as the server's own failure.
        for attempt in range(5):
            self.offset = free_port_offset()
            self.process = subprocess.Popen([KOSPDEMO, fec, "PYKOSP", str(self.offset)], stdout=subprocess.PIPE,
                                            text=True, env=env)
            # The server lists its exports before it says it is ready.
            said = []
            for line in self.process.stdout:
                said.append(line)
                if "ready" in line:
                    break
            else:
                self.stop()
                if self.process.returncode == 1 and attempt < 4:
                    continue
                raise RuntimeError(f"kospdemo did not start: {''.join(said)!r}")
            break
        # Whatever it prints later must not fill the pipe and stop it.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=30)


# The DEMO server records its set point once a second.
DEMO_FILES = {"history.csv": "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,"
                             "HEARTBEAT,TOLERANCE,SHORT_DEPTH,LONG_DEPTH\n"
                             "1,DEMEQM,SETPOINT,DEV0,1,DOUBLE,1000,1000,0,0,600,1\n"}


@pytest.fixture(scope="session")
def kospdemo(servers):
    """Two kospdemo servers, DEMO (with its camera) and DOWN (which a test
    stops), found through name files of a fresh home; set up before the
    module starts the kosp library."""
    home = servers.workdir / "kosp"
    started = []
    try:
        for name in ("DEMO", "DOWN"):
            started.append(KospDemo(home / name, name + "FEC", DEMO_FILES if name == "DEMO" else None))
        # The camera is a second module of the DEMO server.
        (home / "eqpdbase.csv").write_text(
            "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nCAMERA,DEMOFEC,CAMEQM,PYKOSP\nRECORDS,DEMOFEC,RECEQM,PYKOSP\n"
            + "".join(f"{s.fec[:-3]},{s.fec},DEMEQM,PYKOSP\n" for s in started))
        (home / "fecaddr.csv").write_text("FEC_NAME,IP_ADDR,PORT_OFFSET\n" + "".join(
            f"{s.fec},127.0.0.1,{s.offset}\n" for s in started))
        os.environ.update(KOSP_STANDALONE="TRUE", KOSP_HOME=str(home), KOSP_CACHE=str(home))
        yield {s.fec[:-3]: s for s in started}
    finally:
        for s in started:
            s.stop()


@pytest.fixture(scope="session")
def kosp(kospdemo, pyvarim):
    return pyvarim


def test_reads_and_writes_the_demo_server(kosp):
    counter = kosp.read("PYKOSP/DEMO/DEV1/COUNTER")
    assert counter["type"] == "INT" and counter["data"] > 0
    temperature = kosp.read("PYKOSP/DEMO/DEV1/TEMPERATURE")
    assert temperature["type"] == "FLOAT" and temperature["data"] > 15.0
    for value in (12.5, -3.25):
        kosp.write("PYKOSP/DEMO/DEV1/SETPOINT", value)
        setpoint = kosp.read("PYKOSP/DEMO/DEV1/SETPOINT")
        assert setpoint["type"] == "DOUBLE" and setpoint["data"] == value


def test_arrays_names_and_images_from_the_description(kosp):
    waveform = kosp.read("PYKOSP/DEMO/DEV1/WAVEFORM")
    assert waveform["type"] == "A_FLOAT" and len(waveform["data"]) == 1024
    assert waveform["data"][256] == pytest.approx(2.0)  # DEV1: amplitude 2 V
    name = kosp.read("PYKOSP/DEMO/DEV1/DEVNAME")
    assert name["type"] == "STRING" and name["data"] == "demo device 1"
    frame = kosp.read("PYKOSP/CAMERA/CAM0/FRAME")
    assert frame["type"] == "IMAGE" and frame["data"].shape == (8, 16)
    # A gradient of one grey level per pixel, row after row.
    assert (int(frame["data"][1, 0]) - int(frame["data"][0, 0])) % 256 == 16
    # Images are read-only in the module.
    with pytest.raises(kosp.PyVarimException, match="IMAGE type not supported yet"):
        kosp.write("PYKOSP/CAMERA/CAM0/FRAME", frame["data"])


def test_record_forms_of_a_module(kosp):
    """The demo's record formats: an IMAGE its module answers through a
    pointer to a frame of its own, an MDA and a HISTORY of floats."""
    snapshot = kosp.read("PYKOSP/RECORDS/REC0/SNAPSHOT")
    assert snapshot["type"] == "IMAGE" and snapshot["data"].shape == (8, 8), snapshot
    # Pixel i is 3 i + 1: the frame, not the bytes of a pointer.
    assert [int(v) for v in snapshot["data"].flatten()[:4]] == [1, 4, 7, 10]
    grid = kosp.read("PYKOSP/RECORDS/REC0/GRID")
    assert grid["type"] == "MDA_FLOAT" and sorted(grid["data"].shape) == [3, 4], grid
    assert sorted(grid["data"].flatten().tolist()) == [0.5 * i for i in range(12)]
    log = kosp.read("PYKOSP/RECORDS/REC0/LOG")
    assert log["type"] == "A_TS_FLOAT", log
    assert [point[:2] for point in log["data"]] == [[1.7e9 + i, 10.0 + i] for i in range(8)]


def test_missing_property_is_a_connect_error(kosp):
    with pytest.raises(kosp.VarimException) as raised:
        kosp.read("PYKOSP/DEMO/DEV1/NOSUCHPROP")
    error = raised.value.args[0]
    assert error["code"] == 123
    assert error["message"].startswith("connect: "), error



def varim_error(kosp, call, *args):
    with pytest.raises(kosp.VarimException) as raised:
        call(*args)
    return raised.value.args[0]


def test_meta_properties_need_no_format_lookup(kosp):
    units = kosp.read("PYKOSP/DEMO/DEV1/TEMPERATURE.EGU")
    assert units["type"] == "A_USTR"
    assert units["data"][0][1:3] == [15.0, 30.0] and units["data"][0][4] == "C"
    # Without a lookup, a missing property is first seen by the read.
    for address in ("PYKOSP/DEMO/DEV1/NOSUCHPROP.EGU", "PYKOSP/DEMO/DEV1/NOSUCHPROP.FILT"):
        assert varim_error(kosp, kosp.read, address) == {"code": 123, "message": "get: illegal property"}


def test_stopped_server_loses_the_connection(kosp, kospdemo):
    address = "PYKOSP/DOWN/DEV1/COUNTER"
    assert kosp.read(address)["type"] == "INT"
    kospdemo["DOWN"].stop()
    assert varim_error(kosp, kosp.read, address) == {"code": 123, "message": "get: connection timeout"}
    # The lost connection refuses the next call at once.
    assert varim_error(kosp, kosp.read, address)["code"] == 100


def test_write_to_every_location_is_refused(kosp):
    address = "PYKOSP/DEMO/*/SETPOINT"
    devices = kosp.read(address)
    assert devices["type"] == "A_USTR"
    assert [row[4] for row in devices["data"]] == ["DEV0", "DEV1", "DEV2", "DEV3"]
    assert varim_error(kosp, kosp.write, address, devices["data"])["code"] == 119


def test_write_to_a_read_only_property_is_refused(kosp):
    """COUNTER, TEMPERATURE and DEVNAME are registered for reading: a write
    raises the server's refusal instead of returning None with nothing
    written."""
    for prop, value in (("COUNTER", 5), ("TEMPERATURE", 1.5), ("DEVNAME", "renamed")):
        address = f"PYKOSP/DEMO/DEV1/{prop}"
        error = varim_error(kosp, kosp.write, address, value)
        assert error["code"] == 123 and "illegal read/write attempted" in error["message"], error
    assert kosp.read("PYKOSP/DEMO/DEV1/DEVNAME")["data"] == "demo device 1"
    # A writable neighbour still takes its value.
    kosp.write("PYKOSP/DEMO/DEV1/SETPOINT", 3.25)
    assert kosp.read("PYKOSP/DEMO/DEV1/SETPOINT")["data"] == 3.25


def test_history_of_the_recorded_set_point(kosp):
    kosp.write("PYKOSP/DEMO/DEV0/SETPOINT", 4.25)
    deadline = time.monotonic() + 30
    while True:
        history = kosp.read("PYKOSP/DEMO/DEV0/SETPOINT.HIST")
        # Points come as an array, or as one value while there is one.
        data = history["data"].tolist() if hasattr(history["data"], "tolist") else history["data"]
        data = data if isinstance(data, (list, tuple)) else [data]
        values = [v for point in data for v in (point if isinstance(point, (list, tuple)) else [point])]
        if 4.25 in values or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert 4.25 in values, history


def test_names_of_devices_and_properties(kosp):
    assert kosp.names("PYKOSP/DEMO/*") == ["DEV0", "DEV1", "DEV2", "DEV3"]
    properties = kosp.names("PYKOSP/DEMO/DEV1/*")
    for name in ("WAVEFORM waveform", "COUNTER calls answered", "SETPOINT set point"):
        assert name in properties, properties


LARGE_READS = """
import json
import pyvarim
out = {}
for prop in ("BIGWAVE", "BIGRAMP"):
    value = pyvarim.read("PYKOSP/DEMO/DEV1/" + prop)
    data = value["data"]
    n = len(data)
    out[prop] = [value["type"], n, float(data[0]), float(data[n // 2]), float(data[n - 1])]
print(json.dumps(out))
"""


@pytest.mark.parametrize("transport", ["UDP", "TCP"])
def test_large_values_are_read_whole(kospdemo, transport):
    """A megabyte of floats and of integers comes whole over either
    transport, with the default settings: its count, first, middle and last
    values. A megabyte over UDP is one burst of some 760 datagrams, for
    which the client makes room in its socket."""
    env = {"KOSP_TRANSPORT": "TCP"} if transport == "TCP" else {}
    done = run_python(LARGE_READS, env_update=env, timeout=240)
    assert done.returncode == 0, done.stderr
    values = json.loads(done.stdout.strip().splitlines()[-1])

    def as_float(x):
        return struct.unpack("f", struct.pack("f", x))[0]

    n = 262144
    assert values["BIGWAVE"] == ["A_FLOAT", n, 0.0, as_float(math.sin(n // 2 * 1e-3)), as_float(math.sin((n - 1) * 1e-3))]
    n = 250001
    assert values["BIGRAMP"] == ["A_INT", n, -1000.0, 7.0 * (n // 2) - 1000, 7.0 * (n - 1) - 1000]


class LossyRelay:
    """Passes datagrams between a client and a kosp server; while lossy, only
    the first datagram of what answers each request. A datagram to its
    control port makes it pass everything."""

    def __init__(self, server_port):
        self.offset = free_port_offset()
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 9003 + self.offset))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # The server's burst waits here for the relay's thread.
        self.back.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.back.bind(("127.0.0.1", 0))
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind(("127.0.0.1", 0))
        self.server = ("127.0.0.1", server_port)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _waiting(self, s):
        """The datagrams waiting on a socket."""
        while True:
            try:
                yield s.recvfrom(65536, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return

    def _run(self):
        import select
        client, answered, lossy = None, 0, True
        while self.running:
            ready, _, _ = select.select([self.front, self.back, self.control], [], [], 0.05)
            if self.control in ready:
                self.control.recv(16)
                # What still answers the lossy reads is dropped.
                for _ in self._waiting(self.back):
                    pass
                lossy = False
                continue
            for data, client in self._waiting(self.front):
                self.back.sendto(data, self.server)
                answered = 0
            for data, _ in self._waiting(self.back):
                answered += 1
                if client and (not lossy or answered <= 1):
                    self.front.sendto(data, client)

    def stop(self):
        self.running = False
        self.thread.join()
        for s in (self.front, self.back, self.control):
            s.close()


LOSSY_READS = """
import json, socket, sys
import pyvarim
address = "PYKOSP/DEMO/DEV1/WAVEFORM"
results = []
try:
    results.append(len(pyvarim.read(address)["data"]))
except pyvarim.VarimException as e:
    results.append(e.args[0])
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"whole", ("127.0.0.1", int(sys.argv[1])))
for _ in range(2):
    value = pyvarim.read(address)
    results.append([value["type"], len(value["data"]), float(value["data"][-1])])
print(json.dumps(results))
"""


def test_read_after_a_lossy_read_is_whole(kospdemo, tmp_path):
    """A read of three datagrams that lost two of them on the way fails with
    the server's reach intact: the next reads of the property come whole,
    not refused as of an unavailable server. (The relay, a Python thread,
    passes a megabyte too slowly on a busy machine; the client's test reads
    one.)"""
    relay = LossyRelay(9003 + kospdemo["DEMO"].offset)
    try:
        (tmp_path / "eqpdbase.csv").write_text("NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,PYKOSP\n")
        (tmp_path / "fecaddr.csv").write_text(f"FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1,{relay.offset}\n")
        done = run_python(LOSSY_READS, str(relay.control.getsockname()[1]),
                          env_update={"KOSP_HOME": str(tmp_path), "KOSP_CACHE": str(tmp_path)}, timeout=240)
    finally:
        relay.stop()
    assert done.returncode == 0, done.stderr
    failed, *whole = json.loads(done.stdout.strip().splitlines()[-1])
    assert failed == {"code": 123, "message": "get: remitted data lost"}
    # DEV1's waveform has an amplitude of 2 V.
    last = pytest.approx(2 * math.sin(2 * math.pi * 1023 / 1024), rel=1e-5)
    assert whole == [["A_FLOAT", 1024, last]] * 2
