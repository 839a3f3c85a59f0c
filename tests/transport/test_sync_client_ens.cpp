// A server connection that looks its server up again in the name directory
// (a real slapd): after a "wrong recipient" reply, and when the directory
// lists the server offline. With the directory frozen the connection thread
// hangs in the look-up, which shows the bounds of the callers' waits and
// that a caller may drop its values, its monitor and even the connection
// while the thread still works for it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/fixtures/slapd/slapd_fixture.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "tests/transport/transport_support.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/ldap_connection.h"
#include "varim/naming/monitor.h"
#include "varim/naming/resolver.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace varim::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

std::string sync_entries(std::uint16_t port)
{
    const std::string p = std::to_string(port);
    return R"(
dn: facility=TEST.SYNC,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SYNC

dn: device=DEV,facility=TEST.SYNC,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SYNC
device: DEV

dn: location=LOC,device=DEV,facility=TEST.SYNC,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SYNC
device: DEV
location: LOC
protocol: 1
host: 127.0.0.1
server: SYNC1._SVR
lib-prog: 610000011
zmq-port: )" + p + R"(
zmq-port-async: )" + p + R"(
server-mask: 4

dn: location=OFF,device=DEV,facility=TEST.SYNC,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SYNC
device: DEV
location: OFF
protocol: 1
host: 127.0.0.1
server: SYNC2._SVR
lib-prog: 610000012
zmq-port: )" + p + R"(
zmq-port-async: )" + p + R"(
status: 1
server-mask: 4
)";
}

class SyncClientLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        moved_to = new ZmqTestServer(ZmqServerMode::store);
        std::ifstream in(std::string(VARIM_SOURCE_DIR) + "/tests/fixtures/slapd/ens_test.ldif");
        std::string ldif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A name of its own: copies of the suite run side by side must not
        // read each other's servers from a shared file.
        std::string path = ::testing::TempDir() + "sync_client_ens_test_XXXXXX.ldif";
        const int fd = mkstemps(path.data(), 5);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
        ldif_path = new std::string(path);
        std::ofstream(*ldif_path) << ldif << "\n" << sync_entries(moved_to->port());
        directory = new SlapdFixture(*ldif_path);
    }
    static void TearDownTestSuite()
    {
        delete directory;
        directory = nullptr;
        delete moved_to;
        moved_to = nullptr;
        std::remove(ldif_path->c_str());
        delete ldif_path;
    }

    void SetUp() override
    {
        ASSERT_TRUE(directory->running());
        ::setenv("ENSHOST", directory->enshost().c_str(), 1);
        ens = std::make_unique<eq_ens>();
        before = moved_to->request_count();
    }
    void TearDown() override
    {
        directory->resume();
        ::unsetenv("ENSHOST");
        set_ldap_settings(saved_settings);
    }

    // A frozen directory fails each look-up after one second.
    void short_directory_timeout() { directory_timeout(std::chrono::seconds(1)); }
    // A frozen directory holds each look-up this long.
    void directory_timeout(std::chrono::milliseconds timeout)
    {
        LdapSettings settings = get_ldap_settings();
        settings.timeout = timeout;
        set_ldap_settings(settings);
    }

    // The record the connection starts from: the old server, which answers
    // "wrong recipient", where the directory now lists moved_to.
    ENSinfo old_record(const std::string& location = "LOC")
    {
        ENSinfo info;
        info.facility = "TEST.SYNC";
        info.device = "DEV";
        info.location = location;
        info.server = location == "LOC" ? "SYNC1._SVR" : "SYNC2._SVR";
        info.host = "127.0.0.1";
        info.server_level = ServerLevel::location;
        info.protocol = VARIMZMQ;
        info.zmq_port = wrong.port();
        info.zmq_port_async = wrong.port();
        return info;
    }

    std::shared_ptr<SyncClient> make_client(const ENSinfo& info, SyncClient::Timing timing = generous_timing())
    {
        return std::make_shared<SyncClient>(ens->timeouts, ens.get(), info, timing);
    }

    // Unless a test is about a time-out, its calls have all the time a busy
    // machine may need.
    static SyncClient::Timing generous_timing()
    {
        SyncClient::Timing t;
        t.call_timeout = generous;
        t.reply_grace = 1000ms;
        t.ready_wait = generous;
        return t;
    }

    static constexpr std::chrono::milliseconds short_call{300};
    static SyncClient::Timing short_timing()
    {
        SyncClient::Timing t;
        t.call_timeout = short_call;
        t.reply_grace = 100ms;
        t.ready_wait = 200ms;
        return t;
    }

    // A call that the old server answers with 1016, so that the next call
    // looks the server up first. Connecting may take what a busy machine
    // needs; later calls get `call_timeout`.
    void provoke_lookup(SyncClient& client, EqAdr& address, const std::shared_ptr<Monitor>& monitor,
                        std::chrono::milliseconds call_timeout = generous)
    {
        client.set_call_timeout(generous);
        EqData in, out;
        ASSERT_EQ(client.get(address, in, out, monitor, 0), -1);
        ASSERT_EQ(out.error(), ERR_WRONG_RECIPIENT);
        client.set_call_timeout(call_timeout);
    }

    // Waits until moved_to has received `count` more requests.
    bool moved_to_received(std::size_t count) { return moved_to->wait_for_requests(before + count); }

    static SlapdFixture* directory;
    static ZmqTestServer* moved_to;
    static std::string* ldif_path;
    ZmqTestServer wrong{ZmqServerMode::error_1016};
    std::unique_ptr<eq_ens> ens;
    std::size_t before = 0;
    LdapSettings saved_settings = get_ldap_settings();
};

SlapdFixture* SyncClientLookup::directory = nullptr;
ZmqTestServer* SyncClientLookup::moved_to = nullptr;
std::string* SyncClientLookup::ldif_path = nullptr;

}  // namespace

TEST_F(SyncClientLookup, WrongRecipientLeadsToANewLookup)
{
    auto client = make_client(old_record());
    EqAdr address("TEST.SYNC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.SYNC/DEV/LOC/VALUE", client);
    EqData in, out;
    in.set(31);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_WRONG_RECIPIENT);

    EXPECT_EQ(client->set(address, in, out, monitor, 0), 1);
    EXPECT_EQ(out.get_value<int>(), 31);
    EXPECT_EQ(wrong.request_count(), 1u);
    ASSERT_TRUE(moved_to_received(1));
    EXPECT_EQ(client->get_zmq_connection_info().request_port, moved_to->port());
}

TEST_F(SyncClientLookup, LookupThatListsTheServerOfflineHoldsTheRecord)
{
    auto client = make_client(old_record("OFF"));
    EqAdr address("TEST.SYNC/DEV/OFF/VALUE");
    auto monitor = monitor_of("TEST.SYNC/DEV/OFF/VALUE", client);
    provoke_lookup(*client, address, monitor);
    EqData in, out;
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_NO_CONNECTION);
    EqData none;
    client->get_option(address, none, out, 5, monitor.get(), 0);
    EXPECT_EQ(out.get_value<int>(), 1);
    EXPECT_EQ(moved_to->request_count(), before);
}

TEST_F(SyncClientLookup, HungLookupBoundsEveryCaller)
{
    auto client = make_client(old_record(), short_timing());
    EqAdr address("TEST.SYNC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.SYNC/DEV/LOC/VALUE", client);
    provoke_lookup(*client, address, monitor, short_call);

    directory->pause();
    EqData in, out;
    auto start = steady::now();
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    EXPECT_GE(since(start), 400ms);
    EXPECT_LT(since(start), never_ends(400ms));

    // The thread still hangs: the next caller waits for it no longer than
    // the ready wait.
    start = steady::now();
    EqAdr listing("TEST.SYNC/DEV/LOC/*");
    EXPECT_EQ(client->names(listing, out), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    EXPECT_GE(since(start), 200ms);
    EXPECT_LT(since(start), never_ends(200ms));

    directory->resume();
    ASSERT_TRUE(moved_to_received(1));  // the late get
    EqData value;
    value.set(12);
    start = steady::now();
    int result = -1;
    while (result != 1 && since(start) < generous) result = client->set(address, value, out, monitor, 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out.get_value<int>(), 12);
}

TEST_F(SyncClientLookup, CallerMayFreeItsInputAndMonitorAfterATimeout)
{
    auto client = make_client(old_record(), short_timing());
    auto address = std::make_unique<EqAdr>("TEST.SYNC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.SYNC/DEV/LOC/VALUE", client);
    provoke_lookup(*client, *address, monitor, short_call);

    directory->pause();
    auto input = std::make_unique<EqData>();
    input->set(77);
    EqData out;
    EXPECT_EQ(client->set(*address, *input, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    // Everything the caller lent is gone before the thread goes on.
    input.reset();
    address.reset();
    monitor.reset();
    directory->resume();

    ASSERT_TRUE(moved_to_received(1));
    const auto requests = moved_to->requests();
    EXPECT_EQ(requests.back().header.address, "TEST.SYNC/DEV/LOC/VALUE");
    EXPECT_EQ(requests.back().value.get_value<int>(), 77);
}

TEST_F(SyncClientLookup, RefreshMayOutliveItsMonitorAndItsConnection)
{
    for (bool drop_connection : {false, true}) {
        auto client = make_client(old_record(), short_timing());
        std::weak_ptr<SyncClient> watch = client;
        EqAdr address("TEST.SYNC/DEV/LOC/VALUE");
        auto monitor = monitor_of("TEST.SYNC/DEV/LOC/VALUE", client, monitor_flags::fast);
        monitor->request = std::make_unique<EqData>();
        monitor->request->set(55);
        provoke_lookup(*client, address, monitor, short_call);
        before = moved_to->request_count();

        directory->pause();
        EXPECT_EQ(client->refresh(address, monitor, 0), -1);
        // The thread now holds the last reference to the monitor; with the
        // connection dropped too, the monitor's channel holds the last one
        // to the connection, which then ends on its own thread.
        monitor.reset();
        if (drop_connection) client.reset();
        directory->resume();

        ASSERT_TRUE(moved_to_received(1)) << drop_connection;
        EXPECT_EQ(moved_to->requests().back().value.get_value<int>(), 55);
        if (drop_connection) {
            const auto start = steady::now();
            while (!watch.expired() && since(start) < generous) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(watch.expired());
        } else {
            // The thread may still be reading the late answer: a caller
            // waits for it only the short ready wait.
            EqData in, out;
            auto probe = monitor_of("TEST.SYNC/DEV/LOC/VALUE", client);
            client->set_call_timeout(generous);
            const auto start = steady::now();
            int result = -1;
            while (result != 1 && since(start) < generous) result = client->get(address, in, out, probe, 0);
            EXPECT_EQ(result, 1);
        }
    }
}

// With the directory frozen, a look-up of a new name waits for it, while
// calls for a name the resolver already knows are answered at server speed,
// each through a fresh address (as the Python module makes them). A call
// that waited for the directory would wait its whole 60 s time-out.
TEST_F(SyncClientLookup, KnownNamesAreServedWhileTheDirectoryHangs)
{
    directory_timeout(60s);
    Resolver resolver(ens.get());
    {
        EqAdr known("TEST.SYNC/DEV/LOC/KNOWN");
        EqData in, out;
        in.set(5);
        ASSERT_EQ(resolver.set(&known, &in, &out), 0) << out.get_string();
    }
    directory->pause();
    std::atomic<bool> newcomer_done{false};
    std::thread newcomer([&] {
        EqAdr fresh("TEST.SYNC/DEV/NEWLOC/PROP");
        EqData in, out;
        resolver.get(&fresh, &in, &out);
        newcomer_done = true;
    });
    // Calls for as long as the newcomer surely waits for the directory.
    const auto start = steady::now();
    steady::duration slowest{};
    int answered = 0;
    while (since(start) < 1500ms && slowest < 10s) {
        EqAdr known("TEST.SYNC/DEV/LOC/KNOWN");
        EqData in, out;
        const auto call_start = steady::now();
        if (resolver.get(&known, &in, &out) == 0 && out.get_value<int>() == 5) ++answered;
        slowest = std::max(slowest, steady::now() - call_start);
    }
    EXPECT_FALSE(newcomer_done.load()) << "the new name's look-up did not wait for the directory";
    directory->resume();
    newcomer.join();
    EXPECT_GT(answered, 0);
    EXPECT_LT(slowest, 10s) << answered << " calls answered";
}

// A server that restarts while the directory is down is reached where it
// was last found: a look-up that fails for the directory keeps the last
// configuration.
TEST_F(SyncClientLookup, RestartedServerIsReachedWhileTheDirectoryIsDown)
{
    short_directory_timeout();
    auto server = std::make_unique<ZmqTestServer>(ZmqServerMode::store);
    const std::uint16_t port = server->port();
    ENSinfo info = old_record();
    info.zmq_port = port;
    info.zmq_port_async = port;
    SyncClient::Timing timing;
    timing.call_timeout = generous;
    timing.reply_grace = 3000ms;  // room for the one-second directory time-out
    auto client = make_client(info, timing);
    EqAdr address("TEST.SYNC/DEV/LOC/VALUE");
    auto monitor = monitor_of("TEST.SYNC/DEV/LOC/VALUE", client);
    EqData in, out;
    in.set(1);
    ASSERT_EQ(client->set(address, in, out, monitor, 0), 1);

    // Only the call to the server that is gone is short.
    directory->pause();
    server.reset();
    client->set_call_timeout(500ms);
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    client->set_call_timeout(generous);
    server = std::make_unique<ZmqTestServer>(ZmqServerMode::store, port);
    in.set(2);
    EXPECT_EQ(client->set(address, in, out, monitor, 0), 1) << out.error() << " " << out.get_string();
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(server->request_count(), 1u);
}

// A name the directory does not hold is 119; a directory that cannot be
// asked is 103.
TEST_F(SyncClientLookup, DirectoryFailureIsToldFromAnUnknownName)
{
    short_directory_timeout();
    Resolver resolver(ens.get());
    EqData in, out;
    EqAdr unknown("TEST.SYNC/DEV/NOSUCH/PROP");
    EXPECT_NE(resolver.get(&unknown, &in, &out), 0);
    EXPECT_EQ(out.error(), ERR_NO_ENS_ENTRY);

    directory->pause();
    EqAdr fresh("TEST.SYNC/DEV/OTHER/PROP");
    EXPECT_NE(resolver.get(&fresh, &in, &out), 0);
    EXPECT_EQ(out.error(), ERR_ENS_ERROR);
    ENSinfo info;
    EXPECT_EQ(ens->ens_resolve(fresh, info), 0);
    EXPECT_EQ(info.error, ERR_ENS_ERROR);
}

// The number of this process's threads with the given name.
int threads_named(const std::string& name)
{
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) ++count;
    }
    ::closedir(tasks);
    return count;
}

// Two connection threads, each holding the last reference to a monitor that
// holds the last reference to the other connection, finish at about the
// same time: both connections end, neither waits for the other for good.
TEST_F(SyncClientLookup, ConnectionsHoldingEachOthersMonitorsBothEnd)
{
    const int threads_before = threads_named("clnt_dev");
    auto first = make_client(old_record(), short_timing());
    auto second = make_client(old_record(), short_timing());
    EqAdr address("TEST.SYNC/DEV/LOC/VALUE");
    {
        auto own_first = monitor_of("TEST.SYNC/DEV/LOC/VALUE", first);
        auto own_second = monitor_of("TEST.SYNC/DEV/LOC/VALUE", second);
        provoke_lookup(*first, address, own_first, short_call);
        provoke_lookup(*second, address, own_second, short_call);
    }
    // Each connection works for a monitor whose channel holds the other.
    auto holds_second = monitor_of("TEST.SYNC/DEV/LOC/VALUE", second);
    auto holds_first = monitor_of("TEST.SYNC/DEV/LOC/VALUE", first);
    directory->pause();
    std::thread a([&] {
        EqAdr adr("TEST.SYNC/DEV/LOC/VALUE");
        EqData in, out;
        first->get(adr, in, out, holds_second, 0);
    });
    std::thread b([&] {
        EqAdr adr("TEST.SYNC/DEV/LOC/VALUE");
        EqData in, out;
        second->get(adr, in, out, holds_first, 0);
    });
    a.join();
    b.join();  // both callers gave up; the threads still wait for the directory
    holds_second.reset();
    holds_first.reset();
    first.reset();
    second.reset();
    EXPECT_EQ(threads_named("clnt_dev"), threads_before + 2);

    // Both connections end: their threads are gone.
    directory->resume();
    const auto start = steady::now();
    while (threads_named("clnt_dev") > threads_before && since(start) < generous)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads_named("clnt_dev"), threads_before);
}

// A connection ended while its thread waits for a frozen directory: the
// look-up gives up within the call time-out and the grace, so the end is
// not held up until the directory answers (60 s here).
TEST_F(SyncClientLookup, FrozenDirectoryDoesNotHoldUpTheEnd)
{
    directory_timeout(60s);
    auto client = make_client(old_record(), short_timing());
    EqAdr address("TEST.SYNC/DEV/LOC/VALUE");
    // The monitor does not hold the connection: the last reference is the
    // test's, and the connection ends here.
    auto monitor = monitor_of("TEST.SYNC/DEV/LOC/VALUE", nullptr);
    provoke_lookup(*client, address, monitor, short_call);

    directory->pause();
    EqData in, out;
    EXPECT_EQ(client->get(address, in, out, monitor, 0), -1);
    EXPECT_EQ(out.error(), ERR_CONNECTION_TIMEOUT);
    const auto start = steady::now();
    client.reset();
    EXPECT_LT(since(start), never_ends(400ms));
}
