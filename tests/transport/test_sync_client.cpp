// The server connection and its thread: configuration from a name-service
// record, sharing, the listing line, and get, set and names through the
// connection thread against the ONC RPC and message-queue test servers,
// with the single repeat after an alias error and the caller's time-outs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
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
#include "varim/values/interrupt.h"

using namespace varim;
using namespace varim::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t alias_bit = 0x80000000u;

ENSinfo rpc_info(unsigned long program, const std::string& server = "RPC.TEST._SVR")
{
    return server_info(VARIM, program, server);
}

ENSinfo zmq_info(std::uint16_t port, const std::string& server = "ZMQ.TEST._SVR")
{
    ENSinfo info = rpc_info(0, server);
    info.facility = "TEST.ZMQ";
    info.protocol = VARIMZMQ;
    info.zmq_port = port;
    info.zmq_port_async = static_cast<std::uint16_t>(port + 1);
    return info;
}

ENSinfo alias_of(ENSinfo info, const std::string& location, const std::string& target)
{
    info.ens_status |= alias_bit;
    info.location = location;
    info.channel = target;
    return info;
}

SyncClient::Timing timing(std::chrono::milliseconds call, std::chrono::milliseconds grace = 100ms,
                          std::chrono::milliseconds ready = generous)
{
    SyncClient::Timing t;
    t.call_timeout = call;
    t.reply_grace = grace;
    t.ready_wait = ready;
    return t;
}

// Unless a test is about a time-out, its calls have all the time a busy
// machine may need.
std::shared_ptr<SyncClient> make_client(const ENSinfo& info, SyncClient::Timing timing = ::timing(generous))
{
    return std::make_shared<SyncClient>(std::make_shared<KospTimeouts>(), nullptr, info, timing);
}

// Sets the call time-out of the connection's calls (option 31).
void set_call_timeout(SyncClient& client, EqAdr& address, Monitor* monitor, std::chrono::seconds timeout)
{
    EqData in, out;
    in.set(static_cast<int>(timeout.count()), 0, 0, 0);
    ASSERT_EQ(client.set_option(address, in, out, 31, monitor, 0), 1) << out.get_string();
}

int option_int(SyncClient& client, EqAdr& address, EqOption option, Monitor* monitor = nullptr)
{
    EqData in, out;
    client.get_option(address, in, out, option, monitor, 0);
    return out.get_value<int>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Records, configuration and sharing (no server needed)
// ---------------------------------------------------------------------------

TEST(SyncClientRecords, ConnectionStateTexts)
{
    EXPECT_EQ(to_string(ConnectionState::CONNECTED), "CONNECTED");
    EXPECT_EQ(to_string(ConnectionState::DISCONNECTED), "DISCONNECTED");
    EXPECT_EQ(to_string(ConnectionState::FAILED), "FAILED");
    EXPECT_EQ(to_string(ConnectionState::OFFLINE), "OFFLINE");
    EXPECT_EQ(to_string(static_cast<ConnectionState>(7)), "UNKNOWN (7)");
    EXPECT_EQ(to_string(static_cast<ConnectionState>(-1)), "UNKNOWN (-1)");
}

TEST(SyncClientRecords, RpcServerWithMessageQueuePortIsReachedOverTheQueue)
{
    ENSinfo info = rpc_info(610000002);
    info.zmq_port = 50002;
    info.zmq_port_async = 50003;
    auto client = make_client(info);
    EXPECT_EQ(client->get_protocol(), VARIMZMQ);
    const ZmqConnectionInfo zmq = client->get_zmq_connection_info();
    EXPECT_EQ(zmq.host, "127.0.0.1");
    EXPECT_EQ(zmq.request_port, 50002);
    EXPECT_EQ(zmq.subscription_port, 50003);
    EXPECT_FALSE(zmq.is_alias);

    // The very record it was made from is associated with it, so such
    // servers are shared.
    EXPECT_TRUE(client->is_associated_with(info));
    info.zmq_port = 0;  // the same server listed for RPC only is another one
    EXPECT_FALSE(client->is_associated_with(info));
}

TEST(SyncClientRecords, AliasEntriesKeepTheirTarget)
{
    struct Case {
        const char* location;
        bool has_target;
    } cases[] = {{"null", false}, {"LOCALIAS", true}};
    for (const auto& c : cases) {
        auto client = make_client(alias_of(zmq_info(5555), c.location, "TARGET"));
        const ZmqConnectionInfo zmq = client->get_zmq_connection_info();
        EXPECT_TRUE(zmq.is_alias) << c.location;
        EXPECT_EQ(zmq.alias_name, c.has_target ? "TARGET" : "") << c.location;
    }
}

TEST(SyncClientRecords, ZmqConnectionInfoOfAnRpcServerIsRefused)
{
    auto client = make_client(rpc_info(610000001));
    try {
        client->get_zmq_connection_info();
        FAIL() << "no exception";
    } catch (const ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), ERR_ILLEGAL_PROTOCOL);
        EXPECT_STREQ(e.what(), "Not a ZeroMQ connection");
    }
}

TEST(SyncClientRecords, AssociationFollowsServerNameAndProgram)
{
    auto rpc = make_client(rpc_info(610000001, "RPC1._SVR"));
    EXPECT_TRUE(rpc->is_associated_with(rpc_info(610000001, "rpc1._svr")));
    EXPECT_FALSE(rpc->is_associated_with(rpc_info(610000009, "RPC1._SVR")));
    EXPECT_FALSE(rpc->is_associated_with(rpc_info(610000001, "RPC2._SVR")));
    EXPECT_FALSE(rpc->is_associated_with(alias_of(rpc_info(610000001, "RPC1._SVR"), "LOCA", "LOC")));

    // A message-queue server without a name is told by host and port.
    auto zmq = make_client(zmq_info(6000, ""));
    ENSinfo same = zmq_info(6000, "");
    same.host = "127.0.0.1";
    EXPECT_TRUE(zmq->is_associated_with(same));
    EXPECT_FALSE(zmq->is_associated_with(zmq_info(6001, "")));
}

TEST(SyncClientRecords, PrintWritesOneLinePerRecord)
{
    auto client = make_client(rpc_info(0x12345678, "RPC1._SVR"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->print(), 1);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "<phy> [svr] RPC1._SVR,  127.0.0.1,  VARIM,  305419896,  DISCONNECTED,  0.000000 sec.\n");
}

TEST(SyncClientRecords, EndedThreadAnswersNoMore)
{
    // A caller that waited for the ended thread would wait 30 s.
    auto client = make_client(rpc_info(610000001));
    client->execute_exit();
    EqAdr address("TEST.RPC/DEV/LOC/VALUE");
    EqData in, out;
    const auto start = steady::now();
    EXPECT_EQ(client->get(address, in, out, nullptr, 0), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    EXPECT_LT(since(start), 10s);
    client.reset();  // the destructor does not wait for the ended thread again
}

// ---------------------------------------------------------------------------
// ONC RPC
// ---------------------------------------------------------------------------

TEST(SyncClientRpc, GetSetAndNamesRoundTrip)
{
    VARIM_REQUIRE_RPCBIND();
    RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    auto client = make_client(rpc_info(server.program()));
    EqAdr address("TEST.RPC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.RPC/DEV/LOC/VALUE", client);

    EqData in, out;
    in.set(42);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), 1);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.get_value<int>(), 42);

    EqData empty;
    out.set(7.5);  // a stale output is replaced
    EXPECT_EQ(client->get(address, empty, out, monitor, 0), 1);
    EXPECT_EQ(out.type(), DATA_INT);
    EXPECT_EQ(out.get_value<int>(), 42);

    EqAdr listing("TEST.RPC/DEV/LOC/*");
    EXPECT_EQ(client->names(listing, out), 1);
    ASSERT_EQ(out.type(), DATA_A_USTR);
    ASSERT_EQ(out.length(), 3);
    EXPECT_EQ(out.get_universal_string(1).string, "BETA");

    EXPECT_EQ(option_int(*client, address, 12, monitor.get()), static_cast<int>(ConnectionState::CONNECTED));
    EXPECT_EQ(option_int(*client, address, 24), static_cast<int>(server.program()));
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].procedure, 2);
    EXPECT_EQ(calls[1].procedure, 1);
    EXPECT_EQ(calls[2].procedure, 3);
    EXPECT_EQ(calls[0].property, "VALUE");
}

TEST(SyncClientRpc, AliasErrorRepeatsTheCallOnce)
{
    VARIM_REQUIRE_RPCBIND();
    struct Case {
        bool alias;
        std::size_t calls;
        int result;
    } cases[] = {{true, 2, -1}, {false, 1, 1}};
    for (const auto& c : cases) {
        RpcServerOptions options;
        options.reply_error = ERR_ALIAS_DISABLED;
        RpcTestServer server(options);
        ASSERT_TRUE(server.running()) << server.error();
        ENSinfo info = rpc_info(server.program());
        if (c.alias) info = alias_of(info, "LOCALIAS", "TARGET");
        auto client = make_client(info);
        EqAdr address("TEST.RPC/DEV/LOCALIAS/VALUE");
        auto monitor = monitor_of("TEST.RPC/DEV/LOCALIAS/VALUE", client);
        EqData in, out;
        in.set(1);
        EXPECT_EQ(client->get(address, in, out, monitor, 0), c.result) << c.alias;
        EXPECT_EQ(out.error(), ERR_ALIAS_DISABLED) << c.alias;  // the repeat's reply, not 117
        const auto calls = server.calls();
        ASSERT_EQ(calls.size(), c.calls) << c.alias;
        for (const auto& call : calls) EXPECT_EQ(call.location, c.alias ? "@TARGET" : "LOCALIAS");
    }
}

// The turn covers a call and its repeat: a caller waiting in line gets it
// only after the repeat, even though the first attempt's reply already came.
TEST(SyncClientRpc, CallerInLineWaitsForTheRepeat)
{
    VARIM_REQUIRE_RPCBIND();
    RpcServerOptions options;
    options.reply_error = ERR_ALIAS_DISABLED;
    RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    auto client = make_client(alias_of(rpc_info(server.program()), "LOCALIAS", "TARGET"));
    constexpr int reads = 60;
    const auto reader = [&client](const char* name) {
        return [&client, name] {
            EqAdr address(name);
            auto monitor = monitor_of(name, client);
            EqData in, out;
            for (int i = 0; i < reads; ++i) EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
        };
    };
    std::thread first(reader("TEST.RPC/DEV/LOCALIAS/FIRST"));
    std::thread second(reader("TEST.RPC/DEV/LOCALIAS/SECOND"));
    first.join();
    second.join();
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 4u * reads);
    for (std::size_t i = 0; i < calls.size(); i += 2) ASSERT_EQ(calls[i].property, calls[i + 1].property) << i;
}

TEST(SyncClientRpc, TimedOutCallFailsTheConnection)
{
    VARIM_REQUIRE_RPCBIND();
    RpcServerOptions options;
    options.delay_ms = 600;
    RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    // Only the call's own 300 ms can run out: the caller waits as long as
    // connecting and the thread take on a busy machine.
    auto client = make_client(rpc_info(server.program()), timing(300ms, generous));
    EqAdr address("TEST.RPC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.RPC/DEV/LOC/VALUE", client);
    EqData in, out;
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_RPC_ERROR);
    EXPECT_EQ(out.xerror(), 5);  // RPC_TIMEDOUT
    EXPECT_EQ(out.get_string_view(), std::string(clnt_sperrno(RPC_TIMEDOUT)).substr(0, 63));
    EXPECT_EQ(option_int(*client, address, 12, monitor.get()), static_cast<int>(ConnectionState::FAILED));
}

TEST(SyncClientRpc, LateReplyNeverReachesTheNextCaller)
{
    VARIM_REQUIRE_RPCBIND();
    RpcServerOptions options;
    options.delay_ms = 500;
    RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    // A names call tries twice, 2 x 300 ms, longer than 300 ms + 100 ms.
    // The next caller waits for the thread as long as it takes.
    auto client = make_client(rpc_info(server.program()), timing(300ms, 100ms, generous));
    EqAdr listing("TEST.RPC/DEV/LOC/*");
    EqData out;
    auto start = steady::now();
    EXPECT_EQ(client->names(listing, out), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    EXPECT_GE(since(start), 400ms);
    EXPECT_LT(since(start), never_ends(400ms));

    // The next call waits for the thread to end the late one and gets its
    // own reply: the late call's second time-out (status 5) failed the
    // connection, so the get is refused within the retry delay.
    EqAdr address("TEST.RPC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.RPC/DEV/LOC/VALUE", client);
    EqData in;
    in.set(5);
    start = steady::now();
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    EXPECT_LT(since(start), never_ends(300ms));
    EXPECT_EQ(out.error(), ERR_UNAVAILABLE_SERVER);
    EXPECT_EQ(out.get_string_view(), get_error_string(ERR_UNAVAILABLE_SERVER));
    EXPECT_EQ(option_int(*client, address, 12, monitor.get()), static_cast<int>(ConnectionState::FAILED));
    for (const auto& call : server.calls()) EXPECT_EQ(call.procedure, 3);
}

// A names call keeps the thread busy for two time-outs of the server's
// silence, its caller gives up after one; the next caller waits in line for
// `wait` and gives up too, well before the thread is free, so that its call
// never reaches the server. Had it waited until the thread was free, it
// would have found the connection failed by the late call.
void expect_next_caller_gives_up(int delay_ms, SyncClient::Timing timing, std::chrono::milliseconds wait,
                                 bool refresh_too)
{
    RpcServerOptions options;
    options.delay_ms = delay_ms;
    RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    auto client = make_client(rpc_info(server.program()), timing);
    EqAdr listing("TEST.RPC/DEV/LOC/*");
    EqData out;
    EXPECT_EQ(client->names(listing, out), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);

    EqAdr address("TEST.RPC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.RPC/DEV/LOC/VALUE", client);
    EqData in;
    const auto start = steady::now();
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    EXPECT_GE(since(start), wait);
    EXPECT_LT(since(start), never_ends(wait));
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT) << out.get_string();
    if (refresh_too) {
        EXPECT_EQ(client->refresh(address, monitor, 0), -1);
    }
    for (const auto& call : server.calls()) EXPECT_EQ(call.procedure, 3);
}

TEST(SyncClientRpc, BusyThreadMakesTheNextCallerGiveUp)
{
    VARIM_REQUIRE_RPCBIND();
    // Two 600 ms time-outs; the first caller gives up after 700 ms, the
    // next ones after 150 ms each in line.
    expect_next_caller_gives_up(2000, timing(600ms, 100ms, 150ms), 150ms, true);
}

// The default wait in line, 2 s: two 6 s time-outs keep the thread busy
// until 12 s, the first caller gives up at 7 s, the next one at 9 s.
TEST(SyncClientRpc, DefaultWaitInLineEndsBeforeTheBusyThreadIsFree)
{
    VARIM_REQUIRE_RPCBIND();
    SyncClient::Timing defaults;
    defaults.call_timeout = 6000ms;
    expect_next_caller_gives_up(30000, defaults, 2000ms, false);
}

// ---------------------------------------------------------------------------
// Message queue
// ---------------------------------------------------------------------------

TEST(SyncClientZmq, GetSetAndNamesRoundTrip)
{
    ZmqTestServer server;
    auto client = make_client(zmq_info(server.port()));
    EqAdr address("TEST.ZMQ/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.ZMQ/DEV/LOC/VALUE", client);

    EqData in, out;
    for (int i = 0; i < 100; ++i) in.set(0.25f * static_cast<float>(i), i);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), 1);
    EXPECT_EQ(out, in);
    EqData empty;
    EXPECT_EQ(client->get(address, empty, out, monitor, 0), 1);
    EXPECT_EQ(out, in);

    EqAdr listing("TEST.ZMQ/DEV/*/*");
    EXPECT_EQ(client->names(listing, out), 1);
    ASSERT_EQ(out.type(), DATA_A_USTR);
    EXPECT_EQ(out.get_universal_string(0).string, "LOCATION_A");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header.type, ZmqTransactionType::set);
    EXPECT_EQ(requests[0].header.server, "ZMQ.TEST._SVR");
    EXPECT_EQ(requests[1].header.type, ZmqTransactionType::get);
    EXPECT_EQ(requests[2].header.type, ZmqTransactionType::names);
    EXPECT_EQ(option_int(*client, address, 12, monitor.get()), static_cast<int>(ConnectionState::CONNECTED));
}

TEST(SyncClientZmq, AliasErrorRepeatsTheCallOnce)
{
    ZmqTestServer server(ZmqServerMode::error_1008);
    auto client = make_client(alias_of(zmq_info(server.port()), "LOCALIAS", "TARGET"));
    EqAdr address("TEST.ZMQ/DEV/LOCALIAS/VALUE");
    auto monitor = monitor_of("TEST.ZMQ/DEV/LOCALIAS/VALUE", client);
    EqData in, out;
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_ALIAS_DISABLED);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.header.address, "TEST.ZMQ/DEV/@TARGET/VALUE");
}

TEST(SyncClientZmq, WrongRecipientDropsTheConnection)
{
    ZmqTestServer server(ZmqServerMode::error_1016);
    auto client = make_client(zmq_info(server.port()));
    EqAdr address("TEST.ZMQ/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.ZMQ/DEV/LOC/VALUE", client);
    EqData in, out;
    in.set(3);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_WRONG_RECIPIENT);
    EXPECT_EQ(out.get_string_view(), get_error_string(ERR_WRONG_RECIPIENT));
    EXPECT_EQ(option_int(*client, address, 12, monitor.get()), static_cast<int>(ConnectionState::DISCONNECTED));

    server.set_mode(ZmqServerMode::store);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), 1);
    EXPECT_EQ(out.get_value<int>(), 3);
}

TEST(SyncClientZmq, SilentServerGivesTimeoutWithinTheCallTime)
{
    ZmqTestServer server(ZmqServerMode::delay);
    server.set_delay(1000ms);
    auto client = make_client(zmq_info(server.port()), timing(300ms));
    EqAdr address("TEST.ZMQ/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.ZMQ/DEV/LOC/VALUE", client);
    EqData in, out;
    in.set(9);
    const auto start = steady::now();
    EXPECT_EQ(client->set(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    EXPECT_GE(since(start), 300ms);
    EXPECT_LT(since(start), never_ends(400ms));

    // The abandoned request goes with its socket; the next call connects
    // afresh (once the one-threaded server has finished the first).
    server.set_mode(ZmqServerMode::store);
    EXPECT_TRUE(server.wait_for_requests(1));
    set_call_timeout(*client, address, monitor.get(), 30s);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), 1);
    EXPECT_EQ(out.get_value<int>(), 9);
}

TEST(SyncClientZmq, CallTimeoutOptionReachesTheQueueClient)
{
    ZmqTestServer server(ZmqServerMode::delay);
    server.set_delay(800ms);
    auto client = make_client(zmq_info(server.port()), timing(300ms));
    EqAdr address("TEST.ZMQ/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.ZMQ/DEV/LOC/VALUE", client);
    EqData in, out;
    in.set(4);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);

    set_call_timeout(*client, address, monitor.get(), 30s);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), 1);
    EXPECT_EQ(out.get_value<int>(), 4);
}

// A host name longer than a name can be (253 characters) is refused at
// once, over either protocol, instead of costing every call its time-out
// (30 s here).
TEST(SyncClientRecords, OverlongHostIsRefusedAtOnce)
{
    const std::string host = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                             "." + std::string(80, 'd');
    ASSERT_GT(host.size(), 253u);
    for (ENSinfo info : {zmq_info(5555), rpc_info(610000099)}) {
        info.host = host;
        auto client = make_client(info);
        EqAdr address("TEST.ZMQ/DEV/LOC/VALUE");
        auto monitor = monitor_of("TEST.ZMQ/DEV/LOC/VALUE", client);
        EqData in, out;
        const auto start = steady::now();
        EXPECT_EQ(client->get(address, in, out, monitor, 0), -1) << to_string(info.protocol);
        EXPECT_LT(since(start), 10s) << to_string(info.protocol);
        EXPECT_NE(out.error(), 0);
        EXPECT_NE(out.error(), ERR_CONNECTION_TIMEOUT) << to_string(info.protocol);
    }
}

// ---------------------------------------------------------------------------
// Replies handed to the caller
// ---------------------------------------------------------------------------

namespace {

EqData float_wave(int count, float scale)
{
    EqData value;
    for (int i = count - 1; i >= 0; --i) value.set(scale * static_cast<float>(i), i);
    return value;
}

::testing::AssertionResult same_floats(const EqData& got, const EqData& want)
{
    if (got.type() != DATA_A_FLOAT || got.length() != want.length())
        return ::testing::AssertionFailure() << "type " << got.type() << ", length " << got.length();
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(want.length());
    if (std::memcmp(got.get_float_array(), want.get_float_array(), bytes) != 0)
        return ::testing::AssertionFailure() << "other elements";
    return ::testing::AssertionSuccess();
}

// The connection hands its received value over instead of copying it, and
// takes the caller's old storage for the next reply: a reply the caller
// keeps stays whole while later, different replies arrive through the same
// connection, also when the caller's value comes back for another read.
void expect_kept_reply_independent(const std::shared_ptr<SyncClient>& client, const char* text)
{
    EqAdr address(text);
    auto monitor = monitor_of(text, client);
    EqData big = float_wave(262144, 1.0f);  // 1 MiB
    EqData small = float_wave(1000, -0.5f);
    EqData out, empty, first, second;
    ASSERT_EQ(client->set(address, big, out, monitor, 0), 1);
    ASSERT_EQ(client->get(address, empty, first, monitor, 0), 1);
    EXPECT_TRUE(same_floats(first, big));

    ASSERT_EQ(client->set(address, small, out, monitor, 0), 1);
    ASSERT_EQ(client->get(address, empty, second, monitor, 0), 1);
    EXPECT_TRUE(same_floats(second, small));
    EXPECT_TRUE(same_floats(first, big));

    ASSERT_EQ(client->set(address, big, out, monitor, 0), 1);
    ASSERT_EQ(client->get(address, empty, first, monitor, 0), 1);
    ASSERT_EQ(client->get(address, empty, out, monitor, 0), 1);
    out.set(-1.0f, 0);  // changing one reply leaves the others alone
    EXPECT_TRUE(same_floats(first, big));
    EXPECT_TRUE(same_floats(second, small));
}

}  // namespace

TEST(SyncClientZmq, KeptReplyIsWholeAndIndependentOfTheNext)
{
    ZmqTestServer server;
    expect_kept_reply_independent(make_client(zmq_info(server.port())), "TEST.ZMQ/DEV/LOC/VALUE");
}

TEST(SyncClientRpc, KeptReplyIsWholeAndIndependentOfTheNext)
{
    VARIM_REQUIRE_RPCBIND();
    RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    expect_kept_reply_independent(make_client(rpc_info(server.program())), "TEST.RPC/DEV/LOC/VALUE");
}

namespace {

// A colour image whose pixels count up from `start`.
EqData counting_image(int width, int height, unsigned start, const char* comment)
{
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7 + start);
    IMH header{};
    header.width = header.aoi_width = width;
    header.height = header.aoi_height = height;
    header.bpp = 3;
    header.image_format = 1;
    header.length = static_cast<std::int32_t>(pixels.size());
    EqData value;
    value.set_image(pixels.data(), static_cast<int>(pixels.size()), &header, PreserveTimestampAndEventId::no);
    value.set_image_comm(comment);
    return value;
}

::testing::AssertionResult same_image(const EqData& got, const EqData& want)
{
    unsigned char *a = nullptr, *b = nullptr;
    int n = 0, m = 0;
    char got_comment[81], want_comment[81];
    if (got.get_image(&a, &n, nullptr) != 1 || want.get_image(&b, &m, nullptr) != 1 || n != m)
        return ::testing::AssertionFailure() << "type " << got.type() << ", " << n << " pixel bytes";
    if (std::memcmp(a, b, static_cast<std::size_t>(n)) != 0) return ::testing::AssertionFailure() << "other pixels";
    got.get_image_comm(got_comment, sizeof got_comment);
    want.get_image_comm(want_comment, sizeof want_comment);
    if (std::strcmp(got_comment, want_comment) != 0)
        return ::testing::AssertionFailure() << "comment \"" << got_comment << "\"";
    return ::testing::AssertionSuccess();
}

}  // namespace

// An image read over the message queue stays in the frame it arrived in:
// the caller's value keeps that frame alive, whole and apart from later
// replies and from copies, and lets go of it when cleared.
TEST(SyncClientZmq, ImageReplyKeepsItsReceivedFrameUntilCleared)
{
    ZmqTestServer server;
    auto client = make_client(zmq_info(server.port()));
    const char* text = "TEST.ZMQ/DEV/LOC/IMAGE";
    EqAdr address(text);
    auto monitor = monitor_of(text, client);
    EqData one = counting_image(640, 480, 0, "one");
    EqData two = counting_image(640, 480, 1, "two");
    EqData out, empty, first, second;
    ASSERT_EQ(client->set(address, one, out, monitor, 0), 1);
    ASSERT_EQ(client->get(address, empty, first, monitor, 0), 1);
    ASSERT_TRUE(same_image(first, one));
    unsigned char* pixels = nullptr;
    int count = 0;
    ASSERT_EQ(first.get_image(&pixels, &count, nullptr), 1);
    // The received frame, unless libzmq gave it an address the reader had
    // to copy from.
    const std::weak_ptr<void> frame = first.kept_owner(pixels, static_cast<std::uint64_t>(count));

    ASSERT_EQ(client->set(address, two, out, monitor, 0), 1);
    ASSERT_EQ(client->get(address, empty, second, monitor, 0), 1);
    EXPECT_TRUE(same_image(second, two));
    EXPECT_TRUE(same_image(first, one));

    // Changes to the kept image, and a copy of it, stay where they are made.
    EqData copy(first);
    ASSERT_EQ(first.set_image_comm("changed"), 1);
    first.set(9, 0);
    EXPECT_TRUE(same_image(copy, one));
    EXPECT_TRUE(same_image(second, two));
    EXPECT_EQ(first.get_int(0), 9);

    first.init();
    EXPECT_TRUE(frame.expired());
    EXPECT_TRUE(same_image(copy, one));
}

namespace {

// Callers of a server slower than the spin sleep for their answers: each is
// woken with its own answer, and a caller whose call is interrupted (Ctrl-C
// in the Python module) stops waiting at its next poll, long before its
// time-out.
TEST(SyncClientWaits, SleepingCallersWakeForTheirAnswerOrTheirInterrupt)
{
    auto server = std::make_unique<ZmqTestServer>(ZmqServerMode::delay);
    server->set_delay(5ms);
    auto client = make_client(zmq_info(server->port()));
    EqAdr address("TEST.ZMQ/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.ZMQ/DEV/LOC/VALUE", client);
    EqData in, out;
    for (int i = 0; i < 12; ++i) {
        in.set(100 + i);
        ASSERT_EQ(client->set(address, in, out, monitor, 0), 1) << out.get_string();
        EXPECT_EQ(out.get_value<int>(), 100 + i);
    }

    server->set_delay(generous);
    struct Polls {
        std::atomic<int> count{0};
        static bool third(void* context) { return ++static_cast<Polls*>(context)->count >= 3; }
    } polls;
    {
        const InterruptCheck check(&Polls::third, &polls);
        in.set(1);
        EXPECT_EQ(client->set(address, in, out, monitor, 0), -1);
    }
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    // It stopped at the poll that told of the interrupt: a caller that
    // ignored it would have gone on polling until its time-out.
    EXPECT_EQ(polls.count.load(), 3);
    // The server lets go of the abandoned request as it ends; the thread
    // is then free for the connection's end.
    server.reset();
}

// Spin or sleep: a side of the hand-over spins while most of its recent
// waits were shorter than the spin, sleeps at once when they were not, and
// spins again once waits are short again.
TEST(SyncClientWaits, SpinOnlyWhileRecentWaitsWereShort)
{
    varim::detail::RecentWaits waits;
    EXPECT_TRUE(waits.worth_spinning());
    // One slow wait now and then keeps the spin.
    waits.note(false);
    waits.note(false);
    EXPECT_TRUE(waits.worth_spinning());
    waits.note(false);
    EXPECT_FALSE(waits.worth_spinning());
    for (int i = 0; i < 8; ++i) waits.note(false);
    EXPECT_FALSE(waits.worth_spinning());
    for (int i = 0; i < 5; ++i) waits.note(true);
    EXPECT_FALSE(waits.worth_spinning());
    waits.note(true);
    EXPECT_TRUE(waits.worth_spinning());
}

}  // namespace
