// The pixels of an IMAGE value without any Python: which array a header
// describes, the copy of uncompressed rows and the decoding of grey-level
// JPEG streams. Everything here reads bytes from outside and checks them
// before use; the fuzz target image_pixels_fuzz runs it on arbitrary input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varim/values/eq_types.h"

namespace pyvarim::image {

// Image formats of the header word image_format.
inline constexpr int format_grey = 0;
inline constexpr int format_colour = 1;
inline constexpr int format_jpeg = 5;

// A header the builder looks at further: image_format not -1, a positive
// area of interest and 1 to 3 bytes per pixel.
bool is_image_data_valid(const IMH& header) noexcept;

// The array an uncompressed image becomes: rows × columns × channels
// elements of element_size bytes each, stored row after row.
struct pixel_layout {
    enum class verdict { array, invalid, unsupported_format };
    verdict outcome = verdict::invalid;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    int channels = 1;      // 3 for colour
    int element_size = 1;  // 2 for 16-bit grey
    std::uint64_t bytes() const noexcept
    {
        return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) *
               static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(element_size);
    }
};

// For a valid header of an uncompressed format (grey 8 or 16 bit, colour):
// the layout, or `invalid` when the bytes per pixel do not fit the format
// or the buffer of `count` bytes is shorter than the area of interest. Any
// other format but JPEG is `unsupported_format`.
pixel_layout layout_of(const IMH& header, std::uint64_t count) noexcept;

// Copies the rows of an `array` layout into `destination` (layout.bytes()
// bytes): pixel i * columns + j becomes element (i, j), so the rows lie one
// after the other in the buffer as in the array.
void copy_rows(const pixel_layout& layout, const unsigned char* pixels, unsigned char* destination) noexcept;

// Receives the decoded size of a JPEG stream and returns room for
// height × width bytes, or null to give up (the sink records why).
class jpeg_sink {
public:
    virtual unsigned char* rows(int height, int width) = 0;

protected:
    ~jpeg_sink() = default;
};

// Decodes a grey-level JPEG stream of `count` bytes into the sink's rows.
// False for a stream that cannot be decoded, is cut off or damaged, is in
// colour, or would decode to more than the value model's largest image
// (checked before the sink is asked), and when the sink gives up.
bool get_jpeg(const unsigned char* bytes, std::size_t count, jpeg_sink& sink) noexcept;

}  // namespace pyvarim::image
