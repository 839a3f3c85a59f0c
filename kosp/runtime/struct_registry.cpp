/*
 * Keeps structure layouts in one linked list, newest first, so a new definition of a tag hides an
 * older one that matches the same lookup. A layout starts as an empty entry, gains fields that
 * each push its wire size up, and is then sealed, after which the registration calls add no more
 * fields. Nearly every query goes through findstructEx, which treats an entry of wire size 0 as
 * absent. A mark splits the list: entries linked after it was set can be listed or freed apart
 * from those behind it.
 */
#include "kosp/runtime/struct_registry.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/system_structs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace kosp;
using kosp::detail::copy_fixed;

std::atomic<StructListEntry*> structList{nullptr};
std::atomic<int32_t> logStructureEntries{1};
std::atomic<int32_t> gMarshallBooleanAsByte{0};

namespace {

// Points into structList, at the entry that was the head when the mark was set. While it is null,
// listings and releases that stop at the mark run to the end of the list.
std::atomic<StructListEntry*> g_mark{nullptr};

constexpr int kTagLength = 16;
constexpr int kKeyLength = 66;
// Bounds the recursion of reaches; a chain of STRUCT fields deeper than this is refused as if it
// contained itself.
constexpr int kMaxNesting = 64;

// A fixed-width tag as a terminated text.
struct Tag {
    // The extra byte stays zero after strncpy, so a tag that fills all 16 characters is still
    // terminated here.
    char text[kTagLength + 1] = {};
    explicit Tag(const char* t)
    {
        if (t != nullptr) std::strncpy(text, t, kTagLength);
    }
};

// Stops at a terminating zero or after 16 characters, so a full tag field is never read past its
// end.
inline bool same_tag(const char* entry_tag, const char* tag) { return std::strncmp(entry_tag, tag, kTagLength) == 0; }

inline StructListEntry* head() { return structList.load(std::memory_order_acquire); }

// First entry from start (inclusive) with the tag, wire size not tested.
StructListEntry* first_with_tag(StructListEntry* start, const char* tag)
{
    for (StructListEntry* e = start; e != nullptr; e = e->next)
        if (same_tag(e->tag, tag)) return e;
    return nullptr;
}

void link_at_head(StructListEntry* e)
{
    StructListEntry* h = head();
    do {
        // A failed exchange loads the current head into h, so next has to be set again on each
        // round. The release order makes the entry's contents visible to readers that load the
        // head with acquire.
        e->next = h;
    } while (!structList.compare_exchange_weak(h, e, std::memory_order_release, std::memory_order_acquire));
}

bool key_listed(const StructKey* keys, const char* key)
{
    for (const StructKey* k = keys; k != nullptr; k = k->next)
        if (strnicmp(k->key, key, kKeyLength) == 0) return true;
    return false;
}

// Wire bytes that a field occupies in the fixed part; -1 for a STRUCT field
// whose nested layout is unknown.
int64_t field_wire_extent(const StructField* f)
{
    if (f->format == FMT_STRUCT) {
        const StructListEntry* nested = findstructEx(Tag(f->nestedTag).text);
        if (nested == nullptr) return -1;
        // Computed in 64 bits, so that a large count shows up as out of range in the callers
        // instead of wrapping.
        return static_cast<int64_t>(f->count) * nested->wireSize;
    }
    const int64_t header = GetFormatHeaderSize(f->format);
    // In the fixed part, each element of a variable-length format takes its own header plus 8
    // bytes; for other formats the header is counted once for the whole field.
    if (isVariableLengthFormat(f->format)) return static_cast<int64_t>(f->count) * (header + 8);
    return static_cast<int64_t>(f->count) * GetFormatSize(f->format) + header;
}

bool fits_int32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

// Whether layout reaches tag through its STRUCT fields (a layout that would
// contain itself).
bool reaches(const StructListEntry* layout, const char* tag, int depth)
{
    // An unknown layout reaches nothing, but running past the depth limit counts as reaching the
    // tag, so the caller refuses the field.
    if (layout == nullptr || depth > kMaxNesting) return depth > kMaxNesting;
    for (const StructField* f = layout->fields; f != nullptr; f = f->next) {
        if (f->format != FMT_STRUCT) continue;
        const Tag nested(f->nestedTag);
        if (same_tag(nested.text, tag)) return true;
        if (reaches(findstructEx(nested.text), tag, depth + 1)) return true;
    }
    return false;
}

void free_entry(StructListEntry* e)
{
    // The entry owns its reserve, fields and keys; they go first because their pointers are stored
    // in the entry itself.
    std::free(e->reserve);
    freeStruct(e->fields);
    freeStructKeys(e->keys);
    std::free(e);
}

} // namespace

StructListEntry* findstructEx(const char* tag, const char* key, const void* extra)
{
    if (tag == nullptr || tag[0] == 0) return nullptr;
    // Room for two slashes, two names of up to 32 characters and the terminating zero: 67 bytes.
    char built[2 * 32 + 3];
    StructListEntry* found = nullptr;
    if (key != nullptr && key[0] != 0 && key[0] != '/') {
        if (std::strcmp(key, "_NEXT_") == 0) {
            // Here extra is a list entry and not a server name. The search includes that entry, so
            // to move on from a match a caller passes the match's next pointer.
            auto* start = static_cast<StructListEntry*>(const_cast<void*>(extra));
            if (start == nullptr) return nullptr;
            found = first_with_tag(start, tag);
            key = nullptr;
            goto check;
        }
        if (extra != nullptr) {
            // A context "CTX" with server "SRV" becomes "/CTX/SRV", the form in which keys are
            // compared below.
            std::snprintf(built, sizeof built, "/%.32s/%.32s", key, static_cast<const char*>(extra));
            key = built;
        }
    }
    if (key == nullptr || key[0] == 0) {
        // Without a key the newest entry of the tag is taken, whatever keys it carries.
        found = first_with_tag(head(), tag);
    } else {
        for (StructListEntry* e = head(); e != nullptr; e = e->next) {
            if (!same_tag(e->tag, tag)) continue;
            // An entry without keys is a local definition and matches any key. The first match in
            // list order wins, so a newer local definition goes before an older one that carries
            // the key.
            if (e->keys == nullptr || key_listed(e->keys, key)) {
                found = e;
                break;
            }
        }
    }
check:
    // The "_NEXT_" search joins here too, so no path returns an entry that has no size yet. The
    // messages appear only while one of the debug switches is on.
    if (found != nullptr && found->wireSize == 0) {
        if (kospDebug.load(std::memory_order_relaxed) != 0 || errorDebug.load(std::memory_order_relaxed) != 0) {
            dbglog("findstruct : struct %.16s not properly terminated", tag);
            dbglog("findstructEx: %.32s", cc2str(cc::invalid_structure_size));
        }
        return nullptr;
    }
    return found;
}

StructListEntry* findstruct(const char* tag) { return findstructEx(tag); }
StructListEntry* FindStruct(const char* tag) { return findstructEx(tag); }
StructListEntry* GetStructFromTag(const char* tag) { return findstructEx(tag); }

StructListEntry* GetStructFromTagEx(const char* tag, const char* key)
{
    return (key != nullptr && key[0] == '/') ? findstructEx(tag, key) : findstructEx(tag);
}

int containsStructKey(const StructKey* keys, const char* key)
{
    // Agrees with the lookup: an empty key list stands for a definition that fits every key, and a
    // null key asks for no restriction.
    if (keys == nullptr || key == nullptr) return 1;
    return key_listed(keys, key) ? 1 : 0;
}

int getFieldFormat(const StructListEntry* entry, const char* name)
{
    if (entry == nullptr || name == nullptr) return FMT_NULL;
    // Fields are stored newest first, so of two fields with the same name the one added last
    // answers.
    for (const StructField* f = entry->fields; f != nullptr; f = f->next)
        if (strnicmp(f->name, name, kTagLength) == 0) return f->format;
    return FMT_NULL;
}

int getFieldSize(const StructListEntry* entry, const char* name)
{
    if (entry == nullptr || name == nullptr) return 0;
    // The result is the element count of the field, not its size in bytes.
    for (const StructField* f = entry->fields; f != nullptr; f = f->next)
        if (strnicmp(f->name, name, kTagLength) == 0) return f->count;
    return 0;
}

int GetStructSize(const char* tag)
{
    const StructListEntry* e = findstructEx(tag);
    return e != nullptr ? e->wireSize : 0;
}

int StructIsBlittable(const char* tag)
{
    const StructListEntry* e = findstructEx(tag);
    return (e != nullptr && e->variableLength == 0) ? 1 : 0;
}

int GetStructStatus(const char* tag)
{
    const StructListEntry* e = findstructEx(tag);
    if (e == nullptr) return cc::not_registered;
    // Three answers are possible: unknown or still without a size, known but open for more fields,
    // and sealed.
    return e->sealed != 0 ? cc::success : cc::not_initialized;
}

int isInvalidStructureTag(const char* name)
{
    if (name == nullptr || name[0] == 0) return 1;
    // Names of data formats are refused as tags, so that a name cannot mean both a format and a
    // layout.
    if (ftoi(name) != FMT_NULL) return 1;
    // Reserved, because findstructEx gives this word a meaning of its own as a key.
    if (std::strcmp(name, "_NEXT_") == 0) return 1;
    for (int i = 0; i < kTagLength && name[i] != 0; ++i)
        if (static_cast<unsigned char>(name[i]) >= 0x80) return 1;
    return 0;
}

int isAllowedStructFormat(int format)
{
    // Format codes are compared by their low byte: 512 is a multiple of 256, so subtracting it
    // from a base code gives the same number as the remainder.
    const int n = format % 256;
    return (n == FMT_DEFAULT - 512 || n == FMT_HISTORY - 512) ? 0 : 1;
}

StructListEntry* getTaggedStruct(const char* tag)
{
    if (StructListEntry* e = findstructEx(tag)) return e;
    if (tag == nullptr || tag[0] == 0) return nullptr;
    // An entry of the tag that was started but never got a field is taken
    // up again instead of leaving it behind in the list.
    StructListEntry* started = first_with_tag(head(), tag);
    // Only an entry that is neither sized nor sealed is reused, so a registration that failed
    // before its first field leaves nothing behind that blocks a second attempt.
    if (started != nullptr && started->wireSize == 0 && started->sealed == 0) return started;
    // The zeroed memory gives wire size 0 and sealed 0, which keeps the entry out of lookups until
    // its first field is counted.
    auto* e = static_cast<StructListEntry*>(std::calloc(1, sizeof(StructListEntry)));
    if (e == nullptr) return nullptr;
    // The tag has to be in place before the entry is linked, as other threads may compare it from
    // then on.
    copy_fixed(e->tag, kTagLength, tag);
    link_at_head(e);
    if (kospDebug.load(std::memory_order_relaxed) != 0)
        dbglog("getTaggedStruct : New structure tag registered: %s", Tag(tag).text);
    return e;
}

int addtostruct(StructField** fields, int host_offset, int count, int format, const char* nested_tag,
                const char* name)
{
    if (fields == nullptr || count < 0 || host_offset < 0) return cc::parameter_error;
    int64_t wire_offset = 0;
    // The head of the list is the field added last, and the new field starts where that one ends:
    // a last field at offset 8 with an extent of 12 puts the new one at 20. The first field starts
    // at 0.
    if (const StructField* last = *fields) {
        const int64_t extent = field_wire_extent(last);
        if (extent < 0) return cc::illegal_format;
        wire_offset = last->wireOffset + extent;
    }
    if (isAllowedStructFormat(format) == 0) {
        feclogEx(kLogError, "struct format %s is not allowed", itof(format));
        return cc::illegal_format;
    }
    if (!fits_int32(wire_offset)) return cc::out_of_range;
    auto* f = static_cast<StructField*>(std::calloc(1, sizeof(StructField)));
    if (f == nullptr) return cc::out_of_local_memory;
    f->count = count;
    f->format = format;
    f->wireOffset = static_cast<int32_t>(wire_offset);
    f->hostOffset = host_offset;
    copy_fixed(f->nestedTag, kTagLength, nested_tag);
    if (name != nullptr) {
        copy_fixed(f->name, kTagLength, name);
        // A long name is only reported; the field is still added under its first 16 characters.
        if (std::strlen(name) > static_cast<size_t>(kTagLength))
            feclogEx(kLogWarn, "struct %.16s field %s truncated to %d characters", f->nestedTag, name, kTagLength);
    }
    f->next = *fields;
    *fields = f;
    return cc::success;
}

int addKeyToStruct(StructListEntry* entry, const char* key)
{
    if (entry == nullptr || key == nullptr) return cc::parameter_error;
    // Compared without regard to case, so a key that differs only in case counts as already
    // present.
    if (key_listed(entry->keys, key)) return cc::already_assigned;
    auto* k = static_cast<StructKey*>(std::calloc(1, sizeof(StructKey)));
    if (k == nullptr) return cc::out_of_local_memory;
    copy_fixed(k->key, kKeyLength, key);
    k->next = entry->keys;
    entry->keys = k;
    return cc::success;
}

namespace {

// Stores the host size and the reserve of an entry and marks it sealed.
int seal_entry(StructListEntry* e, int host_size, int reserved_count)
{
    // The new reserve is allocated before anything in the entry changes, so a failure leaves the
    // entry as it was, with its old reserve and seal state. A host size of 40 with 10 records
    // reserves 400 zeroed bytes; if either number is 0, the reserve stays null.
    if (host_size < 0 || reserved_count < 0) return cc::parameter_error;
    const size_t bytes = static_cast<size_t>(host_size) * static_cast<size_t>(reserved_count);
    void* reserve = nullptr;
    if (bytes > 0) {
        reserve = std::calloc(1, bytes);
        if (reserve == nullptr) return cc::out_of_local_memory;
    }
    for (StructField* f = e->fields; f != nullptr; f = f->next) f->owner = e;
    // Sealing again replaces the earlier reserve, so pointers into the old block are no longer
    // valid.
    std::free(e->reserve);
    e->reserve = reserve;
    e->hostSize = host_size;
    e->reservedCount = reserved_count;
    e->sealed = 1;
    return cc::success;
}

} // namespace

int fillstruct(const char* tag, int host_offset_or_size, int count, int format)
{
    initControlStructs();
    if (isInvalidStructureTag(tag)) return cc::invalid_structure_tag;
    StructListEntry* e = getTaggedStruct(tag);
    if (e == nullptr) return cc::out_of_local_memory;
    if (e->sealed != 0) return cc::struct_sealed;
    // One function serves two steps. With a format it adds a field and the second argument is the
    // host offset; with FMT_NULL it seals the layout, and the same argument is the host size and
    // count the number of reserved records.
    if (format != FMT_NULL) {
        const int64_t size = e->wireSize + static_cast<int64_t>(count) * GetFormatSize(format);
        if (!fits_int32(size)) return cc::out_of_range;
        const int rc = addtostruct(&e->fields, host_offset_or_size, count, format, nullptr, "");
        // The wire size grows only after the field is linked, so a refused field leaves the total
        // unchanged.
        if (rc == cc::success) e->wireSize = static_cast<int32_t>(size);
        return rc;
    }
    const int rc = seal_entry(e, host_offset_or_size, count);
    // A layout sealed without any field takes its host size as wire size; otherwise lookups would
    // go on treating it as absent.
    if (rc == cc::success && e->wireSize == 0) e->wireSize = e->hostSize;
    return rc;
}

int AddFieldToStruct(const char* tag, int host_offset, int count, int format, const char* name)
{
    if (isInvalidStructureTag(tag)) return cc::invalid_structure_tag;
    if (name == nullptr) return cc::invalid_field;
    for (const char* p = name; *p != 0; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return cc::invalid_field;
    StructListEntry* e = getTaggedStruct(tag);
    if (e == nullptr) return cc::out_of_local_memory;
    if (e->sealed != 0) return cc::struct_sealed;
    if (count < 0 || host_offset < 0) return cc::parameter_error;

    // Cut to 16 characters like the stored tag, so that the test for a layout containing itself
    // compares equal forms.
    const Tag own(tag);
    char nested_tag[kTagLength + 1] = {};
    const char* field_name = name;
    int64_t growth = 0;
    bool variable = false;
    if (format == FMT_STRUCT) {
        // The nested tag may stand in angle brackets before the field name: "<POINT>pos" gives the
        // nested tag POINT and the field name pos. Without brackets the whole name serves as both.
        if (name[0] == '<') {
            const char* close = std::strchr(name, '>');
            if (close == nullptr) return cc::invalid_field;
            std::strncpy(nested_tag, name + 1, std::min<size_t>(kTagLength, static_cast<size_t>(close - name - 1)));
            field_name = close + 1;
        } else {
            std::strncpy(nested_tag, name, kTagLength);
        }
        // The nested layout must already have its size, because the growth of this record is
        // computed from it.
        const StructListEntry* nested = findstructEx(nested_tag);
        if (nested == nullptr) return cc::illegal_format;
        // A layout that contains itself would make every conversion recurse
        // without end.
        if (same_tag(nested_tag, own.text) || reaches(nested, own.text, 0)) return cc::invalid_structure_tag;
        growth = static_cast<int64_t>(count) * nested->wireSize;
    } else if (isVariableLengthFormat(format)) {
        // An image field holds a single element, whatever count the caller gave; the corrected
        // count is also what gets stored.
        if (format % 256 == FMT_IMAGE - 512) count = 1;
        growth = static_cast<int64_t>(count) * (GetFormatHeaderSize(format) + 8);
        variable = true;
    } else {
        // The growth in these three branches follows the same rules as field_wire_extent, from
        // which addtostruct takes the offset of the next field. Change both together, or offsets
        // and total size drift apart.
        growth = static_cast<int64_t>(count) * GetFormatSize(format) + GetFormatHeaderSize(format);
    }
    // Checked before the field is linked, so a record that would exceed the int32 range is left as
    // it was.
    if (!fits_int32(e->wireSize + growth)) return cc::out_of_range;
    const int rc = addtostruct(&e->fields, host_offset, count, format, nested_tag[0] != 0 ? nested_tag : nullptr,
                               field_name);
    if (rc != cc::success) return rc;
    if (variable) e->variableLength = 1;
    e->wireSize = static_cast<int32_t>(e->wireSize + growth);
    return cc::success;
}

int SealTaggedStruct(const char* tag, int host_size, int reserved_count)
{
    if (isInvalidStructureTag(tag)) return cc::invalid_structure_tag;
    // An entry still without fields is not found here, so it cannot be sealed this way, unlike in
    // fillstruct.
    StructListEntry* e = findstructEx(tag);
    if (e == nullptr) return cc::not_allocated;
    // A fixed-length layout never gets a host record smaller than its wire form: with 20 wire
    // bytes, a host size of 16 is raised to 20. Variable-length layouts keep the size given, since
    // their wire size counts headers and 8-byte parts.
    if (e->variableLength == 0 && host_size < e->wireSize) host_size = e->wireSize;
    const int rc = seal_entry(e, host_size, reserved_count);
    if (logStructureEntries.load(std::memory_order_relaxed) != 0)
        feclog("SealTaggedStruct %.16s (size %d bytes, reserved space %d structures) : %.32s", tag, host_size,
               reserved_count, cc2str(rc));
    return rc;
}

int SetMarshallBooleanAsByte(int value)
{
    gMarshallBooleanAsByte.store(value);
    return value;
}

int GetMarshallBooleanAsByte() { return gMarshallBooleanAsByte.load(); }

// Puts every entry linked so far behind the mark, so call it once those layouts are registered and
// before any others are added.
void markStructRegistry() { g_mark.store(head(), std::memory_order_release); }

StructListEntry* getStructRegistryMark() { return g_mark.load(std::memory_order_acquire); }

int queryStructFormat(const char* tag, void* answer, int answer_format, int* count)
{
    if (count == nullptr || answer == nullptr) return cc::parameter_error;
    // One record is always needed for the closing summary.
    if (*count < 1) return cc::array_dimension_error;
    const StructListEntry* e = findstructEx(tag);
    if (e == nullptr) return cc::invalid_structure_tag;
    size_t record = 0;
    size_t name_width = 0;
    switch (answer_format) {
    // Each record is the name followed by two numbers: 64 + 2 * 8 = 80 bytes with doubles, 16 + 2
    // * 4 = 24 with int32 values, and 8 without a name.
    case FMT_NAME64DBLDBL: record = 80; name_width = 64; break;
    case FMT_NAME16INTINT: record = 24; name_width = 16; break;
    case FMT_INTINT: record = 8; name_width = 0; break;
    default: return cc::illegal_format;
    }

    // Fields in the order of addition.
    int fields = 0;
    for (const StructField* f = e->fields; f != nullptr; f = f->next) ++fields;
    // The extra slot avoids a request for zero bytes, for which calloc may return null and look
    // like a failure.
    const StructField** ordered = static_cast<const StructField**>(std::calloc(static_cast<size_t>(fields) + 1, sizeof(void*)));
    if (ordered == nullptr) return cc::out_of_local_memory;
    int i = fields;
    // Filled from the back, because the list runs from newest to oldest: with three fields the
    // newest lands at index 2.
    for (const StructField* f = e->fields; f != nullptr; f = f->next) ordered[--i] = f;

    int64_t total = 0;
    for (i = 0; i < fields; ++i) {
        const StructField* f = ordered[i];
        int64_t size;
        if (f->format % 256 == FMT_STRING - 512) {
            size = 8;
        } else if (f->format == FMT_STRUCT) {
            const StructListEntry* nested = findstructEx(Tag(f->nestedTag).text);
            if (nested == nullptr) {
                std::free(ordered);
                return cc::invalid_structure_tag;
            }
            size = nested->wireSize;
        } else {
            size = GetFormatTypeSize(f->format);
        }
        // Sums the element data only; format headers are not part of this total, so it can differ
        // from the wire size.
        total += f->count * size;
    }

    auto write = [&](int index, const char* name, double n, double format) {
        char* out = static_cast<char*>(answer) + static_cast<size_t>(index) * record;
        if (name_width > 0) copy_fixed(out, name_width, name);
        if (answer_format == FMT_NAME64DBLDBL) {
            // Copied bytewise, so the answer buffer needs no particular alignment.
            std::memcpy(out + 64, &n, sizeof n);
            std::memcpy(out + 72, &format, sizeof format);
        } else {
            const int32_t v[2] = {static_cast<int32_t>(n), static_cast<int32_t>(format)};
            std::memcpy(out + name_width, v, sizeof v);
        }
    };
    // One slot stays free for the summary. With 5 fields and a capacity of 3, two fields and the
    // summary are written, and count returns 6 to tell the caller the size needed.
    const int written = std::min(fields, *count - 1);
    for (i = 0; i < written; ++i) {
        const StructField* f = ordered[i];
        char name[40];
        if (f->format == FMT_STRUCT)
            std::snprintf(name, sizeof name, "<%.16s>%.16s", f->nestedTag, f->name);
        else
            std::snprintf(name, sizeof name, "%.16s", f->name);
        write(i, name, f->count, f->format);
    }
    // The closing record carries the layout's own tag, the total size and FMT_NULL in place of a
    // format.
    write(written, Tag(e->tag).text, static_cast<double>(total), FMT_NULL);
    std::free(ordered);
    *count = fields + 1;
    return cc::success;
}

int GetStructFormat(const char* tag, void* answer, int* count)
{
    return queryStructFormat(tag, answer, FMT_NAME64DBLDBL, count);
}

int getRegisteredStructNames(char* names, int* count, int name_format, int with_keys, int all)
{
    if (count == nullptr) return cc::parameter_error;
    size_t slot = 0;
    if (names != nullptr) {
        const int n = name_format % 256 + 512;
        if (n == FMT_CHAR || isSimpleStringFormat(name_format) == 0) return cc::illegal_format;
        slot = static_cast<size_t>(GetFormatSize(name_format));
        // Clears the whole capacity, so slots beyond the last name read as empty texts.
        if (*count > 0) std::memset(names, 0, static_cast<size_t>(*count) * slot);
    }
    // A null stop lets the walk run to the end of the list.
    StructListEntry* const stop = all != 0 ? nullptr : getStructRegistryMark();
    int n = 0;
    for (StructListEntry* e = head(); e != nullptr && e != stop; e = e->next) {
        if (names != nullptr) {
            // The capacity limits the walk only when names are written; with a null names the call
            // counts all entries in range.
            if (n >= *count) break;
            char text[48 + kTagLength + 1];
            if (with_keys != 0 && e->keys != nullptr)
                std::snprintf(text, sizeof text, "%.47s%.16s", e->keys->key, e->tag);
            else
                std::snprintf(text, sizeof text, "%.16s", e->tag);
            copy_fixed(names + static_cast<size_t>(n) * slot, slot, text);
        }
        ++n;
    }
    *count = n;
    return cc::success;
}

int dumpRegisteredStrucures()
{
    ttyoutput("structure registry : user-defined structures");
    const StructListEntry* mark = getStructRegistryMark();
    bool system = false;
    for (const StructListEntry* e = head(); e != nullptr; e = e->next) {
        // Tested before the entry is printed, because the marked entry is itself the first of the
        // system group.
        if (e == mark) {
            system = true;
            ttyoutput("structure registry : system-defined structures");
        }
        // Holds a key of the full 66 characters plus the zero; the precision in the format stops
        // the read at the field's end.
        char label[kKeyLength + 1] = "(system)";
        if (!system) {
            if (e->keys != nullptr)
                std::snprintf(label, sizeof label, "%.66s", e->keys->key);
            else
                std::snprintf(label, sizeof label, "(local)");
        }
        ttyoutput("  %s : %16.16s", label, e->tag);
    }
    return 0;
}

StructField* freeStruct(StructField* fields)
{
    while (fields != nullptr) {
        // The link is read before the node is freed, as it lies inside the node.
        StructField* next = fields->next;
        std::free(fields);
        fields = next;
    }
    // Returns null so that the caller can clear its list pointer in the same statement.
    return nullptr;
}

void freeStructKeys(StructKey* keys)
{
    while (keys != nullptr) {
        StructKey* next = keys->next;
        std::free(keys);
        keys = next;
    }
}

void freeStructList(int all)
{
    StructListEntry* const mark = all != 0 ? nullptr : getStructRegistryMark();
    // The entries are cut off from the list in one step before any is freed, so lookups that start
    // afterwards begin at the mark. A lookup already under way could still hold a freed entry.
    StructListEntry* e = structList.exchange(mark, std::memory_order_acq_rel);
    while (e != nullptr && e != mark) {
        StructListEntry* next = e->next;
        free_entry(e);
        e = next;
    }
    // The marked entry has been freed as well, so a mark left in place would dangle.
    if (all != 0) g_mark.store(nullptr, std::memory_order_release);
}

void flushStructCache() { freeStructList(0); }

namespace kosp::detail {
void resetStructRegistry()
{
    // Frees the entries behind the mark too; the two switches then return to the values they have
    // at program start.
    freeStructList(1);
    logStructureEntries.store(1);
    gMarshallBooleanAsByte.store(0);
}
} // namespace kosp::detail
