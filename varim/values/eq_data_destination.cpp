#include "varim/values/eq_data_destination.h"

#include <cstring>
#include <new>

namespace varim {

void* EqDataDestination::decode_room(int code, std::uint32_t count) noexcept
{
    const std::uint64_t room = copied_element_room(code, count);
    if (room == 0)
        return nullptr;
    // The old elements (and whatever their texts hold) go before the
    // buffer is written over; a failed call still reports with the
    // header's event number.
    EqDataBlock* block = value_.data_block();
    const EqDataBlock header = *block;
    value_.init();
    block->time = header.time;
    block->error = header.error;
    block->usec = header.usec;
    block->event_id = header.event_id;
    std::memcpy(block->reserved, header.reserved, sizeof block->reserved);
    try {
        return value_.alloc_space(room);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace varim
