/*
 * Turns a Structure into bytes by a recursive walk: a structure writes its length and then its
 * fields, and a field writes its name, type byte, element count and payload, descending again
 * where the value is a nested structure. The bytes go out strictly front to back through the
 * storage's append functions, and the walk reads back only the storage's offset, on which all
 * padding depends. The same walk over a counting storage therefore gives the exact size in
 * advance, if it starts at the same offset.
 */
#include "varim/structured/serializer.h"

#include <bit>
#include <cstring>

#include "tovik/string_utils.h"
#include "varim/values/eq_errors.h"

namespace varim {

// Numbers are copied into the buffer as they lie in memory, which is the
// format's byte order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the binary format needs a little-endian host");
static_assert(sizeof(bool) == 1 && sizeof(float) == 4 && sizeof(double) == 8 && sizeof(long long) == 8);

// ---- SpanStorage --------------------------------------------------------

SpanStorage::SpanStorage(tovik::span<char> buffer) : data_(buffer.data()), capacity_(buffer.size()) {
    if (data_ == nullptr || capacity_ == 0) throw Error("Serialization: Span must not be empty");
}

void SpanStorage::throw_no_space() const {
    throw Error(tovik::cat("Serialization: Not enough space in buffer (", capacity_, " bytes)"));
}

void SpanStorage::check_new_size(std::size_t new_size) const {
    if (new_size > capacity_) throw_no_space();
}

void SpanStorage::append(const char* src, std::size_t n) {
    // Subtracting cannot wrap, because position_ never exceeds capacity_; position_ + n could wrap
    // for a huge n and pass the test.
    if (n > capacity_ - position_) throw_no_space();
    // An empty text may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(data_ + position_, src, n);
    position_ += n;
}

void SpanStorage::append_zeros(std::size_t n) {
    if (n > capacity_ - position_) throw_no_space();
    if (n != 0) std::memset(data_ + position_, 0, n);
    position_ += n;
}

void SpanStorage::append_byte(char b) {
    if (position_ == capacity_) throw_no_space();
    data_[position_++] = b;
}

// ---- Serializer ---------------------------------------------------------

namespace {

// Serves both as the marker and as the limit of the one-byte form, so a short length never looks
// like the marker.
constexpr unsigned char long_length_marker = 0x80;

unsigned char type_byte(const Field& field) {
    const Field::TypeId type = field.get_type_id();
    // Viewed texts travel exactly like owned ones.
    if (type == Field::TypeId::string_view) return static_cast<unsigned char>(Field::TypeId::string);
    return static_cast<unsigned char>(type);
}

// Chosen at compile time, because a StructureHolder has no data() and the payload branch would not
// compile for it.
template <typename A>
struct alternative_traits {
    static constexpr bool is_structure = false;
};
template <>
struct alternative_traits<StructureHolder> {
    static constexpr bool is_structure = true;
};

}  // namespace

template <typename Storage>
void Serializer<Storage>::pad_to(std::size_t alignment) {
    // The mask needs a power of two. At offset 13 with alignment 8, 13 & 7 is 5, so 3 zeros lead
    // to 16.
    const std::size_t misalignment = storage_.offset() & (alignment - 1);
    if (misalignment != 0) storage_.append_zeros(alignment - misalignment);
}

template <typename Storage>
void Serializer<Storage>::write_length(std::size_t n) {
    if (n < long_length_marker) {
        write_byte(static_cast<unsigned char>(n));
        return;
    }
    write_byte(long_length_marker);
    // The marker itself counts: with n = 300 at offset 5 it takes byte 5, two zeros follow, and
    // the value fills bytes 8 to 15.
    pad_to(8);
    const std::uint64_t value = n;
    storage_.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename Storage>
void Serializer<Storage>::write(tovik::string_view text) {
    write_length(text.size());
    storage_.append(text.data(), text.size());
}

template <typename Storage>
void Serializer<Storage>::write(const Structure& structure) {
    write_length(structure.size());
    for (const Field& field : structure) write(field);
}

template <typename Storage>
template <typename T>
void Serializer<Storage>::write_payload(const T* elements, std::uint64_t count) {
    if constexpr (std::is_same_v<T, Timestamp>) {
        // Only the first element can need padding, and a count of 0 writes none, unlike the
        // arithmetic branch below.
        for (std::uint64_t i = 0; i < count; ++i) {
            pad_to(8);
            // Microseconds to nanoseconds; wraps (instead of overflowing) for
            // times beyond what 64-bit nanoseconds can hold.
            const std::int64_t us = elements[i].microseconds_since_epoch();
            // Times before the epoch survive the unsigned product: -1 becomes 2^64 - 1000, the bit
            // pattern of -1000.
            const std::uint64_t ns = static_cast<std::uint64_t>(us) * 1000u;
            storage_.append(reinterpret_cast<const char*>(&ns), sizeof ns);
        }
    } else if constexpr (std::is_same_v<T, EventId>) {
        for (std::uint64_t i = 0; i < count; ++i) {
            pad_to(8);
            const std::uint64_t id = static_cast<std::uint64_t>(elements[i].value());
            storage_.append(reinterpret_cast<const char*>(&id), sizeof id);
        }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, tovik::string_view>) {
        for (std::uint64_t i = 0; i < count; ++i) write(tovik::string_view(elements[i].data(), elements[i].size()));
    } else {
        static_assert(std::is_arithmetic_v<T>);
        if constexpr (sizeof(T) > 1) pad_to(sizeof(T));
        storage_.append(reinterpret_cast<const char*>(elements), static_cast<std::size_t>(count * sizeof(T)));
    }
}

template <typename Storage>
void Serializer<Storage>::write(const Field& field) {
    const unsigned char type = type_byte(field);  // a valueless field throws before anything is written
    write(tovik::string_view(field.get_name()));
    write_byte(type);
    tovik::visit(
        [&](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (alternative_traits<A>::is_structure) {
                write_length(alternative.size());
                for (const Field& nested : alternative) write(nested);
            } else {
                write_length(static_cast<std::size_t>(alternative.size()));
                write_payload(alternative.data(), alternative.size());
            }
        },
        field.get_value());
}

template <typename Storage>
void Serializer<Storage>::write(const ZmqMessageHeader& header) {
    // Texts are viewed, not copied: the structure lives only for this write.
    const Structure structure{
        Field("version", static_cast<unsigned short>(ZmqMessageHeader::version)),
        Field("type", static_cast<unsigned short>(header.type)),
        Field("uid", static_cast<unsigned int>(header.uid)),
        Field("gid", static_cast<unsigned int>(header.gid)),
        Field("address", tovik::string_view(header.address)),
        Field("server", tovik::string_view(header.server)),
    };
    write(structure);
}

// The member templates are defined in this source file, so a further storage type needs its own
// instantiation here.
template class Serializer<SpanStorage>;
template class Serializer<VectorStorage>;
template class Serializer<DummyStorage>;

std::size_t get_serialized_size(const Structure& structure, std::size_t start) {
    // Starting at the real offset matters: one field "a" holding one double takes 16 bytes from
    // offset 0 but 13 from offset 3, where no padding is needed.
    Serializer<DummyStorage> counter(start);
    counter.write(structure);
    return counter.get_storage().offset() - start;
}

}  // namespace varim
