#include "kosp/runtime/remote_layouts.h"

#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace kosp;
using kosp::detail::copy_fixed;

namespace {

constexpr int kTagLength = 16;
constexpr int kDefaultMaxTransfer = 16 * 1024 * 1024;
constexpr int kStructAnswerCapacity = 64;
constexpr int kBitfieldAnswerCapacity = 32;
constexpr int kStructAccess = 16513;
constexpr int kBitfieldAccess = 0x4101;
constexpr int kTimeoutMs = 200;
constexpr int kMaxNesting = 8;
constexpr char kTemporaryTag[] = "_tEmPoRaRy_";
// 135 from the cache or the seal: returned as it is, not a failure to enter
// into the message table.
constexpr int kQuietAlreadyAssigned = -cc::already_assigned;

std::atomic<int> gMaxTransfer{kDefaultMaxTransfer};

// One registration at a time: two would build under the same temporary tag.
// Never held across a fetch: the fetch's answer may need a thread that
// waits for this lock (a relink on the receive thread acquires layouts).
std::mutex gAcquisitionLock;
// Tags this thread is acquiring, outermost first: a structure acquires its
// nested layouts on the same thread.
thread_local char tInProgress[kMaxNesting][kTagLength + 1];
thread_local int tDepth = 0;

struct Name64DblDbl {
    char name[64];
    double count;
    double format;
};
static_assert(sizeof(Name64DblDbl) == 80);

struct Name16I {
    char name[16];
    int32_t value;
};
static_assert(sizeof(Name16I) == 20);

// One field of a checked answer.
struct Field {
    int count;
    int format;
    char name[kTagLength + 1];
    char nested[kTagLength + 1]; // STRUCT fields
    char declared[64 + 1];       // the name as AddFieldToStruct takes it
};

struct Layout {
    int fields;
    int total;
    Field field[kStructAnswerCapacity - 1];
};

int low(int rc) { return rc & 0xfff; }

DTYPE describe(int format, int count, void* data)
{
    DTYPE d{};
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    d.data = data;
    return d;
}

void terminated(char* out, const char* text, size_t width)
{
    std::memcpy(out, text, width);
    out[width] = 0;
}

// A whole number of the wire within [minimum, maximum].
bool whole(double v, double minimum, double maximum, int* out)
{
    if (!std::isfinite(v) || v != std::trunc(v) || v < minimum || v > maximum) return false;
    *out = static_cast<int>(v);
    return true;
}

// Bytes of one element of a field in the host record; 0 when the format
// has no size.
int64_t host_element_size(int format)
{
    if (format == FMT_STRING || format == FMT_KEYVALUE) return static_cast<int64_t>(sizeof(char*));
    return GetFormatTypeSize(format);
}

// Checks an answer of n entries and takes its fields. 103 for numbers that
// are not whole, counts below 1, formats that a structure cannot hold, a
// total outside 0 .. the largest transfer or no closing entry; 2 for a
// structure field without "<tag>name"; 136 for a name outside ASCII.
int check_answer(const Name64DblDbl* entries, int n, Layout* layout)
{
    if (n < 1 || n > kStructAnswerCapacity) return cc::invalid_data;
    const Name64DblDbl& closing = entries[n - 1];
    int closing_format = 0;
    if (!whole(closing.count, 0, GetMaximumTransferSize(), &layout->total) ||
        !whole(closing.format, FMT_NULL, FMT_NULL, &closing_format))
        return cc::invalid_data;
    layout->fields = n - 1;
    int64_t lower_bound = 0;
    for (int i = 0; i < layout->fields; ++i) {
        const Name64DblDbl& entry = entries[i];
        Field& f = layout->field[i];
        f = Field{};
        int format = 0;
        if (!whole(entry.count, 1, INT32_MAX, &f.count) || !whole(entry.format, INT32_MIN, INT32_MAX, &format))
            return cc::invalid_data;
        f.format = format % 256 < 0 ? -1 : 512 + format % 256;
        if (f.format < 0 || isAllowedStructFormat(f.format) == 0) return cc::invalid_data;
        if (f.format != FMT_STRUCT && host_element_size(f.format) <= 0) return cc::invalid_data;
        terminated(f.declared, entry.name, sizeof entry.name);
        for (const char* p = f.declared; *p != 0; ++p)
            if (static_cast<unsigned char>(*p) >= 0x80) return cc::invalid_field;
        if (f.format == FMT_STRUCT) {
            const char* close = std::strchr(f.declared, '>');
            const size_t nested = close != nullptr ? static_cast<size_t>(close - f.declared - 1) : 0;
            if (f.declared[0] != '<' || close == nullptr || nested < 1 || nested > kTagLength) return cc::illegal_format;
            std::memcpy(f.nested, f.declared + 1, nested);
            copy_fixed(f.name, kTagLength, close + 1);
        } else {
            copy_fixed(f.name, kTagLength, f.declared);
        }
        if (f.format == FMT_IMAGE) f.count = 1;
        // Every element takes at least a byte: counts beyond the total are
        // refused before any nested layout is fetched.
        lower_bound += f.count * std::max<int64_t>(1, host_element_size(f.format));
        if (lower_bound > layout->total) return cc::invalid_data;
    }
    return 0;
}

bool same_layout(const StructListEntry* e, const Layout& layout)
{
    int count = 0;
    for (const StructField* f = e->fields; f != nullptr; f = f->next) ++count;
    if (count != layout.fields) return false;
    // Registry fields are newest first: walk the answer backwards.
    int i = layout.fields;
    for (const StructField* f = e->fields; f != nullptr; f = f->next) {
        const Field& a = layout.field[--i];
        if (f->count != a.count || f->format != a.format || strnicmp(f->name, a.name, kTagLength) != 0) return false;
        if (a.format == FMT_STRUCT && std::strncmp(f->nestedTag, a.nested, kTagLength) != 0) return false;
    }
    return true;
}

// An entry left unfinished under the temporary tag (no memory while it was
// built) loses its tag: nothing can find it or build on it any more.
void abandon_temporary()
{
    for (StructListEntry* e = structList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (std::strncmp(e->tag, kTemporaryTag, kTagLength) == 0) std::memset(e->tag, 0, kTagLength);
}

// Reads the answer of the server, INTINT entries from an older server, or
// the local cache. *from_server tells whether the server answered.
int fetch_struct(const char* name, const char* key, const char* tag, Name64DblDbl* entries, int* n,
                 bool* from_server)
{
    char input[kTagLength + 1] = {};
    copy_fixed(input, kTagLength, tag);
    DTYPE in = describe(FMT_CHAR, static_cast<int>(std::strlen(input)), input);
    DTYPE out = describe(FMT_NAME64DBLDBL, kStructAnswerCapacity, entries);
    int rc = hooks::execLink(name, "STRUCTFORMAT", &out, &in, kStructAccess, kTimeoutMs);
    if (low(rc) == cc::illegal_format) {
        int32_t pairs[2 * kStructAnswerCapacity] = {};
        out = describe(FMT_INTINT, kStructAnswerCapacity, pairs);
        rc = hooks::execLink(name, "STRUCTFORMAT", &out, &in, kStructAccess, kTimeoutMs);
        if (low(rc) == 0 && out.elementCount >= 0 && out.elementCount <= kStructAnswerCapacity) {
            for (int i = 0; i < out.elementCount; ++i) {
                char field[24];
                std::snprintf(field, sizeof field, "field_%d", i);
                copy_fixed(entries[i].name, sizeof entries[i].name, i + 1 < out.elementCount ? field : input);
                entries[i].count = pairs[2 * i];
                entries[i].format = pairs[2 * i + 1];
            }
        }
    }
    if (low(rc) == 0) {
        *n = out.elementCount;
        *from_server = true;
        return 0;
    }

    DTYPE cached = describe(FMT_NAME64DBLDBL, kStructAnswerCapacity, entries);
    const int local = hooks::readStructCache(key, input, &cached);
    if (local != 0) {
        feclogEx(kLogError, "acquire struct %.16s : %.32s (remote), %.32s (local)", input, cc2str(rc), cc2str(local));
        return local == cc::already_assigned ? kQuietAlreadyAssigned : low(rc);
    }
    feclog("acquire struct %.16s from local cache", input);
    *n = cached.elementCount;
    *from_server = false;
    return 0;
}

int acquire_struct(const char* name, const char* tag, int reserve, bool nested);

// Acquires the nested layouts (fetching them: without the lock) and places
// the fields; 0 or the failure.
int place_fields(const char* name, const Layout& layout, int64_t* offset)
{
    int64_t sum = 0;
    for (int i = 0; i < layout.fields; ++i) {
        const Field& f = layout.field[i];
        int64_t element = host_element_size(f.format);
        if (f.format == FMT_STRUCT) {
            // Already registered for this server (135) serves as well.
            const int rc = acquire_struct(name, f.nested, f.count, true);
            if (rc != 0 && rc != cc::already_assigned) return rc;
            const StructListEntry* nested = findstruct(f.nested);
            if (nested == nullptr) return cc::invalid_structure_tag;
            element = nested->hostSize > 0 ? nested->hostSize : nested->wireSize;
        }
        offset[i] = sum;
        sum += f.count * element;
        if (sum > layout.total) return cc::invalid_data;
    }
    return 0;
}

// Under gAcquisitionLock: builds the placed layout under the temporary tag,
// seals it and gives it its tag.
int build_struct(const char* key, const char* tag, int reserve, const Layout& layout, const int64_t* offset,
                 bool from_server)
{
    for (int i = 0; i < layout.fields; ++i) {
        const Field& f = layout.field[i];
        const int rc = AddFieldToStruct(kTemporaryTag, static_cast<int>(offset[i]), f.count, f.format, f.declared);
        if (rc != 0) {
            abandon_temporary();
            return rc;
        }
    }
    const int sealed = SealTaggedStruct(kTemporaryTag, layout.total, reserve);
    if (sealed != 0) {
        abandon_temporary();
        return sealed == cc::already_assigned ? kQuietAlreadyAssigned : sealed;
    }
    StructListEntry* e = findstructEx(kTemporaryTag);
    if (e == nullptr) return cc::invalid_structure_tag;
    // The key goes on before the tag, so that no reader meets the layout
    // as a local one.
    addKeyToStruct(e, key);
    copy_fixed(e->tag, kTagLength, tag);
    if (from_server) hooks::writeStructCache(key, tag);
    return 0;
}

// The first registered layout of tag equal to the answer (any, for an
// answer without fields), or null.
StructListEntry* equal_layout(const char* tag, const Layout& layout)
{
    for (StructListEntry* e = findstruct(tag); e != nullptr; e = findstructEx(tag, "_NEXT_", e->next))
        if (layout.fields == 0 || same_layout(e, layout)) return e;
    return nullptr;
}

// Under gAcquisitionLock: a layout of the tag equal to the answer takes the
// server's key. True when it did (or another thread registered the tag for
// the server meanwhile: *rc 135).
bool take_equal_layout(const char* key, const char* tag, const Layout& layout, int* rc)
{
    if (findstructEx(tag, key) != nullptr) {
        *rc = kQuietAlreadyAssigned;
        return true;
    }
    StructListEntry* e = equal_layout(tag, layout);
    if (e == nullptr) return false;
    addKeyToStruct(e, key);
    *rc = cc::success;
    return true;
}

// Fetches, checks and registers one layout whose tag is not being acquired
// further up. The fetches run without the lock; what they found is checked
// against the registry again under it.
int register_struct(const char* name, const char* key, const char* tag, int reserve, bool nested)
{
    Name64DblDbl entries[kStructAnswerCapacity] = {};
    Layout layout;
    int n = 0;
    bool from_server = false;
    int rc = fetch_struct(name, key, tag, entries, &n, &from_server);
    if (rc == 0) rc = check_answer(entries, n, &layout);
    if (rc != 0) return rc;
    // The outer layout holds reserve of these: more than the largest
    // transfer could never fit it, and is not reserved.
    if (nested && static_cast<int64_t>(reserve) * std::max(layout.total, 1) > GetMaximumTransferSize())
        return cc::invalid_data;
    {
        std::lock_guard<std::mutex> lock(gAcquisitionLock);
        if (take_equal_layout(key, tag, layout, &rc)) return rc;
    }
    int64_t offset[kStructAnswerCapacity] = {};
    rc = place_fields(name, layout, offset);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(gAcquisitionLock);
    if (take_equal_layout(key, tag, layout, &rc)) return rc;
    return build_struct(key, tag, reserve, layout, offset, from_server);
}

// nested: the reserve is a field's count from the outer answer.
int acquire_struct(const char* name, const char* tag, int reserve, bool nested)
{
    if (name == nullptr || name[0] == 0 || tag == nullptr || tag[0] == 0) return cc::parameter_error;
    char own[kTagLength + 1] = {};
    copy_fixed(own, kTagLength, tag);
    char key[kServerKeyLength + 1];
    serverKeyOf(name, key, 3);
    {
        std::lock_guard<std::mutex> lock(gAcquisitionLock);
        if (findstructEx(own, key) != nullptr) return cc::already_assigned;
    }

    // A tag that names no structure (a format name), a layout that contains
    // itself, directly or through others, and nesting beyond the bound end
    // here.
    int rc = (isInvalidStructureTag(own) || tDepth >= kMaxNesting) ? cc::invalid_structure_tag : cc::success;
    for (int i = 0; i < tDepth; ++i)
        if (std::strcmp(tInProgress[i], own) == 0) rc = cc::invalid_structure_tag;
    if (rc == cc::success) {
        std::memcpy(tInProgress[tDepth++], own, sizeof own);
        rc = register_struct(name, key, own, reserve, nested);
        --tDepth;
    }
    if (rc == kQuietAlreadyAssigned) return cc::already_assigned;
    if (rc != cc::success) msglog(rc, "acquireAndRegisterStruct %.64s %.16s : %.32s", name, own, cc2str(rc));
    return rc;
}

} // namespace

void serverKeyOf(const char* name, char* key, int separator)
{
    size_t n = 0;
    int seen = 0;
    for (; name != nullptr && name[n] != 0 && n < static_cast<size_t>(kServerKeyLength); ++n) {
        const bool is_separator = name[n] == '/' || name[n] == '\\';
        if (is_separator && ++seen == separator) break;
        key[n] = is_separator ? '/' : name[n];
    }
    key[n] = 0;
}

int acquireAndRegisterStruct(const char* name, const char* tag, int reserve)
{
    return acquire_struct(name, tag, reserve, false);
}

int AcquireAndRegisterStruct(const char* name, const char* tag, int reserve)
{
    return acquireAndRegisterStruct(name, tag, reserve);
}

int acquireAndRegisterBitfield(const char* name, const char* tag)
{
    char server[kServerKeyLength + 1] = {};
    int rc = (name == nullptr || tag == nullptr) ? cc::parameter_error : splitFullName(name, server, nullptr);
    if (rc == 0) {
        {
            std::lock_guard<std::mutex> lock(gAcquisitionLock);
            if (tag[0] != 0 && findBitField(server, tag) != nullptr) return cc::already_assigned;
        }
        char input[kTagLength + 1] = {};
        copy_fixed(input, kTagLength, tag);
        DTYPE in = describe(FMT_CHAR, static_cast<int>(std::strlen(input)), input);
        Name16I records[kBitfieldAnswerCapacity] = {};
        DTYPE out = describe(FMT_NAME16I, kBitfieldAnswerCapacity, records);
        rc = low(hooks::execLink(name, "BITFIELDFORMAT", &out, &in, kBitfieldAccess, kTimeoutMs));
        if (rc == 0 && (out.elementCount < 0 || out.elementCount > kBitfieldAnswerCapacity)) rc = cc::invalid_data;
        if (rc == 0) {
            const int n = out.elementCount;
            // The fetch ran without the lock: another thread may have
            // registered the tag meanwhile.
            std::lock_guard<std::mutex> lock(gAcquisitionLock);
            if (tag[0] != 0 && findBitField(server, tag) != nullptr) return cc::already_assigned;
            if (n > 0) {
                // The results are not reported: an invalid member or format
                // leaves that part out.
                OpenBitField(server, tag, records[n - 1].value);
                for (int i = 0; i + 1 < n; ++i) {
                    char member[kTagLength + 1];
                    terminated(member, records[i].name, kTagLength);
                    AddFieldToBitField(server, tag, static_cast<uint32_t>(records[i].value), member);
                }
            }
            return 0;
        }
    }
    feclog("acquireAndRegisterBitfield %.64s %.16s : %.32s", name != nullptr ? name : "",
           tag != nullptr ? tag : "", cc2str(rc));
    return rc;
}

int AcquireAndRegisterBitfield(const char* name, const char* tag) { return acquireAndRegisterBitfield(name, tag); }

void SetMaximumTransferSize(int bytes)
{
    if (bytes >= 1) gMaxTransfer.store(bytes, std::memory_order_relaxed);
}

int GetMaximumTransferSize() { return gMaxTransfer.load(std::memory_order_relaxed); }

namespace kosp::detail {
void resetRemoteLayouts() { gMaxTransfer.store(kDefaultMaxTransfer, std::memory_order_relaxed); }
} // namespace kosp::detail
