// Connection records of a server connection: the retry delays of a failed
// record and the offline hold (with an injected clock), the server-level
// options, records per address for the second protocol, EPICS, the alias
// rewriting of addresses, and refresh and disconnect of monitors.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/transport/transport_support.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/monitor.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace varim::test;

namespace {

std::atomic<long> fake_now{1000};
long fake_clock() { return fake_now.load(); }

constexpr std::uint64_t alias_bit = 0x80000000u;

std::shared_ptr<SyncClient> make_client(const ENSinfo& info, SyncClient::Timing timing = {})
{
    auto client = std::make_shared<SyncClient>(std::make_shared<KospTimeouts>(), nullptr, info, timing);
    client->set_clock(&fake_clock);
    return client;
}

// One address with its monitor on a client, and its calls.
struct Target {
    std::shared_ptr<SyncClient> client;
    EqAdr address;
    std::shared_ptr<Monitor> monitor;

    Target(std::shared_ptr<SyncClient> c, const std::string& text, int flags = 0)
        : client(std::move(c)), address(text), monitor(monitor_of(text, client, flags))
    {
    }

    int get(EqData& out)
    {
        EqData in;
        in.set(1);
        return client->get(address, in, out, monitor, 0);
    }
    int set(EqData& out, int channel = 0)
    {
        EqData in;
        in.set(2);
        return client->set(address, in, out, monitor, channel);
    }
    int option(EqOption option, EqData& out, int channel = 0)
    {
        EqData in;
        return client->get_option(address, in, out, option, monitor.get(), channel);
    }
    int option(EqOption option) {
        EqData out;
        option_result = this->option(option, out);
        return out.get_value<int>();
    }
    int set_option(EqOption option, const EqData& value, EqData& out)
    {
        EqData in = value;
        return client->set_option(address, in, out, option, monitor.get(), 0);
    }
    ConnectionState state() { return static_cast<ConnectionState>(option(12)); }

    int option_result = 0;
};

RpcServerOptions on_program(unsigned long program)
{
    RpcServerOptions options;
    options.program = program;
    return options;
}

}  // namespace

// ---------------------------------------------------------------------------
// Retry delays and the offline hold
// ---------------------------------------------------------------------------

TEST(ConnectionRecords, FailedRecordWaitsForItsRetryDelay)
{
    VARIM_REQUIRE_RPCBIND();
    const unsigned long program = next_rpc_program();  // nothing serves it yet
    // The retry delay is on the test's clock: connecting and the call may
    // take what a busy machine needs.
    SyncClient::Timing timing;
    timing.call_timeout = generous;
    Target t(make_client(server_info(VARIM, program), timing), "TEST.RPC/DEV/LOC/VALUE");
    EqData out;
    fake_now = 1000;
    EXPECT_EQ(t.get(out), -1);
    EXPECT_EQ(out.error(), ERR_UNAVAILABLE_SERVER);
    EXPECT_EQ(t.state(), ConnectionState::FAILED);

    RpcTestServer server(on_program(program));
    ASSERT_TRUE(server.running()) << server.error();
    fake_now = 1009;
    EXPECT_EQ(t.get(out), -1);
    EXPECT_EQ(out.error(), ERR_UNAVAILABLE_SERVER);
    EXPECT_EQ(out.time(), 1009);
    EXPECT_TRUE(server.calls().empty());

    fake_now = 1010;
    EXPECT_EQ(t.get(out), 1);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(t.state(), ConnectionState::CONNECTED);
}

TEST(ConnectionRecords, RetryDelayGrowsAndStartsOverAfterTheFifthAttempt)
{
    VARIM_REQUIRE_RPCBIND();
    const unsigned long program = next_rpc_program();
    Target t(make_client(server_info(VARIM, program)), "TEST.RPC/DEV/LOC/VALUE");
    EqData out;
    // Each failed attempt is made exactly when its delay has passed:
    // 10, 15, 20, 25, 30 s; the fifth starts the counter over.
    for (long at : {1000L, 1010L, 1025L, 1045L, 1070L, 1100L}) {
        fake_now = at;
        EXPECT_EQ(t.get(out), -1) << at;
        EXPECT_EQ(out.error(), ERR_UNAVAILABLE_SERVER) << at;
    }
    RpcTestServer server(on_program(program));
    ASSERT_TRUE(server.running()) << server.error();
    fake_now = 1109;
    EXPECT_EQ(t.get(out), -1);
    EXPECT_TRUE(server.calls().empty());
    fake_now = 1110;
    EXPECT_EQ(t.get(out), 1);
    EXPECT_EQ(server.calls().size(), 1u);
}

TEST(ConnectionRecords, WriteWithNegativeChannelRetriesAtOnce)
{
    VARIM_REQUIRE_RPCBIND();
    const unsigned long program = next_rpc_program();
    Target t(make_client(server_info(VARIM, program)), "TEST.RPC/DEV/LOC/VALUE");
    EqData out;
    fake_now = 1000;
    EXPECT_EQ(t.set(out), -1);
    RpcTestServer server(on_program(program));
    ASSERT_TRUE(server.running()) << server.error();

    fake_now = 1001;
    EXPECT_EQ(t.set(out, 0), -1);
    EXPECT_EQ(out.error(), ERR_UNAVAILABLE_SERVER);
    EXPECT_TRUE(server.calls().empty());
    EXPECT_EQ(t.set(out, -1), 1);
    EXPECT_EQ(out.get_value<int>(), 2);
    EXPECT_EQ(server.calls().size(), 1u);
}

TEST(ConnectionRecords, OfflineRecordRefusesForItsHold)
{
    VARIM_REQUIRE_RPCBIND();
    RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    Target t(make_client(server_info(VARIM, server.program())), "TEST.RPC/DEV/LOC/VALUE");
    EqData out;
    fake_now = 1000;
    ASSERT_EQ(t.get(out), 1);

    EqData off;
    off.set(0);
    EXPECT_EQ(t.set_option(5, off, out), 1);
    EXPECT_EQ(t.option(5), 1);
    EXPECT_EQ(t.state(), ConnectionState::OFFLINE);

    // The reconnect that going offline requests waits for the hold.
    fake_now = 1180;
    EXPECT_EQ(t.get(out), -1);
    EXPECT_EQ(out.error(), ERR_NO_CONNECTION);
    EXPECT_EQ(server.calls().size(), 1u);
    fake_now = 1181;
    EXPECT_EQ(t.get(out), 1);
    EXPECT_EQ(server.calls().size(), 2u);
    EXPECT_EQ(t.option(5), 0);
}

TEST(ConnectionRecords, OnlineAgainMakesAnOfflineRecordDisconnected)
{
    VARIM_REQUIRE_RPCBIND();
    RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    Target t(make_client(server_info(VARIM, server.program())), "TEST.RPC/DEV/LOC/VALUE");
    EqData out, value;
    fake_now = 1000;
    ASSERT_EQ(t.get(out), 1);
    value.set(1);
    EXPECT_EQ(t.set_option(5, value, out), 1);  // connected: nothing changes
    EXPECT_EQ(t.state(), ConnectionState::CONNECTED);

    value.set(0);
    t.set_option(5, value, out);
    value.set(1);
    EXPECT_EQ(t.set_option(5, value, out), 1);
    EXPECT_EQ(t.state(), ConnectionState::DISCONNECTED);
    EXPECT_EQ(t.get(out), 1);
}

// A failed call of an alias asks for a new lookup. Without a name service
// the next attempt drops that request: the record then keeps its retry
// delay instead of being closed and tried again before every call.
TEST(ConnectionRecords, NewLookupRequestWithoutANameServiceIsDropped)
{
    VARIM_REQUIRE_RPCBIND();
    const unsigned long program = next_rpc_program();
    ENSinfo info = server_info(VARIM, program);
    info.ens_status = alias_bit;
    info.location = "null";
    SyncClient::Timing timing;
    timing.call_timeout = generous;
    Target t(make_client(info, timing), "TEST.RPC/DEV/LOC/VALUE");
    EqData out;
    fake_now = 1000;
    {
        RpcTestServer gone(on_program(program));
        ASSERT_TRUE(gone.running()) << gone.error();
        ASSERT_EQ(t.get(out), 1);
    }
    EXPECT_NE(t.get(out), 1);  // the server is gone: a new lookup is asked for
    EXPECT_NE(t.get(out), 1);  // served as far as it can be: a failed attempt
    EXPECT_EQ(t.state(), ConnectionState::FAILED);

    RpcTestServer server(on_program(program));
    ASSERT_TRUE(server.running()) << server.error();
    EXPECT_EQ(t.get(out), -1);
    EXPECT_EQ(out.error(), ERR_UNAVAILABLE_SERVER);
    EXPECT_TRUE(server.calls().empty());
    fake_now = 1010;
    EXPECT_EQ(t.get(out), 1);
    EXPECT_EQ(server.calls().size(), 1u);
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

TEST(ConnectionRecords, OptionsAnswerFromTheConnection)
{
    Target t(make_client(server_info(VARIM, 0x23456789)), "TEST.RPC/DEV/LOC/VALUE");
    EqData out;
    EXPECT_EQ(t.option(1, out), 1);
    EXPECT_EQ(out.get_string_view(), "127.0.0.1");
    EXPECT_EQ(t.option(2, out), 1);
    EXPECT_EQ(out.get_string_view(), "VARIM");
    EXPECT_EQ(t.option(10, out), 1);
    EXPECT_EQ(out.get_string_view(), "RPC1._SVR");
    EXPECT_EQ(t.option(8, out), 1);
    EXPECT_EQ(out.type(), DATA_NULL);
    EXPECT_EQ(out.error(), 0);

    struct Case {
        EqOption option;
        int value;
    } ints[] = {{3, VARIM}, {5, 0}, {11, 3}, {12, 1}, {15, 5}, {24, 0x23456789}};
    for (const auto& c : ints) {
        EXPECT_EQ(t.option(c.option), c.value) << c.option;
        EXPECT_EQ(t.option_result, 1) << c.option;
    }

    EXPECT_EQ(t.option(31, out), 1);
    ASSERT_NE(out.get_iiii(), nullptr);
    EXPECT_EQ(out.get_iiii()->int1, 3);
    EXPECT_EQ(out.get_iiii()->int2, 500000);

    EXPECT_EQ(t.option(99, out), 1);
    EXPECT_EQ(out.error(), ERR_ILLEGAL_PARAMETER);
    // A channel that the monitor does not have has no record.
    EXPECT_EQ(t.option(12, out, 3), 0);
    EXPECT_EQ(out.error(), ERR_ILLEGAL_SERVICE);
}

TEST(ConnectionRecords, SetOptionChecksItsInput)
{
    Target t(make_client(server_info(VARIM, 610000001)), "TEST.RPC/DEV/LOC/VALUE");
    EqData out, value;
    value.set(1);
    for (EqOption read_only : {1u, 8u, 10u, 11u, 12u, 14u, 99u}) {
        EXPECT_EQ(t.set_option(read_only, value, out), 0) << read_only;
        EXPECT_EQ(out.error(), ERR_ILLEGAL_PARAMETER) << read_only;
    }

    value.set(7);
    EXPECT_EQ(t.set_option(15, value, out), 1);
    EXPECT_EQ(t.option(15), 7);

    struct Case {
        int seconds, microseconds;
        int result, error;
    } timeouts[] = {{3, 499999, 0, ERR_ILLEGAL_VALUE}, {3, 500000, 1, 0}, {10, 250000, 1, 0}};
    for (const auto& c : timeouts) {
        value.set(c.seconds, c.microseconds, 0, 0);
        EXPECT_EQ(t.set_option(31, value, out), c.result) << c.seconds << "." << c.microseconds;
        EXPECT_EQ(out.error(), c.error) << c.seconds << "." << c.microseconds;
    }
    t.option(31, out);
    EXPECT_EQ(out.get_iiii()->int1, 10);
    EXPECT_EQ(out.get_iiii()->int2, 250000);
    value.set(4000);
    EXPECT_EQ(t.set_option(31, value, out), 0);
    EXPECT_EQ(out.error(), ERR_ILLEGAL_TYPE);
}

// ---------------------------------------------------------------------------
// Second protocol and EPICS: records per address
// ---------------------------------------------------------------------------

TEST(ConnectionRecords, SecondProtocolAddressesShareRecordsRegardlessOfCase)
{
    ENSinfo info = server_info(KOSP);
    info.server = "CTX/SRV";
    info.host.clear();
    auto client = make_client(info);
    Target first(client, "FAC/DEV/LOC/PROP");
    Target same(client, "fac/dev/loc/prop");
    Target other(client, "FAC/DEV/LOC/OTHER");
    EqData out;
    fake_now = 1000;
    // The bridge reports kosp as unreachable, which fails the record; the
    // address of the same record is then refused within the retry delay.
    struct Case {
        Target* target;
        int error;
    } cases[] = {{&first, ERR_KOSP_ERROR}, {&same, ERR_UNAVAILABLE_SERVER}, {&other, ERR_KOSP_ERROR}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.target->get(out), -1);
        EXPECT_EQ(out.error(), c.error) << c.target->address.show_adr();
    }
    EXPECT_EQ(first.monitor->channels[0].connection, 0);
    EXPECT_EQ(same.monitor->channels[0].connection, 0);
    EXPECT_EQ(other.monitor->channels[0].connection, 1);
    EXPECT_EQ(first.state(), ConnectionState::FAILED);
}

TEST(ConnectionRecords, ReconnectOptionRelinksRefreshedSecondProtocolMonitors)
{
    ENSinfo info = server_info(KOSP);
    info.server = "CTX/SRV";
    auto client = make_client(info);
    Target refreshed(client, "FAC/DEV/LOC/PROP", monitor_flags::fast);
    Target idle(client, "FAC/DEV/LOC/OTHER");
    EqData out, none;
    EXPECT_EQ(refreshed.set_option(4, none, out), 1);
    EXPECT_EQ(idle.set_option(4, none, out), 1);
    EXPECT_EQ(refreshed.monitor->relink, 1);
    EXPECT_EQ(idle.monitor->relink, 0);
}

// The close of the second protocol's event handler (a value that cannot
// change) leaves the record DISCONNECTED, whatever state it was in.
TEST(ConnectionRecords, ClosingASecondProtocolRecordLeavesItDisconnected)
{
    ENSinfo info = server_info(KOSP);
    info.server = "CTX/SRV";
    auto client = make_client(info);
    Target t(client, "FAC/DEV/LOC/PROP");
    EqData out, offline;
    t.get(out);  // makes the record
    offline.set(0);
    ASSERT_EQ(t.set_option(5, offline, out), 1);
    ASSERT_EQ(t.state(), ConnectionState::OFFLINE);
    EXPECT_EQ(client->close_con(-1), 1);
    EXPECT_EQ(client->close_con(1), 1);  // no such record
    EXPECT_EQ(client->close_con(0), 0);
    EXPECT_EQ(t.state(), ConnectionState::DISCONNECTED);
}

TEST(ConnectionRecords, EveryEpicsCallAnswersNoEpics)
{
    ENSinfo info = server_info(EPICS);
    info.server = "EPICS/default";
    auto client = make_client(info);
    Target t(client, "REC/X/Y/FIELD", monitor_flags::fast);
    EqData out;
    EXPECT_EQ(t.get(out), -1);
    EXPECT_EQ(out.error(), ERR_NO_EPICS);
    EXPECT_EQ(t.set(out), -1);
    EXPECT_EQ(out.error(), ERR_NO_EPICS);
    EXPECT_EQ(client->refresh(t.address, t.monitor, 0), -1);
    EXPECT_EQ(t.monitor->channels[0].value->error(), ERR_NO_EPICS);
    // Without a name service there is no list of EPICS records.
    EqAdr listing("REC/X/*/*");
    EXPECT_EQ(client->names(listing, out), -1);
    EXPECT_EQ(out.error(), ERR_NO_ENS_ENTRY);
}

// ---------------------------------------------------------------------------
// Aliases, refresh and disconnect (remote-procedure-call server)
// ---------------------------------------------------------------------------

TEST(ConnectionRecords, AliasEntriesRewriteTheAddress)
{
    VARIM_REQUIRE_RPCBIND();
    RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    ENSinfo without_pattern = server_info(VARIM, server.program());
    without_pattern.ens_status = alias_bit;
    without_pattern.location = "null";
    ENSinfo with_pattern = without_pattern;
    with_pattern.location = "LOCALIAS";
    with_pattern.channel = "TARGET";

    struct Case {
        const ENSinfo* info;
        const char* address;
        const char* sent_location;  // null: answered without asking the server
        int elements;               // of the answer
    } cases[] = {
        {&without_pattern, "TEST.RPC/DEV/*/*", "*", 3},
        {&without_pattern, "TEST.RPC/DEV/L1/*", "@L1", 3},
        {&with_pattern, "TEST.RPC/DEV/LOCAL*/*", "@TARGET", 3},
        {&with_pattern, "TEST.RPC/DEV/LOCAL*/PROP", nullptr, 1},
        {&with_pattern, "TEST.RPC/DEV/OTHER/*", nullptr, 0},
    };
    fake_now = 1000;
    for (const auto& c : cases) {
        auto client = make_client(*c.info);
        const std::size_t before = server.calls().size();
        EqAdr address(c.address);
        EqData out;
        EXPECT_EQ(client->names(address, out), 1) << c.address;
        EXPECT_EQ(out.length(), c.elements) << c.address;
        const auto calls = server.calls();
        if (c.sent_location == nullptr) {
            EXPECT_EQ(calls.size(), before) << c.address;
            if (c.elements == 1) {
                EXPECT_EQ(out.get_universal_string(0).string, "LOCALIAS");
            }
        } else {
            ASSERT_EQ(calls.size(), before + 1) << c.address;
            EXPECT_EQ(calls.back().location, c.sent_location) << c.address;
        }
    }

    // A read of a wildcard location of an alias with a pattern is answered
    // at once, empty and without error.
    Target wildcard(make_client(with_pattern), "TEST.RPC/DEV/LOC*/VALUE");
    const std::size_t before = server.calls().size();
    EqData out;
    EXPECT_EQ(wildcard.get(out), 1);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.type(), DATA_NULL);
    EXPECT_EQ(server.calls().size(), before);
}

TEST(ConnectionRecords, RefreshAndDisconnectFollowTheMonitorsFlags)
{
    VARIM_REQUIRE_RPCBIND();
    RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    auto client = make_client(server_info(VARIM, server.program()));
    Target idle(client, "TEST.RPC/DEV/LOC/IDLE");
    Target watched(client, "TEST.RPC/DEV/LOC/WATCHED", monitor_flags::fast);
    watched.monitor->request = std::make_unique<EqData>();
    watched.monitor->request->set(17);
    fake_now = 1000;

    // A monitor that is not refreshed is left alone.
    EXPECT_EQ(client->refresh(idle.address, idle.monitor, 0), 1);
    EXPECT_TRUE(server.calls().empty());

    // A refreshed one sends its request and gets the answer in its channel.
    EXPECT_EQ(client->refresh(watched.address, watched.monitor, 0), 1);
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].input_type, DATA_INT);
    EXPECT_EQ(watched.monitor->channels[0].value->get_value<int>(), 17);

    // A disconnect keeps the connection of a refreshed monitor.
    client->disconnect(watched.address, watched.monitor, 0);
    EXPECT_EQ(watched.state(), ConnectionState::CONNECTED);
    client->disconnect(idle.address, idle.monitor, 0);
    EXPECT_EQ(idle.state(), ConnectionState::DISCONNECTED);
    EqData out;
    EXPECT_EQ(idle.get(out), 1);  // connects again
}
