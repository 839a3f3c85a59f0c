// Feeds any bytes as the answer of an archive read of any format to the
// unpacking of GetArchivedDataAsAnyEx: the first byte picks the format and
// how many elements the caller asked for.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/client/central_services.h"
#include "kosp/runtime/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 100000) return 0;
    static const int kFormats[] = {kosp::FMT_FLOAT, kosp::FMT_DOUBLE, kosp::FMT_STRING, kosp::FMT_KEYVALUE,
                                   kosp::FMT_IMAGE, kosp::FMT_NAME64, kosp::FMT_INTFLTINT, kosp::FMT_BYTE};
    const int format = kFormats[data[0] % 8];
    const int elements = 1 + (data[0] >> 3);
    // The answer in a buffer of its own size, so that a read past it shows.
    std::vector<char> answer(data + 1, data + size);
    std::vector<char> times(16 * static_cast<size_t>(elements));
    const int carried = GetFormatSize(format);
    std::vector<char> values(static_cast<size_t>(elements) * 256);
    std::vector<kosp::ImageRecord> images(static_cast<size_t>(elements));
    std::vector<unsigned char> frames(static_cast<size_t>(elements) * 64);
    for (int i = 0; i < elements; ++i) {
        images[static_cast<size_t>(i)].bufferSize = 64;
        images[static_cast<size_t>(i)].data = frames.data() + 64 * i;
    }
    void* buffer = format == kosp::FMT_IMAGE ? static_cast<void*>(images.data()) : values.data();
    const int n = kosp::detail::unpackArchivedData(answer.data(), static_cast<int64_t>(answer.size()), elements,
                                                   format, carried, times.data(), buffer);
    // Text elements point into the answer and end inside it.
    if (format == kosp::FMT_STRING || format == kosp::FMT_KEYVALUE) {
        const char* const* texts = reinterpret_cast<const char* const*>(values.data());
        size_t total = 0;
        for (int i = 0; i < n; ++i) total += std::strlen(texts[i]);
        if (total > answer.size()) __builtin_trap();
    }
    return 0;
}
