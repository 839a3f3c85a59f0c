/*
 * Packs a server's address, export entry and description into one flat export record, whose
 * requested size selects one of three layouts. It also handles contexts that carry a sub-system
 * after a dot, cutting that part off or logging that it will be treated as such.
 */
#include "kosp/server/model/export_record.h"

#include <cstring>
#include <strings.h>

#include "kosp/client/name_server.h"
#include "kosp/net/context_names.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

void copyFixedText(char* to, size_t width, const char* from, size_t fromWidth)
{
    std::memset(to, 0, width);
    if (from == nullptr) return;
    // The source is read no further than its own width, as it may lack a terminating zero. The
    // target may lack one too: "ABCDE" into width 3 gives just "ABC".
    const size_t n = strnlen(from, fromWidth);
    std::memcpy(to, from, n < width ? n : width);
}

namespace {

template <size_t N>
void put(char* to, size_t width, const char (&from)[N])
{
    copyFixedText(to, width, from, N);
}

void put(char* to, size_t width, const char* from, size_t fromWidth) { copyFixedText(to, width, from, fromWidth); }

} // namespace

int prepOutgoingAddr(int size, char* out, const FecTblEntry* address, const SrvTblEntry* exportPart,
                     const FecInfo* info)
{
    // An unsupported size is refused before anything is written, since size also governs the
    // clearing of out.
    if (size != kExportRecordSize && size != kExportRecordSizeOld && size != kExportRecordSizeOldest) return 69;
    if (out == nullptr || address == nullptr || exportPart == nullptr) return 20;
    const FecInfo none{};
    if (info == nullptr) info = &none;
    std::memset(out, 0, static_cast<size_t>(size));
    if (size == kExportRecordSize || size == kExportRecordSizeOld) {
        std::memcpy(out, exportPart, sizeof(SrvTblEntry));
        if (size == kExportRecordSize) {
            // The address has 96 bytes here, from 104 to 200, but 64 in the old size, which is why
            // the info part starts at 168 there.
            std::memcpy(out + 104, address, sizeof(FecTblEntry));
            std::memcpy(out + 200, info, sizeof(FecInfo));
        } else {
            FecDataRecord old{};
            toFecData(&old, address);
            std::memcpy(out + 104, &old, sizeof old);
            std::memcpy(out + 168, info, sizeof(FecInfo));
        }
        return 0;
    }
    // The oldest form: narrower names, the port offset as bytes.
    char* x = out;
    put(x, 16, exportPart->fecName);
    put(x + 16, 5, exportPart->subSystem);
    put(x + 21, 16, exportPart->exportName);
    put(x + 37, 7, exportPart->eqmName);
    put(x + 44, 16, exportPart->context);
    char* a = out + 62;
    put(a, 16, address->Name);
    const int32_t port = address->portOffset;
    // The port offset goes low byte first: 1234 (0x04D2) is stored as 0xD2, 0x04.
    a[19] = static_cast<char>(port & 0xff);
    a[20] = static_cast<char>((port >> 8) & 0xff);
    // Transport 1 carries a 16-byte network address; others carry the address text and 4 network
    // bytes, at different offsets.
    if (address->TransProt == 1) {
        std::memcpy(a + 21, address->netAdr, 16);
    } else {
        put(a + 37, 16, address->strAdr);
        std::memcpy(a + 54, address->netAdr, 4);
    }
    a[53] = static_cast<char>(port & 0xff);
    const int16_t transport = static_cast<int16_t>(address->TransProt);
    std::memcpy(a + 58, &transport, 2);
    char* i = out + 122;
    put(i, 12, info->os);
    put(i + 12, 64, info->description);
    put(i + 76, 32, info->location);
    put(i + 108, 32, info->hardware);
    put(i + 140, 16, gDeviceSubSystem);
    put(i + 156, 32, info->responsible);
    return 0;
}

namespace {
// One buffer for all callers and threads, overwritten by each call with valid arguments.
char gPrimaryContext[33];
}

const char* getPrimaryContext(const char* context, const char* subsystem)
{
    if (context == nullptr || subsystem == nullptr) {
        msglog(20, "unexpected configuration error");
        return gPrimaryContext;
    }
    put(gPrimaryContext, 32, context, 32);
    gPrimaryContext[32] = 0;
    char* dot = std::strchr(gPrimaryContext, '.');
    if (dot == nullptr || subsystem[0] == 0) return gPrimaryContext;
    *dot = 0;
    // "PLANT.RF" with sub-system "rf" gives "PLANT"; with another sub-system the caller's own
    // pointer comes back, undivided.
    if (strncasecmp(dot + 1, subsystem, 16) != 0) return context;
    return gPrimaryContext;
}

void validateContextAndSubsystem(const ExportListEntry* entry)
{
    // Only logs and leaves the entry unchanged; an entry with an explicit sub-system needs no such
    // notice.
    if (entry == nullptr || entry->subsystem[0] != 0) return;
    char context[33] = {};
    put(context, 32, entry->context);
    char* dot = std::strchr(context, '.');
    if (dot == nullptr || dot[1] == 0 || isSystemContextDecoration(dot)) return;
    char decoration[17] = {};
    put(decoration, 16, dot + 1, 16);
    *dot = 0;
    feclog("given context %.32s will be treated as the %.16s sub-system decorated context %.32s", entry->context,
           decoration, context);
}

} // namespace kosp::server
