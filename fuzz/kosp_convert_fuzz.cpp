// Converts fuzzed values between formats through GetValuesAsAny and
// PutValuesFromAny: formats, counts, strides, start indexes and the boolean
// width are fuzzed; every buffer holds exactly what its descriptor says.

#include "kosp/runtime/convert.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_detail.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n > 0 ? (--n, *p++) : 0; }
    int small(int limit) { return (byte() | (byte() << 8)) % limit; }
};

const char kTag[16] = "FzPair"; // INT32 then double: 16 bytes in memory

// A buffer for count elements of a format, filled from the input; text
// pointers point into a pool of terminated texts and a GSPECTRUM's body
// pointer at count floats, so that no fuzzed byte is used as an address.
struct Values {
    std::vector<uint64_t> bytes; // 8-aligned
    std::vector<char> pool = std::vector<char>(64 * 17, 'x');
    std::vector<float> body;

    void* fill(int format, int count, int stride, Input& in)
    {
        const int f = kosp::value::base(format);
        const size_t header = static_cast<size_t>(std::max(GetFormatHeaderSize(format), 0)) + 16;
        const size_t size = header + static_cast<size_t>(count) * static_cast<size_t>(std::max(stride, 1)) + 256;
        bytes.assign(size / 8 + 1, 0);
        auto* b = reinterpret_cast<uint8_t*>(bytes.data());
        for (size_t i = 0; i < size && in.n > 0; ++i) b[i] = in.byte();
        for (size_t i = 16; i < pool.size(); i += 17) pool[i] = 0;
        if (f == kosp::FMT_STRING || f == kosp::FMT_KEYVALUE) {
            for (int i = 0; i < count; ++i) {
                char* text = pool.data() + (i % 64) * 17 + (b[i] % 17);
                std::memcpy(b + static_cast<size_t>(i) * static_cast<size_t>(stride), &text, sizeof text);
            }
        }
        if (f == kosp::FMT_GSPECTRUM) {
            body.assign(static_cast<size_t>(count) + 1, 1.5f);
            float* at = body.data();
            std::memcpy(b + 248, &at, sizeof at);
        }
        return b;
    }
};

const int kFormats[] = {
    512, 513, 514, 515, 516, 517, 518, 519, 520, 521, 522, 525, 526, 527, 530, 531, 532, 533, 534, 535, 536,
    537, 538, 539, 540, 541, 543, 545, 546, 547, 548, 549, 552, 553, 554, 555, 556, 557, 558, 560, 562, 563,
    564, 566, 569, 572, 573, 574, 576, 577, 578, 579, 767,
};

int pickFormat(Input& in)
{
    return kFormats[in.small(static_cast<int>(sizeof kFormats / sizeof kFormats[0]))];
}

int sizeOf(int format)
{
    if (kosp::value::base(format) == kosp::FMT_STRUCT) return 16;
    return std::max(kosp::value::elementSize(format, 0), 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = [] {
        AddFieldToStruct(kTag, 0, 1, kosp::FMT_INT32, "a");
        AddFieldToStruct(kTag, 8, 1, kosp::FMT_DOUBLE, "b");
        SealTaggedStruct(kTag, 16, 0);
        return true;
    }();
    (void)registered;
    Input in{data, size};
    SetMarshallBooleanAsByte(in.byte() & 1);

    // Source descriptor and target buffer for GetValuesAsAny.
    const int sourceFormat = pickFormat(in);
    const int sourceCount = in.small(40) - 2; // also 0 and negative
    const int targetFormat = pickFormat(in);
    const int targetCount = in.small(40);
    const int stride = sizeOf(targetFormat) + in.small(3) * 4 - (in.byte() & 1);
    const int start = in.small(42) - 1;
    Values source;
    Values target;
    DTYPE d{};
    d.elementCount = sourceCount;
    d.format = static_cast<int16_t>(sourceFormat);
    std::memcpy(d.tag, kTag, sizeof d.tag);
    d.data = source.fill(sourceFormat, std::max(sourceCount, 0), sizeOf(sourceFormat), in);
    void* buffer = target.fill(targetFormat, targetCount, std::max(stride, sizeOf(targetFormat)), in);
    GetValuesAsAny(&d, buffer, targetFormat, stride, targetCount, start);

    // The other way: a buffer of any format into a descriptor.
    const int isSigned = in.byte() & 1;
    DTYPE t{};
    t.elementCount = in.small(40) - 2;
    t.format = static_cast<int16_t>(pickFormat(in));
    std::memcpy(t.tag, kTag, sizeof t.tag);
    Values into;
    t.data = into.fill(t.format, std::max(t.elementCount, 0), sizeOf(t.format), in);
    const int putFormat = pickFormat(in);
    const int putCount = in.small(40);
    const int putStride = sizeOf(putFormat) + in.small(3) * 4;
    Values from;
    const void* src = from.fill(putFormat, putCount, putStride, in);
    PutValuesFromAny(&t, src, putFormat, isSigned, putStride, putCount, in.small(42) - 1);
    SetMarshallBooleanAsByte(0);
    return 0;
}
