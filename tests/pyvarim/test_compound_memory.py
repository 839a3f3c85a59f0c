"""Repeated reads and writes of the compound types, failed ones among them,
keep their memory."""
import textwrap

from conftest import run_memory_probe

READS = ["mda_double_2x3", "spectrum_10", "gspectrum_groups", "a_xy_3", "a_tds_2", "a_ustr_2", "a_xyzs_2",
         "image_rgb_1920x1080", "jpeg_grey_640x480", "structure_nested", "structure_types"]
FAILING = ["jpeg_cut", "jpeg_colour", "image_short_buffer", "image_format_3"]

SCRIPT = textwrap.dedent("""
    import numpy, pyvarim
    prefix = sys.argv[1]
    reads, failing = sys.argv[2].split(","), sys.argv[3].split(",")

    def call(f, *args):
        # A reply later than the client's time-out on a loaded machine is
        # asked again: this test counts memory, not speed.
        for attempt in range(5):
            try:
                return f(*args)
            except pyvarim.VarimException as e:
                if "code 117" not in str(e) or attempt == 4:
                    raise

    def batch():
        for _ in range(20):
            for name in reads:
                call(pyvarim.read, prefix + name)
            for name in failing:
                try:
                    pyvarim.read(prefix + name)
                except pyvarim.PyVarimException:
                    pass
            call(pyvarim.write, prefix + "mda_double_2x3", numpy.ones((2, 3), dtype=numpy.int16))
            call(pyvarim.write, prefix + "spectrum_10", [1.0, 2.0])
            call(pyvarim.write, prefix + "a_ustr_2", [[1, 2, 3, 4, "text"]])
            for value in ([[1, 2, 3, 4, "a"], [1, 2]], [[1, 2, 3, 4, 5]]):
                try:
                    pyvarim.write(prefix + "a_ustr_2", value)
                except (pyvarim.PyVarimException, TypeError):
                    pass
            try:
                pyvarim.write(prefix + "mda_double_2x3", numpy.ones((3, 2)))
            except pyvarim.PyVarimException:
                pass

    print(*growth(batch))
""")


def test_repeated_compound_calls_keep_memory(servers, prop):
    prefix = servers.direct(prop + "_")
    for name in READS + FAILING:
        servers.zmq.seed(prefix + name, "SAMPLE", name)
    output = run_memory_probe(SCRIPT, prefix, ",".join(READS), ",".join(FAILING))
    blocks, rss = (int(v) for v in output.split())
    print("allocated blocks", blocks, "resident bytes", rss)
    assert abs(blocks) < 200
    assert rss < 16 * 1024 * 1024
