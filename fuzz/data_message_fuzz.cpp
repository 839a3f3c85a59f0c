// Decodes arbitrary bytes as a data message of the multi-channel interface
// and reads everything the value points to through its getters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "pyvarim/dmsg/data_message.h"

namespace {

// Being volatile, it makes each stored sum an observable effect, so the compiler cannot drop the
// reads that produced it.
volatile unsigned sink;

// Reads each of the n bytes, so that a pointer or length reaching outside its memory shows up
// under a sanitizer. A null pointer reads nothing, whatever n is.
void touch(const void* p, std::size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(p);
    unsigned sum = 0;
    for (std::size_t i = 0; p != nullptr && i < n; ++i)
        sum += bytes[i];
    sink = sink + sum;
}

template <typename T>
void touch_array(const T* elements, int n)
{
    // The sign is tested before the conversion to size_t, where -1 would turn into a huge count.
    // Three doubles give 24 bytes.
    if (elements != nullptr && n > 0)
        touch(elements, sizeof(T) * static_cast<std::size_t>(n));
}

// Tries most getters whatever the type is, and follows a result only if it is non-null or the call
// returned 1. The plain arrays are instead chosen by type, as the element width depends on it.
void read_all(const varim::EqData& v)
{
    const int n = v.array_length();
    // Summed as unsigned: the fields are any numbers a peer sent.
    sink = sink + static_cast<unsigned>(v.type()) + static_cast<unsigned>(v.length()) +
           static_cast<unsigned>(v.error()) + static_cast<unsigned>(v.mpnum()) + static_cast<unsigned>(v.get_value<int>());
    const tovik::string_view text = v.get_string_view();
    touch(text.data(), text.size());
    switch (v.type()) {
    case DATA_A_FLOAT: case DATA_SPECTRUM: case DATA_GSPECTRUM: case DATA_MDA_FLOAT:
        touch_array(v.get_float_array(), n);
        break;
    case DATA_A_DOUBLE: case DATA_MDA_DOUBLE: touch_array(v.get_double_array(), n); break;
    // Signed and unsigned types of one width share a getter, as only the bytes matter here.
    case DATA_A_SHORT: case DATA_A_USHORT: touch_array(v.get_short_array(), n); break;
    case DATA_A_INT: case DATA_A_UINT: touch_array(v.get_int_array(), n); break;
    case DATA_A_LONG: case DATA_A_ULONG: touch_array(v.get_long_array(), n); break;
    default: break;
    }
    for (int i = 0; i < n; ++i) {
        if (const USTR* r = v.get_ustr(i))
            touch(r->string.val, r->string.len);
        if (const XY* r = v.get_xy(i))
            touch(r, sizeof *r);
    }
    if (const SPECTRUM* s = v.get_spectrum())
        touch(s->comment.val, s->comment.len);
    if (const GSPECTRUM* g = v.get_gspectrum())
        touch(g->comment.val, g->comment.len);
    if (const MDA_FLOAT* m = v.get_mda()) {
        touch(m->comment.val, m->comment.len);
        touch_array(m->data.val, static_cast<int>(m->data.len));
    }
    if (const MDA_DOUBLE* m = v.get_mdad()) {
        touch(m->comment.val, m->comment.len);
        touch_array(m->data.val, static_cast<int>(m->data.len));
    }
    unsigned char* pixels = nullptr;
    int length = 0;
    IMH header;
    // The pixel pointer and length are used only after a return of 1; until then they hold their
    // null and zero starting values.
    if (v.get_image(&pixels, &length, &header) == 1) {
        touch(pixels, static_cast<std::size_t>(length));
        char comment[81];
        v.get_image_comm(comment, sizeof comment);
    }
    int width = 0, height = 0, a = 0, b = 0, c = 0;
    unsigned char* bytes = nullptr;
    if (v.get_byte(&width, &height, &a, &b, &c, &bytes) == 1)
        touch(bytes, static_cast<std::size_t>(n));
    // The union member is read directly, so the type must be checked first.
    if (v.type() == DATA_XYZS) {
        const XYZS& r = v.data_block()->data.u.d_xyzs;
        touch(r.location.val, r.location.len);
    }
    // The text forms may refuse a value by throwing (a STRUCTURE without
    // its serialised bytes, for one).
    try {
        char buffer[256];
        v.get_string(buffer, sizeof buffer);
        v.get_string_arg(buffer, sizeof buffer);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > pyvarim::dmsg::largest_message)
        return 0;
    pyvarim::dmsg::message_buffer buffer(size);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0)
        std::memcpy(buffer.data(), data, size);
    pyvarim::dmsg::dmsg_info info;
    // A refused message gives an empty result and is skipped. decoded lives until the end of the
    // if statement, so it outlasts the reads made through its value.
    if (auto decoded = pyvarim::dmsg::decode(std::move(buffer), &info))
        read_all(decoded->value());
    return 0;
}
