// Feeds any first-block summary and block bytes to the client's handling of
// server coercions, against a link table of plain, array, structure and
// single links at every protocol level. The table is put back after each
// input, so that every input starts from the same links.
#include <netinet/in.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/coercions.h"
#include "kosp/client/link_table.h"
#include "kosp/client/redirection.h"
#include "kosp/client/relink.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"
#include "fuzz/kosp_client_fuzz_support.h"

namespace {

using kosp::fuzz::descriptor;

// These globals are the output buffers of the fixture links and must outlive them, since the link
// table keeps pointers to them between inputs. gInt serves two links, VALUE and ONCE.
int32_t gInt;
float gWave[64];
double gBig[20];
uint16_t gBits[4];
// Runs parallel to gSaved: setUp appends to both in the same pass, and restore pairs them by
// index, so a link added to one needs its snapshot in the other.
std::vector<int> gLinks;

// The link fields that restore writes back. The text widths must agree with the 32 and 64 byte
// copies in setUp and restore. For the output buffer only the pointer, ownership flag and size are
// kept, not the contents, so values written by one input remain for the next.
struct Saved {
    char context[32], expName[32], devName[64], prpName[64];
    int16_t formatOut;
    uint32_t sizeOut, pollRate;
    uint16_t mode;
    int32_t protocol, fecIndex, srvIndex;
    void* dataOut;
    uint32_t ownsBuffer, outBufferSize;
    LinkCallback callback;
};
std::vector<Saved> gSaved;

void noop(int, int) {}

void setUp()
{
    // The initialiser of a function-local static runs once, so the first input attaches the links
    // and later calls fall straight through.
    static bool done = [] {
        kosp::fuzz::useFuzzServer("kosp_coercion_fuzz");
        struct {
            // A null data pointer, as in the ANY link, offers no caller buffer, whereas the other
            // links write into the globals above.
            DTYPE out;
            const char* property;
            int mode;
        } links[] = {
            {descriptor(&gInt, 1, kosp::FMT_INT32), "VALUE", kModeTimer},
            {descriptor(gWave, 64, kosp::FMT_FLOAT), "WAVE", kModeDataChange},
            {descriptor(gBig, 20, kosp::FMT_DOUBLE), "BIG", kModeTimer},
            {descriptor(gBits, 4, kosp::FMT_INT16), "STATUS.READY", kModeTimer},
            {descriptor(&gInt, 1, kosp::FMT_INT32), "ONCE", kModeSingle},
            {descriptor(nullptr, 8, kosp::FMT_DEFAULT), "ANY", kModeEvent},
        };
        int index = 0;
        for (auto& l : links) {
            const std::string device = "DEV" + std::to_string(index++);
            const int lid = _attachLink(("/TEST/FUZZ/" + device).c_str(), l.property, &l.out, nullptr, 1, 1000, noop,
                                        l.mode, kNoCallbackId, nullptr, -1);
            // A missing link would leave input bytes selecting an invalid id, so a failed fixture
            // stops the run at once.
            if (lid < 0) abort();
            gLinks.push_back(lid);
            const ConTblEntry* e = linkEntry(lid);
            // Taken straight after attaching, before any input has touched the entry, so the
            // snapshot holds the link's own first state.
            Saved s{};
            std::memcpy(s.context, e->context, 32);
            std::memcpy(s.expName, e->expName, 32);
            std::memcpy(s.devName, e->devName, 64);
            std::memcpy(s.prpName, e->prpName, 64);
            s.formatOut = e->formatOut;
            s.sizeOut = e->sizeOut;
            s.pollRate = e->pollRate;
            s.mode = e->mode.load();
            s.protocol = e->protocol;
            s.fecIndex = e->fecIndex;
            s.srvIndex = e->srvIndex;
            s.dataOut = e->dataOut;
            s.ownsBuffer = e->ownsBuffer;
            s.outBufferSize = e->outBufferSize;
            s.callback = e->callback;
            gSaved.push_back(s);
        }
        return true;
    }();
    (void)done;
}

// Undoes one input in order: the fixture entries are rewritten from their snapshots, buffers they
// own are reclaimed, links the input added are closed, and the address lists are flushed last. A
// new field that a coercion can change needs handling here, or one input's effect leaks into the
// next and a finding no longer reproduces alone.
void restore()
{
    for (size_t i = 0; i < gLinks.size(); ++i) {
        ConTblEntry* e = linkEntry(gLinks[i]);
        const Saved& s = gSaved[i];
        std::memcpy(e->context, s.context, 32);
        std::memcpy(e->expName, s.expName, 32);
        std::memcpy(e->devName, s.devName, 64);
        std::memcpy(e->prpName, s.prpName, 64);
        // Fields without a snapshot, such as this one and the parent, redirection and relink
        // pointers, are reset to empty instead.
        e->linkName[0] = 0;
        e->formatOut = s.formatOut;
        e->sizeOut = s.sizeOut;
        e->pollRate = s.pollRate;
        e->mode.store(s.mode);
        e->protocol = s.protocol;
        e->fecIndex = s.fecIndex;
        e->srvIndex = s.srvIndex;
        e->parentLink = 0;
        e->mcaChannel = 0;
        e->mcaEntry = nullptr;
        e->redirEntry = nullptr;
        e->callback = s.callback;
        // A relink gave the link a buffer of the server's shape.
        if (e->dataOut != s.dataOut && e->ownsBuffer != 0 && e->dataOut != nullptr) free(e->dataOut);
        // Has to follow the comparison above: once dataOut is overwritten, the replacement buffer
        // can no longer be found and freed.
        e->dataOut = s.dataOut;
        e->ownsBuffer = s.ownsBuffer;
        e->outBufferSize = s.outBufferSize;
        e->relinkEntry = nullptr;
        e->callerOut = nullptr;
    }
    // A relink keeps the buffer a link made for itself until the client is
    // freed; the link has it back now, so that keeping lets go.
    for (const Saved& s : gSaved)
        if (s.ownsBuffer != 0) kosp::client::detail::reclaimOrphan(s.dataOut);
    // Links the input made (listeners, arrays, targets) go again.
    for (int i = 1; i < nConnectionTableEntries.load(); ++i) {
        // Fixtures are kept because their ids stay in gLinks for the whole run. Of the others,
        // those with none of the low three mode bits set are passed over.
        bool fixture = false;
        for (const int lid : gLinks) fixture = fixture || lid == i;
        if (!fixture && linkEntry(i) != nullptr && (linkEntry(i)->mode.load() & 7) != 0) _closeLink(i);
    }
    flushLinkAddressLists();
}

// Copies the bytes out because the offset may be unaligned for T. There is no bounds check: the
// caller must ensure that at + sizeof(T) lies within the input.
template <typename T>
T take(const uint8_t* data, size_t at)
{
    T v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

} // namespace

// Builds a summary from a 12-byte head, hands it over with the remaining bytes as blocks, then
// restores the table. Byte 0 is the selector, 1-2 the code, 3-6 and 7-10 the two stamps, and 11
// the data format.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    constexpr size_t kHead = 12;
    // The size check covers every take below, the furthest of which ends at byte 10. The table
    // limit stops a long run from growing the table without end.
    if (size < kHead || size > 70000 || nConnectionTableEntries.load() > 3000) return 0;
    const int selector = data[0];
    // The low four bits pick the link: with six fixtures, a selector of 0x0f gives 15 % 6 = 3, the
    // STATUS.READY link.
    const int lid = gLinks[static_cast<size_t>(selector & 0x0f) % gLinks.size()];
    ConTblEntry* e = linkEntry(lid);
    // Yields level 5, 6 or 7: selector 0x50 gives 5 + 5 % 3 = 7. Bits 0x40 and 0x80 count here
    // too, so the level is not independent of the two choices below.
    e->protocol = 5 + (selector >> 4) % 3;
    ResponseSummary s{};
    s.protocol = static_cast<int16_t>(e->protocol);
    // Normally the id matches the chosen link. With the top bit set it comes from the same bytes
    // as the code, which exercises ids that name another link or none.
    s.subId = (selector & 0x80) ? take<int16_t>(data, 1) : static_cast<int16_t>(lid);
    s.compCode = take<int16_t>(data, 1);
    s.sysStamp = take<int32_t>(data, 3);
    s.userStamp = take<int32_t>(data, 7);
    s.dataFormat = data[11];
    // Without bit 0x40 the start time agrees with the link's own; with it, the summary carries the
    // system stamp's bytes and will usually look stale.
    s.starttime = (selector & 0x40) ? take<int32_t>(data, 3) : static_cast<int32_t>(e->starttime);
    // The codes that act on links, more often than chance would give.
    static const int16_t codes[] = {52, 84, 94, 119, 121, 130, 140, 146, 157, 167, 179, 180, 185};
    // Byte 2 is also half of the raw code, so the raw value survives only when that byte's top bit
    // is set. For example, byte 2 = 15 gives 15 % 13 = 2, which is code 94.
    if ((data[2] & 0x80) == 0) s.compCode = codes[data[2] % (sizeof codes / sizeof codes[0])];
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The + 1 repeats the port offset that the name files give server FUZZ, so the sender's
    // address matches the links' server.
    server.sin_port = htons(static_cast<uint16_t>(gtUDPPort.load() + 1));
    std::vector<char> blocks(data + kHead, data + size);
    requestIsCoerced(&s, blocks.data(), static_cast<int>(blocks.size()), reinterpret_cast<const sockaddr*>(&server),
                     8);
    restore();
    return 0;
}
