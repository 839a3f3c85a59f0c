#pragma once

// One connection record of a server connection (SyncClient): its state in
// the connection state machine, the retry counters, and the handle of the
// protocol that reaches the server.
//
// A server of the remote-procedure-call or message-queue protocol has one
// record, shared by all its addresses; a server of the second protocol or
// of EPICS has one record per address. Records are owned by their
// SyncClient and stay in its list until it ends, so a record's index (kept
// in a monitor's channel) stays valid.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "varim/transport/rpc_transport.h"
#include "varim/transport/zmq_sync_client.h"
#include "varim/values/eq_adr.h"

namespace varim {

enum class ConnectionState : std::int32_t {
    CONNECTED = 0,     // the last call reached the server
    DISCONNECTED = 1,  // not connected; the next call connects at once
    FAILED = 2,        // the next attempt waits for the retry delay
    OFFLINE = 3,       // calls fail with error 116 for the offline hold
};

// "CONNECTED", "DISCONNECTED", "FAILED", "OFFLINE", or "UNKNOWN (n)".
std::string to_string(ConnectionState state);

// The retry rule of FAILED records and the hold of OFFLINE records.
inline constexpr std::int32_t connection_retry_interval_s = 5;  // initial delay unit
inline constexpr std::int32_t connection_retry_count_max = 4;   // the next attempt looks up again
inline constexpr long connection_offline_hold_s = 180;

// The remote-procedure-call part (rpc_current_version, rpc_program,
// rpc_client) comes from RpcClientRecord.
struct ServerConnection : RpcClientRecord {
    ServerConnection();
    ~ServerConnection();

    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Guarded by the SyncClient's state mutex.
    ConnectionState state = ConnectionState::DISCONNECTED;
    std::int32_t retry_count = 0;
    std::int32_t retry_interval = connection_retry_interval_s;  // seconds
    std::int64_t state_time = 0;  // seconds since 1970 of the last state change
    bool reconnect_requested = false;  // close the connection before the next attempt
    bool resolve_requested = false;    // look the server up again before the next attempt

    // The address this record serves (second protocol and EPICS); null for
    // the shared record.
    std::unique_ptr<EqAdr> address;

    // Message-queue protocol.
    std::unique_ptr<ZmqSyncClient> zmq_client;
    std::uint16_t zmq_request_port = 0;
    std::uint16_t zmq_subscription_port = 0;

    // Second protocol: what the bridge learns and keeps of one link.
    std::int32_t kosp_format = 0;     // -1 not learned yet, -2 server unavailable
    std::int32_t kosp_size = 0;       // element count
    std::int32_t kosp_data_type = 0;  // EqData type code
    char kosp_tag[16] = {};
    // The link itself. Besides the connection's own thread, the kosp cycle
    // thread closes it (a value that cannot change, close_con), so these
    // are read and changed under kosp_link_mutex; no kosp call is made
    // under it but the quick ModifyLinkAttributes and the close itself.
    std::mutex kosp_link_mutex;
    std::int32_t kosp_link_id = 0;    // -1 none
    std::int32_t kosp_attached = 0;
    std::uint32_t kosp_interval_ms = 0;
    std::uint32_t kosp_closes = 0;    // links closed from the cycle thread
    // The link's data buffer. Only the connection's thread frees it: the
    // library may still write a link's output when its callback returns.
    std::unique_ptr<std::uint8_t[]> kosp_buffer;

    // EPICS (not built in): cleared by the EPICS entry points.
    void* epics_channel = nullptr;
    std::uint64_t epics_word = 0;
};

}  // namespace varim
