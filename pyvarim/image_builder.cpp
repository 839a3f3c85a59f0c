// The builder of IMAGE values: the pixels as a NumPy array, the header as
// the "miscellaneous" dictionary. Read only.
#include <string>

#include "pyvarim/builder.h"
#include "pyvarim/exceptions.h"
#include "pyvarim/image_pixels.h"
#include "pyvarim/numpy_util.h"

using varim::EqData;
namespace image = pyvarim::image;

namespace {

// Decoded JPEG rows go straight into a new (height, width) uint8 array.
class numpy_sink final : public image::jpeg_sink {
public:
    // Drops the array if it was never released, as when decoding fails after the rows were handed
    // out, so a half-filled image does not leak or reach the caller.
    ~numpy_sink() { Py_XDECREF(array_); }

    // Called by get_jpeg at most once per stream, after its size check. A null return makes
    // get_jpeg give up, with the Python error of the failed allocation still set.
    unsigned char* rows(int height, int width) override
    {
        array_ = numpy_util::new_array({height, width}, NPY_UINT8);
        return array_ != nullptr ? numpy_util::data(array_) : nullptr;
    }

    // Hands the reference over to the caller; clearing the member keeps the destructor from
    // dropping it a second time.
    PyObject* release() noexcept
    {
        PyObject* array = array_;
        array_ = nullptr;
        return array;
    }

private:
    PyObject* array_ = nullptr;
};

// The "data" object of a valid header: an array, or an empty list when
// the image has no pixel bytes.
PyObject* get_image_numpy_array(const IMH& header, const unsigned char* pixels, int count)
{
    // Tested before the format, so an image without bytes gives an empty list even when its format
    // is unsupported. It also keeps a negative count from becoming a huge unsigned size in the
    // casts below.
    if (count <= 0)
        return PyList_New(0);
    if (header.image_format == image::format_jpeg) {
        numpy_sink sink;
        if (!image::get_jpeg(pixels, static_cast<std::size_t>(count), sink)) {
            if (PyErr_Occurred() == nullptr)  // else the array could not be made
                py_varim_exception::set_invalid_image_data();
            return nullptr;
        }
        return sink.release();
    }
    const image::pixel_layout layout = image::layout_of(header, static_cast<std::uint64_t>(count));
    switch (layout.outcome) {
    case image::pixel_layout::verdict::invalid:
        py_varim_exception::set_invalid_image_data();
        return nullptr;
    case image::pixel_layout::verdict::unsupported_format:
        py_varim_exception::set_type_not_supported_yet(
            ("image (" + std::to_string(header.image_format) + ")").c_str());
        return nullptr;
    case image::pixel_layout::verdict::array:
        break;
    }
    // The third extent counts for colour only. With an area of 640 by 480, 16-bit grey gives a
    // (480, 640) uint16 array over 614400 bytes, and colour a (480, 640, 3) uint8 array over
    // 921600 bytes.
    const npy_intp extents[3] = {layout.rows, layout.columns, 3};
    const int dimensions = layout.channels == 3 ? 3 : 2;
    const NPY_TYPES type = layout.channels != 3 && layout.element_size == 2 ? NPY_UINT16 : NPY_UINT8;
    // Null without a Python error means no array was made over the reply's memory, and the rows
    // are copied into a new one below; null with an error is a real failure and ends the read.
    PyObject* array = pyvarim::array_over_reply(dimensions, extents, type, pixels, layout.bytes());
    if (array != nullptr || PyErr_Occurred() != nullptr)
        return array;
    array = numpy_util::new_array(dimensions, extents, type);
    if (array != nullptr)
        image::copy_rows(layout, pixels, numpy_util::data(array));
    return array;
}

class image_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        unsigned char* pixels = nullptr;
        int count = 0;
        IMH header{};
        // The order matters: get_image fills the header that the last test reads, and runs only
        // once the type is known to be an image.
        if (reply.type() != DATA_IMAGE || reply.get_image(&pixels, &count, &header) == 0 ||
            !image::is_image_data_valid(header)) {
            py_varim_exception::set_invalid_image_data();
            return nullptr;
        }
        PyObject* data = get_image_numpy_array(header, pixels, count);
        if (data == nullptr)
            return nullptr;
        // The value's own event number, when it has one, stands for the
        // header's; either is shown by its low 32 bits.
        const std::int64_t event_number = reply.mpnum();
        // An event number of 4294967301 (2^32 + 5) shows as 5; zero or a negative one falls back
        // to the header's.
        const unsigned int event =
            event_number >= 1 ? static_cast<unsigned int>(event_number) : header.event;
        // Format codes and arguments must stay paired in order, since varargs are not converted to
        // match. "frame" and "event" use the unsigned code I, so values above 2147483647 do not
        // turn negative.
        PyObject* miscellaneous = Py_BuildValue(
            "{sisisisisisisisisisisisisIsIsfsfsfsfsfsfsisisisisisi}", "width", header.width, "height",
            header.height, "aoi_width", header.aoi_width, "aoi_height", header.aoi_height, "x_start",
            header.x_start, "y_start", header.y_start, "hbin", header.hbin, "vbin", header.vbin, "bpp", header.bpp,
            "ebitpp", header.ebitpp, "source_format", header.source_format, "image_format", header.image_format,
            "frame", header.frame, "event", event, "scale_x", static_cast<double>(header.scale_x), "scale_y",
            static_cast<double>(header.scale_y), "image_rotation", static_cast<double>(header.image_rotation),
            "fspare2", static_cast<double>(header.fspare2), "fspare3", static_cast<double>(header.fspare3),
            "fspare4", static_cast<double>(header.fspare4), "ispare2", header.ispare2, "ispare3", header.ispare3,
            "ispare4", header.ispare4, "length", header.length, "image_flags", header.image_flags, "status",
            reply.get_image_status());
        return pyvarim::result_taking(reply, data, miscellaneous);
    }
};

// The initialiser runs for its side effect, registering the builder for DATA_IMAGE during static
// initialisation.
const bool registered = py_object_builder::add<image_builder>({DATA_IMAGE});

}  // namespace
