#include "pyvarim/image_pixels.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace pyvarim::image {

bool is_image_data_valid(const IMH& header) noexcept
{
    return header.image_format != -1 && header.aoi_width > 0 && header.aoi_height > 0 &&
           header.bpp >= 1 && header.bpp <= 3;
}

pixel_layout layout_of(const IMH& header, std::uint64_t count) noexcept
{
    pixel_layout layout;
    layout.rows = header.aoi_height;
    layout.columns = header.aoi_width;
    switch (header.image_format) {
    case format_grey:
        if (header.bpp != 1 && header.bpp != 2)
            return {};
        layout.element_size = header.bpp;
        break;
    case format_colour:
        if (header.bpp != 3)
            return {};
        layout.channels = 3;
        break;
    default:
        layout.outcome = pixel_layout::verdict::unsupported_format;
        return layout;
    }
    // Rows are never read past the buffer.
    if (header.aoi_width <= 0 || header.aoi_height <= 0 || layout.bytes() > count)
        return {};
    layout.outcome = pixel_layout::verdict::array;
    return layout;
}

void copy_rows(const pixel_layout& layout, const unsigned char* pixels, unsigned char* destination) noexcept
{
    if (layout.outcome == pixel_layout::verdict::array)
        std::memcpy(destination, pixels, layout.bytes());
}

namespace {

// libjpeg's standard error manager, whose failures return to get_jpeg by
// longjmp: a C++ exception must not unwind through libjpeg's C frames.
struct error_manager {
    jpeg_error_mgr standard;
    std::jmp_buf resume;
};

[[noreturn]] void fail(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<error_manager*>(cinfo->err)->resume, 1);
}

// Warnings mean damaged or cut-off data, which libjpeg would otherwise
// pad with grey: a wrong image is refused like an undecodable one.
void on_message(j_common_ptr cinfo, int level)
{
    if (level < 0)
        fail(cinfo);
}

// A progressive stream may hold any number of scans, each a pass over the
// whole image; real encoders write a few dozen at most.
constexpr int max_scans = 256;

void on_progress(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > max_scans)
        fail(cinfo);
}

}  // namespace

bool get_jpeg(const unsigned char* bytes, std::size_t count, jpeg_sink& sink) noexcept
{
    if (bytes == nullptr || count == 0)
        return false;
    // Only trivially destructible objects live in this frame: a longjmp
    // back to it skips no destructor.
    jpeg_decompress_struct cinfo{};
    error_manager errors{};
    jpeg_progress_mgr progress{};
    cinfo.err = jpeg_std_error(&errors.standard);
    errors.standard.error_exit = fail;
    errors.standard.emit_message = on_message;
    progress.progress_monitor = on_progress;
    if (setjmp(errors.resume) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);  // the installed library's version
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(count));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_calc_output_dimensions(&cinfo);
    const std::uint64_t size = std::uint64_t{cinfo.output_width} * cinfo.output_height;
    if (cinfo.output_components != 1 || size > varim::bytes_max_length) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    unsigned char* destination =
        sink.rows(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width));
    if (destination == nullptr) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = destination + std::size_t{cinfo.output_scanline} * cinfo.output_width;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace pyvarim::image
