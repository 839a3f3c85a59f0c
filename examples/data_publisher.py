"""A publisher of the data messages that pyvarim.connect subscribes to.

Binds one ZeroMQ publisher socket to tcp://127.0.0.1:P and ipc:///tmp/P,
P being a free port, and sends values of a channel as data messages of
header version 1 or 2:

    with DataPublisher() as publisher:
        publisher.wait_for_subscribers(1)
        publisher.publish("BEAM_CURRENT", "DOUBLE", 12.5, event=7)

A channel "127.0.0.1:P;2" (or an SPN entry with port P and version 2)
receives it. Needs pyzmq.
"""
import struct
import time

import zmq

TYPE_CODES = {
    "INT": 1, "FLOAT": 2, "STRING": 3, "BOOL": 4, "DOUBLE": 6, "TEXT": 7, "XY": 13, "IIII": 14, "IFFF": 15,
    "TTII": 18, "SPECTRUM": 19, "XML": 20, "XYZS": 21, "IMAGE": 22, "GSPECTRUM": 24, "SHORT": 25, "LONG": 26,
    "USHORT": 27, "UINT": 28, "ULONG": 29, "A_FLOAT": 100, "A_XY": 102, "A_USTR": 103, "A_INT": 105,
    "A_BYTE": 106, "MDA_FLOAT": 109, "A_DOUBLE": 110, "A_BOOL": 111, "A_SHORT": 113, "A_LONG": 114,
    "MDA_DOUBLE": 115, "A_USHORT": 116, "A_UINT": 117, "A_ULONG": 118,
}

SCALARS = {"INT": "i", "BOOL": "i", "FLOAT": "f", "DOUBLE": "d", "SHORT": "h", "USHORT": "H", "UINT": "I",
           "LONG": "q", "ULONG": "Q", "XY": "ff", "IIII": "iiii", "IFFF": "ifff", "TTII": "qqii"}
ARRAYS = {"A_FLOAT": "f", "A_INT": "i", "A_DOUBLE": "d", "A_SHORT": "h", "A_LONG": "q", "A_USHORT": "H",
          "A_UINT": "I", "A_ULONG": "Q", "A_BOOL": "i"}


def payload(type_name, value):
    """The payload bytes of a value and its element count. Values: a number
    or a tuple for the scalars and records, a str for the texts, a sequence
    for the plain arrays (A_XY: pairs), (records, texts) for A_USTR, and for
    the other types the dictionary their layout function below takes."""
    if type_name in SCALARS:
        fields = value if isinstance(value, tuple) else (value,)
        return struct.pack("<" + SCALARS[type_name], *fields), 1
    if type_name in ("STRING", "TEXT", "XML"):
        return value.encode() + b"\0", 1
    if type_name in ARRAYS:
        return struct.pack(f"<{len(value)}{ARRAYS[type_name]}", *value), len(value)
    if type_name == "A_XY":
        return b"".join(struct.pack("<ff", x, y) for x, y in value), len(value)
    if type_name == "A_USTR":
        records = b"".join(struct.pack("<iff4xqI4x8x", i, f1, f2, t, len(s.encode())) for i, f1, f2, t, s in value)
        return records + b"".join(s.encode() for *_, s in value), len(value)
    if type_name == "SPECTRUM":
        data = value["data"]
        head = struct.pack("<I4x8xqffI4xI4x8x", len(value["comment"]) + 1, value.get("time", 0),
                           value["start"], value["increment"], value.get("status", 0), len(data))
        return head + value["comment"].encode().ljust(80, b"\0") + struct.pack(f"<{len(data)}f", *data), len(data)
    if type_name == "GSPECTRUM":
        data = value["data"]
        head = struct.pack("<I4x8xI4xqffIiifI24f8i4xQ8x", len(value["comment"]) + 1, 0, value.get("time", 0),
                           value["start"], value["increment"], value.get("status", 0), value.get("groups", 0),
                           value.get("group_size", 0), value.get("group_increment", 0.0), 0, *([0.0] * 24),
                           *([0] * 8), len(data))
        return head + value["comment"].encode().ljust(80, b"\0") + struct.pack(f"<{len(data)}f", *data), len(data)
    if type_name == "A_BYTE":
        width, height = value["width"], value["height"]
        return struct.pack("<5i", width, height, 0, 0, 0) + bytes(value["bytes"]), 1
    if type_name in ("MDA_FLOAT", "MDA_DOUBLE"):
        shape, data = list(value["shape"]), value["data"]
        head = struct.pack("<7iIi", len(shape), *(shape + [0] * (6 - len(shape))), len(value["comment"]) + 1,
                           len(data))
        element = "f" if type_name == "MDA_FLOAT" else "d"
        return (head + value["comment"].encode().ljust(80, b"\0") + struct.pack(f"<{len(data)}{element}", *data),
                len(data))
    if type_name == "IMAGE":
        header = list(value["header"]) + [0] * (25 - len(value["header"]))
        head = struct.pack("<14i6f5i", *header) + struct.pack("<qqi", value.get("seconds", 0),
                                                               value.get("microseconds", 0), value.get("status", 0))
        return head + value["comment"].encode() + b"\0" + bytes(value["pixels"]), 1
    raise ValueError(f"no payload layout for {type_name}")


def header_v2(name, type_code, count, event, seconds, microseconds=0, error=0):
    return struct.pack("<HH64siQQqiiiqi", 2, 120, name.encode(), type_code, count, event, seconds, microseconds,
                       error, 0, 0, 0)


def header_v1(type_code, count, event, seconds, microseconds=0, error=0):
    """36 bytes; 40 with the upper half of 64-bit seconds."""
    if seconds < 2 ** 32:
        return struct.pack("<HHiQQIii", 1, 36, type_code, count, event, seconds, microseconds, error)
    return struct.pack("<HHiQQIiiI", 1, 0x8000 | 40, type_code, count, event, seconds & 0xFFFFFFFF, microseconds,
                       error, seconds >> 32)


def data_message(name, type_name, value, event, seconds=None, microseconds=0, error=0, version=2):
    body, count = payload(type_name, value)
    seconds = int(time.time()) if seconds is None else seconds
    code = TYPE_CODES[type_name]
    header = (header_v2(name, code, count, event, seconds, microseconds, error) if version == 2
              else header_v1(code, count, event, seconds, microseconds, error))
    return header + body


class DataPublisher:
    """One publisher socket on tcp://127.0.0.1:P and ipc:///tmp/P."""

    def __init__(self):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.XPUB)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.SNDHWM, 0)
        self.socket.setsockopt(zmq.XPUB_VERBOSE, 1)
        self.socket.bind("tcp://127.0.0.1:0")
        self.port = int(self.socket.getsockopt_string(zmq.LAST_ENDPOINT).rsplit(":", 1)[1])
        self.ipc = f"/tmp/{self.port}"
        self.socket.bind(f"ipc://{self.ipc}")
        self.events = []

    def publish(self, name, type_name, value, event, **options):
        self.send(data_message(name, type_name, value, event, **options))

    def send(self, *frames):
        self.socket.send_multipart(list(frames))

    def _wait(self, done, timeout):
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if self.socket.poll(int(left * 1000) + 1, zmq.POLLIN):
                self.events.append(self.socket.recv())
        return True

    def wait_for_subscribers(self, count, timeout=10.0):
        """Waits until `count` subscriptions have arrived."""
        return self._wait(lambda: sum(e[:1] == b"\x01" for e in self.events) >= count, timeout)

    def wait_for_unsubscribers(self, count, timeout=10.0):
        """Waits until `count` subscribers have left (closed their sockets)."""
        return self._wait(lambda: sum(e[:1] == b"\x00" for e in self.events) >= count, timeout)

    def close(self):
        self.socket.close(0)
        self.context.term()
        try:
            import os
            os.unlink(self.ipc)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
