"""Images: pixels as NumPy arrays, the header as "miscellaneous", JPEG."""
import numpy as np
import pytest

HEADER = {"width": 640, "height": 480, "x_start": 3, "y_start": 4, "hbin": 1, "vbin": 2,
          "source_format": 7, "frame": 11, "event": 4000000000, "scale_x": 0.5, "scale_y": 0.25,
          "image_rotation": 90.0, "fspare2": 1.5, "fspare3": 2.5, "fspare4": 3.5, "ispare2": 12,
          "ispare3": 13, "ispare4": 14, "image_flags": 8, "status": 5}
KEYS = ["width", "height", "aoi_width", "aoi_height", "x_start", "y_start", "hbin", "vbin", "bpp", "ebitpp",
        "source_format", "image_format", "frame", "event", "scale_x", "scale_y", "image_rotation", "fspare2",
        "fspare3", "fspare4", "ispare2", "ispare3", "ispare4", "length", "image_flags", "status"]


def counting(n):
    return [(i * 7 + i // 251) & 0xFF for i in range(n)]


def read_sample(pyvarim, servers, prop, sample, **options):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", sample, **options)
    return pyvarim.read(address)


@pytest.mark.parametrize("sample,dtype,shape,pixels", [
    ("image_grey8_4x2", np.uint8, (2, 4), counting(8)),
    ("image_grey16_3x2", np.uint16, (2, 3), [0x0100 + i for i in range(6)]),
    ("image_rgb_2x1", np.uint8, (1, 2, 3), counting(6)),
])
def test_uncompressed(pyvarim, servers, prop, sample, dtype, shape, pixels):
    result = read_sample(pyvarim, servers, prop, sample)
    assert result["type"] == "IMAGE"
    data = result["data"]
    assert type(data) is np.ndarray and data.dtype == dtype and data.shape == shape
    assert data.ravel().tolist() == pixels
    misc = result["miscellaneous"]
    assert list(misc) == KEYS
    assert {k: misc[k] for k in HEADER} == HEADER
    assert (misc["aoi_height"], misc["aoi_width"]) == shape[:2]


def test_large_colour_image(pyvarim, servers, prop):
    data = read_sample(pyvarim, servers, prop, "image_rgb_1920x1080")["data"]
    assert data.shape == (1080, 1920, 3) and data.dtype == np.uint8
    expected = np.array(counting(1920 * 1080 * 3), dtype=np.uint8).reshape(1080, 1920, 3)
    assert np.array_equal(data, expected)


def test_event_of_the_value_stands_for_the_header_word(pyvarim, servers, prop):
    misc = read_sample(pyvarim, servers, prop, "image_grey8_4x2", event=2**32 + 9)["miscellaneous"]
    assert misc["event"] == 9  # only the low 32 bits
    assert read_sample(pyvarim, servers, prop + "b", "image_grey8_4x2", event=0)["miscellaneous"]["event"] \
        == 4000000000


def test_no_pixel_bytes_is_an_empty_list(pyvarim, servers, prop):
    result = read_sample(pyvarim, servers, prop, "image_no_pixels")
    assert result["data"] == [] and result["miscellaneous"]["length"] == 0


@pytest.mark.parametrize("sample,text", [
    ("image_format_3", "image (3) type not supported yet"),
    ("image_bpp_0", "invalid image data"),
    ("image_bpp_4", "invalid image data"),
    ("image_grey_bpp_3", "invalid image data"),
    ("image_colour_bpp_1", "invalid image data"),
    ("image_short_buffer", "invalid image data"),
    ("image_negative_aoi", "invalid image data"),
    ("jpeg_cut", "invalid image data"),
    ("jpeg_colour", "invalid image data"),
    ("jpeg_huge", "invalid image data"),
])
def test_refused_images(pyvarim, servers, prop, sample, text):
    with pytest.raises(pyvarim.PyVarimException) as raised:
        read_sample(pyvarim, servers, prop, sample)
    assert raised.value.args == (text,)


def test_grey_jpeg(pyvarim, servers, prop):
    result = read_sample(pyvarim, servers, prop, "jpeg_grey_640x480")
    data = result["data"]
    assert data.shape == (480, 640) and data.dtype == np.uint8
    # The stream encodes (x + y) mod 256 with high quality: the decoded
    # pixels lie within a few levels of it.
    y, x = np.mgrid[0:480, 0:640]
    assert np.abs(data.astype(int) - ((x + y) & 0xFF)).mean() < 4
    assert result["miscellaneous"]["image_format"] == 5


def test_images_are_not_written(pyvarim, servers, prop):
    address = servers.direct(prop)
    servers.zmq.seed(address, "SAMPLE", "image_grey8_4x2")
    with pytest.raises(pyvarim.PyVarimException) as raised:
        pyvarim.write(address, np.zeros((2, 4), dtype=np.uint8))
    assert raised.value.args == ("IMAGE type not supported yet",)
    assert servers.zmq.requests("set", prop) == []
