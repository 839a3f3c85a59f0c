// The Resolver: turns an address into the server connections that serve it
// and into the Monitor that stands for it in this process. What it learns
// is kept in a tree of name nodes (domain, facility, device, location,
// property), so only the first use of a name asks the name service. It
// also runs the two background update threads of the monitors, the
// client-level options, the subscriptions and the diagnostic listings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varim/naming/ens_info.h"
#include "varim/naming/monitor.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/timestamp.h"

class eq_ens;

namespace zmq {
class context_t;
}

namespace varim {

class SyncClient;
class AsyncReceiver;
class Resolver;

using EqOption = std::uint32_t;

// One entry of the monitor listing.
struct MonitorInfo {
    EqAdr address;  // without its cache
    Timestamp last_use;
    std::int32_t flags = 0;
    bool stay = false;
};

using SyncClientPtr = std::shared_ptr<SyncClient>;
using SyncClientList = std::vector<SyncClientPtr>;
using MonitorPtr = std::shared_ptr<Monitor>;

bool facility_contains_wildcard(const EqAdr& address);
bool device_contains_wildcard(const EqAdr& address);
bool location_contains_wildcard(const EqAdr& address);
bool property_contains_wildcard(const EqAdr& address);

// ---------------------------------------------------------------------------
// Name nodes. Child vectors own their children; "client" is the connection
// of a server that serves the node's level, empty otherwise.

class eq_ent {
public:
    std::string host;  // entry key
    SyncClientPtr client;
    std::vector<MonitorPtr> monitors;
};

class eq_dom {
public:
    eq_dom(Resolver& resolver, std::string name);
    ~eq_dom();
    eq_dom(const eq_dom&) = delete;
    eq_dom& operator=(const eq_dom&) = delete;

    int service(EqAdr& address, MonitorPtr& monitor, SyncClientList& clients, Protocol protocol, int service);
    bool is_same_domain(const std::string& word) const;
    // Builds the answer of a prefixed address; true on failure.
    static bool get_ens(const EqAdr& address, Protocol protocol, ENSinfo& info);
    static bool has_same_address(const Monitor& monitor, const EqAdr& address, Protocol protocol);

    std::vector<std::unique_ptr<eq_ent>> entries;
    std::string name;
    Resolver& resolver;
};

class eq_prop {
public:
    eq_prop(Resolver& resolver, const EqAdr& address, const ENSinfo& info);
    ~eq_prop();
    eq_prop(const eq_prop&) = delete;
    eq_prop& operator=(const eq_prop&) = delete;

    int service(EqAdr& address, MonitorPtr& monitor, SyncClientList& clients, int service);
    bool is_same_property(const char* property) const;

    std::string name;
    std::string server_name;
    Resolver& resolver;
    SyncClientPtr client;
    std::vector<MonitorPtr> monitors;
};

class eq_loc {
public:
    eq_loc(Resolver& resolver, const EqAdr& address, const ENSinfo& info);
    eq_loc(const eq_loc&) = delete;
    eq_loc& operator=(const eq_loc&) = delete;

    int service(EqAdr& address, MonitorPtr& monitor, SyncClientList& clients, int service, const ENSinfo* info);
    bool is_same_location(const char* location) const;

    std::vector<std::unique_ptr<eq_prop>> properties;
    std::string name;
    Resolver& resolver;
    SyncClientPtr client;
};

class eq_dev {
public:
    eq_dev(Resolver& resolver, const EqAdr& address, const ENSinfo& info);
    ~eq_dev();
    eq_dev(const eq_dev&) = delete;
    eq_dev& operator=(const eq_dev&) = delete;

    int service(EqAdr& address, EqData& value, MonitorPtr& monitor, SyncClientList& clients, int service,
                const ENSinfo* info);
    bool device(const char* device) const;
    bool attach_locations(EqAdr address);
    SyncClientList find_locations(const EqAdr& address) const;

    std::vector<std::unique_ptr<eq_loc>> locations;
    std::string name;
    Resolver& resolver;
    SyncClientPtr client;
    SyncClientList location_clients;
    std::vector<MonitorPtr> monitors;
    bool location_servers = false;
    bool locations_attached = false;
};

class eq_fac {
public:
    eq_fac(Resolver& resolver, const EqAdr& address, const ENSinfo& info);
    eq_fac(const eq_fac&) = delete;
    eq_fac& operator=(const eq_fac&) = delete;

    int service(EqAdr& address, EqData& value, MonitorPtr& monitor, SyncClientList& clients, int service,
                const ENSinfo* info);
    bool is_same_facility(const char* facility) const;

    std::vector<std::unique_ptr<eq_dev>> devices;
    std::string name;
    Resolver& resolver;
    SyncClientPtr client;
};

// ---------------------------------------------------------------------------

class Resolver {
public:
    enum Service : int { SERVER = 0, MONITOR = 1, EXISTING = 2 };
    enum CommandGroup : int { READ = 0, WRITE = 1, LIST = 2 };

    using SubscriptionCallback = std::function<void(EqData&)>;

    // Starts the two update threads; updates stay stopped until option 20.
    explicit Resolver(eq_ens* ens);
    // Stops and joins the update threads and releases the tree.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // --- The tree (the caller holds mutex_) ---
    int service(EqAdr& address, EqData& value, MonitorPtr& monitor, SyncClientList& clients, Service service);
    // Walks the tree under mutex_ (the caller must not hold it) and caches
    // the answer in the address. A name the tree does not hold yet is looked
    // up in the directory with mutex_ released, and the walk is made again
    // with the answer: calls for names already in the tree never wait for
    // the directory.
    // When it fails because the directory could not be asked, 103 is
    // written to `lookup_error` (when given), and the failed look-up's own
    // text (why the directory could not be asked, or which name it does
    // not hold) to `lookup_text` (when given).
    int get_service(EqAdr& address, EqData& value, MonitorPtr& monitor, SyncClientList& clients,
                    Service service, int* lookup_error = nullptr, std::string* lookup_text = nullptr);
    SyncClientPtr find_or_create_sync_client(const ENSinfo& info, bool direct);
    // Makes a monitor for the address with one channel per (name, client)
    // and puts it into the first empty slot of the table.
    std::pair<std::uint64_t, MonitorPtr> add_new_monitor(
        const EqAdr& address, const std::vector<std::pair<std::string, SyncClientPtr>>& channels);
    void rem_monitor(const Monitor* monitor);
    MonitorPtr find_monitor(const Monitor* monitor) const;
    MonitorPtr find_monitor(int index) const;
    static void assign_or_clear(SyncClientList& clients, const SyncClientPtr& client);

    static bool has_protocol_prefix(const EqAdr& address);
    static bool is_local(const EqAdr& address);
    static bool is_empty(const EqAdr& address);
    static Protocol get_protocol_from_prefix(const EqAdr& address);

    int ens_resolve(EqAdr& address, ENSinfo& info);
    int ens_names(EqAdr& address, EqData& value);
    // The same inside a walk of the tree: the answer gathered before the
    // walk, or 0 with the look-up noted for the next round (walk_wanted()).
    int walk_resolve(EqAdr& address, ENSinfo& info);
    int walk_names(EqAdr& address, EqData& value);
    bool walk_wanted() const;

    // --- Calls ---
    int resolve_name(EqAdr& address, EqData& value, CommandGroup group, MonitorPtr& monitor,
                     SyncClientList& clients, int* lookup_error = nullptr, std::string* lookup_text = nullptr);
    int get(EqAdr* address, EqData* input, EqData* output);
    int set(EqAdr* address, EqData* input, EqData* output);
    int names(EqAdr* address, EqData* value);
    void disconnect();
    int update(int classes);
    static bool check_retry(const SyncClient& client, int error);

    // --- Monitors ---
    int get_monitor(EqAdr* address, EqData* input, EqData* output, int flags, float rate, MonitorCallback callback,
                    void* user_data);
    int clear_monitor(EqAdr* address, EqData* result, int keep);
    int refresh(int classes, std::int64_t lifetime_s);
    void start_update(std::int64_t period_ns, int norm_count, int slow_count);
    void stop_update();
    void start_slow(int classes);
    void stop_slow();
    void set_pause();
    void remove_pause();
    int is_break();
    void set_exit();
    std::int64_t get_monitor_lifetime();
    void set_monitor_lifetime(std::int64_t seconds);
    std::int64_t get_fast_refresh_period();

    // --- Options, subscriptions, listings ---
    int get_option(EqAdr* address, EqData* input, EqData* output, EqOption option);
    int set_option(EqAdr* address, EqData* input, EqData* output, EqOption option);
    std::future<void> subscribe(EqAdr& address, SubscriptionCallback callback);
    std::future<void> unsubscribe(EqAdr& address);
    int servers();
    int monitors();
    std::vector<MonitorInfo> list_monitors() const;
    static char* update_flags(int flags, char* buffer, std::size_t size);

    eq_ens* get_ens() const noexcept { return ens_; }
    std::shared_ptr<zmq::context_t> zmq_context() const { return zmq_context_; }
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    std::size_t monitor_table_size() const;

private:
    friend class eq_dom;
    friend class eq_fac;
    friend class eq_dev;
    friend class eq_loc;
    friend class eq_prop;

    void handle_fast_updates();
    int await_fast_update_work();
    void handle_slow_updates();
    int await_slow_update_work(int& classes);
    void post_slow_work_locked(int classes, int work);
    // A valid address cache whose monitor is still in the table.
    MonitorPtr cached_monitor(const EqAdr& address) const;
    void cache(EqAdr& address, const MonitorPtr& monitor) const;
    // The monitor a call on the address goes through; null when there is
    // none, with the reason written to value.
    MonitorPtr resolve_monitor(EqAdr& address, EqData& value, CommandGroup group);
    static int map_error(const EqData& value);

    // Directory answers of one walk, gathered with mutex_ released.
    struct WalkLookups {
        struct Answer {
            std::string key;
            int found = 0;
            ENSinfo info;
        };
        struct Listing {
            std::string key;
            int found = 0;
            EqData value;
        };
        std::vector<Answer> resolved;
        std::vector<Listing> listed;
        std::vector<EqAdr> wanted_resolve;
        std::vector<EqAdr> wanted_names;
        bool directory_failed = false;
        std::string failure_text;  // of the look-up that failed
    };

    eq_ens* ens_;
    std::mutex mutex_;
    WalkLookups* walk_ = nullptr;  // guarded by mutex_: set while a walk runs
    std::thread fast_update_thread_;
    std::thread slow_update_thread_;
    std::mutex update_mutex_;
    std::int32_t yield_on_option_ = 0;
    std::int32_t yield_requested_ = 0;
    std::condition_variable slow_cv_;
    std::int32_t slow_work_ = 0;
    std::int32_t slow_busy_ = 0;
    std::int32_t slow_classes_ = 0;
    std::condition_variable fast_cv_;
    std::int32_t updates_running_ = 0;
    std::int32_t pause_state_ = 0;
    std::chrono::nanoseconds fast_period_{0};
    std::int32_t norm_reload_ = 0;
    std::int32_t slow_reload_ = 0;
    std::int32_t norm_countdown_ = 0;
    std::int32_t slow_countdown_ = 0;
    std::int64_t monitor_lifetime_ = 180;
    // Microseconds since 1970 of construction or of the last reset; read
    // without mutex_ by the cache check.
    std::atomic<std::uint64_t> generation_{0};
    bool exit_ = false;
    std::int32_t kosp_debug_state_ = 0;
    std::shared_ptr<zmq::context_t> zmq_context_;
    std::vector<std::unique_ptr<eq_dom>> domains_;
    std::vector<std::unique_ptr<eq_fac>> facilities_;
    // Shared, so a receiver that a caller is using outlives a reset.
    std::vector<std::shared_ptr<AsyncReceiver>> receivers_;
    std::vector<std::weak_ptr<SyncClient>> sync_clients_;
    // Shared for the cache checks of concurrent calls, exclusive for changes.
    mutable std::shared_mutex monitor_mutex_;
    std::vector<MonitorPtr> monitors_;
};

}  // namespace varim
