"""The module in a process: the interpreter lock is free during calls,
repeated calls do not grow memory, and the process ends cleanly."""
import os
import textwrap
import threading
import time

import pytest

from conftest import ZmqServer, run_python

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


@pytest.mark.parametrize("call", ["read", "checkonly"])
def test_other_threads_run_during_a_call(pyvarim, servers, prop, call):
    slow = ZmqServer(servers.workdir, "slow_" + call, "--mode", "delay", "--delay-ms", "300")
    try:
        address = f"varimzmq://127.0.0.1:{slow.port}/PYTEST/DEV/SLOW/{prop}"
        slow.seed(address, "INT", "5")
        run, expected = {
            "read": (lambda: pyvarim.read(address)["data"], 5),
            # The channel's SPN query waits for the server as a read does.
            "checkonly": (lambda: list(pyvarim.connect([address], checkonly=1)), [address]),
        }[call]
        results = []
        caller = threading.Thread(target=lambda: results.append(run()))
        started = time.monotonic()
        caller.start()
        spins = 0
        while caller.is_alive():
            spins += 1
        caller.join()
        assert results == [expected]
        assert time.monotonic() - started >= 0.3
        assert spins > 1000  # this thread ran while the other one waited
    finally:
        slow.close()


def test_resizing_permission_stays_with_its_call(pyvarim, servers, prop):
    # While one write waits for its slow server, another thread's write
    # without the permission must not take it away from the first.
    slow = ZmqServer(servers.workdir, "slow_resize", "--mode", "delay", "--delay-ms", "300")
    try:
        waiting = f"varimzmq://127.0.0.1:{slow.port}/PYTEST/DEV/SLOW/{prop}"
        slow.seed(waiting, "A_DOUBLE", "0")
        quick = servers.direct(prop)
        servers.zmq.seed(quick, "A_DOUBLE", "0 0")
        outcome = []

        def resize():
            try:
                outcome.append(pyvarim.write(waiting, [1, 2, 3], allow_resizing=True))
            except Exception as error:  # reported below
                outcome.append(error)

        writer = threading.Thread(target=resize)
        writer.start()
        while not slow.requests("get"):
            time.sleep(0.005)
        pyvarim.write(quick, [4, 5])
        writer.join()
        assert outcome == [None]
        assert slow.requests("set")[-1][2:] == ("A_DOUBLE", "1 2 3")
    finally:
        slow.close()


SCRIPT = textwrap.dedent("""
    import gc, sys, pyvarim
    address, array, rpc = sys.argv[1:4]

    def resident_bytes():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    def batch():
        for i in range(100):
            pyvarim.write(address, i)
            assert pyvarim.read(address)["data"] == i
            assert pyvarim.read(array)["data"].shape == (262144,)
            pyvarim.names("PYTEST/DEV/*")
            try:
                pyvarim.read(address, macropulse=1)
            except pyvarim.PyVarimException:
                pass
            try:
                pyvarim.write(array, "text")
            except TypeError:
                pass
        if rpc:
            for i in range(20):
                pyvarim.write(rpc, i)
                assert pyvarim.read(rpc)["data"] == i
        gc.collect()

    batch()
    blocks, rss = sys.getallocatedblocks(), resident_bytes()
    for _ in range(3):
        batch()
    print(sys.getallocatedblocks() - blocks, resident_bytes() - rss)
""")


def test_repeated_calls_keep_memory_and_exit_cleanly(servers, prop):
    address = servers.direct(prop)
    array = servers.direct(prop + "_A")
    servers.zmq.seed(address, "INT", "0")
    servers.zmq.seed(array, "A_FLOAT", "1", length=262144)
    rpc = ""
    if servers.rpc is not None:
        rpc = f"PYTEST/DEV/RPC/{prop}"
        servers.seed_rpc(rpc, "INT", "0")
    env = {}
    if os.environ.get("PYVARIM_ASAN"):
        # Freed memory is returned at once, so that growth shows.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"
    done = run_python(SCRIPT, address, array, rpc, env_update=env, timeout=240)
    assert done.returncode == 0, done.stderr
    assert not any(mark in done.stderr for mark in SANITIZER_MARKS), done.stderr
    blocks, rss = (int(v) for v in done.stdout.split())
    print("allocated blocks", blocks, "resident bytes", rss)
    assert abs(blocks) < 200
    assert rss < 16 * 1024 * 1024


def test_exit_with_a_call_in_flight(servers, prop):
    """A daemon thread's read answered while the interpreter shuts down:
    the interpreter stops the thread, and the process still ends well."""
    slow = ZmqServer(servers.workdir, "slow_exit", "--mode", "delay", "--delay-ms", "500")
    try:
        address = f"varimzmq://127.0.0.1:{slow.port}/PYTEST/DEV/SLOW/{prop}"
        slow.seed(address, "INT", "5")
        script = textwrap.dedent("""
            import sys, threading, time, pyvarim

            class SlowFlush:
                # Flushed once the interpreter has begun to shut down: it
                # sleeps there, its lock free, while the answer comes.
                def write(self, text):
                    return len(text)

                def flush(self):
                    time.sleep(2)

            threading.Thread(target=lambda: pyvarim.read(sys.argv[1]), daemon=True).start()
            while not open(sys.argv[2]).read().count("get"):
                time.sleep(0.005)
            sys.stdout = SlowFlush()
        """)
        done = run_python(script, address, str(slow.record), timeout=60)
        assert done.returncode == 0, done.stderr
        assert not any(mark in done.stderr for mark in SANITIZER_MARKS), done.stderr
    finally:
        slow.close()
