/*
 * Moves records between host memory and the wire buffer by walking field lists. The registry
 * drivers fetch a layout and hand it to convert_records, which picks a raw copy, a precomputed
 * copy plan or the field-by-field walk; _structSwap enters that walk directly. The walk is a
 * mutual recursion of swap_record and swap_field, and one running body offset places the
 * variable-length bodies of all fields and records in a call. The walk returns a byte count, or a
 * negated completion code that ends it at once. The byte-order functions near the end work on
 * plain buffers and use no field lists.
 */
#include "kosp/runtime/swap.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/struct_registry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "tovik/byte_swap.h"

using namespace kosp;

namespace {

// A view of the caller's wire buffer for one call; it owns nothing. Both places that build one
// clamp length to 0 or more, and it comes from an int, so any range that passes holds also fits
// 32-bit offsets.
struct Wire {
    uint8_t* data;
    int64_t length;
    bool packing;

    // Tests offset against length before subtracting, so no sum can overflow. With length 10,
    // offset 8 and size 4, the test is 4 <= 2 and fails. Negative offsets and sizes read from the
    // wire fail too.
    bool holds(int64_t offset, int64_t size) const
    {
        return offset >= 0 && size >= 0 && offset <= length && size <= length - offset;
    }
    // The completion code when a range does not fit.
    int outside() const { return packing ? -cc::buffer_too_small : -cc::invalid_data; }
};

// Copies through memcpy because the packed form has no padding and a value may start at any
// address.
inline int32_t load_i32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_i32(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

// Folds the code into 512..767 before comparing: 256 + 5 and 512 + 5 both give 517, so codes a
// multiple of 256 apart count as one format.
inline bool is_text_body(int format)
{
    const int f = format % 256 + 512;
    return f == FMT_STRING || f == FMT_KEYVALUE;
}

// The tag may fill all 16 bytes without a zero; the seventeenth byte of the local copy ends it.
const StructListEntry* nested_layout(const StructField* f)
{
    char tag[17] = {};
    std::memcpy(tag, f->nestedTag, 16);
    return findstructEx(tag);
}

// Declared ahead because swap_field calls it for nested structures while it calls swap_field for
// each field.
int64_t swap_record(const Wire& w, const StructField* fields, int64_t base, int32_t* body, uint8_t* host);

// One element of a variable-length field, packing. Returns the bytes that
// it occupies or a negated completion code.
int64_t pack_element(const Wire& w, int format, int64_t at, int32_t* body, const uint8_t* elem)
{
    // A header size of 0 selects the text case, in which the host element is just a char pointer.
    const int header = is_text_body(format) ? 0 : GetFormatHeaderSize(format);
    const uint8_t* source;
    int64_t length;
    if (header > 0) {
        source = static_cast<const uint8_t*>(GetFormatBodyPtr(elem, format));
        // The buffer size counts elements here, hence the multiplication by the format size; a
        // negative count is taken as an empty body.
        const int64_t elements = std::max(0, GetFormatBodyBufferSize(elem, format));
        length = source != nullptr ? elements * GetFormatSize(format) : 0;
    } else {
        const char* text;
        std::memcpy(&text, elem, sizeof text);
        // A missing text goes out as the empty text.
        if (text == nullptr) text = "";
        source = reinterpret_cast<const uint8_t*>(text);
        // The closing zero travels with the text, so "abc" takes 4 bytes; unpack_element refuses a
        // text without it.
        length = static_cast<int64_t>(std::strlen(text)) + 1;
    }
    // Both the fixed slot and the body must fit before anything is written, so a refused element
    // leaves the buffer and the body offset as they were.
    if (!w.holds(at, header + 8) || !w.holds(*body, length) || length > INT32_MAX) return w.outside();
    if (header > 0) std::memcpy(w.data + at, elem, static_cast<size_t>(header));
    // The slot is header, body offset, body length. The offset counts from the start of the wire
    // buffer, not from the record.
    store_i32(w.data + at + header, *body);
    store_i32(w.data + at + header + 4, static_cast<int32_t>(length));
    if (length > 0) std::memcpy(w.data + *body, source, static_cast<size_t>(length));
    *body += static_cast<int32_t>(length);
    return header + 8 + length;
}

// One element of a variable-length field, unpacking.
int64_t unpack_element(const Wire& w, int format, int64_t at, uint8_t* elem)
{
    const int header = is_text_body(format) ? 0 : GetFormatHeaderSize(format);
    if (!w.holds(at, header + 8)) return w.outside();
    const int32_t offset = load_i32(w.data + at + header);
    const int32_t length = load_i32(w.data + at + header + 4);
    // Offset and length come from the wire and may hold any value; nothing is read through them
    // before this test.
    if (!w.holds(offset, length)) return w.outside();
    uint8_t* const body = w.data + offset;
    if (header == 0) {
        // A zero must lie inside the body, or later string calls on the host pointer would run
        // past the buffer.
        if (length < 1 || std::memchr(body, 0, static_cast<size_t>(length)) == nullptr) return w.outside();
        // The host gets a pointer into the wire buffer, not a copy, so the text lasts only as long
        // as that buffer is kept unchanged.
        std::memcpy(elem, &body, sizeof body);
        return 8 + static_cast<int64_t>(length);
    }
    std::memcpy(elem, w.data + at, static_cast<size_t>(header));
    const int element_size = GetFormatSize(format);
    if (isAdjustableLengthFormat(format % 256 + 512)) {
        // The body stays in the wire buffer; the size given back is the
        // body's length in bytes (packing reads the size as elements).
        void* pointer = body;
        std::memcpy(GetFormatBodyPtrAddr(elem, format), &pointer, sizeof pointer);
        std::memcpy(GetFormatBodyBufferSizeAddr(elem, format), &length, sizeof length);
    } else if (void* target = GetFormatBodyPtr(elem, format)) {
        // The host's own buffer limits the copy. With room for 20 elements of 4 bytes, a body of
        // 100 bytes is cut to 80, yet the result still counts all 100 wire bytes.
        const int64_t room = static_cast<int64_t>(std::max(0, GetFormatBodyBufferSize(elem, format))) * element_size;
        const int64_t n = std::min<int64_t>(length, room);
        if (n > 0) std::memcpy(target, body, static_cast<size_t>(n));
    }
    return header + 8 + static_cast<int64_t>(length);
}

// Converts all elements of one field and returns its wire bytes. Only variable-length fields move
// body; a nested structure passes it on so that its bodies join the same sequence.
int64_t swap_field(const Wire& w, const StructField* f, int64_t base, int32_t* body, uint8_t* host)
{
    const int64_t wire_at = base + f->wireOffset;
    uint8_t* const host_at = host + f->hostOffset;
    const int format = f->format;
    if (format == FMT_STRUCT) {
        const StructListEntry* nested = nested_layout(f);
        if (nested == nullptr) return -cc::invalid_structure_tag;
        // Nested records lie hostSize apart in memory but wireSize apart on the wire. An entry
        // without a host size is taken to have no padding.
        const int64_t host_size = nested->hostSize > 0 ? nested->hostSize : nested->wireSize;
        for (int i = 0; i < f->count; ++i) {
            const int64_t r = swap_record(w, nested->fields, wire_at + i * static_cast<int64_t>(nested->wireSize), body,
                                          host_at + i * host_size);
            if (r < 0) return r;
        }
        return f->count * static_cast<int64_t>(nested->wireSize);
    }
    // In this mode a boolean is one byte in the host and four on the wire, so three of them turn 3
    // host bytes into 12 wire bytes. Any nonzero value becomes 1.
    if (format == FMT_BOOLEAN && gMarshallBooleanAsByte.load(std::memory_order_relaxed) != 0) {
        if (!w.holds(wire_at, 4 * static_cast<int64_t>(f->count))) return w.outside();
        for (int i = 0; i < f->count; ++i) {
            if (w.packing)
                store_i32(w.data + wire_at + 4 * i, host_at[i] != 0 ? 1 : 0);
            else
                host_at[i] = load_i32(w.data + wire_at + 4 * i) != 0 ? 1 : 0;
        }
        return 4 * static_cast<int64_t>(f->count);
    }
    if (isVariableLengthFormat(format)) {
        // When packing, a variable-length field whose owner is not flagged as variable writes
        // nothing and counts as 0 bytes.
        if (w.packing && (f->owner == nullptr || f->owner->variableLength == 0)) return 0;
        // Elements step differently on each side: a text advances by one pointer in the host and
        // by 8 bytes, offset and length, on the wire.
        const int64_t stride = is_text_body(format) ? static_cast<int64_t>(sizeof(char*)) : GetFormatTypeSize(format);
        const int64_t step = (is_text_body(format) ? 0 : GetFormatHeaderSize(format)) + 8;
        int64_t occupied = 0;
        for (int j = 0; j < f->count; ++j) {
            uint8_t* elem = host_at + j * stride;
            const int64_t r = w.packing ? pack_element(w, format, wire_at + j * step, body, elem)
                                        : unpack_element(w, format, wire_at + j * step, elem);
            if (r < 0) return r;
            occupied += r;
        }
        return occupied;
    }
    const int64_t size = GetFormatHeaderSize(format) + f->count * static_cast<int64_t>(GetFormatSize(format));
    if (!w.holds(wire_at, size)) return w.outside();
    if (w.packing)
        std::memcpy(w.data + wire_at, host_at, static_cast<size_t>(size));
    else
        std::memcpy(host_at, w.data + wire_at, static_cast<size_t>(size));
    return size;
}

// A field with count 0 ends the list just as a null link does. When packing, bodies land in list
// order, since each one advances the shared offset.
int64_t swap_record(const Wire& w, const StructField* fields, int64_t base, int32_t* body, uint8_t* host)
{
    int64_t occupied = 0;
    for (const StructField* f = fields; f != nullptr && f->count != 0; f = f->next) {
        const int64_t r = swap_field(w, f, base, body, host);
        if (r < 0) return r;
        occupied += r;
    }
    return occupied;
}

// A layout whose fields all convert by plain copies, as a short list of
// copies: fields that run on together in both forms are merged.
struct CopyOp {
    int32_t host;
    int32_t wire;
    int32_t size;
};
// The limit applies before merging: 65 non-empty fields take the field-by-field path even if they
// would merge into a single copy.
constexpr int kMaxCopyOps = 64;

struct CopyPlan {
    CopyOp ops[kMaxCopyOps];
    int count = 0;
    bool identity = false; // one copy: the host record is the wire record
};

// Builds the plan; false when a field needs more than a copy, when the
// copies do not cover the wire record exactly, or when there are too many.
bool plan_copies(const StructField* fields, int wire_size, CopyPlan& plan)
{
    const bool booleans_convert = gMarshallBooleanAsByte.load(std::memory_order_relaxed) != 0;
    int64_t covered = 0;
    plan.count = 0;
    for (const StructField* f = fields; f != nullptr && f->count != 0; f = f->next) {
        if (f->format == FMT_STRUCT || isVariableLengthFormat(f->format)) return false;
        if (booleans_convert && f->format == FMT_BOOLEAN) return false;
        if (f->count < 0 || plan.count == kMaxCopyOps) return false;
        const int64_t size = GetFormatHeaderSize(f->format) + f->count * static_cast<int64_t>(GetFormatSize(f->format));
        // Empty fields are dropped so that they neither use a slot nor stop their neighbours from
        // merging.
        if (size == 0) continue;
        // Every copy must stay inside the wire record; this lets convert_records check the buffer
        // once for all records instead of once per copy.
        if (f->wireOffset < 0 || f->wireOffset + size > wire_size) return false;
        plan.ops[plan.count++] = CopyOp{f->hostOffset, f->wireOffset, static_cast<int32_t>(size)};
        covered += size;
    }
    if (covered != wire_size) return false;
    // Fields are listed newest first; order them along the wire and merge.
    std::sort(plan.ops, plan.ops + plan.count, [](const CopyOp& a, const CopyOp& b) { return a.wire < b.wire; });
    // Merges in place; merged never passes i, so no unread entry is overwritten. Copies host 0,
    // wire 0, size 4 and host 4, wire 4, size 2 become one of size 6; a next one at wire 6 but
    // host 8 stays separate because of the host padding.
    int merged = 0;
    for (int i = 0; i < plan.count; ++i) {
        // While merged is 0 this only names a valid element; the test below does not use it then.
        CopyOp& last = plan.ops[merged > 0 ? merged - 1 : 0];
        const CopyOp& op = plan.ops[i];
        if (merged > 0 && last.wire + last.size == op.wire && last.host + last.size == op.host)
            last.size += op.size;
        else
            plan.ops[merged++] = op;
    }
    plan.count = merged;
    plan.identity = merged == 1 && plan.ops[0].host == 0 && plan.ops[0].wire == 0;
    return true;
}

// The constant sizes let the compiler use a single load and store in place of a library call.
// Direction is a template argument, so the inner loop does not test it.
template <bool Packing>
inline void copy_op(uint8_t* wire, uint8_t* host, const CopyOp& op)
{
    uint8_t* w = wire + op.wire;
    uint8_t* h = host + op.host;
    uint8_t* to = Packing ? w : h;
    const uint8_t* from = Packing ? h : w;
    switch (op.size) {
    case 1: *to = *from; break;
    case 2: std::memcpy(to, from, 2); break;
    case 4: std::memcpy(to, from, 4); break;
    case 8: std::memcpy(to, from, 8); break;
    default: std::memcpy(to, from, static_cast<size_t>(op.size)); break;
    }
}

// The caller must have checked n x wire_size bytes of the wire. One block copy serves all records
// only if the host stride equals the wire size as well; a wider stride would put padding between
// records, so they are then copied one by one.
template <bool Packing>
void run_plan(const CopyPlan& plan, uint8_t* wire, int wire_size, uint8_t* host, int host_stride, int n)
{
    if (plan.identity && host_stride == wire_size) {
        const size_t bytes = static_cast<size_t>(wire_size) * static_cast<size_t>(n);
        if (Packing)
            std::memcpy(wire, host, bytes);
        else
            std::memcpy(host, wire, bytes);
        return;
    }
    for (int i = 0; i < n; ++i) {
        uint8_t* w = wire + static_cast<int64_t>(i) * wire_size;
        uint8_t* h = host + static_cast<int64_t>(i) * host_stride;
        for (int k = 0; k < plan.count; ++k) copy_op<Packing>(w, h, plan.ops[k]);
    }
}

// The registry values that convert_records needs, gathered so that both drivers can share it.
// fields is borrowed from the registry.
struct Layout {
    const StructField* fields;
    int wireSize;
    bool variable;
    int reserved;
};

int convert_records(const Layout& l, void* wire_buffer, int wire_length, void* host_records, int direction, int count,
                    int host_stride)
{
    // Only 0 and -1 unpack here; _structSwap, in contrast, treats -1 as packing.
    const bool packing = direction != 0 && direction != -1;
    const Wire w{static_cast<uint8_t*>(wire_buffer), std::max(0, wire_length), packing};
    auto* host = static_cast<uint8_t*>(host_records);
    const int64_t fixed_total = static_cast<int64_t>(count) * l.wireSize;

    // Without a field list the records are taken as plain bytes, packed end to end; host_stride
    // plays no part.
    if (l.fields == nullptr) {
        if (!w.holds(0, fixed_total)) return w.outside();
        if (packing)
            std::memcpy(w.data, host, static_cast<size_t>(fixed_total));
        else
            std::memcpy(host, w.data, static_cast<size_t>(fixed_total));
        return count;
    }

    int n = count;
    if (l.variable) {
        // A variable layout converts no more records than its reserve count. With none reserved,
        // nothing is moved and the result is 1.
        n = std::min(l.reserved, count);
        if (n < 1) return 1;
    }

    CopyPlan plan;
    if (!l.variable && plan_copies(l.fields, l.wireSize, plan)) {
        if (!w.holds(0, fixed_total)) return w.outside();
        if (packing)
            run_plan<true>(plan, w.data, l.wireSize, host, host_stride, n);
        else
            run_plan<false>(plan, w.data, l.wireSize, host, host_stride, n);
        // Unpacking counts the bytes: the records reach count x wire size at
        // the last one.
        return direction == 0 ? n : n + 1;
    }

    // Bodies follow the fixed parts of all records.
    if (l.variable && packing && fixed_total > INT32_MAX) return w.outside();
    // Room is left for all count records even if fewer are converted: 3 records of 40 bytes put
    // the first body at 120.
    int32_t body = (packing && l.variable) ? static_cast<int32_t>(fixed_total) : 0;
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t r = swap_record(w, l.fields, static_cast<int64_t>(i) * l.wireSize, &body,
                                      host + static_cast<int64_t>(i) * host_stride);
        if (r < 0) return static_cast<int>(r);
        if (direction == 0) {
            // The sum includes bodies, so it can reach the fixed total early: with two records of
            // 40 bytes, a first one that occupies 90 ends the loop with result 1. Direction -1
            // skips this test.
            sum += r;
            if (sum >= fixed_total) return i + 1;
        }
    }
    return n + 1;
}

} // namespace

int _structSwap(const StructField* fields, void* wire_buffer, int wire_length, int wire_base, int32_t* body_offset,
                void* host_record, int direction)
{
    const Wire w{static_cast<uint8_t*>(wire_buffer), std::max(0, wire_length), direction != 0};
    int32_t body = (w.packing && body_offset != nullptr) ? *body_offset : 0;
    const int64_t r = swap_record(w, fields, wire_base, &body, static_cast<uint8_t*>(host_record));
    // Written back on failure too; it then holds the offset after the last body that was packed.
    if (w.packing && body_offset != nullptr) *body_offset = body;
    return static_cast<int>(r);
}

int _taggedStructSwap(const char* tag, const char* key, void* wire_buffer, int wire_length, void* host_records,
                      int direction, int count, int host_stride)
{
    const StructListEntry* e = findstructEx(tag, key);
    // The tag is looked up before count and stride are checked, so an unknown tag wins over a bad
    // count. An entry without wire bytes counts as unknown.
    if (e == nullptr || e->wireSize == 0) return -cc::not_allocated;
    if (count < 1 || host_stride < 1) return -cc::out_of_range;
    const Layout l{e->fields, e->wireSize, e->variableLength != 0, e->reservedCount};
    return convert_records(l, wire_buffer, wire_length, host_records, direction, count, host_stride);
}

int _systemStructSwap(const StructField* fields, void* wire_buffer, int wire_length, void* host_records, int direction,
                      int count, int host_stride)
{
    if (count < 1 || host_stride < 1) return -cc::out_of_range;
    // A null field list reports count without moving a byte, unlike a tagged layout without
    // fields, which is copied raw.
    if (fields == nullptr) return count;
    const StructListEntry* owner = fields->owner;
    if (owner == nullptr) return 0;
    const Layout l{fields, owner->wireSize, owner->variableLength != 0, owner->reservedCount};
    return convert_records(l, wire_buffer, wire_length, host_records, direction, count, host_stride);
}

namespace {

// Goes through a local value because p may be unaligned. Any width other than 4 is handled as 8.
template <int Width>
inline void reverse_at(uint8_t* p)
{
    if constexpr (Width == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    } else {
        uint64_t v;
        std::memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
    }
}

// Reverses every Width-byte part at the offsets of each element.
template <int Width>
void reverse_parts(uint8_t* p, int64_t count, int element, std::initializer_list<int> offsets)
{
    for (int64_t i = 0; i < count; ++i, p += element)
        for (int off : offsets) reverse_at<Width>(p + off);
}

// The bulk routine works in place and returns how many leading values it reversed; the loop
// finishes the rest one by one.
template <int Width>
void reverse_run(uint8_t* p, int64_t values)
{
    if (values <= 0) return;
    auto i = static_cast<int64_t>(tovik::reverse_words_wide(p, p, static_cast<size_t>(values), Width));
    for (; i < values; ++i) reverse_at<Width>(p + i * Width);
}

} // namespace

int _swapBytes(void* buffer, int count, int format, int /*direction*/)
{
    auto* p = static_cast<uint8_t*>(buffer);
    // A null buffer or negative count becomes zero elements, so the format is still judged and an
    // unknown one still reported.
    const int64_t n = (buffer == nullptr || count < 0) ? 0 : count;
    switch (format) {
    case FMT_DOUBLE:
    case FMT_INT64: reverse_run<8>(p, n); return 0;
    case FMT_INT32:
    case FMT_FLOAT:
    case FMT_BIT:
    case FMT_BOOLEAN:
    case FMT_BITFIELD32:
    case FMT_UINT32: reverse_run<4>(p, n); return 0;
    case FMT_FLTINT:
    case FMT_INTINT:
    // Compound formats made only of 4-byte parts are reversed as one run: 5 pairs are 10 values.
    case FMT_POINT: reverse_run<4>(p, 2 * n); return 0;
    case FMT_INTFLTINT:
    case FMT_FLTFLTINT:
    case FMT_FLTINTINT:
    case FMT_INTINTINT: reverse_run<4>(p, 3 * n); return 0;
    case FMT_FILTER:
    case FMT_ADDRESS:
    case FMT_WINDOW:
    case FMT_IIFF:
    case FMT_FIFI: reverse_run<4>(p, 4 * n); return 0;
    // The first number is the element size, the list holds the offsets of its numeric parts; the
    // character bytes between them stay untouched.
    case FMT_USTRING: reverse_parts<4>(p, n, 96, {0, 4, 8, 12}); return 0;
    case FMT_UNAME: reverse_parts<4>(p, n, 32, {0, 4, 8, 12}); return 0;
    case FMT_NAME8I: reverse_parts<4>(p, n, 12, {8}); return 0;
    case FMT_NAME16I: reverse_parts<4>(p, n, 20, {16}); return 0;
    case FMT_NAME32I: reverse_parts<4>(p, n, 36, {32}); return 0;
    case FMT_NAME48I: reverse_parts<4>(p, n, 52, {48}); return 0;
    case FMT_NAME64I: reverse_parts<4>(p, n, 68, {64}); return 0;
    case FMT_NAME16FLTINT:
    case FMT_NAME16INTINT: reverse_parts<4>(p, n, 24, {16, 20}); return 0;
    case FMT_DBLDBL:
    case FMT_DBLTIME: reverse_run<8>(p, 2 * n); return 0;
    case FMT_DBLDBLDBL: reverse_run<8>(p, 3 * n); return 0;
    case FMT_NAME16DBLDBL: reverse_parts<8>(p, n, 32, {16, 24}); return 0;
    case FMT_NAME32DBLDBL: reverse_parts<8>(p, n, 48, {32, 40}); return 0;
    case FMT_NAME64DBLDBL: reverse_parts<8>(p, n, 80, {64, 72}); return 0;
    case FMT_NAME64DBLDBLDBL: reverse_parts<8>(p, n, 88, {64, 72, 80}); return 0;
    case FMT_NAME64DBL:
    case FMT_NAME64TIME: reverse_parts<8>(p, n, 72, {64}); return 0;
    // The values start after a 96-byte header, which is left as it is. The null test comes first
    // because p + 96 must not be formed from null.
    case FMT_SPECTRUM:
        if (p != nullptr) reverse_run<4>(p + 96, n);
        return 0;
    case FMT_ASPECTRUM: reverse_parts<4>(p, n, 104, {96, 100}); return 0;
    case FMT_AIMAGE: reverse_parts<4>(p, n, 196, {188, 192}); return 0;
    // A record of 260 bytes has (260 - 244) / 4 = 4 values; leftover bytes short of a whole value
    // are not touched.
    case FMT_GSPECTRUM:
        // count is the record's length in bytes here.
        if (p != nullptr && n > 244) reverse_run<4>(p + 244, (n - 244) / 4);
        return 0;
    // These succeed with the buffer unchanged, so a result of 0 does not prove that bytes were
    // reversed.
    case FMT_IMAGE:
    case FMT_MDA:
    case FMT_INT16:
    case FMT_BYTE:
    case FMT_CHAR:
    case FMT_STRUCT:
    case FMT_NAME8:
    case FMT_NAME16:
    case FMT_NAME32:
    case FMT_NAME48:
    case FMT_XML:
    case FMT_BITFIELD8:
    case FMT_BITFIELD16:
    case FMT_HISTORY:
    case FMT_STRING:
    case FMT_KEYVALUE:
    case FMT_UINT16:
    case FMT_NULL: return 0;
    default:
        if (kospDebug.load(std::memory_order_relaxed) > 1 || errorDebug.load(std::memory_order_relaxed) != 0)
            dbglog("_swapBytes : format %d is unknown", format);
        // Positive, unlike the negated codes of the structure conversions above.
        return cc::illegal_format;
    }
}

// Reverses the buffer as one unit: 1 2 3 4 becomes 4 3 2 1, whatever elements it holds. Null or a
// length below 2 changes nothing.
void* memrev(void* buffer, int length)
{
    if (buffer != nullptr && length > 1) std::reverse(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    return buffer;
}

int cfHistorySwap(const char* format_name, const void* source, void* destination, int /*reserved*/, int length)
{
    const int format = ftoi(format_name);
    if (format == FMT_STRUCT || format == FMT_HISTORY) return cc::illegal_format;
    // A name that maps to FMT_NULL is accepted only if a structure is registered under it.
    if (format == FMT_NULL && findstruct(format_name) == nullptr) return cc::invalid_structure_tag;
    // memmove allows the two buffers to overlap. Null buffers or a length below 1 copy nothing and
    // still give success.
    if (source != destination && source != nullptr && destination != nullptr && length > 0)
        std::memmove(destination, source, static_cast<size_t>(length));
    return cc::success;
}
