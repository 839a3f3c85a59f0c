"""Errors of the name directory say what went wrong, and a directory that
accepts connections but never answers (slapd stopped) holds a call for one
directory time-out, which Ctrl-C ends at once, leaving the module usable."""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

# One directory time-out, in seconds: long enough that two of them cannot
# pass for one, even on a busy machine.
TIMEOUT = 6


@pytest.fixture
def frozen(servers):
    pid = int((servers.slapd_dir / "server.pid").read_text())
    os.kill(pid, signal.SIGSTOP)
    yield pid
    os.kill(pid, signal.SIGCONT)


def child(code, timeout_seconds):
    env = dict(os.environ, VARIM_LDAP_TIMEOUT=str(timeout_seconds))
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


NAMES = """
import time, pyvarim
started = time.monotonic()
try:
    pyvarim.names("PYTEST/DEV/*")
    print("listed")
except pyvarim.VarimException as error:
    print(error.args[0]["code"], time.monotonic() - started)
    print(error.args[0]["message"])
"""


def test_names_waits_for_one_directory_time_out(servers, frozen):
    process = child(NAMES, TIMEOUT)
    out, err = process.communicate(timeout=120)
    first, message = out.splitlines()
    code, elapsed = first.split()
    assert int(code) == 103, out + err  # ens error
    host = os.environ["ENSHOST"]
    assert message == f"ens error: no answer from {host} within {TIMEOUT} s"
    # One look-up: the listing is not asked for again after the walk failed.
    assert float(elapsed) < 2 * TIMEOUT, out


INTERRUPTED = """
import sys, time, pyvarim
print("calling", flush=True)
try:
    pyvarim.read(sys.argv[1] if len(sys.argv) > 1 else "PYTEST/DEV/ZMQ/FROZEN_READ")
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.time(), flush=True)
sys.stdin.readline()
print(pyvarim.read("PYTEST/DEV/ZMQ/FROZEN_AFTER")["data"], flush=True)
"""


def test_ctrl_c_ends_a_waiting_call(servers, frozen):
    servers.zmq.seed(servers.direct("FROZEN_AFTER"), "INT", "42")
    # A time-out far longer than the test waits: only the interrupt can
    # end the call.
    process = child(INTERRUPTED, 120)
    try:
        assert process.stdout.readline().strip() == "calling"
        time.sleep(1.0)  # the call is waiting for the directory by now
        sent = time.time()
        process.send_signal(signal.SIGINT)
        line = process.stdout.readline().split()
        assert line and line[0] == "interrupted", line
        delay = float(line[1]) - sent
        print(f"interrupted after {delay:.3f} s")
        assert delay < 30
        # The module is left consistent: with the directory back, the next
        # call works.
        os.kill(frozen, signal.SIGCONT)
        process.stdin.write("\n")
        process.stdin.flush()
        assert process.stdout.readline().strip() == "42"
        assert process.wait(timeout=60) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


FAILED_READ = """
import sys, pyvarim
try:
    pyvarim.read(sys.argv[1])
except pyvarim.VarimException as error:
    print(str(error))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def failed_read(address, **update):
    env = dict(os.environ, **update)
    done = subprocess.run([sys.executable, "-c", FAILED_READ, address], capture_output=True, text=True, env=env,
                          timeout=120)
    return done.stdout.strip() + done.stderr


def test_error_texts_say_what_to_do(servers):
    assert failed_read("PYTEST/DEV/ZMQ/X", ENSHOST="").startswith("code 103: ens error: ENSHOST is not set")
    port = free_port()
    assert failed_read("PYTEST/DEV/ZMQ/X", ENSHOST=f"127.0.0.1:{port}").startswith(
        f"code 103: ens error: cannot connect to 127.0.0.1:{port}")
    # A name the directory does not hold: the first part it lacks, and the
    # root DN searched.
    root = os.environ.get("VARIM_LDAP_ROOT_DN", "ou=ens,o=varim")
    assert failed_read("NOFACILITY/DEV/L/P") == f"code 119: no ens entry for facility NOFACILITY under {root}"
    assert failed_read("PYTEST/NODEVICE/L/P") == f"code 119: no ens entry for device PYTEST/NODEVICE under {root}"
    assert failed_read("PYTEST/DEV/NOWHERE/P") == \
        f"code 119: no ens entry for location PYTEST/DEV/NOWHERE under {root}"
