"""Reads and writes of the kosp demo server through the directory's kosp
facility PYKOSP, which the name service hands to the bridge."""
import os
import socket
import subprocess

import pytest

from conftest import KOSPDEMO, helper_environment


def free_port_offset():
    """An offset whose server ports (UDP 9003, TCP 8503 and 10003 plus the
    offset) are free now."""
    for offset in range(20000 + os.getpid() % 997, 60000, 997):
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


@pytest.fixture(scope="session")
def kospdemo(servers):
    """kospdemo on loopback, found through name files of a fresh home; set
    up before the module starts the kosp library."""
    home = servers.workdir / "kosp"
    home.mkdir()
    offset = free_port_offset()
    env = helper_environment()
    env.update(FEC_HOME=str(home), FEC_LOG=str(home), TZ="UTC")
    process = subprocess.Popen([KOSPDEMO, "DEMOFEC", "DEMO", str(offset)], stdout=subprocess.PIPE, text=True,
                               env=env)
    try:
        line = process.stdout.readline()
        assert "ready" in line, f"kospdemo did not start: {line!r}"
        (home / "eqpdbase.csv").write_text("NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,PYKOSP\n")
        (home / "fecaddr.csv").write_text(f"FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1,{offset}\n")
        os.environ.update(KOSP_STANDALONE="TRUE", KOSP_HOME=str(home), KOSP_CACHE=str(home))
        yield process
    finally:
        process.terminate()
        process.wait(timeout=30)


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


def test_missing_property_is_a_connect_error(kosp):
    with pytest.raises(kosp.VarimException) as raised:
        kosp.read("PYKOSP/DEMO/DEV1/NOSUCHPROP")
    error = raised.value.args[0]
    assert error["code"] == 123
    assert error["message"].startswith("connect: "), error
