// Many callers on several server connections at once, some servers silent:
// every call returns within its bound, no answer belongs to another call,
// and monitors and values come and go while connection threads work.
// Callers of one connection take turns in the order they came.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "tests/transport/transport_support.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/monitor.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace varim::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr int callers = 16;
constexpr auto run_time = 2s;
constexpr auto call_timeout = 300ms;
constexpr auto grace = 100ms;
constexpr auto ready = 200ms;
// A call, its single repeat aside, never takes longer than this: in line,
// then waiting for the thread, then for the reply.
constexpr auto bound = call_timeout + ready + call_timeout + grace;
// How long the silent servers keep a request: far beyond any bound, so a
// call or an end that waited for them would show.
constexpr auto silence = 60s;

std::shared_ptr<Monitor> monitor_of(const EqAdr& address, const std::shared_ptr<SyncClient>& client, int flags)
{
    auto monitor = make_monitor();
    monitor->address = address;
    monitor->flags = flags;
    monitor->request = std::make_unique<EqData>();
    monitor->request->set(flags);
    Channel channel;
    channel.client = client;
    channel.value = std::make_unique<EqData>();
    monitor->channels.push_back(std::move(channel));
    return monitor;
}

// A connection to one message-queue test server whose calls have all the
// time a busy machine may need.
std::shared_ptr<SyncClient> client_of(ZmqTestServer& server, const char* name)
{
    SyncClient::Timing timing;
    timing.call_timeout = generous;
    timing.ready_wait = generous;
    ENSinfo info;
    info.server = name;
    info.host = "127.0.0.1";
    info.server_level = ServerLevel::location;
    info.protocol = VARIMZMQ;
    info.zmq_port = server.port();
    info.zmq_port_async = server.port();
    return std::make_shared<SyncClient>(std::make_shared<KospTimeouts>(), nullptr, info, timing);
}

struct Server {
    std::string facility;
    std::shared_ptr<SyncClient> client;
    bool stores = false;  // answers a get with the value last set for the address
};

}  // namespace

TEST(SyncClientStress, ManyCallersSeveralServersSomeSilent)
{
    VARIM_REQUIRE_RPCBIND();
    ZmqTestServer zmq_fast(ZmqServerMode::store);
    ZmqTestServer zmq_silent(ZmqServerMode::delay);
    zmq_silent.set_delay(silence);
    RpcTestServer rpc_fast;
    RpcServerOptions slow;
    slow.delay_ms = static_cast<int>(std::chrono::milliseconds(silence).count());
    RpcTestServer rpc_silent(slow);
    ASSERT_TRUE(rpc_fast.running()) << rpc_fast.error();
    ASSERT_TRUE(rpc_silent.running()) << rpc_silent.error();

    SyncClient::Timing timing;
    timing.call_timeout = call_timeout;
    timing.reply_grace = grace;
    timing.ready_wait = ready;
    const auto timeouts = std::make_shared<KospTimeouts>();
    const auto make = [&](Protocol protocol, unsigned long program, std::uint16_t port) {
        ENSinfo info;
        info.server = "STRESS" + std::to_string(program + port) + "._SVR";
        info.host = "127.0.0.1";
        info.server_level = ServerLevel::location;
        info.protocol = protocol;
        info.rpc_number = program;
        info.zmq_port = port;
        info.zmq_port_async = port;
        return std::make_shared<SyncClient>(timeouts, nullptr, info, timing);
    };
    std::vector<Server> servers{
        {"ZMQ.FAST", make(VARIMZMQ, 0, zmq_fast.port()), true},
        {"ZMQ.SILENT", make(VARIMZMQ, 0, zmq_silent.port()), false},
        {"RPC.FAST", make(VARIM, rpc_fast.program(), 0), true},
        {"RPC.SILENT", make(VARIM, rpc_silent.program(), 0), false},
    };

    std::atomic<long long> longest_ms{0};
    std::atomic<int> answered{0};
    std::atomic<int> timed_out{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failures_mutex);
        if (failures.size() < 20) failures.push_back(what);
    };

    const auto end = steady::now() + run_time;
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            // What this caller last wrote to its own address of each server.
            std::vector<int> written(servers.size(), -1);
            for (int i = 0; steady::now() < end; ++i) {
                const std::size_t s = random() % servers.size();
                Server& server = servers[s];
                EqAdr address(server.facility + "/DEV/T" + std::to_string(t) + "/VALUE");
                // A fresh monitor now and then: the old one may be dropped
                // while a connection thread still works with it.
                auto monitor = monitor_of(address, server.client, (random() % 2) != 0 ? monitor_flags::fast : 0);
                EqData in, out;
                const int value = t * 100000 + i;
                in.set(value);
                const int op = static_cast<int>(random() % 6);
                const auto start = steady::now();
                int result = 0;
                switch (op) {
                    case 0:
                    case 1:
                        result = server.client->set(address, in, out, monitor, 0);
                        if (result == 1 && out.error() == 0) written[s] = value;
                        break;
                    case 2:
                        result = server.client->get(address, in, out, monitor, 0);
                        // Only this caller writes this address: a stored
                        // value must be the one it wrote last.
                        if (result == 1 && out.error() == 0 && server.stores && written[s] >= 0 &&
                            out.get_value<int>() != written[s])
                            fail(address.show_adr() + ": got " + std::to_string(out.get_value<int>()) +
                                 ", wrote " + std::to_string(written[s]));
                        break;
                    case 3: {
                        EqAdr listing(server.facility + "/DEV/*/*");
                        result = server.client->names(listing, out);
                        if (result == 1 && out.error() == 0 && out.type() != DATA_A_USTR)
                            fail(listing.show_adr() + ": names answered type " + std::to_string(out.type()));
                        break;
                    }
                    case 4:
                        result = server.client->refresh(address, monitor, 0);
                        break;
                    default: {
                        EqData none;
                        result = server.client->get_option(address, none, out, 12, monitor.get(), 0);
                        break;
                    }
                }
                const long long took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
                long long previous = longest_ms.load();
                while (took > previous && !longest_ms.compare_exchange_weak(previous, took)) {
                }
                if (result == 1) ++answered;
                if (op != 4 && op != 5 && result == -1 && out.error() == ERR_CONNECTION_TIMEOUT) ++timed_out;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_LT(longest_ms.load(), never_ends(bound).count());
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(timed_out.load(), 0);

    // Connections end while their threads may still work for callers that
    // gave up, without waiting for the silent servers.
    const auto start = steady::now();
    servers.clear();
    EXPECT_LT(since(start), never_ends(2 * call_timeout));
}

namespace {

// The kernel's id of the calling thread.
pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread sleeps in a futex wait, as a caller in line does.
bool sleeps_on_futex(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(file >> number) && number == SYS_futex;
}

// Polls until `ready` holds, for at most the generous bound.
template <typename Ready>
bool wait_for(Ready ready)
{
    const auto end = steady::now() + generous;
    while (!ready()) {
        if (steady::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// Callers of one connection take their turns in the order they came. The
// server holds the first call of a round until the others have lined up
// behind it, each asleep in line before the next one comes; then it must
// see them in that order. Every round lines them up in another order, so
// that no fixed order (by thread, by address) passes for the right one.
// Then many callers in a loop on one healthy but slow server: every call
// is served with its own reply, none is left behind.
TEST(SyncClientStress, ManyCallersOnOneServerTakeTurnsInOrder)
{
    ZmqTestServer server(ZmqServerMode::store);
    auto client = client_of(server, "LINE._SVR");

    std::mutex gate_mutex;
    std::condition_variable gate_moved;
    bool gate_open = true;
    std::vector<int> served;  // the callers' values in the order the server saw them
    server.set_request_observer([&](const ZmqRequestRecord& request) {
        std::unique_lock<std::mutex> lock(gate_mutex);
        served.push_back(request.value.get_value<int>());
        gate_moved.notify_all();
        gate_moved.wait(lock, [&] { return gate_open; });
    });

    struct Caller {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> calling{false};
        int result = 0;
        int value = -1;
        int error = -1;
    };
    constexpr int in_line = 16;
    constexpr int rounds = 3;
    std::mt19937 random(67);
    std::vector<int> order(in_line);
    std::iota(order.begin(), order.end(), 0);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::shuffle(order.begin(), order.end(), random);
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            gate_open = false;
            served.clear();
        }
        std::vector<Caller> callers_of_round(in_line);
        std::vector<std::thread> threads;
        bool lined_up = true;
        for (int position = 0; position < in_line && lined_up; ++position) {
            const int k = order[static_cast<std::size_t>(position)];
            Caller& caller = callers_of_round[static_cast<std::size_t>(k)];
            threads.emplace_back([&client, &caller, k] {
                EqAdr address("LINE/DEV/T" + std::to_string(k) + "/VALUE");
                auto monitor = monitor_of(address, client, 0);
                EqData in, out;
                in.set(k);
                caller.tid = thread_id();
                caller.calling = true;
                caller.result = client->set(address, in, out, monitor, 0);
                caller.value = out.get_int(0);
                caller.error = out.error();
            });
            if (position == 0) {
                // Its call is held at the server.
                std::unique_lock<std::mutex> lock(gate_mutex);
                lined_up = gate_moved.wait_for(lock, generous, [&] { return served.size() == 1; });
            } else {
                lined_up = wait_for([&] { return caller.calling.load() && sleeps_on_futex(caller.tid.load()); });
            }
        }
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            gate_open = true;
        }
        gate_moved.notify_all();
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(lined_up) << "a caller did not line up";
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            EXPECT_EQ(served, order);
        }
        for (int k = 0; k < in_line; ++k) {
            const Caller& c = callers_of_round[static_cast<std::size_t>(k)];
            EXPECT_EQ(c.result, 1) << "T" << k;
            EXPECT_EQ(c.error, 0) << "T" << k;
            EXPECT_EQ(c.value, k) << "T" << k;
        }
    }
    server.set_request_observer(nullptr);

    constexpr int threads_count = 128;
    constexpr int calls_each = 4;
    server.set_mode(ZmqServerMode::delay);
    server.set_delay(4ms);
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> answered{0};
    std::atomic<int> ready_threads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            EqAdr address("LINE/DEV/T" + std::to_string(t) + "/VALUE");
            auto monitor = monitor_of(address, client, 0);
            ++ready_threads;
            while (ready_threads.load() < threads_count) std::this_thread::yield();
            for (int i = 0; i < calls_each; ++i) {
                EqData in, out;
                const int sent = t * 100 + i;
                in.set(sent);
                const int result = client->set(address, in, out, monitor, 0);
                if (result == 1 && out.error() == 0 && out.get_int(0) == sent) {
                    ++answered;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back(address.show_adr() + " call " + std::to_string(i) + ": result " +
                                   std::to_string(result) + ", error " + std::to_string(out.error()) + ", value " +
                                   std::to_string(out.get_int(0)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_EQ(answered.load(), threads_count * calls_each);
}

// Callers on one fast server: the connection's thread posts each next
// caller's command as the call before it ends, often before that caller
// wakes. Each call still gets its own answer, and none is lost or waits
// out a time-out (a caller whose wake-up was lost sleeps in line until
// its call time-out, 30 s, then finds its answer).
TEST(SyncClientStress, FastCallsHandedOnBeforeTheirCallersWake)
{
    constexpr int threads_count = 8;
    constexpr int calls_each = 400;
    ZmqTestServer server(ZmqServerMode::store);
    auto client = client_of(server, "FAST._SVR");

    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            EqAdr address("FAST/DEV/T" + std::to_string(t) + "/VALUE");
            auto monitor = monitor_of(address, client, 0);
            EqData in, out;
            for (int i = 0; i < calls_each; ++i) {
                const int sent = t * 100000 + i;
                in.set(sent);
                const auto start = steady::now();
                const int result = client->set(address, in, out, monitor, 0);
                const bool waited_out = steady::now() - start >= generous;
                if (result != 1 || out.error() != 0 || out.get_int(0) != sent || waited_out) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back(address.show_adr() + " call " + std::to_string(i) + ": result " +
                                       std::to_string(result) + ", error " + std::to_string(out.error()) +
                                       ", value " + std::to_string(out.get_int(0)) +
                                       (waited_out ? ", waited out the call time-out" : ""));
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " callers failed, first: " << failures.front();
}
