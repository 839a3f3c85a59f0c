// The protocol calls that a SyncClient's thread carries out: get, set,
// names, refresh and disconnect over ONC RPC, the message queue, the second
// protocol's bridge or EPICS (not built in), and the closing of records.
// Nothing here throws to the thread: every failure ends in the reply.

#include <cstring>
#include <exception>

#include "varim/kospbridge/kosp_bridge.h"
#include "varim/transport/epics.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_errors.h"
#include "varim/values/timestamp.h"


namespace varim {

namespace {

// Stores the code together with its standard text and the time of the failure, so a reply that
// fails before any server is asked still carries all three.
void set_error(EqData& out, int code, long now)
{
    out.error(code, get_error_string(code));
    out.time(now);
}

// The channel of a monitor, or null.
Channel* channel_at(Monitor* monitor, int channel)
{
    // The null test has to come before the lock, because the monitor itself is the object being
    // locked.
    if (monitor == nullptr || channel < 0) return nullptr;
    std::lock_guard<Monitor> lock(*monitor);
    if (static_cast<std::size_t>(channel) >= monitor->channels.size()) return nullptr;
    // The lock ends here, while the pointer still points into the channels vector. It holds only
    // as long as that vector is not resized or replaced.
    return &monitor->channels[static_cast<std::size_t>(channel)];
}

// Writes into the value buffer of a monitor's channel; a channel without
// buffer is skipped.
template <class Write>
void write_buffer(Monitor* monitor, int channel, Write write)
{
    if (monitor == nullptr || channel < 0) return;
    std::lock_guard<Monitor> lock(*monitor);
    if (static_cast<std::size_t>(channel) >= monitor->channels.size()) return;
    EqData* buffer = monitor->channels[static_cast<std::size_t>(channel)].value.get();
    // The callable runs with the monitor locked, so it should do no more than fill the buffer: no
    // waiting and no network call.
    if (buffer != nullptr) write(*buffer);
}

// The whole copy happens under the monitor's lock, so a reader that takes the same lock finds
// either the old value or the new one, not a mixture.
void copy_to_buffer(Monitor* monitor, int channel, const EqData& value)
{
    write_buffer(monitor, channel, [&](EqData& buffer) { buffer.copy_from(&value); });
}

void error_to_buffer(Monitor* monitor, int channel, int code, long now)
{
    write_buffer(monitor, channel, [&](EqData& buffer) { set_error(buffer, code, now); });
}

// A null monitor counts as flags 0, that is, as not refreshed: proc_refresh then returns without a
// call, and proc_disconnect goes on to close the record.
int monitor_flags_of(Monitor* monitor)
{
    if (monitor == nullptr) return 0;
    std::lock_guard<Monitor> lock(*monitor);
    return monitor->flags;
}

}  // namespace

// Falls back to 400 ms when the client has no time-out object. The value is read anew for each
// call, so a change takes effect with the next get.
int SyncClient::read_get_timeout() const
{
    return timeouts != nullptr ? timeouts->load(&KospTimeouts::get_timeout_ms) : 400;
}

int SyncClient::read_set_timeout() const
{
    return timeouts != nullptr ? timeouts->load(&KospTimeouts::set_timeout_ms) : 400;
}

// The upper limit handed to kosp_get and kosp_names; 2000 ms without a time-out object.
int SyncClient::read_max_timeout() const
{
    return timeouts != nullptr ? timeouts->load(&KospTimeouts::max_timeout_ms) : 2000;
}

// ---------------------------------------------------------------------------
// Get and set
// ---------------------------------------------------------------------------

namespace {

// The empty answer of a call that an alias entry answers itself.
void answer_alias(EqData& output, long now)
{
    // Clears what an earlier call left in output before the zero error and the time are written.
    output.init();
    output.error(0);
    output.time(now);
}

}  // namespace

// Finds the record of the address, connects it if needed, lets an alias entry answer, and only
// then asks the server. Returns 1 when the call was served, 0 when it failed, and -1 when
// alias_repeat has asked for the name to be resolved again. A result of 1 does not promise a good
// value: an error sent by the server also arrives that way, in output.
int SyncClient::proc_get(EqAdr& address, EqData& input, EqData& output, Monitor* monitor, int channel)
{
    // Passed to connect by address, so the state times and errors written further down use
    // whatever time connect leaves in it.
    long now = now_seconds();
    ServerConnection* record = record_of_channel(address, monitor, channel);
    if (record == nullptr) {
        set_error(output, ERR_ILLEGAL_SERVICE, now);
        return 0;
    }
    Channel* ch = channel_at(monitor, channel);
    // Read once, since the protocol is atomic and may change meanwhile: the switch and the later
    // test of p must agree on one protocol.
    const Protocol p = protocol.load();
    switch (p) {
        case VARIM:
        case VARIMZMQ: {
            // On 0 the call ends with what connect left in output; nothing is overwritten here.
            if (connect(address, output, monitor, ch, record, &now, 0) == 0) return 0;
            if (replace_alias(address) != 0) {
                answer_alias(output, now);
                return 1;
            }
            if (p == VARIM) {
                // The caller wakes as the tail of a large reply is decoded.
                const int status = rpc_request(*record, state_mutex, host, address, &input, output,
                                               rpc_procedure_get, call_timeout_ms.load(), now,
                                               &SyncClient::on_answer_arriving, this);
                return rpc_outcome(*record, status, output, now);
            }
            // On failure zmq_call has already written the error, closed the socket and set the
            // record to DISCONNECTED, so no further state is set here.
            if (zmq_call(*record, address, input, output, ZmqTransactionType::get) == 0) return 0;
            // Any reply proves that the link works, even one that carries an error, so the record
            // becomes CONNECTED before the reply is examined.
            set_state(record, ConnectionState::CONNECTED, now);
            return alias_repeat(*record, output) ? -1 : 1;
        }
        case KOSP:
            if (connect(address, output, monitor, ch, record, &now, 0) == 0) return 0;
            // The bridge reports success as nonzero, the reverse of rpc_request, where 0 is
            // success.
            if (kosp_get(&address, &input, &output, monitor, record, read_get_timeout(), read_max_timeout()) != 0) {
                set_state(record, ConnectionState::CONNECTED, now);
                return 1;
            }
            set_state(record, ConnectionState::FAILED, now);
            return 0;
        case EPICS:
            // The result of connect is not needed, as this branch returns 0 in either case.
            connect(address, output, monitor, ch, record, &now, 0);
            epics_get(&output, record, now);
            return 0;
        default:
            set_error(output, ERR_ILLEGAL_PROTOCOL, now);
            return 0;
    }
}

// Runs the same steps as proc_get, with two differences: a negative channel asks for an immediate
// set, and over ONC RPC no callback is passed for the arriving answer.
int SyncClient::proc_set(EqAdr& address, EqData& input, EqData& output, Monitor* monitor, int channel)
{
    long now = now_seconds();
    // Must be worked out before the next line changes channel. Channel -1 gives immediate 1 and
    // then channel 0; channel 2 gives immediate 0 and stays 2.
    const int immediate = channel < 0 ? 1 : 0;
    if (channel < 0) channel = 0;
    ServerConnection* record = record_of_channel(address, monitor, channel);
    if (record == nullptr) {
        set_error(output, ERR_ILLEGAL_SERVICE, now);
        return 0;
    }
    Channel* ch = channel_at(monitor, channel);
    const Protocol p = protocol.load();
    switch (p) {
        case VARIM:
        case VARIMZMQ: {
            if (connect(address, output, monitor, ch, record, &now, immediate) == 0) return 0;
            if (replace_alias(address) != 0) {
                answer_alias(output, now);
                return 1;
            }
            if (p == VARIM) {
                const int status = rpc_request(*record, state_mutex, host, address, &input, output,
                                               rpc_procedure_set, call_timeout_ms.load(), now);
                return rpc_outcome(*record, status, output, now);
            }
            // As in proc_get, a failed zmq_call has already left its error in output and its state
            // in the record.
            if (zmq_call(*record, address, input, output, ZmqTransactionType::set) == 0) return 0;
            set_state(record, ConnectionState::CONNECTED, now);
            return alias_repeat(*record, output) ? -1 : 1;
        }
        case KOSP:
            if (connect(address, output, monitor, ch, record, &now, 0) == 0) return 0;
            if (kosp_set(&address, &input, &output, monitor, record, read_set_timeout()) != 0) {
                set_state(record, ConnectionState::CONNECTED, now);
                // A refreshed monitor shows the written value at once.
                if (output.error() == 0 && monitor != nullptr) {
                    std::lock_guard<Monitor> lock(*monitor);
                    // The flags are read directly because the monitor is already locked here, and
                    // monitor_flags_of would lock it a second time. The test for an empty vector
                    // must precede front().
                    if (monitor->flags != 0 && !monitor->channels.empty() && monitor->channels.front().value)
                        monitor->channels.front().value->copy_from(&output);
                }
                return 1;
            }
            set_state(record, ConnectionState::FAILED, now);
            return 0;
        case EPICS:
            connect(address, output, monitor, ch, record, &now, 0);
            epics_set(&input, &output, record);
            return 0;
        default:
            set_error(output, ERR_ILLEGAL_PROTOCOL, now);
            return 0;
    }
}

// Turns the status of an RPC call into the record's state and the thread's return code. Status 0
// means a reply came, which may still ask for a new alias resolution. For other statuses
// rpc_hard_error decides: a hard error marks the record FAILED and returns 0, while a softer one
// keeps it CONNECTED and returns 1, with the problem to be read from output.
int SyncClient::rpc_outcome(ServerConnection& record, int status, EqData& output, long now)
{
    if (status == 0) {
        set_state(&record, ConnectionState::CONNECTED, now);
        return alias_repeat(record, output) ? -1 : 1;
    }
    {
        // The inner block releases the mutex before set_state is called; set_state is called
        // without this mutex throughout these methods.
        std::lock_guard<std::mutex> lock(state_mutex);
        if (alias_mode != 0) record.resolve_requested = true;
    }
    if (rpc_hard_error(status) != 0) {
        set_state(&record, ConnectionState::FAILED, now);
        return 0;
    }
    set_state(&record, ConnectionState::CONNECTED, now);
    return 1;
}

// True only if the server answered ERR_ALIAS_DISABLED and alias mode is on; the record is then
// marked for a new resolution. With alias mode off, the error stays in the reply and the call
// counts as an ordinary answer.
bool SyncClient::alias_repeat(ServerConnection& record, const EqData& reply_value)
{
    // Tested first, so that an ordinary reply does not take the state mutex.
    if (reply_value.error() != ERR_ALIAS_DISABLED) return false;
    std::lock_guard<std::mutex> lock(state_mutex);
    if (alias_mode == 0) return false;
    record.resolve_requested = true;
    return true;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

int SyncClient::proc_names(EqAdr& address, EqData& output)
{
    // Names calls belong to no monitor, so the record is looked up by address alone. An error in
    // the server's reply gives 0 here, whereas get and set return 1 for it.
    long now = now_seconds();
    const Protocol p = protocol.load();
    ServerConnection* record = nullptr;
    if (p == VARIM || p == VARIMZMQ) {
        // The lookup and the indexing need one lock, as clear_conn swaps the whole vector under
        // the same mutex. Without an entry, record stays null and the call ends with
        // ERR_ILLEGAL_SERVICE.
        std::lock_guard<std::mutex> lock(state_mutex);
        const int index = find_entry(address);
        if (index >= 0) record = connections[static_cast<std::size_t>(index)].get();
    }

    switch (p) {
        case VARIM: {
            if (record == nullptr) {
                set_error(output, ERR_ILLEGAL_SERVICE, now);
                return 0;
            }
            // Asked before any connection is made, so an alias can be answered while its server is
            // down. The message queue branch below connects first.
            if (check_alias(address, output) != 0) return 1;
            // A names call connects on its own, without retry delay or hold.
            bool reconnect = false;
            {
                // The test and the reset form one step under the lock, so a reconnect request set
                // by another thread is either consumed here or left for the next call.
                std::lock_guard<std::mutex> lock(state_mutex);
                if (record->state != ConnectionState::CONNECTED || record->reconnect_requested) {
                    reconnect = true;
                    record->state = ConnectionState::DISCONNECTED;
                    record->retry_count = 0;
                    record->reconnect_requested = false;
                }
            }
            // Shared ending for both connection attempts: the record goes to DISCONNECTED rather
            // than FAILED, and output gets ERR_UNAVAILABLE_SERVER.
            const auto unavailable = [&] {
                set_state(record, ConnectionState::DISCONNECTED, now);
                set_error(output, ERR_UNAVAILABLE_SERVER, now);
                return 0;
            };
            if (reconnect && !rpc_connect(*record, state_mutex, host, false)) return unavailable();
            int status = rpc_request(*record, state_mutex, host, address, nullptr, output, rpc_procedure_names,
                                     call_timeout_ms.load(), now);
            // A record marked CONNECTED may hold a link that no longer works, so the first failure
            // brings one reconnect and one repeat. A second failure goes to rpc_outcome; there is
            // no further loop.
            if (status != 0) {
                {
                    std::lock_guard<std::mutex> lock(state_mutex);
                    record->reconnect_requested = true;
                }
                if (!rpc_reconnect(*record, state_mutex, host)) return unavailable();
                status = rpc_request(*record, state_mutex, host, address, nullptr, output, rpc_procedure_names,
                                     call_timeout_ms.load(), now);
                if (status != 0) return rpc_outcome(*record, status, output, now);
            }
            set_state(record, ConnectionState::CONNECTED, now);
            if (alias_repeat(*record, output)) return -1;
            if (output.error() != 0) {
                output.time(now);
                return 0;
            }
            return 1;
        }
        case VARIMZMQ: {
            if (record == nullptr) {
                set_error(output, ERR_ILLEGAL_SERVICE, now);
                return 0;
            }
            // Null monitor and channel, because the call is made for an address only.
            if (connect(address, output, nullptr, nullptr, record, &now, 0) == 0) return 0;
            if (check_alias(address, output) != 0) return 1;
            // zmq_call takes its input by reference, so a names request needs an empty object
            // where the RPC branch passes null.
            EqData empty;
            if (zmq_call(*record, address, empty, output, ZmqTransactionType::names) == 0) return 0;
            set_state(record, ConnectionState::CONNECTED, now);
            if (alias_repeat(*record, output)) return -1;
            if (output.error() != 0) {
                output.time(now);
                return 0;
            }
            return 1;
        }
        case KOSP: {
            ServerLevel level = ServerLevel::invalid;
            {
                // Only the level is copied under the mutex; kosp_names may wait up to the maximum
                // time-out and must not hold up other users of the state.
                std::lock_guard<std::mutex> lock(state_mutex);
                level = server_level;
            }
            // Success needs both a nonzero result and an error code of 0. Otherwise the code
            // already in output is kept and only the time is added.
            if (kosp_names(&address, &output, level, read_max_timeout()) != 0 && output.error() == 0) return 1;
            output.time(now);
            return 0;
        }
        case EPICS: {
            // The names of EPICS records come from the name service.
            int listed = 0;
            if (ens != nullptr) {
                // An exception from the name service becomes ERR_ENS_ERROR with its own text, so
                // it does not reach the thread.
                try {
                    listed = ens->ens_names(address, output);
                } catch (const std::exception& e) {
                    output.error(ERR_ENS_ERROR, e.what());
                    listed = 0;
                }
            } else {
                set_error(output, ERR_NO_ENS_ENTRY, now);
            }
            if (listed != 0) return 1;
            output.time(now);
            return 0;
        }
        default:
            set_error(output, ERR_ILLEGAL_PROTOCOL, now);
            return 0;
    }
}

// ---------------------------------------------------------------------------
// Refresh and disconnect
// ---------------------------------------------------------------------------

int SyncClient::proc_refresh(EqAdr& address, EqData& request, Monitor* monitor, int channel)
{
    // The result goes to the value buffer of the monitor's channel, not back through request. That
    // object first receives connect's error and afterwards serves as the input of the call.
    long now = now_seconds();
    ServerConnection* record = record_of_channel(address, monitor, channel);
    if (record == nullptr) {
        error_to_buffer(monitor, channel, ERR_ILLEGAL_SERVICE, now);
        return 0;
    }
    // Past this line the monitor cannot be null, since a null one has flags 0. take_request and
    // the locks below rely on that.
    if (monitor_flags_of(monitor) == 0) return 1;  // not refreshed
    Channel* ch = channel_at(monitor, channel);

    // The monitor's request input, or an empty one.
    const auto take_request = [&] {
        {
            // The input is copied under the monitor's lock, so the call itself can run without it.
            std::lock_guard<Monitor> lock(*monitor);
            if (monitor->request) request = *monitor->request;
            else request.init();
        }
        // Removes an error that connect, or the stored input, may have left in request before it
        // is sent.
        request.error(0);
    };

    const Protocol p = protocol.load();
    switch (p) {
        case VARIM:
        case VARIMZMQ: {
            if (connect(address, request, monitor, ch, record, &now, 0) == 0) {
                copy_to_buffer(monitor, channel, request);
                return 0;
            }
            take_request();
            if (replace_alias(address) != 0) {
                // Only error and time are written, so the buffer keeps the value it had, unlike
                // answer_alias, which empties its output.
                write_buffer(monitor, channel, [&](EqData& buffer) {
                    buffer.error(0);
                    buffer.time(now);
                });
                return 1;
            }
            // The reply is built in a separate object, so the monitor stays unlocked during the
            // call and readers see the previous value until the copy.
            EqData fresh;
            if (p == VARIM) {
                const int status = rpc_request(*record, state_mutex, host, address, &request, fresh,
                                               rpc_procedure_get, call_timeout_ms.load(), now);
                // Copied whatever the status, so the buffer follows failures as well as values.
                copy_to_buffer(monitor, channel, fresh);
                return rpc_outcome(*record, status, fresh, now);
            }
            const int ok = zmq_call(*record, address, request, fresh, ZmqTransactionType::get);
            // Has to come before the test of ok: after a failure, fresh holds the error text and
            // time that the buffer should show.
            copy_to_buffer(monitor, channel, fresh);
            if (ok == 0) return 0;
            set_state(record, ConnectionState::CONNECTED, now);
            return alias_repeat(*record, fresh) ? -1 : 1;
        }
        case KOSP: {
            if (connect(address, request, monitor, ch, record, &now, 0) == 0) {
                copy_to_buffer(monitor, channel, request);
                return 0;
            }
            float rate = 0;
            // Kept apart from request, which kosp_refresh receives separately and which is copied
            // to the buffer when the refresh fails.
            EqData monitor_request;
            {
                std::lock_guard<Monitor> lock(*monitor);
                rate = monitor->rate;
                if (monitor->request) monitor_request = *monitor->request;
            }
            // A link about to be attached: the buffer says "no data" before
            // the attach, as its first value may come before the attach
            // returns (a value that cannot change comes only once).
            std::uint32_t closes = 0;
            bool attaching = false;
            {
                std::lock_guard<std::mutex> link(record->kosp_link_mutex);
                // The number of closes so far is remembered, to notice after the attach whether
                // the link was closed in between.
                closes = record->kosp_closes;
                attaching = record->kosp_attached == 0;
            }
            // Done only for a new link; with one already attached, the buffer holds a value that
            // must not be replaced by "no data".
            if (attaching) error_to_buffer(monitor, channel, ERR_NO_DATA, now);
            // Result 2 means the link was attached by this call, 1 means failure, and anything
            // else leaves the record connected.
            switch (kosp_refresh(&address, &monitor_request, &request, monitor, record, ch, rate)) {
                case 2: {  // attached now; the values arrive through the bridge's callback
                    // Unless a static value came and closed the link already:
                    // the record stays as its close left it.
                    std::lock_guard<std::mutex> state(state_mutex);
                    // Taken after the state mutex; other code that needs both must keep this order
                    // or risk a deadlock.
                    std::lock_guard<std::mutex> link(record->kosp_link_mutex);
                    // If closes was 3 before the attach and is 4 now, the link has been closed
                    // again and CONNECTED would be wrong. The fields are written directly because
                    // the state mutex is already held, which makes check and change one step.
                    if (record->kosp_closes == closes) {
                        record->state = ConnectionState::CONNECTED;
                        record->state_time = now;
                    }
                    return 1;
                }
                case 1:
                    set_state(record, ConnectionState::FAILED, now);
                    copy_to_buffer(monitor, channel, request);
                    return 0;
                default:
                    set_state(record, ConnectionState::CONNECTED, now);
                    return 1;
            }
        }
        case EPICS:
            connect(address, request, monitor, ch, record, &now, 0);
            copy_to_buffer(monitor, channel, request);
            return 0;
        default:
            error_to_buffer(monitor, channel, ERR_ILLEGAL_PROTOCOL, now);
            return 0;
    }
}

// Closes the record's link unless the monitor still has flags set. The closing runs before the
// state mutex is taken, and the record itself stays in the list, ready for a later connect.
int SyncClient::proc_disconnect(const EqAdr& address, EqData*, Monitor* monitor, int channel)
{
    ServerConnection* record = record_of_channel(address, monitor, channel);
    if (record == nullptr) return 0;
    if (monitor_flags_of(monitor) != 0) return 1;  // still wanted
    const Protocol p = protocol.load();
    switch (p) {
        case VARIM:
        case KOSP:
        case EPICS:
        case VARIMZMQ:
            close_record(*record, p);
            break;
        default:
            return 0;
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    // With a name service present, the next connection looks the server up again instead of
    // reusing the stored host and ports.
    if (p == VARIMZMQ && ens != nullptr) record->resolve_requested = true;
    record->state = ConnectionState::DISCONNECTED;
    record->state_time = now_seconds();
    record->retry_count = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Message queue
// ---------------------------------------------------------------------------

void SyncClient::create_zmq_client(ServerConnection& record, const std::string& server_host,
                                   std::uint16_t request_port, std::uint16_t subscription_port)
{
    // The ports are stored even if a client already exists, because connect_zmq reads the request
    // port from the record.
    record.zmq_request_port = request_port;
    record.zmq_subscription_port = subscription_port;
    if (record.zmq_client != nullptr) {
        // A client with the same host and request port keeps its connection. If only the
        // subscription port changed, nothing is closed.
        if (record.zmq_client->host() != server_host || record.zmq_client->port() != request_port) {
            // The next call connects afresh.
            try {
                record.zmq_client->disconnect();
            } catch (const std::exception&) {
                record.zmq_client.reset();
            }
        }
        return;
    }
    try {
        record.zmq_client = std::make_unique<ZmqSyncClient>();
    } catch (const std::exception&) {
        // Made again when the connection is opened.
    }
}

// Opens the request socket with the current host, port and time-out. Exceptions are not caught
// here, so the caller has to turn them into a reply.
void SyncClient::connect_zmq(ServerConnection& record)
{
    std::string server_host;
    std::uint16_t port = 0;
    {
        // Host and port are copied under the mutex; the connect itself runs without it, as it may
        // take time.
        std::lock_guard<std::mutex> lock(state_mutex);
        server_host = host;
        port = record.zmq_request_port;
    }
    // Covers a client that create_zmq_client could not make, or that was dropped after a failed
    // disconnect.
    if (record.zmq_client == nullptr) record.zmq_client = std::make_unique<ZmqSyncClient>();
    record.zmq_client->set_timeout(std::chrono::milliseconds(call_timeout_ms.load()));
    record.zmq_client->connect(server_host, port);
}

// Unlike close_record, this also asks for a new resolution, because it serves calls that failed.
void SyncClient::disconnect_zmq(ServerConnection& record)
{
    if (record.zmq_client != nullptr) {
        try {
            record.zmq_client->disconnect();
        } catch (const std::exception&) {
            // A socket that may still wait for a reply is never used again.
            record.zmq_client.reset();
        }
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    record.resolve_requested = true;
}

void SyncClient::delete_zmq_client(ServerConnection& record) { record.zmq_client.reset(); }

// Sends one request and waits for its reply. Returns 1 for any reply except ERR_WRONG_RECIPIENT,
// even one with another error. Every other way out passes through the common ending, which writes
// the error, closes the socket and returns 0.
int SyncClient::zmq_call(ServerConnection& record, EqAdr& address, EqData& input, EqData& output,
                         ZmqTransactionType type)
{
    // A failure is stamped with the time the call began, not the time the wait ended.
    const Timestamp start = Timestamp::now();
    output.init();
    std::string server;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        server = server_name;
    }
    int code = 0;
    std::string message;
    try {
        // Thrown to the handlers below, so a missing client takes the same ending as a failed
        // send.
        if (record.zmq_client == nullptr) throw ErrorCode("No ZeroMQ connection", ERR_NO_CONNECTION);
        // Set here, on the connection's thread: option 31 changes the time-out
        // from a caller's thread.
        record.zmq_client->set_timeout(std::chrono::milliseconds(call_timeout_ms.load()));
        record.zmq_client->send_request(type, address, input, server);
        record.zmq_client->receive_reply(output, &SyncClient::on_answer_arriving, this);
        if (output.error() != ERR_WRONG_RECIPIENT) return 1;
        // Not the server that was asked: look it up again.
        code = ERR_WRONG_RECIPIENT;
        // Copied into a string of its own, because the view refers to output, which is overwritten
        // below.
        message = std::string(output.get_string_view());
        if (message.empty()) message = get_error_string(ERR_WRONG_RECIPIENT);
    } catch (const ErrorCode& e) {
        // An ErrorCode keeps its own number; any other exception is reported as ERR_ZMQ_ERROR with
        // its text.
        code = e.get_error_code();
        message = e.what();
    } catch (const std::exception& e) {
        code = ERR_ZMQ_ERROR;
        message = e.what();
    }
    output.error(code, message);
    output.set_timestamp(start);
    // Never keep a request socket that may still wait for its reply.
    disconnect_zmq(record);
    // Locked only after disconnect_zmq has returned: that method locks the same non-recursive
    // mutex, so an earlier lock would deadlock.
    std::lock_guard<std::mutex> lock(state_mutex);
    record.state = ConnectionState::DISCONNECTED;
    record.state_time = static_cast<std::int64_t>(start.to_time_t());
    return 0;
}

// ---------------------------------------------------------------------------
// Closing records
// ---------------------------------------------------------------------------

void SyncClient::close_record(ServerConnection& record, Protocol p)
{
    // Closes the link only; state, time and retry count are left to the caller.
    switch (p) {
        case VARIM:
            rpc_destroy(record);
            break;
        case KOSP:
            // The 0 selects the ordinary close, which takes the bridge mutex; close_con passes 1
            // to avoid that.
            kosp_disconnect(&record, 0);
            break;
        case EPICS:
            epics_disconnect(&record);
            break;
        case VARIMZMQ:
            if (record.zmq_client != nullptr) {
                try {
                    record.zmq_client->disconnect();
                } catch (const std::exception&) {
                    record.zmq_client.reset();
                }
            }
            break;
        default:
            break;
    }
}

void SyncClient::clear_conn()
{
    std::vector<std::unique_ptr<ServerConnection>> records;
    Protocol p = INVALID;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Other threads find an empty list from here on. The records are destroyed when this
        // function ends, so a raw record pointer taken earlier must no longer be in use by then.
        records.swap(connections);
        p = protocol.load();
    }
    // Outside the state mutex: closing a second-protocol link takes the
    // bridge mutex.
    for (auto& record : records) {
        if (record == nullptr) continue;
        // Decided by the pointer, not by the protocol, so an RPC client left from an earlier
        // protocol is closed too.
        if (record->rpc_client != nullptr) rpc_destroy(*record);
        if (p == KOSP) kosp_disconnect(record.get(), 0);
        if (p == EPICS) epics_disconnect(record.get());
        delete_zmq_client(*record);
    }
}

int SyncClient::close_con(int index)
{
    // Returns 0 when a record was closed and 1 when there was none, the reverse of the proc
    // methods.
    if (index == -1) return 1;
    std::lock_guard<std::mutex> lock(state_mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= connections.size()) return 1;
    ServerConnection* record = connections[static_cast<std::size_t>(index)].get();
    if (record == nullptr) return 1;
    // On the kosp cycle thread, inside the link's callback: the bridge
    // mutex is not taken here (a connection's call may hold it while it
    // waits for this very thread).
    kosp_disconnect(record, 1);
    record->state = ConnectionState::DISCONNECTED;
    record->state_time = now_seconds();
    return 0;
}

}  // namespace varim
