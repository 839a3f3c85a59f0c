/*
 * Lets one link stand for many devices or servers named by a '*', and joins their answers into
 * that link's single output buffer. assignWildcardLink binds a link to a table entry; if its
 * server is a group, it attaches one member link per group server at once, otherwise
 * wcSingleCallback takes the answer and expands the device pattern only on code 133 or 36. Member
 * answers pass through recordMember, which counts down the entry's pending number, and the last
 * one due makes wcMembersCallback or wcGroupCallback join the values, stamp the link and tell
 * dependents and owner. Owner calls held back during a suspension wait in the entry until
 * callDeferredWildcardOwners runs. Entries outlive their links, and flushWcLst or
 * forgetWildcardLinks empties the table.
 */
#include "kosp/client/wildcard_links.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/notification.h"
#include "kosp/client/system_queries.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"

// Each bucket is a singly linked chain with the newest entry first. An entry whose link was closed
// stays here with linkId -1 and can be taken up again by the same request.
WcLstEntry* wcTable[kWcBuckets] = {};
// Also read without the lock, as a quick test whether there is anything to look up.
int nWildCardTableEntries = 0;

namespace {

// As a member's status this means that its answer for the current round is still due.
constexpr int kCallNotReady = 29;
// As a member's status this marks a link that could not be attached: it still counts in pending,
// and wcAllowedPending makes up for it.
constexpr int kLinkError = 65;
// Sizes the name buffers on the stack in groupMembers and assignWildcardLink, so longer groups are
// cut to this many servers.
constexpr int kMaxGroupMembers = 64;

// Guards the buckets (entries are appended by attaches on any thread and
// freed only by the flush); the callbacks reach their entry directly.
std::recursive_mutex gWcMutex;

// The longest key is 1+32 + 1+32 + 1+64 + 1+64 + 1 = 197 characters, which fits the 200 bytes with
// its terminator. The precisions also stop the read at the field width, so a link field filled to
// its end needs no terminator.
void makeKey(char* key, const char* context, const char* server, const char* device, const char* property)
{
    std::snprintf(key, 200, "/%.32s/%.32s/%.64s[%.64s]", context, server, device, property);
}

// Keys are compared without regard to case, so the hash is taken of the upper-case form; otherwise
// two spellings of one name could land in different buckets and miss each other.
unsigned bucketOf(const char* key)
{
    char upper[200];
    size_t i = 0;
    for (; key[i] != 0 && i < sizeof upper - 1; ++i) upper[i] = static_cast<char>(toupper(key[i]));
    upper[i] = 0;
    return ElfHash(upper) % kWcBuckets;
}

// The bytes an input occupies: elements times element size plus one format header. It is 0 for a
// missing descriptor, count or buffer and for a format without a size, which callers read as no
// input.
int inputBytes(const DTYPE* in)
{
    if (in == nullptr || in->elementCount <= 0 || in->data == nullptr) return 0;
    const int size = GetFormatSize(in->format);
    return size > 0 ? in->elementCount * size + GetFormatHeaderSize(in->format) : 0;
}

// Tells whether an entry serves the same request: count, format and tag of both directions must
// agree, and the input must match byte for byte. A null descriptor counts as count 0 and format 0.
// The output buffer's address is not compared.
bool sameDescriptors(const WcLstEntry* w, const DTYPE* out, const DTYPE* in)
{
    const int outCount = out != nullptr ? out->elementCount : 0;
    const int outFormat = out != nullptr ? out->format : 0;
    if (w->out.elementCount != outCount || w->out.format != outFormat) return false;
    if (out != nullptr && std::strncmp(w->out.tag, out->tag, 16) != 0) return false;
    const int inCount = in != nullptr ? in->elementCount : 0;
    const int inFormat = in != nullptr ? in->format : 0;
    if (w->in.elementCount != inCount || w->in.format != inFormat) return false;
    if (in != nullptr && std::strncmp(w->in.tag, in->tag, 16) != 0) return false;
    const int bytes = inputBytes(in);
    if (bytes != w->inBytes) return false;
    // Compared with the entry's own copy, since the buffer behind w->in.data belongs to the caller
    // and may have changed since.
    return bytes == 0 || std::memcmp(w->inData, in->data, static_cast<size_t>(bytes)) == 0;
}

// Releases the arrays only. Member links still open must be closed first, because they receive
// into values. With the pointers nulled and members at 0, a second call finds nothing to free.
void freeMembers(WcLstEntry* w)
{
    free(w->names);
    free(w->status);
    free(w->linkIds);
    free(w->values);
    w->names = w->values = nullptr;
    w->status = w->linkIds = nullptr;
    w->members = 0;
}

// Members' names, statuses and link ids (and values of valueSize bytes
// each); false when memory runs out.
bool allocMembers(WcLstEntry* w, int count, int valueSize)
{
    freeMembers(w);
    w->names = static_cast<char*>(calloc(static_cast<size_t>(count), 64));
    w->status = static_cast<int32_t*>(calloc(static_cast<size_t>(count), sizeof(int32_t)));
    w->linkIds = static_cast<int32_t*>(calloc(static_cast<size_t>(count), sizeof(int32_t)));
    // At least one byte per member, because calloc may answer a zero size with null, which the
    // test below would take for lack of memory.
    w->values = static_cast<char*>(calloc(static_cast<size_t>(count), static_cast<size_t>(std::max(valueSize, 1))));
    if (w->names == nullptr || w->status == nullptr || w->linkIds == nullptr || w->values == nullptr) {
        freeMembers(w);
        return false;
    }
    w->members = count;
    w->valueSize = valueSize;
    // -1 means no link is attached; calloc's zeros would pass the joining code's test for negative
    // ids.
    for (int i = 0; i < count; ++i) w->linkIds[i] = -1;
    return true;
}

// The result may point into buffer, so buffer must live as long as the text is used. Only codes
// beyond the error table need it.
const char* codeText(int code, char* buffer, size_t size)
{
    if ((code & 0xfff) < numErr) return cc2str(code);
    std::snprintf(buffer, size, "error %d", code);
    return buffer;
}

// Sets link status, data status and text together, so that a callback reading the link finds them
// in agreement.
void stampStatus(ConTblEntry* link, int code)
{
    link->linkStatus = static_cast<int16_t>(code);
    link->dataStatus = static_cast<int16_t>(code);
    char text[32];
    std::snprintf(link->statusText, sizeof link->statusText, "%s", codeText(code, text, sizeof text));
}

// Callbacks belonging to the library are called even during a suspension; callOwner holds back
// only the others.
bool libraryCallback(LinkCallback cb)
{
    return isWildcardCallback(cb) || cb == _cbLnkLsn || cb == _cbExecLink;
}

// Entries whose own callback waits for callbacks to be resumed.
std::atomic<int> gOwnersDue{0};

// Calls the wildcard link's own callback as the entry keeps it. While
// callbacks are suspended an application's callback is held back, as a
// link's own is: the joined data are told once they are resumed.
void callOwner(WcLstEntry* w, int code, bool entryAsReference)
{
    if (w->callback == nullptr) return;
    if (GetSuspendCallbacks() && !libraryCallback(w->callback)) {
        // Only the latest code is kept: answers with 0 and then 35 during one suspension lead to a
        // single call with 35.
        w->dueCode = code;
        w->dueAsEntry = entryAsReference ? 1 : 0;
        // The entry is counted once however often it is held back, so that gOwnersDue returns to 0
        // after one call.
        if (!w->ownerDue) {
            w->ownerDue = 1;
            gOwnersDue.fetch_add(1);
        }
        return;
    }
    if (w->ownerDue) {
        // Told now: what was held back is older.
        w->ownerDue = 0;
        gOwnersDue.fetch_sub(1);
    }
    w->inCallback = 1;
    // A reference-form callback gets its own user data. Otherwise the entry is passed as third
    // argument when asked for, and joined answers come with two arguments only.
    if (w->refForm) asRefCallback(w->callback)(w->cbId, code, w->userData);
    else if (entryAsReference) asRefCallback(w->callback)(w->cbId, code, w);
    else w->callback(w->cbId, code);
    w->inCallback = 0;
}

// A failure that closes the wildcard link, told to its owner; held back
// while callbacks are suspended, it is kept with the owner it was meant
// for, since the closed link is otherwise told nothing more.
void tellOwnerOfClosing(WcLstEntry* w, int code)
{
    // Without a suspension, or for a library callback, nothing needs to be kept and the call is
    // made at once.
    if (w->callback == nullptr || !GetSuspendCallbacks() || libraryCallback(w->callback)) {
        callOwner(w, code, true);
        return;
    }
    if (w->ownerDue) {
        // The failure is newer than what was held back.
        w->ownerDue = 0;
        gOwnersDue.fetch_sub(1);
    }
    w->closedCode = code;
    // The owner is copied because the entry is free for another link after the closing:
    // assignWildcardLink would overwrite callback, cbId and userData before the failure is told.
    w->closedCallback = w->callback;
    w->closedCbId = w->cbId;
    w->closedRefForm = w->refForm;
    // Settled here because callDeferredWildcardOwners makes this call in reference form whatever
    // the owner's form was.
    w->closedUserData = w->refForm ? w->userData : w;
    if (!w->closedDue) {
        w->closedDue = 1;
        gOwnersDue.fetch_add(1);
    }
}

// Wakes the caller waiting for the first joined answer. nonexistCount -1 is the mark set when the
// members are attached; resetting it to 0 makes later rounds pass without another release. The
// status is stored before the semaphore is released, so that the woken caller reads the new one.
void releaseSyncWaiter(ConTblEntry* link, int code)
{
    if (link->nonexistCount != -1) return;
    link->linkStatus = static_cast<int16_t>(code);
    link->syncWait.store(0);
    ReleaseSystemSemaphore(hNotificationSemaphore.load());
    link->nonexistCount = 0;
}

// An answer after which a member's link is closed: it reports no more.
bool closesMember(int code) { return code == 2 || code == 36 || code == 77 || code == 113; }

// A closed member is forgotten: its slot may soon hold another link.
void closeMember(WcLstEntry* w, int i)
{
    if (w->linkIds[i] > 0) _closeLink(w->linkIds[i]);
    w->linkIds[i] = -1;
}

// Elements made of a name, a 4-byte value and a 4-byte status, in the layouts wcGroupCallback
// writes.
bool isNameStatusFormat(int f)
{
    return f == kosp::FMT_NAME16FLTINT || f == kosp::FMT_USTRING || f == kosp::FMT_NAME16INTINT;
}
// Elements made of a name followed by two 8-byte doubles, the value and the status.
bool isNameDoublesFormat(int f)
{
    return f == kosp::FMT_NAME16DBLDBL || f == kosp::FMT_NAME32DBLDBL || f == kosp::FMT_NAME64DBLDBL;
}

// The member format of a client-expanded wildcard of output format f; 0
// when it cannot be expanded.
int memberFormatOf(int f, bool allDevices)
{
    // Records with a name are assembled by the client, so a member delivers only the bare number:
    // a float here, even where the record holds doubles, and an INT32 for NAME16INTINT.
    if (f == kosp::FMT_DEFAULT || f == kosp::FMT_NAME16FLTINT || f == kosp::FMT_USTRING || isNameDoublesFormat(f))
        return kosp::FMT_FLOAT;
    if (f == kosp::FMT_NAME16INTINT) return kosp::FMT_INT32;
    // Other formats are asked of the members unchanged. Those beyond FMT_NAME32 are accepted only
    // for the pattern "*"; with a pattern such as "BPM*" the result is 0 and expandDevices gives
    // up with 2.
    if (f <= kosp::FMT_NAME32) return f;
    return allDevices ? f : 0;
}

// The wildcard's device pattern of the link's key.
bool devicePatternIsAll(const ConTblEntry* link) { return std::strcmp(link->devName, "*") == 0; }

} // namespace

bool isWildcardCallback(LinkCallback cb)
{
    return cb == asLinkCallback(wcGroupCallback) || cb == asLinkCallback(wcSingleCallback) ||
           cb == asLinkCallback(wcMembersCallback);
}

bool isWildcardRequest(const char* fullName, const char* property)
{
    if (fullName == nullptr || property == nullptr || std::strchr(fullName, '*') == nullptr) return false;
    return std::strchr(property, '*') == nullptr && !kosp::stock::IsStockProperty(property);
}

// Fits a caller's output to a wildcard read before the call is made. Returns 0, or 25 when the
// buffer has too few elements. A missing or empty output has nothing to fit and gives 0.
int prepareWildcardOutput(const char* fullName, DTYPE* out)
{
    if (out == nullptr || out->elementCount <= 0) return 0;
    if (out->format == kosp::FMT_DEFAULT) {
        out->format = kosp::FMT_USTRING;
        // With the default format the count was in bytes; from here on it is in USTRING elements.
        // A buffer smaller than one element becomes 0 and ends in 25 below.
        out->elementCount /= GetFormatSize(kosp::FMT_USTRING);
    }
    char server[260];
    std::snprintf(server, sizeof server, "%s", fullName);
    const int devices = GetNumberOf(server, "DEVICES");
    // When the server tells its number of devices, that number must fit and becomes the count:
    // with 12 devices a capacity of 20 is cut to 12, and one of 10 gives 25. Zero or a negated
    // error code leaves the capacity as it is.
    if (devices > 0) {
        if (out->elementCount < devices) return 25;
        out->elementCount = devices;
    }
    return out->elementCount > 0 ? 0 : 25;
}

// Finds the newest entry of the name whatever its descriptors. assignWildcardLink uses it to
// borrow a group's member names from an earlier request.
WcLstEntry* getWcLstItemWithKey(const char* context, const char* server, const char* device, const char* property)
{
    char key[200];
    makeKey(key, context, server, device, property);
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    for (WcLstEntry* w = wcTable[bucketOf(key)]; w != nullptr; w = w->next)
        if (strncasecmp(w->key, key, sizeof key) == 0) return w;
    return nullptr;
}

// As getWcLstItemWithKey, but the descriptors and the input bytes must match too, so one name may
// have several entries.
WcLstEntry* getWcLstItem(const char* context, const char* server, const char* device, const char* property,
                         const DTYPE* out, const DTYPE* in)
{
    char key[200];
    makeKey(key, context, server, device, property);
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    for (WcLstEntry* w = wcTable[bucketOf(key)]; w != nullptr; w = w->next)
        if (strncasecmp(w->key, key, sizeof key) == 0 && sameDescriptors(w, out, in)) return w;
    return nullptr;
}

namespace {

// A new entry at the head of its bucket; null when memory runs out.
WcLstEntry* newWcEntry(const char* context, const char* server, const char* device, const char* property,
                       const DTYPE* out, const DTYPE* in)
{
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    auto* w = static_cast<WcLstEntry*>(calloc(1, sizeof(WcLstEntry)));
    const int bytes = inputBytes(in);
    char* inData = bytes > 0 ? static_cast<char*>(malloc(static_cast<size_t>(bytes))) : nullptr;
    // Both allocations are checked together, before anything is linked in, so a failure leaves the
    // table as it was; free accepts the one that is null.
    if (w == nullptr || (bytes > 0 && inData == nullptr)) {
        free(w);
        free(inData);
        msglog(60, "appendWcLst: out of memory");
        return nullptr;
    }
    makeKey(w->key, context, server, device, property);
    // No link holds the entry yet. Until assignWildcardLink sets the id, recordMember drops
    // whatever arrives for it.
    w->linkId = -1;
    // Only the descriptor is copied. Its data pointer still leads to the caller's buffer, and
    // flushWcLst hands it back to a group's link.
    if (out != nullptr) w->out = *out;
    if (in != nullptr) w->in = *in;
    if (bytes > 0) std::memcpy(inData, in->data, static_cast<size_t>(bytes));
    w->inData = inData;
    w->inBytes = bytes;
    const unsigned b = bucketOf(w->key);
    w->next = wcTable[b];
    wcTable[b] = w;
    ++nWildCardTableEntries;
    msglog(0, "append %.192s to the wildcard link list", w->key);
    if (gIsRunningAsServer.load()) feclog("append %.192s to the wildcard link list", w->key);
    return w;
}

// Whether another wildcard link still holds the entry.
bool heldByAnother(const WcLstEntry* w, int linkId)
{
    // The id alone proves nothing, since the slot may have been given to another link; the holder
    // must also point back to this entry.
    if (w->linkId < 0 || w->linkId == linkId) return false;
    const ConTblEntry* holder = linkEntry(w->linkId);
    return holder != nullptr && holder->wcEntry == w;
}

} // namespace

// Search and creation share one lock, so two threads asking for the same request end with one
// entry. The mutex is recursive because both steps take it again.
WcLstEntry* appendWcLst(const char* context, const char* server, const char* device, const char* property,
                        const DTYPE* out, const DTYPE* in)
{
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    if (WcLstEntry* w = getWcLstItem(context, server, device, property, out, in)) return w;
    return newWcEntry(context, server, device, property, out, in);
}

// Counts the members that cannot be expected to answer, the part of pending at which recordMember
// regards a round as complete. A null entry gives 0.
int wcAllowedPending(const WcLstEntry* w)
{
    int n = 0;
    for (int i = 0; w != nullptr && i < w->members; ++i)
        if (w->status[i] == kLinkError) ++n;
    return n;
}

namespace {

// The servers of a group: the group name server's answer, else the local
// group file; their number (names of 64 characters).
int groupMembers(const ConTblEntry* link, WcLstEntry* noted, char* names)
{
    // An earlier entry for the same name already knows the members, which saves asking the group
    // name server again.
    if (noted != nullptr && noted->members > 0 && noted->names != nullptr) {
        const int n = std::min(noted->members, kMaxGroupMembers);
        std::memcpy(names, noted->names, static_cast<size_t>(n) * 64);
        return n;
    }
    char narrow[kMaxGroupMembers * 32] = {};
    int count = kMaxGroupMembers;
    // One byte longer than the link's 32-character field, which may be filled without a
    // terminator.
    char group[33] = {};
    std::memcpy(group, link->expName, 32);
    if (GetSystemGroupMembers(group, link->devName, narrow, &count) == 0 && count > 0) {
        // Spreads 32-character slots into 64-character ones. The caller's buffer is zeroed, so a
        // name of full length still ends there.
        for (int i = 0; i < count; ++i) std::memcpy(names + 64 * i, narrow + 32 * i, 32);
        return count;
    }
    char* members = nullptr;
    count = 0;
    char context[33] = {};
    std::memcpy(context, link->context, 32);
    if (GetGroupMembersFromFile(getAddrCacheFilePath(), context, group, &members, &count) != 0) count = 0;
    count = std::clamp(count, 0, kMaxGroupMembers);
    if (count > 0) std::memcpy(names, members, static_cast<size_t>(count) * 64);
    // The list is allocated by the file reader and owned here; it is released whether or not any
    // names were found.
    free(members);
    return count;
}

} // namespace

// Turns an attached link into a wildcard link. Returns 0, 58 for an unknown link, 99 for a grouped
// one and 60 when memory runs out.
int assignWildcardLink(int linkId)
{
    ConTblEntry* e = linkEntry(linkId);
    if (e == nullptr) return 58;
    if (e->mode.load() & kModeGrouped) return 99;
    WcLstEntry* noted = nullptr;
    if (nWildCardTableEntries > 0) noted = getWcLstItemWithKey(e->context, e->expName, e->devName, e->prpName);
    // Cleared before the mode is read below, so that neither the entry nor the member links
    // inherit the flag.
    e->mode.store(static_cast<uint16_t>(e->mode.load() & ~kModeSyncNotify));
    DTYPE out{};
    out.elementCount = static_cast<int32_t>(e->sizeOut);
    out.format = e->formatOut;
    std::memcpy(out.tag, e->strTagOut, sizeof out.tag);
    out.data = e->dataOut;
    DTYPE in{};
    in.elementCount = static_cast<int32_t>(e->sizeIn);
    in.format = e->formatIn;
    std::memcpy(in.tag, e->strTagIn, sizeof in.tag);
    in.data = e->dataIn;
    // A link without input is matched as null, the same as an entry made without one.
    const DTYPE* input = e->sizeIn > 0 ? &in : nullptr;
    WcLstEntry* w;
    {
        std::lock_guard<std::recursive_mutex> lock(gWcMutex);
        w = getWcLstItem(e->context, e->expName, e->devName, e->prpName, &out, input);
        // An entry is one link's: a link of the same request beside it (a
        // common listener of a call, a read beside a write) gets its own,
        // or the first link's owner would be told nothing, or the other's
        // answers.
        if (w == nullptr || heldByAnother(w, linkId))
            w = newWcEntry(e->context, e->expName, e->devName, e->prpName, &out, input);
    }
    if (w == nullptr) return 60;
    // A server entry named "GENS" means that the name stands for a group of servers and not for
    // one server.
    const bool gens = FecTbl != nullptr && e->fecIndex >= 0 && e->fecIndex < numFecTblEntries.load() &&
                      strncasecmp(FecTbl[e->fecIndex].Name, "GENS", 16) == 0;
    const int mode = e->mode.load();
    w->mode = mode;
    bool attachedMembers = false;
    if (gens) {
        // The link itself only stays registered; the requested mode, read above, goes to the entry
        // and to the member links.
        e->mode.store(kModeRegister);
        e->heartbeat.store(3);
        // Marks the link for releaseSyncWaiter, which runs after the first joined answer.
        e->nonexistCount = -1;
        w->group = 1;
        // An entry taken up again still has its names and arrays, so only a new one has to ask for
        // them.
        if (w->members == 0) {
            char names[kMaxGroupMembers * 64] = {};
            const int n = groupMembers(e, noted != w ? noted : nullptr, names);
            if (n <= 0) {
                // With no member known the link is treated below like one to a single server.
                w->group = 0;
            } else {
                // Any one member may fill the whole output, so each gets room for the link's full
                // buffer size.
                if (!allocMembers(w, n, static_cast<int>(e->outBufferSize))) return 60;
                std::memcpy(w->names, names, static_cast<size_t>(n) * 64);
            }
        }
        if (w->group) {
            char context[33] = {};
            std::memcpy(context, e->context, 32);
            const SentInput sent = sentInputOf(e);
            for (int i = 0; i < w->members; ++i) {
                w->status[i] = kCallNotReady;
                char device[80];
                std::snprintf(device, sizeof device, "/%.32s/%.32s/*", context, w->names + 64 * i);
                DTYPE mo = out;
                // Each member receives into its own slice: with a valueSize of 400, member 2
                // writes from byte 800 on.
                mo.data = w->values + static_cast<size_t>(i) * static_cast<size_t>(w->valueSize);
                const int lid = _attachLink(device, e->prpName, &mo, nullptr, e->access,
                                            static_cast<int>(e->pollRate), asLinkCallback(wcMembersCallback), mode, i,
                                            w, -1, &sent);
                if (lid < 0) w->status[i] = kLinkError;
                else w->linkIds[i] = lid;
            }
            // Failed attaches are included; recordMember allows for them.
            w->pending = w->pendingCopy = w->members;
            attachedMembers = true;
        }
    }
    w->active = 1;
    w->linkId = linkId;
    // A link that already carries wcSingleCallback has been through here before, and its callback
    // fields no longer name the real owner.
    if (e->callback != asLinkCallback(wcSingleCallback)) {
        w->cbId = e->cbId;
        w->callback = e->callback;
        w->refForm = static_cast<uint8_t>(e->refForm);
        w->userData = e->userData;
    } else if (const auto* from = static_cast<const WcLstEntry*>(e->userData.load()); from != nullptr && from != w) {
        // A wildcard link taken over by a redirection carries the library's
        // callback: its owner is the one that link's entry told. Sent back
        // to its own name, the entry keeps its owner.
        w->cbId = from->cbId;
        w->callback = from->callback;
        w->refForm = from->refForm;
        w->userData = from->userData;
    }
    // When members were attached, answers come through them and the link's callback stays. A link
    // that is itself a group's member keeps wcMembersCallback, so that its answer reaches the
    // group's entry.
    if (!attachedMembers && e->callback != asLinkCallback(wcMembersCallback)) {
        e->callback = asLinkCallback(wcSingleCallback);
        e->cbId = linkId;
        e->userData = w;
    }
    e->refForm = 1;
    e->noQueue = 1;
    // This back pointer together with w->linkId forms the ownership that heldByAnother,
    // closeWildcardMembers and setWildcardOwner test.
    e->wcEntry = w;
    return 0;
}

namespace {

// Notes a member's answer (a member that cannot serve is closed); the
// wildcard link once every attached member has answered, else null.
ConTblEntry* recordMember(WcLstEntry* w, int index, int code)
{
    // Answers for an entry no link holds, or from an index outside the member list, are dropped.
    if (w == nullptr || w->linkId < 0 || index < 0 || index >= w->members) return nullptr;
    ConTblEntry* link = linkEntry(w->linkId);
    if (link == nullptr) return nullptr;
    // Only a member still due lowers the count. A repeated answer within the round replaces the
    // status without being counted twice.
    if (w->status[index] == kCallNotReady) --w->pending;
    w->status[index] = code;
    if (closesMember(code)) closeMember(w, index);
    // With three members of which one could not be attached, pending starts at 3 and 1 is allowed:
    // the first answer leaves 2 and the round goes on, the second leaves 1 and the round is
    // complete.
    return wcAllowedPending(w) < w->pending ? nullptr : link;
}

} // namespace

// Joins the answers of a group's servers end to end in the order of the member list, each member's
// values arriving already in the link's own format. The joining runs once per round, when
// recordMember returns the link.
void wcMembersCallback(int index, int code, void* reference)
{
    auto* w = static_cast<WcLstEntry*>(reference);
    if (nWildCardTableEntries == 0) return;
    ConTblEntry* link = recordMember(w, index, code);
    if (link == nullptr) return;

    const int element = GetFormatSize(link->formatOut);
    int joined = 0;
    int joinedCode = code;
    for (int i = 0; i < w->members && joined < static_cast<int>(link->sizeOut); ++i) {
        if (w->status[i] == kLinkError || w->linkIds[i] < 0) continue;
        const ConTblEntry* m = linkEntry(w->linkIds[i]);
        if (m == nullptr) continue;
        // Arrays of different formats cannot be put in one buffer, so joining stops with 66, and
        // values copied so far remain counted.
        if (m->formatOut != link->formatOut) {
            joinedCode = 66;
            break;
        }
        // Cuts the last contribution to the room left: with a sizeOut of 10, two members of 6
        // values each give 6 and then 4.
        const int n = std::min<int>(m->numValues, static_cast<int>(link->sizeOut) - joined);
        if (n > 0 && element > 0 && link->dataOut != nullptr && m->dataOut != nullptr) {
            LockLinkData();
            // A wildcard link closed meanwhile: its caller may have freed
            // the buffer.
            if (w->linkId == link->linkId)
                std::memcpy(static_cast<char*>(link->dataOut) + static_cast<size_t>(joined) * element, m->dataOut,
                            static_cast<size_t>(n) * element);
            UnlockLinkData();
            joined += n;
        }
        // The link ends up with the time and stamps of the last member visited.
        link->dtimestamp = m->dtimestamp.load();
        link->dtimestampUsec = m->dtimestampUsec.load();
        link->userStamp = m->userStamp.load();
        link->sysStamp = m->sysStamp.load();
    }
    link->numValues = joined;
    LastCompletionDataSize.store(joined);
    // A member whose link was closed for its answer reports no more: it
    // keeps that answer and is not waited for.
    w->pending = 0;
    bool anyZero = false;
    for (int i = 0; i < w->members; ++i) {
        if (w->status[i] == 0) anyZero = true;
        const bool closed = w->status[i] != kLinkError && w->linkIds[i] < 0;
        if (!closed) ++w->pending;
        // Sets up the next round: each member still attached owes a new answer.
        if (w->status[i] != kLinkError && !closed) w->status[i] = kCallNotReady;
    }
    w->pendingCopy = w->pending;
    // One good member makes the joined answer good. Without any, the code of the answer that
    // completed the round stands.
    if (joinedCode != 66 && anyZero) joinedCode = 0;
    // Status, count and stamps are in place before the callbacks below, which may read them from
    // the link.
    stampStatus(link, joinedCode);
    // Links that share the wildcard link hear only through it: the server
    // no longer answers it.
    notifyDependentLinks(link, joinedCode);
    callOwner(w, joinedCode, false);
    // A single read is finished with this answer; the entry goes inactive but stays in the table.
    if ((w->mode & 7) <= kModeSingle || !w->active) {
        w->mode = 0;
        w->active = 0;
        link->mode.store(0);
    }
    releaseSyncWaiter(link, code);
}

// Joins the answers of a pattern's devices, one element per device. Depending on the output format
// an element is a record of name, value and status, or the bare value.
void wcGroupCallback(int index, int code, void* reference)
{
    auto* w = static_cast<WcLstEntry*>(reference);
    ConTblEntry* link = recordMember(w, index, code);
    if (link == nullptr) return;

    const int format = link->formatOut;
    const int size = GetFormatSize(format);
    const int room = static_cast<int>(link->sizeOut);
    char* out = static_cast<char*>(link->dataOut);
    int d = 0;
    bool joinable = true;
    const bool locked = out != nullptr && size > 0 && LockLinkData() == 0;
    // Read again under the lock: a wildcard link closed meanwhile has a
    // caller who may have freed the buffer, and one given another buffer
    // writes there.
    out = locked && w->linkId == link->linkId ? static_cast<char*>(link->dataOut) : nullptr;
    for (int i = 0; i < w->members && d < room && out != nullptr && size > 0; ++i) {
        const int s = w->status[i];
        // Devices that do not serve the request take no element, and those after them move up: if
        // the second of four answers 36, three elements are written. Thus d, not i, gives the
        // place in the output.
        if (s == 2 || s == 36) continue;
        char* e = out + static_cast<size_t>(d) * static_cast<size_t>(size);
        const char* value = w->values + static_cast<size_t>(i) * static_cast<size_t>(w->valueSize);
        const char* name = w->names + 64 * i;
        if (isNameStatusFormat(format)) {
            std::memset(e, 0, static_cast<size_t>(size));
            const bool ustring = format == kosp::FMT_USTRING;
            // A USTRING holds its status at 0, the value at 4 and the name from 16 on. The other
            // formats end with value and status: in a 24-byte element the name has bytes 0 to 15,
            // the value is at 16 and the status at 20.
            const size_t nameRoom = ustring ? 80 : static_cast<size_t>(size - 8);
            std::memcpy(e + (ustring ? 16 : 0), name, std::min<size_t>(::strnlen(name, 64), nameRoom));
            // Copied as four raw bytes, float or integer alike, since memberFormatOf made the
            // member deliver the type the record holds.
            std::memcpy(e + (ustring ? 4 : size - 8), value, 4);
            std::memcpy(e + (ustring ? 0 : size - 4), &s, 4);
        } else if (isNameDoublesFormat(format)) {
            std::memset(e, 0, static_cast<size_t>(size));
            // The member delivered a float, so it is widened here; the status is stored as a
            // double as well. In a 32-byte element they stand at 16 and 24.
            float f;
            std::memcpy(&f, value, 4);
            const double v = f;
            const double c = s;
            std::memcpy(e, name, std::min<size_t>(::strnlen(name, 64), static_cast<size_t>(size - 16)));
            std::memcpy(e + size - 16, &v, 8);
            std::memcpy(e + size - 8, &c, 8);
        } else if (format <= kosp::FMT_NAME32 && devicePatternIsAll(link)) {
            // A bare value carries neither name nor status, so it is joined only when the pattern
            // is "*".
            std::memcpy(e, value, static_cast<size_t>(std::min(size, w->valueSize)));
        } else {
            joinable = false;
            break;
        }
        ++d;
    }
    if (locked) UnlockLinkData();
    int combined = code;
    if (!joinable) {
        // No element can be formed for this format and pattern, so the members are closed at once,
        // and the link reports no values.
        for (int i = 0; i < w->members; ++i) {
            closeMember(w, i);
            w->status[i] = 2;
        }
        d = 0;
    } else if (w->members > 0) {
        bool allFailed = true;
        for (int i = 0; i < w->members; ++i) {
            const int s = w->status[i];
            if (s != 2 && s != 36 && s == 0) allFailed = false;
        }
        // A single status of 0 makes the whole answer 0; otherwise the code of the last answer
        // stands.
        combined = allFailed ? code : 0;
        // A member closed for its answer keeps it, shown but not waited for.
        w->pending = d;
        // Prepares the next round. With room for all and the statuses 0, 36, 77, 0 and 65, four
        // elements are shown; 77 is taken off, so pending becomes 3. One of these is the failed
        // attach that wcAllowedPending allows for, so two answers complete the round.
        for (int i = 0, shown = 0; i < w->members; ++i) {
            const int s = w->status[i];
            if (s == 2 || s == 36) continue;
            if (closesMember(s) && shown < d) --w->pending;
            ++shown;
            if (s != kLinkError && !closesMember(s)) w->status[i] = kCallNotReady;
        }
        w->pendingCopy = w->pending;
    }
    link->numValues = d;
    stampStatus(link, combined);
    // The joined record gets the time of joining, split into whole seconds and microseconds:
    // 100.25 becomes 100 and 250000.
    const double now = MakeDataTimeStamp();
    link->dtimestamp = static_cast<uint32_t>(now);
    link->dtimestampUsec = static_cast<int32_t>((now - static_cast<double>(link->dtimestamp)) * 1e6);
    LastCompletionDataSize.store(d);
    notifyDependentLinks(link, combined);
    callOwner(w, combined, false);
    if ((w->mode & 7) <= kModeSingle) {
        w->mode = 0;
        w->active = 0;
        link->mode.store(0);
    }
    releaseSyncWaiter(link, code);
}

namespace {

// The client expands the device pattern: one member link per device.
int expandDevices(int linkId, ConTblEntry* link, WcLstEntry* w)
{
    // Read before the link's own mode is overwritten below. At least 1, so that the members are
    // attached with a mode even if the link's has already gone to 0.
    w->mode = std::max(link->mode.load() & 0xffff, 1);
    link->heartbeat.store(0);
    link->mode.store(kModeRegister);
    char context[33] = {};
    std::memcpy(context, link->context, 32);
    char server[33] = {};
    std::memcpy(server, link->expName, 32);
    char prefix[72];
    // Without a context the name starts with the bare server, without a leading '/'.
    if (context[0] != 0) std::snprintf(prefix, sizeof prefix, "/%.32s/%.32s", context, server);
    else std::snprintf(prefix, sizeof prefix, "%.32s", server);
    char pattern[65] = {};
    std::memcpy(pattern, link->devName, 64);
    char query[140];
    std::snprintf(query, sizeof query, "%.64s/%.64s", prefix, pattern);
    int32_t number = 0;
    DTYPE n{};
    n.elementCount = 1;
    n.format = kosp::FMT_INT32;
    n.data = &number;
    // The number of matching devices is asked first because it sizes the member arrays; only then
    // are the names fetched.
    int code = ExecLinkEx(query, "NDEVICES", &n, nullptr, 257, 800);
    if (code != 0) return code;
    if (number <= 0) return 86;
    const bool all = std::strcmp(pattern, "*") == 0;
    const int memberFormat = memberFormatOf(w->out.format, all);
    if (memberFormat == 0) return 2;
    // wcGroupCallback takes the element size from the link's format, so the default must be
    // replaced by the float the members deliver.
    if (link->formatOut == kosp::FMT_DEFAULT) link->formatOut = kosp::FMT_FLOAT;
    const int valueSize = GetFormatSize(memberFormat);
    if (!allocMembers(w, number, valueSize)) return 51;
    w->memberFormat = memberFormat;
    int count = number;
    // A single INT32 as input is read as a device mask that narrows the list. Any other input
    // leaves the choice to the pattern.
    if (link->sizeIn == 1 && link->formatIn == kosp::FMT_INT32 && link->dataIn != nullptr) {
        int32_t mask;
        std::memcpy(&mask, link->dataIn, 4);
        code = GetWildcardDevices(prefix, mask, w->names, &count);
    } else {
        code = GetSystemDevices(prefix, nullptr, w->names, &count);
    }
    if (code != 0) return code;
    // The list may be shorter than the number asked for: 10 devices of which a mask selects 3
    // leave 3 members. The clamp keeps a larger count from running past the arrays.
    w->members = std::clamp(count, 0, number);
    w->pending = w->pendingCopy = w->members;
    const SentInput sent = sentInputOf(link);
    for (int i = 0; i < w->members; ++i) {
        w->status[i] = kCallNotReady;
        char device[140];
        std::snprintf(device, sizeof device, "%.67s/%.64s", prefix, w->names + 64 * i);
        DTYPE mo{};
        mo.elementCount = 1;
        mo.format = static_cast<int16_t>(memberFormat);
        mo.data = w->values + static_cast<size_t>(i) * static_cast<size_t>(valueSize);
        const int lid = _attachLink(device, link->prpName, &mo, nullptr, link->access,
                                    static_cast<int>(link->pollRate), asLinkCallback(wcGroupCallback), w->mode, i, w,
                                    -1, &sent);
        if (lid < 0) w->status[i] = kLinkError;
        else w->linkIds[i] = lid;
    }
    link->wcEntry = w;
    // Keeps a synchronous caller waiting until wcGroupCallback has joined the first round.
    link->nonexistCount = -1;
    (void)linkId;
    return 0;
}

} // namespace

// Receives the server's answer to the wildcard name itself. Code 133 or 36 leads to expansion by
// the client; any other code, good or bad, is final and goes to the owner.
void wcSingleCallback(int linkId, int code, void* reference)
{
    auto* w = static_cast<WcLstEntry*>(reference);
    ConTblEntry* link = linkEntry(linkId);
    char text[32];
    if (w == nullptr || link == nullptr || link->wcEntry == nullptr) {
        msglog(66, "wildcard call cannot get device information : %.32s", codeText(66, text, sizeof text));
        return;
    }
    int failure = 0;
    // The entry's link was closed before this answer came, so there is nothing left to expand for.
    if (w->linkId < 0) {
        failure = 66;
    } else if (code != 133 && code != 36) {
        callOwner(w, code, true);
        if ((w->mode & 7) <= kModeSingle) {
            w->mode = 0;
            w->active = 0;
            link->mode.store(0);
        }
        return;
    } else {
        failure = expandDevices(linkId, link, w);
        // The owner hears nothing yet; wcGroupCallback tells it once the members have answered.
        if (failure == 0) return;
    }
    tellOwnerOfClosing(w, failure);
    w->mode = 0;
    w->active = 0;
    _closeLink(linkId);
    msglog(failure, "wildcard call cannot get device information : %.32s", codeText(failure, text, sizeof text));
}

void callDeferredWildcardOwners()
{
    // Costs one counter read when nothing is held back, and does nothing while the suspension
    // lasts.
    if (gOwnersDue.load() == 0 || GetSuspendCallbacks()) return;
    // Held during the owners' calls as well; being recursive, it lets a callback attach or look up
    // wildcard links on this thread.
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    for (int b = 0; b < kWcBuckets && gOwnersDue.load() > 0; ++b) {
        for (WcLstEntry* w = wcTable[b]; w != nullptr; w = w->next) {
            // A closing failure goes first, to the owner it was kept for. The same entry may since
            // have a new link and owner, whose held-back answer follows.
            if (w->closedDue) {
                w->closedDue = 0;
                gOwnersDue.fetch_sub(1);
                w->inCallback = 1;
                asRefCallback(w->closedCallback)(w->closedCbId, w->closedCode, w->closedUserData);
                w->inCallback = 0;
            }
            if (!w->ownerDue) continue;
            // Cleared before the call, because callOwner may hold the answer back again if
            // callbacks have been suspended meanwhile.
            w->ownerDue = 0;
            gOwnersDue.fetch_sub(1);
            // A wildcard link closed meanwhile is told nothing.
            if (w->linkId >= 0) callOwner(w, w->dueCode, w->dueAsEntry != 0);
        }
    }
}

// Detaches a link from its entry when the link closes. The entry remains in the table with its
// names for a later request.
void closeWildcardMembers(ConTblEntry* link)
{
    WcLstEntry* w = link->wcEntry;
    if (w == nullptr) return;
    // Only the wildcard link itself owns its entry's members; a member of a
    // group is a wildcard link of its own entry.
    if (w->linkId == link->linkId) {
        for (int i = 0; i < w->members; ++i) {
            if (w->linkIds[i] > 0) _closeLink(w->linkIds[i]);
            w->linkIds[i] = -1;
        }
        // With members attached the link was only registered, so its own mode and counters are
        // reset here.
        if (w->members > 0) {
            link->mode.store(0);
            link->heartbeat.store(0);
            link->nonexistCount = 0;
        }
        // From now on recordMember drops late answers, and the joining code, which compares this
        // id under the data lock, no longer writes to the buffer.
        w->linkId = -1;
        w->active = 0;
    }
    link->wcEntry = nullptr;
}

// Replaces the owner kept in the entry, since the link's own callback fields may hold the
// library's. A null callback or kNoCallbackId leaves that part unchanged. Returns false when the
// link does not hold an entry, and then nothing was changed.
bool setWildcardOwner(ConTblEntry* link, LinkCallback callback, int cbId)
{
    WcLstEntry* w = link->wcEntry;
    if (w == nullptr || w->linkId != link->linkId) return false;
    if (callback != nullptr) w->callback = callback;
    if (cbId != kNoCallbackId) w->cbId = cbId;
    return true;
}

void flushWcLst()
{
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    if (nWildCardTableEntries == 0) return;
    if (kospDebug.load()) dbglog("flush the wilcdard link list (%d entries)", nWildCardTableEntries);
    const int slots = conTblSlots();
    for (int b = 0; b < kWcBuckets; ++b) {
        WcLstEntry* w = wcTable[b];
        // The bucket is emptied before links are closed, so that a lookup made during the closing
        // does not find an entry about to be freed.
        wcTable[b] = nullptr;
        while (w != nullptr) {
            WcLstEntry* next = w->next;
            // Every member goes, a device's as a group's: each one receives
            // into the entry's values and reports to the entry.
            for (int i = 0; i < w->members; ++i)
                if (w->linkIds[i] > 0) _closeLink(w->linkIds[i]);
            if (w->linkId >= 1 && w->linkId < slots) {
                // A slot its call has ended in may hold another request by
                // now: only the entry's own link gets its owner back.
                if (ConTblEntry* e = linkEntry(w->linkId); e != nullptr && e->wcEntry == w) {
                    e->callback = w->callback;
                    e->userData = w->userData;
                    e->refForm = w->refForm;
                    e->cbId = w->cbId;
                    e->wcEntry = nullptr;
                    // A group's link gets back the output buffer noted when the entry was made.
                    if (w->group) e->dataOut = w->out.data;
                }
            }
            // Comes after the member links are closed, because they receive into these arrays.
            freeMembers(w);
            free(w->inData);
            free(w);
            w = next;
        }
    }
    nWildCardTableEntries = 0;
    gOwnersDue.store(0);
    // Clears the pointers of the remaining links too, which would otherwise lead to freed entries.
    for (int i = 1; i < slots; ++i)
        if (ConTblEntry* e = linkEntry(i)) e->wcEntry = nullptr;
}

int dumpWcList()
{
    ttyoutput(" Current Wildcard Table\n");
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    for (int b = 0; b < kWcBuckets; ++b) {
        for (const WcLstEntry* w = wcTable[b]; w != nullptr; w = w->next) {
            // An entry told through wcMembersCallback belongs to one server of a group, and the
            // group's own entry already lists that server.
            if (w->callback == asLinkCallback(wcMembersCallback)) continue;
            ttyoutput("%.192s (output %d %s, input %d %s) : %s", w->key, w->out.elementCount, itof(w->out.format),
                      w->in.elementCount, itof(w->in.format), w->active ? "active" : "not active");
            if (w->members <= 0) continue;
            ttyoutput(w->group ? "  members:" : "  distributed devices:");
            for (int i = 0; i < w->members; ++i) {
                if (w->group) ttyoutput("  %.32s", w->names + 64 * i);
                else ttyoutput("  %.64s", w->names + 64 * i);
            }
        }
    }
    return 0;
}

// Makes the table available as the console's "wildcards" row, printed by dumpWcList.
void registerWildcardRows()
{
    using namespace kosp::console;
    registerGetRow({"wildcards", get_rank::wildcards, RowCondition::Links, [](const GetRequest&) {
                        dumpWcList();
                        ttyoutput("\n");
                    }});
}

namespace kosp::client::detail {
// Frees the list without touching links (the link table is going).
void forgetWildcardLinks()
{
    // Unlike flushWcLst this closes no members and gives no owner back, so links keep their
    // wcEntry pointers and must not be used through them afterwards.
    std::lock_guard<std::recursive_mutex> lock(gWcMutex);
    for (int b = 0; b < kWcBuckets; ++b) {
        WcLstEntry* w = wcTable[b];
        wcTable[b] = nullptr;
        while (w != nullptr) {
            WcLstEntry* next = w->next;
            freeMembers(w);
            free(w->inData);
            free(w);
            w = next;
        }
    }
    nWildCardTableEntries = 0;
    gOwnersDue.store(0);
}
} // namespace kosp::client::detail
