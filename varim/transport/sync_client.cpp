#include "varim/transport/sync_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tovik/string_utils.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/values/eq_errors.h"
#include "varim/values/interrupt.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

using steady = std::chrono::steady_clock;

long system_seconds() { return static_cast<long>(std::time(nullptr)); }

// Waits a little for `done` before the caller goes to sleep: a hand-over
// answered within the spin costs no sleep and no wake-up. The first rounds
// only pause; later ones yield, so that on a machine with every core busy
// the thread being waited for gets the processor.
template <typename Done>
bool spin_until(Done done, std::chrono::microseconds budget = SyncClient::spin_budget)
{
    for (int i = 0; i < 64; ++i) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    const auto end = steady::now() + budget;
    do {
        if (done()) return true;
        std::this_thread::yield();
    } while (steady::now() < end);
    return done();
}

// Sleeps while `word` holds `expected`, at most `timeout`; returns on a
// wake-up, a change of the word, the time-out or a signal alike, so the
// caller checks the word again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout)
{
    if (timeout.count() <= 0) return;
    const timespec relative{static_cast<time_t>(timeout.count() / 1000000000),
                            static_cast<long>(timeout.count() % 1000000000)};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr,
              0);
}

// Wakes one sleeper on `word`. The word need not be alive: the kernel only
// looks the address up, and every sleeper on it checks its own condition.
void futex_wake(std::atomic<std::uint32_t>* word)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Takes a mutex that its holder is about to release: a lock taken while
// the holder still finishes a few instructions would otherwise sleep and
// need a wake-up.
void lock_soon(std::unique_lock<std::mutex>& lock)
{
    for (int i = 0; i < 128; ++i) {
        if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

// The same for a new lock.
std::unique_lock<std::mutex> locked_soon(std::mutex& mutex)
{
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    lock_soon(lock);
    return lock;
}

bool carries_reply(SyncClient::Command command)
{
    return command == SyncClient::Command::GET || command == SyncClient::Command::SET ||
           command == SyncClient::Command::NAMES;
}

}  // namespace

int get_endian() { return 0; }

SyncClient::SyncClient(std::shared_ptr<KospTimeouts> kosp_timeouts, eq_ens* name_service, const ENSinfo& info)
    : SyncClient(std::move(kosp_timeouts), name_service, info, Timing{})
{
}

SyncClient::SyncClient(std::shared_ptr<KospTimeouts> kosp_timeouts, eq_ens* name_service, const ENSinfo& info,
                       Timing t)
    : reply(std::make_unique<EqData>()),
      timeouts(std::move(kosp_timeouts)),
      ens(name_service),
      call_timeout_ms(t.call_timeout.count()),
      timing(t),
      clock_(&system_seconds),
      alive_(std::make_shared<std::atomic<bool>>(true))
{
    config(info);

    std::unique_lock<std::mutex> lock(command_mutex);
    pending = true;
    thread = std::thread(&SyncClient::server_thread, this, alive_);
    command_done.wait(lock, [this] { return idle.load(); });
}

SyncClient::~SyncClient()
{
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
        // The thread dropped the last reference to a monitor whose channel
        // held the last reference to this connection (a monitor not made by
        // make_monitor: those end on the reaper). Close the records here;
        // the thread sees the cleared mark and returns without touching
        // anything of this object.
        alive_->store(false);
        clear_conn();
        thread.detach();
        return;
    }
    end_thread();
    if (thread.joinable()) thread.join();
}

void SyncClient::execute_exit() { end_thread(); }

void SyncClient::end_thread()
{
    ending.store(true);
    std::unique_lock<std::mutex> lock(command_mutex);
    if (exit_taken || !thread.joinable()) return;
    // A command whose caller gave up may still run: let it finish.
    command_done.wait(lock, [this] { return idle.load(); });
    command = Command::EXIT;
    request_address = nullptr;
    request_input = nullptr;
    pending = true;
    command_posted.notify_one();
    command_done.wait(lock, [this] { return !pending; });
}

// ---------------------------------------------------------------------------
// Turns and hand-over
// ---------------------------------------------------------------------------

SyncClient::Turn::Turn(SyncClient& client, steady::time_point deadline, const Request* request, PostedCall* call)
    : client_(client)
{
    InLine me;
    me.request = request;
    me.call = call;
    if (call != nullptr) call->turn = this;
    {
        const auto lock = locked_soon(client_.caller_mutex);
        if (!client_.caller_busy) {
            client_.caller_busy = true;
            owns_ = true;
            return;
        }
        if (client_.line_tail != nullptr) client_.line_tail->next = &me;
        else client_.line_head = &me;
        client_.line_tail = &me;
    }
    for (;;) {
        std::uint32_t state = me.state.load(std::memory_order_acquire);
        if (state == InLine::given || state == InLine::posted) break;
        // No spin: the thread needs no one awake to go on to this call.
        if (state != InLine::asleep &&
            !me.state.compare_exchange_strong(state, InLine::asleep, std::memory_order_acq_rel))
            continue;  // given or posted meanwhile
        const auto now = steady::now();
        if (now < deadline) {
            auto wait = deadline - now;
            if (has_interrupt_check()) wait = std::min<steady::duration>(wait, interrupt_poll);
            futex_wait(me.state, InLine::asleep, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
            if (me.state.load(std::memory_order_acquire) != InLine::asleep) continue;
            if (steady::now() < deadline && !call_interrupted()) continue;
        }
        // Out of time, or interrupted: leave the line unless the turn came
        // meanwhile. Those behind keep their places.
        std::lock_guard<std::mutex> lock(client_.caller_mutex);
        state = me.state.load(std::memory_order_acquire);
        if (state == InLine::given || state == InLine::posted) break;
        InLine* before = nullptr;
        for (InLine* p = client_.line_head; p != &me; p = p->next) before = p;
        if (before != nullptr) before->next = me.next;
        else client_.line_head = me.next;
        if (client_.line_tail == &me) client_.line_tail = before;
        return;
    }
    // Handed on with caller_busy still set. A turn that came with the
    // request posted was marked by the thread.
    if (!posted_) owns_ = true;
}

SyncClient::Turn::~Turn()
{
    if (!owns_) return;
    std::atomic<std::uint32_t>* word = nullptr;
    {
        const auto lock = locked_soon(client_.caller_mutex);
        word = client_.pass_turn();
    }
    // Outside the mutex, so that the waiter wakes to a free one. The waiter
    // may already be gone: a wake of a word no one waits on does nothing.
    if (word != nullptr) futex_wake(word);
}

std::atomic<std::uint32_t>* SyncClient::pass_turn(PostedCall* call_ended)
{
    InLine* next = line_head;
    if (next == nullptr) {
        caller_busy = false;
        return nullptr;
    }
    line_head = next->next;
    if (line_head == nullptr) line_tail = nullptr;
    if (call_ended != nullptr && next->request != nullptr) {
        // The thread is about to be idle: the next command goes in at once.
        post(*next->request, *next->call);
        next->call->turn->given_posted();
        if (next->state.exchange(InLine::posted, std::memory_order_acq_rel) == InLine::asleep)
            call_ended->wake_next = &next->state;
        return nullptr;
    }
    const std::uint32_t was = next->state.exchange(InLine::given, std::memory_order_acq_rel);
    return was == InLine::asleep ? &next->state : nullptr;
}

steady::time_point SyncClient::line_deadline() const
{
    return steady::now() + std::chrono::milliseconds(call_timeout_ms.load());
}

void SyncClient::post(const Request& request, PostedCall& call)
{
    call.out = carries_reply(request.command) ? request.out : nullptr;
    call.writes = request.command == Command::SET;
    call.posted = steady::now();
    current_call = &call;
    command = request.command;
    request_address = request.address;
    request_input = request.input;
    request_monitor = request.monitor;
    request_channel = request.channel;
    reply_type = (request.command == Command::GET && request.out != nullptr) ? request.out->type() : 0;
    pending = true;
    command_posted.notify_one();
}

int SyncClient::execute(const Request& request, PostedCall& call, steady::time_point ready_deadline)
{
    {
        // The thread holds the mutex a moment longer after handing on the turn.
        auto lock = locked_soon(command_mutex);
        if (!idle && !exit_taken) {
            // The thread is usually just finishing the previous caller's command.
            lock.unlock();
            spin_until([this] { return idle.load(std::memory_order_acquire); });
            lock_soon(lock);
        }
        if (!varim::wait_until_interruptible(command_done, lock, ready_deadline,
                                             [this] { return idle || exit_taken; }) ||
            exit_taken)
            return -1;
        post(request, call);
    }
    return await(call);
}

int SyncClient::await(PostedCall& call)
{
    const auto done = [&call] { return call.progress.load(std::memory_order_acquire) == PostedCall::done; };
    // Once done, the thread no longer touches the call: no lock needed.
    const auto finish = [&call] {
        if (call.wake_next != nullptr) futex_wake(call.wake_next);
        return call.result;
    };
    // A fast server answers before the caller would have gone to sleep; a
    // caller of a connection whose calls take longer than the spin sleeps
    // at once instead of burning a core for nothing. The thread wakes it
    // as the answer comes in, so that the caller's wake-up overlaps the
    // reading of the answer rather than following it.
    if (quick_calls[call.writes ? 1 : 0].worth_spinning() && spin_until(done)) return finish();
    // One fixed deadline: wake-ups do not extend it. An interrupted call
    // ends like one that timed out.
    const auto deadline = call.posted + std::chrono::milliseconds(call_timeout_ms.load()) + timing.reply_grace;
    bool spun_for_arrival = false;
    for (;;) {
        std::uint32_t state = call.progress.load(std::memory_order_acquire);
        if (state == PostedCall::done) return finish();
        if (state == PostedCall::arriving && !spun_for_arrival) {
            // The thread is reading the answer: a short spin rather than
            // a second sleep.
            spun_for_arrival = true;
            if (spin_until(done)) return finish();
            continue;
        }
        caller_cpu.store(::sched_getcpu(), std::memory_order_relaxed);
        if (state != PostedCall::asleep &&
            !call.progress.compare_exchange_strong(state, PostedCall::asleep, std::memory_order_acq_rel))
            continue;  // arriving or done meanwhile
        const auto now = steady::now();
        if (now >= deadline) break;
        auto wait = deadline - now;
        if (has_interrupt_check()) wait = std::min<steady::duration>(wait, interrupt_poll);
        futex_wait(call.progress, PostedCall::asleep, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
        if (call.progress.load(std::memory_order_acquire) == PostedCall::asleep && call_interrupted()) break;
    }
    std::shared_ptr<Monitor> withdrawn;  // released after the lock
    auto lock = locked_soon(command_mutex);
    if (done()) {
        lock.unlock();
        return finish();
    }
    current_call = nullptr;  // a result that comes later is dropped
    pending = false;
    if (command != Command::NONE) {
        // The thread has not taken the command: withdraw it, so nothing
        // the caller is about to free stays posted.
        command = Command::NONE;
        request_address = nullptr;
        request_input = nullptr;
        withdrawn = std::move(request_monitor);
    }
    return -1;
}

void SyncClient::answer_arriving()
{
    answer_arrived.store(steady::now(), std::memory_order_relaxed);
    // A caller woken now spins until the thread has read the answer: worth
    // it only while that took well within the spin of late, and only for a
    // caller that slept on another processor. One that slept on this one
    // would wake here, and its spin would hold up the very reading it
    // waits for; it is woken when the call ends.
    if (!quick_tails.worth_spinning() || caller_cpu.load(std::memory_order_relaxed) == ::sched_getcpu()) return;
    std::atomic<std::uint32_t>* word = nullptr;
    {
        const auto lock = locked_soon(command_mutex);
        if (current_call == nullptr) return;
        if (current_call->progress.exchange(PostedCall::arriving, std::memory_order_acq_rel) == PostedCall::asleep)
            word = &current_call->progress;
    }
    // As in deliver: the caller may be gone by now, which does no harm.
    if (word != nullptr) futex_wake(word);
}

int SyncClient::call(Command cmd, EqAdr& address, const EqData* in, EqData* out, std::shared_ptr<Monitor> monitor,
                     int channel)
{
    const bool repeatable = cmd != Command::DISCONNECT;
    const Request request{cmd, &address, in, out, std::move(monitor), channel};
    PostedCall posted;
    posted.final = !repeatable;
    // Time in line behind callers whose commands are served is bounded by
    // the caller's own call time-out; the ready wait bounds only the wait
    // for a thread still busy with a command whose caller gave up.
    Turn turn(*this, line_deadline(), &request, &posted);
    int r = 0;
    // A posted call's turn may be handed on before this caller wakes.
    if (turn.posted()) r = await(posted);
    else if (turn.owns()) r = execute(request, posted, steady::now() + timing.ready_wait);
    else return -1;
    if (r == -2 && repeatable) {
        // The repeat after an alias error keeps the turn.
        posted.final = true;
        posted.result = 0;
        posted.progress.store(PostedCall::working, std::memory_order_relaxed);
        r = execute(request, posted, steady::now() + timing.ready_wait);
    }
    return r;
}

namespace {

// The common ending of get, set and names.
int finish_call(int r, EqData& out)
{
    switch (r) {
        case 1:
            return 1;
        case -1:
            out.error(ERR_CONNECTION_TIMEOUT, get_error_string(ERR_CONNECTION_TIMEOUT));
            return -1;
        default:  // 0 failed, -2 a second alias error
            return -1;
    }
}

}  // namespace

int SyncClient::get(EqAdr& address, EqData& in, EqData& out, std::shared_ptr<Monitor> monitor, int channel)
{
    return finish_call(call(Command::GET, address, &in, &out, std::move(monitor), channel), out);
}

int SyncClient::set(EqAdr& address, EqData& in, EqData& out, std::shared_ptr<Monitor> monitor, int channel)
{
    out.init();
    return finish_call(call(Command::SET, address, &in, &out, std::move(monitor), channel), out);
}

int SyncClient::names(EqAdr& address, EqData& out)
{
    out.init();
    return finish_call(call(Command::NAMES, address, nullptr, &out, nullptr, 0), out);
}

int SyncClient::refresh(EqAdr& address, std::shared_ptr<Monitor> monitor, int channel)
{
    return call(Command::REFRESH, address, nullptr, nullptr, std::move(monitor), channel) == 1 ? 1 : -1;
}

int SyncClient::disconnect(EqAdr& address, std::shared_ptr<Monitor> monitor, int channel)
{
    return call(Command::DISCONNECT, address, nullptr, nullptr, std::move(monitor), channel);
}

// ---------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------

void SyncClient::deliver(int r)
{
    std::atomic<std::uint32_t>* caller = nullptr;
    std::atomic<std::uint32_t>* next = nullptr;
    {
        const auto lock = locked_soon(command_mutex);
        pending = false;
        if (PostedCall* call = current_call) {
            current_call = nullptr;
            // Short: the thread's work on it (not counting how soon anyone
            // woke) well within the spin, so that spinning saves more than
            // the processor time it burns.
            const auto now = steady::now();
            quick_calls[call->writes ? 1 : 0].note(now - command_taken <= spin_budget / 2);
            const auto arrived = answer_arrived.load(std::memory_order_relaxed);
            if (arrived >= command_taken) quick_tails.note(now - arrived <= spin_budget / 2);
            call->result = r < 0 ? -2 : r;
            if (call->out != nullptr) {
                // The caller takes the received value without a copy; the
                // connection keeps the caller's former storage, already
                // mapped, for the next reply. A caller's value over lent
                // storage gets a copy.
                if (!call->out->swap_storage(*reply)) call->out->copy_from(reply.get());
                reply->init();
            }
            // A call that ended for good hands the turn on now, with the
            // next caller's command when it left one.
            if (call->final || r >= 0) {
                const auto line = locked_soon(caller_mutex);
                next = pass_turn(call);
                call->turn->handed_on();
            }
            if (call->progress.exchange(PostedCall::done, std::memory_order_acq_rel) == PostedCall::asleep)
                caller = &call->progress;
        }
        command_done.notify_all();
    }
    // Outside the mutex, so that the woken find it free. Either may be gone
    // by now: a wake of a word no one waits on does nothing.
    if (caller != nullptr) futex_wake(caller);
    if (next != nullptr) futex_wake(next);
}

SyncClient::Command SyncClient::sync(EqAdr& address, EqData& input, std::shared_ptr<Monitor>& monitor, int& channel)
{
    auto lock = locked_soon(command_mutex);
    // The next caller's command may already be posted: the thread goes on
    // without a pause.
    if (!pending || command == Command::NONE) {
        // A poster that waits for the thread (constructor, or a caller
        // behind a command whose caller gave up) is woken by this.
        pending = false;
        idle = true;
        command_done.notify_all();
        // A caller that calls again at once finds the thread still awake,
        // as long as callers of late did call again within the spin. A
        // caller that slept for its answer was woken as it came in, so its
        // next call, too, comes soon after the thread went idle.
        const auto idle_since = steady::now();
        lock.unlock();
        if (quick_posts.worth_spinning())
            spin_until([this] { return pending.load(std::memory_order_acquire); });
        lock_soon(lock);
        command_posted.wait(lock, [this] { return pending && command != Command::NONE; });
        idle = false;
        if (current_call != nullptr) quick_posts.note(current_call->posted - idle_since <= spin_budget / 2);
    }

    if (request_address != nullptr) {
        // Own copies: the caller may give up and free its values while the
        // thread still works.
        address = *request_address;
        if (request_input != nullptr) input = *request_input;
        else input.init();
        monitor = std::move(request_monitor);
        channel = request_channel;
        request_address = nullptr;
        request_input = nullptr;
        reply->init();
        if (reply_type != 0) reply->set_type(reply_type);
    }
    const Command taken = command;
    command = Command::NONE;
    command_taken = steady::now();
    if (taken == Command::EXIT) {
        exit_taken = true;
        pending = false;
        command_done.notify_all();
    }
    return taken;
}

void SyncClient::server_thread(std::shared_ptr<std::atomic<bool>> alive)
{
    set_thread_name("clnt_dev");
    block_unhandled_signals();
    // A monitor this thread lets go of last may end another connection, and
    // wait for its thread, which may at the same moment be ending this one.
    const MonitorEndsElsewhere monitors_end_elsewhere;
    // A caller asleep for a second-protocol answer wakes as it comes in.
    kosp_arrival_notice(&SyncClient::on_answer_arriving, this);
    struct Untell {
        ~Untell() { kosp_arrival_notice(nullptr, nullptr); }
    } untell;

    EqAdr address;
    EqData input;
    std::shared_ptr<Monitor> monitor;
    int channel = 0;
    for (;;) {
        const Command cmd = sync(address, input, monitor, channel);
        if (cmd == Command::EXIT) {
            clear_conn();
            return;
        }
        deliver(run_command(cmd, address, input, monitor, channel));
        monitor.reset();
        if (!alive->load()) return;
    }
}

int SyncClient::run_command(Command cmd, EqAdr& address, EqData& input, const std::shared_ptr<Monitor>& monitor,
                            int channel)
{
    EqData& out = *reply;
    const auto start = std::chrono::system_clock::now();
    int r = 0;
    try {
        switch (cmd) {
            case Command::GET:
                r = proc_get(address, input, out, monitor.get(), channel);
                break;
            case Command::SET:
                r = proc_set(address, input, out, monitor.get(), channel);
                break;
            case Command::NAMES:
                r = proc_names(address, out);
                break;
            case Command::REFRESH:
                r = proc_refresh(address, out, monitor.get(), channel);
                break;
            case Command::DISCONNECT:
                proc_disconnect(address, nullptr, monitor.get(), channel);
                return 0;
            default:
                return 0;
        }
    } catch (const std::exception& e) {
        // The protocol calls report their failures in the reply; whatever
        // escapes them still must not end the thread.
        out.error(ERR_SYSTEM_ERROR, e.what());
        return 0;
    } catch (...) {
        out.error(ERR_SYSTEM_ERROR, get_error_string(ERR_SYSTEM_ERROR));
        return 0;
    }
    if (r >= 1) {
        const std::chrono::duration<float> elapsed = std::chrono::system_clock::now() - start;
        last_call_time.store(elapsed.count());
        r = 1;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Configuration and queries
// ---------------------------------------------------------------------------

int SyncClient::config(const ENSinfo& info)
{
    Protocol p = info.protocol;
    server_name = info.server;
    host = info.host;
    server_level = info.server_level;
    alias_mode = static_cast<std::int32_t>((info.ens_status >> 31) & 1u);
    alias_location.clear();
    alias_name.clear();
    if (!info.facility.empty() && !info.device.empty() && !info.location.empty() && info.location != "null" &&
        std::strchr(info.location.c_str(), '*') == nullptr) {
        lookup_address.set_facility(info.facility);
        lookup_address.set_device(info.device);
        lookup_address.set_location(info.location);
    }
    if (alias_mode != 0 && info.location != "null") {
        alias_location = info.location;
        alias_name = info.channel;
        alias_mode = 2;
    }
    if (p != VARIM && p != VARIMZMQ) {
        protocol.store(p);
        return -1;
    }
    // A server listed for RPC that also offers a message-queue port is
    // always reached over the message queue.
    if (p == VARIM && info.zmq_port != 0) p = VARIMZMQ;
    protocol.store(p);

    if (connections.empty()) connections.push_back(std::make_unique<ServerConnection>());
    ServerConnection& record = *connections.front();
    if (p == VARIMZMQ) {
        if (record.rpc_client != nullptr) rpc_destroy(record);
        create_zmq_client(record, host, info.zmq_port, info.zmq_port_async);
    } else {
        if (record.rpc_client != nullptr) rpc_destroy(record);
        delete_zmq_client(record);
        record.rpc_program = info.rpc_number;
        record.rpc_current_version = 0;
    }
    return 0;
}

std::string SyncClient::get_server_name()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return server_name;
}

bool SyncClient::is_associated_with(const ENSinfo& info)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    if ((info.ens_status >> 31) & 1u) return false;  // alias entries are never shared
    // Compare after the same mapping that config applies.
    Protocol p = info.protocol;
    if (p == VARIM && info.zmq_port != 0) p = VARIMZMQ;
    if (p != protocol.load()) return false;
    if (!tovik::equals_nocase(info.server, server_name)) return false;
    switch (p) {
        case VARIMZMQ:
            if (!server_name.empty()) return true;
            return !connections.empty() && connections.front() != nullptr &&
                   connections.front()->zmq_request_port == info.zmq_port &&
                   tovik::equals_nocase(host, info.host);
        case VARIM:
            return !connections.empty() && connections.front() != nullptr &&
                   connections.front()->rpc_program == info.rpc_number;
        default:
            return true;
    }
}

AsyncReceiver* SyncClient::get_async_receiver()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return async_receiver;
}

void SyncClient::set_async_receiver(AsyncReceiver* receiver)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    if (async_receiver == nullptr) async_receiver = receiver;
}

ZmqConnectionInfo SyncClient::get_zmq_connection_info()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    if (connections.empty() || connections.front() == nullptr)
        throw ErrorCode("No ZeroMQ connection", ERR_NO_CONNECTION);
    if (protocol.load() != VARIMZMQ) throw ErrorCode("Not a ZeroMQ connection", ERR_ILLEGAL_PROTOCOL);
    ZmqConnectionInfo info;
    info.host = host;
    info.alias_name = alias_name;
    info.subscription_port = connections.front()->zmq_subscription_port;
    info.request_port = connections.front()->zmq_request_port;
    info.is_alias = alias_mode != 0;
    return info;
}

int SyncClient::print()
{
    // Everything printed is read under the state mutex; the turn only keeps
    // the line from overlapping a call, and is not waited for without end.
    const Turn turn(*this, line_deadline());
    std::lock_guard<std::mutex> lock(state_mutex);
    const Protocol p = protocol.load();
    for (const auto& record : connections) {
        if (record == nullptr) continue;
        unsigned number = 0;
        if (p == VARIMZMQ) number = record->zmq_request_port;
        else if (p == VARIM) number = static_cast<unsigned>(record->rpc_program & 0xFFFFFFFFu);
        std::printf("<%s> [%s] %s,  %s,  %s,  %u,  %s,  %f sec.\n", ens != nullptr ? "log" : "phy",
                    alias_mode != 0 ? "alias" : "svr", server_name.c_str(), host.c_str(), to_string(p).c_str(),
                    number, to_string(record->state).c_str(), static_cast<double>(last_call_time.load()));
    }
    return 1;
}

}  // namespace varim
