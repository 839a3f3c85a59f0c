// The process's record of one address (Monitor) and of each server
// connection that serves it (Channel). The resolver makes and refreshes
// monitors; the server connections write their answers into the channels.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/timestamp.h"

namespace varim {

class SyncClient;

// Update flags of a monitor and the request bits that go elsewhere.
namespace monitor_flags {
inline constexpr std::int32_t norm = 0x1;       // refreshed when the norm countdown posts
inline constexpr std::int32_t fast = 0x2;       // refreshed on every fast pass
inline constexpr std::int32_t slow = 0x4;       // refreshed when the slow countdown posts
inline constexpr std::int32_t once = 0x8;       // refreshed until a good value has come
inline constexpr std::int32_t first = 0x10000;  // not refreshed since it became active
// Bits of a request, never kept in Monitor::flags.
inline constexpr std::uint32_t stay = 0x80000000u;   // the monitor never falls asleep
inline constexpr std::int32_t link_modes = 0x60000;  // second-protocol link mode, kept in Monitor::mode
}  // namespace monitor_flags

using MonitorCallback = void (*)(EqData* value, void* user_data);

// One server connection of a monitor.
struct Channel {
    std::string name;                    // the channel name on the server
    std::shared_ptr<SyncClient> client;  // the serving connection
    std::unique_ptr<EqData> value;       // latest answer of this channel
    std::unique_ptr<std::uint8_t[]> description;  // second-protocol property description
    std::int32_t id = 0;                 // the monitor's index in the monitor table
    std::int32_t connection = -1;        // connection record in the client, -1 until looked up
    std::int32_t description_kind = -1;  // layout of description, -1 until set
};

// Every field is read and written under the monitor's mutex, taken
// through lock() and unlock() (so a Monitor is itself a lockable).
class Monitor {
public:
    std::vector<Channel> channels;
    Timestamp last_use;  // last get_monitor or callback
    bool stay = false;
    std::int32_t flags = 0;   // monitor_flags
    std::int32_t relink = 0;  // non-zero: (re)attach the second-protocol link at the next refresh
    float rate = 0;           // update rate of second-protocol links, seconds
    std::int32_t mode = 0;    // monitor_flags::link_modes bits of the first request that set them
    std::int32_t link_timeouts = 0;  // consecutive "link timeout" deliveries of a second-protocol link
    MonitorCallback callback = nullptr;
    void* user_data = nullptr;
    std::unique_ptr<EqData> latest;   // joined value, or the "no data" placeholder
    std::unique_ptr<EqData> request;  // the input that every refresh sends
    EqAdr address;
    std::mutex mutex;

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    bool try_lock() { return mutex.try_lock(); }

    // Calls the callback, if one is set, with the value and user_data and
    // then stamps last_use. The caller holds the monitor's mutex.
    void run_callback(EqData* value);
};

// The end of a monitor may end a server connection (its channel holding the
// last reference) and wait for that connection's thread. A thread that must
// never wait so marks itself with a MonitorEndsElsewhere: a monitor made by
// make_monitor whose last reference it lets go of ends on the reaper thread
// "clnt_reap" instead. The kosp cycle thread, on which every kosp link of
// the process depends, is marked while it delivers, and so is every
// connection thread.
std::shared_ptr<Monitor> make_monitor();

class MonitorEndsElsewhere {
public:
    MonitorEndsElsewhere();
    ~MonitorEndsElsewhere();
    MonitorEndsElsewhere(const MonitorEndsElsewhere&) = delete;
    MonitorEndsElsewhere& operator=(const MonitorEndsElsewhere&) = delete;
};

// Returns once every monitor handed to the reaper so far has ended.
void await_monitor_ends();

}  // namespace varim
