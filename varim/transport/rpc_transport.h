#pragma once

// Reaching a server of the system's remote-procedure-call protocol: an ONC
// RPC program over TCP whose number comes from the name service. Two
// versions of the program exist: 2 (current) and 1, which carries the older
// block layout. Procedures: 1 get (also refresh), 2 set, 3 names; the
// argument is a param_block, the result a res_block (varim/values/xdr.h).
//
// A server connection keeps one client handle per server in its connection
// record (RpcClientRecord, typically a base of the record). Every operation
// runs on the connection's own thread; the connection's state mutex guards
// the record's program number and version and the host text, and is taken
// only while they are read or written, never across a network step.

#include <netinet/in.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "varim/values/xdr.h"

namespace varim {

class EqAdr;
class EqData;

// ONC RPC program versions and the record's matching rpc_current_version.
inline constexpr unsigned long rpc_program_version_current = 2;  // rpc_current_version 1
inline constexpr unsigned long rpc_program_version_old = 1;      // rpc_current_version 0

inline constexpr int rpc_procedure_get = 1;
inline constexpr int rpc_procedure_set = 2;
inline constexpr int rpc_procedure_names = 3;

// How long the reachability probe waits for any answer of a host.
inline constexpr int rpc_probe_timeout_ms = 600;

// Longest error text that a failed call puts into its reply.
inline constexpr std::size_t rpc_error_text_length = 63;

// The remote-procedure-call part of a server's connection record.
struct RpcClientRecord {
    // 1 while the handle speaks program version 2, 0 for version 1 (and
    // until the first connection).
    std::int32_t rpc_current_version = 0;
    // The server's program number from the name service.
    std::uint64_t rpc_program = 0;
    // The client handle with its credentials attached; null while not
    // connected.
    CLIENT* rpc_client = nullptr;
};

// Reachability probe: a non-blocking TCP connect to the address, waiting at
// most rpc_probe_timeout_ms for any answer (a refused connection is an
// answer too). False when the connect fails at once or nothing answers.
// The second argument is not used.
bool rpc_touch(sockaddr_in* address, int unused = 0);

// 1 when a call status (clnt_stat) counts against the connection, else 0.
int rpc_hard_error(int code);

// The first IPv4 address of a host name. Numeric and loopback names are
// resolved without AI_ADDRCONFIG, which finds nothing for them on a host
// whose only interface is the loopback.
bool rpc_resolve_host(const std::string& host, sockaddr_in* address);

// Makes a new client handle for the record: program version 1 when `old`,
// else 2. Destroys the previous handle first. Steps: resolve the host,
// probe the port mapper, ask it for the program's TCP port (a server that
// has only the other version registered gives that version's port), probe
// that port, create the handle on that address and port and attach the
// process's credentials (authvarim_create_default). False when any step
// fails, also when no credentials can be built: then the record has no
// handle.
bool rpc_connect(RpcClientRecord& record, std::mutex& state_mutex, const std::string& host, bool old);

// Calls a procedure with the record's current version and the call
// time-out. A server that answers a version mismatch is reconnected with
// program version 1 once and the call repeated with the older blocks (a
// failed reconnect gives status RPC_FAILED); later calls stay on version 1
// until the next rpc_connect without `old`. The result block is zeroed
// first. Returns 1, or 0 with the clnt_stat code in *status. A successful
// get of an IMAGE without error gets bit 0 of its header's image_flags set.
int rpc_call(RpcClientRecord& record, std::mutex& state_mutex, const std::string& host,
             param_block* param, res_block* result, int* status, int procedure,
             std::int64_t call_timeout_ms);

// Destroys the record's client handle (its credentials first) and clears
// it. Returns 1.
int rpc_destroy(RpcClientRecord& record);

// Releases what the decoder allocated in a result, with the result filter
// of the record's version. Safe on a zeroed result.
void rpc_free(RpcClientRecord& record, res_block* result);

// The reply of a failed call: error 102 with the status as extended error,
// the RPC library's text for the status (at most 63 characters) as value
// and `now` (seconds) as time.
void rpc_set_error(EqData& output, int status, long now);

// One whole call as the protocol calls of a server connection make it:
// the address and the input (an empty value when null) as parameter block,
// rpc_call, then the result copied into the output and freed. On failure
// the output gets rpc_set_error with `now`. Returns the status, 0 on
// success. `tail_notice` (with `arg`), when given, is called on this
// thread as the last part of a large number array of the reply is decoded.
int rpc_request(RpcClientRecord& record, std::mutex& state_mutex, const std::string& host,
                EqAdr& address, const EqData* input, EqData& output, int procedure,
                std::int64_t call_timeout_ms, long now, void (*tail_notice)(void*) = nullptr,
                void* arg = nullptr);

// Reconnects when the record is not CONNECTED or asks for a reconnect:
// then, under the state mutex, the record becomes DISCONNECTED with
// retry_count 0 and the request cleared, and rpc_connect(record, false)
// follows. Otherwise true at once. Record is the server connection's record
// type (with state, retry_count and reconnect_requested).
template <class Record>
bool rpc_reconnect(Record& record, std::mutex& state_mutex, const std::string& host)
{
    using State = decltype(record.state);
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (record.state == State::CONNECTED && !record.reconnect_requested) return true;
        record.state = State::DISCONNECTED;
        record.retry_count = 0;
        record.reconnect_requested = false;
    }
    return rpc_connect(record, state_mutex, host, false);
}

}  // namespace varim
