/*
 * Collects decoded values into one entry per event number and hands the entries out from the
 * front. Entries stand in the order in which their first values arrived, and their numbers are not
 * compared for order. A value joins its event if that is still queued; otherwise it opens a new
 * entry at the back. One mutex covers the queue and its settings.
 */
#include "pyvarim/dmsg/event_buffer.h"

#include <algorithm>
#include <utility>

namespace pyvarim::dmsg {

void event_buffer::reset(std::size_t bufs, bool keep)
{
    // Declared ahead of the lock and so destroyed after it: the old values are freed with the
    // mutex already released.
    std::deque<data_entry> released;
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(entries_);
    bufs_ = std::max<std::size_t>(bufs, 1);
    keep_ = keep;
}

void event_buffer::call_back(const std::string& channel, std::unique_ptr<data_value> value, const dmsg_info& info)
{
    if (value == nullptr)
        return;
    // Whatever is discarded is released after the lock.
    std::unique_ptr<data_value> discarded;
    data_entry dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto same_event = std::find_if(entries_.begin(), entries_.end(), [&](const data_entry& e) {
        return !e.values.empty() && e.event == info.event;
    });
    if (same_event != entries_.end()) {
        if (same_event->values.size() >= max_event_values)
            discarded = std::move(value);
        else
            same_event->values.push_back({channel, std::move(value)});
        return;
    }
    if (entries_.size() >= bufs_) {
        if (keep_) {
            discarded = std::move(value);
            return;
        }
        dropped = std::move(entries_.front());
        entries_.pop_front();
    }
    data_entry& entry = entries_.emplace_back();
    entry.event = info.event;
    entry.values.reserve(4);
    entry.values.push_back({channel, std::move(value)});
}

bool event_buffer::take_oldest(std::size_t complete, data_entry* entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A lone event must hold exactly `complete` values; with a second one queued, the front goes
    // as it is. With `complete` 3, an event of 2 values waits until another event starts.
    if (entries_.empty() || (entries_.size() == 1 && entries_.front().values.size() != complete))
        return false;
    *entry = std::move(entries_.front());
    entries_.pop_front();
    return true;
}

void event_buffer::clear()
{
    std::deque<data_entry> released;
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(entries_);
}

std::size_t event_buffer::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace pyvarim::dmsg
