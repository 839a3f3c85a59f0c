// Unpacks fuzzed wire bytes through registered layouts that hold every kind
// of variable-length field (STRING, KEYVALUE, ASPECTRUM, AIMAGE, IMAGE,
// GSPECTRUM), nested structures and booleans as bytes, then reads every
// body the host records point to and packs the records again.
//
// Input: byte 0 selects the unpacking direction (0 or -1), byte 1 the
// record count (1 to 4); the rest is the wire buffer.

#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/swap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct FzInner {
    int16_t a;
    int32_t b;
};

struct FzRecord {
    uint8_t flags[3];
    FzInner inner[2];
    const char* texts[2];
    const char* keyvalue;
    kosp::ASpectrumRecord spectrum;
    kosp::ImageRecord aimage;
    kosp::ImageRecord image;
    kosp::GSpectrumRecord gspectrum;
    double value;
};

constexpr int kMaxRecords = 4;

bool register_layouts()
{
    using namespace kosp;
    AddFieldToStruct("FzInner", offsetof(FzInner, a), 1, FMT_INT16, "a");
    AddFieldToStruct("FzInner", offsetof(FzInner, b), 1, FMT_INT32, "b");
    SealTaggedStruct("FzInner", sizeof(FzInner), 1);
    AddFieldToStruct("FzRecord", offsetof(FzRecord, flags), 3, FMT_BOOLEAN, "flags");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, inner), 2, FMT_STRUCT, "<FzInner>inner");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, texts), 2, FMT_STRING, "texts");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, keyvalue), 1, FMT_KEYVALUE, "keyvalue");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, spectrum), 1, FMT_ASPECTRUM, "spectrum");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, aimage), 1, FMT_AIMAGE, "aimage");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, image), 1, FMT_IMAGE, "image");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, gspectrum), 1, FMT_GSPECTRUM, "gspectrum");
    AddFieldToStruct("FzRecord", offsetof(FzRecord, value), 1, FMT_DOUBLE, "value");
    SealTaggedStruct("FzRecord", sizeof(FzRecord), kMaxRecords);
    SetMarshallBooleanAsByte(1);
    return true;
}

volatile uint8_t g_sink;

void touch(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) g_sink = static_cast<uint8_t>(g_sink + b[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = register_layouts();
    (void)registered;
    if (size < 2) return 0;
    const int direction = (data[0] & 1) != 0 ? -1 : 0;
    const int count = 1 + data[1] % kMaxRecords;
    // An exact copy, so that any read past the wire bytes is caught.
    std::vector<uint8_t> wire(data + 2, data + size);
    const int length = static_cast<int>(wire.size());

    FzRecord records[kMaxRecords] = {};
    uint8_t pixels[kMaxRecords][64];
    float floats[kMaxRecords][16];
    for (int i = 0; i < kMaxRecords; ++i) {
        records[i].image.data = pixels[i];
        records[i].image.bufferSize = 64;
        records[i].gspectrum.data = floats[i];
        records[i].gspectrum.bufferSize = 16;
    }
    const int r = _taggedStructSwap("FzRecord", nullptr, wire.data(), length, records, direction, count,
                                    sizeof(FzRecord));
    if (r < 0) return 0;
    for (int i = 0; i < count && i < r; ++i) {
        const FzRecord& rec = records[i];
        for (const char* t : rec.texts)
            if (t != nullptr) touch(t, std::strlen(t) + 1);
        if (rec.keyvalue != nullptr) touch(rec.keyvalue, std::strlen(rec.keyvalue) + 1);
        // Unpacking gives an adjustable body's length in bytes.
        if (rec.spectrum.data != nullptr) touch(rec.spectrum.data, static_cast<size_t>(rec.spectrum.bufferSize));
        if (rec.aimage.data != nullptr) touch(rec.aimage.data, static_cast<size_t>(rec.aimage.bufferSize));
    }
    // What was unpacked packs again, within a bounded buffer; packing takes
    // a spectrum's body size in floats.
    for (int i = 0; i < count && i < r; ++i) records[i].spectrum.bufferSize /= 4;
    std::vector<uint8_t> out(wire.size() + 64);
    _taggedStructSwap("FzRecord", nullptr, out.data(), static_cast<int>(out.size()), records, 1, count,
                      sizeof(FzRecord));
    return 0;
}
