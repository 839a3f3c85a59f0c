#pragma once

// The client library's connection to one server. Every request to the
// server runs on the connection's own thread "clnt_dev": a caller hands one
// command at a time to that thread and waits for it within a bounded time,
// so that a server that hangs blocks only its own thread, never a caller
// beyond the call time-out and a grace second.
//
// One SyncClient serves every monitor of its server; the resolver shares it
// through shared pointers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varim/naming/ens_info.h"
#include "varim/naming/monitor.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/async_receiver.h"
#include "varim/transport/recent_waits.h"
#include "varim/transport/server_connection.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"

#include "varim/naming/eq_ens.h"

namespace varim {

class AsyncReceiver;

// The number that selects an option of get_option and set_option.
using EqOption = std::uint32_t;

class SyncClient {
public:
    enum class Command : std::int32_t {
        NONE = 0,
        GET = 1,
        SET = 2,
        NAMES = 3,
        REFRESH = 4,
        DISCONNECT = 5,
        EXIT = 6,
    };

    // How long callers wait. The defaults are the library's; the call
    // time-out can later be changed with option 31.
    struct Timing {
        // For the thread to finish an earlier command whose caller gave up
        // (the wait in line for the turn is bounded by the call time-out).
        std::chrono::milliseconds ready_wait{2000};
        // Added to the call time-out for the reply.
        std::chrono::milliseconds reply_grace{1000};
        std::chrono::milliseconds call_timeout{3500};
    };

    // The source of "now" in seconds since 1970 for the connection state
    // machine; time(nullptr) unless replaced (tests).
    using Clock = long (*)();

    // Takes the server from a name-service record and starts the thread.
    // `ens` is null for a server given by host in the address: such a
    // server is never looked up again. Throws std::system_error when the
    // thread cannot be started.
    SyncClient(std::shared_ptr<KospTimeouts> timeouts, eq_ens* ens, const ENSinfo& info);
    SyncClient(std::shared_ptr<KospTimeouts> timeouts, eq_ens* ens, const ENSinfo& info, Timing timing);
    ~SyncClient();

    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;

    // Posts the exit command and waits until the thread has taken it,
    // without joining.
    void execute_exit();

    // The calls. Each returns 1 when the thread completed the call (the
    // reply, with or without an error, is in `out`), else -1; when no
    // answer came in time `out` carries error 117. A caller waits in line
    // behind earlier callers at most its call time-out, then at most the
    // ready wait for a thread still busy with a command whose caller gave
    // up, then at most the call time-out and the grace for the reply (twice
    // for the single repeat after an alias error). The thread holds the monitor while it works,
    // and works on its own copies of the address and the input, so the
    // caller may drop them as soon as the call returns, answered or not.
    int get(EqAdr& address, EqData& in, EqData& out, std::shared_ptr<Monitor> monitor, int channel);
    // A negative channel asks a failed remote-procedure-call connection to
    // retry at once, and uses channel 0.
    int set(EqAdr& address, EqData& in, EqData& out, std::shared_ptr<Monitor> monitor, int channel);
    int names(EqAdr& address, EqData& out);
    // Writes the new value into the channel's value buffer.
    int refresh(EqAdr& address, std::shared_ptr<Monitor> monitor, int channel);
    // Closes the channel's connection unless the monitor is still refreshed.
    int disconnect(EqAdr& address, std::shared_ptr<Monitor> monitor, int channel);

    // Server-level options; run on the caller's thread. Results: 1 done,
    // 0 error (in `out`). An option call waits for its turn behind the
    // connection's other callers at most the call time-out (then error 117).
    int get_option(EqAdr& address, EqData& in, EqData& out, EqOption option, Monitor* monitor, int channel);
    int set_option(EqAdr& address, EqData& in, EqData& out, EqOption option, Monitor* monitor, int channel);

    Protocol get_protocol() const noexcept { return protocol.load(); }
    std::string get_server_name();
    // Whether this connection serves the server of the record.
    bool is_associated_with(const ENSinfo& info);
    AsyncReceiver* get_async_receiver();
    // Stores the receiver only when none is stored yet.
    void set_async_receiver(AsyncReceiver* receiver);
    // Throws ErrorCode 116 without a record, 105 for another protocol.
    ZmqConnectionInfo get_zmq_connection_info();
    // One line per connection record to standard output; returns 1.
    int print();

    // For the second protocol's event handler, on the kosp cycle thread
    // inside a link's callback: closes the link of record `index` (without
    // the bridge mutex) and makes the record DISCONNECTED. 0 when closed,
    // 1 for -1 or a missing record.
    int close_con(int index);

    void set_clock(Clock clock) noexcept { clock_.store(clock); }
    // The call time-out of later calls, without option 31's floor (tests
    // connect with a long one, then shorten it).
    void set_call_timeout(std::chrono::milliseconds timeout) noexcept { call_timeout_ms.store(timeout.count()); }

    // How long a caller spins for its answer (and the connection's thread
    // for the next command) before it sleeps.
    static constexpr std::chrono::microseconds spin_budget{200};

private:
    class Turn;
    struct Request;
    struct PostedCall;

    // The thread and the hand-over.
    void server_thread(std::shared_ptr<std::atomic<bool>> alive);
    void deliver(int result);
    Command sync(EqAdr& address, EqData& input, std::shared_ptr<Monitor>& monitor, int& channel);
    void post(const Request& request, PostedCall& call);
    int await(PostedCall& call);
    // The thread has the current call's answer coming in: its caller, if
    // asleep, wakes now and spins for the rest.
    void answer_arriving();
    static void on_answer_arriving(void* client) { static_cast<SyncClient*>(client)->answer_arriving(); }
    int execute(const Request& request, PostedCall& call, std::chrono::steady_clock::time_point ready_deadline);
    int call(Command command, EqAdr& address, const EqData* in, EqData* out, std::shared_ptr<Monitor> monitor,
             int channel);
    int run_command(Command command, EqAdr& address, EqData& input, const std::shared_ptr<Monitor>& monitor,
                    int channel);
    void end_thread();
    int config(const ENSinfo& info);

    // Connection records.
    int find_entry(const EqAdr& address);
    ServerConnection* record_of_channel(const EqAdr& address, Monitor* monitor, int channel);
    int connect(EqAdr& address, EqData& out, Monitor* monitor, Channel* channel, ServerConnection* record,
                long* now, int immediate);
    int resolve_address(EqAdr& address, ServerConnection& record);
    void set_state(ServerConnection* record, ConnectionState state, long now);
    int check_alias(EqAdr& address, EqData& out);
    int replace_alias(EqAdr& address);

    // Protocol calls: 1 done, 0 failed, -1 repeat after an alias error.
    int proc_get(EqAdr& address, EqData& input, EqData& output, Monitor* monitor, int channel);
    int proc_set(EqAdr& address, EqData& input, EqData& output, Monitor* monitor, int channel);
    int proc_names(EqAdr& address, EqData& output);
    int proc_refresh(EqAdr& address, EqData& request, Monitor* monitor, int channel);
    int proc_disconnect(const EqAdr& address, EqData*, Monitor* monitor, int channel);
    // The state change and result of a finished remote procedure call.
    int rpc_outcome(ServerConnection& record, int status, EqData& output, long now);
    // Marks a new look-up and reports a repeat for error 1008 of an alias.
    bool alias_repeat(ServerConnection& record, const EqData& reply_value);

    void create_zmq_client(ServerConnection& record, const std::string& host, std::uint16_t request_port,
                           std::uint16_t subscription_port);
    void connect_zmq(ServerConnection& record);
    void disconnect_zmq(ServerConnection& record);
    void delete_zmq_client(ServerConnection& record);
    int zmq_call(ServerConnection& record, EqAdr& address, EqData& input, EqData& output,
                 ZmqTransactionType type);
    void close_record(ServerConnection& record, Protocol protocol);
    void clear_conn();

    long now_seconds() const { return clock_.load()(); }
    int read_get_timeout() const;
    int read_set_timeout() const;
    int read_max_timeout() const;

    // A caller's turn: one public call at a time, its repeat included.
    // Callers get their turns first come, first served, and sleep in line
    // on a word of their own. A caller in line leaves its command there:
    // when the call before it ends for good, the connection's thread hands
    // it the turn and posts that command itself, under command_mutex, and
    // goes on to run it at once. So no caller has to wake up between two
    // calls: the caller whose call ended wakes the one whose call started
    // (its duty is set in its PostedCall), and that one wakes while its own
    // call runs. A caller without a command in line (an option call, or
    // one whose turn comes from a caller that gave up) is given the turn
    // and posts for itself. A caller that has waited in line for its call
    // time-out gives up.
    struct InLine {
        enum : std::uint32_t { waiting = 0, asleep = 1, given = 2, posted = 3 };
        std::atomic<std::uint32_t> state{waiting};
        InLine* next = nullptr;             // under caller_mutex
        const Request* request = nullptr;   // the command the thread may post for this caller
        PostedCall* call = nullptr;
    };
    class Turn {
    public:
        // With a request, the turn may come with that request posted.
        Turn(SyncClient& client, std::chrono::steady_clock::time_point deadline, const Request* request = nullptr,
             PostedCall* call = nullptr);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        bool owns() const noexcept { return owns_; }
        // The thread posted the request when it handed over the turn.
        bool posted() const noexcept { return posted_; }
        // The connection's thread handed the turn on when the call ended.
        void handed_on() noexcept { owns_ = false; }
        // The connection's thread gave the turn with the request posted;
        // from here the thread alone may hand it on, even before the
        // caller wakes.
        void given_posted() noexcept
        {
            owns_ = true;
            posted_ = true;
        }

    private:
        SyncClient& client_;
        bool owns_ = false;
        bool posted_ = false;
    };
    // Under caller_mutex (and command_mutex when `call_ended` is given):
    // gives the turn to the next in line, posting its command when it left
    // one and a call just ended, or frees the turn. Returns the word to wake
    // (outside the mutexes) of a caller that sleeps and must post itself.
    std::atomic<std::uint32_t>* pass_turn(PostedCall* call_ended = nullptr);
    // A public call's command.
    struct Request {
        Command command = Command::NONE;
        EqAdr* address = nullptr;
        const EqData* input = nullptr;
        EqData* out = nullptr;
        std::shared_ptr<Monitor> monitor;
        int channel = 0;
    };
    // A caller's posted command, on the caller's stack. The thread writes
    // the outcome into it under command_mutex while the caller still waits;
    // a caller that gives up takes it back first.
    struct PostedCall {
        // How far the call is, and the word its caller sleeps on: woken by
        // the thread when the answer starts to come in, and when the call
        // ends.
        enum : std::uint32_t { working = 0, asleep = 1, arriving = 2, done = 3 };
        EqData* out = nullptr;  // takes the reply
        Turn* turn = nullptr;
        bool writes = false;  // a SET: its waits are recorded apart
        bool final = false;  // no repeat follows, whatever the result
        std::chrono::steady_clock::time_point posted;
        int result = 0;
        // The next caller, whose command the thread posted as this call
        // ended while that caller slept: this caller wakes it.
        std::atomic<std::uint32_t>* wake_next = nullptr;
        std::atomic<std::uint32_t> progress{working};
    };
    // When a caller who starts waiting now gives up its place in line.
    std::chrono::steady_clock::time_point line_deadline() const;

    std::thread thread;
    std::mutex caller_mutex;  // guards the turn and the line
    bool caller_busy = false;
    InLine* line_head = nullptr;
    InLine* line_tail = nullptr;
    std::mutex command_mutex;  // guards the hand-over below
    std::condition_variable command_posted;
    std::condition_variable command_done;
    // Both written under command_mutex; also read without it by the short
    // spins of the hand-over, which check again under the mutex.
    std::atomic<bool> idle{false};
    std::atomic<bool> pending{false};
    // Written under command_mutex by the thread: how long its work on each
    // call took (callers read it to choose between spin and sleep), and how
    // soon the next command came after it went idle. Reads and writes
    // apart: a write that a server saves before it answers may take longer
    // than the spin while reads do not.
    detail::RecentWaits quick_calls[2];
    detail::RecentWaits quick_posts;
    std::chrono::steady_clock::time_point command_taken;  // when the thread took the command
    // When the answer of the thread's current call came in (told by the
    // thread itself, or by the second protocol's receiving thread), and
    // (thread only) whether reading it from there took well within the spin.
    std::atomic<std::chrono::steady_clock::time_point> answer_arrived{};
    detail::RecentWaits quick_tails;
    std::atomic<int> caller_cpu{-1};  // the processor the last caller to sleep for its answer slept on
    bool exit_taken = false;  // the thread has taken the exit command
    // Set when the connection ends: a look-up still waiting for the
    // directory gives up, so the end waits for no directory.
    std::atomic<bool> ending{false};
    Command command = Command::NONE;
    PostedCall* current_call = nullptr;     // the caller waiting for the command, if still waiting
    EqAdr* request_address = nullptr;       // borrowed until the thread takes the command
    const EqData* request_input = nullptr;  // borrowed until the thread takes the command
    std::unique_ptr<EqData> reply;          // the thread writes every reply here
    std::shared_ptr<Monitor> request_monitor;
    std::int32_t request_channel = 0;
    std::int32_t reply_type = 0;

    std::mutex state_mutex;  // configuration, record list, states and marks
    std::atomic<Protocol> protocol{INVALID};
    std::string server_name;
    std::string host;
    ServerLevel server_level = ServerLevel::invalid;
    std::int32_t alias_mode = 0;  // 0 none, 1 alias without location pattern, 2 with one
    std::string alias_location;
    std::string alias_name;
    // The name the server was last found by, to look it up again for a
    // call whose address has a wildcard location.
    EqAdr lookup_address;
    std::vector<std::unique_ptr<ServerConnection>> connections;
    std::shared_ptr<KospTimeouts> timeouts;
    eq_ens* ens = nullptr;
    AsyncReceiver* async_receiver = nullptr;  // not owned
    // Read by the thread, written by set_option on a caller's thread.
    std::atomic<std::int64_t> call_timeout_ms{3500};
    std::atomic<float> last_call_time{0.0f};  // seconds

    const Timing timing;
    std::atomic<Clock> clock_;
    // Cleared when the object is destroyed on its own thread (the thread
    // dropped the last reference to a monitor that held this connection).
    std::shared_ptr<std::atomic<bool>> alive_;
};

// Byte order of the connections' data: always 0.
int get_endian();

}  // namespace varim
