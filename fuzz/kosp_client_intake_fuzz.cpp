// Feeds any bytes as a response of every protocol level to the client's
// intake, against a link table of one-value, array, text and server-format
// links, structures (padded, with text members, a system layout), text
// lists, spectra and images with bodies, history data and arrays (the first
// block's start time is fixed up so the walk goes deep).
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/struct_registry.h"
#include "fuzz/kosp_client_fuzz_support.h"
#include "tests/kosp/client/format_fixtures.h"

namespace {

using kosp::fuzz::descriptor;

// The links keep pointers to these buffers for the whole run, so they have static storage. The
// first and fifth links share gInt.
int32_t gInt;
float gWave[1024];
char gName[64];
// Ids in the order of the table in setUp; the selector byte indexes this list.
std::vector<int> gLinks;

// Buffers of the structured and variable-length links. Each record that
// points to a body points into one of its own.
kosp::test::Padded gPadded[2];
kosp::test::Named gNamed[3];
char gProperty[432];
char* gTexts[4];
char* gPairs[2];
float gSpectrumBodies[2][8];
kosp::ASpectrumRecord gSpectra[2];
uint8_t gImageBody[64];
kosp::ImageRecord gImages[1];
kosp::ImageRecord gImage;
// Three doubles, 24 bytes, for each of the 4 elements that the "double" history link asks for. The
// text history below has 144 bytes for each of its 4.
double gHistory[4 * 3];
char gTextHistory[4 * 144];
double gArrayBody[8];
kosp::MdaRecord gArray;
char gAnyFormat[100];

// Must run before the links are attached, since their descriptors name structures by tag and point
// at the records filled in here.
void registerStructures()
{
    if (kosp::test::registerFormatFixtures() != 0) abort();
    for (int i = 0; i < 2; ++i) {
        // Spectrum sizes count floats, 8 for each body, whereas the image size below counts bytes,
        // 64. Changing a body's length means changing its size here as well.
        gSpectra[i].bufferSize = 8;
        gSpectra[i].data = gSpectrumBodies[i];
    }
    gImage.bufferSize = sizeof gImageBody;
    gImage.data = gImageBody;
    gArray.data = gArrayBody;
}

void setUp()
{
    // Done once for the process. The links are not put back between inputs, so the state a
    // response leaves in an entry is what the next input meets.
    static bool done = [] {
        kosp::fuzz::useFuzzServer("kosp_intake_fuzz");
        registerStructures();
        // The element count must fit the buffer beside it, as the intake has only the descriptor
        // to go by. Rows with a null pointer supply no buffer. Adding or moving a row changes
        // which link a given selector picks, and so what an existing corpus reaches.
        struct {
            DTYPE out;
            int mode;
        } links[] = {
            {descriptor(&gInt, 1, kosp::FMT_INT32), kModeTimer},
            {descriptor(gWave, 1024, kosp::FMT_FLOAT), kModeTimer},
            {descriptor(gName, 1, kosp::FMT_NAME64), kModeSingle},
            {descriptor(nullptr, 100, kosp::FMT_DEFAULT), kModeDataChange},
            {descriptor(&gInt, 1, kosp::FMT_INT32), kModeDataChange},
            {descriptor(gPadded, 2, kosp::FMT_STRUCT, "Padded"), kModeDataChange},
            {descriptor(gNamed, 3, kosp::FMT_STRUCT, "Named"), kModeTimer},
            {descriptor(gProperty, 1, kosp::FMT_STRUCT, "PRPQSr4"), kModeSingle},
            {descriptor(gTexts, 4, kosp::FMT_STRING), kModeTimer},
            {descriptor(gSpectra, 2, kosp::FMT_ASPECTRUM), kModeTimer},
            {descriptor(gImages, 1, kosp::FMT_AIMAGE), kModeTimer},
            {descriptor(&gImage, sizeof gImageBody, kosp::FMT_IMAGE), kModeTimer},
            {descriptor(gHistory, 4, kosp::FMT_HISTORY, "double"), kModeTimer},
            {descriptor(gTextHistory, 4, kosp::FMT_HISTORY, "STRING"), kModeTimer},
            {descriptor(nullptr, 1, kosp::FMT_HISTORY, "IMAGE"), kModeTimer},
            {descriptor(&gArray, 8, kosp::FMT_MDA, "double"), kModeTimer},
            {descriptor(gPairs, 2, kosp::FMT_KEYVALUE), kModeDataChange},
            {descriptor(gAnyFormat, sizeof gAnyFormat, kosp::FMT_DEFAULT), kModeTimer},
        };
        int index = 0;
        for (auto& l : links) {
            // Every link asks for the property VALUE, so the numbered device is what keeps their
            // addresses apart.
            const std::string device = "DEV" + std::to_string(index++);
            gLinks.push_back(_attachLink(("/TEST/FUZZ/" + device).c_str(), "VALUE", &l.out, nullptr, 1, 1000, nullptr,
                                         l.mode, kNoCallbackId, nullptr, -1));
            if (gLinks.back() < 0) abort();
        }
        return true;
    }();
    (void)done;
}

} // namespace

// Byte 0 is the selector and the rest is the response. The first block is patched to name a live
// link when the response is long enough, then everything goes to doProcessData as if it had come
// from the server. Shorter responses go in unpatched.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 2 || size > 70000) return 0;
    const int selector = data[0];
    // A copy, because the patch below writes into it, and of exactly the response's size, so that
    // a read past the end can be detected.
    std::vector<char> response(data + 1, data + size);
    // The first level-7 block names one of the links with its start time.
    if (response.size() >= 32 + 28) {
        // With 18 links, selector 20 picks index 20 % 18 = 2, the NAME64 link. The two top bits of
        // the selector also steer the call below, so the link and the delivery path are not chosen
        // independently.
        const int lid = gLinks[static_cast<size_t>(selector) % gLinks.size()];
        if (ConTblEntry* e = linkEntry(lid)) {
            const auto id = static_cast<int16_t>(lid);
            // Offsets are 32 for the block plus the field's place in it: the id fills bytes 36-37
            // and the start time bytes 56-59. The last one written is byte 59, which is why the
            // check above asks for 60.
            std::memcpy(response.data() + 32 + 4, &id, 2);
            const auto start = static_cast<int32_t>(e->starttime);
            std::memcpy(response.data() + 32 + 24, &start, 4);
            // Sets the two low mode bits again for each input, whatever an earlier response left
            // in them, and keeps the others.
            e->mode = static_cast<uint16_t>(e->mode | 3);
        }
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Same port offset as in the name files for server FUZZ, so the response appears to come from
    // the links' own server.
    server.sin_port = htons(static_cast<uint16_t>(gtUDPPort.load() + 1));
    // Bit 0x80 passes the whole size as the stream length, otherwise 0. Bit 0x40 separately leaves
    // out the sender's address and changes the argument that follows it, so four combinations
    // reach the intake.
    const int streamLength = (selector & 0x80) ? static_cast<int>(response.size()) : 0;
    doProcessData(streamLength, response.data(), static_cast<int>(response.size()),
                  (selector & 0x40) ? nullptr : reinterpret_cast<const sockaddr*>(&server),
                  (selector & 0x40) ? 64 : 8, nullptr);
    return 0;
}
