// Connection records of a SyncClient: finding the record of an address,
// bringing it to CONNECTED with the retry delays, the offline hold and new
// look-ups, the alias rewriting of addresses, and the server-level options.

#include "varim/transport/server_connection.h"

#include <cstring>

#include "tovik/string_utils.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/transport/epics.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_errors.h"
#include "varim/values/utils.h"

namespace varim {

// A number outside the four states is shown with its value, for example "UNKNOWN (7)".
std::string to_string(ConnectionState state)
{
    switch (state) {
        case ConnectionState::CONNECTED:
            return "CONNECTED";
        case ConnectionState::DISCONNECTED:
            return "DISCONNECTED";
        case ConnectionState::FAILED:
            return "FAILED";
        case ConnectionState::OFFLINE:
            return "OFFLINE";
    }
    return "UNKNOWN (" + std::to_string(static_cast<std::int32_t>(state)) + ")";
}

ServerConnection::ServerConnection() = default;

ServerConnection::~ServerConnection()
{
    if (rpc_client != nullptr) rpc_destroy(*this);
}

namespace {

void set_error(EqData& out, int code)
{
    out.error(code, get_error_string(code));
}

void set_error(EqData& out, int code, long now)
{
    out.error(code, get_error_string(code));
    out.time(now);
}

// An option call that did not get its turn behind the connection's other
// callers within its call time-out.
int no_turn(EqData& out)
{
    set_error(out, ERR_CONNECTION_TIMEOUT);
    return 0;
}

// Address parts are compared without regard to case, so "Pump" and "PUMP" reach the same record.
bool same_part(const char* a, const char* b)
{
    return tovik::equals_nocase(tovik::string_view(a), tovik::string_view(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

int SyncClient::find_entry(const EqAdr& address)
{
    // The caller must hold the state mutex, as record_of_channel does, because a miss on KOSP or
    // EPICS appends to connections. VARIM and VARIMZMQ use record 0 for every address; -1 means
    // that it does not exist or that the protocol has no records.
    const Protocol p = protocol.load();
    if (p == VARIM || p == VARIMZMQ) return connections.empty() ? -1 : 0;
    if (p != KOSP && p != EPICS) return -1;

    for (std::size_t i = 0; i < connections.size(); ++i) {
        const ServerConnection* record = connections[i].get();
        if (record == nullptr || record->address == nullptr) continue;
        const EqAdr& own = *record->address;
        if (same_part(own.facility(), address.facility()) && same_part(own.device(), address.device()) &&
            same_part(own.location(), address.location()) && same_part(own.property(), address.property()))
            return static_cast<int>(i);
        // Without a name service the property alone identifies an EPICS record. The loop takes the
        // first hit, so an earlier record with the same property wins over a later one that
        // matches in all four parts.
        if (p == EPICS && ens == nullptr && same_part(own.property(), address.property()))
            return static_cast<int>(i);
    }

    auto record = std::make_unique<ServerConnection>();
    record->address = std::make_unique<EqAdr>();
    record->address->set_facility(address.facility());
    record->address->set_device(address.device());
    record->address->set_location(address.location());
    record->address->set_property(address.property());
    if (p == KOSP) record->kosp_format = -1;  // learned on first use
    // The vector holds pointers, so records handed out earlier keep their place in memory when it
    // grows, and appending leaves the indexes cached in channels right.
    connections.push_back(std::move(record));
    return static_cast<int>(connections.size() - 1);
}

// Finds the record through the index cached in the monitor's channel, or else through find_entry,
// and then fills that cache. The monitor's lock and the state mutex are taken one after the other,
// never together, so no lock order arises between them here. Null comes back for a channel out of
// range, for a search that gives -1 and for an index beyond the vector.
ServerConnection* SyncClient::record_of_channel(const EqAdr& address, Monitor* monitor, int channel)
{
    int index = -1;
    if (monitor != nullptr) {
        std::lock_guard<Monitor> lock(*monitor);
        if (channel < 0 || static_cast<std::size_t>(channel) >= monitor->channels.size()) return nullptr;
        index = monitor->channels[static_cast<std::size_t>(channel)].connection;
    }
    if (index < 0) {
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            index = find_entry(address);
        }
        if (index < 0) return nullptr;
        if (monitor != nullptr) {
            std::lock_guard<Monitor> lock(*monitor);
            // The monitor was unlocked during the search and its channel list may have shrunk, so
            // the bound is tested again before the index is stored.
            if (static_cast<std::size_t>(channel) < monitor->channels.size())
                monitor->channels[static_cast<std::size_t>(channel)].connection = index;
        }
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    if (static_cast<std::size_t>(index) >= connections.size()) return nullptr;
    return connections[static_cast<std::size_t>(index)].get();
}

void SyncClient::set_state(ServerConnection* record, ConnectionState state, long now)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    record->state = state;
    // The stamp of a FAILED record starts its retry delay. An attempt can take long, so the clock
    // is read when it has ended; the other states keep the caller's time.
    record->state_time = state == ConnectionState::FAILED ? now_seconds() : now;
}

// ---------------------------------------------------------------------------
// Bringing a record to CONNECTED
// ---------------------------------------------------------------------------

int SyncClient::connect(EqAdr& address, EqData& out, Monitor* monitor, Channel* channel, ServerConnection* record,
                        long* now_ptr, int immediate)
{
    // Returns 1 when the record can be used and 0 otherwise. The first part decides under the
    // state mutex whether to refuse, close or look up. The slow steps follow with the mutex
    // released, because rpc_connect, resolve_address and set_state lock it themselves and it is
    // not recursive.
    const long now = *now_ptr;
    bool lookup = false;
    bool close = false;
    bool alias = false;
    Protocol p = INVALID;
    {
        std::unique_lock<std::mutex> lock(state_mutex);
        p = protocol.load();
        alias = alias_mode != 0;
        // An offline record keeps refusing for its hold even when a
        // reconnect is requested meanwhile; the request is served when the
        // record comes back.
        const bool held_offline =
            record->state == ConnectionState::OFFLINE && now <= record->state_time + connection_offline_hold_s;
        // A request overrides the retry delay of a FAILED record, since the state goes back to
        // DISCONNECTED without a look at state_time.
        if ((record->reconnect_requested || record->resolve_requested) && !held_offline) {
            record->reconnect_requested = false;
            close = true;
            if (p == VARIMZMQ) record->resolve_requested = true;
            record->state = ConnectionState::DISCONNECTED;
            record->retry_count = 0;
            lookup = record->resolve_requested && ens != nullptr;
            // Without a name service the request cannot be served; leaving it
            // set would close the connection before every later call.
            if (ens == nullptr) record->resolve_requested = false;
        } else {
            switch (record->state) {
                case ConnectionState::CONNECTED:
                    record->retry_count = 0;
                    return 1;
                case ConnectionState::DISCONNECTED:
                    record->retry_count = 0;
                    break;
                case ConnectionState::FAILED:
                    // The delay grows with the failures: with an interval of 10 s and retry_count
                    // 0 the next attempt is due after 20 s, with 1 after 30 s. Once the count has
                    // reached its limit it restarts at 0, and the name service, if there is one,
                    // is asked again.
                    if (now >= record->state_time +
                                   static_cast<long>(record->retry_count + 2) * record->retry_interval) {
                        if (record->retry_count < connection_retry_count_max) {
                            ++record->retry_count;
                        } else {
                            record->retry_count = 0;
                            lookup = ens != nullptr;
                        }
                    } else if (immediate != 0 && p == VARIM) {
                        // rpc_connect locks the state mutex itself, so it must be free here. A
                        // failure leaves retry_count and state_time alone, so calls with immediate
                        // set do not push back the regular retry.
                        lock.unlock();
                        if (rpc_connect(*record, state_mutex, host, false)) {
                            std::lock_guard<std::mutex> relock(state_mutex);
                            record->retry_count = 0;
                            record->state = ConnectionState::CONNECTED;
                            record->state_time = now;
                            return 1;
                        }
                        set_error(out, ERR_UNAVAILABLE_SERVER, now);
                        return 0;
                    } else {
                        set_error(out, ERR_UNAVAILABLE_SERVER, now);
                        return 0;
                    }
                    break;
                case ConnectionState::OFFLINE:
                    // This is the exact counterpart of held_offline: at state_time plus the hold
                    // the record is still refused, one second later it is tried again.
                    if (now > record->state_time + connection_offline_hold_s) {
                        lookup = ens != nullptr;
                    } else {
                        set_error(out, ERR_NO_CONNECTION, now);
                        return 0;
                    }
                    break;
                default:
                    break;
            }
        }
    }

    // Closing takes the second protocol's bridge mutex and may wait for the
    // kosp cycle thread, whose event handler takes the state mutex
    // (close_con): never under the state mutex.
    if (close) close_record(*record, p);

    const bool kosp_unknown_format = p == KOSP && record->kosp_format == -1;
    if (!kosp_unknown_format) {
        if (p == EPICS) {
            // EPICS access is not built in.
            set_error(out, ERR_NO_EPICS);
            return 0;
        }
        if (lookup) {
            EqAdr server_address;
            if (std::strchr(address.location(), '*') != nullptr) {
                // A wildcard names no server: look it up by the name it was
                // last found by, or by its server name.
                std::lock_guard<std::mutex> lock(state_mutex);
                if (*lookup_address.location() != '\0') {
                    server_address.set_facility(lookup_address.facility());
                    server_address.set_device(lookup_address.device());
                    server_address.set_location(lookup_address.location());
                } else {
                    server_address.adr(server_name);
                }
            } else {
                server_address.set_facility(address.facility());
                server_address.set_device(address.device());
                server_address.set_location(address.location());
            }
            const int code = resolve_address(server_address, *record);
            // No attempt at the last known place is started while the connection is ending.
            if (code == ERR_ENS_ERROR && ending.load()) {
                set_error(out, code, now);
                return 0;
            }
            if (code == ERR_ENS_ERROR) {
                // The directory could not be asked: the server is tried where
                // it was last found, and looked up again after its next
                // failure.
                std::lock_guard<std::mutex> lock(state_mutex);
                record->resolve_requested = false;
            } else if (code != 0) {
                set_error(out, code, now);
                // resolve_address gives this code for an entry with bit 0 of ens_status set. The
                // time stored here starts the hold, during which later calls are refused without
                // asking the directory.
                if (code == ERR_NO_CONNECTION) {
                    std::lock_guard<std::mutex> lock(state_mutex);
                    record->state = ConnectionState::OFFLINE;
                    record->state_time = now;
                }
                return 0;
            }
            // resolve_address has handed the entry to config, so the copies taken at the start may
            // be out of date.
            std::lock_guard<std::mutex> lock(state_mutex);
            p = protocol.load();
            alias = alias_mode != 0;
        }
    }

    switch (p) {
        case VARIM:
            if (rpc_connect(*record, state_mutex, host, false)) {
                set_state(record, ConnectionState::CONNECTED, now);
                return 1;
            }
            set_error(out, ERR_UNAVAILABLE_SERVER, now);
            if (alias && ens != nullptr) {
                // The lock ends with this block, since set_state takes the same mutex. With the
                // request set, the next connect looks the server up at once instead of waiting out
                // the retry delay; without an alias or a name service that delay applies.
                std::lock_guard<std::mutex> lock(state_mutex);
                record->resolve_requested = true;
            }
            set_state(record, ConnectionState::FAILED, now);
            return 0;
        case VARIMZMQ: {
            std::string message;
            try {
                connect_zmq(*record);
                set_state(record, ConnectionState::CONNECTED, now);
                return 1;
            } catch (const std::exception& e) {
                message = e.what();
            }
            out.error(ERR_UNAVAILABLE_SERVER, message);
            out.time(now);
            {
                std::lock_guard<std::mutex> lock(state_mutex);
                if (alias && ens != nullptr) record->resolve_requested = true;
                // DISCONNECTED instead of FAILED means that there is no retry delay: the next call
                // tries again at once.
                record->state = ConnectionState::DISCONNECTED;
                record->state_time = now;
            }
            return 0;
        }
        case KOSP:
            break;
        default:
            set_error(out, ERR_ILLEGAL_PROTOCOL, now);
            return 0;
    }

    // The second protocol: learn the property's format and attach.
    if (monitor == nullptr || channel == nullptr) {
        out.error(ERR_UNAVAILABLE_SERVER, "Internal error: KOSP server access with insufficient context");
        out.time(now);
        return 0;
    }
    // A non-zero result marks the record CONNECTED even when out carries an error. The caller then
    // gets 0 for this call, while later ones pass at the CONNECTED case above.
    if (kosp_connect(&address, &out, monitor, channel, record, read_get_timeout()) != 0) {
        set_state(record, ConnectionState::CONNECTED, now);
        if (out.error() == 0) return 1;
        out.time(now);
        return 0;
    }
    set_state(record, ConnectionState::FAILED, now);
    out.time(now);
    return 0;
}

// Asks the name service for the server, then passes the entry to config and clears the look-up
// request in one locked step. ens_resolve runs without the mutex, as it may wait long. An
// exception counts as ERR_ENS_ERROR, which connect treats as a directory that could not be asked,
// not as a missing server.
int SyncClient::resolve_address(EqAdr& address, ServerConnection& record)
{
    ENSinfo info;
    int found = 0;
    if (ens != nullptr) {
        try {
            // A frozen directory must not hold up the end of the connection.
            found = ens->ens_resolve(address, info, [this] { return ending.load(); });
        } catch (const std::exception&) {
            found = 0;
            info.error = ERR_ENS_ERROR;
        }
    }
    if (found == 0 || info.error != 0) return info.error == 1 ? ERR_NO_ENS_ENTRY : ERR_ENS_ERROR;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        config(info);
        record.resolve_requested = false;
    }
    return (info.ens_status & 1u) != 0 ? ERR_NO_CONNECTION : 0;
}

// ---------------------------------------------------------------------------
// Aliases
// ---------------------------------------------------------------------------

int SyncClient::replace_alias(EqAdr& address)
{
    // Rewrites in mode 2 only. The location is overwritten, not extended, so a second pass gives
    // the same text: with alias_name "MAIN" a location without '*' becomes "@MAIN". A location
    // with '*' is kept and reported by 1.
    std::string name;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (alias_mode != 2) return 0;
        name = alias_name;
    }
    if (std::strchr(address.location(), '*') != nullptr) return 1;
    address.set_location("@" + name);
    return 0;
}

int SyncClient::check_alias(EqAdr& address, EqData& out)
{
    // The three alias members are copied together under the mutex, so the pattern match can run
    // unlocked on values that belong together. A result of 1 occurs in mode 2 only and means that
    // the address was left as it was.
    std::int32_t mode = 0;
    std::string location;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        mode = alias_mode;
        location = alias_location;
        name = alias_name;
    }
    switch (mode) {
        case 1:
            // Each pass puts one more '@' in front ("PUMP", "@PUMP", "@@PUMP"), so an address
            // should pass here once. A location of just "*" stays.
            if (std::strcmp(address.location(), "*") != 0)
                address.set_location(std::string("@") + address.location());
            return 0;
        case 2: {
            const VARIMregexp pattern(address.location());
            // The address's location is the pattern and the alias location the text. Without a
            // match out is left untouched.
            if (pattern.find(location.c_str()) == 0) return 1;
            if (std::strcmp(address.property(), "*") == 0) {
                address.set_location("@" + name);
                return 0;
            }
            out.set(0, 0.0f, 0.0f, 0L, location, 0);
            return 1;
        }
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

int SyncClient::get_option(EqAdr& address, EqData&, EqData& out, EqOption option, Monitor* monitor, int channel)
{
    out.init();
    out.error(0);
    const Turn turn(*this, line_deadline());
    if (!turn.owns()) return no_turn(out);

    // Serves the options that read one record field. record_of_channel locks the state mutex
    // itself, so it has to run before the lock here; read then runs with the mutex held and must
    // not lock it.
    const auto record_state = [&](auto read) {
        ServerConnection* record = record_of_channel(address, monitor, channel);
        if (record == nullptr) {
            set_error(out, ERR_ILLEGAL_SERVICE);
            return 0;
        }
        std::lock_guard<std::mutex> lock(state_mutex);
        out.set(static_cast<int>(read(*record)));
        return 1;
    };

    switch (option) {
        case 1: {
            std::lock_guard<std::mutex> lock(state_mutex);
            out.set(tovik::string_view(host));
            return 1;
        }
        case 2:
            out.set(tovik::string_view(to_string(protocol.load())));
            return 1;
        case 3:
            out.set(static_cast<int>(protocol.load()));
            return 1;
        case 5:
            return record_state([](ServerConnection& r) { return r.state == ConnectionState::OFFLINE ? 1 : 0; });
        case 8:
            return 1;
        case 10: {
            std::lock_guard<std::mutex> lock(state_mutex);
            out.set(tovik::string_view(server_name));
            return 1;
        }
        case 11: {
            std::lock_guard<std::mutex> lock(state_mutex);
            out.set(static_cast<int>(server_level));
            return 1;
        }
        case 12:
            return record_state([](ServerConnection& r) { return static_cast<std::int32_t>(r.state); });
        case 15:
            return record_state([](ServerConnection& r) { return r.retry_interval; });
        case 22:
            out.set(last_call_time.load());
            return 1;
        case 24: {
            std::lock_guard<std::mutex> lock(state_mutex);
            int number = 0;
            // VARIM uses record 0 for every address, so the first record has the program number.
            // The cast keeps its low 32 bits; another protocol or a missing record gives 0.
            if (protocol.load() == VARIM && !connections.empty() && connections.front() != nullptr)
                number = static_cast<int>(static_cast<std::uint32_t>(connections.front()->rpc_program));
            out.set(number);
            return 1;
        }
        case 31: {
            const std::int64_t ms = call_timeout_ms.load();
            // The value has the seconds and microseconds layout that set_option reads for 31: 3500
            // ms gives 3 and 500000.
            out.set(static_cast<int>(ms / 1000), static_cast<int>((ms % 1000) * 1000), 0, 0);
            return 1;
        }
        default:
            set_error(out, ERR_ILLEGAL_PARAMETER);
            return 1;
    }
}

int SyncClient::set_option(EqAdr& address, EqData& in, EqData& out, EqOption option, Monitor* monitor, int channel)
{
    out.init();
    out.error(0);
    const Turn turn(*this, line_deadline());
    if (!turn.owns()) return no_turn(out);

    // Option 4: reconnect at the next call; a refreshed monitor of the
    // second protocol or EPICS is re-attached by the resolver's next pass.
    const auto request_reconnect = [&](ServerConnection& record) {
        // Locks the state mutex itself, so the caller must have released it, and takes the
        // monitor's lock only afterwards. A monitor whose flags are 0 is not marked.
        Protocol p = INVALID;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            record.reconnect_requested = true;
            p = protocol.load();
        }
        if ((p == KOSP || p == EPICS) && monitor != nullptr) {
            std::lock_guard<Monitor> lock(*monitor);
            if (monitor->flags != 0) monitor->relink = 1;
        }
    };

    switch (option) {
        // These are rejected before record_of_channel runs, because the search there can add a
        // record for an address that has none.
        case 1:
        case 8:
        case 10:
        case 11:
        case 12:
        case 14:
            set_error(out, ERR_ILLEGAL_PARAMETER);
            return 0;
        case 31: {
            const IIII* value = in.type() == DATA_IIII ? in.get_iiii() : nullptr;
            if (value == nullptr) {
                set_error(out, ERR_ILLEGAL_TYPE);
                return 0;
            }
            // Seconds and microseconds are joined in 64 bits, since 2148 s would already exceed a
            // 32-bit int. The smallest accepted value is 3 and 500000, that is 3500000; the
            // division below then drops what is less than a millisecond.
            const std::int64_t t = static_cast<std::int64_t>(value->int1) * 1000000 + value->int2;
            if (t <= 3499999) {
                set_error(out, ERR_ILLEGAL_VALUE);
                return 0;
            }
            // The connection thread hands it to its message-queue client
            // before each call.
            call_timeout_ms.store(t / 1000);
            return 1;
        }
        case 4:
        case 5:
        case 15:
            break;
        default:
            set_error(out, ERR_ILLEGAL_PARAMETER);
            return 0;
    }

    ServerConnection* record = record_of_channel(address, monitor, channel);
    if (record == nullptr) {
        set_error(out, ERR_ILLEGAL_SERVICE);
        return 0;
    }
    switch (option) {
        case 4:
            request_reconnect(*record);
            return 1;
        case 5: {
            const int value = in.get_value<int>();
            {
                std::lock_guard<std::mutex> lock(state_mutex);
                // Value 0 takes the server off line from now, and connect holds back the request
                // set below until connection_offline_hold_s has passed. Another value does nothing
                // on a CONNECTED record and ends the hold of an OFFLINE one; for a FAILED one the
                // request overrides the retry delay.
                if (value == 0) {
                    record->state = ConnectionState::OFFLINE;
                    record->state_time = now_seconds();
                } else if (record->state == ConnectionState::CONNECTED) {
                    return 1;
                } else if (record->state == ConnectionState::OFFLINE) {
                    record->state = ConnectionState::DISCONNECTED;
                    record->state_time = now_seconds();
                }
            }
            request_reconnect(*record);
            return 1;
        }
        // The first switch has sent the other options away. The new interval also applies to a
        // delay already running, since connect computes the due time anew on each call.
        default: {  // 15
            std::lock_guard<std::mutex> lock(state_mutex);
            record->retry_interval = in.get_value<int>();
            return 1;
        }
    }
}

}  // namespace varim
