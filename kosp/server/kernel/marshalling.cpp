/*
 * Converts contract data between packed wire bytes and the host records that a module reads and
 * writes. Structures pass through the reserve of their layout, a block kept per layout and reused,
 * so its contents last only until the next use of that layout. Adjustable arrays use tables and
 * record blocks kept on the contract instead. For outputs, a preparation step before the call
 * points the descriptor at zeroed records, and a packing step after it fills the contract's
 * working buffer. That second step relies on the records the first one set up, and may replace the
 * output buffers when the result is larger.
 */
#include "kosp/server/kernel/marshalling.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/swap.h"
#include "kosp/runtime/value_utils.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/kernel/server_settings.h"

namespace kosp::server {

namespace {

constexpr int kPointerSize = static_cast<int>(sizeof(char*));

// The most host records a layout's reserve may hold, in bytes.
int64_t reserveLimit()
{
    // A positive transport ceiling takes precedence; zero or a negative value falls back to the
    // work area size.
    const int ceiling = gTransportCeiling.load();
    return ceiling > 0 ? ceiling : GetWorkAreaSize();
}

bool isTextList(int format) { return format == FMT_STRING || format == FMT_KEYVALUE; }

// Bytes of one element of an adjustable output as a module returns it.
int adjustableRecordSize(int format)
{
    if (isTextList(format)) return kPointerSize;
    if (format == FMT_ASPECTRUM || format == FMT_AIMAGE) return GetFormatTypeSize(format);
    // Zero doubles as the sign for a format that is not adjustable; callers turn it into
    // illegal_format.
    return 0;
}

// Bytes of one element of the body (4 for the floats of a spectrum, 1 for
// an image frame).
int bodyElementSize(int format) { return std::max(1, GetFormatSize(GetFormatDataType(format))); }

// Copies bytewise because the integers in packed data follow headers and need not be aligned for a
// direct read.
int32_t loadI32(const char* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeI32(char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

char* loadPointer(const char* p)
{
    char* v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storePointer(char* p, const void* v) { std::memcpy(p, &v, sizeof v); }

// The layout a contract's tag names; empty tags give null.
StructListEntry* layoutOf(const char* tag16)
{
    // The tag may fill all 16 bytes without a terminating zero, so the 17th byte supplies one.
    char tag[17] = {};
    std::memcpy(tag, tag16, 16);
    return tag[0] != 0 ? findstruct(tag) : nullptr;
}

// layoutOf gives null both for an empty tag and for an unknown one; this tells the two apart.
bool tagIsEmpty(const char* tag16) { return tag16[0] == 0; }

// Replaces the contract's output buffers by two zeroed ones of bytes each.
// The old allocation is handed back for the caller to free once it is no
// longer read. False when there is no memory (the buffers stay as they were).
bool growOutputBuffers(ContractListEntry* c, int64_t bytes, char** old)
{
    // The lower of the two buffer addresses is taken as the start of their common allocation. It
    // has to be noted before allocateOutputBuffers puts new pointers in the contract. An external
    // buffer leaves nothing for the caller to free.
    char* held = c->externalBuffer ? nullptr : std::min(c->dataBuffer, c->workBuffer, std::less<>());
    if (!detail::allocateOutputBuffers(c, bytes)) return false;
    *old = held;
    c->outputSize = static_cast<int32_t>(bytes);
    c->workBufferZero = 0;   // the result is written there next
    return true;
}

// The wire bytes that count host records of a layout with variable-length
// fields take when packed; *fields counts the variable fields visited.
int64_t packedStructBytes(const StructListEntry* layout, int count, int* fields)
{
    // Starts from the fixed wire size of all records; the loop adds what the variable-length
    // fields need on top. Without a reserve only the fixed part is counted.
    int64_t total = static_cast<int64_t>(count) * layout->wireSize;
    const auto* reserve = static_cast<const char*>(layout->reserve);
    for (int i = 0; i < count && reserve != nullptr; ++i) {
        const char* record = reserve + static_cast<int64_t>(i) * layout->hostSize;
        for (const StructField* f = layout->fields; f != nullptr; f = f->next) {
            if (!isVariableLengthFormat(f->format)) continue;
            ++*fields;
            const char* at = record + f->hostOffset;
            // A header size of 0 marks elements that are bare text pointers. Each costs its length
            // plus the closing zero, and a null costs just the zero: "abc" and a null add 4 + 1 =
            // 5 bytes.
            if (GetFormatHeaderSize(f->format) == 0) {
                for (int j = 0; j < f->count; ++j) {
                    const char* text = loadPointer(at + static_cast<int64_t>(j) * kPointerSize);
                    total += (text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0) + 1;
                }
            } else {
                // Other variable formats hold a full record per element. The record gives its body
                // size in elements, so it is multiplied by the element size, and a negative size
                // counts as 0.
                const int record_size = GetFormatTypeSize(f->format);
                for (int j = 0; j < f->count; ++j)
                    total += static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(at + j * record_size, f->format))) *
                             bodyElementSize(f->format);
            }
        }
    }
    return total;
}

// Walks the field list of each record and calls itself for nested structures, whose records lie
// inline at the field's offset. An error stops the walk at once, and fields converted before it
// stay converted.
int marshallRecords(const StructListEntry* layout, char* records, int count, int widen, int depth)
{
    // Bounds the recursion, so a layout that contains itself through its nested tags ends with an
    // error instead of exhausting the stack.
    if (depth > 32) return cc::invalid_structure_tag;
    for (int i = 0; i < count; ++i) {
        char* record = records + static_cast<int64_t>(i) * layout->hostSize;
        for (const StructField* f = layout->fields; f != nullptr; f = f->next) {
            if (f->format == FMT_BOOLEAN) {
                marshallBoolean(record + f->hostOffset, f->count, widen);
            } else if (f->format == FMT_STRUCT) {
                const StructListEntry* nested = layoutOf(f->nestedTag);
                if (nested == nullptr) return cc::invalid_structure_tag;
                const int code = marshallRecords(nested, record + f->hostOffset, f->count, widen, depth + 1);
                if (code != 0) return code;
            }
        }
    }
    return 0;
}

} // namespace

int adjustableCountFromTag(const char* tag16)
{
    char tag[17] = {};
    std::memcpy(tag, tag16, 16);
    // Demands a digit first, since strtol would also accept leading blanks and signs. Text after
    // the digits is ignored: "12AB" gives 12. A plain "0" gives 0, which callers reject along with
    // -1.
    if (tag[0] < '0' || tag[0] > '9') return -1;
    char* end = nullptr;
    const long n = std::strtol(tag, &end, 10);
    if (end == tag || n > std::numeric_limits<int32_t>::max()) return -1;
    return static_cast<int>(n);
}

// The reserve grows but does not shrink. Growing may move the block, so pointers taken from it
// earlier become stale, and the added bytes are not initialised.
int resizeStruct(StructListEntry* layout, int count)
{
    if (layout == nullptr) return cc::invalid_structure_tag;
    if (layout->reserve != nullptr && count <= layout->reservedCount) return 0;
    const int64_t bytes = static_cast<int64_t>(count) * std::max(1, layout->hostSize);
    if (count < 0 || bytes > reserveLimit()) return cc::array_dimension_error;
    // Asks for at least one byte, so a count of 0 still yields a non-null reserve. If realloc
    // fails, the old block and its count remain valid.
    void* grown = std::realloc(layout->reserve, static_cast<size_t>(std::max<int64_t>(bytes, 1)));
    if (grown == nullptr) return cc::out_of_local_memory;
    layout->reserve = grown;
    layout->reservedCount = count;
    return 0;
}

// The descriptor's count changes meaning here: structures on entry, wire bytes on return. A caller
// that still needs the number of structures must save it first.
int prepStructOutputPostCall(ContractListEntry* c, DTYPE* d)
{
    StructListEntry* layout = layoutOf(c->c.tagOut);
    if (layout == nullptr) return cc::invalid_structure_tag;
    const int count = std::max(0, d->elementCount);
    int64_t total;
    if (layout->variableLength) {
        int fields = 0;
        total = packedStructBytes(layout, count, &fields);
        if (c->outputSize < total && !c->externalBuffer) {
            char* old = nullptr;
            // Rounds up to the next multiple of 128 and adds 128 bytes per variable field visited.
            // A total of 300 with 2 fields gives 256 + 128 + 256 = 640.
            if (!growOutputBuffers(c, (total & ~int64_t{127}) + 128 + 128 * static_cast<int64_t>(fields), &old))
                return cc::out_of_server_memory;
            // The old buffers can go at once because the structures are packed from the reserve
            // afterwards.
            std::free(old);
        }
    } else {
        total = static_cast<int64_t>(count) * layout->wireSize;
    }
    d->elementCount = static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
    return 0;
}

int assignStructDataPtr(ContractListEntry* c, DTYPE* d, void* buffer, int mode)
{
    const bool output = mode != 0;
    const int bytes = output ? c->c.sizeOut : c->c.sizeIn;
    const char* tag = output ? c->c.tagOut : c->c.tagIn;
    // The input starts out pointing at the wire bytes and moves to the reserve only after a
    // successful swap.
    if (!output) d->data = buffer;
    if (bytes <= 0) return 0;
    StructListEntry* layout = layoutOf(tag);
    // Data with an empty tag is passed on unconverted, with its byte count as the result.
    if (layout == nullptr) return tagIsEmpty(tag) ? bytes : -cc::invalid_structure_tag;
    // The division drops any remainder, which the size checks below then detect: 40 bytes of
    // 12-byte structures give 3, and 3 * 12 = 36 is not 40.
    const int count = layout->wireSize > 0 ? bytes / layout->wireSize : 0;

    if (!output) {
        if (!layout->variableLength) {
            if (const int code = resizeStruct(layout, count); code != 0) return -code;
            if (count * layout->wireSize != bytes) return -cc::invalid_structure_size;
        }
        if (layout->reserve == nullptr || count < 1) return 0;
        const int n = _taggedStructSwap(layout->tag, nullptr, buffer, c->inputBytes > 0 ? c->inputBytes : bytes,
                                        layout->reserve, 0, count, layout->hostSize);
        if (n < 0) return n;
        d->data = layout->reserve;
        return std::min(n, count);
    }

    if (const int code = resizeStruct(layout, count); code != 0) return -code;
    if (count * layout->wireSize != bytes) return -cc::invalid_structure_size;
    if (mode < 0) {
        // The reserve may still hold records from an earlier use; zeroing keeps those values out
        // of fields the module leaves unset.
        std::memset(layout->reserve, 0, static_cast<size_t>(count) * static_cast<size_t>(layout->hostSize));
        d->data = layout->reserve;
        return count;
    }
    // The reserve was sized for count records, so a larger answer from the module is cut to that.
    // The local copy is needed because the next step overwrites the descriptor's count with bytes.
    const int returned = std::clamp(d->elementCount, 0, count);
    d->elementCount = returned;
    if (const int code = prepStructOutputPostCall(c, d); code != 0) return -code;
    if (returned > 0) {
        // Packs into the contract's current working buffer rather than the buffer argument, since
        // the step before may have replaced it.
        const int n = _taggedStructSwap(layout->tag, nullptr, c->workBuffer, c->outputSize, layout->reserve, 1,
                                        returned, layout->hostSize);
        if (n < 0) return n;
    }
    return returned;
}

int marshallStruct(DTYPE* d, int widen)
{
    const StructListEntry* layout = layoutOf(d->tag);
    if (layout == nullptr) return cc::invalid_structure_tag;
    // The tag is checked before this test, so an unknown tag is an error even when there is
    // nothing to convert.
    if (gMarshallBooleanAsByte.load() == 0 || d->data == nullptr) return 0;
    return marshallRecords(layout, static_cast<char*>(d->data), std::max(0, d->elementCount), widen, 0);
}

// Reads the count from the tag and then clears the tag, so a second run on the same descriptor
// fails unless the tag is set again.
int prepAdjustableArrayOutputPreCall(ContractListEntry* c, DTYPE* d)
{
    const int count = adjustableCountFromTag(d->tag);
    if (count <= 0) return cc::array_dimension_error;
    const int element = adjustableRecordSize(d->format);
    if (element == 0) return cc::illegal_format;
    d->elementCount = count;
    std::memset(d->tag, 0, sizeof d->tag);
    if (c->marshallBuffer == nullptr || c->marshallCount < count) {
        // The new block is obtained before the old one is freed, so a failed allocation leaves the
        // contract's records and count intact.
        void* records = std::calloc(static_cast<size_t>(count), static_cast<size_t>(element));
        if (records == nullptr) return cc::out_of_server_memory;
        std::free(c->marshallBuffer);
        c->marshallBuffer = records;
        c->marshallCount = count;
    } else {
        // A reused block is zeroed for the requested elements, so a text the module does not set
        // stays a null pointer and is packed as an empty text.
        std::memset(c->marshallBuffer, 0, static_cast<size_t>(count) * static_cast<size_t>(element));
    }
    d->data = c->marshallBuffer;
    return 0;
}

// The table points into input instead of copying, so input must outlive it. Five bytes holding
// "ab" and "c" with their zeros give pointers to offsets 0 and 3 for a count of 2; a count of 3
// fails because no bytes remain.
int buildAdjustableInputTable(int format, char* input, int inputBytes, int count, void** table)
{
    *table = nullptr;
    if (count <= 0) return cc::array_dimension_error;
    if (!isTextList(format)) return cc::illegal_format;
    if (input == nullptr || inputBytes <= 0) return cc::array_dimension_error;
    auto* records = static_cast<char*>(std::calloc(static_cast<size_t>(count), kPointerSize));
    if (records == nullptr) return cc::out_of_local_memory;
    const char* end = input + inputBytes;
    char* at = input;
    for (int i = 0; i < count; ++i) {
        // The search is bounded by the end of the input, so a last text without its zero is
        // reported instead of being read past.
        const auto* zero = static_cast<const char*>(at < end ? std::memchr(at, 0, static_cast<size_t>(end - at)) : nullptr);
        if (zero == nullptr) {
            std::free(records);
            return cc::array_dimension_error;
        }
        storePointer(records + static_cast<int64_t>(i) * kPointerSize, at);
        at = const_cast<char*>(zero) + 1;
    }
    *table = records;
    return 0;
}

int checkPackedAdjustableInput(int format, const char* input, int inputBytes, int count)
{
    if (count <= 0) return cc::array_dimension_error;
    if (format != FMT_ASPECTRUM && format != FMT_AIMAGE) return cc::illegal_format;
    if (input == nullptr || inputBytes <= 0) return cc::array_dimension_error;
    const int header = GetFormatHeaderSize(format);
    // Each element takes its header plus two 32-bit integers, offset and length. With a 24-byte
    // header, 2 elements need 2 * 32 = 64 bytes, and no body may start below offset 64.
    const int64_t headers = static_cast<int64_t>(count) * (header + 8);
    const int unit = bodyElementSize(format);
    // Must come before the loop, which reads every header block without a further bounds test.
    if (headers > inputBytes) return cc::array_dimension_error;
    for (int i = 0; i < count; ++i) {
        const char* block = input + static_cast<int64_t>(i) * (header + 8);
        const int64_t offset = loadI32(block + header);
        const int64_t length = loadI32(block + header + 4);
        // The sum is formed in 64 bits and cannot wrap. An empty body may sit exactly at the end
        // of the input, and a length must be a whole number of body elements.
        if (offset < headers || length < 0 || offset + length > inputBytes || length % unit != 0)
            return cc::array_dimension_error;
    }
    return 0;
}

int prepAdjustableArrayInputPreCall(ContractListEntry* c, DTYPE* d)
{
    const int count = adjustableCountFromTag(d->tag);
    if (count <= 0) return cc::array_dimension_error;
    if (isTextList(d->format)) {
        // The input stays the same for the contract's life: one table
        // serves every call.
        if (c->inputTable == nullptr || c->inputTableCount != count) {
            void* table = nullptr;
            const int code = buildAdjustableInputTable(d->format, c->inputBuffer, c->inputBytes, count, &table);
            if (code != 0) return code;
            // The old table is freed only once the new one exists, so a failed build leaves the
            // earlier table in place.
            std::free(c->inputTable);
            c->inputTable = table;
            c->inputTableCount = count;
        }
        d->data = c->inputTable;
    } else if (const int code = checkPackedAdjustableInput(d->format, c->inputBuffer, c->inputBytes, count); code != 0) {
        // Spectra and images reach the module packed as they came; their
        // bodies must lie inside what came.
        return code;
    }
    d->elementCount = count;
    std::memset(d->tag, 0, sizeof d->tag);
    return 0;
}

// Works in two passes: the first measures the result so the buffers can grow once, the second
// writes it. Texts are laid end to end; other formats get all header blocks first, then the
// bodies.
int prepAdjustedArrayOutputPostCall(ContractListEntry* c, DTYPE* d)
{
    const int format = d->format;
    const int element = adjustableRecordSize(format);
    if (element == 0) return cc::illegal_format;
    // Keeps the module's count within the records that were allocated.
    const int n = std::clamp(d->elementCount, 0, c->marshallCount);
    const auto* records = static_cast<const char*>(c->marshallBuffer);
    const int header = isTextList(format) ? 0 : GetFormatHeaderSize(format);
    const int unit = bodyElementSize(format);

    // Sizes first: the packed result, and each element's body.
    int64_t packed = 0;
    for (int i = 0; i < n; ++i) {
        const char* r = records + static_cast<int64_t>(i) * element;
        if (isTextList(format)) {
            const char* text = loadPointer(r);
            packed += (text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0) + 1;
        } else {
            const int64_t body = GetFormatBodyPtr(r, format) != nullptr
                                     ? static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(r, format))) * unit
                                     : 0;
            packed += header + 8 + body;
        }
    }
    // Stopping at half the 32-bit range leaves headroom for the rounding below, as sizes are kept
    // in 32-bit fields.
    if (packed > std::numeric_limits<int32_t>::max() / 2) return cc::out_of_server_memory;
    char* old = nullptr;
    if (c->outputSize < packed) {
        if (c->externalBuffer) {
            packed = c->outputSize;   // an external buffer is never replaced: the result is cut
        } else {
            const int64_t capacity = std::max(1, GetFormatStandardCapacity(format));
            // Rounds up to a whole number of standard capacities, always above the packed size:
            // with a capacity of 1024, both 1024 and 1500 give 2048.
            if (!growOutputBuffers(c, (packed / capacity + 1) * capacity, &old)) return cc::out_of_server_memory;
        }
    }

    // Fetched after the growth, which may have changed the pointer.
    char* out = c->workBuffer;
    const int64_t room = std::min<int64_t>(packed, c->outputSize);
    if (isTextList(format)) {
        int64_t at = 0;
        for (int i = 0; i < n && at < room; ++i) {
            const char* text = loadPointer(records + static_cast<int64_t>(i) * element);
            // One byte is held back for the closing zero. With room for 5 bytes, "abc" takes 4 and
            // a following "de" is cut to an empty text.
            const int64_t length = std::min<int64_t>(text != nullptr ? std::strlen(text) : 0, room - at - 1);
            if (length > 0) std::memcpy(out + at, text, static_cast<size_t>(length));
            out[at + length] = 0;
            at += length + 1;
        }
    } else {
        // Bodies begin behind the header blocks of all elements, and each stored offset counts
        // from the start of the buffer.
        int64_t body = static_cast<int64_t>(n) * (header + 8);
        // When the result is cut, a header block that does not fit whole is left out.
        for (int i = 0; i < n && (i + 1) * static_cast<int64_t>(header + 8) <= room; ++i) {
            const char* r = records + static_cast<int64_t>(i) * element;
            const auto* source = static_cast<const char*>(GetFormatBodyPtr(r, format));
            int64_t length = source != nullptr ? static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(r, format))) * unit : 0;
            length = std::clamp<int64_t>(length, 0, std::max<int64_t>(0, room - body));
            char* block = out + static_cast<int64_t>(i) * (header + 8);
            std::memcpy(block, r, static_cast<size_t>(header));
            storeI32(block + header, static_cast<int32_t>(body));
            storeI32(block + header + 4, static_cast<int32_t>(length));
            if (length > 0) std::memcpy(out + body, source, static_cast<size_t>(length));
            body += length;
        }
    }
    // Freed only now because the module's records may point to texts or bodies inside the old
    // buffers.
    std::free(old);
    d->elementCount = static_cast<int32_t>(room);
    return 0;
}

namespace detail {
// The hook carries untyped pointers; the casts here require callers to pass a ContractListEntry
// and a DTYPE, in that order.
void installMarshallingHooks()
{
    hooks::assignStructDataPtr.install([](void* contract, void* descriptor, void* buffer, int mode) {
        return assignStructDataPtr(static_cast<ContractListEntry*>(contract), static_cast<DTYPE*>(descriptor), buffer,
                                   mode);
    });
}
} // namespace detail

} // namespace kosp::server
