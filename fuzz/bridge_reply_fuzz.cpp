// Fuzz target: a kosp reply of any format, count and bytes converted into
// an EqData, as the bridge does with what a server delivered.
//
// Input: byte 0 picks the format, bytes 1-4 the delivered count, byte 5
// the history tag and whether a SPECTRUM is asked for; then the reply
// bytes. For IMAGE, MDA and GSPECTRUM the reply starts with the header
// record, whose element pointer is set to the bytes behind it; KEYVALUE
// pointers are taken as offsets from the buffer (those beyond it stay
// outside).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "varim/kospbridge/kosp_convert.h"
#include "varim/naming/monitor.h"
#include "varim/values/eq_data.h"

namespace {

constexpr int kFormats[] = {512, 513, 514, 515, 516, 517, 518, 519, 520, 521, 522, 525, 526, 527, 530, 531,
                            536, 539, 540, 541, 542, 543, 545, 548, 558, 559, 567, 568, 572, 575, 579, 767, 552};
constexpr const char* kHistoryTags[] = {"DOUBLE", "INT32", "FLOAT", "BOOLEAN", "NAME64", "POINT",
                                        "ADDRESS", "FILTER", "USTRING", "UNAME", "SPECTRUM", "STRUCT"};

std::size_t header_size(int format)
{
    switch (format) {
    case kosp::FMT_IMAGE: return sizeof(kosp::ImageRecord);
    case kosp::FMT_MDA: return sizeof(kosp::MdaRecord);
    case kosp::FMT_GSPECTRUM: return sizeof(kosp::GSpectrumRecord);
    default: return 0;
    }
}

void set_body(void* header, int format, void* body)
{
    switch (format) {
    case kosp::FMT_IMAGE: static_cast<kosp::ImageRecord*>(header)->data = static_cast<std::uint8_t*>(body); break;
    case kosp::FMT_MDA: static_cast<kosp::MdaRecord*>(header)->data = body; break;
    case kosp::FMT_GSPECTRUM: static_cast<kosp::GSpectrumRecord*>(header)->data = static_cast<float*>(body); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6) return 0;
    const int format = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
    std::int32_t count;
    std::memcpy(&count, data + 1, sizeof count);
    const std::uint8_t flags = data[5];
    data += 6;
    size -= 6;

    const std::size_t hsize = header_size(format);
    if (size < hsize) return 0;
    // Header and body in storage of their own, aligned as the bridge's are.
    std::vector<std::uint64_t> header(hsize / 8 + 1);
    std::memcpy(header.data(), data, hsize);
    const std::size_t bytes = size - hsize;
    std::vector<std::uint64_t> body(bytes / 8 + 1);
    std::memcpy(body.data(), data + hsize, bytes);
    auto* base = reinterpret_cast<std::uint8_t*>(body.data());

    DTYPE d{};
    d.format = static_cast<std::int16_t>(format);
    d.elementCount = count;
    d.timeStamp = 1e9;
    if (hsize != 0) {
        set_body(header.data(), format, base);
        d.data = header.data();
    } else {
        d.data = base;
    }
    if (format == kosp::FMT_KEYVALUE) {
        for (std::size_t at = 0; at + 8 <= bytes; at += 8) {
            std::uint64_t offset;
            std::memcpy(&offset, base + at, sizeof offset);
            const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(base) + offset % (bytes + 64);
            std::memcpy(base + at, &p, sizeof p);
        }
    }
    const char* tag = kHistoryTags[(flags >> 1) % (sizeof kHistoryTags / sizeof kHistoryTags[0])];
    std::strncpy(d.tag, tag, sizeof d.tag);

    varim::Monitor monitor;
    monitor.channels.emplace_back();
    varim::Channel& ch = monitor.channels.back();
    ch.description = std::make_unique<std::uint8_t[]>(varim::kosp_description_size);
    std::memcpy(ch.description.get(), data, std::min(size, varim::kosp_description_size));
    ch.description_kind = (flags >> 5) % 2;

    varim::EqData out;
    if (flags & 1) out.set("", 0, 0, 0, 0, nullptr, 0);
    varim::kosp2varim(&out, &d, format, count, &monitor, bytes);
    return 0;
}
