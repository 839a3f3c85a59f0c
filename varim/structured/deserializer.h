// Reader of the structured binary format (see serializer.h), into owning
// fields (copies) or viewing ones (spans and text views into the data).
//
// The bytes may come from any peer: every read is checked against the end
// of the data, counts are checked against fixed limits before anything is
// allocated, and nesting is bounded, so no input can crash the reader, make
// it allocate without bound or exhaust its stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tovik/span.h"
#include "tovik/string_view.h"
#include "varim/structured/field.h"
#include "varim/structured/structure.h"
#include "varim/structured/zmq_message.h"

namespace varim {

class EqData;

class Deserializer {
public:
    static constexpr std::size_t max_fields_per_structure = 1000;
    static constexpr std::size_t max_bytes_per_field = 100000000;
    static constexpr std::size_t max_string_length = 2000000;
    static constexpr std::size_t max_strings_per_field = 200000;
    // Nested structures inside a structure, counted from the outermost one.
    static constexpr std::size_t max_nesting_depth = 64;

    // Data that does not start at a multiple of 8 is copied first (viewing
    // results need aligned numbers); `on_copy`, if set, is called once with
    // the caller's span before such a copy.
    explicit Deserializer(tovik::span<char> data);
    Deserializer(tovik::span<char> data, std::function<void(tovik::span<char>)> on_copy);

    Deserializer(const Deserializer&) = delete;
    Deserializer& operator=(const Deserializer&) = delete;
    ~Deserializer();

    // Starts over at position 0 on new data; earlier viewing results become
    // invalid.
    void reset(tovik::span<char> data, std::function<void(tovik::span<char>)> on_copy = {});

    std::size_t read_length();
    // Moves the position by n after checking that n bytes remain.
    void advance(std::size_t n);

    tovik::string_view read(Type<tovik::string_view>);
    Field::TypeId read(Type<Field::TypeId>);
    Field read(Owning owning, Type<Field>);
    Structure read(Owning owning, Type<Structure>);
    // A message header part; the result owns its data.
    ZmqMessageHeader read(Type<ZmqMessageHeader>);
    // A value part (value header, then payload) as a new value that owns
    // all its data; see value_message.h.
    EqData read(Type<EqData>);

    // The payload of one field, given its name and element count. T is one
    // of the ten number types or bool.
    template <typename T>
    Field deserialize_to_field(tovik::string_view name, std::size_t count, Owning owning, Type<T>);
    Field deserialize_to_field(tovik::string_view name, std::size_t count, Type<Timestamp>);
    Field deserialize_to_field(tovik::string_view name, std::size_t count, Type<EventId>);
    Field deserialize_to_field(tovik::string_view name, std::size_t count, Type<tovik::string_view>);
    Field deserialize_to_field(tovik::string_view name, std::size_t count, Type<std::string>);
    Field deserialize_to_field(tovik::string_view name, std::size_t count, Owning owning, Type<Field>);

    static void throw_if_max_bytes_per_field_exceeded(std::size_t n);

    std::size_t get_position() const noexcept { return position_; }
    std::size_t get_size() const noexcept { return size_; }

private:
    void attach(tovik::span<char> data, const std::function<void(tovik::span<char>)>& on_copy);
    unsigned char read_byte();
    void skip_padding(std::size_t alignment);
    std::uint64_t read_u64();
    // Advances over n elements of the given size, refusing an oversized field
    // first; returns the start of the elements.
    const char* take_elements(std::size_t count, std::size_t element_size);
    template <typename T, typename Make>
    Field read_strings(tovik::string_view name, std::size_t count, Make make);

    alignas(8) char inner_[256];
    std::unique_ptr<std::uint64_t[]> heap_copy_;  // 64-bit cells keep it aligned to 8
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace varim
