#pragma once

// A reply's large array decoded straight into the buffer of the value that
// keeps it: with an EqDataDestination in a DecodeDestinationScope, the
// number array or image pixels of a decoded block lie where copy_from of
// that block into the value puts them, so the copy finds them in place.

#include <cstdint>

#include "varim/values/eq_data.h"
#include "varim/values/xdr.h"

namespace varim {

// The bytes at the start of its buffer that copy_from keeps for `count`
// elements of a value of type `code`: a number array (A_FLOAT, A_DOUBLE,
// A_INT, ...) gets room for the type's maximum count, IMAGE pixels room for
// the bytes and the comment after them. 0 for other types and for a count
// past the type's bound.
std::uint64_t copied_element_room(int code, std::uint32_t count) noexcept;

class EqDataDestination final : public DecodeDestination {
public:
    // `tail_notice` (with `arg`), when given, is called as the tail of a
    // large number array is decoded (DecodeDestination::decode_tail).
    explicit EqDataDestination(EqData& value, void (*tail_notice)(void*) = nullptr, void* arg = nullptr) noexcept
        : value_(value), tail_notice_(tail_notice), arg_(arg)
    {
    }

    // The start of the value's buffer, grown to copied_element_room, after
    // its value was cleared (header words kept); null, and the value left
    // as it was, when the room is 0 or no memory is left.
    void* decode_room(int code, std::uint32_t count) noexcept override;
    void decode_tail() noexcept override
    {
        if (tail_notice_ != nullptr) tail_notice_(arg_);
    }

private:
    EqData& value_;
    void (*tail_notice_)(void*);
    void* arg_;
};

}  // namespace varim
