#include "kosp/client/relink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/property_kinds.h"
#include "kosp/runtime/remote_layouts.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_utils.h"

namespace {

constexpr int kBitfieldMember = 157;
constexpr int kStructField = 167;
constexpr int kSizeAndFormat = 179;

// Appends are serialised; readers walk the buckets without a lock, since a
// record is complete before it heads its bucket and is never unlinked while
// the client runs.
std::mutex gReLnkWriteLock;

// Buffers a link made for a caller who gave none, which that caller may
// still read after the link receives elsewhere, and records a flush took
// out of the table that a callback may still read: freed with the client.
std::mutex gOrphanLock;
std::vector<void*> gOrphanedBuffers;
void orphan(void* buffer)
{
    if (buffer == nullptr) return;
    std::lock_guard<std::mutex> orphans(gOrphanLock);
    gOrphanedBuffers.push_back(buffer);
}

// A fixed-width name of a link as a terminated text.
template <size_t N>
void terminated(char (&dst)[N], const char* field, size_t width)
{
    const size_t n = strnlen(field, std::min(width, N - 1));
    std::memcpy(dst, field, n);
    dst[n] = 0;
}

template <size_t N>
void putField(char (&dst)[N], const char* text)
{
    fillField(dst, N, text);
}

bool isBitfieldFormat(int format) { return format >= kosp::FMT_BITFIELD8 && format <= kosp::FMT_BITFIELD_RESERVED; }

// The text after the last "." of a name, when there is any.
bool afterLastDot(const char* name, char (&out)[16])
{
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot[1] == 0) return false;
    putField(out, dot + 1);
    return true;
}

// A record of the key that may stand for a link of size and format: every
// one but a size-and-format record that already names that very shape.
bool recordMayServe(const ReLnkEntry* r, const char* key, int32_t size, int format)
{
    if (strnicmp(r->key, key, sizeof r->key) != 0) return false;
    return !(r->kind == kSizeAndFormat && r->newSize == size && r->newFormat == format);
}

// The record of a link that is to be re-attached: its key, and its present
// shape as either shape of the record.
ReLnkEntry* findRecordOf(const ConTblEntry* e, const char* key)
{
    const auto size = static_cast<int32_t>(e->sizeOut);
    for (ReLnkEntry* r = gReLnkTbl[ElfHash(key) % kReLnkBuckets].load(std::memory_order_acquire); r != nullptr;
         r = r->next) {
        if (!recordMayServe(r, key, size, e->formatOut)) continue;
        if ((r->prevSize == size && r->prevFormat == e->formatOut) || r->newSize == size) return r;
    }
    return nullptr;
}

// The shape a link's caller asked for: format, size as sizeOut counts it,
// and the count of texts or records of a text list or record array.
struct CallerShape {
    int32_t format;
    int32_t size;
    int32_t count;
};

// The shape of a link that receives in its caller's buffer.
CallerShape shapeOf(const ConTblEntry* e)
{
    const auto size = static_cast<int32_t>(e->sizeOut);
    return {e->formatOut, size, isAdjustableLengthFormat(e->formatOut) ? assignedOutputCount(e) : size};
}

// The link receives the server's shape into a zeroed buffer of its own of
// bytes; the buffer it received in before is its caller's (of the shape
// caller), which it maps into from now on. Every size that bounds a copy
// into the link's buffers follows the new one. A record that points to its
// body (an image, a spectrum) gets its body behind it, as a link's own
// buffer does.
int receiveInNewShape(ConTblEntry* e, uint32_t bytes, int format, const CallerShape& caller)
{
    uint32_t owned = 0;
    void* fresh = allocLinkOutput(bytes, format, &owned);
    if (fresh == nullptr) return 51;
    char* lastData = nullptr;
    if (e->lastData != nullptr) {
        lastData = static_cast<char*>(calloc(1, std::max<uint32_t>(bytes, 1)));
        if (lastData == nullptr) {
            free(fresh);
            return 51;
        }
    }
    LockLinkData();
    // A link closed meanwhile (its caller may have freed the buffer) lends
    // nothing and is not reshaped. A closed link may keep its transport's
    // bits: its kind is what tells.
    if ((e->mode.load() & 7) == 0) {
        UnlockLinkData();
        free(fresh);
        free(lastData);
        return 58;
    }
    const bool callersBuffer = e->ownsBuffer == 0 || e->callerOut == nullptr;
    if (callersBuffer) {
        e->callerFormat = caller.format;
        e->callerSize = caller.size;
        e->callerCount = caller.count;
    }
    if (e->ownsBuffer == 0) {
        // The link received in its caller's buffer.
        e->callerOut = e->dataOut;
    } else if (e->callerOut == nullptr) {
        // A buffer the link made for a caller who gave none was handed to
        // that caller: it stays, for the caller to read, until the client
        // is freed.
        e->callerOut = e->dataOut;
        orphan(e->dataOut);
    } else if (e->ownsBuffer >= bytes && (e->formatOut == format || GetFormatBodyPtrAddr(fresh, format) == nullptr)) {
        // Its own buffer of an earlier relink holds the new shape (a record
        // with a body only if laid out for this format).
        free(fresh);
        fresh = nullptr;
    } else {
        free(e->dataOut);
    }
    if (fresh != nullptr) {
        e->dataOut = fresh;
        e->ownsBuffer = std::max<uint32_t>(bytes, 1);   // owned, also when empty
    }
    if (lastData != nullptr) {
        free(e->lastData);
        e->lastData = lastData;
    }
    e->outBufferSize = bytes;
    const int rc = resizeOutputBlocks(e, bytes);
    UnlockLinkData();
    return rc;
}

// kind 167: the whole structure of the record's tag, for the field the
// link's property names.
int toStructure(ConTblEntry* e, ReLnkEntry* r, const char* key, const char* tag, char (&property)[65])
{
    const CallerShape caller = shapeOf(e);
    const StructListEntry* s = findstructEx(tag, key);
    if (s == nullptr) return 62;
    char field[16] = {};
    if (!isStructProperty(tag, property, field)) return 136;
    char name[17];
    terminated(name, field, sizeof field);
    if (getFieldSize(s, name) > 1) e->sizeOut = 1;
    if (r->prevFormat == kosp::FMT_DEFAULT) r->prevFormat = getFieldFormat(s, name);
    const uint32_t count = e->sizeOut;
    e->sizeOut = static_cast<uint32_t>(s->wireSize) * count;
    // Records arrive in wire form and are kept in host form.
    const uint32_t bytes = static_cast<uint32_t>(std::max(s->wireSize, s->hostSize)) * count;
    const int rc = receiveInNewShape(e, bytes, kosp::FMT_STRUCT, caller);
    if (rc != 0) return rc;
    if (s->variableLength) e->sizeOut = static_cast<uint32_t>(s->wireSize);
    return 0;
}

// kind 157: the whole value of the bitfield of the record's tag, for the
// member the link's device or property names.
int toBitfield(ConTblEntry* e, ReLnkEntry* r, const char* key, const char* tag, char (&device)[65],
               char (&property)[65])
{
    const BitFieldListEntry* b = findBitField(key, tag);
    if (b == nullptr) return 66;
    char member[16];
    if (!isBitfieldProperty(key, tag, device, member) && !isBitfieldProperty(key, tag, property, member)) return 136;
    // Other links of the record map with its formats meanwhile: each is
    // completed in one step, and both are read once here.
    const int format = b->format;
    r->newFormat.store(format);
    int unset = kosp::FMT_DEFAULT;
    r->prevFormat.compare_exchange_strong(unset, GetIntegerFormat(format));
    const int element = GetFormatSize(format);
    if (element < 1) return 2;
    return receiveInNewShape(e, e->sizeOut * static_cast<uint32_t>(element), format, shapeOf(e));
}

// The bytes of one value of format: an array's values are of the format
// its tag names.
int valueSize(int format, const char* tagField)
{
    if (format != kosp::FMT_MDA) return GetFormatSize(format);
    char tag[17];
    terminated(tag, tagField, 16);
    return std::max(1, getCarriedFormatSize(tag));
}

// The bytes that size (as sizeOut counts it) of format takes in a link's
// or caller's buffer: tagged structures count wire bytes and are kept as
// whole records in host form.
int64_t bufferBytes(const ConTblEntry* e, int format, const char* tagField, int64_t size)
{
    if (format == kosp::FMT_STRUCT) {
        char tag[17], key[kServerKeyLength + 2];
        terminated(tag, tagField, 16);
        linkStructKey(key, sizeof key, e->context, e->expName);
        const StructListEntry* s = findstructEx(tag, key);
        if (s != nullptr && s->wireSize > 0) return size / s->wireSize * std::max(s->wireSize, s->hostSize);
    }
    return size * std::max(valueSize(format, tagField), 0) + std::max(GetFormatHeaderSize(format), 0);
}

// kind 179: the server's size and format; caller: the link's shape before
// its re-attach.
int toSizeAndFormat(ConTblEntry* e, ReLnkEntry* r, CallerShape caller)
{
    if (r->prevFormat == kosp::FMT_DEFAULT) {
        r->prevFormat = GetIntegerFormat(r->newFormat);
        r->prevSize = 1;
    }
    const int element = valueSize(r->newFormat, r->tag);
    if (element < 1 || r->newSize < 1) return 2;
    // The size comes from the server: no more than one message can carry.
    const int64_t wire = static_cast<int64_t>(r->newSize) * element + GetFormatHeaderSize(r->newFormat);
    if (wire > gMaxStreamMessageSize.load()) return 25;
    e->sizeOut = static_cast<uint32_t>(r->newSize);
    const int64_t bytes = std::max(wire, bufferBytes(e, r->newFormat, r->tag, r->newSize));
    return receiveInNewShape(e, static_cast<uint32_t>(bytes), r->newFormat, caller);
}

// The record whose shape an attach request asks for.
ReLnkEntry* findRecordFor(const char* key, int size, int format)
{
    ReLnkEntry* bySize = nullptr;
    for (ReLnkEntry* r = gReLnkTbl[ElfHash(key) % kReLnkBuckets].load(std::memory_order_acquire); r != nullptr;
         r = r->next) {
        if (!recordMayServe(r, key, size, format)) continue;
        if (r->prevSize == size && r->prevFormat == format) return r;
        if (bySize == nullptr && r->newSize == size) bySize = r;
    }
    return bySize;
}

// The link receives in the record's shape, into a buffer of its own; the
// caller's is lent to the link once the link is made.
void receiveApart(DTYPE* output) { output->data = nullptr; }

} // namespace

ReLnkEntry* relinkLink(const char* context, const char* server, char* property, char* device, ReLnkEntry** out,
                       DTYPE* output)
{
    if (out != nullptr) *out = nullptr;
    if (gReLnkTblSize.load() == 0 || output == nullptr) return nullptr;
    char key[200];
    makeLinkKey(key, context, server, device, property);
    ReLnkEntry* r = findRecordFor(key, output->elementCount, output->format);
    if (r == nullptr) return nullptr;
    if (r->kind == kSizeAndFormat && r->newSize == output->elementCount && r->newFormat == output->format)
        return nullptr;
    char oldTag[17], newTag[17];
    terminated(oldTag, output->tag, sizeof output->tag);
    terminated(newTag, r->tag, sizeof r->tag);
    char oldFormat[32];
    std::snprintf(oldFormat, sizeof oldFormat, "%s", GetFormatAsString(output->format));
    msglog(0, "re-link %.192s (%d %s %.16s -> %d %s %.16s) from re-link table", key, output->elementCount, oldFormat,
           oldTag, r->newSize.load(), GetFormatAsString(r->newFormat), newTag);
    output->format = static_cast<int16_t>(r->newFormat);
    std::memcpy(output->tag, r->tag, sizeof output->tag);
    if (r->newFormat == kosp::FMT_STRUCT) {
        char field[16];
        isStructProperty(newTag, property, field);
        receiveApart(output);
    }
    if (r->kind == kSizeAndFormat) {
        output->elementCount = r->newSize;
        receiveApart(output);
    } else if (r->kind == kBitfieldMember) {
        char key[kServerKeyLength + 2];
        linkStructKey(key, sizeof key, context, server);
        char member[16];
        if (!isBitfieldProperty(key, newTag, device, member)) isBitfieldProperty(key, newTag, property, member);
        // The whole value arrives in the link's buffer, never in the
        // caller's: the member is cut out of it into the caller's.
        receiveApart(output);
    }
    if (out != nullptr) *out = r;
    return r;
}

int appendReLnkLst(ConTblEntry* link, const char* tag, int newFormat, int newSize, int kind)
{
    if (link == nullptr) return 20;
    const char* key = getLinkKey(link);
    std::atomic<ReLnkEntry*>& bucket = gReLnkTbl[ElfHash(key) % kReLnkBuckets];
    const auto size = static_cast<int32_t>(link->sizeOut);
    std::unique_lock<std::mutex> lock(gReLnkWriteLock);
    if (gReLnkTblSize.load() > 0) {
        for (const ReLnkEntry* r = bucket.load(); r != nullptr; r = r->next) {
            if (!recordMayServe(r, key, size, link->formatOut)) continue;
            if (r->newSize == size) return 0;
            if (r->kind == kSizeAndFormat && r->prevSize == size && r->prevFormat == link->formatOut) return 0;
        }
    }
    // The callback to save: the link's own, or, for a link relinked before,
    // the one its present record keeps for it.
    const ReLnkCallback* previous = nullptr;
    if (link->callback == _relinkXrefCb && link->relinkEntry != nullptr) {
        previous = link->relinkEntry->callbacks.load(std::memory_order_acquire);
        while (previous != nullptr && previous->linkId != link->linkId) previous = previous->next;
    }
    auto* r = new (std::nothrow) ReLnkEntry{};
    ReLnkCallback* saved = nullptr;
    if (r != nullptr && (link->callback != _relinkXrefCb || previous != nullptr)) {
        saved = new (std::nothrow) ReLnkCallback{};
        if (saved == nullptr) {
            delete r;
            r = nullptr;
        }
    }
    if (r == nullptr) {
        lock.unlock();
        msglog(60, "appendReLnkLst: out of memory");
        return 60;
    }
    r->kind = kind;
    std::strncpy(r->key, key, sizeof r->key - 1);
    if (tag != nullptr) std::memcpy(r->tag, tag, strnlen(tag, sizeof r->tag));
    r->prevFormat = link->formatOut;
    r->prevSize = size;
    // A text list's size is the room of its texts; the caller counts texts.
    r->callerCount = isAdjustableLengthFormat(link->formatOut) ? assignedOutputCount(link) : size;
    r->newFormat = newFormat;
    r->newSize = newSize;
    if (kind != kSizeAndFormat) {
        char property[65], device[65];
        terminated(property, link->prpName, sizeof link->prpName);
        terminated(device, link->devName, sizeof link->devName);
        if (!afterLastDot(property, r->field) && isBitfieldFormat(newFormat)) afterLastDot(device, r->field);
    }
    link->relinkEntry = r;
    if (saved != nullptr) {
        saved->linkId = link->linkId;
        if (previous != nullptr) {
            saved->callback = previous->callback;
            saved->cbId = previous->cbId;
            saved->userData = previous->userData;
            saved->refForm = previous->refForm;
        } else {
            saved->callback = link->callback;
            saved->cbId = link->cbId;
            saved->userData = link->userData;
            saved->refForm = link->refForm;
        }
        r->callbacks.store(saved);
    }
    // A link its caller closed meanwhile stays closed: its callback is not
    // set again.
    LockLinkData();
    if ((link->mode.load() & 7) != 0) {
        link->callback = _relinkXrefCb;
        link->cbId = link->linkId;
        link->refForm = 0;
    }
    UnlockLinkData();
    r->next = bucket.load();
    bucket.store(r, std::memory_order_release);
    gReLnkTblSize.fetch_add(1);
    lock.unlock();
    return msglog(0, "%.192s will be re-linked (field %.16s)", r->key, r->field);
}

int reAttachLink(int linkId, int asStruct)
{
    if (gReLnkTblSize.load() == 0) return 58;
    ConTblEntry* e = linkEntry(linkId);
    if (e == nullptr) return 58;
    ReLnkEntry* r;
    {
        std::lock_guard<std::mutex> lock(gReLnkWriteLock);
        r = findRecordOf(e, getLinkKey(e));
    }
    if (r == nullptr) return 58;

    // Layouts come from the server before the link table is taken: fetching
    // one is a call of its own.
    char tag[17];
    terminated(tag, r->tag, sizeof r->tag);
    char key[kServerKeyLength + 2];
    linkStructKey(key, sizeof key, e->context, e->expName);
    if (asStruct) {
        char name[3 * 65];
        std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s", e->context, e->expName, e->devName);
        acquireAndRegisterStruct(name, tag, static_cast<int>(e->sizeOut));
    } else if (r->kind == kBitfieldMember) {
        acquireAndRegisterBitfield(key, tag);
    }

    if (WaitForMutex(hLinkTblMutex, 3 * gSystemTick) != 0) return 132;
    struct Unlock {
        ~Unlock() { ReleaseSystemMutex(hLinkTblMutex); }
    } unlock;
    const CallerShape caller = shapeOf(e);
    if (r->prevFormat == kosp::FMT_DEFAULT) {
        r->newSize = 1;
        e->sizeOut = 1;
    }
    char device[65], property[65];
    terminated(device, e->devName, sizeof e->devName);
    terminated(property, e->prpName, sizeof e->prpName);
    int rc = 0;
    if (asStruct)
        rc = toStructure(e, r, key, tag, property);
    else if (r->kind == kSizeAndFormat)
        rc = toSizeAndFormat(e, r, caller);
    else if (r->kind == kBitfieldMember)
        rc = toBitfield(e, r, key, tag, device, property);
    if (rc != 0) return rc;

    // Links that joined it in its former shape would be given the new one:
    // they leave it, and their callers get an error rather than a value of
    // another shape.
    if (e->dependents != nullptr && WaitForMutex(hDpdLinkMutex, 3 * gSystemTick) == 0) {
        clearDependentLinks(linkId);
        ReleaseSystemMutex(hDpdLinkMutex);
    }
    // The link now asks for the whole value; its key stays the caller's.
    putField(e->devName, device);
    putField(e->prpName, property);
    e->formatOut = static_cast<int16_t>(r->newFormat);
    std::memcpy(e->strTagOut, r->tag, sizeof e->strTagOut);
    e->relinkEntry = r;
    // A link coerced while another link of its key made the record saves
    // its callback there as well: its deliveries are mapped too.
    if (e->callback != _relinkXrefCb && e->callback != nullptr && appendReLnkCb(e)) {
        LockLinkData();
        if ((e->mode.load() & 7) != 0 && e->callback != nullptr) {
            e->callback = _relinkXrefCb;
            e->cbId = e->linkId;
            e->refForm = 0;
        }
        UnlockLinkData();
    }
    e->heartbeat.store(kHeartbeatSend);
    const ConTblEntry* found = getReLnkParent(e);
    const int parent = found != nullptr ? found->linkId : 0;
    if (parent > 0 && parent != linkId) {
        e->parentLink = parent;
        if (addDependentLink(linkId) != 0) e->parentLink = 0;
    }
    return 0;
}

bool isBitfieldMemberOutput(const char* context, const char* server, const char* device, const char* property,
                            const DTYPE* dout)
{
    if (!isBitfieldAccess(dout)) return false;
    char tag[17];
    terminated(tag, dout->tag, sizeof dout->tag);
    char name[3 * 65];
    std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s", context, server, device);
    acquireAndRegisterBitfield(name, tag);
    char key[kServerKeyLength + 2];
    linkStructKey(key, sizeof key, context, server);
    // The link keeps the whole name: its key and the member come from it.
    char copy[65];
    terminated(copy, property, 64);
    char member[16];
    return isBitfieldProperty(key, tag, copy, member) != 0;
}

namespace {

// The bytes of the caller's values, where the caller's shape has a fixed
// size, else 0.
size_t callersValueBytes(const ReLnkEntry* r)
{
    const int element = GetFormatSize(r->prevFormat);
    if (element <= 0 || r->prevSize <= 0 || GetFormatHeaderSize(r->prevFormat) != 0 ||
        isAdjustableLengthFormat(r->prevFormat))
        return 0;
    return static_cast<size_t>(r->prevSize) * static_cast<size_t>(element);
}

} // namespace

void lendCallersBuffer(ConTblEntry* link, ReLnkEntry* r, const DTYPE* caller)
{
    // A caller who gave no buffer was handed the link's own: nothing is
    // mapped onto what arrives.
    void* lent = r != nullptr && caller != nullptr && caller->data != link->dataOut ? caller->data : nullptr;
    CallerShape shape{};
    if (lent != nullptr && r->kind == kSizeAndFormat) {
        // Another size or format is mapped into the caller's own shape,
        // which may differ from the record's: the record is found by the
        // server's size as well.
        char key[kServerKeyLength + 2];
        linkStructKey(key, sizeof key, link->context, link->expName);
        const auto size = static_cast<int32_t>(std::min<int64_t>(linkOutputSize(caller, key).wireCount, INT32_MAX));
        const auto count = isAdjustableLengthFormat(caller->format)
                               ? static_cast<int32_t>(std::min<int64_t>(taggedCount(caller->tag), INT32_MAX))
                               : size;
        shape = {caller->format, size, count};
    } else if (lent != nullptr) {
        // A field or member is written in the record's caller shape: a
        // caller who asked the server's size in smaller elements has no
        // room for it, and is lent nothing.
        const int element = GetFormatSize(caller->format);
        const size_t needed = callersValueBytes(r);
        if (element > 0 && needed > 0 &&
            static_cast<size_t>(std::max(caller->elementCount, 0)) * static_cast<size_t>(element) < needed)
            lent = nullptr;
    }
    LockLinkData();
    link->callerOut = lent;
    link->callerFormat = shape.format;
    link->callerSize = shape.size;
    link->callerCount = shape.count;
    UnlockLinkData();
}

namespace {

// The saved callbacks of the record that belong to the link's id, but for
// keep, belong to no link any more: a callback of a link closed before is
// never called for the next link in its slot.
void detachSavedCallbacks(const ConTblEntry* link, const ReLnkCallback* keep)
{
    const ReLnkEntry* r = link->relinkEntry;
    if (r == nullptr) return;
    for (ReLnkCallback* c = r->callbacks.load(std::memory_order_acquire); c != nullptr; c = c->next)
        if (c != keep && c->linkId.load() == link->linkId) c->linkId.store(-1);
}

} // namespace

void forgetClosedCallersBuffer(ConTblEntry* link)
{
    link->callerOut = nullptr;
    detachSavedCallbacks(link, nullptr);
}

void letGoOfCallersBuffer(ConTblEntry* link)
{
    if (LockLinkData() != 0) return;
    forgetClosedCallersBuffer(link);
    UnlockLinkData();
}

void enterRelinkedLink(ConTblEntry* link, const DTYPE* bitfieldOutput)
{
    if (bitfieldOutput != nullptr) {
        appendReLnkLst(link, bitfieldOutput->tag, bitfieldOutput->format, bitfieldOutput->elementCount,
                       kBitfieldMember);
        // The link receives the whole value in a buffer of its own; the
        // caller's takes the member.
        if (link->relinkEntry != nullptr) lendCallersBuffer(link, link->relinkEntry, bitfieldOutput);
    }
    if (link->relinkEntry != nullptr && link->callback != _relinkXrefCb && appendReLnkCb(link)) {
        link->callback = _relinkXrefCb;
        link->cbId = link->linkId;
        link->refForm = 0;
    }
}

// --- Delivery of relinked links in the caller's shape ---

namespace {

// Records a flush took out of the table: a callback running on another
// thread may still read its link's record, so they are freed with the
// client.
std::vector<ReLnkEntry*> gRetiredRecords;

void freeRecord(ReLnkEntry* r)
{
    for (ReLnkCallback* c = r->callbacks.load(); c != nullptr;) {
        ReLnkCallback* after = c->next;
        delete c;
        c = after;
    }
    delete r;
}

// Empties the table; its records are kept aside (retire) or freed.
void freeRecords(bool retire)
{
    std::lock_guard<std::mutex> lock(gReLnkWriteLock);
    for (std::atomic<ReLnkEntry*>& head : gReLnkTbl) {
        for (ReLnkEntry* r = head.exchange(nullptr); r != nullptr;) {
            ReLnkEntry* next = r->next;
            if (retire) gRetiredRecords.push_back(r);
            else freeRecord(r);
            r = next;
        }
    }
    if (!retire) {
        for (ReLnkEntry* r : gRetiredRecords) freeRecord(r);
        gRetiredRecords.clear();
    }
    gReLnkTblSize.store(0);
}

// Calls the saved callback of the link; false when there is none. A close
// clears the link's callback first and takes back the caller's buffer and
// the saved callbacks only later: a mapping in between found no buffer to
// write, and its caller would be told an answer that never reached it.
void callSavedCallback(const ConTblEntry* link, const ReLnkEntry* r, int code)
{
    if (link->callback.load() != _relinkXrefCb) return;
    for (ReLnkCallback* c = r->callbacks.load(std::memory_order_acquire); c != nullptr; c = c->next) {
        if (c->linkId != link->linkId) continue;
        if (c->callback == nullptr) return;
        c->inCallback.store(1);
        callLinkCallback(c->callback, c->refForm != 0, c->cbId, code, c->userData);
        c->inCallback.store(0);
        return;
    }
}

// The caller's buffer of the link, read under the data lock just before it
// is written: a link closed meanwhile, or whose call has ended, has none
// (its caller may have freed it).
void* callersBuffer(const ConTblEntry* link)
{
    return link->callback == _relinkXrefCb ? link->callerOut : nullptr;
}

// A STRING caller of a structure field: the field holds texts one after the
// other, each ended by a zero. The caller's slots point at them, up to an
// empty text, the end of what arrived, or one text per structure received.

void storeFieldStrings(ConTblEntry* link, const ReLnkEntry* r, int offset, int64_t available, int received)
{
    const int wanted = std::min(received, r->callerCount);
    if (wanted < 1 || offset >= available) return;
    std::vector<const char*> texts;
    texts.reserve(static_cast<size_t>(wanted));
    const char* data = static_cast<const char*>(link->dataOut);
    int64_t at = offset;
    while (static_cast<int>(texts.size()) < wanted && at < available) {
        const char* text = data + at;
        const size_t length = strnlen(text, static_cast<size_t>(available - at));
        if (length == 0 || at + static_cast<int64_t>(length) >= available) break;   // empty, or not ended
        texts.push_back(text);
        at += static_cast<int64_t>(length) + 1;
    }
    if (texts.empty()) return;
    DTYPE target{};
    target.elementCount = static_cast<int32_t>(texts.size());
    target.format = kosp::FMT_STRING;
    LockLinkData();
    // Read under the lock: a close or the end of the call takes it away.
    target.data = callersBuffer(link);
    if (target.data != nullptr) ++link->callerWrites;
    if (target.data != nullptr)
        PutValuesFromAny(&target, texts.data(), kosp::FMT_STRING, 0, static_cast<int>(sizeof(char*)),
                         static_cast<int>(texts.size()), 0);
    UnlockLinkData();
}

const char* formatName(int format)
{
    const char* name = GetFormatAsString(format);
    return name != nullptr ? name : "unknown";
}

} // namespace

void _relinkXrefCb(int lid, int code)
{
    ConTblEntry* e = lid >= 0 && lid < nConnectionTableEntries.load() ? linkEntry(lid) : nullptr;
    const ReLnkEntry* r = e != nullptr ? e->relinkEntry : nullptr;
    if (r == nullptr) return;
    switch (r->kind) {
    case kBitfieldMember: mapAndCallbackBitfield(e); break;
    case kSizeAndFormat: mapAndCallbackData(e, code); break;
    case kStructField:
        if (e->formatOut == kosp::FMT_STRUCT) mapAndCallbackStructField(e);
        break;
    default: break;
    }
}

namespace {

void mapData(ConTblEntry* link, bool tell)
{
    // Read once: a flush of the table clears it.
    ReLnkEntry* r = link != nullptr ? link->relinkEntry : nullptr;
    if (r == nullptr) return;
    if (link->dataOut != nullptr) {
        LockLinkData();
        // The caller's buffer holds callerSize elements of its format.
        const int format = link->callerFormat;
        const int count = format == kosp::FMT_DEFAULT ? link->callerSize
                                                      : std::min<int>(link->callerSize, static_cast<int>(link->sizeOut));
        void* caller = count > 0 ? callersBuffer(link) : nullptr;
        if (caller != nullptr) ++link->callerWrites;
        if (caller != nullptr && format == kosp::FMT_DEFAULT) {
            // A caller of the server's format: its bytes, as far as the
            // caller's room (its size in bytes) reaches.
            if (hasPlainElements(link->formatOut))
                copyLinkOutput(caller, link->callerSize, link->dataOut, link->outBufferSize, link->formatOut);
        } else if (caller != nullptr && format == link->formatOut) {
            if (link->callerSize != static_cast<int>(link->sizeOut)) {
                // A record that points to its body keeps the caller's
                // pointer and gets no more body than the caller's room.
                int64_t bytes = bufferBytes(link, link->formatOut, link->strTagOut, count);
                if (isAdjustableLengthFormat(link->formatOut)) {
                    // The caller's array holds its count of texts or records,
                    // which point into the link's buffer as a delivery's do.
                    const int64_t n = std::min<int64_t>(link->callerCount, std::max(link->numValues.load(), 0));
                    bytes = n * adjustableRecordSize(link->formatOut);
                }
                copyLinkOutput(caller, bytes, link->dataOut, bytes, link->formatOut);
            }
        } else if (caller != nullptr) {
            reformat(caller, format, link->dataOut, link->formatOut, count);
        }
        UnlockLinkData();
    }
    if (tell) callSavedCallback(link, r, link->linkStatus);
}

void mapStructField(ConTblEntry* link, bool tell)
{
    ReLnkEntry* r = link != nullptr ? link->relinkEntry : nullptr;
    if (r == nullptr || link->dataOut == nullptr) return;
    char tag[17];
    terminated(tag, link->strTagOut, sizeof link->strTagOut);
    char key[kServerKeyLength + 2];
    linkStructKey(key, sizeof key, link->context, link->expName);
    const StructListEntry* s = findstructEx(tag, key);
    if (s == nullptr) s = findstructEx(tag);
    if (s == nullptr || s->hostSize <= 0) return;
    const int received = s->wireSize > 0 ? std::max(link->numValues.load(), 0) : 0;
    if (!s->variableLength && r->prevSize != r->newSize && r->prevSize != received) return;
    char name[17];
    terminated(name, r->field, sizeof r->field);
    const StructField* f = s->fields;
    while (f != nullptr && strnicmp(f->name, name, 16) != 0) f = f->next;
    if (f == nullptr) return;
    // The received records lie in the link's buffer in host form; nothing
    // is read beyond what arrived or beyond the buffer.
    const int64_t available = std::min<int64_t>(static_cast<int64_t>(received) * s->hostSize, link->outBufferSize);
    const int element = GetFormatSize(f->format);
    if (r->prevFormat == kosp::FMT_STRING) {
        storeFieldStrings(link, r, f->hostOffset, available, received);
    } else if (element > 0) {
        int stride = s->hostSize;
        int64_t count = received;
        if (f->count > 1) {
            // A field that is an array: its elements of the one record.
            stride = element;
            count = f->count;
        }
        count = std::min<int64_t>(count, r->prevSize);
        if (f->hostOffset + element > available) count = 0;
        else count = std::min<int64_t>(count, (available - f->hostOffset - element) / stride + 1);
        if (count > 0) {
            DTYPE target{};
            target.elementCount = static_cast<int32_t>(count);
            target.format = static_cast<int16_t>(r->prevFormat);
            LockLinkData();
            target.data = callersBuffer(link);
            if (target.data != nullptr) ++link->callerWrites;
            if (target.data != nullptr)
                PutValuesFromAny(&target, static_cast<const char*>(link->dataOut) + f->hostOffset, f->format, 1,
                                 stride, static_cast<int>(count), 0);
            UnlockLinkData();
        }
    }
    if (tell) callSavedCallback(link, r, link->linkStatus);
}

void mapBitfield(ConTblEntry* link, bool tell)
{
    ReLnkEntry* r = link != nullptr ? link->relinkEntry : nullptr;
    if (r == nullptr || link->dataOut == nullptr || link->strTagOut[0] == 0) return;
    if (link->numValues != r->newSize) return;
    char key[kServerKeyLength + 2];
    linkStructKey(key, sizeof key, link->context, link->expName);
    if (std::strcmp(key, "/LOCALHOST/ZUQ") == 0) std::strcpy(key, "thisfec");
    char tag[17];
    terminated(tag, r->tag, sizeof r->tag);
    char member[17];
    terminated(member, r->field, sizeof r->field);
    // Read once: a re-attach of another link of the record completes them.
    const int newFormat = r->newFormat.load();
    const int prevFormat = r->prevFormat.load();
    int width;
    switch (newFormat) {
    case kosp::FMT_INT16: case kosp::FMT_BITFIELD16: case kosp::FMT_UINT16: width = 2; break;
    case kosp::FMT_BYTE: case kosp::FMT_BITFIELD8: width = 1; break;
    case kosp::FMT_INT32: case kosp::FMT_BITFIELD32: case kosp::FMT_UINT32: width = 4; break;
    default: width = 0; break;
    }
    const BitFieldListEntry* b = tag[0] != 0 ? findBitField(key, tag) : nullptr;
    const BitFieldMember* m = nullptr;
    int failure = 0;
    if (b == nullptr) {
        failure = -62;
    } else if (member[0] == 0) {
        failure = -20;
    } else {
        for (m = b->members.load(); m != nullptr && strnicmp(m->name, member, 16) != 0;) m = m->next;
        if (m == nullptr) failure = -136;
    }
    const int count = static_cast<int>(
        std::min<int64_t>({static_cast<int64_t>(link->numValues),
                           width > 0 ? static_cast<int64_t>(link->outBufferSize / width) : 0,
                           static_cast<int64_t>(std::max(r->prevSize.load(), 0))}));
    // The members are cut out of the whole values into memory of this call
    // and copied into the caller's buffer: the link's buffer keeps what
    // arrived, so that a second delivery of it maps the same values.
    std::vector<unsigned char> members(static_cast<size_t>(std::max(count, 0)) * static_cast<size_t>(width));
    LockLinkData();
    const auto* data = static_cast<const unsigned char*>(link->dataOut);
    for (int i = 0; i < count; ++i) {
        uint32_t element = 0;
        std::memcpy(&element, data + static_cast<size_t>(i) * width, static_cast<size_t>(width));
        const uint32_t value = failure != 0 ? static_cast<uint32_t>(failure) : (element & m->mask) >> m->shift;
        std::memcpy(members.data() + static_cast<size_t>(i) * width, &value, static_cast<size_t>(width));
    }
    void* caller = count > 0 ? callersBuffer(link) : nullptr;
    if (caller != nullptr) ++link->callerWrites;
    if (caller != nullptr) {
        if (GetFormatSize(prevFormat) == width) std::memcpy(caller, members.data(), members.size());
        else reformat(caller, prevFormat, members.data(), GetIntegerFormat(newFormat), count);
    }
    UnlockLinkData();
    if (tell) callSavedCallback(link, r, link->linkStatus);
}

} // namespace

namespace {

// A caller's own shape is known for a link relinked to another size or
// format; a caller of the server's format reads the record's.
bool hasOwnShape(const ConTblEntry* link, const ReLnkEntry* r)
{
    return r->kind == kSizeAndFormat && link->callerFormat != 0 && link->callerFormat != kosp::FMT_DEFAULT;
}

} // namespace

int callersFormat(const ConTblEntry* link)
{
    // Read once: a flush may clear it.
    const ReLnkEntry* r = link->relinkEntry;
    if (r == nullptr) return link->formatOut;
    return hasOwnShape(link, r) ? link->callerFormat : r->prevFormat.load();
}

int callersSize(const ConTblEntry* link)
{
    const ReLnkEntry* r = link->relinkEntry;
    if (r == nullptr) return link->numValues.load();
    return hasOwnShape(link, r) ? link->callerSize : r->prevSize.load();
}

int mapAndCallbackData(ConTblEntry* link, int code)
{
    (void)code;
    mapData(link, true);
    return 0;
}

void mapAndCallbackStructField(ConTblEntry* link) { mapStructField(link, true); }

void mapAndCallbackBitfield(ConTblEntry* link) { mapBitfield(link, true); }

void mapIntoCallersBuffer(ConTblEntry* link)
{
    const ReLnkEntry* r = link->relinkEntry;
    if (r == nullptr) return;
    switch (r->kind) {
    case kBitfieldMember: mapBitfield(link, false); break;
    case kSizeAndFormat: mapData(link, false); break;
    case kStructField:
        if (link->formatOut == kosp::FMT_STRUCT) mapStructField(link, false);
        break;
    default: break;
    }
}

namespace {

// Saves callback with the link's callback id, user data and reference form
// in the link's record for the link (see appendReLnkCb).
bool saveCallback(ConTblEntry* link, LinkCallback callback)
{
    ReLnkEntry* r = link->relinkEntry;
    std::lock_guard<std::mutex> lock(gReLnkWriteLock);
    for (ReLnkCallback* c = r->callbacks.load(); c != nullptr; c = c->next) {
        if (c->callback == callback && c->cbId == link->cbId && c->userData == link->userData &&
            c->refForm == link->refForm) {
            c->linkId = link->linkId;
            detachSavedCallbacks(link, c);
            return true;
        }
    }
    auto* c = new (std::nothrow) ReLnkCallback{};
    if (c == nullptr) return false;
    c->callback = callback;
    c->cbId = link->cbId;
    c->userData = link->userData;
    c->refForm = link->refForm;
    c->linkId = link->linkId;
    detachSavedCallbacks(link, nullptr);
    c->next = r->callbacks.load();
    r->callbacks.store(c, std::memory_order_release);
    return true;
}

} // namespace

bool appendReLnkCb(ConTblEntry* link)
{
    if (link == nullptr || link->callback == _relinkXrefCb || link->relinkEntry == nullptr) return false;
    return saveCallback(link, link->callback);
}

LinkCallback relinkedCallback(ConTblEntry* link, LinkCallback callback)
{
    if (link->relinkEntry == nullptr || callback == nullptr || callback == _relinkXrefCb ||
        !saveCallback(link, callback))
        return callback;
    link->cbId = link->linkId;
    link->refForm = 0;
    return _relinkXrefCb;
}

ReLnkEntry* getReLnkLstItem(const char* context, const char* server, const char* device, const char* property,
                            int size, int format)
{
    if (gReLnkTblSize.load() == 0) return nullptr;
    char key[200];
    makeLinkKey(key, context, server, device, property);
    for (ReLnkEntry* r = gReLnkTbl[ElfHash(key) % kReLnkBuckets].load(std::memory_order_acquire); r != nullptr;
         r = r->next) {
        if (strnicmp(r->key, key, sizeof r->key) != 0) continue;
        if (r->kind == kSizeAndFormat && r->newSize == size && r->newFormat == format) continue;
        if (r->kind == kSizeAndFormat && r->prevSize == size && r->prevFormat == format) return r;
        if (r->newSize == size) return r;
    }
    return nullptr;
}

namespace {

// A long device name keeps its rest apart from its first part: two names
// that share the first part are the same device only when the rests agree.
bool sameDevice(const ConTblEntry* a, const ConTblEntry* b)
{
    if (strnicmp(a->devName, b->devName, 64) != 0) return false;
    if (a->devNameExt == nullptr || b->devNameExt == nullptr) return a->devNameExt == b->devNameExt;
    return a->devNameExtSize == b->devNameExtSize &&
           strnicmp(a->devNameExt, b->devNameExt, a->devNameExtSize) == 0;
}

} // namespace

ConTblEntry* getReLnkParent(const ConTblEntry* link)
{
    if (link == nullptr) return nullptr;
    for (const std::atomic<ReLnkEntry*>& head : gReLnkTbl) {
        for (const ReLnkEntry* r = head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
            for (const ReLnkCallback* c = r->callbacks.load(); c != nullptr; c = c->next) {
                if (c->linkId == link->linkId) continue;
                ConTblEntry* p = linkEntry(c->linkId);
                if (p == nullptr || p == link || p->parentLink != 0) continue;
                // A closed link and an answered call send no more requests:
                // a link bound to them would wait for data that never come.
                const int mode = p->mode.load() & 7;
                if (mode == kModeCancel || (mode == kModeSingle && p->notified)) continue;
                if (strnicmp(p->context, link->context, 32) != 0 || strnicmp(p->expName, link->expName, 32) != 0 ||
                    !sameDevice(p, link) || strnicmp(p->prpName, link->prpName, 64) != 0)
                    continue;
                if (std::memcmp(p->strTagOut, link->strTagOut, 16) != 0 || p->sizeOut != link->sizeOut ||
                    p->formatOut != link->formatOut || p->sizeIn != link->sizeIn)
                    continue;
                if (link->sizeIn != 0) {
                    // The inputs as they went on the wire, whole: a format's
                    // header or a record's rest tells requests apart as well.
                    if (p->formatIn != link->formatIn || p->inputBytes != link->inputBytes) continue;
                    const size_t bytes = link->inputBytes;
                    if (bytes > 0 && (p->dataIn == nullptr || link->dataIn == nullptr ||
                                      std::memcmp(p->dataIn, link->dataIn, bytes) != 0))
                        continue;
                }
                return p;
            }
        }
    }
    return nullptr;
}

void dumpRelinkTable()
{
    for (const std::atomic<ReLnkEntry*>& head : gReLnkTbl) {
        for (const ReLnkEntry* r = head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
            char text[128];
            if (r->tag[0] != 0)
                std::snprintf(text, sizeof text,
                              r->kind == kStructField ? "field %.16s to structure %.16s" : "field %.16s to bitfield %.16s",
                              r->field, r->tag);
            else
                std::snprintf(text, sizeof text, "%d %s(s) to %d %s(s)", r->prevSize.load(), formatName(r->prevFormat),
                              r->newSize.load(), formatName(r->newFormat));
            ttyoutput("%.96s relinks %s", r->key, text);
        }
    }
}

void flushReLnkLst()
{
    // Records are entered under the table's lock, and links mapped under
    // the data lock: the flush takes both. The records are kept aside until
    // the client is freed: an open link keeps its own, and goes on mapping
    // into its caller's buffer and calling its caller (without it, its
    // callback would call no one); new links learn the server's shape anew.
    const bool tableLocked = WaitForMutex(hLinkTblMutex, 3 * gSystemTick) == 0;
    // At exit the data lock may be closed already: give back only a lock held.
    const bool dataLocked = LockLinkData() == 0;
    for (int i = 1; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e != nullptr && (e->mode.load() & 7) == 0) {
            e->relinkEntry = nullptr;
            e->callerOut = nullptr;
        }
    }
    if (dataLocked) UnlockLinkData();
    // Not under the data lock: a relink enters its record and then takes
    // the data lock to set its link's callback.
    freeRecords(true);
    if (tableLocked) ReleaseSystemMutex(hLinkTblMutex);
}

namespace kosp::client::detail {

void freeReLnkTbl()
{
    freeRecords(false);
    std::lock_guard<std::mutex> orphans(gOrphanLock);
    for (void* p : gOrphanedBuffers) free(p);
    gOrphanedBuffers.clear();
}

bool reclaimOrphan(void* buffer)
{
    std::lock_guard<std::mutex> orphans(gOrphanLock);
    const auto it = std::find(gOrphanedBuffers.begin(), gOrphanedBuffers.end(), buffer);
    if (it == gOrphanedBuffers.end()) return false;
    gOrphanedBuffers.erase(it);
    return true;
}

} // namespace kosp::client::detail
