// Reads fuzzed texts into one element of every format, writes fuzzed
// element bytes of every format as text, and makes CSV cells and ASCII
// texts of fuzzed texts.

#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_text.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const int format = 512 + data[0];
    SetMarshallBooleanAsByte(data[1] & 1);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    // Room for one element of any format (with a header) and more.
    std::vector<uint64_t> element(17000 / 8, 0);
    auto* e = reinterpret_cast<uint8_t*>(element.data());
    // A STRING element's text has the room a server gives it: 256 bytes.
    std::vector<char> room(256, 0);
    char* target = room.data();
    std::memcpy(e, &target, sizeof target); // a STRING element's text

    std::string parsed = text;
    stringToDataValue(e, parsed.data(), 0, format, nullptr, 100, 0);

    // The same bytes as element data; text pointers and bodies fixed up so
    // that no fuzzed byte is used as an address.
    std::vector<uint64_t> values(17000 / 8, 0);
    auto* v = reinterpret_cast<uint8_t*>(values.data());
    std::memcpy(v, text.data(), std::min(text.size(), size_t{16000}));
    const int f = format % 256 + 512;
    if (f == kosp::FMT_STRING || f == kosp::FMT_KEYVALUE) {
        const char* s = parsed.c_str();
        std::memcpy(v, &s, sizeof s);
    }
    char result[256];
    dataValueToString(result, v, 0, format, "FzTag", 0, 0);
    dataValueToString(result, v, 0, format, nullptr, 0, 1);

    char cell[256];
    getValidCsvString(cell, text.c_str(), 256, 256);
    getValidCsvString(cell, text.c_str(), 1 + data[1] % 40, 0);
    std::vector<char> ascii(text.begin(), text.end());
    ascii.push_back(0);
    ensureAsciiCharacters(ascii.data(), static_cast<int>(ascii.size()));
    return 0;
}
