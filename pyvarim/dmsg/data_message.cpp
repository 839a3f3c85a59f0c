/*
 * Decodes one received message into a value whose arrays and texts point into the message's own
 * memory instead of being copied. decode reads the header in one of two layouts, hands the buffer
 * to a data_value, moves the payload onto the 8-byte grid and lets fill choose the reader for the
 * data type. The readers share the payload's bounds checks and write their record only after these
 * pass. Time and event number follow once the payload is accepted. As the pointers lead into the
 * buffer, the decoded value is usable only while its data_value lives.
 */
#include "pyvarim/dmsg/data_message.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace pyvarim::dmsg {

namespace {

// Room for both upward moves of payload bytes: up to 7 bytes in decode to reach the 8-byte grid
// and then 4 in md_array for doubles, 11 at worst. A further move or a wider alignment has to fit
// in here too.
constexpr std::size_t spare_bytes = 16;

constexpr std::size_t v1_header_fields = 36;       // through the error word
constexpr std::size_t v1_long_header_fields = 40;  // with the upper half of the seconds
constexpr std::size_t v2_header_fields = 104;      // through the error word
// Flag bit in the version 1 length word; the other 15 bits are the length. 0x8028 is a 40-byte
// header that carries the upper half of the seconds.
constexpr std::uint16_t v1_long_seconds = 0x8000;

// Wire layouts of the payloads (offsets in bytes).
constexpr std::size_t ustr_record = 40;
constexpr std::size_t ustr_length_at = 24;
constexpr std::size_t ustr_pointer_at = 32;
constexpr std::size_t spectrum_count_at = 40;
constexpr std::size_t gspectrum_count_at = 192;
constexpr std::size_t xyzs_length_at = 16;
constexpr std::size_t xyzs_text_at = 32;
constexpr std::size_t image_record = 120;
constexpr std::size_t byte_head = 20;
constexpr std::size_t mda_comment_length_at = 28;
constexpr std::size_t mda_count_at = 32;
constexpr std::size_t mda_comment_at = 36;
constexpr std::size_t mda_data_at = 116;

// The comment areas follow the records: at 56 and 208, the floats at 136
// and 288.
static_assert(sizeof(SPECTRUM) == 56 && offsetof(SPECTRUM, data) == spectrum_count_at);
static_assert(sizeof(GSPECTRUM) == 208 && offsetof(GSPECTRUM, data) == gspectrum_count_at);
// ustr_array rewrites the wire records in place and then uses them as USTR objects, so the two
// layouts must agree exactly.
static_assert(sizeof(USTR) == ustr_record && offsetof(USTR, string) == ustr_length_at);
static_assert(sizeof(TTII) == 24);

// Copies instead of dereferencing, because some fields lie off their alignment, such as the 8-byte
// time at offset 100 of an image. Bytes are taken in host order, and the caller has checked the
// bounds.
template <typename T>
T load(const char* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(char* p, T v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

// A count cut to what the value model holds for the type.
std::uint32_t held(std::uint64_t count, int type) noexcept
{
    // The minimum is taken in 64 bits, before narrowing: a count of 2^32 + 1 cast first would turn
    // into 1.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, varim::max_elements(type)));
}

// The payload of one message: its first byte and its length.
struct payload {
    char* p;
    std::size_t size;

    // Whether n bytes from `offset` lie inside the payload.
    bool has(std::size_t offset, std::uint64_t n) const noexcept { return offset <= size && n <= size - offset; }

    // Whether `count` elements of `width` bytes from `offset` lie inside.
    bool has_elements(std::size_t offset, std::uint64_t count, std::size_t width) const noexcept
    {
        // Dividing the room avoids the product count * width, which a huge count could overflow.
        // With 20 bytes left and a width of 8, two elements fit and three do not. The first test
        // keeps size - offset from wrapping.
        return offset <= size && count <= (size - offset) / width;
    }

    // The length with its terminating zero of the text at `offset`; 0 when
    // no zero ends it inside the payload.
    std::size_t text_at(std::size_t offset) const noexcept
    {
        if (offset >= size)
            return 0;
        const void* zero = std::memchr(p + offset, 0, size - offset);
        // The added 1 counts the zero, so an empty text gives 1 and stays distinct from the 0 for
        // a missing terminator.
        return zero == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(zero) - (p + offset)) + 1;
    }
};

template <typename T>
bool elements(varim::BoundedArray<T>& arm, int type, std::uint64_t count, const payload& in)
{
    // The bounds are tested with the full count from the header, and only the stored length is cut
    // by held. A message that announces more than it carries is refused even if the cut count
    // would fit.
    if (!in.has_elements(0, count, sizeof(T)))
        return false;
    arm = {held(count, type), reinterpret_cast<T*>(in.p)};
    return true;
}

bool scalar(DataValue& u, std::size_t width, const payload& in)
{
    if (!in.has(0, width))
        return false;
    // Writes to the start of the union, where its members share their address; the bytes beyond
    // width keep the zeros of the fresh block.
    std::memcpy(&u, in.p, width);
    return true;
}

// SHORT, USHORT, UINT and ULONG: servers need not send a payload for them.
// A scalar that arrived is taken; without one the value reads 0 and the
// message still counts.
bool scalar_if_sent(DataValue& u, std::size_t width, const payload& in)
{
    // A payload shorter than width counts as not sent and leaves the union alone. The 0 then comes
    // from data_value's constructor, which clears the block.
    if (in.has(0, width))
        std::memcpy(&u, in.p, width);
    return true;
}

bool text(varim::BoundedArray<char>& arm, int type, const payload& in)
{
    const std::size_t n = in.text_at(0);
    if (n == 0)
        return false;
    arm = {held(n, type), in.p};
    return true;
}

bool ustr_array(DataValue& u, std::uint64_t count, const payload& in)
{
    if (!in.has_elements(0, count, ustr_record))
        return false;
    const std::uint32_t n = held(count, DATA_A_USTR);
    // The texts start behind the full number of records, even when fewer are kept. The product
    // cannot overflow, since has_elements has just shown that the records fit.
    std::size_t text = static_cast<std::size_t>(count) * ustr_record;
    for (std::uint32_t i = 0; i < n; ++i) {
        char* record = in.p + std::size_t{i} * ustr_record;
        const std::uint32_t length = load<std::uint32_t>(record + ustr_length_at);
        if (!in.has(text, length))
            return false;
        store(record + ustr_length_at, std::min(length, varim::string_area_length));
        store(record + ustr_pointer_at, in.p + text);
        // Advances by the length on the wire, not the cut one, or the next text would be looked
        // for too early. With two records of lengths 5 and 100, the texts start at 80 and 85, and
        // the second record keeps a length of 80.
        text += length;
    }
    u.a_ustr = {n, reinterpret_cast<USTR*>(in.p)};
    return true;
}

// SPECTRUM and GSPECTRUM: the record as the payload's head, its element
// count (of type Count) at `count_at`, then a pointer slot, the comment
// area and the floats.
template <typename Record, typename Count>
bool spectrum(Record& arm, int type, std::size_t count_at, const payload& in)
{
    constexpr std::size_t comment_at = sizeof(Record);
    constexpr std::size_t data_at = comment_at + varim::string_area_length;
    if (!in.has(0, data_at))
        return false;
    Record r;
    // This also copies the wire's bytes in the pointer slots, which mean nothing here; both arrays
    // must be set anew below before the record is handed on.
    std::memcpy(&r, in.p, sizeof r);
    // Read from the payload in its own width, as GSPECTRUM sends 64 bits, so that the bounds check
    // sees the count before held narrows it.
    const Count count = load<Count>(in.p + count_at);
    if (!in.has_elements(data_at, count, sizeof(float)))
        return false;
    // The comment area keeps its full size whatever the comment's length, so the floats start at a
    // fixed offset.
    r.comment = {std::min(r.comment.len, varim::string_area_length), in.p + comment_at};
    r.data = {held(count, type), reinterpret_cast<float*>(in.p + data_at)};
    arm = r;
    return true;
}

bool xyzs(DataValue& u, const payload& in)
{
    if (!in.has(0, xyzs_text_at))
        return false;
    XYZS r;
    // Stops before the length, which is 64 bits wide on the wire and is loaded separately to be
    // checked uncut.
    std::memcpy(&r, in.p, xyzs_length_at);
    const std::uint64_t length = load<std::uint64_t>(in.p + xyzs_length_at);
    if (!in.has(xyzs_text_at, length))
        return false;
    r.location = {static_cast<std::uint32_t>(std::min<std::uint64_t>(length, varim::location_area_length)),
                  in.p + xyzs_text_at};
    u.d_xyzs = r;
    return true;
}

bool image(DataValue& u, const payload& in)
{
    if (!in.has(0, image_record))
        return false;
    // The comment has no length field: its zero marks where the pixels begin, so even an empty
    // comment needs that byte.
    const std::size_t comment = in.text_at(image_record);
    if (comment == 0)
        return false;
    IMAGE r{};
    std::memcpy(&r.header, in.p, sizeof r.header);
    r.time = load<std::int64_t>(in.p + 100);
    r.microseconds = load<std::int64_t>(in.p + 108);
    r.status = load<std::int32_t>(in.p + 116);
    r.comment = {static_cast<std::uint32_t>(std::min<std::size_t>(comment, varim::string_area_length)),
                 in.p + image_record};
    const std::size_t pixels = image_record + comment;
    // The pixels are whatever follows the comment; the header's element count is not consulted. In
    // a payload of 1000 bytes with the comment "abc", they start at 124 and number 876.
    r.data = {held(in.size - pixels, DATA_IMAGE), reinterpret_cast<unsigned char*>(in.p + pixels)};
    u.d_image = r;
    return true;
}

bool byte_array(DataValue& u, const payload& in)
{
    if (!in.has(0, byte_head))
        return false;
    A_BYTE r;
    std::memcpy(&r, in.p, byte_head);
    // Must precede the unsigned casts below, which would turn -1 into 4294967295.
    if (r.width < 0 || r.height < 0)
        return false;
    // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass the check with no
    // data.
    const std::uint64_t count = std::uint64_t(std::uint32_t(r.width)) * std::uint32_t(r.height);
    if (!in.has(byte_head, count))
        return false;
    r.data = {held(count, DATA_A_BYTE), reinterpret_cast<unsigned char*>(in.p + byte_head)};
    u.a_byte = r;
    return true;
}

// MDA_FLOAT and MDA_DOUBLE. Doubles at the payload's offset 116 would sit
// off their alignment: they are moved four bytes up into the spare room.
template <typename Record, typename T>
bool md_array(Record& record, int type, const payload& in)
{
    if (!in.has(0, mda_data_at))
        return false;
    const std::uint32_t count = load<std::uint32_t>(in.p + mda_count_at);
    if (!in.has_elements(mda_data_at, count, sizeof(T)))
        return false;
    Record r;
    r.dimension_count = load<std::int32_t>(in.p);
    std::memcpy(r.dimensions, in.p + 4, sizeof r.dimensions);
    r.comment = {std::min(load<std::uint32_t>(in.p + mda_comment_length_at), varim::string_area_length),
                 in.p + mda_comment_at};
    char* data = in.p + mda_data_at;
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
        char* aligned = data + (alignof(T) - reinterpret_cast<std::uintptr_t>(data) % alignof(T));
        // The ranges overlap, hence memmove. The last bytes may land past the payload's end, in
        // the buffer's spare room.
        std::memmove(aligned, data, std::size_t{count} * sizeof(T));
        data = aligned;
    }
    r.data = {held(count, type), reinterpret_cast<T*>(data)};
    record = r;
    return true;
}

// Fills the value's record from the payload; false when the payload is
// shorter than its layout.
bool fill(DataValue& u, int type, std::uint64_t count, const payload& in)
{
    // The plain arrays and DATA_A_USTR take their count from the message header; the spectra,
    // DATA_A_BYTE and the MDA types read theirs from the payload. A new type needs a reader that
    // checks its bounds before it stores a pointer.
    switch (type) {
    case DATA_SHORT: case DATA_USHORT: return scalar_if_sent(u, 2, in);
    case DATA_UINT: return scalar_if_sent(u, 4, in);
    case DATA_ULONG: return scalar_if_sent(u, 8, in);
    case DATA_INT: case DATA_FLOAT: case DATA_BOOL: return scalar(u, 4, in);
    case DATA_DOUBLE: case DATA_XY: case DATA_LONG: return scalar(u, 8, in);
    case DATA_IIII: case DATA_IFFF: return scalar(u, 16, in);
    case DATA_TTII: return scalar(u, sizeof(TTII), in);
    case DATA_STRING: case DATA_TEXT: return text(u.d_string, type, in);
    case DATA_XML: return text(u.d_xml.text, type, in);
    case DATA_A_FLOAT: return elements(u.a_float, type, count, in);
    case DATA_A_XY: return elements(u.a_xy, type, count, in);
    case DATA_A_INT: return elements(u.a_int, type, count, in);
    case DATA_A_DOUBLE: return elements(u.a_double, type, count, in);
    case DATA_A_SHORT: return elements(u.a_short, type, count, in);
    case DATA_A_LONG: return elements(u.a_long, type, count, in);
    case DATA_A_USHORT: return elements(u.a_ushort, type, count, in);
    case DATA_A_UINT: return elements(u.a_uint, type, count, in);
    case DATA_A_ULONG: return elements(u.a_ulong, type, count, in);
    case DATA_A_USTR: return ustr_array(u, count, in);
    case DATA_SPECTRUM: return spectrum<SPECTRUM, std::uint32_t>(u.d_spectrum, type, spectrum_count_at, in);
    case DATA_GSPECTRUM: return spectrum<GSPECTRUM, std::uint64_t>(u.d_gspectrum, type, gspectrum_count_at, in);
    case DATA_XYZS: return xyzs(u, in);
    case DATA_IMAGE: return image(u, in);
    case DATA_A_BYTE: return byte_array(u, in);
    case DATA_MDA_FLOAT: return md_array<MDA_FLOAT, float>(u.mda_float, type, in);
    case DATA_MDA_DOUBLE: return md_array<MDA_DOUBLE, double>(u.mda_double, type, in);
    default: return true;  // no payload layout: the header fields alone
    }
}

struct header {
    std::size_t length = 0;
    int type = 0;
    std::uint64_t count = 0;
    std::uint64_t event = 0;
    long seconds = 0;
    int microseconds = 0;
    std::int32_t error = 0;
};

// Reads the header fields and checks that the header's length covers them and lies within the
// message, which lets decode subtract it from the size. A first word of 1 selects the short
// layout; any other value is read by the longer one.
bool read_header(char* m, std::size_t size, header* h)
{
    if (size < 4)
        return false;
    const std::uint16_t word = load<std::uint16_t>(m + 2);
    if (load<std::uint16_t>(m) == 1) {
        const bool long_seconds = (word & v1_long_seconds) != 0;
        h->length = word & ~v1_long_seconds;
        if (h->length < (long_seconds ? v1_long_header_fields : v1_header_fields) || h->length > size)
            return false;
        std::uint64_t seconds = load<std::uint32_t>(m + 24);
        if (long_seconds) {
            seconds |= std::uint64_t{load<std::uint32_t>(m + 36)} << 32;
            // Clears the flag in the buffer itself, leaving a plain length. A second read of the
            // same bytes would therefore miss the upper half of the seconds.
            store(m + 2, static_cast<std::uint16_t>(h->length));
        }
        h->type = load<std::int32_t>(m + 4);
        h->count = load<std::uint64_t>(m + 8);
        h->event = load<std::uint64_t>(m + 16);
        h->seconds = static_cast<long>(seconds);
        h->microseconds = load<std::int32_t>(m + 28);
        h->error = load<std::int32_t>(m + 32);
        return true;
    }
    h->length = word;
    if (h->length < v2_header_fields || h->length > size)
        return false;
    h->type = load<std::int32_t>(m + 68);
    h->count = load<std::uint64_t>(m + 72);
    h->event = load<std::uint64_t>(m + 80);
    h->seconds = static_cast<long>(load<std::int64_t>(m + 88));
    h->microseconds = load<std::int32_t>(m + 96);
    h->error = load<std::int32_t>(m + 100);
    return true;
}

}  // namespace

// Allocates whole 64-bit words, which gives the 8-byte alignment that reading elements in place
// relies on. A size of 100 takes 15 words, or 120 bytes.
message_buffer::message_buffer(std::size_t size)
    : words_(new std::uint64_t[(size + spare_bytes + 7) / 8]), size_(size)
{
    // Only the spare words; the message bytes are about to be written.
    const std::size_t first_spare = size / 8;
    std::fill(words_.get() + first_spare, words_.get() + (size + spare_bytes + 7) / 8, std::uint64_t{0});
}

data_value::data_value(message_buffer buffer) : buffer_(std::move(buffer)), block_(), value_(&block_, true)
{
    std::memset(static_cast<void*>(&block_), 0, sizeof block_);
}

// Takes ownership of the buffer and returns null when the header or payload does not fit its
// layout; the buffer is then released and info stays untouched.
std::unique_ptr<data_value> decode(message_buffer buffer, dmsg_info* info)
{
    header h;
    if (!buffer || !read_header(buffer.data(), buffer.size(), &h))
        return nullptr;
    auto decoded = std::make_unique<data_value>(std::move(buffer));
    char* m = decoded->bytes();
    // Payload elements are read in place: a header length off the 8-byte
    // grid moves the payload up into the spare room.
    payload in{m + h.length, decoded->size() - h.length};
    // A 36-byte header moves its payload from 36 to 40. The size stays the same, so the checks
    // still cover just the bytes received.
    if (h.length % 8 != 0 && in.size > 0) {
        char* aligned = m + (h.length + 7) / 8 * 8;
        std::memmove(aligned, in.p, in.size);
        in.p = aligned;
    }
    EqDataBlock& block = *decoded->value().data_block();
    block.data.type = h.type;
    block.error = h.error;
    if (!fill(block.data.u, h.type, h.count, in))
        return nullptr;
    decoded->value().time(h.seconds, h.microseconds);
    decoded->value().mpnum(static_cast<long long>(h.event));
    if (info != nullptr)
        info->event = h.event;
    return decoded;
}

}  // namespace pyvarim::dmsg
