// EqCall end to end: a real slapd with the test directory plus entries for
// the message-queue and ONC RPC test servers started here on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/slapd/slapd_fixture.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/transport/eq_call.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"

using namespace std::chrono_literals;
using varim::EqAdr;
using varim::EqCall;
using varim::EqData;

namespace {

// Members are destroyed in reverse order, so slapd ends before the servers its entries point to.
// rpc stays null when rpcbind is not available, and may also hold a server that is not running, so
// users check both. ldif is the path of the generated directory file.
struct Servers {
    varim::test::ZmqTestServer za;
    varim::test::ZmqTestServer zb;
    varim::test::ZmqTestPublisher publisher;
    std::unique_ptr<varim::test::RpcTestServer> rpc;
    std::unique_ptr<varim::test::SlapdFixture> slapd;
    std::string ldif;
};

// Made once per process and kept for every repetition of the tests: the
// client state reads the directory's address only when it is built.
Servers* servers = nullptr;

// The servers keep what was stored in them: each repetition of the tests
// uses names of its own.
int repetition = 0;

std::string wildcard_array() { return "TEST.LIVE/LDEV/Z*/ARR" + std::to_string(repetition); }

// Ends the servers after the last repetition, before static destruction.
class ServersCleanup : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        if (servers == nullptr) return;
        // The client lets go of its connections while the servers at the other end still exist.
        EqCall().disconnect();
        std::remove(servers->ldif.c_str());
        delete servers;
        servers = nullptr;
    }
};

// Builds the directory entry of one location below LDEV. body holds the lines specific to the
// protocol, each ending in a newline, because server-mask follows directly. The blank line at the
// end separates LDIF entries and must stay.
std::string location_entry(const std::string& loc, const std::string& body)
{
    return "dn: location=" + loc + ",device=LDEV,facility=TEST.LIVE,ou=ens,o=varimtest\n"
           "objectClass: varimEnsEntry\nfacility: TEST.LIVE\ndevice: LDEV\nlocation: " + loc + "\n" + body +
           "server-mask: 4\n\n";
}

class EqCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // With repeated runs this function is called again. The servers from the first run are
        // kept, since their ports are written into the directory that slapd has loaded.
        if (servers != nullptr) return;
        servers = new Servers;
        ::testing::UnitTest::GetInstance()->listeners().Append(new ServersCleanup);
        std::string rpc_entry;
        // Without rpcbind the RA entry is left out of the directory and the RPC part of the read
        // and write test is skipped; the message-queue tests still run.
        if (varim::test::ensure_rpcbind().empty()) {
            servers->rpc = std::make_unique<varim::test::RpcTestServer>();
            if (servers->rpc->running())
                rpc_entry = location_entry("RA", "protocol: 1\nhost: 127.0.0.1\nserver: RA._SVR\nlib-prog: " +
                                                     std::to_string(servers->rpc->program()) + "\n");
        }
        std::ifstream base(std::string(VARIM_SOURCE_DIR) + "/tests/fixtures/slapd/ens_test.ldif");
        std::stringstream text;
        text << base.rdbuf() << "\n";
        // The facility comes first, then the device, then the locations: a parent entry has to
        // exist before its children can be added.
        text << "dn: facility=TEST.LIVE,ou=ens,o=varimtest\nobjectClass: varimEnsEntry\nfacility: TEST.LIVE\n\n";
        text << "dn: device=LDEV,facility=TEST.LIVE,ou=ens,o=varimtest\nobjectClass: varimEnsEntry\n"
                "facility: TEST.LIVE\ndevice: LDEV\n\n";
        text << location_entry("ZA", "protocol: 5\nhost: 127.0.0.1\nserver: ZA._SVR\nzmq-port: " +
                                         std::to_string(servers->za.port()) + "\nzmq-port-async: " +
                                         std::to_string(servers->publisher.port()) + "\n");
        // ZB gets no zmq-port-async, unlike ZA, so the tests that expect published values
        // subscribe below ZA.
        text << location_entry("ZB", "protocol: 5\nhost: 127.0.0.1\nserver: ZB._SVR\nzmq-port: " +
                                         std::to_string(servers->zb.port()) + "\n");
        text << rpc_entry;
        // mkstemps replaces the six X in place, so this must be a writable array. The 5 passed to
        // it is the length of ".ldif", the part after the X that stays as it is.
        char path[] = "/tmp/varim_eq_call_XXXXXX.ldif";
        const int fd = mkstemps(path, 5);
        ASSERT_GE(fd, 0);
        // Only the unique name is needed; the file is opened again through a stream below.
        close(fd);
        servers->ldif = path;
        // The unnamed stream is closed at the end of this statement, so the file is complete on
        // disk before slapd is started with it.
        std::ofstream(servers->ldif) << text.str();
        servers->slapd = std::make_unique<varim::test::SlapdFixture>(servers->ldif);
        // Read when the client state is built, by the first EqCall.
        setenv("ENSHOST", servers->slapd->enshost().c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        // A fresh tree for the next repetition; the servers stay.
        EqCall().disconnect();
        // Later names end in a new number, so values left in the servers by the finished
        // repetition are not found again.
        ++repetition;
    }

    // Each test has its own EqCall, but the client state behind it is shared: disconnect() on a
    // temporary EqCall also resets what this one uses.
    EqCall call;
};

TEST_F(EqCallTest, ProcessFacilityStartsAsClient)
{
    EXPECT_EQ(EqCall::get_process_facility(), "CLIENT");
    EqCall::set_process_facility("TESTS");
    EXPECT_EQ(EqCall::get_process_facility(), "TESTS");
    // Puts the default back, which the first check of this test needs again in the next
    // repetition.
    EqCall::set_process_facility("CLIENT");
    EXPECT_FALSE(std::string(varim::client_procname_get()).empty());
    EXPECT_NE(varim::client_get(), nullptr);
    EXPECT_NE(varim::get_name_service(), nullptr);
}

TEST_F(EqCallTest, ReadsAndWritesEveryProtocolOfTheDirectory)
{
    // Message queue: values of several types, each written then read.
    EqData ints, dbl, str;
    ints.set(12);
    dbl.set(2.5);
    str.set("hello");
    // The three values go to the same name one after the other, so each write also has to replace
    // the type left by the one before.
    for (EqData* value : {&ints, &dbl, &str}) {
        EqAdr a("TEST.LIVE/LDEV/ZA/VALUE");
        EqData out;
        ASSERT_EQ(call.set(&a, value, &out), 0) << out.get_string_view();
        EqData none, got;
        got.error(5, "stale");  // the output is reset first
        ASSERT_EQ(call.get(&a, &none, &got), 0) << got.get_string_view();
        EXPECT_TRUE(got == *value);
    }

    if (servers->rpc && servers->rpc->running()) {
        EqAdr r("TEST.LIVE/LDEV/RA/VALUE");
        EqData in, out, none, got;
        in.set(3.25f);
        ASSERT_EQ(call.set(&r, &in, &out), 0) << out.get_string_view();
        ASSERT_EQ(call.get(&r, &none, &got), 0) << got.get_string_view();
        EXPECT_EQ(got.type(), DATA_FLOAT);
        EXPECT_FLOAT_EQ(got.get_float(0), 3.25f);
    }

    // Unknown names, EPICS addresses and the second protocol's stand-in.
    EqData none, out;
    EqAdr unknown("TEST.NONE/X/Y/Z");
    // An address that the directory cannot resolve returns -1. For the two addresses below only a
    // nonzero result is required.
    EXPECT_EQ(call.get(&unknown, &none, &out), -1);
    EXPECT_EQ(out.error(), ERR_NO_ENS_ENTRY);
    EqAdr epics("EPICS.TEST/EDEV/ELOC/REC1");
    EXPECT_NE(call.get(&epics, &none, &out), 0);
    EXPECT_EQ(out.error(), ERR_NO_EPICS);
    EqAdr kosp("TST.KOSP/SRV/DEV/PROP");
    EXPECT_NE(call.get(&kosp, &none, &out), 0);
    EXPECT_NE(out.error(), 0);
}

TEST_F(EqCallTest, WildcardReadJoinsTwoServersAndNamesListLocations)
{
    EqAdr wild(wildcard_array());
    EqData none, out;
    // Neither server knows the address yet: no server answers.
    EXPECT_EQ(call.get(&wild, &none, &out), 1);
    EXPECT_EQ(out.error(), ERR_FAULTY_CHANNELS);
    ASSERT_GE(servers->za.request_count(), 1u);
    // Takes the address text as the server received it. Stored values are looked up by this text,
    // so copying it from the request avoids any assumption about how the client writes a wildcard
    // address.
    const std::string key = servers->za.requests().back().header.address;
    // ZA will answer with two elements and ZB with one, so a joined answer has length 3 and misses
    // a server if it is shorter.
    EqData a, b;
    a.set_type(DATA_A_INT);
    a.length(2);
    a.set(1, 0);
    a.set(2, 1);
    b.set_type(DATA_A_INT);
    b.length(1);
    b.set(3, 0);
    servers->za.store(key, a);
    servers->zb.store(key, b);
    EqData joined;
    ASSERT_EQ(call.get(&wild, &none, &joined), 0) << joined.get_string_view();
    ASSERT_EQ(joined.length(), 3);
    // Compares the sum 1 + 2 + 3 and not the positions, so the test does not depend on which
    // server's part comes first.
    EXPECT_EQ(joined.get_int(0) + joined.get_int(1) + joined.get_int(2), 6);

    EqAdr list("TEST.LIVE/LDEV/Z*");
    EqData names;
    ASSERT_EQ(call.names(&list, &names), 0) << names.get_string_view();
    std::vector<std::string> got;
    for (int i = 0; i < names.length(); ++i) {
        char* text = nullptr;
        int i1;
        float f1, f2;
        long t;
        names.get_ustr(&i1, &f1, &f2, &t, &text, i);
        // A null text becomes an empty string, which then fails the comparison below instead of
        // crashing.
        got.emplace_back(text ? text : "");
    }
    // Only locations that match Z* are listed; RA must not appear even when the RPC server runs.
    EXPECT_EQ(got, (std::vector<std::string>{"ZA", "ZB"}));
}

TEST_F(EqCallTest, SubscriptionDeliversPublishedValues)
{
    EqAdr a("TEST.LIVE/LDEV/ZA/COUNT");
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> seen;
    // The callback runs on another thread and uses these locals by reference, so the mutex guards
    // seen, and the subscription has to be ended before the test returns.
    auto ready = call.subscribe(a, [&](EqData& value) {
        std::lock_guard<std::mutex> lock(mutex);
        if (value.error() == 0) seen.push_back(value.get_int(0));
        cv.notify_all();
    });
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    ready.get();
    // A ZeroMQ publisher drops messages nobody has subscribed to, so publishing starts only after
    // the subscription has arrived there.
    ASSERT_TRUE(servers->publisher.wait_for_subscription(varim::make_zmq_topic(a)));
    EqData v;
    v.set(77);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Publishes up to 50 times with waits of at most 100 ms, about five seconds in all, and
        // stops at the first value seen.
        for (int i = 0; i < 50 && seen.empty(); ++i) {
            // The callback needs this mutex to store its value, so it is not held during the
            // publish call.
            lock.unlock();
            servers->publisher.publish(a, v);
            lock.lock();
            cv.wait_for(lock, 100ms);
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), 77);
    }
    // The second address of the server reuses the receiver.
    EqAdr b("TEST.LIVE/LDEV/ZA/OTHER");
    call.subscribe(b, [](EqData&) {}).get();
    call.unsubscribe(b).get();
    call.unsubscribe(a).get();
    EqAdr c("TEST.LIVE/LDEV/ZB/NEVER");
    try {
        // There is no get() here: the error for an address without a subscription is thrown by the
        // call itself, not delivered through the future.
        call.unsubscribe(c);
        FAIL();
    } catch (const varim::ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), ERR_NO_SUBSCRIPTION);
    }
}

TEST_F(EqCallTest, ListingsAndServerOptions)
{
    EqAdr a("TEST.LIVE/LDEV/ZA/VALUE");
    EqData none, out;
    // Makes the client contact ZA, so there is a server to report on below even when this test
    // runs alone. The answer itself does not matter.
    call.get(&a, &none, &out);
    EqData host;
    ASSERT_EQ(call.get_option(&a, &none, &host, 1), 0) << host.get_string_view();
    EXPECT_EQ(host.get_string_view(), "127.0.0.1");
    EqData protocol;
    ASSERT_EQ(call.get_option(&a, &none, &protocol, 3), 0);
    EXPECT_EQ(protocol.get_int(0), varim::VARIMZMQ);
    EqAdr wild(wildcard_array());
    EqData two;
    // The pattern matches two locations, so there is no single server whose host could be
    // returned.
    EXPECT_EQ(call.get_option(&wild, &none, &two, 1), -1);
    EXPECT_EQ(two.error(), ERR_NO_ENS_ENTRY);

    testing::internal::CaptureStdout();
    call.servers();
    const std::string listing = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this requires the header to be the
    // very first output.
    EXPECT_EQ(listing.rfind("Server,   Host,   Protocol,   ProgNo,   State,   Ref_count,   CallTime\n", 0), 0u);
    EXPECT_NE(listing.find("127.0.0.1"), std::string::npos);

    EqData first;
    call.get_monitor(&a, &none, &first, 0x2, 1, nullptr, nullptr);
    testing::internal::CaptureStdout();
    call.monitors();
    const std::string mons = testing::internal::GetCapturedStdout();
    EXPECT_NE(mons.find("TEST.LIVE/LDEV/ZA/VALUE --> "), std::string::npos) << mons;
    EXPECT_NE(mons.find("(S, fast first , VARIMZMQ)"), std::string::npos) << mons;
    // Counts the monitors of the whole client, so a monitor left behind by an earlier test would
    // break this line. Tests that make monitors clear them for this reason.
    EXPECT_NE(mons.find("\nNumber of monitors = 1\n"), std::string::npos) << mons;
    EXPECT_EQ(call.clear_monitor(&a, nullptr, 0), 0);
}

// Collects what a monitor reports. Its address is passed as the user pointer, so it must outlive
// the monitor. Entry i of errors and of lengths belong to the same call, and both are read only
// with the mutex held.
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> errors;
    std::vector<int> lengths;
    static void on_value(EqData* value, void* user)
    {
        auto* seen = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->errors.push_back(value->error());
        seen->lengths.push_back(value->length());
        seen->cv.notify_all();
    }
};

// The update threads join the answers of a wildcard-location monitor, and
// report error 120 when no server has a good answer.
TEST_F(EqCallTest, WildcardMonitorJoinsInTheBackground)
{
    // Fresh connections: a cleared monitor makes its message-queue
    // connection look its server up again by the next call's address,
    // which a wildcard location cannot do.
    call.disconnect();
    EqAdr none_address;
    EqData period, ignored, none, first;
    period.set(0, 20000000, 0, 0);
    // The option is set with an empty address and so is tied to no single channel; the end of the
    // test sets it back to zeros.
    ASSERT_EQ(call.set_option(&none_address, &period, &ignored, 20), 0);

    EqAdr wild(wildcard_array());
    EqData joined;
    // Succeeds only if the values stored by the join test are still there: {1, 2} in ZA and {3} in
    // ZB.
    ASSERT_EQ(call.get(&wild, &none, &joined), 0) << joined.error() << " " << joined.get_string_view();
    Seen good;
    // Clears a monitor however the test ends.
    struct Cleared {
        EqCall& call;
        EqAdr& address;
        ~Cleared() { call.clear_monitor(&address, nullptr, -1); }
    };
    // Declared after good and therefore destroyed before it, so the monitor is cleared while the
    // object its callback writes to still exists. cleared_missing and bad follow the same order.
    Cleared cleared{call, wild};
    call.get_monitor(&wild, &none, &first, 0x2, 1, &Seen::on_value, &good);
    {
        // The lock lives in a block of its own: a failed assertion releases it before the monitor
        // is cleared, so a callback waiting for the mutex can finish.
        std::unique_lock<std::mutex> lock(good.mutex);
        ASSERT_TRUE(good.cv.wait_for(lock, 30s, [&] { return !good.errors.empty(); }));
        EXPECT_EQ(good.errors.front(), 0);
        // Two elements from ZA plus one from ZB. A length of 2 or 1 would mean that one answer was
        // lost in the background join.
        EXPECT_EQ(good.lengths.front(), 3);
    }

    EqAdr missing("TEST.LIVE/LDEV/Z*/MISSING");
    Seen bad;
    Cleared cleared_missing{call, missing};
    call.get_monitor(&missing, &none, &first, 0x2, 1, &Seen::on_value, &bad);
    {
        std::unique_lock<std::mutex> lock(bad.mutex);
        ASSERT_TRUE(bad.cv.wait_for(lock, 30s, [&] { return !bad.errors.empty(); }));
        // Nothing is stored under MISSING in either server, so no answer is good and the callback
        // gets the error instead of a value.
        EXPECT_EQ(bad.errors.front(), ERR_FAULTY_CHANNELS);
    }
    period.set(0, 0, 0, 0);
    call.set_option(&none_address, &period, &ignored, 20);
}

// A reset while subscriptions are being made: the receiver a caller is
// using stays alive until that caller is done with it.
TEST_F(EqCallTest, ResetDuringSubscribeKeepsTheReceiverAlive)
{
    std::atomic<bool> stop{false};
    // Resets the shared client state about once a millisecond while the main thread subscribes, so
    // resets can fall into different stages of making a subscription.
    std::thread resetter([&] {
        while (!stop) {
            EqCall().disconnect();
            std::this_thread::sleep_for(1ms);
        }
    });
    int made = 0;
    for (int i = 0; i < 30; ++i) {
        EqAdr a("TEST.LIVE/LDEV/ZA/RACE" + std::to_string(i));
        try {
            // The callback captures nothing, so a subscription that outlives this loop refers to
            // no local variable.
            auto f = call.subscribe(a, [](EqData&) {});
            // A reset can leave the future unfinished or failed. Both are accepted here, and the
            // short wait keeps 30 unfinished rounds to about a minute.
            if (f.wait_for(2s) == std::future_status::ready) {
                try {
                    // get() rethrows an error stored in the future; only a subscription that was
                    // really made is counted.
                    f.get();
                    ++made;
                } catch (const std::exception&) {
                }
            }
        } catch (const varim::ErrorCode&) {
        }
    }
    // The thread has to be told to stop and then joined, because destroying a std::thread that is
    // still joinable ends the program.
    stop = true;
    resetter.join();
    // Under load the resetter can win every race above; what matters there
    // is that nothing crashed. Once it stops, subscribing works again.
    if (made == 0) {
        EqAdr a("TEST.LIVE/LDEV/ZA/RACE_AFTER");
        auto f = call.subscribe(a, [](EqData&) {});
        // With no more resets running there is no excuse for a failure, so this wait is long and
        // its result is required.
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_NO_THROW(f.get());
    }
}

}  // namespace

// A cleared monitor closes its connections; a wildcard-location address
// then finds its servers again through them.
TEST_F(EqCallTest, WildcardAddressFindsItsServersAfterAClearedMonitor)
{
    EqAdr wild("TEST.LIVE/LDEV/Z*/AGAIN" + std::to_string(repetition));
    EqData none, out;
    // The name is new, so this read finds no value. It serves to make both servers receive the
    // address, whose text is the key for storing.
    call.get(&wild, &none, &out);
    ASSERT_GE(servers->za.request_count(), 1u);
    const std::string key = servers->za.requests().back().header.address;
    EqData one;
    one.set_type(DATA_A_INT);
    one.length(1);
    one.set(5, 0);
    servers->za.store(key, one);
    servers->zb.store(key, one);
    ASSERT_EQ(call.get(&wild, &none, &out), 0) << out.error() << " " << out.get_string_view();

    EqData first;
    call.get_monitor(&wild, &none, &first, 0x2, 1, nullptr, nullptr);
    // From here on the connections used by the monitor are closed, and the next read has to find
    // both servers again.
    ASSERT_EQ(call.clear_monitor(&wild, nullptr, 0), 0);
    // A new address object with the same text, so the read below does not use the one that went
    // through the monitor.
    EqAdr again("TEST.LIVE/LDEV/Z*/AGAIN" + std::to_string(repetition));
    EqData joined;
    EXPECT_EQ(call.get(&again, &none, &joined), 0) << joined.error() << " " << joined.get_string_view();
    // One element from each server. Length 1 would mean that only one of them was found again.
    EXPECT_EQ(joined.length(), 2);
}

// The two pieces of a location pattern may overlap: "ZA*A" names ZA alone.
TEST_F(EqCallTest, LocationPatternPiecesMayOverlap)
{
    // The pattern has the pieces "ZA" before the star and "A" after it. The A of ZA counts for
    // both, although the name is shorter than the pieces put together; ZB fails on the first
    // piece.
    EqAdr wild("TEST.LIVE/LDEV/ZA*A/OVERLAP" + std::to_string(repetition));
    EqData none, out;
    // The servers live through the whole run, so their counts are compared with these starting
    // values, not with zero.
    const std::size_t zb_before = servers->zb.request_count();
    const std::size_t za_before = servers->za.request_count();
    // Resolved to ZA, which does not know the name yet.
    ASSERT_NE(call.get(&wild, &none, &out), -1) << out.error() << " " << out.get_string_view();
    ASSERT_GT(servers->za.request_count(), za_before);
    EqData seven;
    seven.set_type(DATA_A_INT);
    seven.length(1);
    seven.set(7, 0);
    servers->za.store(servers->za.requests().back().header.address, seven);
    ASSERT_EQ(call.get(&wild, &none, &out), 0) << out.error() << " " << out.get_string_view();
    ASSERT_EQ(out.length(), 1);
    EXPECT_EQ(out.get_int(0), 7);
    // An unchanged count shows that ZB was not asked at all, which the value alone could not
    // prove.
    EXPECT_EQ(servers->zb.request_count(), zb_before);
}

// A subscription callback may reset the whole client state, or end its own
// subscription and wait for that to be done.
TEST_F(EqCallTest, CallbacksMayUnsubscribeAndResetTheClientState)
{
    // Publishes the value 1 until the callback has fulfilled the promise. The 50 ms wait in the
    // condition is also the pause between messages, so 100 rounds take about five seconds; after
    // that a callback already at work gets 30 more seconds.
    const auto publish_until = [](const EqAdr& address, std::future<int>& done) {
        EqData v;
        v.set(1);
        for (int i = 0; i < 100 && done.wait_for(50ms) != std::future_status::ready; ++i)
            servers->publisher.publish(address, v);
        return done.wait_for(30s) == std::future_status::ready;
    };

    EqAdr own("TEST.LIVE/LDEV/ZA/OWN");
    std::promise<int> unsubscribed;
    std::future<int> unsubscribed_result = unsubscribed.get_future();
    std::atomic<bool> first{true};
    call.subscribe(own, [&](EqData&) {
        // Several messages may arrive before the subscription ends. Only the first may go on,
        // because setting a promise twice throws.
        if (!first.exchange(false)) return;
        EqAdr again("TEST.LIVE/LDEV/ZA/OWN");
        std::future<void> f = EqCall().unsubscribe(again);
        // If the unsubscription waited for the running callback, each would wait for the other
        // until the 30 seconds are over, and the result would be 0.
        unsubscribed.set_value(f.wait_for(30s) == std::future_status::ready ? 1 : 0);
    }).get();
    ASSERT_TRUE(servers->publisher.wait_for_subscription(varim::make_zmq_topic(own)));
    ASSERT_TRUE(publish_until(own, unsubscribed_result));
    EXPECT_EQ(unsubscribed_result.get(), 1) << "the unsubscription waited for the callback that asked for it";

    EqAdr reset("TEST.LIVE/LDEV/ZA/RESET");
    std::promise<int> reset_done;
    std::future<int> reset_result = reset_done.get_future();
    std::atomic<bool> once{true};
    call.subscribe(reset, [&](EqData&) {
        if (!once.exchange(false)) return;
        // Resets the client state from inside a callback which that same state is delivering, so
        // the reset must not wait for this callback to return.
        EqCall().disconnect();
        // Set only after disconnect() has come back, so a ready future proves that the reset
        // finished inside the callback.
        reset_done.set_value(1);
    }).get();
    ASSERT_TRUE(servers->publisher.wait_for_subscription(varim::make_zmq_topic(reset)));
    ASSERT_TRUE(publish_until(reset, reset_result));
    EXPECT_EQ(reset_result.get(), 1);

    // The client works on after the reset.
    EqAdr a("TEST.LIVE/LDEV/ZA/VALUE");
    EqData in, out;
    in.set(9);
    // The reset dropped the earlier connections, so this write has to look up ZA and connect anew.
    EXPECT_EQ(call.set(&a, &in, &out), 0) << out.get_string_view();
}
