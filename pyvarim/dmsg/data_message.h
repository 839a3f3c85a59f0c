// The data messages that servers publish for the multi-channel interface:
// a header of version 1 or 2, then the value's raw payload by data type.
// A message is received into one buffer and decoded in place: the value's
// texts and arrays point into that buffer, which the value then owns.
//
// Nothing here needs the interpreter; the fuzz target data_message_fuzz
// decodes arbitrary bytes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "varim/values/eq_data.h"
#include "varim/values/eq_types.h"

namespace pyvarim::dmsg {

// The largest message any layout describes: the longest header, an IMAGE
// with its packed record, the longest comment and the most pixel bytes the
// value model holds. Larger messages are refused on the socket.
inline constexpr std::size_t largest_message = 0xFFFF + 120 + varim::string_area_length + varim::bytes_max_length;

// The bytes of one message, its frames back to back, in a buffer of whole
// 64-bit words. Behind the message lie at least 16 spare bytes, into which
// the decoder may move the payload to align its elements.
class message_buffer {
public:
    message_buffer() = default;
    // Room for a message of `size` bytes; the message bytes are left for
    // the caller to fill, the spare bytes are zero.
    explicit message_buffer(std::size_t size);

    char* data() noexcept { return reinterpret_cast<char*>(words_.get()); }
    const char* data() const noexcept { return reinterpret_cast<const char*>(words_.get()); }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return words_ != nullptr; }

private:
    std::unique_ptr<std::uint64_t[]> words_;
    std::size_t size_ = 0;
};

// What the receiver hands on with each value: the event number keys the
// event buffer.
struct dmsg_info {
    std::uint64_t event = 0;
};

// A decoded value together with the message its texts and arrays point
// into; both are released together.
class data_value {
public:
    explicit data_value(message_buffer buffer);
    data_value(const data_value&) = delete;
    data_value& operator=(const data_value&) = delete;

    varim::EqData& value() noexcept { return value_; }
    const varim::EqData& value() const noexcept { return value_; }
    char* bytes() noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return buffer_.size(); }

private:
    message_buffer buffer_;
    EqDataBlock block_;
    varim::EqData value_;
};

// Decodes the message: the value's data-type code, time, error word and
// event number from the header, its record from the payload. Every length
// the message states is checked against its bytes: a message shorter than
// its header or its payload layout gives null. Counts beyond what the
// value model holds are cut to its maximum. Codes without a payload layout
// give a value of that code with the header fields only.
std::unique_ptr<data_value> decode(message_buffer buffer, dmsg_info* info);

}  // namespace pyvarim::dmsg
