// The events of the multi-channel interface: decoded values grouped by
// event number, oldest event first, for getdata to take out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pyvarim/dmsg/data_message.h"

namespace pyvarim::dmsg {

// The most values one event holds; further values of it are discarded.
inline constexpr std::size_t max_event_values = 64;

// One value of an event and the channel text it came from.
struct event_value {
    std::string channel;
    std::unique_ptr<data_value> value;
};

// One buffered event: its values in arrival order. Values are counted,
// not channels: two values of one channel occupy two places.
struct data_entry {
    std::uint64_t event = 0;
    std::vector<event_value> values;
};

// Filled by the receiver threads, emptied by getdata; every member takes
// the buffer's own lock.
class event_buffer {
public:
    // Empties the buffer; it then holds at most `bufs` (1 or more) events.
    // With `keep`, a full buffer keeps its events and discards new ones;
    // without, it discards its oldest event for the new one.
    void reset(std::size_t bufs, bool keep);

    // Files the value under its event number, the buffer taking it over;
    // a value without room is released.
    void call_back(const std::string& channel, std::unique_ptr<data_value> value, const dmsg_info& info);

    // Removes the oldest event into *entry when it is complete (holds
    // `complete` values) or when a newer event has started; false when no
    // event is ready.
    bool take_oldest(std::size_t complete, data_entry* entry);

    // Releases every event with its values.
    void clear();

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<data_entry> entries_;
    std::size_t bufs_ = 8;
    bool keep_ = false;
};

}  // namespace pyvarim::dmsg
