"""The main job of pyvarim on a small scale: lists names, then writes and
reads an INT, a DOUBLE, a text and an A_FLOAT over the message queue and
over ONC RPC, reads a grey image and a spectrum, and reads the last hour
of a history, which the server hands out in pages.

    python3 examples/demo.py [FACILITY/DEVICE]

The name directory is found through ENSHOST (scripts/demo.sh sets it up).
"""
import sys
import time

import numpy as np

import pyvarim

VALUES = [
    ("INT_VALUE", 42),
    ("DOUBLE_VALUE", 2.718281828),
    ("TEXT_VALUE", "hello from Python"),
    ("SPECTRUM", np.linspace(0.0, 1.0, 8, dtype=np.float32)),
]


def clock(seconds):
    return time.strftime("%H:%M:%S", time.localtime(seconds)) if seconds else "--:--:--"


def show(address, result):
    # The test servers keep a written value with the time it was sent with.
    when = clock(result["timestamp"])
    data = result["data"]
    if isinstance(data, np.ndarray):
        data = np.array2string(data, precision=3, separator=" ")
    print(f"  {address:32} {result['type']:9} {when}  {data}")


def main(argv):
    base = argv[1] if len(argv) > 1 else "DEMO/DEV"
    print(f"pyvarim {pyvarim.__version__}")
    print(f"locations of {base}: {', '.join(pyvarim.names(base + '/*'))}")
    for location in ("ZMQ", "RPC"):
        prefix = f"{base}/{location}"
        print(f"{prefix} ({'message queue' if location == 'ZMQ' else 'ONC RPC'}): "
              f"{', '.join(pyvarim.names(prefix + '/*'))}")
        for prop, value in VALUES:
            address = f"{prefix}/{prop}"
            pyvarim.write(address, value, allow_resizing=isinstance(value, np.ndarray))
            show(address, pyvarim.read(address))
    # An image and a spectrum arrive as NumPy arrays of their shape.
    for prop in ("CAMERA", "BEAM_SPECTRUM"):
        address = f"{base}/ZMQ/{prop}"
        result = pyvarim.read(address)
        print(f"  {address:32} {result['type']:9} shape {result['data'].shape}")
    # With a time range the module asks for page after page back to the
    # start and returns one list of [time, value, status], oldest first.
    address = f"{base}/ZMQ/HISTORY"
    now = int(time.time())
    result = pyvarim.read(address, (now - 3600, now, 0, 0))
    entries = result["data"]
    print(f"  {address:32} {result['type']:9} {len(entries)} entries", end="")
    if entries:
        (first, first_value, _), (last, last_value, _) = entries[0], entries[-1]
        print(f", {clock(first)} {first_value:.1f} .. {clock(last)} {last_value:.1f}", end="")
    print()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except pyvarim.VarimException as error:
        print(f"demo: {error.args[0]['message']} (code {error.args[0]['code']})", file=sys.stderr)
        sys.exit(1)
