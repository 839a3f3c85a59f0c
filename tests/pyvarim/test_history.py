"""History reads: time-stamped arrays as [time, value, status] entries, and
reads with parameters that the module pages back to their start time,
against generated histories of the message-queue test server (see
tests/fixtures/zmq/history_series.h for the series and its variants)."""
import textwrap

import numpy as np
import pytest

from conftest import run_memory_probe, run_python


def history(servers, prop, type_name, **options):
    """A generated history at a new address; the address."""
    address = servers.direct(prop)
    servers.zmq.command("history", address, type_name, *(f"{k}={v}" for k, v in options.items()))
    return address


def ranges_sent(servers, prop):
    """(time1, time2, int1, int2) of every TTII request sent for the property."""
    rows = [r for r in servers.zmq.requests("get") if r[1].endswith("/" + prop) and r[2] == "TTII"]
    # '"<time text>" \t<time1> \t"<time text>" \t<time2> \t<int1> \t<int2>'
    fields = [value.split(" \t") for _, _, _, value in rows]
    return [(int(f[1]), int(f[3]), int(f[4]), int(f[5])) for f in fields]


def end_times(servers, prop):
    return [r[1] for r in ranges_sent(servers, prop)]


# Point i of a series: value by type, status i.
VALUES = {
    "A_TS_BOOL": lambda i: 1 if i % 2 == 0 else 0,
    "A_TS_INT": lambda i: -2**31 + i,
    "A_TS_FLOAT": lambda i: i + 0.25,
    "A_TS_DOUBLE": lambda i: i + 0.5,
    "A_TS_LONG": lambda i: -2**63 + i,
    "A_TS_STRING": lambda i: f"text {i}",
    "A_TS_USTR": lambda i: [i, i + 0.5, -float(i), 1000000 + i, f"ustr {i}"],
    "A_TS_SHORT": lambda i: -2**15 + i,
    "A_TS_USHORT": lambda i: 2**16 - 1 - i,
    "A_TS_UINT": lambda i: 2**32 - 1 - i,
    "A_TS_ULONG": lambda i: 2**64 - 1 - i,
}


@pytest.mark.parametrize("type_name", VALUES)
def test_entries_of_every_member_type(pyvarim, servers, prop, type_name):
    address = history(servers, prop, type_name, points=2, first=12.25, step=1)
    expected = [[12.25 + i, VALUES[type_name](i), i] for i in range(2)]
    plain = pyvarim.read(address)
    assert plain["data"] == expected
    assert plain["type"] == type_name and plain["miscellaneous"] == {}
    paged = pyvarim.read(address, (0, 2000, 0, 0))
    assert paged["data"] == expected
    assert paged["type"] == type_name
    # The second page, ending at second 12, is empty.
    assert end_times(servers, prop) == [2000, 12]


def test_boolean_entry(pyvarim, servers, prop):
    address = history(servers, prop, "A_TS_BOOL", points=1, first=12.25)
    assert pyvarim.read(address)["data"] == [[12.25, 1, 0]]


PAGING = [
    # series, read parameters, times of the entries, second times sent
    pytest.param(dict(points=200, first=1001.5, page=100), (1000.7, 2000.2, 0, 0),
                 [1001.5 + k for k in range(200)], [2000, 1101, 1001], id="two pages then empty"),
    pytest.param(dict(points=200, first=1001.5, page=100), (1000, 2000, 7, -3),
                 [1001.5 + k for k in range(200)], [2000, 1101, 1001], id="integers sent along"),
    pytest.param(dict(points=10, first=999.5, page=100, variant="repeat"), (1000, 2000, 0, 0),
                 [999.5 + k for k in range(10)], [2000], id="start reached"),
    pytest.param(dict(points=50, first=1500.5, page=20, variant="repeat"), (1000, 2000, 0, 0),
                 [1530.5 + k for k in range(20)], [2000, 1530], id="repeated page"),
    # Older and newer pages in turn: the newer one reaches no further back.
    pytest.param(dict(points=50, first=1500.5, page=20, variant="alternate"), (1000, 2000, 0, 0),
                 [1510.5 + k for k in range(20)], [2000, 1510], id="alternating pages"),
    # The server sends the points of the end second again: listed twice.
    pytest.param(dict(points=8, first=1000.25, step=0.5, page=3, variant="boundary"), (1000, 2000, 0, 0),
                 [1000.75, 1001.25, 1001.75, 1001.75, 1002.25, 1002.75, 1002.75, 1003.25, 1003.75],
                 [2000, 1002, 1001], id="boundary second"),
]


@pytest.mark.parametrize("series,parameters,times,sent", PAGING)
def test_paged_read(pyvarim, servers, prop, series, parameters, times, sent):
    address = history(servers, prop, "A_TS_DOUBLE", **series)
    result = pyvarim.read(address, parameters)
    assert [e[0] for e in result["data"]] == times
    step = series.get("step", 1)
    for time, value, status in result["data"]:
        i = round((time - series["first"]) / step)
        assert (value, status) == (i + 0.5, i)
    # Only the end moves; the start and the two integers go along as given.
    assert ranges_sent(servers, prop) == [(int(parameters[0]), end, *parameters[2:]) for end in sent]


def test_empty_history(pyvarim, servers, prop):
    address = history(servers, prop, "A_TS_DOUBLE", points=10, first=1500, variant="empty")
    result = pyvarim.read(address, (1000, 2000, 0, 0))
    assert result["data"] == [] and result["type"] == "A_TS_DOUBLE"
    assert end_times(servers, prop) == [2000]


def test_error_on_a_later_page_returns_nothing(pyvarim, servers, prop):
    # The third get (the second page) fails.
    address = history(servers, prop, "A_TS_DOUBLE", points=200, first=1001.5, page=100, error=3)
    with pytest.raises(pyvarim.VarimException) as raised:
        pyvarim.read(address, (1000, 2000, 0, 0))
    assert raised.value.args[0]["code"] == 30
    assert end_times(servers, prop) == [2000, 1101]


def test_long_ustr_texts_are_kept_whole(pyvarim, servers, prop):
    address = history(servers, prop, "A_TS_USTR", points=2, first=1500, text=300)
    texts = [e[1][4] for e in pyvarim.read(address, (1000, 2000, 0, 0))["data"]]
    assert texts == [f"ustr {i}".ljust(300, ".") for i in range(2)]


def test_spectrum_history(pyvarim, servers, prop):
    address = history(servers, prop, "A_TS_SPECTRUM", points=3, first=12.25)
    results = pyvarim.read(address)
    assert [r["miscellaneous"]["index"] for r in results] == [0, 1, 2]
    for i, r in enumerate(results):
        assert r["type"] == "A_TS_SPECTRUM"
        assert r["miscellaneous"] == {"index": i, "comment": f"spectrum {i}", "timestamp": 1000 + i,
                                      "status": i, "daqname": f"spectrum {i}"}
        assert r["data"].dtype == np.float32
        assert r["data"].tolist() == [[i + 0.5 * j, i + j] for j in range(3)]


def test_gspectrum_history(pyvarim, servers, prop):
    address = history(servers, prop, "A_TS_GSPECTRUM", points=2, first=12.25)
    results = pyvarim.read(address)
    assert len(results) == 2
    for i, r in enumerate(results):
        misc = r["miscellaneous"]
        assert list(misc) == ["index", "comment", "timestamp", "status", "daqname", "start", "incr", "groups",
                              "groupsize", "groupincr", "stat_mask", "stat_rms", "stat_tm1"]
        assert (misc["index"], misc["comment"], misc["timestamp"], misc["stat_mask"]) == \
            (i, f"gspectrum {i}", 1000 + i, 8 | 1 << 25)
        assert (misc["stat_rms"], misc["stat_tm1"]) == (i + 0.5, i)
        # Groups of two values, the second group shifted by half a step.
        assert r["data"].tolist() == [[0, 0], [1, 1], [2.5, 2], [3.5, 3]]


@pytest.mark.parametrize("type_name", ["A_TS_SPECTRUM", "A_TS_GSPECTRUM"])
def test_spectrum_history_has_no_paged_read(pyvarim, servers, prop, type_name):
    address = history(servers, prop, type_name, points=2, first=1500)
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.read(address, (1000, 2000, 0, 0))
    assert raised.value.args[0] == f"{type_name} type not supported yet"


@pytest.mark.parametrize("type_name", ["A_TS_XML", "A_TS_XY", "A_TS_IIII", "A_TS_IFFF", "A_TS_XYZS"])
def test_histories_without_builder(pyvarim, servers, prop, type_name):
    address = servers.direct(prop)
    servers.zmq.seed(address, type_name)
    for args in [(), ((1000, 2000, 0, 0),)]:
        with pytest.raises(pyvarim.PyVarimException) as raised:
            pyvarim.read(address, *args)
        assert raised.value.args[0] == f"{type_name} type not supported yet"


INTERRUPT = r"""
import _thread, sys, threading, time
import pyvarim

address, record = sys.argv[1], sys.argv[2]

def interrupt_while_paging():
    while sum(1 for line in open(record) if "\tTTII\t" in line and address.split("/")[-1] in line) < 3:
        time.sleep(0.01)
    _thread.interrupt_main()

threading.Thread(target=interrupt_while_paging, daemon=True).start()
try:
    pyvarim.read(address, (0, 2**31 - 1, 0, 0))
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_interrupt_ends_a_paged_read(servers, prop):
    # One point per page: a hundred thousand requests to the start.
    address = history(servers, prop, "A_TS_DOUBLE", points=100000, first=1, page=1)
    done = run_python(INTERRUPT, address, str(servers.zmq.record))
    assert done.stdout.strip() == "interrupted", done.stderr
    assert 3 <= len(end_times(servers, prop)) < 1000


MEMORY = textwrap.dedent("""
    import pyvarim
    prefix = sys.argv[1]

    def batch():
        for _ in range(20):
            pyvarim.read(prefix + "USTR")
            pyvarim.read(prefix + "USTR", (1000, 2000, 0, 0))
            pyvarim.read(prefix + "SPECTRA")
            pyvarim.read(prefix + "GSPECTRA")
            for args in [(prefix + "FAILING", (1000, 2000, 0, 0)), (prefix + "SPECTRA", (1000, 2000, 0, 0))]:
                try:
                    pyvarim.read(*args)
                except (pyvarim.VarimException, pyvarim.PyVarimException):
                    pass

    print(*growth(batch), gc.isenabled())
""")


def test_repeated_history_reads_keep_memory(servers, prop):
    prefix = servers.direct(prop + "_")
    history(servers, prop + "_USTR", "A_TS_USTR", points=300, first=1001, page=100, text=100)
    history(servers, prop + "_SPECTRA", "A_TS_SPECTRUM", points=20, first=1001)
    history(servers, prop + "_GSPECTRA", "A_TS_GSPECTRUM", points=20, first=1001)
    # Every read fails on its second page (the third get).
    history(servers, prop + "_FAILING", "A_TS_DOUBLE", points=300, first=1001, page=100, error=3)
    blocks, rss, collector = run_memory_probe(MEMORY, prefix).split()
    assert abs(int(blocks)) < 200
    assert int(rss) < 16 * 1024 * 1024
    # The collector paused while results are made runs again.
    assert collector == "True"
