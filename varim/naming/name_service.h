// The name service: looks the servers of a four-part name up in the LDAP
// name directory. Every lookup runs as a task on a pool of exactly one
// thread, so the one directory connection is only ever used by that thread
// and lookups are served one after the other in queue order. The connection
// is opened by the first lookup and closed again when no lookup has come
// for the hang-up delay.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovik/optional"
#include "tovik/string_view.h"
#include "tovik/thread_pool.h"
#include "varim/naming/ens_info.h"

namespace varim {

class LdapConnection;

// The directory host used when ENSHOST names none.
inline constexpr const char* default_directory_host = "localhost";

class NameService {
public:
    using Answers = std::vector<EnsInfo>;

    // Threads and pending tasks of the lookup pool. A further lookup while
    // the queue is full is refused with std::runtime_error.
    static constexpr std::uint64_t pool_threads = 1;
    static constexpr std::uint64_t pool_capacity = 200;

    // The directory comes from the environment variable ENSHOST: either a
    // blank-separated list of LDAP URLs, or hosts and ports separated by
    // colons ("a:1389:b"); unset or empty means the default directory.
    explicit NameService(std::chrono::seconds hangup_delay);
    // The same with the given text in place of ENSHOST's value.
    NameService(const std::string& host, std::chrono::seconds hangup_delay);

    NameService(const NameService&) = delete;
    NameService& operator=(const NameService&) = delete;

    // Stops the pool first (a running lookup finishes, pending tasks are
    // dropped), then closes the connection. No caller may still wait in
    // resolve.
    ~NameService();

    // "a:1389:b" gives "ldap://a:1389 ldap://b": colons separate tokens,
    // a number is the port of the host before it, "ldap://" prefixes are
    // dropped and "ens://" entries name no directory server.
    static std::string enshost_to_ldaphostname(const std::string& text);

    // Looks "facility/device/location/property" up and waits for the
    // answers (empty when the directory has no entry). Throws varim::Error
    // for a malformed address or a name the directory does not hold,
    // varim::ErrorCode 103 when the directory cannot be reached or fails,
    // std::runtime_error when the lookup queue is full.
    Answers resolve(const std::string& address);
    // The same, but the caller stops waiting as soon as `give_up` says so
    // (asked every few milliseconds); the lookup is then left to finish
    // unseen, and varim::ErrorCode 103 is thrown.
    Answers resolve(const std::string& address, const std::function<bool()>& give_up);
    // Queues the same lookup and returns at once.
    tovik::ThreadPool::TaskHandle<Answers> resolve_non_blocking(const std::string& address);

    // The four parts, as views into the address. Throws varim::Error
    // unless the address has exactly three '/'.
    static std::array<tovik::string_view, 4> split_address(const std::string& address);

    // The URL list the connection is opened with.
    const std::string& directory_address() const noexcept { return ldap_host; }
    std::chrono::seconds hangup_delay() const noexcept { return hangup_delay_; }

    // Run on the pool thread only.
    Answers worker(const std::string& address);
    void prepare_hangup();
    void hang_up();

private:
    tovik::ThreadPool::TaskHandle<Answers> queue_lookup(const std::string& address);

    tovik::optional<tovik::ThreadPool::TaskHandle<void>> hangup_handle;
    std::chrono::seconds hangup_delay_;
    std::shared_ptr<tovik::ThreadPool> pool;
    std::unique_ptr<LdapConnection> connection;
    std::string ldap_host;
};

}  // namespace varim
