"""Large reads: arrays that stay whole and the caller's own, and the memory
of repeated reads: a process that reads a 1 MiB value again and again
keeps its resident size flat once the first reads have mapped the memory
they reuse.

The repeated reads run in a fresh interpreter after a first hundred; the
default run makes 300 more, VARIM_SOAK=1 the long form of 10,000.
"""
import os
import textwrap

from conftest import run_memory_probe

FLOATS = 262144  # 1 MiB

SCRIPT = textwrap.dedent("""
    import pyvarim
    address, reads = sys.argv[1], int(sys.argv[2])

    def batch():
        for _ in range(reads):
            value = pyvarim.read(address)
        assert value["type"] == "A_FLOAT" and len(value["data"]) == {floats}

    print(*growth(batch))
""").format(floats=FLOATS)


def test_repeated_large_reads_keep_resident_size_flat(servers, prop):
    servers.zmq.seed(f"PYTEST/DEV/ZMQ/{prop}", "A_FLOAT", "1.5", length=str(FLOATS))
    per_batch = 3334 if os.environ.get("VARIM_SOAK") == "1" else 100
    blocks, rss = (int(v) for v in run_memory_probe(SCRIPT, servers.direct(prop), str(per_batch)).split())
    assert abs(blocks) < 200
    assert rss <= 5 * 1024 * 1024, f"grew by {rss / 1048576:.1f} MiB over {3 * per_batch} reads"


def test_large_arrays_are_whole_and_independent_of_later_reads(servers, pyvarim, prop):
    """A large array may take over the storage its reply arrived in: it
    stays whole and the caller's own while later reads of other values
    arrive, and changing it changes nothing else."""
    import numpy as np
    address = f"PYTEST/DEV/ZMQ/{prop}"
    one = np.arange(FLOATS) % 977
    two = np.arange(FLOATS // 2) % 13 + 0.5
    servers.zmq.seed(address, "A_FLOAT", " ".join(str(v) for v in one))
    first = pyvarim.read(servers.direct(prop))["data"]
    servers.zmq.seed(address, "A_FLOAT", " ".join(str(v) for v in two))
    second = pyvarim.read(servers.direct(prop))["data"]
    first[0] = -1.0
    third = pyvarim.read(servers.direct(prop))["data"]
    assert first.dtype == np.float32 and first[0] == -1.0 and np.array_equal(first[1:], one[1:])
    assert np.array_equal(second, two) and np.array_equal(third, two)
    third[:] = 0
    assert np.array_equal(second, two)
    del first, second, third
    servers.zmq.seed(address, "SAMPLE", "image_rgb_1920x1080")
    image = pyvarim.read(servers.direct(prop))["data"]
    again = pyvarim.read(servers.direct(prop))["data"]
    assert image.shape == (1080, 1920, 3)
    i = np.arange(image.size, dtype=np.uint64)
    counting = ((i * 7 + i // 251) % 256).astype(np.uint8)  # the sample's pixels
    assert np.array_equal(image.reshape(-1), counting)
    image[:] = 0
    assert np.array_equal(again.reshape(-1), counting)
