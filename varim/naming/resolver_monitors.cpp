// The Resolver's life, its monitors and the two update threads that
// refresh them in the background.
#include <cstring>
#include <system_error>

#include <zmq.hpp>

#include "varim/kospbridge/kosp_bridge.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/resolver.h"
#include "varim/transport/async_receiver.h"
#include "varim/transport/sync_client.h"
#include "varim/transport/zmq_socket.h"
#include "varim/values/eq_errors.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

// A null value is accepted and drops the message; the caller then learns of the failure from its
// return code alone.
void write_error(EqData* value, int code)
{
    if (value) value->error(code, get_error_string(code));
}

bool bad_monitor_address(const EqAdr& a) { return Resolver::is_local(a) || Resolver::is_empty(a); }

// A marker with all bits set, not a real function. get_monitor compares against it before it
// stores a callback, so it is not stored and not called; it means "leave the present callback and
// user_data as they are".
MonitorCallback keep_callback() { return reinterpret_cast<MonitorCallback>(~std::uintptr_t{0}); }

// Drops the monitor's values and disconnects its channels. The lock on the
// monitor is let go around each disconnect, which may wait on the server,
// so the channel list is checked again after each one.
void stop_monitor(const MonitorPtr& monitor, std::unique_lock<std::mutex>& lock)
{
    // The caller passes its lock held and gets it back held. Resetting latest and flags first
    // makes a refresh pass that looks at the monitor during a disconnect skip it. The callback,
    // user_data and stay are left alone, so a monitor put to sleep for age keeps its callback,
    // while clear_monitor has to clear these fields itself.
    Monitor& m = *monitor;
    m.latest.reset();
    m.request.reset();
    m.flags = 0;
    m.relink = 0;
    m.rate = 0;
    m.mode = 0;
    for (std::size_t i = 0; i < m.channels.size(); ++i) {
        m.channels[i].value.reset();
        m.channels[i].description.reset();
        // Client and address are copied while the lock is held, because the channel list may
        // change or shrink once it is released.
        SyncClientPtr client = m.channels[i].client;
        EqAdr address = m.address;
        lock.unlock();
        if (client) client->disconnect(address, monitor, static_cast<int>(i));
        lock.lock();
        if (i + 1 > m.channels.size()) break;
    }
}

}  // namespace

// The threads are started in the body and not in the initializer list, since the members they use,
// such as the condition variables and the monitor table, are declared after the thread members and
// must be constructed first.
Resolver::Resolver(eq_ens* ens) : ens_(ens)
{
    generation_.store(static_cast<std::uint64_t>(Timestamp::now().microseconds_since_epoch()));
    zmq_context_ = std::make_shared<zmq::context_t>();
    set_zmq_context(zmq_context_);
    try {
        fast_update_thread_ = std::thread([this] { handle_fast_updates(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
    try {
        slow_update_thread_ = std::thread([this] { handle_slow_updates(); });
    } catch (const std::system_error& e) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread terminates the process. The first thread is therefore told to exit and
        // joined before the exception leaves.
        set_exit();
        fast_update_thread_.join();
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

Resolver::~Resolver()
{
    // Both threads run member functions of this object, so they must have ended before any member
    // is taken apart.
    set_exit();
    if (fast_update_thread_.joinable()) fast_update_thread_.join();
    if (slow_update_thread_.joinable()) slow_update_thread_.join();
    std::vector<std::unique_ptr<eq_dom>> domains;
    std::vector<std::unique_ptr<eq_fac>> facilities;
    std::vector<std::shared_ptr<AsyncReceiver>> receivers;
    std::vector<MonitorPtr> table;
    {
        // The containers are only swapped out under the locks and are released after both are
        // dropped, so a destructor that needs one of these non-recursive locks cannot block on
        // itself. The order here is mutex_ first, then monitor_mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        domains.swap(domains_);
        facilities.swap(facilities_);
        receivers.swap(receivers_);
        sync_clients_.clear();
        std::unique_lock<std::shared_mutex> table_lock(monitor_mutex_);
        table.swap(monitors_);
    }
    receivers.clear();
    domains.clear();
    facilities.clear();
    table.clear();
}

// --- Update state -----------------------------------------------------------

void Resolver::set_exit()
{
    // The flag is set under update_mutex_ so that a thread between its check and its wait cannot
    // miss the wake-up. Notifying fast_cv_ also frees a caller waiting in set_pause.
    std::lock_guard<std::mutex> lock(update_mutex_);
    exit_ = true;
    fast_cv_.notify_all();
    slow_cv_.notify_all();
}

void Resolver::start_update(std::int64_t period_ns, int norm_count, int slow_count)
{
    fast_period_ = std::chrono::nanoseconds(period_ns);
    // Countdown and reload start equal, so a class first comes due after count passes have gone
    // by. Calling this while updates run just replaces the period and the counts.
    norm_reload_ = norm_countdown_ = norm_count;
    slow_reload_ = slow_countdown_ = slow_count;
    if (!updates_running_) {
        updates_running_ = 1;
        fast_cv_.notify_all();
    }
}

void Resolver::stop_update()
{
    updates_running_ = 0;
    // A caller of set_pause may be waiting for state 1. The fast thread is about to park and may
    // make no further pass to answer it, so the request is granted here. State 0 is left alone.
    if (pause_state_ == 2) pause_state_ = 1;
    fast_cv_.notify_all();
}

void Resolver::post_slow_work_locked(int classes, int work)
{
    // There is one slot, not a queue: a newer request replaces one not yet taken. No wake-up is
    // needed while the slow thread is busy, because it tests slow_work_ again before it waits.
    slow_classes_ = classes;
    slow_work_ = work;
    if (!slow_busy_) slow_cv_.notify_all();
}

void Resolver::start_slow(int classes)
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    post_slow_work_locked(classes, 1);
}

void Resolver::stop_slow()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    // Replaces any pending request with one for no class, and such a pass refreshes no monitor. It
    // does not interrupt a pass already under way.
    post_slow_work_locked(0, -1);
}

void Resolver::set_pause()
{
    // A pass over an empty table reaches no slot and would never answer.
    if (monitor_table_size() == 0) {
        std::lock_guard<std::mutex> lock(update_mutex_);
        pause_state_ = 1;
        return;
    }
    std::unique_lock<std::mutex> lock(update_mutex_);
    if (!updates_running_) {
        pause_state_ = 1;
        return;
    }
    if (pause_state_ == 1) return;
    // pause_state_ is 0 for no pause, 2 for requested and 1 for in effect. The wait ends when a
    // pass reaches is_break, when refresh starts, or when stop_update turns 2 into 1; exit ends it
    // too.
    pause_state_ = 2;
    fast_cv_.wait(lock, [this] { return pause_state_ == 1 || exit_; });
}

void Resolver::remove_pause()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    pause_state_ = 0;
}

// Called between monitors, with no monitor lock held. Besides reporting, it grants a requested
// pause by moving the state to 1 and waking set_pause. Returns -1 for exit, 1 for a pause and 0 to
// carry on.
int Resolver::is_break()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    if (exit_) return -1;
    if (pause_state_ != 0) {
        pause_state_ = 1;
        fast_cv_.notify_all();
        return 1;
    }
    return 0;
}

std::int64_t Resolver::get_monitor_lifetime()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    return monitor_lifetime_;
}

void Resolver::set_monitor_lifetime(std::int64_t seconds)
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    monitor_lifetime_ = seconds;
}

std::int64_t Resolver::get_fast_refresh_period()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    return fast_period_.count();
}

// --- Threads ---------------------------------------------------------------

int Resolver::await_fast_update_work()
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    for (;;) {
        if (exit_) return -1;
        if (!updates_running_) {
            // Waits without a predicate; the loop checks exit_ and updates_running_ again, so a
            // spurious wake-up does no harm.
            fast_cv_.wait(lock);
            continue;
        }
        int classes = 0;
        // The test is made before the decrement, so a count of n makes the class due on every
        // (n+1)th pass. With 2 the countdown is seen as 2, 1, 0, and the third pass posts the
        // class. A count of 0 posts it on each pass.
        if (norm_countdown_-- == 0) {
            norm_countdown_ = norm_reload_;
            classes |= monitor_flags::norm;
        }
        if (slow_countdown_-- == 0) {
            slow_countdown_ = slow_reload_;
            classes |= monitor_flags::slow;
        }
        // A negative reload only moves away from 0; keep it from wrapping.
        if (norm_countdown_ < -1000000) norm_countdown_ = -1;
        if (slow_countdown_ < -1000000) slow_countdown_ = -1;
        // Classes due in the same pass go out as one request, since a second post would overwrite
        // the first. With counts 2 and 5, the sixth pass posts norm and slow together.
        if (classes) post_slow_work_locked(classes, 1);
        return 2;
    }
}

void Resolver::handle_fast_updates()
{
    set_thread_name("clnt_upd");
    block_unhandled_signals();
    for (;;) {
        if (await_fast_update_work() < 0) return;
        // Only exit ends the thread. A pause returns 1, and the loop tries again after the next
        // period while the countdowns keep running.
        if (refresh(monitor_flags::fast, get_monitor_lifetime()) < 0) return;
        std::unique_lock<std::mutex> lock(update_mutex_);
        // Sleep the period, but wake at once for exit or a stop.
        fast_cv_.wait_for(lock, fast_period_, [this] { return exit_; });
        if (exit_) return;
    }
}

int Resolver::await_slow_update_work(int& classes)
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    slow_busy_ = 0;
    slow_cv_.wait(lock, [this] { return slow_work_ != 0 || exit_; });
    if (exit_) return -1;
    // The request is taken and its slot emptied before the pass starts, so one posted during the
    // pass is kept for the next round.
    classes = slow_classes_;
    slow_work_ = 0;
    slow_busy_ = 1;
    return 1;
}

void Resolver::handle_slow_updates()
{
    set_thread_name("clnt_updsl");
    block_unhandled_signals();
    for (;;) {
        int classes = 0;
        if (await_slow_update_work(classes) < 0) return;
        if (refresh(classes, get_monitor_lifetime()) < 0) return;
    }
}

// --- Refresh ---------------------------------------------------------------

int Resolver::refresh(int classes, std::int64_t lifetime)
{
    // Works on a copy of the table: the shared pointers keep each monitor alive, and the table is
    // not locked while a server is being waited for. Returns 0 after a full pass, 1 when paused
    // and -1 on exit.
    const Timestamp now = Timestamp::now();
    std::vector<MonitorPtr> table;
    {
        std::shared_lock<std::shared_mutex> lock(monitor_mutex_);
        table = monitors_;
    }
    {
        // A pause asked for while the table is empty is answered here.
        std::lock_guard<std::mutex> lock(update_mutex_);
        if (exit_) return -1;
        if (pause_state_ != 0) {
            pause_state_ = 1;
            fast_cv_.notify_all();
            return 1;
        }
    }
    for (auto& mp : table) {
        if (const int b = is_break(); b != 0) return b;
        if (!mp) continue;
        Monitor& m = *mp;
        std::unique_lock<std::mutex> lock(m.mutex);
        if (!m.latest || m.flags == 0) continue;
        if (m.flags & classes) {
            // Flags add up over calls, so a monitor can hold slow and fast together. The fast pass
            // already serves it, and a norm or slow pass leaves it out.
            if (classes != monitor_flags::fast && (m.flags & monitor_flags::fast)) continue;
        } else {
            if (!(classes & monitor_flags::fast)) continue;
            // The fast pass also takes monitors with no class at all, such as one that has just
            // been given the first flag.
            if (m.flags & (monitor_flags::norm | monitor_flags::fast | monitor_flags::slow)) continue;
        }
        // The lifetime is in seconds and the timestamps in microseconds: with 180, a monitor
        // unused for 180000000 microseconds or more is put to sleep. Monitors with stay set are
        // exempt.
        if (!m.stay && (now.microseconds_since_epoch() - m.last_use.microseconds_since_epoch()) >=
                           lifetime * 1000000) {
            // Asleep until the next get_monitor.
            stop_monitor(mp, lock);
            continue;
        }
        const std::size_t count = m.channels.size();
        bool refreshed = false;
        for (std::size_t i = 0; i < count && i < m.channels.size(); ++i) {
            SyncClientPtr client = m.channels[i].client;
            if (!client) continue;
            const Protocol p = client->get_protocol();
            const bool due = p == VARIM || p == EPICS || p == VARIMZMQ || (p == KOSP && m.relink);
            if (!due) continue;
            // Cleared before the lock is released, so that a relink set by get_monitor during the
            // client call is not wiped out when the call returns.
            m.relink = 0;
            EqAdr address = m.address;
            lock.unlock();
            client->refresh(address, mp, static_cast<int>(i));
            lock.lock();
            refreshed = true;
        }
        const bool joining = m.channels.size() > 1;
        if (refreshed && m.stay && m.channels.size() == 1) {
            auto& v = m.channels[0].value;
            if (v && v->error() != 0) m.relink = 1;
        }
        // Joins the channels in order. With channels 0 and 2 good and 1 in error, latest is
        // initialized once and then takes 0 and 2. Each value used is initialized again so that it
        // is not joined twice. If none is usable, latest gets an error instead. If latest vanished
        // while the lock was released, the channel values are just initialized.
        if (refreshed && joining) {
            if (m.latest) {
                bool appended = false;
                for (auto& ch : m.channels) {
                    if (!ch.value || ch.value->error() != 0 || ch.value->length() < 1) continue;
                    if (!appended) m.latest->init();
                    m.latest->add_from(ch.value.get());
                    ch.value->init();
                    appended = true;
                }
                if (!appended) m.latest->error(ERR_FAULTY_CHANNELS, get_error_string(ERR_FAULTY_CHANNELS));
            } else {
                for (auto& ch : m.channels)
                    if (ch.value) ch.value->init();
            }
        }
        m.flags &= ~monitor_flags::first;
        // once stays set while latest has an error, so the monitor is tried again. When no flag is
        // left, later passes skip it.
        if (!m.latest || m.latest->error() == 0) m.flags &= ~monitor_flags::once;
        if (m.callback && !m.channels.empty() && m.channels[0].client) {
            const Protocol p = m.channels[0].client->get_protocol();
            if (p == VARIM || p == VARIMZMQ) {
                if (joining) {
                    if (m.latest) m.run_callback(m.latest.get());
                } else if (m.channels[0].value) {
                    m.run_callback(m.channels[0].value.get());
                }
            }
        }
        lock.unlock();
        bool yield = false;
        {
            std::lock_guard<std::mutex> ulock(update_mutex_);
            yield = yield_requested_ != 0;
            yield_requested_ = 0;
        }
        // The request is used up by whichever thread sees it first, and the sleep happens with no
        // lock held.
        if (yield) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// --- get_monitor / clear_monitor -------------------------------------------

int Resolver::get_monitor(EqAdr* a, EqData* in, EqData* out, int flags, float rate, MonitorCallback callback,
                          void* user_data)
{
    if (bad_monitor_address(*a)) {
        write_error(out, ERR_ILLEGAL_SERVICE);
        return -1;
    }
    // Zero means the default of 1; anything else below 0.1, negative rates included, is raised to
    // 0.1.
    if (rate == 0) rate = 1;
    if (rate < 0.1f) rate = 0.1f;
    const std::uint32_t request = static_cast<std::uint32_t>(flags);
    // A callback needs at least one flag besides stay; the keep marker counts as a callback here
    // too.
    if ((request & ~monitor_flags::stay) == 0 && callback != nullptr) {
        write_error(out, ERR_NO_DATA);
        return -1;
    }
    MonitorPtr monitor = cached_monitor(*a);
    if (!monitor) {
        SyncClientList clients;
        // Stands as the reported error unless get_service replaces it because the directory could
        // not be asked. The look-up's own text is preferred over the standard one.
        int lookup_error = ERR_NO_ENS_ENTRY;
        std::string lookup_text;
        const int ok = get_service(*a, *out, monitor, clients, MONITOR, &lookup_error, &lookup_text);
        if (!ok) {
            if (out) out->error(lookup_error, lookup_text.empty() ? std::string(get_error_string(lookup_error))
                                                                  : lookup_text);
            return -1;
        }
        // A monitor stands for one address, so a name that resolves to several clients at once is
        // refused.
        if (!monitor || clients.size() > 1) {
            write_error(out, ERR_ILLEGAL_MONITOR);
            return -1;
        }
    }
    std::unique_lock<std::mutex> lock(monitor->mutex);
    Monitor& m = *monitor;
    m.last_use = Timestamp::now();
    // One class per monitor: fast wins over norm, norm over slow.
    std::uint32_t classes = request & ~(0x10u | 0x20000u | monitor_flags::stay);
    if (classes & monitor_flags::fast) classes &= ~std::uint32_t(monitor_flags::norm | monitor_flags::slow);
    else if (classes & monitor_flags::norm) classes &= ~std::uint32_t(monitor_flags::slow);
    if (classes) m.flags |= static_cast<std::int32_t>(classes);
    // Once a monitor has stay set, later calls leave its mode, callback and rate alone. Otherwise
    // the first non-zero mode holds until the monitor is stopped, and a new callback is taken only
    // when none is set; passing null removes the present one.
    if (!m.stay) {
        if ((request & monitor_flags::stay) && m.latest) {
            lock.unlock();
            write_error(out, ERR_SERVICE_IN_USE);
            return -1;
        }
        if (m.mode == 0) m.mode = flags & monitor_flags::link_modes;
        if (callback == keep_callback()) {
        } else if (callback == nullptr) {
            m.callback = nullptr;
            m.user_data = nullptr;
        } else if (!m.callback) {
            m.callback = callback;
            m.user_data = user_data;
        }
        if (rate != m.rate) {
            m.rate = rate;
            m.relink = 1;
        }
    }
    // First use, or first use after sleeping. The first flag makes flags non-zero, so the next
    // fast pass picks the monitor up even when no class was asked for. Until a value arrives the
    // caller sees ERR_NO_DATA and a return of -1.
    if (!m.latest) {
        m.stay = (request & monitor_flags::stay) != 0;
        m.latest = std::make_unique<EqData>();
        m.latest->error(ERR_NO_DATA, get_error_string(ERR_NO_DATA));
        m.rate = rate;
        m.flags |= monitor_flags::first;
        m.relink = 1;
    }
    if (!m.request) m.request = std::make_unique<EqData>();
    *m.request = *in;
    for (auto& ch : m.channels) {
        if (!ch.value) {
            ch.value = std::make_unique<EqData>();
            ch.value->error(ERR_NO_DATA, get_error_string(ERR_NO_DATA));
            ch.description.reset();
        }
    }
    if (m.channels.size() == 1) {
        if (m.channels[0].value) {
            if (!kosp_conv(&m, out)) *out = *m.channels[0].value;
            // ERR_NO_DATA only means that no value has come yet; any other error asks the next
            // pass to link again.
            if (out->error() != 0 && out->error() != ERR_NO_DATA) m.relink = 1;
        }
    } else if (m.latest) {
        *out = *m.latest;
    }
    lock.unlock();
    return out->error() != 0 ? -1 : 0;
}

int Resolver::clear_monitor(EqAdr* a, EqData* result, int keep)
{
    if (bad_monitor_address(*a)) {
        write_error(result, ERR_ILLEGAL_MONITOR);
        return -1;
    }
    MonitorPtr monitor = cached_monitor(*a);
    if (!monitor) {
        // An address object that never resolved anything clears nothing.
        if (a->cached_monitor() == nullptr && a->cached_generation() == 0) return 0;
        EqData scratch;
        EqData& value = result ? *result : scratch;
        value.error(0);
        SyncClientList clients;
        const int ok = get_service(*a, value, monitor, clients, EXISTING);
        if (!ok || !monitor || clients.size() > 1) {
            write_error(result, ERR_ILLEGAL_MONITOR);
            return -1;
        }
    }
    a->clear_cached_monitor();
    std::unique_lock<std::mutex> lock(monitor->mutex);
    Monitor& m = *monitor;
    // A negative keep clears even a monitor with stay set; zero or more refuses it.
    if (keep >= 0 && m.stay) {
        lock.unlock();
        write_error(result, ERR_SERVICE_IN_USE);
        return -1;
    }
    m.callback = nullptr;
    m.user_data = nullptr;
    // A monitor already asleep has neither flags nor latest, so there is nothing to disconnect.
    // stay is dropped so that the next get_monitor can set the monitor up afresh.
    if (m.flags || m.latest) {
        m.stay = false;
        stop_monitor(monitor, lock);
    }
    return 0;
}

}  // namespace varim
