#include "varim/values/xdr.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

#include "tovik/byte_swap.h"

namespace {

// ------------------------------------------------------------ byte order

constexpr bool host_is_little = std::endian::native == std::endian::little;

inline std::uint16_t to_big16(std::uint16_t v)
{
    return host_is_little ? __builtin_bswap16(v) : v;
}

inline std::uint32_t to_big32(std::uint32_t v)
{
    return host_is_little ? __builtin_bswap32(v) : v;
}

inline std::uint64_t to_big64(std::uint64_t v)
{
    return host_is_little ? __builtin_bswap64(v) : v;
}

template <typename T>
inline T load(const unsigned char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store(unsigned char* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// ------------------------------------------------- rollback of a decode
//
// Each public filter opens a scope; the outermost one of a decode records
// every buffer the decode allocates (the address of the pointer that holds
// it and of its count). When the decode fails, the buffers are freed newest
// first - inner buffers live inside outer ones - and their pointers nulled,
// so a failed decode leaves nothing behind and a later free pass is
// harmless.

struct Allocation {
    void* slot;            // address of the pointer member
    std::uint32_t* count;  // address of the count member, or null
};

thread_local std::vector<Allocation>* decode_log = nullptr;

void* read_slot(void* slot)
{
    void* p;
    std::memcpy(&p, slot, sizeof p);
    return p;
}

void write_slot(void* slot, void* p)
{
    std::memcpy(slot, &p, sizeof p);
}

class DecodeScope {
public:
    explicit DecodeScope(XDR* xdrs) : owner_(xdrs->x_op == XDR_DECODE && decode_log == nullptr)
    {
        if (owner_)
            decode_log = &log_;
    }
    DecodeScope(const DecodeScope&) = delete;
    DecodeScope& operator=(const DecodeScope&) = delete;
    ~DecodeScope()
    {
        if (owner_)
            decode_log = nullptr;
    }

    bool_t finish(bool ok)
    {
        if (owner_ && !ok) {
            for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
                std::free(read_slot(it->slot));
                write_slot(it->slot, nullptr);
                if (it->count)
                    *it->count = 0;
            }
        }
        log_.clear();
        return ok ? TRUE : FALSE;
    }

private:
    bool owner_;
    std::vector<Allocation> log_;
};

// Allocates `bytes` for the pointer at `slot` during a decode and records
// it. Zeroed memory where nested pointers must start null.
// Large blocks (images, long arrays) that the thread's spare cannot serve
// are fresh pages; on huge pages they cost a few page faults instead of
// thousands. The block is still released with free().
constexpr std::size_t huge_page = std::size_t{2} << 20;

void* allocate_large(std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    void* p = nullptr;
    if (posix_memalign(&p, huge_page, bytes) != 0)
        return nullptr;
    madvise(p, bytes - bytes % huge_page, MADV_HUGEPAGE);  // a hint; failure is harmless
    return p;
#else
    return std::malloc(bytes);
#endif
}

// Each thread keeps the largest decoded array it released (from 256 KiB
// up) and hands it to its next decode that fits: a thread that reads the
// same long waveform or image again and again decodes into memory that is
// already mapped.
constexpr std::size_t spare_minimum = std::size_t{256} << 10;

// Plain data, so that it stays usable to the thread's very end: arrays are
// also released from destructors of static objects, after the thread's
// own objects are gone. SpareRelease frees the spare when the thread ends;
// later releases free at once.
struct SpareBlock {
    void* block;
    std::size_t size;
    bool closed;
};

thread_local SpareBlock spare{};

struct SpareRelease {
    ~SpareRelease()
    {
        std::free(spare.block);
        spare = {nullptr, 0, true};
    }
};

thread_local SpareRelease spare_release;

void* take_spare(std::size_t bytes)
{
    if (bytes < spare_minimum || spare.block == nullptr || spare.size < bytes)
        return nullptr;
    void* p = spare.block;
    spare.block = nullptr;
    spare.size = 0;
    return p;
}

thread_local varim::DecodeDestinationScope* destination_scope = nullptr;

// Whether `p` is memory that a destination lent to a decode of this thread.
bool is_lent(const void* p)
{
    for (const varim::DecodeDestinationScope* s = destination_scope; s != nullptr; s = s->previous())
        if (s->lent() == p)
            return true;
    return false;
}

// Releases a decoded array; a large one may stay as the thread's spare.
// Lent memory stays where it is.
void release_block(void* p)
{
    if (p == nullptr || is_lent(p))
        return;
    const std::size_t size = malloc_usable_size(p);
    if (size < spare_minimum || spare.closed || (spare.block != nullptr && spare.size >= size)) {
        std::free(p);
        return;
    }
    static_cast<void>(&spare_release);  // made with the thread's first spare, to free it at the end
    std::free(spare.block);
    spare.block = p;
    spare.size = size;
}

void* decode_allocate(void* slot, std::uint32_t* count, std::size_t bytes, bool zeroed)
{
    void* p = zeroed ? std::calloc(1, bytes) : take_spare(bytes);
    if (p == nullptr && !zeroed)
        p = bytes >= 2 * huge_page ? allocate_large(bytes) : std::malloc(bytes);
    if (p == nullptr)
        return nullptr;
    if (decode_log != nullptr) {
        try {
            decode_log->push_back({slot, count});
        } catch (...) {
            std::free(p);
            return nullptr;
        }
    }
    write_slot(slot, p);
    return p;
}

// ------------------------------------------------------------ primitives

bool put_word(XDR* xdrs, std::uint32_t v)
{
    long l = static_cast<long>(static_cast<std::int32_t>(v));
    return XDR_PUTLONG(xdrs, &l) != 0;
}

bool get_word(XDR* xdrs, std::uint32_t* v)
{
    long l;
    if (!XDR_GETLONG(xdrs, &l))
        return false;
    *v = static_cast<std::uint32_t>(l);
    return true;
}

// One 32-bit item; `enc` makes the wire word, `dec` takes it back.
template <typename T, typename Enc, typename Dec>
inline bool item(XDR* xdrs, T* p, Enc enc, Dec dec)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return put_word(xdrs, enc(*p));
    case XDR_DECODE: {
        std::uint32_t w;
        if (!get_word(xdrs, &w))
            return false;
        *p = dec(w);
        return true;
    }
    default:
        return true;
    }
}

bool x_u32(XDR* xdrs, std::uint32_t* p)
{
    return item(xdrs, p, [](std::uint32_t v) { return v; }, [](std::uint32_t w) { return w; });
}

bool x_i32(XDR* xdrs, std::int32_t* p)
{
    return item(
        xdrs, p, [](std::int32_t v) { return static_cast<std::uint32_t>(v); },
        [](std::uint32_t w) { return static_cast<std::int32_t>(w); });
}

bool x_f32(XDR* xdrs, float* p)
{
    return item(
        xdrs, p, [](float v) { return std::bit_cast<std::uint32_t>(v); },
        [](std::uint32_t w) { return std::bit_cast<float>(w); });
}

// 16-bit numbers are sign- or zero-extended to a word; decoding keeps the
// low 16 bits.
bool x_i16(XDR* xdrs, std::int16_t* p)
{
    return item(
        xdrs, p, [](std::int16_t v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)); },
        [](std::uint32_t w) { return static_cast<std::int16_t>(w); });
}

bool x_u16(XDR* xdrs, std::uint16_t* p)
{
    return item(
        xdrs, p, [](std::uint16_t v) { return static_cast<std::uint32_t>(v); },
        [](std::uint32_t w) { return static_cast<std::uint16_t>(w); });
}

bool x_u8(XDR* xdrs, std::uint8_t* p)
{
    return item(
        xdrs, p, [](std::uint8_t v) { return static_cast<std::uint32_t>(v); },
        [](std::uint32_t w) { return static_cast<std::uint8_t>(w); });
}

// An XDR bool: 1 or 0 on the wire, any non-zero word reads as 1.
bool x_bool(XDR* xdrs, std::int32_t* p)
{
    return item(
        xdrs, p, [](std::int32_t v) { return v != 0 ? 1u : 0u; },
        [](std::uint32_t w) { return w != 0 ? 1 : 0; });
}

bool x_time(XDR* xdrs, std::int64_t* p)
{
    return item(
        xdrs, p, [](std::int64_t v) { return static_cast<std::uint32_t>(v); },
        [](std::uint32_t w) { return static_cast<std::int64_t>(w); });
}

// 64-bit items: the high word first.
bool x_u64(XDR* xdrs, std::uint64_t* p)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return put_word(xdrs, static_cast<std::uint32_t>(*p >> 32)) &&
               put_word(xdrs, static_cast<std::uint32_t>(*p));
    case XDR_DECODE: {
        std::uint32_t hi, lo;
        if (!get_word(xdrs, &hi) || !get_word(xdrs, &lo))
            return false;
        *p = (static_cast<std::uint64_t>(hi) << 32) | lo;
        return true;
    }
    default:
        return true;
    }
}

bool x_i64(XDR* xdrs, std::int64_t* p)
{
    std::uint64_t u = static_cast<std::uint64_t>(*p);
    if (!x_u64(xdrs, &u))
        return false;
    if (xdrs->x_op == XDR_DECODE)
        *p = static_cast<std::int64_t>(u);
    return true;
}

bool x_f64(XDR* xdrs, double* p)
{
    std::uint64_t u = std::bit_cast<std::uint64_t>(*p);
    if (!x_u64(xdrs, &u))
        return false;
    if (xdrs->x_op == XDR_DECODE)
        *p = std::bit_cast<double>(u);
    return true;
}

// ------------------------------------------------------- bulk transfer
//
// Arrays of numbers and characters are converted a chunk at a time straight
// into (or out of) the stream's own buffer when it offers one (XDR_INLINE),
// else through a scratch chunk with XDR_PUTBYTES / XDR_GETBYTES. The wire
// bytes are the same as item by item.

constexpr std::size_t chunk_bytes = 16384;

unsigned char* inline_bytes(XDR* xdrs, std::size_t bytes)
{
    if (xdrs->x_ops->x_inline == nullptr)
        return nullptr;
    return reinterpret_cast<unsigned char*>(XDR_INLINE(xdrs, static_cast<u_int>(bytes)));
}

// Element codecs: wire bytes per element, and the conversion of n elements.

// 32- and 64-bit numbers: each element is one word, byte-swapped to wire
// order; the same swap runs both ways.
template <typename T>
struct WordCodec {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    using type = T;
    using Word = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    static constexpr std::size_t wire = sizeof(T);
    static void encode(const T* src, unsigned char* dst, std::size_t n)
    {
        swap(reinterpret_cast<const unsigned char*>(src), dst, n);
    }
    static void decode(const unsigned char* src, T* dst, std::size_t n)
    {
        swap(src, reinterpret_cast<unsigned char*>(dst), n);
    }

private:
    static void swap(const unsigned char* src, unsigned char* dst, std::size_t n)
    {
        // The wide swap first; without it a megabyte of floats takes longer
        // to swap than to cross the loopback.
        std::size_t i = host_is_little ? tovik::reverse_words_wide(src, dst, n, wire) : 0;
        for (; i < n; ++i) {
            const auto w = load<Word>(src + wire * i);
            if constexpr (wire == 4)
                store(dst + wire * i, to_big32(w));
            else
                store(dst + wire * i, to_big64(w));
        }
    }
};

// Characters, bytes and 16-bit numbers: one word each, sign-extended for
// the signed ones (a character is taken as a signed byte); decoding keeps
// the low bits.
template <typename T, typename Extend>
struct WidenCodec {
    using type = T;
    static constexpr std::size_t wire = 4;
    static void encode(const T* src, unsigned char* dst, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            auto w = static_cast<std::uint32_t>(static_cast<Extend>(src[i]));
            store(dst + 4 * i, to_big32(w));
        }
    }
    static void decode(const unsigned char* src, T* dst, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = static_cast<T>(to_big32(load<std::uint32_t>(src + 4 * i)));
    }
};

struct SignedCharCodec {
    using type = char;
    static constexpr std::size_t wire = 4;
    static void encode(const char* src, unsigned char* dst, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            auto w = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(src[i])));
            store(dst + 4 * i, to_big32(w));
        }
    }
    static void decode(const unsigned char* src, char* dst, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = static_cast<char>(static_cast<unsigned char>(to_big32(load<std::uint32_t>(src + 4 * i))));
    }
};
using ByteCodec = WidenCodec<unsigned char, std::uint32_t>;
using ShortCodec = WidenCodec<std::int16_t, std::int32_t>;
using UShortCodec = WidenCodec<std::uint16_t, std::uint32_t>;

template <typename Codec>
bool put_bulk(XDR* xdrs, const typename Codec::type* src, std::size_t n)
{
    constexpr std::size_t per_chunk = chunk_bytes / Codec::wire;
    alignas(8) unsigned char scratch[chunk_bytes];
    while (n > 0) {
        const std::size_t k = std::min(n, per_chunk);
        const std::size_t bytes = k * Codec::wire;
        if (unsigned char* out = inline_bytes(xdrs, bytes)) {
            Codec::encode(src, out, k);
        } else {
            Codec::encode(src, scratch, k);
            if (!XDR_PUTBYTES(xdrs, reinterpret_cast<char*>(scratch), static_cast<u_int>(bytes)))
                return false;
        }
        src += k;
        n -= k;
    }
    return true;
}

template <typename Codec>
bool get_bulk(XDR* xdrs, typename Codec::type* dst, std::size_t n)
{
    using T = typename Codec::type;
    constexpr std::size_t per_chunk = chunk_bytes / Codec::wire;
    alignas(8) unsigned char scratch[chunk_bytes];
    while (n > 0) {
        const std::size_t k = std::min(n, per_chunk);
        const std::size_t bytes = k * Codec::wire;
        const unsigned char* in = inline_bytes(xdrs, bytes);
        if (in == nullptr) {
            // Same width in memory as on the wire: read in place, convert there.
            unsigned char* buf = sizeof(T) == Codec::wire ? reinterpret_cast<unsigned char*>(dst) : scratch;
            if (!XDR_GETBYTES(xdrs, reinterpret_cast<char*>(buf), static_cast<u_int>(bytes)))
                return false;
            in = buf;
        }
        Codec::decode(in, dst, k);
        dst += k;
        n -= k;
    }
    return true;
}

// --------------------------------------------------------- counted arrays

template <typename T>
void free_array(varim::BoundedArray<T>* a)
{
    release_block(a->val);
    a->val = nullptr;
    a->len = 0;
}

// Decoding: the count, checked against the bound, then room for it when
// the pointer is null (a count of 0 allocates nothing). `extra` elements
// beyond the count are allocated and zeroed. The array of a top-level
// value (`top_code`, its type; 0 for any other) goes into the room of the
// thread's decode destination when it gives one.
template <typename T>
bool decode_count(XDR* xdrs, varim::BoundedArray<T>* a, std::uint32_t bound, bool zeroed,
                  std::size_t extra = 0, int top_code = 0)
{
    std::uint32_t n;
    if (!get_word(xdrs, &n) || n > bound)
        return false;
    a->len = n;
    if (n == 0 || a->val != nullptr)
        return true;
    if (top_code != 0) {
        if (void* room = varim::take_decode_room(top_code, n)) {
            a->val = static_cast<T*>(room);
            return true;
        }
    }
    void* p = decode_allocate(&a->val, &a->len, (std::size_t{n} + extra) * sizeof(T), zeroed);
    if (p == nullptr)
        return false;
    if (extra > 0 && !zeroed)
        std::memset(static_cast<T*>(p) + n, 0, extra * sizeof(T));
    return true;
}

bool encode_count(XDR* xdrs, std::uint32_t len, const void* val, std::uint32_t bound)
{
    if (len > bound || (len > 0 && val == nullptr))
        return false;
    return put_word(xdrs, len);
}

// The elements of a counted array; into a destination's room, all but the
// tail first, then the destination is told that the tail is coming.
template <typename Codec>
bool get_counted(XDR* xdrs, typename Codec::type* dst, std::size_t n)
{
    const std::size_t tail = varim::decode_tail_bytes / Codec::wire;
    if (n > tail && is_lent(dst)) {
        if (!get_bulk<Codec>(xdrs, dst, n - tail))
            return false;
        varim::tell_decode_tail(dst);
        dst += n - tail;
        n = tail;
    }
    return get_bulk<Codec>(xdrs, dst, n);
}

// Numbers, bytes and characters.
template <typename Codec>
bool x_numbers(XDR* xdrs, varim::BoundedArray<typename Codec::type>* a, std::uint32_t bound, int top_code = 0)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return encode_count(xdrs, a->len, a->val, bound) && put_bulk<Codec>(xdrs, a->val, a->len);
    case XDR_DECODE:
        return decode_count(xdrs, a, bound, false, 0, top_code) && get_counted<Codec>(xdrs, a->val, a->len);
    default:
        free_array(a);
        return true;
    }
}

// A text: characters with the count the sender gave, which includes the
// terminating zero by convention but need not. A decoded text gets one
// hidden zero after its count, so that careless readers stop there.
bool x_text(XDR* xdrs, varim::BoundedArray<char>* a, std::uint32_t bound)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return encode_count(xdrs, a->len, a->val, bound) && put_bulk<SignedCharCodec>(xdrs, a->val, a->len);
    case XDR_DECODE:
        return decode_count(xdrs, a, bound, false, 1) && get_bulk<SignedCharCodec>(xdrs, a->val, a->len);
    default:
        free_array(a);
        return true;
    }
}

// Records, one filter per element.
template <typename T, bool (*Elem)(XDR*, T*)>
bool x_records(XDR* xdrs, varim::BoundedArray<T>* a, std::uint32_t bound)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (!encode_count(xdrs, a->len, a->val, bound))
            return false;
        break;
    case XDR_DECODE:
        if (!decode_count(xdrs, a, bound, true))
            return false;
        break;
    default:
        if (a->val != nullptr)
            for (std::uint32_t i = 0; i < a->len; ++i)
                Elem(xdrs, &a->val[i]);
        free_array(a);
        return true;
    }
    for (std::uint32_t i = 0; i < a->len; ++i)
        if (!Elem(xdrs, &a->val[i]))
            return false;
    return true;
}

// A fixed vector: the elements without a count.
template <typename T, std::size_t N>
bool x_fixed(XDR* xdrs, T (&v)[N], bool (*elem)(XDR*, T*))
{
    for (std::size_t i = 0; i < N; ++i)
        if (!elem(xdrs, &v[i]))
            return false;
    return true;
}

// Opaque bytes: the count, the bytes, zero bytes up to a multiple of 4.
constexpr char zero_pad[4] = {0, 0, 0, 0};

std::uint32_t pad_of(std::uint32_t n)
{
    return (4 - n % 4) % 4;
}

bool x_opaque(XDR* xdrs, varim::BoundedArray<unsigned char>* a, std::uint32_t bound)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (!encode_count(xdrs, a->len, a->val, bound))
            return false;
        if (a->len == 0)
            return true;
        return XDR_PUTBYTES(xdrs, reinterpret_cast<char*>(a->val), a->len) &&
               (pad_of(a->len) == 0 || XDR_PUTBYTES(xdrs, zero_pad, pad_of(a->len)));
    case XDR_DECODE: {
        if (!decode_count(xdrs, a, bound, false))
            return false;
        if (a->len == 0)
            return true;
        char crud[4];
        return XDR_GETBYTES(xdrs, reinterpret_cast<char*>(a->val), a->len) &&
               (pad_of(a->len) == 0 || XDR_GETBYTES(xdrs, crud, pad_of(a->len)));
    }
    default:
        free_array(a);
        return true;
    }
}

// Image pixels: `count` bytes from `src` to `dst` (which may be the same
// place), 2- or 4-byte pixels swapped between host and wire order up to
// `swap_end`, the rest copied. `offset` is where this chunk starts in the
// pixel data, a multiple of 4.
void convert_pixels(const unsigned char* src, unsigned char* dst, std::size_t offset, std::size_t count,
                    std::int32_t bpp, std::size_t swap_end)
{
    std::size_t swapped = swap_end > offset ? std::min(count, swap_end - offset) : 0;
    if (bpp == 2) {
        for (std::size_t i = 0; i < swapped; i += 2)
            store(dst + i, to_big16(load<std::uint16_t>(src + i)));
    } else if (bpp == 4) {
        for (std::size_t i = 0; i < swapped; i += 4)
            store(dst + i, to_big32(load<std::uint32_t>(src + i)));
    } else {
        swapped = 0;
    }
    if (src != dst && count > swapped)
        std::memcpy(dst + swapped, src + swapped, count - swapped);
}

bool x_image_array(XDR* xdrs, varim::BoundedArray<unsigned char>* a, std::int32_t bpp, int top_code = 0)
{
    constexpr std::uint32_t bound = varim::bytes_max_length;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (!encode_count(xdrs, a->len, a->val, bound))
            return false;
        break;
    case XDR_DECODE:
        if (!decode_count(xdrs, a, bound, false, 0, top_code))
            return false;
        break;
    default:
        free_array(a);
        return true;
    }
    const std::size_t n = a->len;
    const std::size_t swap_end = (bpp == 2 || bpp == 4) ? n - n % static_cast<std::size_t>(bpp) : 0;
    alignas(8) unsigned char scratch[chunk_bytes];
    for (std::size_t off = 0; off < n; off += chunk_bytes) {
        const std::size_t count = std::min(chunk_bytes, n - off);
        // Only whole words are taken in place, to keep the stream aligned.
        unsigned char* direct = count % 4 == 0 ? inline_bytes(xdrs, count) : nullptr;
        if (xdrs->x_op == XDR_ENCODE) {
            // The value's pixels are only read: encoding leaves them as they are.
            unsigned char* out = direct != nullptr ? direct : scratch;
            convert_pixels(a->val + off, out, off, count, bpp, swap_end);
            if (direct == nullptr &&
                !XDR_PUTBYTES(xdrs, reinterpret_cast<char*>(scratch), static_cast<u_int>(count)))
                return false;
        } else {
            const unsigned char* in = direct;
            if (in == nullptr) {
                if (!XDR_GETBYTES(xdrs, reinterpret_cast<char*>(a->val + off), static_cast<u_int>(count)))
                    return false;
                in = a->val + off;
            }
            convert_pixels(in, a->val + off, off, count, bpp, swap_end);
        }
    }
    const std::uint32_t pad = pad_of(a->len);
    if (pad == 0)
        return true;
    if (xdrs->x_op == XDR_ENCODE)
        return XDR_PUTBYTES(xdrs, zero_pad, pad) != 0;
    char crud[4];
    return XDR_GETBYTES(xdrs, crud, pad) != 0;
}

// An optional object: 1 and the object, or 0 for a null pointer.
template <typename T>
bool x_optional(XDR* xdrs, T** pp, bool (*fn)(XDR*, T*))
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (!put_word(xdrs, *pp != nullptr ? 1u : 0u))
            return false;
        return *pp == nullptr || fn(xdrs, *pp);
    case XDR_DECODE: {
        std::uint32_t more;
        if (!get_word(xdrs, &more))
            return false;
        if (more == 0) {
            *pp = nullptr;
            return true;
        }
        if (*pp == nullptr && decode_allocate(pp, nullptr, sizeof(T), true) == nullptr)
            return false;
        return fn(xdrs, *pp);
    }
    default:
        if (*pp != nullptr) {
            fn(xdrs, *pp);
            std::free(*pp);
            *pp = nullptr;
        }
        return true;
    }
}

// ---------------------------------------------------------------- records

constexpr std::uint32_t string_bound = 80;
constexpr std::uint32_t location_bound = 64;

bool tds(XDR* x, TDS* p)
{
    return x_time(x, &p->time) && x_f32(x, &p->data) && x_u8(x, &p->status);
}

bool xy(XDR* x, XY* p)
{
    return x_f32(x, &p->x) && x_f32(x, &p->y);
}

bool iiii(XDR* x, IIII* p)
{
    return x_i32(x, &p->int1) && x_i32(x, &p->int2) && x_i32(x, &p->int3) && x_i32(x, &p->int4);
}

bool ifff(XDR* x, IFFF* p)
{
    return x_i32(x, &p->int1) && x_f32(x, &p->float1) && x_f32(x, &p->float2) && x_f32(x, &p->float3);
}

bool ttii(XDR* x, TTII* p)
{
    return x_time(x, &p->time1) && x_time(x, &p->time2) && x_i32(x, &p->int1) && x_i32(x, &p->int2);
}

bool ustr(XDR* x, USTR* p)
{
    return x_i32(x, &p->int1) && x_f32(x, &p->float1) && x_f32(x, &p->float2) && x_time(x, &p->time) &&
           x_text(x, &p->string, string_bound);
}

bool xyzs(XDR* x, XYZS* p)
{
    return x_i32(x, &p->status) && x_f32(x, &p->x) && x_f32(x, &p->y) && x_f32(x, &p->z) &&
           x_text(x, &p->location, location_bound);
}

bool xml(XDR* x, XML* p)
{
    return x_text(x, &p->text, varim::xml_max_length);
}

bool keyval(XDR* x, KEYVAL* p)
{
    return x_text(x, &p->text, varim::keyval_length);
}

bool spectrum(XDR* x, SPECTRUM* p)
{
    return x_text(x, &p->comment, string_bound) && x_time(x, &p->time) && x_f32(x, &p->x_start) &&
           x_f32(x, &p->x_step) && x_u32(x, &p->status) &&
           x_numbers<WordCodec<float>>(x, &p->data, varim::spectrum_max_length);
}

bool gspectrum(XDR* x, GSPECTRUM* p)
{
    return x_text(x, &p->comment, string_bound) && x_u32(x, &p->id) && x_time(x, &p->time) &&
           x_f32(x, &p->x_start) && x_f32(x, &p->x_step) && x_u32(x, &p->status) && x_i32(x, &p->groups) &&
           x_i32(x, &p->group_size) && x_f32(x, &p->group_inc) && x_u32(x, &p->stat_mask) &&
           x_fixed(x, p->statistics, x_f32) && x_fixed(x, p->timing_param, x_i32) &&
           x_numbers<WordCodec<float>>(x, &p->data, varim::spectrum_max_length);
}

bool mda_float(XDR* x, MDA_FLOAT* p)
{
    return x_text(x, &p->comment, string_bound) && x_i32(x, &p->dimension_count) &&
           x_fixed(x, p->dimensions, x_i32) && x_numbers<WordCodec<float>>(x, &p->data, varim::mda_max_length);
}

bool mda_double(XDR* x, MDA_DOUBLE* p)
{
    return x_text(x, &p->comment, string_bound) && x_i32(x, &p->dimension_count) &&
           x_fixed(x, p->dimensions, x_i32) && x_numbers<WordCodec<double>>(x, &p->data, varim::mda_max_length);
}

bool a_byte(XDR* x, A_BYTE* p)
{
    return x_i32(x, &p->width) && x_i32(x, &p->height) && x_i32(x, &p->x_offset) && x_i32(x, &p->y_offset) &&
           x_i32(x, &p->options) && x_numbers<ByteCodec>(x, &p->data, varim::bytes_max_length);
}

bool imh(XDR* x, IMH* p)
{
    return x_i32(x, &p->width) && x_i32(x, &p->height) && x_i32(x, &p->aoi_width) && x_i32(x, &p->aoi_height) &&
           x_i32(x, &p->x_start) && x_i32(x, &p->y_start) && x_i32(x, &p->bpp) && x_i32(x, &p->ebitpp) &&
           x_i32(x, &p->hbin) && x_i32(x, &p->vbin) && x_i32(x, &p->source_format) &&
           x_i32(x, &p->image_format) && x_u32(x, &p->frame) && x_u32(x, &p->event) && x_f32(x, &p->scale_x) &&
           x_f32(x, &p->scale_y) && x_f32(x, &p->image_rotation) && x_f32(x, &p->fspare2) &&
           x_f32(x, &p->fspare3) && x_f32(x, &p->fspare4) && x_i32(x, &p->image_flags) && x_i32(x, &p->ispare2) &&
           x_i32(x, &p->ispare3) && x_i32(x, &p->ispare4) && x_i32(x, &p->length);
}

// `top`: the image is the value of a data block (its pixels may go to the
// thread's decode destination).
bool image_fields(XDR* x, IMAGE* p, bool top)
{
    return imh(x, &p->header) && x_time(x, &p->time) && x_time(x, &p->microseconds) && x_i32(x, &p->status) &&
           x_text(x, &p->comment, string_bound) && x_image_array(x, &p->data, p->header.bpp, top ? DATA_IMAGE : 0);
}

bool image(XDR* x, IMAGE* p)
{
    return image_fields(x, p, false);
}

bool thumbnail(XDR* x, THUMBNAIL* p)
{
    return x_f64(x, &p->average) && x_f64(x, &p->deviation) && x_u32(x, &p->count) &&
           x_u32(x, &p->time_sec_0) && x_u32(x, &p->time_sec_min) && x_u32(x, &p->time_sec_max) &&
           x_f64(x, &p->data_min) && x_f64(x, &p->data_max);
}

bool tsh(XDR* x, TSH* p)
{
    return x_u32(x, &p->sec) && x_u16(x, &p->msec) && x_u16(x, &p->status);
}

bool ts_bool(XDR* x, TS_BOOL* p) { return tsh(x, &p->header) && x_bool(x, &p->value); }
bool ts_short(XDR* x, TS_SHORT* p) { return tsh(x, &p->header) && x_i16(x, &p->value); }
bool ts_ushort(XDR* x, TS_USHORT* p) { return tsh(x, &p->header) && x_u16(x, &p->value); }
bool ts_int(XDR* x, TS_INT* p) { return tsh(x, &p->header) && x_i32(x, &p->value); }
bool ts_uint(XDR* x, TS_UINT* p) { return tsh(x, &p->header) && x_u32(x, &p->value); }
bool ts_long(XDR* x, TS_LONG* p) { return tsh(x, &p->header) && x_i64(x, &p->value); }
bool ts_ulong(XDR* x, TS_ULONG* p) { return tsh(x, &p->header) && x_u64(x, &p->value); }
bool ts_float(XDR* x, TS_FLOAT* p) { return tsh(x, &p->header) && x_f32(x, &p->value); }
bool ts_double(XDR* x, TS_DOUBLE* p) { return tsh(x, &p->header) && x_f64(x, &p->value); }
bool ts_string(XDR* x, TS_STRING* p) { return tsh(x, &p->header) && x_text(x, &p->value, string_bound); }
bool ts_ustr(XDR* x, TS_USTR* p) { return tsh(x, &p->header) && ustr(x, &p->value); }
bool ts_xml(XDR* x, TS_XML* p) { return tsh(x, &p->header) && xml(x, &p->value); }
bool ts_xy(XDR* x, TS_XY* p) { return tsh(x, &p->header) && xy(x, &p->value); }
bool ts_iiii(XDR* x, TS_IIII* p) { return tsh(x, &p->header) && iiii(x, &p->value); }
bool ts_ifff(XDR* x, TS_IFFF* p) { return tsh(x, &p->header) && ifff(x, &p->value); }
bool ts_spectrum(XDR* x, TS_SPECTRUM* p) { return tsh(x, &p->header) && spectrum(x, &p->value); }
bool ts_xyzs(XDR* x, TS_XYZS* p) { return tsh(x, &p->header) && xyzs(x, &p->value); }
bool ts_gspectrum(XDR* x, TS_GSPECTRUM* p) { return tsh(x, &p->header) && gspectrum(x, &p->value); }

// ---------------------------------------------------------- value union

constexpr std::uint32_t number_array_bound = 0x40000;

bool data_union(XDR* x, DataUnion* d)
{
    if (!x_i32(x, &d->type))
        return false;
    DataValue& u = d->u;
    switch (d->type) {
    case DATA_INT: return x_i32(x, &u.d_int);
    case DATA_BOOL: return x_i32(x, &u.d_bool);
    case DATA_FLOAT: return x_f32(x, &u.d_float);
    case DATA_DOUBLE: return x_f64(x, &u.d_double);
    case DATA_SHORT: return x_i16(x, &u.d_short);
    case DATA_LONG: return x_i64(x, &u.d_long);
    case DATA_USHORT: return x_u16(x, &u.d_ushort);
    case DATA_UINT: return x_u32(x, &u.d_uint);
    case DATA_ULONG: return x_u64(x, &u.d_ulong);
    case DATA_STRING: return x_text(x, &u.d_string, string_bound);
    case DATA_TEXT: return x_text(x, &u.d_text, varim::text_max_length);
    case DATA_XML: return xml(x, &u.d_xml);
    case DATA_TDS: return tds(x, &u.d_tds);
    case DATA_XY: return xy(x, &u.d_xy);
    case DATA_IIII: return iiii(x, &u.d_iiii);
    case DATA_IFFF: return ifff(x, &u.d_ifff);
    case DATA_USTR: return ustr(x, &u.d_ustr);
    case DATA_TTII: return ttii(x, &u.d_ttii);
    case DATA_SPECTRUM: return spectrum(x, &u.d_spectrum);
    case DATA_XYZS: return xyzs(x, &u.d_xyzs);
    case DATA_IMAGE: return image_fields(x, &u.d_image, true);
    case DATA_GSPECTRUM: return gspectrum(x, &u.d_gspectrum);
    case DATA_A_BYTE: return a_byte(x, &u.a_byte);
    case DATA_MDA_FLOAT: return mda_float(x, &u.mda_float);
    case DATA_MDA_DOUBLE: return mda_double(x, &u.mda_double);
    case DATA_STRUCTURE: return x_opaque(x, &u.d_structure, varim::bytes_max_length);
    case DATA_A_FLOAT: return x_numbers<WordCodec<float>>(x, &u.a_float, number_array_bound, DATA_A_FLOAT);
    case DATA_A_INT: return x_numbers<WordCodec<std::int32_t>>(x, &u.a_int, number_array_bound, DATA_A_INT);
    case DATA_A_DOUBLE: return x_numbers<WordCodec<double>>(x, &u.a_double, 0x20000, DATA_A_DOUBLE);
    case DATA_A_BOOL: return x_numbers<WordCodec<std::int32_t>>(x, &u.a_bool, 8192, DATA_A_BOOL);
    case DATA_A_SHORT: return x_numbers<ShortCodec>(x, &u.a_short, number_array_bound, DATA_A_SHORT);
    case DATA_A_USHORT: return x_numbers<UShortCodec>(x, &u.a_ushort, number_array_bound, DATA_A_USHORT);
    case DATA_A_LONG: return x_numbers<WordCodec<std::int64_t>>(x, &u.a_long, number_array_bound, DATA_A_LONG);
    case DATA_A_ULONG: return x_numbers<WordCodec<std::uint64_t>>(x, &u.a_ulong, number_array_bound, DATA_A_ULONG);
    case DATA_A_UINT: return x_numbers<WordCodec<std::uint32_t>>(x, &u.a_uint, number_array_bound, DATA_A_UINT);
    case DATA_A_TDS: return x_records<TDS, tds>(x, &u.a_tds, 2000);
    case DATA_A_XY: return x_records<XY, xy>(x, &u.a_xy, 8192);
    case DATA_A_USTR: return x_records<USTR, ustr>(x, &u.a_ustr, 8000);
    case DATA_A_XYZS: return x_records<XYZS, xyzs>(x, &u.a_xyzs, 1000);
    case DATA_A_THUMBNAIL: return x_records<THUMBNAIL, thumbnail>(x, &u.a_thumbnail, 10000);
    case DATA_A_TS_BOOL: return x_records<TS_BOOL, ts_bool>(x, &u.a_ts_bool, 8192);
    case DATA_A_TS_INT: return x_records<TS_INT, ts_int>(x, &u.a_ts_int, 8192);
    case DATA_A_TS_FLOAT: return x_records<TS_FLOAT, ts_float>(x, &u.a_ts_float, 8192);
    case DATA_A_TS_DOUBLE: return x_records<TS_DOUBLE, ts_double>(x, &u.a_ts_double, 8192);
    case DATA_A_TS_LONG: return x_records<TS_LONG, ts_long>(x, &u.a_ts_long, 8192);
    case DATA_A_TS_STRING: return x_records<TS_STRING, ts_string>(x, &u.a_ts_string, 8192);
    case DATA_A_TS_XY: return x_records<TS_XY, ts_xy>(x, &u.a_ts_xy, 8192);
    case DATA_A_TS_IIII: return x_records<TS_IIII, ts_iiii>(x, &u.a_ts_iiii, 8192);
    case DATA_A_TS_IFFF: return x_records<TS_IFFF, ts_ifff>(x, &u.a_ts_ifff, 8192);
    case DATA_A_TS_XYZS: return x_records<TS_XYZS, ts_xyzs>(x, &u.a_ts_xyzs, 8192);
    case DATA_A_TS_SHORT: return x_records<TS_SHORT, ts_short>(x, &u.a_ts_short, 8192);
    case DATA_A_TS_USHORT: return x_records<TS_USHORT, ts_ushort>(x, &u.a_ts_ushort, 8192);
    case DATA_A_TS_UINT: return x_records<TS_UINT, ts_uint>(x, &u.a_ts_uint, 8192);
    case DATA_A_TS_ULONG: return x_records<TS_ULONG, ts_ulong>(x, &u.a_ts_ulong, 8192);
    case DATA_A_TS_USTR: return x_records<TS_USTR, ts_ustr>(x, &u.a_ts_ustr, 1000);
    case DATA_A_TS_XML: return x_records<TS_XML, ts_xml>(x, &u.a_ts_xml, 128);
    case DATA_A_TS_SPECTRUM: return x_records<TS_SPECTRUM, ts_spectrum>(x, &u.a_ts_spectrum, 128);
    case DATA_A_TS_GSPECTRUM: return x_records<TS_GSPECTRUM, ts_gspectrum>(x, &u.a_ts_gspectrum, 64);
    case DATA_KEYVAL: return x_records<KEYVAL, keyval>(x, &u.keyval, 1000);
    default:
        // A code without a value form: the discriminant alone.
        return true;
    }
}

// ----------------------------------------------------------------- blocks

bool old_fields(XDR* x, std::int64_t* time, std::int32_t* error, DataUnion* data)
{
    return x_time(x, time) && x_i32(x, error) && data_union(x, data);
}

bool data_block(XDR* x, EqDataBlock* p)
{
    if (!old_fields(x, &p->time, &p->error, &p->data) || !x_u32(x, &p->usec))
        return false;
    std::uint32_t low = static_cast<std::uint32_t>(p->event_id);
    std::uint32_t high = static_cast<std::uint32_t>(p->event_id >> 32);
    if (!x_u32(x, &low) || !x_u32(x, &high))
        return false;
    if (x->x_op == XDR_DECODE)
        p->event_id = (static_cast<std::uint64_t>(high) << 32) | low;
    return x_fixed(x, p->reserved, x_i32);
}

// The newer block in the old form: time, error and value; decoding clears
// the words the old form does not carry.
bool data_block_as_old(XDR* x, EqDataBlock* p)
{
    if (!old_fields(x, &p->time, &p->error, &p->data))
        return false;
    if (x->x_op == XDR_DECODE) {
        p->usec = 0;
        p->event_id = 0;
        std::fill(std::begin(p->reserved), std::end(p->reserved), 0);
    }
    return true;
}

bool data_block_old(XDR* x, EqDataBlockOld* p)
{
    return old_fields(x, &p->time, &p->error, &p->data);
}

bool name_string(XDR* x, EqNameString* p)
{
    constexpr std::uint32_t bound = varim::name_part_max_length;
    return x_text(x, &p->facility, bound) && x_text(x, &p->location, bound) && x_text(x, &p->device, bound) &&
           x_text(x, &p->property, bound);
}

// The public filters: each opens a decode scope around its record.
template <typename T, bool (*Fn)(XDR*, T*)>
bool_t run(XDR* xdrs, T* p)
{
    DecodeScope scope(xdrs);
    return scope.finish(Fn(xdrs, p));
}

}  // namespace

bool_t xdr_time_t(XDR* xdrs, std::int64_t* time) { return run<std::int64_t, x_time>(xdrs, time); }
bool_t xdr_TDS(XDR* xdrs, TDS* p) { return run<TDS, tds>(xdrs, p); }
bool_t xdr_XY(XDR* xdrs, XY* p) { return run<XY, xy>(xdrs, p); }
bool_t xdr_IIII(XDR* xdrs, IIII* p) { return run<IIII, iiii>(xdrs, p); }
bool_t xdr_IFFF(XDR* xdrs, IFFF* p) { return run<IFFF, ifff>(xdrs, p); }
bool_t xdr_TTII(XDR* xdrs, TTII* p) { return run<TTII, ttii>(xdrs, p); }
bool_t xdr_USTR(XDR* xdrs, USTR* p) { return run<USTR, ustr>(xdrs, p); }
bool_t xdr_XYZS(XDR* xdrs, XYZS* p) { return run<XYZS, xyzs>(xdrs, p); }
bool_t xdr_XML(XDR* xdrs, XML* p) { return run<XML, xml>(xdrs, p); }
bool_t xdr_KEYVAL(XDR* xdrs, KEYVAL* p) { return run<KEYVAL, keyval>(xdrs, p); }
bool_t xdr_SPECTRUM(XDR* xdrs, SPECTRUM* p) { return run<SPECTRUM, spectrum>(xdrs, p); }
bool_t xdr_GSPECTRUM(XDR* xdrs, GSPECTRUM* p) { return run<GSPECTRUM, gspectrum>(xdrs, p); }
bool_t xdr_MDA_FLOAT(XDR* xdrs, MDA_FLOAT* p) { return run<MDA_FLOAT, mda_float>(xdrs, p); }
bool_t xdr_MDA_DOUBLE(XDR* xdrs, MDA_DOUBLE* p) { return run<MDA_DOUBLE, mda_double>(xdrs, p); }
bool_t xdr_A_BYTE(XDR* xdrs, A_BYTE* p) { return run<A_BYTE, a_byte>(xdrs, p); }
bool_t xdr_IMH(XDR* xdrs, IMH* p) { return run<IMH, imh>(xdrs, p); }
bool_t xdr_IMAGE(XDR* xdrs, IMAGE* p) { return run<IMAGE, image>(xdrs, p); }
bool_t xdr_THUMBNAIL(XDR* xdrs, THUMBNAIL* p) { return run<THUMBNAIL, thumbnail>(xdrs, p); }
bool_t xdr_TSH(XDR* xdrs, TSH* p) { return run<TSH, tsh>(xdrs, p); }

bool_t xdr_image_array(XDR* xdrs, varim::BoundedArray<unsigned char>* data, std::int32_t bpp)
{
    DecodeScope scope(xdrs);
    return scope.finish(x_image_array(xdrs, data, bpp));
}

bool_t xdr_TS_BOOL(XDR* xdrs, TS_BOOL* p) { return run<TS_BOOL, ts_bool>(xdrs, p); }
bool_t xdr_TS_SHORT(XDR* xdrs, TS_SHORT* p) { return run<TS_SHORT, ts_short>(xdrs, p); }
bool_t xdr_TS_USHORT(XDR* xdrs, TS_USHORT* p) { return run<TS_USHORT, ts_ushort>(xdrs, p); }
bool_t xdr_TS_INT(XDR* xdrs, TS_INT* p) { return run<TS_INT, ts_int>(xdrs, p); }
bool_t xdr_TS_UINT(XDR* xdrs, TS_UINT* p) { return run<TS_UINT, ts_uint>(xdrs, p); }
bool_t xdr_TS_LONG(XDR* xdrs, TS_LONG* p) { return run<TS_LONG, ts_long>(xdrs, p); }
bool_t xdr_TS_ULONG(XDR* xdrs, TS_ULONG* p) { return run<TS_ULONG, ts_ulong>(xdrs, p); }
bool_t xdr_TS_FLOAT(XDR* xdrs, TS_FLOAT* p) { return run<TS_FLOAT, ts_float>(xdrs, p); }
bool_t xdr_TS_DOUBLE(XDR* xdrs, TS_DOUBLE* p) { return run<TS_DOUBLE, ts_double>(xdrs, p); }
bool_t xdr_TS_STRING(XDR* xdrs, TS_STRING* p) { return run<TS_STRING, ts_string>(xdrs, p); }
bool_t xdr_TS_USTR(XDR* xdrs, TS_USTR* p) { return run<TS_USTR, ts_ustr>(xdrs, p); }
bool_t xdr_TS_XML(XDR* xdrs, TS_XML* p) { return run<TS_XML, ts_xml>(xdrs, p); }
bool_t xdr_TS_XY(XDR* xdrs, TS_XY* p) { return run<TS_XY, ts_xy>(xdrs, p); }
bool_t xdr_TS_IIII(XDR* xdrs, TS_IIII* p) { return run<TS_IIII, ts_iiii>(xdrs, p); }
bool_t xdr_TS_IFFF(XDR* xdrs, TS_IFFF* p) { return run<TS_IFFF, ts_ifff>(xdrs, p); }
bool_t xdr_TS_SPECTRUM(XDR* xdrs, TS_SPECTRUM* p) { return run<TS_SPECTRUM, ts_spectrum>(xdrs, p); }
bool_t xdr_TS_XYZS(XDR* xdrs, TS_XYZS* p) { return run<TS_XYZS, ts_xyzs>(xdrs, p); }
bool_t xdr_TS_GSPECTRUM(XDR* xdrs, TS_GSPECTRUM* p) { return run<TS_GSPECTRUM, ts_gspectrum>(xdrs, p); }

bool_t xdr_DataUnion(XDR* xdrs, DataUnion* p) { return run<DataUnion, data_union>(xdrs, p); }
bool_t xdr_EqDataBlock(XDR* xdrs, EqDataBlock* p) { return run<EqDataBlock, data_block>(xdrs, p); }
bool_t xdr_EqDataBlockOld(XDR* xdrs, EqDataBlockOld* p) { return run<EqDataBlockOld, data_block_old>(xdrs, p); }
bool_t xdr_EqNameString(XDR* xdrs, EqNameString* p) { return run<EqNameString, name_string>(xdrs, p); }

namespace {

bool param(XDR* x, param_block* p)
{
    return x_optional(x, &p->name, name_string) && x_optional(x, &p->data, data_block);
}

bool param_old(XDR* x, param_block* p)
{
    return x_optional(x, &p->name, name_string) && x_optional(x, &p->data, data_block_as_old);
}

bool result(XDR* x, res_block* p)
{
    return data_block(x, &p->data);
}

bool result_old(XDR* x, res_block* p)
{
    return data_block_as_old(x, &p->data);
}

}  // namespace

bool_t xdr_param_block(XDR* xdrs, param_block* p) { return run<param_block, param>(xdrs, p); }
bool_t xdr_param_block_old(XDR* xdrs, param_block* p) { return run<param_block, param_old>(xdrs, p); }
bool_t xdr_res_block(XDR* xdrs, res_block* p) { return run<res_block, result>(xdrs, p); }
bool_t xdr_res_block_old(XDR* xdrs, res_block* p) { return run<res_block, result_old>(xdrs, p); }

namespace varim {

DecodeDestinationScope::DecodeDestinationScope(DecodeDestination& destination) noexcept
    : destination_(destination), previous_(destination_scope)
{
    destination_scope = this;
}

DecodeDestinationScope::~DecodeDestinationScope()
{
    destination_scope = previous_;
}

void* take_decode_room(int code, std::uint32_t count) noexcept
{
    DecodeDestinationScope* scope = destination_scope;
    if (scope == nullptr || scope->asked_)
        return nullptr;
    scope->asked_ = true;
    scope->lent_ = scope->destination_.decode_room(code, count);
    return scope->lent_;
}

void tell_decode_tail(const void* elements) noexcept
{
    DecodeDestinationScope* scope = destination_scope;
    if (scope != nullptr && elements != nullptr && scope->lent_ == elements)
        scope->destination_.decode_tail();
}

}  // namespace varim
