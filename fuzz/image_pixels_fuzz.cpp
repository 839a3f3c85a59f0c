// The image header checks, the row layout and copy, and the JPEG decoder
// on arbitrary headers and pixel bytes.
//
// Input: five control bytes, an IMH header (shorter input is padded with
// zeros), then the pixel bytes. Unless control byte 0 has its top bit set,
// the header's format, bytes per pixel and area of interest are taken from
// the control bytes (small values), so that most inputs reach the rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pyvarim/image_pixels.h"

namespace {

namespace image = pyvarim::image;

class vector_sink final : public image::jpeg_sink {
public:
    unsigned char* rows(int height, int width) override
    {
        if (height < 0 || width < 0 || std::uint64_t(height) * std::uint64_t(width) > varim::bytes_max_length)
            std::abort();  // the decoder checks the size before it asks
        pixels.assign(static_cast<std::size_t>(height) * static_cast<std::size_t>(width), 0);
        return pixels.data();
    }
    std::vector<unsigned char> pixels;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t control = 5;
    std::uint8_t head[control + sizeof(IMH)] = {};
    std::memcpy(head, data, size < sizeof head ? size : sizeof head);
    IMH header;
    std::memcpy(&header, head + control, sizeof header);
    if ((head[0] & 0x80) == 0) {
        const int formats[] = {0, 1, 5, 3};
        header.image_format = formats[head[1] % 4];
        header.bpp = head[2] % 5;
        header.aoi_width = static_cast<std::int8_t>(head[3]);
        header.aoi_height = static_cast<std::int8_t>(head[4]);
    }
    const std::uint8_t* pixels = size > sizeof head ? data + sizeof head : nullptr;
    const std::size_t count = size > sizeof head ? size - sizeof head : 0;

    if (!image::is_image_data_valid(header) || count == 0)
        return 0;
    if (header.image_format == image::format_jpeg) {
        vector_sink sink;
        image::get_jpeg(pixels, count, sink);
        return 0;
    }
    const image::pixel_layout layout = image::layout_of(header, count);
    if (layout.outcome != image::pixel_layout::verdict::array)
        return 0;
    if (layout.bytes() > count)
        std::abort();  // the layout must never claim more than the buffer
    std::vector<unsigned char> rows(layout.bytes());
    image::copy_rows(layout, pixels, rows.data());
    return 0;
}
