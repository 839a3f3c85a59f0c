/*
 * Classifies descriptors and dotted property names by format and registry lookup. Format questions
 * first fold the code with reduced(), so codes that differ by a multiple of 256 are treated alike
 * when neither is negative. Name questions look up the registered bitfield or structure, split the
 * property at its last dot, then search the registered members. The caller's property buffer is
 * edited in place, so it must be writable.
 */
#include "kosp/runtime/property_kinds.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

using namespace kosp;

namespace {

constexpr int kNameLength = 16;
constexpr size_t kPropertyScanned = 64;

// The remainder keeps its sign, so a negative format can land below 512: -1 becomes 511, while 5,
// 261 and 517 all become 517.
int reduced(int format) { return 512 + format % 256; }

int32_t int_at(const void* data, size_t offset)
{
    // Copying the bytes avoids any alignment demand on data; the caller vouches for four readable
    // bytes at offset.
    int32_t v;
    std::memcpy(&v, static_cast<const char*>(data) + offset, sizeof v);
    return v;
}

// The row of the integer and bitfield format table: 0 none.
int row_of(int format)
{
    // A row is identified by its own bitfield format, which lets GetBitfieldFormat return the
    // result directly.
    switch (reduced(format)) {
    case FMT_INT16:
    case FMT_UINT16:
    case FMT_BITFIELD16: return FMT_BITFIELD16;
    case FMT_BYTE:
    case FMT_BITFIELD8: return FMT_BITFIELD8;
    case FMT_INT32:
    case FMT_UINT32:
    case FMT_DEFAULT:
    case FMT_BITFIELD32: return FMT_BITFIELD32;
    case FMT_INT64:
    case FMT_BITFIELD_RESERVED: return FMT_BITFIELD_RESERVED;
    default: return 0;
    }
}

bool has_tag(const DTYPE* d) { return d != nullptr && d->tag[0] != 0; }

// The "." that separates a member or field name (the last one within the
// scanned characters at position 1 or later, not the last character), with
// the name after it as a 16-character field; null without one.
char* member_name(char* property, char* name)
{
    const size_t length = strnlen(property, kPropertyScanned);
    // The test precedes the decrement, so i runs from length - 1 down to 1 and an empty text never
    // enters the loop. For "POSITION.X" it stops at 8 and name becomes "X" with 15 zeros.
    for (size_t i = length; i-- > 1;) {
        if (property[i] != '.') continue;
        // A closing dot ends the search instead of falling back to an earlier one: "A.B." yields
        // null.
        if (i + 1 == length) return nullptr;
        const size_t n = std::min<size_t>(length - i - 1, kNameLength);
        std::memset(name, 0, kNameLength);
        std::memcpy(name, property + i + 1, n);
        return property + i;
    }
    return nullptr;
}

} // namespace

int GetIntValue(const DTYPE* d, int* out)
{
    if (d == nullptr || out == nullptr || d->data == nullptr) return cc::parameter_error;
    if (d->elementCount <= 0) return cc::array_dimension_error;
    switch (reduced(d->format)) {
    case FMT_FLTINT:
    case FMT_INTINT: *out = int_at(d->data, 4); return 0;
    case FMT_INTFLTINT:
    case FMT_FLTFLTINT:
    case FMT_FLTINTINT:
    case FMT_INTINTINT: *out = int_at(d->data, 8); return 0;
    case FMT_NAME16FLTINT:
    case FMT_NAME16INTINT: *out = int_at(d->data, 20); return 0;
    case FMT_DBLDBL: {
        // The limits are compared before the cast because converting an out-of-range double to int
        // is undefined: -2.7 gives -2, 3e9 gives INT_MAX.
        double v;
        std::memcpy(&v, static_cast<const char*>(d->data) + 8, sizeof v);
        // Out of the int's range the value saturates; NaN reads as 0.
        v = std::trunc(v);
        *out = std::isnan(v) ? 0 : v >= INT_MAX ? INT_MAX : v <= INT_MIN ? INT_MIN : static_cast<int>(v);
        return 0;
    }
    default: return cc::illegal_format;
    }
}

int GetBitfieldFormat(int format)
{
    const int row = row_of(format);
    // An unmatched format returns with its original value, not the reduced one.
    return row != 0 ? row : format;
}

int GetIntegerFormat(int format)
{
    switch (row_of(format)) {
    case FMT_BITFIELD16: return FMT_INT16;
    case FMT_BITFIELD8: return FMT_BYTE;
    case FMT_BITFIELD32: return FMT_INT32;
    case FMT_BITFIELD_RESERVED: return FMT_INT64;
    default: return format;
    }
}

int isBitfieldAccess(const DTYPE* d)
{
    if (!has_tag(d)) return 0;
    const int f = reduced(d->format);
    return (f == FMT_BITFIELD8 || f == FMT_BITFIELD16 || f == FMT_BITFIELD32) ? 1 : 0;
}

int isTaggedStructAccess(const DTYPE* d) { return (has_tag(d) && reduced(d->format) == FMT_STRUCT) ? 1 : 0; }

int isBitfieldProperty(const char* key, const char* tag, char* property, char* member)
{
    const BitFieldListEntry* e = findBitField(key, tag);
    if (e == nullptr || property == nullptr) return 0;
    // There is no room for a terminator, so every use of name must stay bounded by kNameLength.
    char name[kNameLength];
    char* dot = member_name(property, name);
    if (dot == nullptr) return 0;
    // Filled before the search, so member may have changed even when the result is 0.
    if (member != nullptr) std::memcpy(member, name, kNameLength);
    for (const BitFieldMember* m = e->members.load(std::memory_order_acquire); m != nullptr; m = m->next)
        if (strnicmp(m->name, name, kNameLength) == 0) {
            *dot = 0;
            return 1;
        }
    return 0;
}

int isStructProperty(const char* tag, char* property, char* field)
{
    const StructListEntry* e = findstruct(tag);
    if (e == nullptr || property == nullptr) return 0;
    char name[kNameLength];
    char* dot = member_name(property, name);
    if (dot == nullptr) return 0;
    if (field != nullptr) std::memcpy(field, name, kNameLength);
    *dot = 0;
    for (const StructField* f = e->fields; f != nullptr; f = f->next)
        if (strnicmp(f->name, name, kNameLength) == 0) return 1;
    return 0;
}
