/*
 * Turns a binary buffer into named, typed fields, nested structures and ZMQ message headers.
 * Reading moves one position forward through the buffer: a structure is a count followed by
 * fields, and a field is a name, a type byte and a count that select the overload for its
 * elements. Each step passes through advance, which throws before the position could leave the
 * buffer. With Owning::no, numbers, bools and strings are views into the buffer, so it must
 * outlive them; with Owning::yes they are copied. An instance holds its position and nesting
 * depth, so reads must follow the order of the data and must not run concurrently.
 */
#include "varim/structured/deserializer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tovik/string_utils.h"
#include "varim/values/eq_errors.h"

namespace varim {

// Numbers are read (and viewed) as they lie in the buffer, which is the
// format's byte order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the binary format needs a little-endian host");
// Spans of bool are laid directly over single bytes of the buffer, which works only if a bool
// takes one byte.
static_assert(sizeof(bool) == 1);

namespace {

constexpr unsigned char long_length_marker = 0x80;
// The fewest bytes a field takes: name length, type byte and count.
constexpr std::size_t min_field_bytes = 3;

// Writes the digits from the back of the array, since the remainder yields the lowest one first:
// 205 gives 5, 0, 2. The largest 128-bit value has 39 digits, so 40 characters suffice. The do
// loop makes 0 come out as "0".
std::string to_decimal(unsigned __int128 n) {
    char digits[40];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    return std::string(p, digits + sizeof digits);
}

// Takes 128 bits so that the message can show the true size even when count times element size
// exceeds 64 bits.
[[noreturn]] void throw_field_too_large(unsigned __int128 bytes) {
    throw Error(tovik::cat("Deserialization: Field too large (", to_decimal(bytes), " bytes > ",
                           Deserializer::max_bytes_per_field, " bytes)"));
}

// Tracks how deeply nested structures are being read.
class DepthGuard {
public:
    explicit DepthGuard(std::size_t& depth) : depth_(depth) { ++depth_; }
    // Runs on exceptions too, so a failed read leaves the depth as it was before the structure.
    ~DepthGuard() { --depth_; }
    // A copy would decrease the depth a second time.
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    std::size_t& depth_;
};

}  // namespace

Deserializer::Deserializer(tovik::span<char> data) { attach(data, {}); }

Deserializer::Deserializer(tovik::span<char> data, std::function<void(tovik::span<char>)> on_copy) {
    attach(data, on_copy);
}

Deserializer::~Deserializer() = default;

// Starts over on new data with position and depth at zero. Views over the internal copy of earlier
// data must no longer be used, because that storage may be overwritten or freed.
void Deserializer::reset(tovik::span<char> data, std::function<void(tovik::span<char>)> on_copy) {
    attach(data, on_copy);
}

// Uses the caller's buffer in place if it starts on an 8-byte boundary, and otherwise a copy that
// does. In the first case the caller must keep the buffer alive; in the second, views live no
// longer than this object or its next reset.
void Deserializer::attach(tovik::span<char> data, const std::function<void(tovik::span<char>)>& on_copy) {
    // Cleared first, so that an exception from on_copy or the allocation leaves an empty reader
    // and not one on old data.
    data_ = nullptr;
    size_ = 0;
    position_ = 0;
    depth_ = 0;
    const char* source = data.data();
    const std::size_t n = data.size();
    if (reinterpret_cast<std::uintptr_t>(source) % 8 == 0) {
        data_ = source;
        size_ = n;
        return;
    }
    // Viewed numbers must be aligned: read a copy instead.
    if (on_copy) on_copy(data);
    if (n <= sizeof inner_) {
        std::memcpy(inner_, source, n);
        data_ = inner_;
    } else {
        // Allocated as 64-bit words to get the alignment, with the size rounded up: 20 bytes need
        // (20 + 7) / 8 = 3 words.
        heap_copy_.reset(new std::uint64_t[(n + 7) / 8]);
        std::memcpy(heap_copy_.get(), source, n);
        data_ = reinterpret_cast<const char*>(heap_copy_.get());
    }
    size_ = n;
}

// The one place that moves the position forward. It keeps position_ at or below size_, which the
// subtraction relies on. At position 10, a length of 2^64 - 4 would make the sum wrap to 6 and
// pass a plain comparison. On failure the position stays put.
void Deserializer::advance(std::size_t n) {
    // Compared against what remains, so that no sum can wrap around.
    if (n > size_ - position_)
        throw Error(tovik::cat("Deserialization: Cannot advance past end of buffer (position ",
                                position_, " + ", n,
                                " > ", size_, ")"));
    position_ += n;
}

unsigned char Deserializer::read_byte() {
    // The old position is kept and the data touched only after advance has accepted the step. The
    // other readers follow the same order.
    const std::size_t at = position_;
    advance(1);
    return static_cast<unsigned char>(data_[at]);
}

// Moves to the next multiple of alignment, which must be a power of two for the mask to work. At
// position 13 with alignment 8 the misalignment is 5, so 3 bytes are skipped. Since the buffer
// itself starts on an 8-byte boundary, an aligned position is also an aligned address.
void Deserializer::skip_padding(std::size_t alignment) {
    const std::size_t misalignment = position_ & (alignment - 1);
    if (misalignment != 0) advance(alignment - misalignment);
}

std::uint64_t Deserializer::read_u64() {
    const std::size_t at = position_;
    advance(8);
    std::uint64_t value;
    std::memcpy(&value, data_ + at, sizeof value);
    return value;
}

// Lengths below 128 are the byte itself. The marker 0x80 announces a 64-bit length on the next
// 8-byte boundary: with the marker at position 4, bytes 5 to 7 are padding and 8 to 15 hold the
// length. Bytes above 0x80 are refused.
std::size_t Deserializer::read_length() {
    const unsigned char b = read_byte();
    if (b < long_length_marker) return b;
    if (b != long_length_marker)
        throw Error(tovik::cat("Deserialization: Unsupported storage mode ", static_cast<unsigned int>(b)));
    skip_padding(8);
    return static_cast<std::size_t>(read_u64());
}

// The result points into the buffer and is not terminated, so it must be used with its size.
tovik::string_view Deserializer::read(Type<tovik::string_view>) {
    const std::size_t n = read_length();
    if (n > max_string_length)
        throw Error(tovik::cat("Deserialization: String too long (", n, " bytes > ",
                                max_string_length, " bytes)"));
    const std::size_t at = position_;
    advance(n);
    return tovik::string_view(data_ + at, n);
}

Field::TypeId Deserializer::read(Type<Field::TypeId>) {
    const unsigned char b = read_byte();
    try {
        return Field::to_type_id(b);
    } catch (const Error& e) {
        // Rethrown with the prefix that the other errors of this class carry.
        throw Error(tovik::cat("Deserialization: ", e.what()));
    }
}

void Deserializer::throw_if_max_bytes_per_field_exceeded(std::size_t n) {
    if (n > max_bytes_per_field) throw_field_too_large(n);
}

// Checks the limit, skips padding and claims the bytes, then returns a pointer aligned for the
// element size. Padding is skipped even for a count of zero, so an empty array of 8-byte numbers
// still moves to the next boundary.
const char* Deserializer::take_elements(std::size_t count, std::size_t element_size) {
    // Checked as a division, so that a huge count cannot wrap the product.
    if (count > max_bytes_per_field / element_size)
        throw_field_too_large(static_cast<unsigned __int128>(count) * element_size);
    if (element_size > 1) skip_padding(element_size);
    const std::size_t at = position_;
    advance(count * element_size);
    return data_ + at;
}

// Handles the types whose elements lie in the buffer just as in memory. Owning decides between a
// copied vector and a span over the buffer.
template <typename T>
Field Deserializer::deserialize_to_field(tovik::string_view name, std::size_t count, Owning owning, Type<T>) {
    static_assert(std::is_arithmetic_v<T>, "fixed-size numbers and bool only");
    const char* bytes = take_elements(count, sizeof(T));
    if constexpr (std::is_same_v<T, bool>) {
        if (owning == Owning::yes) {
            // Any byte but 0 reads as true: a bool never holds another value.
            Field::Vector<bool> v;
            v.reserve(static_cast<std::uint32_t>(count));
            // Copied element by element, because each byte has to be turned into a proper bool.
            for (std::size_t i = 0; i < count; ++i) v.push_back(bytes[i] != 0);
            return Field(name, Field::ValueType(std::move(v)));
        }
        // A view can only be given over bytes that are valid bools.
        for (std::size_t i = 0; i < count; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b > 1) throw Error(tovik::cat("Deserialization: Invalid boolean value ", static_cast<unsigned int>(b)));
        }
        return Field(name, Field::ValueType(Field::Span<bool>(reinterpret_cast<const bool*>(bytes), count)));
    } else {
        const T* elements = reinterpret_cast<const T*>(bytes);
        if (owning == Owning::yes) return Field(name, Field::ValueType(Field::Vector<T>(elements, elements + count)));
        return Field(name, Field::ValueType(Field::Span<T>(elements, count)));
    }
}

// The template body is visible only in this file, so each element type is instantiated here for
// use from elsewhere.
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<bool>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<signed char>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<unsigned char>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<short>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<unsigned short>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<int>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<unsigned int>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<long long>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<unsigned long long>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<float>);
template Field Deserializer::deserialize_to_field(tovik::string_view, std::size_t, Owning, Type<double>);

// Timestamps are converted one by one and so are always copied, which is why there is no Owning
// parameter.
Field Deserializer::deserialize_to_field(tovik::string_view name, std::size_t count, Type<Timestamp>) {
    if (count > max_bytes_per_field / 8) throw_field_too_large(static_cast<unsigned __int128>(count) * 8);
    Field::Vector<Timestamp> v;
    // Every element takes at least 8 bytes; reserve no more than can follow.
    v.reserve(static_cast<std::uint32_t>(std::min(count, (size_ - position_) / 8)));
    for (std::size_t i = 0; i < count; ++i) {
        skip_padding(8);
        const auto nanoseconds = static_cast<std::int64_t>(read_u64());
        // The division drops the part below a microsecond, towards zero: 1999 ns becomes 1 and
        // -1999 ns becomes -1.
        v.push_back(Timestamp::from_microseconds(nanoseconds / 1000));
    }
    return Field(name, Field::ValueType(std::move(v)));
}

Field Deserializer::deserialize_to_field(tovik::string_view name, std::size_t count, Type<EventId>) {
    if (count > max_bytes_per_field / 8) throw_field_too_large(static_cast<unsigned __int128>(count) * 8);
    Field::Vector<EventId> v;
    // Limits the allocation by what can really follow: a count of 1000 with 80 bytes left reserves
    // 10 entries, and the loop then fails at the end of the buffer.
    v.reserve(static_cast<std::uint32_t>(std::min(count, (size_ - position_) / 8)));
    for (std::size_t i = 0; i < count; ++i) {
        // Moves at most once, before the first element; after that, 8-byte reads keep the position
        // aligned.
        skip_padding(8);
        v.push_back(EventId(static_cast<std::int64_t>(read_u64())));
    }
    return Field(name, Field::ValueType(std::move(v)));
}

// Shared loop for both kinds of string field; make turns each view into the stored type. The
// number of strings is limited up front, and their total size after each one, before it is stored.
template <typename T, typename Make>
Field Deserializer::read_strings(tovik::string_view name, std::size_t count, Make make) {
    if (count > max_strings_per_field)
        throw Error(tovik::cat("Deserialization: Maximum number of string entries per field exceeded (",
                                count, " > ",
                                max_strings_per_field, ")"));
    Field::Vector<T> v;
    // Every text takes at least its length byte.
    v.reserve(static_cast<std::uint32_t>(std::min(count, size_ - position_)));
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const tovik::string_view text = read(Type<tovik::string_view>{});
        total += text.size();
        throw_if_max_bytes_per_field_exceeded(total);
        v.push_back(make(text));
    }
    return Field(name, Field::ValueType(std::move(v)));
}

// The vector is owned by the field, but its elements still point into the buffer.
Field Deserializer::deserialize_to_field(tovik::string_view name, std::size_t count, Type<tovik::string_view>) {
    return read_strings<tovik::string_view>(name, count, [](tovik::string_view text) { return text; });
}

Field Deserializer::deserialize_to_field(tovik::string_view name, std::size_t count, Type<std::string>) {
    return read_strings<std::string>(name, count,
                                     [](tovik::string_view text) { return std::string(text.data(), text.size()); });
}

// Reads a nested structure by calling back into the field reader, so depth_ equals the number of
// nested levels now open. Count and depth are checked before anything is allocated.
Field Deserializer::deserialize_to_field(tovik::string_view name, std::size_t count, Owning owning, Type<Field>) {
    if (count > max_fields_per_structure)
        throw Error(tovik::cat("Deserialization: Maximum number of fields exceeded (", count,
                                " > ", max_fields_per_structure, ")"));
    // Each level is one frame of recursion: bound it so that hostile input
    // cannot exhaust the stack.
    if (depth_ >= max_nesting_depth)
        throw Error(tovik::cat("Deserialization: Maximum nesting depth exceeded (",
                                depth_ + 1, " > ",
                                max_nesting_depth, ")"));
    const DepthGuard guard(depth_);
    Structure nested;
    // With 30 bytes left, no more than 10 fields can follow, whatever the count says.
    nested.reserve(static_cast<unsigned int>(std::min(count, (size_ - position_) / min_field_bytes)));
    for (std::size_t i = 0; i < count; ++i) nested.push_back(read(owning, Type<Field>{}));
    return Field(name, std::move(nested));
}

// Name, type and count must be read in this order, as each read starts where the last one ended.
// The count means elements, strings or nested fields, depending on the type.
Field Deserializer::read(Owning owning, Type<Field>) {
    const tovik::string_view name = read(Type<tovik::string_view>{});
    const Field::TypeId type = read(Type<Field::TypeId>{});
    const std::size_t count = read_length();
    switch (type) {
    case Field::TypeId::boolean: return deserialize_to_field(name, count, owning, Type<bool>{});
    case Field::TypeId::int8: return deserialize_to_field(name, count, owning, Type<signed char>{});
    case Field::TypeId::uint8: return deserialize_to_field(name, count, owning, Type<unsigned char>{});
    case Field::TypeId::int16: return deserialize_to_field(name, count, owning, Type<short>{});
    case Field::TypeId::uint16: return deserialize_to_field(name, count, owning, Type<unsigned short>{});
    case Field::TypeId::int32: return deserialize_to_field(name, count, owning, Type<int>{});
    case Field::TypeId::uint32: return deserialize_to_field(name, count, owning, Type<unsigned int>{});
    case Field::TypeId::int64: return deserialize_to_field(name, count, owning, Type<long long>{});
    case Field::TypeId::uint64: return deserialize_to_field(name, count, owning, Type<unsigned long long>{});
    case Field::TypeId::float32: return deserialize_to_field(name, count, owning, Type<float>{});
    case Field::TypeId::float64: return deserialize_to_field(name, count, owning, Type<double>{});
    case Field::TypeId::timestamp: return deserialize_to_field(name, count, Type<Timestamp>{});
    case Field::TypeId::event_id: return deserialize_to_field(name, count, Type<EventId>{});
    case Field::TypeId::string:
        if (owning == Owning::yes) return deserialize_to_field(name, count, Type<std::string>{});
        return deserialize_to_field(name, count, Type<tovik::string_view>{});
    case Field::TypeId::field: return deserialize_to_field(name, count, owning, Type<Field>{});
    // Not accepted from the buffer: text arrives as string, and Owning alone decides whether it
    // becomes a view.
    case Field::TypeId::string_view: break;
    }
    throw Error(tovik::cat("Deserialization: ", "Unhandled type id ", to_string(type)));
}

// Reads the outermost structure, which does not count towards the nesting depth. Bytes after its
// last field are left unread, so another read can go on from there.
Structure Deserializer::read(Owning owning, Type<Structure>) {
    const std::size_t count = read_length();
    if (count > max_fields_per_structure)
        throw Error(tovik::cat("Deserialization: Structure has too many fields (", count,
                                " > ", max_fields_per_structure, ")"));
    Structure structure;
    structure.reserve(static_cast<unsigned int>(std::min(count, (size_ - position_) / min_field_bytes)));
    for (std::size_t i = 0; i < count; ++i) structure.push_back(read(owning, Type<Field>{}));
    return structure;
}

ZmqMessageHeader Deserializer::read(Type<ZmqMessageHeader>) {
    // Fields are taken by position and exact element type; names are ignored.
    const Structure s = read(Owning::no, Type<Structure>{});
    // More than six fields are accepted and the extra ones ignored; the version check below is
    // what refuses other layouts.
    if (s.size() < 6)
        throw ErrorCode(
            tovik::cat("Deserialization: ZMQ message header should have at least 6 fields (found ", s.size(), ")"),
            ERR_ZMQ_ERROR);
    const unsigned short version = s[0].front<unsigned short>();
    if (version != ZmqMessageHeader::version)
        throw ErrorCode(tovik::cat("Deserialization: Unsupported ZMQ message version ", version), ERR_ZMQ_ERROR);
    ZmqMessageHeader header;
    header.type = to_zmq_transaction_type(s[1].front<unsigned short>());
    header.uid = s[2].front<unsigned int>();
    header.gid = s[3].front<unsigned int>();
    // Both texts are copied, because the structure was read as views and the header may outlive
    // the buffer.
    header.address = std::string(s[4].front<tovik::string_view>());
    header.server = std::string(s[5].front<tovik::string_view>());
    return header;
}

}  // namespace varim
