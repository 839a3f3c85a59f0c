/*
 * Converts link data between the caller's host records and the flat bytes that travel on the wire,
 * and works out how much room either side needs. On the way out, adjustable-length inputs are
 * first flattened into one buffer, then linkInputSize gives the byte count that cpyInputDataBytes
 * needs to build the wire copy. On the way in, prepIncomingData takes the link data mutex and
 * picks one deliver function by the link's format, while placeIncomingBytes and finishPlacedBytes
 * do the same job block by block for plain data. Formats whose records hold pointers have them
 * aimed at the link's varBuffer, the caller's own body buffer, or a body allocated behind the
 * record. Adjustable-length formats count bytes in their size fields and keep the record count as
 * decimal text in the tag.
 */
#include "kosp/client/link_formats.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/swap.h"
#include "kosp/runtime/system_structs.h"

using namespace kosp;

namespace {

// On the wire the values start at this offset; in the host record the pointer to the values sits
// at the same offset.
constexpr int kMdaHeader = 376;

// A tag field as a terminated text.
struct Tag {
    // One byte more than a full field, zeroed, so that a field using all 16 characters still ends
    // in a terminator.
    char text[17] = {};
    explicit Tag(const char* field)
    {
        // The field may lack a terminator, so the length search stops at 16 bytes. A null field
        // leaves the text empty.
        if (field != nullptr) std::memcpy(text, field, strnlen(field, 16));
    }
};

bool isTextFormat(int format) { return format == FMT_STRING || format == FMT_KEYVALUE; }

// A format whose record holds a header, a body size and a body pointer.
bool hasBodyPointer(int format) { return format == FMT_IMAGE || format == FMT_GSPECTRUM; }

// Falls back to the wire size when no host size is recorded, which treats both layouts as equally
// large.
int64_t structHostSize(const StructListEntry* s) { return s->hostSize > 0 ? s->hostSize : s->wireSize; }

// Goes through memcpy because the offsets read here come from packed data and need not be aligned
// for an int32.
int32_t loadI32(const char* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeI32(char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

// The pointer a record holds at offset; null when it cannot be an address.
char* plausiblePointer(const void* record, int offset)
{
    void* p;
    std::memcpy(&p, static_cast<const char*>(record) + offset, sizeof p);
    // Anything up to 4096 counts as no pointer, so a null or a small integer left in the record is
    // not followed.
    return reinterpret_cast<uintptr_t>(p) > 4096 ? static_cast<char*>(p) : nullptr;
}

// Packs count records of a structure with variable members: the fixed parts
// one after another, the bodies behind them. The bytes used, -25 when room
// is too small, or another negated code.
int64_t packVariableRecords(const StructListEntry* s, const void* host, int count, char* wire, int64_t room)
{
    // _structSwap takes the room as an int, so a larger room is cut to what an int can hold.
    if (room > INT32_MAX) room = INT32_MAX;
    const int64_t fixed = static_cast<int64_t>(count) * s->wireSize;
    if (fixed > room) return -25;
    // The running offset of the bodies, handed to _structSwap by address and shared by the
    // records. With 3 records of 40 wire bytes the fixed parts fill 0 to 119 and the first body
    // goes to offset 120. Its final value is the total number of bytes used.
    int32_t body = static_cast<int32_t>(fixed);
    for (int i = 0; i < count; ++i) {
        const int r = _structSwap(s->fields, wire, static_cast<int>(room), i * s->wireSize, &body,
                                  const_cast<char*>(static_cast<const char*>(host)) + i * structHostSize(s), 1);
        // The negated code passes through unchanged: fixStructExtendedSpace takes -25 as a request
        // for a larger buffer and any other code as final.
        if (r < 0) return r;
    }
    return body;
}

// The wire bytes of count records of a structure with variable members, or
// a negated code; a structure that does not convert is logged.
int64_t fixStructExtendedSpace(const StructListEntry* s, const void* host, int count)
{
    // The size is found by trial: the records are packed into a scratch buffer that is then thrown
    // away. The room starts 4096 bytes above the fixed parts and doubles up to 64 MiB; beyond that
    // the answer is -25.
    int64_t room = static_cast<int64_t>(count) * s->wireSize + 4096;
    for (; room <= (int64_t{1} << 26); room *= 2) {
        char* trial = static_cast<char*>(malloc(static_cast<size_t>(room)));
        if (trial == nullptr) return -51;
        const int64_t used = packVariableRecords(s, host, count, trial, room);
        free(trial);
        if (used == -25) continue;
        if (used < 0) feclog("fixStructExtendedSpace: structure %.16s -> %.32s", s->tag, cc2str(103));
        return used;
    }
    return -25;
}

// The link's buffer of variable-length data, at least bytes long (made
// anew, zeroed, when too small; its readers never go past the bytes copied
// in).
char* linkVarBuffer(ConTblEntry* e, int64_t bytes)
{
    // The buffer grows but does not shrink, and its old content is not carried over. Making it
    // anew invalidates pointers that earlier deliveries stored in the caller's records, so fetch
    // it before storing new ones. On failed allocation the size is set to 0 to match the null
    // pointer.
    if (e->varBuffer == nullptr || e->varBufferSize < bytes) {
        free(e->varBuffer);
        e->varBuffer = static_cast<char*>(calloc(1, static_cast<size_t>(bytes)));
        e->varBufferSize = e->varBuffer != nullptr ? static_cast<uint32_t>(bytes) : 0;
    }
    return e->varBuffer;
}

// Structures: wire records converted into the caller's records.
int deliverStruct(void* dst, const char* src, int capacity, int length, ConTblEntry* link, const StructListEntry* s,
                  const char* key)
{
    const int64_t host = structHostSize(s);
    int64_t n = s->wireSize > 0 ? length / s->wireSize : 0;
    // The count is limited both by what arrived and by what fits. With 40 wire bytes and 48 host
    // bytes per record, 100 bytes received give 2 records and a 96-byte buffer holds 2; a partial
    // record at the end is dropped.
    n = std::min<int64_t>(n, capacity / host);
    int converted = 0;
    if (n > 0) {
        char* wire = const_cast<char*>(src);
        if (s->variableLength) {
            // The members point into the wire bytes: they are kept in the
            // link's buffer until the next arrival.
            if (link == nullptr || (wire = linkVarBuffer(link, length + 1)) == nullptr) return 0;
            std::memcpy(wire, src, static_cast<size_t>(length));
        }
        const Tag tag(s->tag);
        // The 0 asks for the direction from wire to host; cpyInputDataBytes passes 1 for the
        // opposite one.
        converted = _taggedStructSwap(tag.text, key, wire, length, dst, 0, static_cast<int>(n), static_cast<int>(host));
        if (converted < 0) {
            if (kospDebug.load()) dbglog("structure %.16s: %.32s", tag.text, cc2str(-converted));
            // A failed conversion counts as no values delivered; the code itself goes no further
            // than the debug log.
            converted = 0;
        }
    }
    return static_cast<int>(std::min<int64_t>(converted, n));
}

// STRING and KEYVALUE: one pointer per text of the data.
int deliverTexts(void* dst, const char* data, int length, int64_t wanted)
{
    // For the 7 bytes "ab", terminator, "cde", terminator, the positions are 0, 3 and 7, so two
    // pointers are stored. The pointers refer into data, which therefore has to outlive the
    // caller's use of them; prepIncomingData passes the link's varBuffer.
    int n = 0;
    for (int at = 0; at < length && n < wanted; ++n) {
        const char* text = data + at;
        std::memcpy(static_cast<char*>(dst) + n * sizeof(char*), &text, sizeof text);
        // The search is bounded by the bytes left, so a last text without a terminator moves the
        // position past the end and stops the loop.
        at += static_cast<int>(strnlen(text, static_cast<size_t>(length - at))) + 1;
    }
    return n;
}

// ASPECTRUM and AIMAGE: a table of entries (header, data offset, length)
// at the front of the data; each entry becomes one record of the caller's
// whose body pointer points at its data.
int deliverRecords(void* dst, const char* data, int length, int64_t wanted, int format)
{
    const int header = GetFormatHeaderSize(format);
    // The 8 extra bytes are two int32 values, the offset of the body from the start of data and
    // its length in bytes, as remapAdjustableInputData writes them.
    const int entry = header + 8;
    const int64_t record = GetFormatTypeSize(format);
    if (length < entry) return 0;
    // The first body follows the table directly, so the first entry's offset is also the size of
    // the table. With a 64-byte header an entry takes 72 bytes, and a first offset of 216 means 3
    // entries.
    const int64_t tableEntries = std::max<int64_t>(1, loadI32(data + header) / entry);
    // The table's own claim is not enough: the count is also held to what the caller wants and to
    // the entries that the received bytes can contain.
    const int64_t entries = std::min({tableEntries, wanted, static_cast<int64_t>(length / entry)});
    int n = 0;
    for (; n < entries; ++n) {
        const char* at = data + static_cast<int64_t>(n) * entry;
        const int32_t offset = loadI32(at + header);
        const int32_t bytes = loadI32(at + header + 4);
        // The length is compared with length - offset, because offset + bytes could overflow an
        // int32. The first entry that reaches outside the data ends the loop; the records before
        // it stay delivered.
        if (offset < 0 || bytes < 0 || offset > length || bytes > length - offset) break;
        char* out = static_cast<char*>(dst) + n * record;
        std::memcpy(out, at, static_cast<size_t>(header));
        // The record's size field counts elements while the entry counts bytes, so a 400-byte
        // ASPECTRUM body becomes 100.
        storeI32(out + header, format == FMT_ASPECTRUM ? bytes / 4 : bytes);
        const char* body = data + offset;
        std::memcpy(GetFormatBodyPtrAddr(out, format), &body, sizeof body);
    }
    return n;
}

// History data: records of the format the tag names, each behind a 16-byte
// head.
int deliverHistory(void* dst, const char* src, int capacity, int length, const char* tagField)
{
    const Tag tag(tagField);
    const int carried = ftoi(tag.text);
    char* out = static_cast<char*>(dst);
    // The converted records keep their wire size, so one limit serves for reading src and writing
    // dst.
    const int limit = std::min(capacity, length);
    int n = 0;
    if (carried == FMT_IMAGE) {
        // Frames of 204 bytes and the length found 200 bytes into each.
        for (int at = 0; at + 204 <= limit; ++n) {
            const int32_t frame = loadI32(src + at + 200);
            // A frame cut off by the end of the data is not delivered. The loop condition has
            // already ensured that limit - at - 204 is not negative, so the comparison cannot
            // overflow.
            if (frame < 0 || frame > limit - at - 204) {
                if (kospDebug.load()) dbglog("invalid image frame save in history call!");
                break;
            }
            cfHistorySwap(tag.text, src + at, out + at, 0, 204 + frame);
            at += 204 + frame;
        }
        return n;
    }
    if (isTextFormat(carried)) {
        for (int at = 0; at + 16 < limit; ++n) {
            const char* text = src + at + 16;
            const size_t room = static_cast<size_t>(limit - at - 16);
            const size_t textLength = strnlen(text, room);
            if (textLength == room) break;   // no terminator inside the data
            // The head, the text and its terminator: the text "abc" makes a record of 20 bytes,
            // and the next head starts right behind it.
            const int whole = 16 + static_cast<int>(textLength) + 1;
            cfHistorySwap(tag.text, src + at, out + at, 0, whole);
            at += whole;
        }
        return n;
    }
    // The remaining formats have elements of one size, so a single call converts the whole run.
    if (cfHistorySwap(tag.text, src, out, 0, limit) != 0) return 0;
    const int carriedSize = getCarriedFormatSize(tag.text);
    // With 8-byte values a record takes 24 bytes, so 240 bytes hold 10 records. A negative size
    // means the tag names no usable format and gives 0.
    return carriedSize >= 0 ? limit / (carriedSize + 16) : 0;
}

// MDA: the header converted into the caller's record, the values into the
// body that the record points to.
int deliverMda(void* dst, const char* src, int capacity, int length, const char* tagField)
{
    const int header = std::min(length, kMdaHeader);
    // An incomplete header, or one without a registered structure to convert by, is copied as it
    // came.
    if (MDAHeaderStruct != nullptr && header == kMdaHeader)
        _structSwap(MDAHeaderStruct, const_cast<char*>(src), kMdaHeader, 0, nullptr, dst, 0);
    else
        std::memcpy(dst, src, static_cast<size_t>(header));
    const int body = length - header;
    // The pointer is not part of the wire header; it must already stand in the record, put there
    // by the caller, by allocLinkOutput or by prepIncomingData.
    char* target = plausiblePointer(dst, kMdaHeader);
    // The copy stops at the end of the room, which counts header and values together.
    if (body > 0 && target != nullptr)
        std::memcpy(target, src + kMdaHeader, static_cast<size_t>(std::min(body, std::max(0, capacity - kMdaHeader))));
    const Tag tag(tagField);
    const int element = std::max(1, getCarriedFormatSize(tag.text));
    return std::max(0, body) / element;
}

// IMAGE and GSPECTRUM: the header into the caller's record, the body into
// the buffer it points to, as far as the record's body size reaches.
int deliverBody(void* dst, const char* src, int length, int format)
{
    const int header = GetFormatHeaderSize(format);
    const int element = GetFormatSize(format);
    std::memcpy(dst, src, static_cast<size_t>(std::min(length, header)));
    const int body = length - header;
    if (body <= 0) return 0;
    // The place of the pointer depends on the format, so it is derived as a distance from the
    // record's start.
    const auto pointerAt = static_cast<int>(reinterpret_cast<char*>(GetFormatBodyPtrAddr(dst, format)) - static_cast<char*>(dst));
    if (char* target = plausiblePointer(dst, pointerAt)) {
        // The body size lies behind the header copied above, so it still holds what the record's
        // owner set. It counts elements: 500 elements of 4 bytes let at most 2000 bytes through.
        const int64_t room = static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(dst, format))) * element;
        std::memcpy(target, src + header, static_cast<size_t>(std::min<int64_t>(body, room)));
    }
    return body / element;
}

// Plain data: at most capacity bytes, the rest of the room zeroed.
int deliverBytes(void* dst, const char* src, int capacity, int length, int format)
{
    const int copied = std::min(length, capacity);
    std::memcpy(dst, src, static_cast<size_t>(copied));
    if (copied < capacity) std::memset(static_cast<char*>(dst) + copied, 0, static_cast<size_t>(capacity - copied));
    // Counts what was copied rather than what arrived. With a 64-byte header and 4-byte elements,
    // 464 copied bytes are 100 values; fewer bytes than the header give 0.
    return std::max(0, (copied - GetFormatHeaderSize(format)) / GetFormatSize(format));
}

} // namespace

// Reads the leading decimal number of a tag, so "12" gives 12. A tag without digits, or with zero
// or a negative number, gives 0, which callers take as no count.
int64_t taggedCount(const char* tag)
{
    const Tag t(tag);
    char* end = nullptr;
    const long n = std::strtol(t.text, &end, 10);
    return end != t.text && n > 0 ? n : 0;
}

// Text formats deliver one pointer per text, so the caller's room is counted in pointers and not
// in characters.
int64_t adjustableRecordSize(int format)
{
    return isTextFormat(format) ? static_cast<int64_t>(sizeof(char*)) : GetFormatTypeSize(format);
}

void linkStructKey(char* key, int keySize, const char* context, const char* server)
{
    // "/context/server", cut to the key's size; built by hand, as every
    // link asks for it.
    if (keySize <= 0) return;
    // One byte is kept back for the terminator, and the position never passes this room, so the
    // subtraction below cannot wrap.
    const size_t room = static_cast<size_t>(keySize) - 1;
    size_t at = 0;
    // Neither field has to be terminated, so each is read for at most 32 characters. The longest
    // key takes 67 bytes with its terminator, which fits the 68-byte buffers used here; context
    // "CTX" and server "SRV" give "/CTX/SRV".
    for (const auto& [text, width] : {std::pair{context, strnlen(context, 32)}, std::pair{server, strnlen(server, 32)}}) {
        if (at < room) key[at++] = '/';
        const size_t n = std::min(width, room - at);
        std::memcpy(key + at, text, n);
        at += n;
    }
    key[at] = 0;
}

const StructListEntry* linkStruct(const char* tag, const char* key)
{
    const Tag t(tag);
    // Without a tag there is nothing to look up, and callers then treat the data like any other
    // format.
    if (t.text[0] == 0) return nullptr;
    return findstructEx(t.text, key);
}

namespace {

// Computes the bytes to hold the data, the size as the link counts it, and an error code that is 0
// on success. The second figure is in bytes for structures, HISTORY and adjustable lengths, and in
// elements otherwise. A null, empty or FMT_NULL descriptor is no error and gives zeros.
LinkDataSize sizeOf(const DTYPE* d, const char* key, bool output)
{
    if (d == nullptr || d->elementCount <= 0 || d->format == FMT_NULL) return {0, 0, 0};
    const int64_t count = d->elementCount;
    const int format = d->format;
    const int element = GetFormatSize(format);
    if (element < 0) return {0, 0, 2};
    if (format == FMT_STRUCT) {
        initControlStructs();
        // A tag that finds no structure falls through to the plain element sizes at the end.
        if (const StructListEntry* s = linkStruct(d->tag, key)) {
            const int64_t wire = count * s->wireSize;
            // An output needs room for host records although fewer or more bytes travel: 10
            // records of 48 host and 40 wire bytes give 480 and 400.
            if (output) return {count * structHostSize(s), wire, 0};
            if (!s->variableLength) return {wire, wire, 0};
            // The size of the variable members is known only from the data itself, so the input is
            // packed once here to measure it and again in cpyInputDataBytes.
            const int64_t bytes = fixStructExtendedSpace(s, d->data, static_cast<int>(count));
            if (bytes < 0) return {0, 0, bytes == -51 ? 51 : 103};
            return {bytes, bytes, 0};
        }
    }
    if (format == FMT_HISTORY || format == FMT_MDA) {
        const Tag tag(d->tag);
        const int carried = getCarriedFormatSize(tag.text);
        if (carried < 0) return {0, 0, -carried};
        // Each value travels behind its 16-byte head, so 10 values of 8 bytes take 240 bytes.
        if (format == FMT_HISTORY) return {count * (carried + 16), count * (carried + 16), 0};
        return {count * carried + kMdaHeader, count, 0};
    }
    // By now elementCount is already in bytes, as remapAdjustableInputData and
    // adjustableOutputDescriptor leave it.
    if (isAdjustableLengthFormat(format)) return {count, count, 0};
    return {GetFormatHeaderSize(format) + count * element, count, 0};
}

} // namespace

LinkDataSize linkInputSize(const DTYPE* input, const char* key) { return sizeOf(input, key, false); }
LinkDataSize linkOutputSize(const DTYPE* output, const char* key) { return sizeOf(output, key, true); }

// Returns a new buffer that the caller must free, or null with 51 for no memory or 103 for a
// failed conversion. The byte count has to be the one that linkInputSize gave for the same
// descriptor and key, because the copies below rely on it.
char* cpyInputDataBytes(const DTYPE* in, int64_t bytes, const char* key, int* code)
{
    *code = 0;
    // At least one byte is asked for, so that null can only mean a failed allocation. The zeroing
    // matters where a body turns out shorter than the room.
    char* wire = static_cast<char*>(calloc(1, static_cast<size_t>(std::max<int64_t>(bytes, 1))));
    if (wire == nullptr) {
        *code = 51;
        return nullptr;
    }
    const int format = in->format;
    const auto* data = static_cast<const char*>(in->data);
    const StructListEntry* s = format == FMT_STRUCT ? linkStruct(in->tag, key) : nullptr;
    int rc = 0;
    if (s != nullptr && s->variableLength) {
        rc = packVariableRecords(s, data, in->elementCount, wire, bytes) < 0 ? -1 : 0;
    } else if (s != nullptr) {
        const Tag tag(in->tag);
        rc = _taggedStructSwap(tag.text, key, wire, static_cast<int>(bytes), const_cast<char*>(data), 1,
                               in->elementCount, static_cast<int>(structHostSize(s)));
    } else if (format == FMT_MDA) {
        std::memcpy(wire, data, kMdaHeader);
        // Without a usable pointer the values stay zero and the header still goes out.
        if (const char* values = plausiblePointer(data, kMdaHeader))
            std::memcpy(wire + kMdaHeader, values, static_cast<size_t>(bytes - kMdaHeader));
    } else if (hasBodyPointer(format)) {
        const int header = GetFormatHeaderSize(format);
        std::memcpy(wire, data, static_cast<size_t>(header));
        const int element = GetFormatSize(format);
        const int64_t given = static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(data, format))) * element;
        const char* body = static_cast<const char*>(GetFormatBodyPtr(data, format));
        // Limited by the record's body size and by the wire room; whatever the body does not fill
        // stays zero.
        if (body != nullptr) std::memcpy(wire + header, body, static_cast<size_t>(std::min(given, bytes - header)));
    } else {
        std::memcpy(wire, data, static_cast<size_t>(bytes));
    }
    if (rc < 0) {
        free(wire);
        *code = 103;
        return nullptr;
    }
    return wire;
}

// Flattens an array of texts or records into one block of bytes and returns a descriptor for it,
// leaving the input as it was. The descriptor belongs to the thread and is overwritten by that
// thread's next call, so copy it if it must last. Its data is a new buffer for the caller to free.
// Returns null when the total exceeds an int32 or memory runs out.
DTYPE* remapAdjustableInputData(DTYPE* input)
{
    static thread_local DTYPE flat;
    const int format = input->format;
    const int count = std::max(0, input->elementCount);
    const auto* records = static_cast<const char*>(input->data);
    int64_t bytes = 0;
    int used = 0;   // elements flattened
    if (isTextFormat(format)) {
        for (; used < count; ++used) {
            const char* text;
            std::memcpy(&text, records + used * sizeof(char*), sizeof text);
            // A null pointer ends the list; texts behind it are neither counted nor copied.
            if (text == nullptr) break;
            bytes += static_cast<int64_t>(std::strlen(text)) + 1;
        }
    } else {
        const int64_t record = GetFormatTypeSize(format);
        const int header = GetFormatHeaderSize(format);
        const int element = GetFormatSize(format);
        bytes = static_cast<int64_t>(count) * (header + 8);
        for (int i = 0; i < count; ++i) {
            const char* r = records + i * record;
            if (GetFormatBodyPtr(r, format) != nullptr)
                bytes += static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(r, format))) * element;
        }
        used = count;
    }
    // Both elementCount and the offsets in the table are int32, so this check must come before
    // either is computed from the total.
    if (bytes > INT32_MAX) return nullptr;
    char* buffer = static_cast<char*>(calloc(1, static_cast<size_t>(std::max<int64_t>(bytes, 1))));
    if (buffer == nullptr) return nullptr;
    if (isTextFormat(format)) {
        char* at = buffer;
        for (int i = 0; i < used; ++i) {
            const char* text;
            std::memcpy(&text, records + i * sizeof(char*), sizeof text);
            // The terminator is copied too, as it is what separates the texts when deliverTexts
            // walks them.
            const size_t n = std::strlen(text) + 1;
            std::memcpy(at, text, n);
            at += n;
        }
    } else {
        const int64_t record = GetFormatTypeSize(format);
        const int header = GetFormatHeaderSize(format);
        const int element = GetFormatSize(format);
        // Bodies start right behind the table. Two records with 64-byte headers and bodies of 100
        // and 40 bytes have a table of 144 bytes, offsets 144 and 244, and 284 bytes in all.
        int32_t offset = count * (header + 8);
        for (int i = 0; i < count; ++i) {
            const char* r = records + i * record;
            char* block = buffer + static_cast<int64_t>(i) * (header + 8);
            const char* body = static_cast<const char*>(GetFormatBodyPtr(r, format));
            const int32_t length = body != nullptr ? std::max(0, GetFormatBodyBufferSize(r, format)) * element : 0;
            std::memcpy(block, r, static_cast<size_t>(header));
            storeI32(block + header, offset);
            storeI32(block + header + 4, length);
            if (length > 0) std::memcpy(buffer + offset, body, static_cast<size_t>(length));
            offset += length;
        }
    }
    flat = *input;
    flat.data = buffer;
    // The count changes its unit from records to bytes here; the record count moves into the tag,
    // where taggedCount can read it.
    flat.elementCount = static_cast<int32_t>(bytes);
    std::memset(flat.tag, 0, sizeof flat.tag);
    std::snprintf(flat.tag, sizeof flat.tag, "%d", input->elementCount);
    return &flat;
}

DTYPE adjustableOutputDescriptor(const DTYPE& output)
{
    DTYPE copy = output;
    const int format = output.format;
    // The lengths to come are unknown, so a standard body is assumed for each record. 10 records
    // with 1-byte elements, a 64-byte header and a standard capacity of 1000 reserve 10 * 1072 =
    // 10720 bytes.
    const int64_t room = static_cast<int64_t>(std::max(0, output.elementCount)) * GetFormatSize(format) *
                         (GetFormatHeaderSize(format) + GetFormatStandardCapacity(format) + 8);
    copy.elementCount = static_cast<int32_t>(std::min<int64_t>(room, INT32_MAX));
    std::memset(copy.tag, 0, sizeof copy.tag);
    std::snprintf(copy.tag, sizeof copy.tag, "%d", output.elementCount);
    return copy;
}

int64_t descriptorRoom(const DTYPE* d, const char* key)
{
    if (d == nullptr || d->data == nullptr || d->elementCount <= 0 || d->format == FMT_NULL) return 0;
    const int format = d->format;
    // Expects a descriptor whose elementCount still counts records, before
    // adjustableOutputDescriptor turns it into bytes.
    if (isAdjustableLengthFormat(format)) return d->elementCount * adjustableRecordSize(format);
    if (hasBodyPointer(format)) return GetFormatTypeSize(format);
    return std::max<int64_t>(0, linkOutputSize(d, key).bytes);
}

int hasPlainElements(int format)
{
    return GetFormatHeaderSize(format) == 0 && !isVariableLengthFormat(format) && format != FMT_STRUCT &&
                   format != FMT_HISTORY && format != FMT_MDA
               ? 1
               : 0;
}

int assignedOutputCount(const ConTblEntry* e)
{
    // An adjustable-length output counts its records in its tag; its wire
    // size is bytes, more than the caller's buffer holds records.
    if (e != nullptr && isAdjustableLengthFormat(e->formatOut)) {
        const int64_t n = taggedCount(e->strTagOut);
        if (n > 0) return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
    }
    return getAssignedDataLength(e, 1);
}

// The bytes that may be written directly at dataOut. For records with a body pointer this covers
// the record alone, since the body lies elsewhere and has its own size.
int64_t linkOutputRoom(const ConTblEntry* e)
{
    if (e == nullptr || e->dataOut == nullptr) return 0;
    const int format = e->formatOut;
    if (isAdjustableLengthFormat(format))
        // Never beyond the buffer: the link's own, or the caller's as attached.
        return std::min<int64_t>(taggedCount(e->strTagOut) * adjustableRecordSize(format),
                                 e->ownsBuffer != 0 ? e->ownsBuffer : e->outBufferSize);
    if (hasBodyPointer(format)) return GetFormatTypeSize(format);
    if (format == FMT_MDA) return sizeof(MdaRecord);
    return e->outBufferSize;
}

// Differs from linkOutputRoom for an MDA: copyLinkOutput takes header and values from one room, so
// it needs the full buffer size instead of the record's.
int64_t linkCopyBytes(const ConTblEntry* e)
{
    return e != nullptr && e->dataOut != nullptr && e->formatOut == FMT_MDA ? e->outBufferSize : linkOutputRoom(e);
}

// sizeOut is in bytes for adjustable lengths and in elements otherwise. An MDA of 100 values of 4
// bytes comes to 376 + 400 = 776 bytes.
int64_t linkWireBytes(const ConTblEntry* e)
{
    const int format = e->formatOut;
    if (isAdjustableLengthFormat(format)) return e->sizeOut;
    if (format == FMT_MDA) {
        const Tag tag(e->strTagOut);
        return kMdaHeader + static_cast<int64_t>(std::max(1, getCarriedFormatSize(tag.text))) * e->sizeOut;
    }
    return GetFormatHeaderSize(format) + static_cast<int64_t>(e->sizeOut) * GetFormatSize(format);
}

// Tells whether the size may differ from one arrival to the next. A structure has to be looked up
// for this, because only its definition says whether it has variable members.
int hasVolatileDataSize(const ConTblEntry* e)
{
    if (isAdjustableLengthFormat(e->formatOut)) return 1;
    if (e->formatOut != FMT_STRUCT) return 0;
    char key[68];
    linkStructKey(key, sizeof key, e->context, e->expName);
    const StructListEntry* s = linkStruct(e->strTagOut, key);
    return s != nullptr && s->variableLength ? 1 : 0;
}

int assertBufferCapacity(ConTblEntry* e, int numBlks, int mtu, int isVolatile)
{
    constexpr int64_t kMaxVolatileBytes = int64_t{64} << 20;
    if (numBlks < 1 || mtu < 0) return 0;   // the block checks refuse it
    // An upper bound for the whole transfer: 10 blocks with an mtu of 1400 give 14192 bytes. It is
    // computed in 64 bits so that a large block count cannot overflow.
    const int64_t wanted = static_cast<int64_t>(numBlks) * mtu + 192;
    if (isVolatile && wanted > kMaxVolatileBytes) return 25;
    // The size only ever grows here. It can be compared with a byte count because sizeOut is in
    // bytes for volatile formats.
    if (isVolatile && e->sizeOut < wanted) {
        e->sizeOut = static_cast<uint32_t>(wanted);
        // Made anew, of the new size, at its next use.
        releaseAssemblyBuffer(e);
    }
    if (e->numBlocks < static_cast<uint32_t>(numBlks)) {
        // A multiple of 8 that is greater than the number of blocks: 10 blocks give 16 bytes.
        const size_t mapBytes = static_cast<size_t>(numBlks / 8) * 8 + 8;
        auto* map = static_cast<unsigned char*>(calloc(1, mapBytes));
        if (map == nullptr) return 51;
        // The old map is freed after the new one exists, so a failed allocation leaves the link
        // with a valid map and a matching numBlocks. The new map is zeroed and carries over no
        // marks.
        free(e->blockMap);
        e->blockMap = map;
        e->numBlocks = static_cast<uint32_t>(numBlks);
    }
    return 0;
}

void copyLinkOutput(void* dst, int64_t dstRoom, const void* src, int64_t srcRoom, int format)
{
    if (dst == nullptr || src == nullptr || dst == src) return;
    if (hasBodyPointer(format) || format == FMT_MDA) {
        const int header = format == FMT_MDA ? kMdaHeader : GetFormatHeaderSize(format);
        if (dstRoom < header || srcRoom < header) return;
        // The size and pointer behind the header are left alone, so the destination keeps its own
        // body buffer instead of sharing the source's.
        std::memcpy(dst, src, static_cast<size_t>(header));
        if (format == FMT_MDA) {
            // The rooms count the values behind the header.
            const char* from = plausiblePointer(src, kMdaHeader);
            char* to = plausiblePointer(dst, kMdaHeader);
            if (from != nullptr && to != nullptr && from != to)
                std::memcpy(to, from, static_cast<size_t>(std::min(dstRoom, srcRoom) - kMdaHeader));
            return;
        }
        const int element = GetFormatSize(format);
        const int64_t given = static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(src, format))) * element;
        const int64_t room = static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(dst, format))) * element;
        const void* from = GetFormatBodyPtr(src, format);
        void* to = GetFormatBodyPtr(dst, format);
        // Two records may name the same body; it is then already in place, and memcpy must not be
        // given overlapping ranges.
        if (from != nullptr && to != nullptr && from != to)
            std::memcpy(to, from, static_cast<size_t>(std::min(given, room)));
        return;
    }
    std::memcpy(dst, src, static_cast<size_t>(std::max<int64_t>(0, std::min(dstRoom, srcRoom))));
}

// Makes one zeroed block, so a single free releases record and body together. With a 64-byte
// header, 16 bytes of size and pointer behind it and a room of 1064, the block has 1080 bytes and
// the 1000-byte body starts at 80. ownedSize receives the room without those extra bytes. Returns
// null when the total exceeds 32 bits or memory runs out.
void* allocLinkOutput(int64_t room, int format, uint32_t* ownedSize)
{
    int64_t record = 0;
    if (hasBodyPointer(format)) record = GetFormatTypeSize(format) - GetFormatHeaderSize(format);
    if (format == FMT_MDA) record = sizeof(MdaRecord) - kMdaHeader;
    const int64_t total = room + std::max<int64_t>(record, 12);
    if (total > UINT32_MAX) return nullptr;
    char* buffer = static_cast<char*>(calloc(1, static_cast<size_t>(total)));
    if (buffer == nullptr) return nullptr;
    *ownedSize = static_cast<uint32_t>(room);
    if (record > 0) {
        // The body lies behind the record, whose pointer and size name it.
        const int header = format == FMT_MDA ? kMdaHeader : GetFormatHeaderSize(format);
        char* body = buffer + header + record;
        const int64_t bodyBytes = room - header;
        if (format == FMT_MDA) {
            std::memcpy(buffer + kMdaHeader, &body, sizeof body);
        } else {
            std::memcpy(GetFormatBodyPtrAddr(buffer, format), &body, sizeof body);
            // The size field counts elements, which is how deliverBody and copyLinkOutput read it
            // back.
            storeI32(buffer + header, static_cast<int32_t>(bodyBytes / std::max(1, GetFormatSize(format))));
        }
    }
    return buffer;
}

bool fillsMdaRecord(const ConTblEntry* link, int format, int64_t capacity)
{
    return link->reqFormatOut == FMT_DEFAULT && format == FMT_MDA &&
           capacity >= static_cast<int64_t>(sizeof(MdaRecord));
}

// Conversion and numValues are handled under the data mutex, so other holders of it see both
// change together. The return value is a status and not the number of values: 132 when the mutex
// cannot be had, otherwise the result of releasing it, apart from the early exits below.
int prepIncomingData(void* dst, const char* src, int capacity, int length, int format, int, ConTblEntry* link)
{
    const int element = GetFormatSize(format);
    // An empty arrival clears the count but leaves the old bytes in the buffer.
    if (length <= 0) {
        if (link != nullptr) link->numValues = 0;
        return 0;
    }
    if (capacity <= 0 || element <= 0) return element;
    if (WaitForMutex(hLinkDataMutex, -1) != 0) {
        dbglog("cannot get link data mutex!");
        return 132;
    }
    // A buffer given for the server's format (DEFAULT) or for no link is
    // plain bytes, whatever format the data turns out to have; but for an
    // MDA, whose record gets a body buffer of the link's for its values.
    const bool mdaRecord = link != nullptr && fillsMdaRecord(link, format, capacity);
    const bool asBytes = !mdaRecord && (link == nullptr || link->reqFormatOut == FMT_DEFAULT);
    if (mdaRecord) {
        // Sized by the larger of arrival and buffer: 5376 bytes received into a room of 384 need
        // 5000 bytes for values, plus 8 spare. If the allocation fails, the null stored in the
        // record makes deliverMda skip the values.
        char* body = linkVarBuffer(link, std::max(length, capacity) - kMdaHeader + 8);
        std::memcpy(static_cast<char*>(dst) + kMdaHeader, &body, sizeof body);
        // The values go to that body, whatever room the record had.
        capacity = body != nullptr ? kMdaHeader + static_cast<int>(link->varBufferSize) : kMdaHeader;
    }
    char key[68] = {};
    const StructListEntry* s = nullptr;
    // The registry is asked only when the data is to be converted; a structure it does not know
    // ends up in deliverBytes below.
    if (format == FMT_STRUCT && !asBytes) {
        linkStructKey(key, sizeof key, link->context, link->expName);
        s = linkStruct(link->strTagOut, key);
    }
    int values;
    if (s != nullptr) {
        values = deliverStruct(dst, src, capacity, length, link, s, key);
    } else if (asBytes) {
        values = deliverBytes(dst, src, capacity, length, format);
    } else if (format == FMT_HISTORY) {
        values = deliverHistory(dst, src, capacity, length, link->strTagOut);
    } else if (format == FMT_MDA) {
        values = deliverMda(dst, src, capacity, length, link->strTagOut);
    } else if (hasBodyPointer(format)) {
        values = deliverBody(dst, src, length, format);
    } else if (isAdjustableLengthFormat(format)) {
        values = 0;
        // Two limits apply: the records asked for by the tag, and the records or pointers that fit
        // at dataOut.
        const int64_t wanted = std::min(taggedCount(link->strTagOut),
                                        linkOutputRoom(link) / adjustableRecordSize(format));
        // The link's buffer takes what the link's wire size allows, which
        // may have grown beyond the room first asked for.
        const int copied = static_cast<int>(std::min<int64_t>(length, std::max<int64_t>(capacity, linkWireBytes(link))));
        // Sized by the link's full size rather than by this arrival, so later ones up to that size
        // can reuse the buffer. The copied + 1 keeps it larger than the data even when the arrival
        // exceeds that size.
        const int64_t bytes = std::max<int64_t>(
            static_cast<int64_t>(link->sizeOut) * element + GetFormatHeaderSize(format) + 192, copied + 1);
        char* kept = wanted > 0 ? linkVarBuffer(link, bytes) : nullptr;
        if (kept != nullptr) {
            std::memcpy(kept, src, static_cast<size_t>(copied));
            values = isTextFormat(format) ? deliverTexts(dst, kept, copied, wanted)
                                          : deliverRecords(dst, kept, copied, wanted, format);
        }
    } else {
        values = deliverBytes(dst, src, capacity, length, format);
    }
    if (link != nullptr) link->numValues = values;
    return ReleaseSystemMutex(hLinkDataMutex);
}

bool placesPlainBytes(const ConTblEntry* link)
{
    const int format = link->formatOut;
    // finishPlacedBytes divides by the format's size, so a format without a positive one must be
    // refused here.
    if (format == FMT_DEFAULT || GetFormatSize(format) <= 0) return false;
    if (link->reqFormatOut == FMT_DEFAULT) return !fillsMdaRecord(link, format, link->outBufferSize);
    return format != FMT_STRUCT && format != FMT_HISTORY && format != FMT_MDA && !hasBodyPointer(format) &&
           !isAdjustableLengthFormat(format);
}

bool placeIncomingBytes(ConTblEntry* link, const void* into, int64_t at, const char* src, int length)
{
    if (WaitForMutex(hLinkDataMutex, -1) != 0) return false;
    // A call that ended (timed out) has taken its buffer back.
    const bool live = (link->mode.load() & 7) != 0 && link->dataOut == into;
    // A block that crosses the end of the buffer is cut: with 1000 bytes of room, 200 bytes at
    // offset 900 write 100. One that starts outside writes nothing, though a live link still
    // returns true.
    if (live && at >= 0 && at < link->outBufferSize)
        std::memcpy(static_cast<char*>(link->dataOut) + at, src,
                    static_cast<size_t>(std::min<int64_t>(length, link->outBufferSize - at)));
    ReleaseSystemMutex(hLinkDataMutex);
    return live;
}

void finishPlacedBytes(ConTblEntry* link, int length)
{
    const int capacity = static_cast<int>(link->outBufferSize);
    // The length is that of the whole value and may exceed the buffer, whose blocks were cut by
    // placeIncomingBytes; clamping makes the count below cover just the bytes that are there.
    const int copied = std::clamp(length, 0, capacity);
    if (copied < capacity)
        std::memset(static_cast<char*>(link->dataOut) + copied, 0, static_cast<size_t>(capacity - copied));
    link->numValues = std::max(0, (copied - GetFormatHeaderSize(link->formatOut)) / GetFormatSize(link->formatOut));
}
