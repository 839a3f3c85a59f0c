// Feeds fuzzed server answers (the NAME64DBLDBL and INTINT forms of a
// structure layout, NAME16I records of a bitfield) to the acquisitions of
// remote layouts, and fuzzed texts to the time parsers and to the tests of
// member and field names.
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/property_kinds.h"
#include "kosp/runtime/remote_layouts.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/time_strings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The hook's signature has no room for context, so these globals carry one run's input to it. The
// pointer borrows the fuzzer's buffer and is valid only until the entry point returns.
const uint8_t* gAnswer;
size_t gAnswerSize;
int gClaimed; // the element count that the answer claims
bool gOlderServer;

// Plays the remote server: it copies raw input bytes into the caller's buffer as records.
int answer(const char*, const char* property, DTYPE* out, DTYPE*, int, int)
{
    int record = 0;
    if (std::strcmp(property, "BITFIELDFORMAT") == 0) {
        record = 20;
    } else if (out->format == kosp::FMT_NAME64DBLDBL) {
        // Mode 1 refuses this form, so only a query in another format gets any bytes.
        if (gOlderServer) return 2;
        record = 80;
    } else {
        record = 8;
    }
    // Room must be taken before the count is overwritten below. Ten elements of 80 bytes allow 800
    // bytes; a 50-byte answer fills 50 and leaves the rest as the caller had it.
    const size_t room = static_cast<size_t>(out->elementCount) * static_cast<size_t>(record);
    std::memcpy(out->data, gAnswer, std::min(room, gAnswerSize));
    // The claim, 0 to 79, is independent of both the room and the bytes copied, so it may exceed
    // either.
    out->elementCount = gClaimed;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    static const bool installed = [] {
        kosp::hooks::execLink.install(answer);
        return true;
    }();
    (void)installed;

    const int mode = data[0] % 4;
    gClaimed = data[1] % 80;
    gAnswer = data + 2;
    gAnswerSize = size - 2;
    switch (mode) {
    case 0:
    case 1:
        gOlderServer = mode == 1;
        (void)acquireAndRegisterStruct("/CTX/SRV/DEV", "FUZZ", 1);
        (void)acquireAndRegisterStruct("/CTX/SRV2/DEV", "FUZZ", 1);
        break;
    case 2: (void)acquireAndRegisterBitfield("/CTX/SRV/DEV", "FUZZ"); break;
    default: {
        // Built again for each text input, because the end of every run frees the lists.
        OpenBitField("thisfec", "STATUS", kosp::FMT_INT32);
        AddFieldToBitField("thisfec", "STATUS", 0x6, "READY");
        AddFieldToStruct("POS", 0, 1, kosp::FMT_FLOAT, "x");
        SealTaggedStruct("POS", 4, 0);
        // The copy supplies the closing zero that the raw input lacks.
        const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
        (void)parseKospTimeString(text.c_str());
        (void)parseCtimeStr(text.c_str());
        // Without a bar the whole text is the date and the time is null.
        const size_t split = text.find('|');
        (void)parseCDateAndTimeStr(text.substr(0, split).c_str(),
                                   split == std::string::npos ? nullptr : text.substr(split + 1).c_str());
        std::string property = text;
        char name[16];
        (void)isBitfieldProperty("thisfec", "STATUS", property.data(), name);
        // A fresh copy, since the first test was handed writable text.
        property = text;
        (void)isStructProperty("POS", property.data(), name);
        break;
    }
    }
    freeStructList(1);
    rmvBitFieldList();
    return 0;
}
