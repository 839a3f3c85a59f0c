"""The main job of pyvarim on a small scale: lists names, then writes and
reads an INT, a DOUBLE, a text and an A_FLOAT over the message queue and
over ONC RPC, reads a grey image and a spectrum, reads the last hour of a
history, which the server hands out in pages, and collects the events that
two channels publish (examples/data_publisher.py is their publisher).
Given a kosp device, it also reads and writes the properties of the kosp
demo server there.

    python3 examples/demo.py [FACILITY/DEVICE [KOSP_FACILITY/SERVER/DEVICE]]

The name directory is found through ENSHOST (scripts/demo.sh sets it up).
"""
import sys
import threading
import time

import numpy as np

import pyvarim
from data_publisher import DataPublisher

VALUES = [
    ("INT_VALUE", 42),
    ("DOUBLE_VALUE", 2.718281828),
    ("TEXT_VALUE", "hello from Python"),
    ("SPECTRUM", np.linspace(0.0, 1.0, 8, dtype=np.float32)),
]


def clock(seconds, fraction=False):
    if not seconds:
        return "--:--:--"
    text = time.strftime("%H:%M:%S", time.localtime(seconds))
    return f"{text}.{int(seconds * 1000) % 1000:03d}" if fraction else text


def heading(text):
    print(f"\n== {text}")


def shown(result):
    """The value as the number it is: a FLOAT as the float32 it is, not
    as the double it arrives in."""
    data = result["data"]
    if isinstance(data, np.ndarray):
        return np.array2string(data, precision=3, separator=" ")
    if result["type"] == "FLOAT":
        return str(np.float32(data))
    return repr(data) if isinstance(data, str) else str(data)


def show(address, result, written_at=None):
    # The kosp server stamps each value it sends; the message-queue and RPC
    # test servers keep a written value without a time (shown as --:--:--).
    stamp = clock(result["timestamp"])
    wrote = f"written {clock(written_at, True)}, " if written_at else ""
    print(f"  {address:32} {result['type']:9} {wrote}stamped {stamp}  {shown(result)}")


def write_and_read(address, value, **options):
    """Writes, reads back, and shows both with the time of the write."""
    written_at = time.time()
    pyvarim.write(address, value, **options)
    show(address, pyvarim.read(address), written_at)


def main(argv):
    base = argv[1] if len(argv) > 1 else "DEMO/DEV"
    print(f"pyvarim {pyvarim.__version__}, the client library {pyvarim.__LIBNO__}")
    heading("Names in the directory")
    print(f"  locations of {base}: {', '.join(pyvarim.names(base + '/*'))}")
    for location in ("ZMQ", "RPC"):
        prefix = f"{base}/{location}"
        print(f"  properties of {prefix}: {', '.join(pyvarim.names(prefix + '/*'))}")
    for location, protocol in (("ZMQ", "the message queue"), ("RPC", "ONC RPC")):
        heading(f"Written and read back over {protocol}")
        for prop, value in VALUES:
            write_and_read(f"{base}/{location}/{prop}", value, allow_resizing=isinstance(value, np.ndarray))
    heading("Read only: an image and a spectrum, as NumPy arrays of their shape")
    for prop in ("CAMERA", "BEAM_SPECTRUM"):
        address = f"{base}/ZMQ/{prop}"
        result = pyvarim.read(address)
        print(f"  {address:32} {result['type']:9} shape {result['data'].shape}")
    # With a time range the module asks for page after page back to the
    # start and returns one list of [time, value, status], oldest first.
    heading("A history of the last hour, read page by page")
    address = f"{base}/ZMQ/HISTORY"
    now = int(time.time())
    result = pyvarim.read(address, (now - 3600, now, 0, 0))
    entries = result["data"]
    print(f"  {address:32} {result['type']:9} {len(entries)} entries", end="")
    if entries:
        (first, first_value, _), (last, last_value, _) = entries[0], entries[-1]
        print(f", {clock(first)} {first_value:.1f} .. {clock(last)} {last_value:.1f}", end="")
    print()
    if len(argv) > 2:
        kosp_values(argv[2])
    collect_events(base)
    return 0


def kosp_values(device):
    """The kosp demo server's counter, temperature, device name, waveform and
    a megabyte of floats, and its set point written and read back."""
    heading(f"The kosp demo server: {device}")
    for prop in ("COUNTER", "TEMPERATURE", "DEVNAME", "WAVEFORM"):
        show(f"{device}/{prop}", pyvarim.read(f"{device}/{prop}"))
    # A property the server sends only by multicast, to every caller at once.
    network = device.split("/")[0] + "/NETDEMO/NET0/NETCOUNTER"
    show(network, pyvarim.read(network))
    # A megabyte: 262,144 floats in one read, with the default settings.
    started = time.perf_counter()
    big = pyvarim.read(f"{device}/BIGWAVE")
    took = (time.perf_counter() - started) * 1000
    print(f"  {device + '/BIGWAVE':32} {big['type']:9} {len(big['data'])} values, {big['data'].nbytes} bytes "
          f"in {took:.1f} ms  {shown(big)}")
    write_and_read(f"{device}/SETPOINT", 21.5)
    kosp_alarm(device)


def kosp_alarm(device):
    """The server watches the set point: a value above its limit of 100
    raises an alarm on the next alarm survey, which NALARMS counts."""
    heading(f"An alarm of the kosp demo server: {device}/SETPOINT above 100")
    show(f"{device}/NALARMS", pyvarim.read(f"{device}/NALARMS"))
    pyvarim.write(f"{device}/SETPOINT", 150.0)
    result = None
    for _ in range(50):
        result = pyvarim.read(f"{device}/NALARMS")
        if result["data"][0] > 0:   # the number of alarms comes first
            break
        time.sleep(0.2)
    show(f"{device}/NALARMS", result)
    pyvarim.write(f"{device}/SETPOINT", 21.5)


def collect_events(base, count=5):
    """Two channels of {base}/ZMQ published as data messages; their SPN
    property names the publisher's port and data version 2."""
    channels = [f"{base}/ZMQ/BEAM_CURRENT", f"{base}/ZMQ/BEAM_ENERGY"]
    with DataPublisher() as publisher:
        pyvarim.write(f"{base}/ZMQ/SPN", [[publisher.port, 0.0, 2.0, 0, "demo publisher"]])
        heading(f"Events of {', '.join(channels)} (publisher port {publisher.port})")
        print(f"  connect: {pyvarim.connect(channels)} channels")
        publisher.wait_for_subscribers(len(channels))
        done = threading.Event()

        def publish():
            event = 1000
            while not done.is_set():
                event += 1
                publisher.publish("BEAM_CURRENT", "DOUBLE", 12.5 + 0.01 * (event % 7), event=event)
                publisher.publish("BEAM_ENERGY", "A_FLOAT", [1.0, 2.0, 0.5 * (event % 3)], event=event)
                done.wait(0.05)

        sender = threading.Thread(target=publish)
        sender.start()
        try:
            shown = 0
            while shown < count:
                values = pyvarim.getdata()
                if values is None:
                    time.sleep(0.01)
                    continue
                shown += 1
                print(f"  event {values[0]['macropulse']}: " +
                      ", ".join(f"{v['name'].rsplit('/', 1)[1]} = {v['data']}" for v in values))
        finally:
            done.set()
            sender.join()
            pyvarim.disconnect()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except pyvarim.VarimException as error:
        print(f"demo: {error}", file=sys.stderr)
        sys.exit(1)
