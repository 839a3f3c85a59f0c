/*
 * Resolves a format code and a field index to a byte offset and a simple format. GetFieldInFormat
 * brings the code into the 512 range, turns a bitfield into its integer format, and then picks one
 * of three sources: the registered structures for STRUCT, the constant table of record layouts, or
 * the value itself for a simple format. The bitfield step has to come first, because neither the
 * table nor is_simple knows bitfields. Success is reported through found, so the outputs stay
 * untouched on an error.
 */
#include "kosp/runtime/field_in_format.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/property_kinds.h"
#include "kosp/runtime/remote_layouts.h"
#include "kosp/runtime/struct_registry.h"

#include <cstring>

using namespace kosp;

namespace {

struct Field {
    short format;
    short offset;
};

// count bounds the valid part of fields; entries past it are zero-filled and must not be read. A
// layout of more than five fields does not fit.
struct Compound {
    short format;
    short count;
    Field fields[5];
};

// Offsets are running sums of the field sizes: in NAME16FLTINT the name takes bytes 0 to 15, the
// float 16 to 19 and the integer 20 to 23. The characters of USTRING are reported as CHAR from
// offset 16, without their length.
constexpr Compound kCompounds[] = {
    {FMT_NAME16FLTINT, 3, {{FMT_NAME16, 0}, {FMT_FLOAT, 16}, {FMT_INT32, 20}}},
    {FMT_FLTINT, 2, {{FMT_FLOAT, 0}, {FMT_INT32, 4}}},
    {FMT_INTINT, 2, {{FMT_INT32, 0}, {FMT_INT32, 4}}},
    {FMT_NAME8I, 2, {{FMT_NAME8, 0}, {FMT_INT32, 8}}},
    {FMT_NAME16I, 2, {{FMT_NAME16, 0}, {FMT_INT32, 16}}},
    {FMT_NAME32I, 2, {{FMT_NAME32, 0}, {FMT_INT32, 32}}},
    {FMT_NAME48I, 2, {{FMT_NAME48, 0}, {FMT_INT32, 48}}},
    {FMT_USTRING, 5, {{FMT_INT32, 0}, {FMT_FLOAT, 4}, {FMT_FLOAT, 8}, {FMT_INT32, 12}, {FMT_CHAR, 16}}},
    {FMT_FLTFLTINT, 3, {{FMT_FLOAT, 0}, {FMT_FLOAT, 4}, {FMT_INT32, 8}}},
    {FMT_FLTINTINT, 3, {{FMT_FLOAT, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}}},
    {FMT_FILTER, 4, {{FMT_INT32, 0}, {FMT_FLOAT, 4}, {FMT_FLOAT, 8}, {FMT_FLOAT, 12}}},
    {FMT_ADDRESS, 4, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}, {FMT_INT32, 12}}},
    {FMT_WINDOW, 4, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}, {FMT_INT32, 12}}},
    {FMT_POINT, 2, {{FMT_FLOAT, 0}, {FMT_FLOAT, 4}}},
    {FMT_IIFF, 4, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_FLOAT, 8}, {FMT_FLOAT, 12}}},
    {FMT_FIFI, 4, {{FMT_FLOAT, 0}, {FMT_INT32, 4}, {FMT_FLOAT, 8}, {FMT_INT32, 12}}},
    {FMT_NAME64I, 2, {{FMT_NAME64, 0}, {FMT_INT32, 64}}},
    {FMT_DBLDBL, 2, {{FMT_DOUBLE, 0}, {FMT_DOUBLE, 8}}},
    {FMT_DBLTIME, 2, {{FMT_DOUBLE, 0}, {FMT_DOUBLE, 8}}},
    {FMT_NAME16DBLDBL, 3, {{FMT_NAME16, 0}, {FMT_DOUBLE, 16}, {FMT_DOUBLE, 24}}},
    {FMT_NAME16INTINT, 3, {{FMT_NAME16, 0}, {FMT_INT32, 16}, {FMT_INT32, 20}}},
    {FMT_INTINTINT, 3, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}}},
    {FMT_NAME32DBLDBL, 3, {{FMT_NAME32, 0}, {FMT_DOUBLE, 32}, {FMT_DOUBLE, 40}}},
    {FMT_NAME64DBLDBL, 3, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}, {FMT_DOUBLE, 72}}},
    {FMT_UNAME, 5, {{FMT_INT32, 0}, {FMT_FLOAT, 4}, {FMT_FLOAT, 8}, {FMT_FLOAT, 12}, {FMT_NAME16, 16}}},
    {FMT_DBLDBLDBL, 3, {{FMT_DOUBLE, 0}, {FMT_DOUBLE, 8}, {FMT_DOUBLE, 16}}},
    {FMT_NAME64DBLDBLDBL, 4, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}, {FMT_DOUBLE, 72}, {FMT_DOUBLE, 80}}},
    {FMT_NAME64DBL, 2, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}}},
    {FMT_NAME64TIME, 2, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}}},
};

const Compound* compound_of(int format)
{
    for (const Compound& c : kCompounds)
        if (c.format == format) return &c;
    return nullptr;
}

bool is_simple(int format)
{
    // STRUCT lies inside this range of codes and has to be taken out by hand.
    if (format >= FMT_DOUBLE && format <= FMT_NAME16) return format != FMT_STRUCT;
    switch (format) {
    case FMT_NAME32:
    case FMT_NAME48:
    case FMT_BOOLEAN:
    case FMT_NAME64:
    case FMT_UINT16:
    case FMT_UINT32:
    case FMT_UINT64: return true;
    default: return false;
    }
}

int found(int field_offset, int field_format, int* offset, int* fieldFormat)
{
    if (offset != nullptr) *offset = field_offset;
    if (fieldFormat != nullptr) *fieldFormat = field_format;
    return cc::success;
}

int struct_field(const char* device, const char* tag, int index, int* offset, int* fieldFormat)
{
    const StructListEntry* e;
    if (device != nullptr && device[0] != 0) {
        char key[kServerKeyLength + 1];
        // A leading slash is itself a separator, so /context/server/device is cut at its third one
        // and context/server/device at its second.
        serverKeyOf(device, key, device[0] == '/' || device[0] == '\\' ? 3 : 2);
        e = findstructEx(tag, key);
    } else {
        e = findstruct(tag);
    }
    if (e == nullptr) return cc::invalid_structure_tag;
    int count = 0;
    for (const StructField* f = e->fields; f != nullptr; f = f->next) ++count;
    if (index < 0 || index >= count) return cc::invalid_index;
    // The list is newest first: declared field i is count - 1 - i from the
    // head.
    const StructField* f = e->fields;
    // With three fields and index 0 the loop takes two steps, to the oldest entry; with index 2 it
    // takes none. The range check above keeps f from running off the list.
    for (int i = count - 1; i > index; --i) f = f->next;
    if (f->format == FMT_STRUCT || compound_of(f->format) != nullptr) return cc::not_implemented;
    return found(f->hostOffset, f->format, offset, fieldFormat);
}

} // namespace

int GetFieldInFormat(int format, const char* device, const char* tag, int index, int* offset, int* fieldFormat)
{
    // Both 5 and 517 become 517. A negative code also lands in 512 to 767: -1 becomes 767.
    int f = 512 + (format & 0xff);
    if (f >= FMT_BITFIELD8 && f <= FMT_BITFIELD_RESERVED) f = GetIntegerFormat(f);
    if (f == FMT_STRUCT) return struct_field(device, tag, index, offset, fieldFormat);
    if (const Compound* c = compound_of(f)) {
        if (index < 0 || index >= c->count) return cc::invalid_index;
        return found(c->fields[index].offset, c->fields[index].format, offset, fieldFormat);
    }
    if (is_simple(f)) return index == 0 ? found(0, f, offset, fieldFormat) : cc::invalid_index;
    return cc::illegal_format;
}

int getFieldInFormat(int format, const char* device, const char* tag, int index, int* offset, int* fieldFormat)
{
    return GetFieldInFormat(format, device, tag, index, offset, fieldFormat);
}
