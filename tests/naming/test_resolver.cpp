// The Resolver against addresses that name their server (no directory
// needed): the tree of domains, the monitor table, the calls, monitors,
// options and the mended faults, with real message-queue and ONC RPC test
// servers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/resolver.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"

using namespace std::chrono_literals;
using varim::EqAdr;
using varim::EqData;
using varim::MonitorPtr;
using varim::Resolver;
using varim::SyncClientList;

namespace {

// Fills the six parts one by one instead of composing an address text, so a test can pass an empty
// host or an unknown protocol word as a part of its own.
EqAdr direct(const std::string& protocol, const std::string& host, const std::string& f, const std::string& d,
             const std::string& l, const std::string& p)
{
    EqAdr a;
    a.set_protocol(protocol);
    a.set_host(host);
    a.set_facility(f);
    a.set_device(d);
    a.set_location(l);
    a.set_property(p);
    return a;
}

// Builds the four-integer value that options 20 and 29 take. For option 20 the first two are
// seconds and nanoseconds of the fast refresh period, so iiii(0, 20000000, 0, 0) is 20 ms, and a
// period of zero stops the refreshing.
EqData iiii(int a, int b, int c, int d)
{
    EqData v;
    v.set(a, b, c, d);
    return v;
}

// Collects what a monitor callback delivers. Values can arrive from a refresh while the test
// thread reads, so the list is touched under the mutex only. The fixture's resolver outlives a log
// declared in a test body, so the callback has to be taken off the monitor before that body ends.
struct CallbackLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> values;  // the int of each value, or -error
    static void on_value(EqData* value, void* user)
    {
        auto* log = static_cast<CallbackLog*>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        // Errors are stored negated to share one list with the values: 7 is logged as 7, error
        // code e as -e. A negative integer value would look like an error, so the tests use
        // positive ones.
        log->values.push_back(value->error() ? -value->error() : value->get_int(0));
        log->cv.notify_all();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds t = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate counts all values since the log was made, so a value that arrived before
        // the wait is not missed and a spurious wake-up does not end it. The result is false if
        // fewer than n came in time.
        return cv.wait_for(lock, t, [&] { return values.size() >= n; });
    }
};

class ResolverTest : public ::testing::Test {
protected:
    // Must be declared before the resolver, which is given its address: members are destroyed in
    // reverse order, so the resolver goes first.
    eq_ens ens;
    Resolver resolver{&ens};

    // Resolves for the tests that care only about the result and the monitor; the value and the
    // client list are thrown away. A result of 1 means resolved, and m then shares ownership of
    // the monitor.
    int resolve(EqAdr& a, MonitorPtr& m, Resolver::CommandGroup g = Resolver::READ)
    {
        EqData v;
        SyncClientList clients;
        return resolver.resolve_name(a, v, g, m, clients);
    }
};

// The comparison is case-sensitive: "varim" maps to its protocol, while "VARIM" is as invalid as
// an unknown word like "tango".
TEST_F(ResolverTest, PrefixWordsMapExactly)
{
    const std::pair<const char*, varim::Protocol> table[] = {
        {"varim", varim::VARIM}, {"kosp", varim::KOSP},        {"epics", varim::EPICS},
        {"varimzmq", varim::VARIMZMQ}, {"VARIM", varim::INVALID}, {"tango", varim::INVALID}};
    for (auto& [word, protocol] : table) {
        EqAdr a = direct(word, "h", "F", "D", "L", "P");
        EXPECT_EQ(Resolver::get_protocol_from_prefix(a), protocol) << word;
    }
}

// Pairs of neighbouring numbers pin the limits of the part after the colon: 610489121 is accepted
// and 610489120 refused for varim, 65535 accepted and 65536 refused for varimzmq, which also needs
// a port to be given at all. A refused address must leave the monitor pointer null.
TEST_F(ResolverTest, DirectHostPartsAreCheckedAndBuildOneEntryPerHost)
{
    struct Case {
        const char* protocol;
        const char* host;
        bool resolves;
    } cases[] = {
        {"varim", "host1:610489121", true},   {"varim", "host1:610489120", false},
        {"VARIM", "host1:610489121", false},  {"varimzmq", "host1:65535", true},
        {"varimzmq", "host1:65536", false},   {"varimzmq", "host1", false},
        {"nope", "host1:1", false},
    };
    for (auto& c : cases) {
        EqAdr a = direct(c.protocol, c.host, "F", "D", "L", "P");
        MonitorPtr m;
        EXPECT_EQ(resolve(a, m) == 1, c.resolves) << c.protocol << "://" << c.host;
        EXPECT_EQ(m != nullptr, c.resolves);
    }
    ENSinfo info;
    EqAdr a = direct("varim", "host1:610489121", "F", "D", "L", "P");
    // get_ens returns a false value on success, hence ASSERT_FALSE. The numbers in info are
    // meaningful only after that.
    ASSERT_FALSE(varim::eq_dom::get_ens(a, varim::VARIM, info));
    EXPECT_EQ(info.server, "VARIM/host1");
    EXPECT_EQ(info.rpc_number, 610489121u);
    EqAdr z = direct("varimzmq", "host1:65535", "F", "D", "L", "P");
    ASSERT_FALSE(varim::eq_dom::get_ens(z, varim::VARIMZMQ, info));
    EXPECT_EQ(info.zmq_port, 65535);
    // The address has room for one port, so it fills both fields, the one for requests and the one
    // for asynchronous traffic.
    EXPECT_EQ(info.zmq_port_async, 65535);
}

// The two addresses differ in facility and device but agree in host, location and property. For
// varim and varimzmq that gives one shared monitor; for kosp, with an empty host, F1 and F2 get a
// monitor each.
TEST_F(ResolverTest, MonitorsAreSharedWithinDomainsAsTheProtocolSays)
{
    for (const char* p : {"varim", "varimzmq"}) {
        const char* host = std::string(p) == "varim" ? "h:610489121" : "h:4000";
        EqAdr a = direct(p, host, "F1", "D1", "L", "P");
        EqAdr b = direct(p, host, "F2", "D2", "L", "P");
        MonitorPtr ma, mb;
        ASSERT_EQ(resolve(a, ma), 1);
        ASSERT_EQ(resolve(b, mb), 1);
        EXPECT_EQ(ma, mb) << p;
    }
    EqAdr a = direct("kosp", "", "F1", "D", "L", "P");
    EqAdr b = direct("kosp", "", "F2", "D", "L", "P");
    MonitorPtr ma, mb;
    ASSERT_EQ(resolve(a, ma), 1);
    ASSERT_EQ(resolve(b, mb), 1);
    EXPECT_NE(ma, mb);
}

TEST_F(ResolverTest, TableSlotsAreReusedAndResetStartsAtZero)
{
    MonitorPtr m[3];
    EqAdr a[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = direct("varim", "h:610489121", "F", "D", "L", std::string("P").append(std::to_string(i)));
        ASSERT_EQ(resolve(a[i], m[i]), 1);
        // A channel's id is its monitor's index in the table, which is what find_monitor takes:
        // the three monitors get 0, 1 and 2.
        EXPECT_EQ(m[i]->channels.at(0).id, i);
        EXPECT_EQ(resolver.find_monitor(i), m[i]);
    }
    // Frees slot 0 while m[0] still owns the record, so the raw pointer stays valid during the
    // call. The next new monitor takes id 0 instead of 3, and the table keeps its size of 3.
    resolver.rem_monitor(m[0].get());
    EqAdr next = direct("varim", "h:610489121", "F", "D", "L", "NEW");
    MonitorPtr mn;
    ASSERT_EQ(resolve(next, mn), 1);
    EXPECT_EQ(mn->channels.at(0).id, 0);
    EXPECT_EQ(resolver.monitor_table_size(), 3u);

    // The cached address resolves again after a reset, to a new monitor.
    EXPECT_EQ(a[1].cached_monitor(), m[1].get());
    // The old monitor stays alive in m[1], so the new one cannot be allocated at the same address
    // and the inequality below is meaningful. The id of a[1] goes from 1 to 0 because numbering
    // starts again.
    resolver.disconnect();
    EXPECT_EQ(resolver.monitor_table_size(), 0u);
    MonitorPtr again;
    ASSERT_EQ(resolve(a[1], again), 1);
    EXPECT_NE(again, m[1]);
    EXPECT_EQ(again->channels.at(0).id, 0);
    EXPECT_EQ(a[1].cached_monitor(), again.get());
}

TEST_F(ResolverTest, AddressRulesOfTheCallGroups)
{
    EqData out;
    EqData in;
    EqAdr wild("TEST/DEV/LOC*/PROP");
    // A wildcard location may be read but not written.
    EqAdr w = direct("varim", "h:610489121", "F", "D", "L*", "P");
    EXPECT_EQ(resolver.set(&w, &in, &out), -1);
    EXPECT_EQ(out.error(), ERR_NO_ENS_ENTRY);
    EqAdr local("F@x/D/L/P");
    EXPECT_EQ(resolver.get(&local, &in, &out), -1);
    EXPECT_EQ(out.error(), ERR_NO_ENS_ENTRY);
    EqAdr epics = direct("epics", "ioc", "F", "D", "L", "PV");
    // An unsupported listing is reported in two places: names returns 1, and the error code sits
    // in the listing itself.
    EqData listing;
    EXPECT_EQ(resolver.names(&epics, &listing), 1);
    EXPECT_EQ(listing.error(), ERR_UNSUPPORTED_DOMAIN);
    EqData value;
    EXPECT_NE(resolver.get(&epics, &in, &value), 0);
    EXPECT_EQ(value.error(), ERR_NO_EPICS);
}

TEST_F(ResolverTest, GetAndSetOverTheMessageQueue)
{
    varim::test::ZmqTestServer server;
    EqAdr a = direct("varimzmq", "127.0.0.1:" + std::to_string(server.port()), "F", "D", "L", "VALUE");
    EqData in, out;
    in.set(42);
    ASSERT_EQ(resolver.set(&a, &in, &out), 0) << out.get_string_view();
    EqData none, got;
    ASSERT_EQ(resolver.get(&a, &none, &got), 0) << got.get_string_view();
    EXPECT_EQ(got.type(), DATA_INT);
    EXPECT_EQ(got.get_int(0), 42);
    // The second call hits the address cache.
    EXPECT_NE(a.cached_monitor(), nullptr);
    EqData again;
    ASSERT_EQ(resolver.get(&a, &none, &again), 0);
    EXPECT_EQ(again.get_int(0), 42);
}

// Three refusals with two codes: a direct varimzmq address and a varim address are "not
// implemented", while "F@x" is an illegal address. FAIL() returns from the test and throws
// nothing, so the catch blocks cannot swallow a subscription that went through.
TEST_F(ResolverTest, DirectMessageQueueAddressesRefuseSubscriptions)
{
    // Both ports of such an address are the request port.
    EqAdr z = direct("varimzmq", "127.0.0.1:5999", "F", "D", "L", "P");
    try {
        resolver.subscribe(z, [](EqData&) {});
        FAIL() << "subscribed";
    } catch (const varim::ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), ERR_NOT_IMPLEMENTED);
    }
    EqAdr r = direct("varim", "127.0.0.1:610489121", "F", "D", "L", "P");
    try {
        resolver.subscribe(r, [](EqData&) {});
        FAIL() << "subscribed";
    } catch (const varim::ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), ERR_NOT_IMPLEMENTED);
        EXPECT_STREQ(e.what(), "Subscriptions not implemented for VARIM");
    }
    EqAdr bad("F@x/D/L/P");
    try {
        resolver.subscribe(bad, [](EqData&) {});
        FAIL() << "subscribed";
    } catch (const varim::ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), ERR_ILLEGAL_ADDRESS);
    }
}

// A reset releases the subscription receivers, while a server connection
// that somebody still holds keeps its pointer to one. Subscribing or
// unsubscribing through that connection is refused with 1002; the released
// receiver is never reached.
TEST_F(ResolverTest, SubscriptionsThroughAConnectionWhoseReceiverWasReleased)
{
    ENSinfo info;
    info.facility = "F";
    info.device = "D";
    info.location = "L";
    info.server = "ZMQ._SVR";
    info.host = "127.0.0.1";
    info.server_level = varim::ServerLevel::location;
    info.protocol = varim::VARIMZMQ;  // ports 0: the receiver stays unconnected
    // This reference is the holder that keeps the connection alive across disconnect(), which the
    // second half of the test depends on.
    const varim::SyncClientPtr client = resolver.find_or_create_sync_client(info, false);
    EqAdr a("F/D/L/P");
    // The address caches only a raw pointer to its monitor; this list owns the monitors so that
    // the pointer does not dangle.
    std::vector<MonitorPtr> held;
    // Adds a monitor by hand on the held connection and caches it in the address under the current
    // generation, so subscribe uses it and does not look up F/D/L/P, which names no server. It has
    // to run again after disconnect(), which outdates the cached entry.
    const auto watch = [&] {
        held.push_back(resolver.add_new_monitor(a, {{"ZMQ._SVR", client}}).second);
        a.set_cached_monitor(held.back().get(), resolver.generation());
    };
    watch();
    auto subscribed = resolver.subscribe(a, [](EqData&) {});
    ASSERT_EQ(subscribed.wait_for(30s), std::future_status::ready);
    subscribed.get();
    ASSERT_NE(client->get_async_receiver(), nullptr);

    resolver.disconnect();
    watch();
    // Returns the code of the ErrorCode thrown, or 0 if the request went through, which then fails
    // the comparison with ERR_NO_SUBSCRIPTION.
    const auto refused = [&](auto request) {
        try {
            request();
        } catch (const varim::ErrorCode& e) {
            return e.get_error_code();
        }
        return 0;
    };
    EXPECT_EQ(refused([&] { resolver.subscribe(a, [](EqData&) {}); }), ERR_NO_SUBSCRIPTION);
    EXPECT_EQ(refused([&] { resolver.unsubscribe(a); }), ERR_NO_SUBSCRIPTION);
}

TEST_F(ResolverTest, ClientOptionsReadBack)
{
    EqAdr a;
    EqData in, out;
    struct Case {
        int s, ns, n, sl;
        // The period is raised to a minimum: 5000 ns reads back as 10000, while 2 s and 500000000
        // ns come back unchanged, as do the last two numbers.
        int want_s, want_ns;
    } cases[] = {{0, 5000, 2, 3, 0, 10000}, {2, 500000000, 0, 0, 2, 500000000}};
    for (auto& c : cases) {
        in = iiii(c.s, c.ns, c.n, c.sl);
        ASSERT_EQ(resolver.set_option(&a, &in, &out, 20), 0);
        EqData got;
        ASSERT_EQ(resolver.get_option(&a, &in, &got, 20), 0);
        int v[4];
        got.get_iiii(&v[0], &v[1], &v[2], &v[3]);
        EXPECT_EQ(v[0], c.want_s);
        EXPECT_EQ(v[1], c.want_ns);
        EXPECT_EQ(v[2], c.n);
        EXPECT_EQ(v[3], c.sl);
    }
    // Stopping keeps the period.
    in = iiii(0, 0, 7, 7);
    ASSERT_EQ(resolver.set_option(&a, &in, &out, 20), 0);
    // This is the period of the second case, 2 * 1000000000 + 500000000 ns, a total that does not
    // fit in a 32-bit integer.
    EXPECT_EQ(resolver.get_fast_refresh_period(), 2500000000);

    in = iiii(5000, 100, 0, 0);
    EqData t;
    // Option 29 puts the values in force into the output: 5000 is cut to 2000, and 100 is kept.
    ASSERT_EQ(resolver.set_option(&a, &in, &t, 29), 0);
    int v[4];
    t.get_iiii(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(v[0], 2000);
    EXPECT_EQ(v[1], 100);

    EqData i30, o30;
    i30.set(20000);
    // An integer of 20000 is refused by the return value alone, with no error in the output; a
    // float is refused with a type error as well.
    EXPECT_EQ(resolver.set_option(&a, &i30, &o30, 30), -1);
    EXPECT_EQ(o30.error(), 0);
    EqData f30;
    f30.set(1.5f);
    EXPECT_EQ(resolver.set_option(&a, &f30, &o30, 30), -1);
    EXPECT_EQ(o30.error(), ERR_ILLEGAL_TYPE);
    EqData notiiii, o20;
    notiiii.set(1);
    EXPECT_EQ(resolver.set_option(&a, &notiiii, &o20, 20), -1);
    EXPECT_EQ(o20.error(), ERR_ILLEGAL_TYPE);

    EqData life;
    life.set(33);
    ASSERT_EQ(resolver.set_option(&a, &life, &out, 21), 0);
    EqData got21;
    ASSERT_EQ(resolver.get_option(&a, &in, &got21, 21), 0);
    EXPECT_EQ(got21.get_int(0), 33);
}

TEST_F(ResolverTest, PauseOnAnEmptyTableReturnsAtOnce)
{
    EqAdr a;
    EqData in = iiii(0, 20000000, 0, 0), out;
    ASSERT_EQ(resolver.set_option(&a, &in, &out, 20), 0);
    // A pause that waited for the 20 s cycle would not be ready in 10 s.
    auto done = std::async(std::launch::async, [this] { resolver.set_pause(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    resolver.remove_pause();
    in = iiii(0, 0, 0, 0);
    resolver.set_option(&a, &in, &out, 20);
    if (done.wait_for(0s) != std::future_status::ready) done.wait();
}

TEST_F(ResolverTest, MonitorsRefreshCallBackAndFallAsleep)
{
    varim::test::ZmqTestServer server;
    EqAdr a = direct("varimzmq", "127.0.0.1:" + std::to_string(server.port()), "F", "D", "L", "MON");
    EqData in, out;
    in.set(7);
    ASSERT_EQ(resolver.set(&a, &in, &out), 0);

    // A callback needs update flags.
    CallbackLog log;
    EqData none, first;
    // With flags 0 the call fails, although the server already holds the 7 set above.
    EXPECT_EQ(resolver.get_monitor(&a, &none, &first, 0, 1, &CallbackLog::on_value, &log), -1);
    EXPECT_EQ(first.error(), ERR_NO_DATA);

    EqAdr fast_period;
    EqData period = iiii(0, 20000000, 0, 0), ignored;
    ASSERT_EQ(resolver.set_option(&fast_period, &period, &ignored, 20), 0);
    EqData lifetime;
    lifetime.set(1);
    ASSERT_EQ(resolver.set_option(&fast_period, &lifetime, &ignored, 21), 0);

    // 0x3 keeps only "fast"; the first value is the "no data" placeholder.
    EXPECT_EQ(resolver.get_monitor(&a, &none, &first, 0x3, 1, &CallbackLog::on_value, &log), -1);
    EXPECT_EQ(first.error(), ERR_NO_DATA);
    ASSERT_TRUE(log.wait_for(2));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // The placeholder went only to the caller: the first value the callback saw is already the
        // real 7. The lock is needed because refreshes may still be appending.
        EXPECT_EQ(log.values.front(), 7);
    }
    auto listed = resolver.list_monitors();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].flags, varim::monitor_flags::fast);
    EqData now;
    // The all-ones pointer is a marker and not a function, so it must not be called; passing
    // nullptr, as further down, is what drops the callback.
    EXPECT_EQ(resolver.get_monitor(&a, &none, &now, 0x2, 1, reinterpret_cast<varim::MonitorCallback>(~std::uintptr_t{0}), nullptr), 0);
    EXPECT_EQ(now.get_int(0), 7);

    // Unused for the lifetime: asleep, and the next read starts over.
    // Drop the callback first: it stamps the monitor's use.
    EqData quiet;
    resolver.get_monitor(&a, &none, &quiet, 0x2, 1, nullptr, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    // Falling asleep happens in the background, so the test polls up to a deadline. This works
    // only because listing the monitors does not count as using them.
    while (!resolver.list_monitors().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(resolver.list_monitors().empty());
    EqData revived;
    EXPECT_EQ(resolver.get_monitor(&a, &none, &revived, 0x2, 1, nullptr, nullptr), -1);
    EXPECT_EQ(revived.error(), ERR_NO_DATA);

    // A fresh address object clears nothing; the one that was used does.
    EqAdr fresh = a;
    // The result is 0 even though nothing was cleared, so only the listing shows whether the
    // monitor is gone.
    EXPECT_EQ(resolver.clear_monitor(&fresh, nullptr, 0), 0);
    EXPECT_EQ(resolver.list_monitors().size(), 1u);
    EXPECT_EQ(resolver.clear_monitor(&a, nullptr, 0), 0);
    EXPECT_TRUE(resolver.list_monitors().empty());

    // A staying monitor resists a clear with keep 0.
    EqAdr s = direct("varimzmq", "127.0.0.1:" + std::to_string(server.port()), "F", "D", "L", "STAY");
    EqData st;
    // 0x80000002 is the fast flag 0x2 plus the top bit, which makes the monitor stay. The constant
    // exceeds the largest int, hence the cast.
    resolver.get_monitor(&s, &none, &st, static_cast<int>(0x80000002u), 1, nullptr, nullptr);
    EqData why;
    EXPECT_EQ(resolver.clear_monitor(&s, &why, 0), -1);
    EXPECT_EQ(why.error(), ERR_SERVICE_IN_USE);
    // A keep value of -1 removes even a staying monitor, which 0 did not.
    EXPECT_EQ(resolver.clear_monitor(&s, &why, -1), 0);

    EqData stop = iiii(0, 0, 0, 0);
    // The refreshing is stopped here because the server is local to the test and goes away before
    // the fixture's resolver.
    resolver.set_option(&fast_period, &stop, &ignored, 20);
}

TEST_F(ResolverTest, SetIsNotRepeatedAfterAnRpcError)
{
    VARIM_REQUIRE_RPCBIND();
    varim::test::RpcServerOptions options;
    // The server answers with an RPC error, so the client sees a failure although the call did
    // arrive.
    options.reply_error = ERR_RPC_ERROR;
    varim::test::RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    EqAdr a = direct("varim", "127.0.0.1:" + std::to_string(server.program()), "F", "D", "L", "P");
    EqData in, out;
    in.set(5);
    // An error that comes back from the server gives 1, unlike the -1 for an address that set
    // refuses itself.
    EXPECT_EQ(resolver.set(&a, &in, &out), 1);
    EXPECT_EQ(out.error(), ERR_RPC_ERROR);
    // The server may already have written: one call only.
    EXPECT_EQ(server.calls().size(), 1u);
}

}  // namespace

TEST_F(ResolverTest, MonitorListingLineOfAFastMonitor)
{
    varim::test::ZmqTestServer server;
    EqAdr a = direct("varimzmq", "127.0.0.1:" + std::to_string(server.port()), "F", "D", "L", "LINE");
    EqData in, out;
    in.set(7);
    ASSERT_EQ(resolver.set(&a, &in, &out), 0);
    EqAdr any;
    EqData period = iiii(0, 20000000, 0, 0), ignored;
    ASSERT_EQ(resolver.set_option(&any, &period, &ignored, 20), 0);
    EqData none, got;
    resolver.get_monitor(&a, &none, &got, 0x2, 1, nullptr, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The first call only starts the monitor and may find no data yet, so the read is repeated
    // until it returns 0. Without this the listing line could show no value.
    while (resolver.get_monitor(&a, &none, &got, 0x2, 1, nullptr, nullptr) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(got.get_int(0), 7);
    // Capturing starts only after the value has arrived and covers just the listing, whose text is
    // compared in full, down to the spaces and the newline. The return value is the number of
    // monitors printed.
    testing::internal::CaptureStdout();
    const int printed = resolver.monitors();
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, 1);
    EXPECT_EQ(text, "F/D/L/LINE --> 7  (S, fast , VARIMZMQ)\n");
    EqData stop = iiii(0, 0, 0, 0);
    resolver.set_option(&any, &stop, &ignored, 20);
}
