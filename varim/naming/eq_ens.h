// The client library's front door to the name service: resolves an address
// to the record of its server (ENSinfo) and builds names listings. Names
// that the directory hands over to the second protocol, kosp, are answered
// here or by the kosp name server through the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "varim/naming/ens_info.h"

namespace varim {

class EqAdr;
class EqData;
class NameService;

// Time-outs of kosp calls in milliseconds, one record per process, shared
// with every server connection. Each single read or write of a value takes
// the mutex; two values read one after the other may come from different
// updates.
struct KospTimeouts {
    std::mutex mutex;
    std::int32_t get_timeout_ms = 400;   // reads, and listings of the kosp name server
    std::int32_t set_timeout_ms = 400;   // writes
    std::int32_t max_timeout_ms = 2000;  // upper bound of the two; kosp names calls

    // One value read or written under the mutex.
    std::int32_t load(std::int32_t KospTimeouts::*value) {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*value;
    }
    void store(std::int32_t KospTimeouts::*value, std::int32_t ms) {
        std::lock_guard<std::mutex> lock(mutex);
        this->*value = ms;
    }
};

}  // namespace varim

class eq_ens {
public:
    struct ServerLists {
        std::vector<std::string> ldap_servers;  // "ldap://" and a host each
        std::string ens_servers;                // kosp name servers, each followed by a blank
    };

    // Hang-up delay of the directory connection of the process.
    static constexpr std::chrono::seconds hangup_delay{120};

    // Makes the time-outs (400, 400, 2000 ms) and the name service.
    eq_ens();
    ~eq_ens();
    eq_ens(const eq_ens&) = delete;
    eq_ens& operator=(const eq_ens&) = delete;

    // Splits "ens://N:ldap://A::B" style lists into directory URLs and kosp
    // name servers; without a directory URL the default one is used. A null
    // list is allowed.
    static ServerLists build_server_lists(const char* list);

    // Remembers the address's facility as a kosp context.
    void add_context(varim::EqAdr* address);
    // 1 when the address's facility is a known kosp context (exact match).
    int check_context(varim::EqAdr* address);
    // Marks the record unresolved: error 1, host "DUMMY", level, protocol,
    // program number, ports and status 0; names, server and channel stay.
    static void ens_error(ENSinfo* info);
    // Fills the record of an address in a known kosp context; 0 (nothing
    // written) for any other address or one with "*" in facility or device.
    int kosp_get(varim::EqAdr* address, ENSinfo* info);

    // 1 when the record now describes the address's server; 0 with the
    // unresolved mark otherwise. The record's error is 1 when the name is
    // not known and 103 when the name service could not be asked (the
    // directory down or failing, or the lookup queue full). Never throws
    // for a failed lookup.
    int ens_resolve(varim::EqAdr& address, ENSinfo& info);
    // The same, giving up with error 103 as soon as `give_up` says so.
    int ens_resolve(varim::EqAdr& address, ENSinfo& info, const std::function<bool()>& give_up);
    // Fills `out` with the names below the address as A_USTR elements
    // (first float 1 marks an alias location). Returns 1, or 0 with error
    // 119 ("no ens entry") or 103 ("ens error", the name service could not
    // be asked) in `out`. Never throws for a failed lookup.
    int ens_names(varim::EqAdr& address, varim::EqData& out);

    std::shared_ptr<varim::KospTimeouts> timeouts;
    std::shared_ptr<varim::NameService> name_service;
    // Facility names known to be kosp contexts; only ever appended to.
    // Read and written under kosp_contexts_mutex only.
    std::vector<std::string> kosp_contexts;
    std::shared_mutex kosp_contexts_mutex;

private:
    // Called with kosp_contexts_mutex held.
    bool knows_context_i(const char* facility) const;
};
