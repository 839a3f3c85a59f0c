"""Real servers on loopback for the pyvarim tests.

Each test file runs in its own process (one CTest test per file) with one
session: a message-queue test server under control of the test, an ONC RPC
test server registered with rpcbind, and a private slapd whose directory
names both. ENSHOST points at that slapd before pyvarim is imported.
"""
import itertools
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("VARIM_SOURCE_DIR", HERE.parents[1]))
BUILD = pathlib.Path(os.environ.get("PYVARIM_BUILD_DIR", SOURCE / "build" / "asan"))


def program(variable, relative):
    return os.environ.get(variable) or str(BUILD / relative)


ZMQ_SERVER = program("VARIM_ZMQ_TEST_SERVER", "tests/fixtures/zmq/varim_zmq_test_server")
RPC_SERVER = program("VARIM_RPC_TEST_SERVER", "tests/fixtures/rpc/varim_rpc_test_server")
SEED = program("PYVARIM_SEED", "tests/pyvarim/pyvarim_seed")
KOSPDEMO = program("KOSPDEMO", "examples/kospdemo/kospdemo")


def helper_environment():
    """The environment of helper programs: without the preloaded runtime
    the interpreter needs (the test servers link their own)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def record_fields(line):
    kind, address, type_name, value = line.rstrip("\n").split("\t", 3)
    return kind, address, type_name, value


class ZmqServer:
    """varim_zmq_test_server with --control and --record: seeds values and
    shows what the client sent."""

    def __init__(self, workdir, name, *options):
        self.record = workdir / f"{name}.requests"
        self.process = subprocess.Popen(
            [ZMQ_SERVER, "--control", "--record", str(self.record), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, errors="surrogateescape",
            env=helper_environment())
        first = self.process.stdout.readline().split()
        assert first and first[0] == "port", f"server did not start: {first}"
        self.port = int(first[1])

    def command(self, *fields):
        self.process.stdin.write("\t".join(fields) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().rstrip("\n")
        assert answer == "ok", answer

    def seed(self, address, type_name, text="", **options):
        self.command("seed", address, type_name, text, *(f"{k}={v}" for k, v in options.items()))

    def names(self, *names):
        self.command("names", *names)

    def requests(self, kind=None, address_part=""):
        if not self.record.exists():
            return []
        with open(self.record, errors="surrogateescape") as f:
            rows = [record_fields(line) for line in f if line.strip()]
        return [r for r in rows if (kind is None or r[0] == kind) and address_part in r[1]]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


class RpcServer:
    def __init__(self, program_number, names):
        self.program = program_number
        self.process = subprocess.Popen(
            [RPC_SERVER, "--program", str(program_number), "--names", ",".join(names)],
            stdout=subprocess.PIPE, text=True, env=helper_environment())
        first = self.process.stdout.readline().split()
        assert first and first[0] == "READY", f"RPC server did not start: {first}"

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def directory_ldif(zmq_port, rpc_program):
    base = "ou=ens,o=varimtest"
    entries = [
        f"dn: {base}\nobjectClass: organizationalUnit\nou: ens\n",
        f"dn: facility=PYTEST,{base}\nobjectClass: varimEnsEntry\nfacility: PYTEST\n",
        f"dn: device=DEV,facility=PYTEST,{base}\nobjectClass: varimEnsEntry\nfacility: PYTEST\ndevice: DEV\n",
        # A facility of the second protocol: the name service hands its
        # addresses to the kosp bridge (test_kosp.py starts the server).
        f"dn: facility=PYKOSP,{base}\nobjectClass: varimEnsEntry\nfacility: PYKOSP\n",
        f"dn: device=@,facility=PYKOSP,{base}\nobjectClass: varimEnsEntry\nfacility: PYKOSP\ndevice: @\n"
        "protocol: 2\nserver-mask: 2\n",
    ]

    def location(name, *lines):
        return (f"dn: location={name},device=DEV,facility=PYTEST,{base}\nobjectClass: varimEnsEntry\n"
                f"facility: PYTEST\ndevice: DEV\nlocation: {name}\n" + "".join(l + "\n" for l in lines)
                + "server-mask: 4\n")

    entries.append(location("ZMQ", "protocol: 5", "host: 127.0.0.1", "server: PYZMQ._SVR",
                            f"zmq-port: {zmq_port}"))
    if rpc_program:
        entries.append(location("RPC", "protocol: 1", "host: 127.0.0.1", "server: PYRPC._SVR",
                                f"lib-prog: {rpc_program}"))
    return "\n".join(entries)


class Environment:
    def __init__(self, workdir):
        self.workdir = workdir
        self.started = []
        self.zmq = ZmqServer(workdir, "zmq")
        self.started.append(self.zmq)
        self.rpc = None
        rpcbind = subprocess.run(["bash", str(SOURCE / "tests/fixtures/rpc/start_rpcbind.sh")],
                                 env=helper_environment())
        if rpcbind.returncode == 0:
            self.rpc = RpcServer(0x2E000000 | ((os.getpid() & 0xFFFF) << 8), ["ALPHA", "BETA", "GAMMA"])
            self.started.append(self.rpc)
        elif os.geteuid() == 0:
            raise RuntimeError("no port mapper on 127.0.0.1")
        ldif = workdir / "directory.ldif"
        ldif.write_text(directory_ldif(self.zmq.port, self.rpc.program if self.rpc else 0))
        self.slapd_dir = workdir / "slapd"
        slapd = SOURCE / "tests/fixtures/slapd/slapd.sh"
        subprocess.run(["bash", str(slapd), "start", str(self.slapd_dir), "--ldif", str(ldif),
                        "--owner", str(os.getpid())], check=True, stdout=subprocess.DEVNULL,
                       env=helper_environment())
        exports = subprocess.run(["bash", str(slapd), "env", str(self.slapd_dir)], check=True,
                                 capture_output=True, text=True).stdout
        # Lines "export NAME=VALUE" with the shell's backslash quoting.
        self.client_environment = {name: re.sub(r"\\(.)", r"\1", value)
                                   for name, value in re.findall(r"export (\w+)=(\S*)", exports)}

    def direct(self, prop, location="ZMQ"):
        """A message-queue address that names its server directly."""
        return f"varimzmq://127.0.0.1:{self.zmq.port}/PYTEST/DEV/{location}/{prop}"

    def seed_rpc(self, address, type_name, text="", **options):
        line = "\t".join([address, type_name, text, *(f"{k}={v}" for k, v in options.items())])
        env = helper_environment()
        env.update(self.client_environment)
        done = subprocess.run([SEED], input=line + "\n", capture_output=True, text=True, env=env, timeout=60)
        assert done.stdout.strip() == "ok", done.stdout + done.stderr

    def close(self):
        for server in reversed(self.started):
            server.close()
        subprocess.run(["bash", str(SOURCE / "tests/fixtures/slapd/slapd.sh"), "stop", str(self.slapd_dir)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="session")
def servers():
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="pyvarim-test-"))
    environment = Environment(workdir)
    # Everything the client library may write goes below the test folder.
    for variable in ("HOME", "FEC_HOME", "KOSP_CACHE", "TMPDIR"):
        path = workdir / variable.lower()
        path.mkdir(exist_ok=True)
        os.environ[variable] = str(path)
    os.environ.update(environment.client_environment)
    yield environment
    environment.close()
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture(scope="session")
def pyvarim(servers):
    """The module, imported once the directory is known."""
    import pyvarim as module
    return module


_counter = itertools.count()


@pytest.fixture
def prop(request):
    """A property name of this test alone."""
    return re.sub(r"[^A-Za-z0-9]", "_", request.node.name)[:50].upper() + f"_{next(_counter)}"


def run_python(code, *args, env_update=None, timeout=120):
    """Runs code in a fresh interpreter with this process's environment."""
    env = dict(os.environ)
    env.update(env_update or {})
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env,
                          timeout=timeout)


MEMORY_PROBE = """
import gc, sys

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

# Allocated blocks and resident bytes gained by three more batches after
# a first one.
def growth(batch):
    batch()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), resident_bytes()
    for _ in range(3):
        batch()
    gc.collect()
    return sys.getallocatedblocks() - blocks, resident_bytes() - rss
"""


def run_memory_probe(code, *args):
    """Runs code after MEMORY_PROBE in a fresh interpreter (with a small
    sanitizer quarantine, which would otherwise hold freed memory); its
    standard output, once it ended without error or sanitizer report."""
    env = {}
    if os.environ.get("PYVARIM_ASAN"):
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"
    done = run_python(MEMORY_PROBE + code, *args, env_update=env, timeout=240)
    assert done.returncode == 0, done.stderr
    assert "AddressSanitizer" not in done.stderr and "runtime error:" not in done.stderr, done.stderr
    return done.stdout
