/*
 * Keeps a process-wide list of bitfield definitions and uses it to take integers apart into named
 * members. OpenBitField links an entry, AddFieldToBitField then hangs members on it, and the query
 * and formatting functions start from findBitField and walk the entry's members. Writers share one
 * mutex and finish a node before a release store makes it the head, so lookups can walk with
 * acquire loads alone. rmvBitFieldList deletes the nodes, so no pointer from findBitField may be
 * in use when it runs.
 */
#include "kosp/runtime/bitfields.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

using namespace kosp;
using kosp::detail::copy_fixed;

std::atomic<BitFieldListEntry*> gBitFieldList{nullptr};

namespace {

constexpr int kNameLength = 16;
constexpr int kKeyCompared = 66;
constexpr int kRecordSize = kNameLength + 4; // NAME16I
// Covers the longest line: 16 characters of name, 3 of " : ", 11 for a number such as -2147483648,
// the newline and the final terminator make 32.
constexpr int kCharsPerMember = 32;
constexpr char kLocalKey[] = "thisfec";

// Writers of the registry, one at a time; readers take no lock.
std::mutex gWriteLock;

// The key under which lookups and registrations compare.
const char* effective_key(const char* key)
{
    if (key != nullptr && stricmp(key, "/LOCALHOST/ZUQ") == 0) return kLocalKey;
    return key;
}

// Keeps the low byte of the code and moves it into 512 to 767, so 3, 515 and 771 all become 515.
int reduced(int format) { return 512 + format % 256; }

BitFieldMember* members_of(const BitFieldListEntry* e) { return e->members.load(std::memory_order_acquire); }

int member_count(const BitFieldListEntry* e)
{
    int n = 0;
    for (const BitFieldMember* m = members_of(e); m != nullptr; m = m->next) ++n;
    return n;
}

const BitFieldMember* find_member(const BitFieldListEntry* e, const char* name)
{
    // Comparing 16 characters matches what is stored: a longer name finds the member that was
    // registered under its truncated form.
    for (const BitFieldMember* m = members_of(e); m != nullptr; m = m->next)
        if (strnicmp(m->name, name, kNameLength) == 0) return m;
    return nullptr;
}

template <typename T>
uint32_t load(const void* address)
{
    // Copied bytewise because the address need not be aligned for T; the unsigned types used here
    // widen without sign extension.
    T v;
    std::memcpy(&v, address, sizeof v);
    return v;
}

// With mask 0x0C and shift 2, the value 0x1D gives 0x0C after masking and 3 after the shift.
uint32_t member_value(const BitFieldMember* m, int value) { return (static_cast<uint32_t>(value) & m->mask) >> m->shift; }

} // namespace

BitFieldListEntry* findBitField(const char* key, const char* tag)
{
    if (tag == nullptr || tag[0] == 0) return nullptr;
    key = effective_key(key);
    for (BitFieldListEntry* e = gBitFieldList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (std::strncmp(e->tag, tag, kNameLength) != 0) continue;
        if (key == nullptr || key[0] == 0 || std::strncmp(e->key, key, kKeyCompared) == 0) return e;
    }
    return nullptr;
}

int OpenBitField(const char* key, const char* tag, int format)
{
    // "/LOCALHOST/ZUQ" is stored as the local key, so that the lookups
    // that it makes find the entry again.
    key = effective_key(key);
    std::lock_guard<std::mutex> lock(gWriteLock);
    // Looked up under the write lock, so two threads cannot both miss and register the same pair.
    // The test precedes the format check: a registered pair returns 0 whatever the format. Without
    // a key, an entry of the same tag under any key counts as registered.
    if (findBitField(key, tag) != nullptr) return 0;
    if (isIntegerFormat(format) == 0) {
        feclogEx(kLogError, "OpenBitField: cannot register bitfield with format %s", itof(format));
        return cc::illegal_format;
    }
    auto* e = new (std::nothrow) BitFieldListEntry{};
    if (e == nullptr) {
        feclogEx(kLogError, "OpenBitField: cannot allocate bit field memory!");
        return cc::out_of_local_memory;
    }
    // Signed and unsigned formats of one width share a base format; integer formats of other
    // widths keep their reduced code.
    switch (reduced(format)) {
    case FMT_UINT32:
    case FMT_INT32: e->format = FMT_BITFIELD32; break;
    case FMT_UINT16:
    case FMT_INT16: e->format = FMT_BITFIELD16; break;
    case FMT_BYTE: e->format = FMT_BITFIELD8; break;
    default: e->format = reduced(format); break;
    }
    if (tag != nullptr && std::strlen(tag) > static_cast<size_t>(kNameLength))
        feclog("truncating bitfield tag name %.16s to %d characters", tag, kNameLength);
    copy_fixed(e->tag, kNameLength, tag);
    copy_fixed(e->key, sizeof e->key - 1, key);
    // The link must be set before the store below, since a reader may follow it as soon as the
    // entry is the head. The relaxed load suffices because writers hold the lock.
    e->next = gBitFieldList.load(std::memory_order_relaxed);
    gBitFieldList.store(e, std::memory_order_release);
    if (kospDebug.load(std::memory_order_relaxed) > 0)
        dbglog("OpenBitField : New bitfield tag registered: %.16s", e->tag);
    return 0;
}

int AddFieldToBitField(const char* key, const char* tag, uint32_t mask, const char* name)
{
    std::lock_guard<std::mutex> lock(gWriteLock);
    BitFieldListEntry* e = findBitField(key, tag);
    if (e == nullptr) return cc::invalid_structure_tag;
    if (name == nullptr || name[0] == 0 || mask == 0) return cc::parameter_error;
    if (find_member(e, name) != nullptr) return cc::name_already_exists;
    // Only an identical mask is refused; overlapping ones such as 0x0F and 0x03 can both be added.
    for (const BitFieldMember* m = members_of(e); m != nullptr; m = m->next)
        if (m->mask == mask) return cc::already_assigned;
    auto* m = new (std::nothrow) BitFieldMember{};
    if (m == nullptr) return cc::out_of_local_memory;
    m->mask = mask;
    // Computed once from the entry's base format and stored, so that reading a value needs only a
    // mask and a shift.
    m->shift = getBitShiftFromMask(mask, e->format);
    if (std::strlen(name) > static_cast<size_t>(kNameLength))
        feclog("truncating bitfield %.16s field name %s to %d characters", e->tag, name, kNameLength);
    copy_fixed(m->name, kNameLength, name);
    m->next = members_of(e);
    e->members.store(m, std::memory_order_release);
    return 0;
}

int queryBitfieldFormat(const char* key, const char* tag, void* answer, int* count)
{
    if (count == nullptr) return cc::parameter_error;
    const BitFieldListEntry* e = findBitField(key, tag);
    if (e == nullptr) return cc::invalid_structure_tag;
    const int members = member_count(e);
    const int capacity = *count;
    if (capacity >= 1) {
        if (answer == nullptr) return cc::parameter_error;
        auto* out = static_cast<char*>(answer);
        // The list is newest first: member i of the order of addition is
        // members - 1 - i from the head.
        const int written = capacity - 1 < members ? capacity - 1 : members;
        // The index counts down while the walk goes from newest to oldest. With 3 members and a
        // capacity of 3, written is 2: the newest member (index 2) is skipped, the others fill
        // records 1 and 0, and the summary takes record 2.
        int index = members;
        for (const BitFieldMember* m = members_of(e); m != nullptr; m = m->next) {
            if (--index >= written) continue;
            char* record = out + static_cast<size_t>(index) * kRecordSize;
            std::memcpy(record, m->name, kNameLength);
            const int32_t mask = static_cast<int32_t>(m->mask);
            std::memcpy(record + kNameLength, &mask, sizeof mask);
        }
        char* summary = out + static_cast<size_t>(written) * kRecordSize;
        std::memcpy(summary, e->tag, kNameLength);
        std::memcpy(summary + kNameLength, &e->format, sizeof e->format);
    }
    *count = members + 1;
    return 0;
}

int GetFieldFromBitfield(const char* key, const char* tag, const char* member, int value)
{
    const BitFieldListEntry* e = findBitField(key, tag);
    // Errors are negated here because the return value otherwise carries the member's value.
    if (e == nullptr) return -cc::invalid_structure_tag;
    if (member == nullptr || member[0] == 0) return -cc::parameter_error;
    const BitFieldMember* m = find_member(e, member);
    if (m == nullptr) return -cc::invalid_field;
    return static_cast<int>(member_value(m, value));
}

int GetBitfieldAsString(const char* key, const char* tag, int value, char* text, int capacity)
{
    const BitFieldListEntry* e = findBitField(key, tag);
    if (e == nullptr) return cc::invalid_structure_tag;
    if (text == nullptr) return cc::parameter_error;
    const int members = member_count(e);
    // A bitfield without members succeeds and leaves text untouched, so the caller must not expect
    // a terminator.
    if (members == 0) return capacity < 0 ? cc::buffer_too_small : cc::success;
    if (capacity < members * kCharsPerMember) return cc::buffer_too_small;
    size_t at = 0;
    for (const BitFieldMember* m = members_of(e); m != nullptr; m = m->next) {
        const int n = std::snprintf(text + at, static_cast<size_t>(capacity) - at, "%.16s : %d\n", m->name,
                                    static_cast<int>(member_value(m, value)));
        if (n > 0) at += static_cast<size_t>(n);
    }
    return 0;
}

uint32_t getBitShiftFromMask(uint32_t mask, int format)
{
    const int width = 8 * GetFormatSize(format);
    // The top bit is left to the fallback below: for 16 bits the loop tests 0 to 14, and mask
    // 0x8000 yields 15. The bound of 31 keeps the shift within the 32-bit mask for wider formats.
    const int last = width - 2 < 31 ? width - 2 : 31;
    for (int bit = 0; bit <= last; ++bit)
        if ((mask >> bit) & 1u) return static_cast<uint32_t>(bit);
    // A format of size 0 never enters the loop and gives 0.
    return width > 0 ? static_cast<uint32_t>(width - 1) : 0;
}

uint32_t getBitfieldValue(int format, const void* address)
{
    if (address == nullptr) return 0;
    switch (reduced(format)) {
    case FMT_INT16:
    case FMT_BITFIELD16:
    case FMT_UINT16: return load<uint16_t>(address);
    case FMT_INT32:
    case FMT_BITFIELD32:
    case FMT_UINT32: return load<uint32_t>(address);
    default: return load<uint8_t>(address);
    }
}

void rmvBitFieldList()
{
    std::lock_guard<std::mutex> lock(gWriteLock);
    // Detaching the whole list first makes new lookups find nothing while the nodes are deleted.
    BitFieldListEntry* e = gBitFieldList.exchange(nullptr, std::memory_order_acq_rel);
    while (e != nullptr) {
        BitFieldListEntry* next = e->next;
        BitFieldMember* m = members_of(e);
        while (m != nullptr) {
            BitFieldMember* after = m->next;
            delete m;
            m = after;
        }
        delete e;
        e = next;
    }
}

namespace kosp::detail {
void resetBitfields() { rmvBitFieldList(); }
} // namespace kosp::detail
