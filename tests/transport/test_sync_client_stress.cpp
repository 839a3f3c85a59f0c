// Many callers on several server connections at once, some servers silent:
// every call returns within its bound, no answer belongs to another call,
// and monitors and values come and go while connection threads work.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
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
// A call, its single repeat aside, never takes longer than this (plus
// slack for a loaded machine under the sanitizers).
constexpr auto bound = ready + call_timeout + grace;
constexpr auto slack = 700ms;

std::shared_ptr<Monitor> monitor_of(const EqAdr& address, const std::shared_ptr<SyncClient>& client, int flags)
{
    auto monitor = std::make_shared<Monitor>();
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

// A connection to one message-queue test server, with the default timing.
std::shared_ptr<SyncClient> client_of(ZmqTestServer& server, const char* name)
{
    ENSinfo info;
    info.server = name;
    info.host = "127.0.0.1";
    info.server_level = ServerLevel::location;
    info.protocol = VARIMZMQ;
    info.zmq_port = server.port();
    info.zmq_port_async = server.port();
    return std::make_shared<SyncClient>(std::make_shared<KospTimeouts>(), nullptr, info);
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
    zmq_silent.set_delay(3000ms);
    RpcTestServer rpc_fast;
    RpcServerOptions slow;
    slow.delay_ms = 1000;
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
    EXPECT_LT(longest_ms.load(), std::chrono::duration_cast<std::chrono::milliseconds>(bound + slack).count());
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(timed_out.load(), 0);

    // Connections end while their threads may still work for callers that
    // gave up.
    const auto start = steady::now();
    servers.clear();
    EXPECT_LT(steady::now() - start, 3s);
}

// Many callers in a loop on one healthy but slow server: each gets its turn
// in the order it came, so no call waits long enough in line to be taken
// for a server time-out, and the slowest calls wait about as long as the
// others.
TEST(SyncClientStress, ManyCallersOnOneServerTakeTurnsInOrder)
{
    constexpr int threads_count = 128;
    constexpr int calls_each = 4;
    ZmqTestServer server(ZmqServerMode::delay);
    server.set_delay(4ms);
    auto client = client_of(server, "LINE._SVR");

    std::mutex mutex;
    std::vector<double> waits_ms;
    std::vector<std::string> failures;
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
                in.set(i);
                const auto start = steady::now();
                const int result = client->set(address, in, out, monitor, 0);
                const double took = std::chrono::duration<double, std::milli>(steady::now() - start).count();
                std::lock_guard<std::mutex> lock(mutex);
                waits_ms.push_back(took);
                if (result != 1 || out.error() != 0)
                    failures.push_back(address.show_adr() + ": error " + std::to_string(out.error()) + " after " +
                                       std::to_string(took) + " ms");
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    ASSERT_EQ(waits_ms.size(), static_cast<std::size_t>(threads_count * calls_each));
    std::sort(waits_ms.begin(), waits_ms.end());
    double mean = 0;
    for (double w : waits_ms) mean += w;
    mean /= static_cast<double>(waits_ms.size());
    const double p99 = waits_ms[waits_ms.size() * 99 / 100];
    EXPECT_LT(p99, 3 * mean) << "mean " << mean << " ms, p99 " << p99 << " ms, longest " << waits_ms.back()
                             << " ms";
}

// Callers on one fast server: the connection's thread posts each next
// caller's command as the call before it ends, often before that caller
// wakes. Each call still gets its own answer, and none is lost or waits
// out a time-out (a caller whose wake-up was lost sleeps in line until
// its call time-out, then finds its answer).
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
                const bool waited_out = steady::now() - start >= SyncClient::Timing{}.call_timeout;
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
