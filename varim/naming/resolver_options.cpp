// The Resolver's options, subscriptions and diagnostic listings.
#include <cstdio>
#include <cstring>

#include "varim/kospbridge/kosp_bridge.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/resolver.h"
#include "varim/transport/async_receiver.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

// Stores the code together with its text, so a caller that holds nothing but the value can still
// tell what failed.
void write_error(EqData& value, int code) { value.error(code, get_error_string(code)); }

int input_int(const EqData& value) { return value.get_int(0); }

// Fills v only when the value's type is DATA_IIII. Otherwise v keeps its contents and the result
// is false, which the callers turn into ERR_ILLEGAL_TYPE.
bool read_iiii(const EqData& value, int v[4])
{
    if (value.type() != DATA_IIII) return false;
    value.get_iiii(&v[0], &v[1], &v[2], &v[3]);
    return true;
}

// The value as text, by whichever text accessor the value offers.
template <typename T>
std::string value_text(const T& value)
{
    // Decided at compile time for each T: a type without get_string() never has that branch
    // instantiated, so both kinds of value can share this template.
    if constexpr (requires(const T& v) { v.get_string(); }) {
        return std::string(value.get_string());
    } else {
        // The error is checked before any data, so a failed value shows its error text and not a
        // leftover number.
        if (value.error() != 0) return get_error_string(value.error());
        const auto view = value.get_string_view();
        // An empty text falls through to the numeric accessors below, so a long value of 42 comes
        // out as "42".
        if (!view.empty()) return std::string(view.data(), view.size());
        if (value.type() == DATA_FLOAT || value.type() == DATA_DOUBLE) return std::to_string(value.get_double(0));
        return std::to_string(value.get_long(0));
    }
}

// Options that get_option first puts to a server found by a LIST lookup, before it turns to a
// monitor. set_option does not consult this list.
bool is_servers_only(EqOption option)
{
    switch (option) {
        case 1: case 2: case 3: case 8: case 10: case 11: case 22: case 24:
            return true;
        default:
            return false;
    }
}

// Being noreturn, it may stand as the last statement of a function that returns a value, as at the
// end of unsubscribe.
[[noreturn]] void throw_code(int code, const std::string& message) { throw ErrorCode(message, code); }

}  // namespace

// Writes the name of each set flag, followed by a space, into the caller's buffer and returns that
// buffer. Text that does not fit is cut, and the result is terminated whenever size is at least 1.
// A null or zero-sized buffer is returned untouched.
char* Resolver::update_flags(int flags, char* buffer, std::size_t size)
{
    if (!buffer || size == 0) return buffer;
    buffer[0] = '\0';
    std::size_t used = 0;
    auto add = [&](const char* word) {
        const std::size_t n = std::strlen(word);
        // One byte is kept back for the terminator, and used never passes size - 1, so the
        // subtraction cannot wrap. With size 8, "norm " takes 5 bytes, which leaves room for 2,
        // and "fast " is cut to "fa".
        const std::size_t room = size - 1 - used;
        const std::size_t take = n < room ? n : room;
        std::memcpy(buffer + used, word, take);
        used += take;
        buffer[used] = '\0';
    };
    if (flags & monitor_flags::norm) add("norm ");
    if (flags & monitor_flags::fast) add("fast ");
    if (flags & monitor_flags::slow) add("slow ");
    if (flags & monitor_flags::once) add("once ");
    if (flags & monitor_flags::first) add("first ");
    return buffer;
}

// Answers in one of three ways: from the Resolver's own settings, from a single server, or from
// the client behind a monitor's only channel. The result is 0 on success and -1 on failure.
int Resolver::get_option(EqAdr* a, EqData* in, EqData* out, EqOption option)
{
    // A setting guarded by both locks, read while holding them.
    auto reply_setting = [&](const auto& setting) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken after mutex_, the same order as in set_option. Taking the two the other way round
        // somewhere else could deadlock.
        std::lock_guard<std::mutex> ulock(update_mutex_);
        out->set(static_cast<int>(setting));
        return 0;
    };
    switch (option) {
        case 20: {
            std::lock_guard<std::mutex> lock(mutex_);
            std::lock_guard<std::mutex> ulock(update_mutex_);
            // The period goes out as whole seconds plus the remaining nanoseconds: 1500000000
            // becomes 1 and 500000000. set_option takes option 20 in this same layout, so a reply
            // can be sent back as a setting.
            const std::int64_t ns = fast_period_.count();
            out->set(static_cast<int>(ns / 1000000000), static_cast<int>(ns % 1000000000), norm_reload_,
                     slow_reload_);
            return 0;
        }
        case 21:
            return reply_setting(monitor_lifetime_);
        case 23:
            return reply_setting(yield_on_option_);
        case 25:
            return reply_setting(kosp_debug_state_);
        case 26: {
            std::lock_guard<std::mutex> lock(mutex_);
            // The buffer is zeroed and one byte longer than the length passed on, which leaves a
            // terminator behind a text that fills all 80 bytes.
            char version[81] = {};
            kosp_vers(version, 80);
            out->set(static_cast<const char*>(version));
            return 0;
        }
        case 29: {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& t = *ens_->timeouts;
            out->set(t.load(&KospTimeouts::get_timeout_ms), t.load(&KospTimeouts::set_timeout_ms), 0, 0);
            return 0;
        }
        case 30: {
            std::lock_guard<std::mutex> lock(mutex_);
            out->set(kosp_maxcons());
            return 0;
        }
        case 27:
            return 0;
        default:
            break;
    }

    // These options need no monitor. More than one match is refused, because a single reply could
    // not speak for several servers.
    if (is_servers_only(option)) {
        MonitorPtr monitor;
        SyncClientList clients;
        const int n = resolve_name(*a, *out, LIST, monitor, clients);
        if (n > 1) {
            write_error(*out, ERR_NO_ENS_ENTRY);
            return -1;
        }
        if (n == 1 && clients.front()) {
            // The lookup was given out as well, so it is initialised again before the server's
            // reply goes in.
            out->init();
            return clients.front()->get_option(*a, *in, *out, option, nullptr, 0) <= 0 ? -1 : 0;
        }
        out->init();
        // Without a server found this way, ask through the monitor below.
    }

    MonitorPtr monitor = resolve_monitor(*a, *out, READ);
    if (!monitor) return -1;
    std::unique_lock<std::mutex> lock(monitor->mutex);
    // The flags belong to the monitor itself, so this works for any number of channels and must
    // come before the single-channel check below.
    if (option == 16) {
        const int flags = monitor->flags;
        lock.unlock();
        out->set(flags);
        return 0;
    }
    if (monitor->channels.size() != 1 || !monitor->channels[0].client) {
        lock.unlock();
        write_error(*out, ERR_ILLEGAL_MONITOR);
        return -1;
    }
    // The client and the name are copied under the lock. The shared pointer then keeps the client
    // alive after the unlock, and the monitor's mutex is not held during the client's own
    // get_option call.
    SyncClientPtr client = monitor->channels[0].client;
    const std::string channel_name = monitor->channels[0].name;
    lock.unlock();
    if (option == 14) {
        if (client->get_protocol() == EPICS) out->set(channel_name);
        else out->set(a->show_adr());
        return 0;
    }
    {
        std::lock_guard<std::mutex> ulock(update_mutex_);
        // update_mutex_ guards both the setting and the request. The request is made before the
        // client call, so it is already in place while that call runs.
        if (yield_on_option_) yield_requested_ = 1;
    }
    // A client result of zero counts as failure too; only a positive one gives 0.
    return client->get_option(*a, *in, *out, option, monitor.get(), 0) <= 0 ? -1 : 0;
}

// Changes the Resolver's own settings where the option names one, and otherwise passes the request
// to the client behind a monitor's only channel, as get_option does. Options 20 and 29 need four
// integers and refuse other types before any lock is taken.
int Resolver::set_option(EqAdr* a, EqData* in, EqData* out, EqOption option)
{
    switch (option) {
        case 20: {
            int v[4] = {};
            if (!read_iiii(*in, v)) {
                write_error(*out, ERR_ILLEGAL_TYPE);
                return -1;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            std::lock_guard<std::mutex> ulock(update_mutex_);
            // A period of zero seconds and zero nanoseconds means stop; the two remaining values
            // are then ignored.
            if (v[0] == 0 && v[1] == 0) {
                stop_update();
                return 0;
            }
            std::int64_t ns = v[1];
            // Periods from 1 to 10000 ns are raised to 10000 ns, so 0 s and 500 ns starts with
            // 10000. With v[0] at 1 and v[1] at 500 the floor does not apply, and the period is
            // 1000000500 ns.
            if (v[0] == 0 && ns >= 1 && ns <= 10000) ns = 10000;
            // The seconds are widened before the multiplication, since 3 * 1000000000 would
            // already overflow a 32-bit int.
            start_update(static_cast<std::int64_t>(v[0]) * 1000000000 + ns, v[2], v[3]);
            return 0;
        }
        case 21:
        case 23:
        case 25: {
            const int value = input_int(*in);
            std::lock_guard<std::mutex> lock(mutex_);
            if (option == 25) {
                // A refused switch (-1) leaves the state the last one gave.
                const int state = kosp_debug(value);
                if (state < 0) return 0;
                // update_mutex_ is taken only now, so kosp_debug runs under mutex_ alone. Storing
                // the state still needs both locks, because get_option reads it under both.
                std::lock_guard<std::mutex> ulock(update_mutex_);
                kosp_debug_state_ = state;
                return 0;
            }
            std::lock_guard<std::mutex> ulock(update_mutex_);
            if (option == 21) monitor_lifetime_ = value;
            else yield_on_option_ = value;
            return 0;
        }
        case 28:
            if (input_int(*in) == 1) kosp_cycle_stop();
            return 0;
        case 29: {
            int v[4] = {};
            if (!read_iiii(*in, v)) {
                write_error(*out, ERR_ILLEGAL_TYPE);
                return -1;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            auto& t = *ens_->timeouts;
            const int max = t.load(&KospTimeouts::max_timeout_ms);
            // Each timeout is capped at max_timeout_ms: with a maximum of 5000, a request for 8000
            // stores 5000 and a request for 300 stays 300. The reply carries the stored values, so
            // the caller sees any cap.
            t.store(&KospTimeouts::get_timeout_ms, v[0] < max ? v[0] : max);
            t.store(&KospTimeouts::set_timeout_ms, v[1] < max ? v[1] : max);
            out->set(t.load(&KospTimeouts::get_timeout_ms), t.load(&KospTimeouts::set_timeout_ms), 0, 0);
            return 0;
        }
        case 30:
            if (in->type() != DATA_INT) {
                write_error(*out, ERR_ILLEGAL_TYPE);
                return -1;
            }
            kosp_maxcons(input_int(*in));
            return -1;
        case 27: {
            MonitorPtr monitor;
            SyncClientList clients;
            // Disconnecting needs one monitor and at most one client; otherwise it would be
            // unclear which service is meant.
            get_service(*a, *out, monitor, clients, EXISTING);
            if (!monitor || clients.size() > 1) {
                write_error(*out, ERR_ILLEGAL_SERVICE);
                return -1;
            }
            std::unique_lock<std::mutex> lock(monitor->mutex);
            // A monitor marked stay is refused before any of its channels is touched.
            if (monitor->stay) {
                lock.unlock();
                write_error(*out, ERR_SERVICE_IN_USE);
                return -1;
            }
            for (std::size_t i = 0; i < monitor->channels.size(); ++i) {
                SyncClientPtr client = monitor->channels[i].client;
                // The lock is dropped around disconnect and taken again before the next index
                // test. The channel count is read afresh on each pass, because the list may change
                // while the lock is free.
                lock.unlock();
                if (client) client->disconnect(*a, monitor, static_cast<int>(i));
                lock.lock();
            }
            return 0;
        }
        default:
            break;
    }

    MonitorPtr monitor = resolve_monitor(*a, *out, READ);
    if (!monitor) return -1;
    std::unique_lock<std::mutex> lock(monitor->mutex);
    if (option == 16) {
        // Replaces the whole set of flags. A value of 0 also hides the monitor from monitors() and
        // list_monitors(), which skip such entries.
        monitor->flags = input_int(*in);
        return 0;
    }
    if (monitor->channels.size() != 1 || !monitor->channels[0].client) {
        lock.unlock();
        write_error(*out, ERR_ILLEGAL_MONITOR);
        return -1;
    }
    SyncClientPtr client = monitor->channels[0].client;
    lock.unlock();
    {
        std::lock_guard<std::mutex> ulock(update_mutex_);
        if (yield_on_option_) yield_requested_ = 1;
    }
    return client->set_option(*a, *in, *out, option, monitor.get(), 0) <= 0 ? -1 : 0;
}

// --- Subscriptions -----------------------------------------------------------

std::future<void> Resolver::subscribe(EqAdr& a, SubscriptionCallback callback)
{
    if (is_local(a) || is_empty(a))
        throw_code(ERR_ILLEGAL_ADDRESS, "Cannot subscribe to invalid address '" + a.show_adr() + "'");
    // An empty callback must be refused here, because unsubscribe sends exactly that to the
    // receiver to end a subscription.
    if (!callback) throw_code(ERR_NO_SUBSCRIPTION, "Cannot establish subscription without a callback function");
    EqData scratch;
    MonitorPtr monitor;
    SyncClientList clients;
    if (resolve_name(a, scratch, WRITE, monitor, clients) < 0)
        throw_code(ERR_NO_ENS_ENTRY, "Cannot resolve address '" + a.show_adr() + "'");
    if (!monitor) throw_code(ERR_ILLEGAL_MONITOR, get_error_string(ERR_ILLEGAL_MONITOR));
    SyncClientPtr client;
    {
        std::lock_guard<std::mutex> lock(monitor->mutex);
        if (!monitor->channels.empty()) client = monitor->channels[0].client;
    }
    const Protocol protocol = client ? client->get_protocol() : INVALID;
    if (protocol != VARIMZMQ)
        throw_code(ERR_NOT_IMPLEMENTED, "Subscriptions not implemented for " + to_string(protocol));
    // A "varimzmq://host:N" address names only the request port; its
    // publications come from a port we do not know.
    if (has_protocol_prefix(a))
        throw_code(ERR_NOT_IMPLEMENTED,
                   "Subscriptions not implemented for " + to_string(protocol) + " addresses given by host");

    std::shared_ptr<AsyncReceiver> receiver;
    {
        // Held from the test for a receiver to its registration. Otherwise two threads subscribing
        // through the same client could each create one, and the second would replace the first in
        // the client.
        std::lock_guard<std::mutex> lock(mutex_);
        if (AsyncReceiver* raw = client->get_async_receiver()) {
            // The client holds a plain pointer, while receivers_ holds the owning one. Matching
            // them gives a shared hold; no match means the pointer must not be used, and the call
            // fails.
            for (auto& r : receivers_)
                if (r.get() == raw) receiver = r;
            if (!receiver)
                throw_code(ERR_NO_SUBSCRIPTION,
                           "Cannot subscribe to '" + a.show_adr() + "': its receiver was released");
        } else {
            eq_ens* ens = ens_;
            AsyncReceiver::ServerLookup lookup = [ens](EqAdr& address, ENSinfo& info) {
                return ens ? ens->ens_resolve(address, info) : 0;
            };
            receiver = std::make_shared<AsyncReceiver>(a, std::move(lookup), client->get_zmq_connection_info());
            receivers_.push_back(receiver);
            client->set_async_receiver(receiver.get());
        }
    }
    // The shared hold keeps the receiver alive across a concurrent reset.
    return receiver->push_request(a, std::move(callback));
}

// Mirrors subscribe for VARIMZMQ, but never creates a receiver. KOSP and EPICS monitors are
// cleared directly, and other protocols are refused.
std::future<void> Resolver::unsubscribe(EqAdr& a)
{
    if (is_local(a) || is_empty(a))
        throw_code(ERR_ILLEGAL_ADDRESS, "Cannot unsubscribe from invalid address '" + a.show_adr() + "'");
    EqData scratch;
    MonitorPtr monitor;
    SyncClientList clients;
    if (resolve_name(a, scratch, WRITE, monitor, clients) < 0)
        throw_code(ERR_NO_ENS_ENTRY, "Cannot resolve address '" + a.show_adr() + "': " + value_text(scratch));
    if (!monitor) throw_code(ERR_ILLEGAL_MONITOR, get_error_string(ERR_ILLEGAL_MONITOR));
    SyncClientPtr client;
    {
        std::lock_guard<std::mutex> lock(monitor->mutex);
        if (!monitor->channels.empty()) client = monitor->channels[0].client;
    }
    const Protocol protocol = client ? client->get_protocol() : INVALID;
    if (protocol == VARIMZMQ) {
        if (has_protocol_prefix(a))
            throw_code(ERR_NOT_IMPLEMENTED,
                       "Subscriptions not implemented for " + to_string(protocol) + " addresses given by host");
        std::shared_ptr<AsyncReceiver> receiver;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (AsyncReceiver* raw = client->get_async_receiver())
                for (auto& r : receivers_)
                    if (r.get() == raw) receiver = r;
        }
        if (!receiver)
            throw_code(ERR_NO_SUBSCRIPTION, "Cannot unsubscribe from '" + a.show_adr() + "': No subscription exists");
        return receiver->push_request(a, SubscriptionCallback());
    }
    if (protocol == KOSP || protocol == EPICS) {
        if (clear_monitor(&a, nullptr, -1) != 0)
            throw_code(ERR_NO_SUBSCRIPTION, "Cannot unsubscribe from address '" + a.show_adr() + "'");
        std::promise<void> done;
        // clear_monitor has already finished, so the caller gets a future that is ready at once
        // and can wait on it as for the other protocol.
        done.set_value();
        return done.get_future();
    }
    throw_code(ERR_NOT_IMPLEMENTED, "Subscriptions not implemented for " + to_string(protocol));
}

// --- Listings ------------------------------------------------------------------

int Resolver::servers()
{
    // Printed outside mutex_: each line waits for its connection's turn.
    SyncClientList clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only weak references are kept here. Locking each one skips clients that are already gone
        // and keeps the rest alive until they are printed.
        for (auto& weak : sync_clients_)
            if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
    for (auto& client : clients) client->print();
    return 1;
}

// Prints one line for each monitor with non-zero flags and returns the number of lines. It works
// on a copy of the table, so neither table lock is held while printing; each monitor is locked
// only for its own line.
int Resolver::monitors()
{
    std::vector<MonitorPtr> table;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_lock<std::shared_mutex> table_lock(monitor_mutex_);
        table = monitors_;
    }
    int count = 0;
    for (auto& mp : table) {
        if (!mp) continue;
        std::lock_guard<std::mutex> lock(mp->mutex);
        const Monitor& m = *mp;
        if (m.flags == 0) continue;
        const bool single = m.channels.size() == 1;
        // One channel shows its own value; none or several show the monitor's latest. Either
        // pointer may be null, which prints as "no data".
        const EqData* value = single ? m.channels[0].value.get() : m.latest.get();
        std::string text = value ? value_text(*value) : std::string("no data");
        if (text.size() > 79) text.resize(79);
        char words[80];
        // All five words together take 26 characters, so even the smaller limit of 32 holds them
        // with the terminator.
        update_flags(m.flags, words, value ? 80 : 32);
        std::printf("%s/%s/%s/%s", m.address.facility(), m.address.device(), m.address.location(),
                    m.address.property());
        std::printf(" --> %s  (", text.c_str());
        std::printf("%s, ", single ? "S" : "M");
        std::printf("%s, ", words);
        if (!m.channels.empty() && m.channels[0].client)
            std::printf("%s", to_string(m.channels[0].client->get_protocol()).c_str());
        std::printf(")\n");
        ++count;
    }
    std::fflush(stdout);
    return count;
}

// Gives the same selection as monitors(), but as copies the caller can keep. Each entry is
// consistent in itself, though entries may stem from slightly different moments, since the
// monitors are locked one after another.
std::vector<MonitorInfo> Resolver::list_monitors() const
{
    std::vector<MonitorPtr> table;
    {
        std::shared_lock<std::shared_mutex> lock(monitor_mutex_);
        table = monitors_;
    }
    std::vector<MonitorInfo> out;
    for (auto& mp : table) {
        if (!mp) continue;
        std::lock_guard<std::mutex> lock(mp->mutex);
        if (mp->flags == 0) continue;
        MonitorInfo info;
        info.address = mp->address;
        info.last_use = mp->last_use;
        info.flags = mp->flags;
        info.stay = mp->stay;
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace varim
