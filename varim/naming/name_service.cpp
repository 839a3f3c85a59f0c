#include "varim/naming/name_service.h"

#include <future>

#include <cstdlib>
#include <utility>

#include "tovik/string_utils.h"
#include "varim/naming/ldap_connection.h"
#include "varim/values/eq_errors.h"
#include "varim/values/interrupt.h"

namespace varim {

namespace {

// Stands in for "ens://" while the host list is split: such an entry names
// a name server of the other protocol, not a directory.
constexpr char ens_marker = '\x01';

bool is_port(tovik::string_view token) {
    if (token.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    return true;
}

std::string choose_directory_address(const char* text) {
    std::string address;
    if (text) {
        const tovik::string_view trimmed = tovik::trim_sv(text);
        if (!trimmed.empty() && trimmed.find(' ') != tovik::string_view::npos)
            address.assign(trimmed.data(), trimmed.size());  // already a URL list
        else
            address = NameService::enshost_to_ldaphostname(text);
    }
    if (address.empty()) address = std::string("ldap://") + default_directory_host;
    return address;
}

}  // namespace

NameService::NameService(std::chrono::seconds hangup_delay)
    : hangup_delay_(hangup_delay),
      pool(tovik::ThreadPool::make_shared(pool_threads, pool_capacity)),
      ldap_host(choose_directory_address(std::getenv("ENSHOST"))) {}

NameService::NameService(const std::string& host, std::chrono::seconds hangup_delay)
    : hangup_delay_(hangup_delay),
      pool(tovik::ThreadPool::make_shared(pool_threads, pool_capacity)),
      ldap_host(choose_directory_address(host.c_str())) {}

NameService::~NameService() {
    // A lookup queued through resolve_non_blocking may still run, and it
    // reads the pool member when it schedules its hang-up. So drop what is
    // pending and wait behind the running task before the pool goes; only
    // then is the pool thread idle and the member free to release.
    try {
        pool->cancel_pending_tasks();
        pool->add_task([] {}, tovik::ThreadPool::TimePoint{}, std::string()).get_result();
    } catch (...) {
        // The queue was refilled meanwhile: the pool's own shutdown below
        // still joins the running task.
    }
    pool.reset();
    connection.reset();
    hangup_handle.reset();
}

std::string NameService::enshost_to_ldaphostname(const std::string& text) {
    std::string list = tovik::trim(text);
    tovik::replace_inplace(list, "ens://", tovik::string_view(&ens_marker, 1));
    tovik::replace_inplace(list, "ldap://", "");

    std::string output;
    // A host waits here until its port (or the next host) is seen; an
    // empty view means "none" (split never yields an empty host here).
    tovik::string_view host;
    tovik::string_view port;
    const auto flush = [&] {
        if (!host.empty()) {
            output += output.empty() ? "ldap://" : " ldap://";
            output.append(host.data(), host.size());
            if (!port.empty()) {
                output += ':';
                output.append(port.data(), port.size());
            }
            host = {};
        }
        port = {};
    };

    for (const tovik::string_view token : tovik::split(list, ":")) {
        if (token.empty() || token[0] == ens_marker) continue;
        if (is_port(token)) {
            port = token;
            flush();
        } else {
            flush();
            host = token;
        }
    }
    flush();
    return output;
}

std::array<tovik::string_view, 4> NameService::split_address(const std::string& address) {
    const auto parts = tovik::split(address, "/");
    if (parts.size() != 4) throw Error("Wrong address format: expect three '/' in address.");
    return {parts[0], parts[1], parts[2], parts[3]};
}

tovik::ThreadPool::TaskHandle<NameService::Answers> NameService::queue_lookup(const std::string& address) {
    // Start time "the epoch": run as soon as the thread is free.
    return pool->add_task([this, address] { return worker(address); }, tovik::ThreadPool::TimePoint{},
                          std::string());
}

NameService::Answers NameService::resolve(const std::string& address) {
    // A caller that can be interrupted stops waiting when it is.
    if (varim::has_interrupt_check()) return resolve(address, [] { return varim::call_interrupted(); });
    return queue_lookup(address).get_result();
}

NameService::Answers NameService::resolve(const std::string& address, const std::function<bool()>& give_up) {
    // The answer arrives through a promise of its own, which outlives a
    // caller that stopped waiting.
    auto answer = std::make_shared<std::promise<Answers>>();
    std::future<Answers> result = answer->get_future();
    pool->add_task(
        [this, address, answer] {
            try {
                answer->set_value(worker(address));
            } catch (...) {
                answer->set_exception(std::current_exception());
            }
        },
        tovik::ThreadPool::TimePoint{}, std::string());
    // A lookup abandoned here still finishes on the pool; its answer goes
    // nowhere.
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (give_up()) throw ErrorCode("Name service lookup of " + address + " abandoned", ERR_ENS_ERROR);
    return result.get();
}

tovik::ThreadPool::TaskHandle<NameService::Answers> NameService::resolve_non_blocking(const std::string& address) {
    return queue_lookup(address);
}

NameService::Answers NameService::worker(const std::string& address) {
    const auto parts = split_address(address);
    if (!connection) connection = std::make_unique<LdapConnection>(ldap_host, tovik::nullopt);

    Answers answers;
    try {
        answers = connection->search(parts[0], parts[1], parts[2], parts[3]);
    } catch (const Error&) {
        // The connection may be broken: the next lookup opens a new one.
        connection.reset();
        throw;
    }
    prepare_hangup();
    return answers;
}

void NameService::prepare_hangup() {
    if (hangup_handle) {
        hangup_handle->cancel();
        hangup_handle.reset();
    }
    const auto start = tovik::ThreadPool::Clock::now() + hangup_delay_;
    hangup_handle = pool->add_task([this] { hang_up(); }, start, std::string());
}

void NameService::hang_up() {
    hangup_handle.reset();
    connection.reset();
}

}  // namespace varim
