// Writer of the structured binary format of the message-queue protocol.
//
// Format, for every writer and reader: offsets count from the first byte of
// the buffer and every padding rule is relative to it; numbers are
// little-endian; padding bytes are zero.
//   length:    n < 128 is one byte n; otherwise 0x80, zeros up to a multiple
//              of 8, then n as 8 bytes.
//   string:    length, then the bytes (no terminating zero).
//   structure: length (number of fields), then each field.
//   field:     name (string), type byte (Field::TypeId, 1..15; viewed texts
//              are written as 14), element count (length), payload:
//              fixed-size numbers after zeros up to a multiple of their size
//              (also for count 0), copied as they lie in memory; time stamps
//              (nanoseconds) and event numbers each after zeros up to a
//              multiple of 8; texts as strings; a nested structure as its
//              fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovik/span.h"
#include "tovik/string_view.h"
#include "varim/structured/field.h"
#include "varim/structured/structure.h"
#include "varim/structured/zmq_message.h"

namespace varim {

class EqData;

// Writes into a fixed buffer that it does not own; refuses to go beyond it.
class SpanStorage {
public:
    explicit SpanStorage(tovik::span<char> buffer);

    void append(const char* src, std::size_t n);
    void append_zeros(std::size_t n);
    void append_byte(char b);
    void check_new_size(std::size_t new_size) const;

    std::size_t offset() const noexcept { return position_; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    [[noreturn]] void throw_no_space() const;

    char* data_;
    std::size_t capacity_;
    std::size_t position_ = 0;
};

// Appends to a growing byte vector that the storage owns.
class VectorStorage {
public:
    VectorStorage() = default;
    // Continues after the bytes already in `bytes` (offsets count from its start).
    explicit VectorStorage(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    void append(const char* src, std::size_t n) { bytes_.insert(bytes_.end(), src, src + n); }
    void append_zeros(std::size_t n) { bytes_.resize(bytes_.size() + n); }
    void append_byte(char b) { bytes_.push_back(b); }

    std::size_t offset() const noexcept { return bytes_.size(); }
    std::vector<char>& get_vector() noexcept { return bytes_; }
    const std::vector<char>& get_vector() const noexcept { return bytes_; }

private:
    std::vector<char> bytes_;
};

// Counts the bytes that a real storage would receive from the same offset.
class DummyStorage {
public:
    explicit DummyStorage(std::uint64_t start = 0) noexcept : count_(start) {}

    void append(const char*, std::size_t n) noexcept { count_ += n; }
    void append_zeros(std::size_t n) noexcept { count_ += n; }
    void append_byte(char) noexcept { ++count_; }

    std::size_t offset() const noexcept { return count_; }

private:
    std::uint64_t count_;
};

template <typename Storage>
class Serializer {
public:
    template <typename... Args>
        requires std::is_constructible_v<Storage, Args...>
    explicit Serializer(Args&&... args) : storage_(std::forward<Args>(args)...) {}

    void write(const Structure& structure);
    void write(const Field& field);
    void write(tovik::string_view text);
    void write_length(std::size_t n);
    // The header part of a message: the six-field header structure.
    void write(const ZmqMessageHeader& header);
    // The value part of a message: the value header ("type", "error",
    // "time", "event"), then the viewing structure of the value, so that
    // large arrays go from the value's memory straight into the storage. A
    // value that cannot be converted throws varim::Error before anything is
    // written. Defined with the value part's reader (value_message.cpp).
    void write(const EqData& data);

    Storage& get_storage() noexcept { return storage_; }
    const Storage& get_storage() const noexcept { return storage_; }

private:
    void write_byte(unsigned char b) { storage_.append_byte(static_cast<char>(b)); }
    void pad_to(std::size_t alignment);
    template <typename T>
    void write_payload(const T* elements, std::uint64_t count);

    Storage storage_;
};

extern template class Serializer<SpanStorage>;
extern template class Serializer<VectorStorage>;
extern template class Serializer<DummyStorage>;

// The number of bytes that writing `structure` produces when it begins at
// offset `start` of its buffer (padding depends on the absolute offset).
std::size_t get_serialized_size(const Structure& structure, std::size_t start);

}  // namespace varim
