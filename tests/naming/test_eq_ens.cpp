// The name-service facade against a real slapd: resolving, listings, the
// kosp branch and the failure paths (directory down, hung, queue full).
#include "varim/naming/eq_ens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/slapd/slapd_fixture.h"
#include "tests/naming/naming_support.h"
#include "varim/naming/name_service.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"

namespace varim {
namespace {

using namespace std::chrono_literals;

// Locations whose listing order needs a total order: index against
// location alone is circular under SD ("Z" (index 1) before "B" (index 2)
// before "M" before "Z") and, applied by a sort, keeps the directory's
// order A, B, M, Z. Under SD2 it is an order: A, C (index 1), B (index 2), D.
const char* const sort_entries = R"(
dn: facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT

dn: device=SD,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD

dn: location=Z,device=SD,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD
location: Z
protocol: 1
server-mask: 4
index: 1

dn: location=M,device=SD,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD
location: M
protocol: 1
server-mask: 4

dn: location=B,device=SD,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD
location: B
protocol: 1
server-mask: 4
index: 2

dn: location=A,device=SD,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD
location: A
protocol: 1
server-mask: 4

dn: device=SD2,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD2

dn: location=D,device=SD2,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD2
location: D
protocol: 1
server-mask: 4

dn: location=B,device=SD2,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD2
location: B
protocol: 1
server-mask: 4
index: 2

dn: location=C,device=SD2,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD2
location: C
protocol: 1
server-mask: 4
index: 1

dn: location=A,device=SD2,facility=TEST.SORT,ou=ens,o=varimtest
objectClass: varimEnsEntry
facility: TEST.SORT
device: SD2
location: A
protocol: 1
server-mask: 4
)";

struct Name {
    std::string text;
    float alias;
    bool operator==(const Name&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Name& n) { return os << "{" << n.text << ", " << n.alias << "}"; }

std::vector<Name> names_of(const EqData& listing) {
    std::vector<Name> names;
    for (int i = 0; i < listing.length(); ++i) {
        const USTR* u = listing.get_ustr(i);
        if (!u) break;
        EXPECT_EQ(u->int1, 3);
        EXPECT_EQ(u->float2, 0.0f);
        EXPECT_EQ(u->time, 0);
        names.push_back({u->string.val ? std::string(u->string.val) : std::string(), u->float1});
    }
    return names;
}

// Restores the directory client's settings at the end of the scope.
class TimeoutScope {
public:
    explicit TimeoutScope(std::chrono::milliseconds timeout) : previous_(get_ldap_settings()) {
        LdapSettings s = previous_;
        s.timeout = timeout;
        set_ldap_settings(s);
    }
    ~TimeoutScope() { set_ldap_settings(previous_); }

private:
    LdapSettings previous_;
};

class EqEnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(std::string(VARIM_SOURCE_DIR) + "/tests/fixtures/slapd/ens_test.ldif");
        std::string ldif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ldif_path = new std::string(::testing::TempDir() + "eq_ens_test.ldif");
        std::ofstream(*ldif_path) << ldif << "\n" << sort_entries;
        server = new test::SlapdFixture(*ldif_path);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        std::remove(ldif_path->c_str());
        delete ldif_path;
    }
    void SetUp() override {
        ASSERT_TRUE(server->running());
        ::setenv("ENSHOST", server->enshost().c_str(), 1);
    }
    void TearDown() override {
        server->resume();  // also after a failed test that froze it
        ::unsetenv("ENSHOST");
    }

    static test::SlapdFixture* server;
    static std::string* ldif_path;
};
test::SlapdFixture* EqEnsTest::server = nullptr;
std::string* EqEnsTest::ldif_path = nullptr;

TEST(EqEnsServerLists, BuildServerLists) {
    const std::string fallback = std::string("ldap://") + default_directory_host;
    struct Case {
        const char* list;
        std::vector<std::string> ldap;
        std::string ens;
    } cases[] = {
        {nullptr, {fallback}, ""},
        {"", {fallback}, ""},
        {"   ens://N:ldap://A::B ", {"ldap://A", "ldap://B"}, "N "},
        {"ens://N", {fallback}, "N "},
        {"A:1389", {"ldap://A", "ldap://1389"}, ""},
    };
    for (const auto& c : cases) {
        const auto lists = eq_ens::build_server_lists(c.list);
        EXPECT_EQ(lists.ldap_servers, c.ldap) << (c.list ? c.list : "(null)");
        EXPECT_EQ(lists.ens_servers, c.ens) << (c.list ? c.list : "(null)");
    }
}

TEST(EqEnsDefaults, TimeoutsAndContexts) {
    eq_ens ens;
    EXPECT_EQ(ens.timeouts->get_timeout_ms, 400);
    EXPECT_EQ(ens.timeouts->set_timeout_ms, 400);
    EXPECT_EQ(ens.timeouts->max_timeout_ms, 2000);
    EXPECT_EQ(ens.name_service->hangup_delay(), 120s);

    EqAdr lower("tst.kosp/SRV/DEV/P"), upper("TST.KOSP/SRV/DEV/P");
    EXPECT_EQ(ens.check_context(&upper), 0);
    ens.add_context(&upper);
    ens.add_context(&upper);
    EXPECT_EQ(ens.kosp_contexts.size(), 1u);
    EXPECT_EQ(ens.check_context(&upper), 1);
    EXPECT_EQ(ens.check_context(&lower), 0);  // case matters

    ENSinfo info;
    EXPECT_EQ(ens.kosp_get(&lower, &info), 0);
    EXPECT_TRUE(info.server.empty());  // nothing written
    EXPECT_EQ(ens.kosp_get(&upper, &info), 1);
    EXPECT_EQ(info.server, "TST.KOSP/SRV");
}

TEST_F(EqEnsTest, ResolvesServers) {
    eq_ens ens;

    EqAdr rpc("TEST.RPC/DEV1/LOC1/PROP");
    ENSinfo info;
    ASSERT_EQ(ens.ens_resolve(rpc, info), 1);
    EXPECT_EQ(info.error, 0);
    EXPECT_EQ(info.protocol, VARIM);
    EXPECT_EQ(info.host, "host1.example");
    EXPECT_EQ(info.server, "RPC1._SVR");
    EXPECT_EQ(info.rpc_number, 610000001u);
    EXPECT_EQ(info.server_level, ServerLevel::location);
    EXPECT_EQ(info.property, "PROP");

    EqAdr zmq("TEST.ZMQ/ZDEV/ZLOC1/P");
    ENSinfo zinfo;
    ASSERT_EQ(ens.ens_resolve(zmq, zinfo), 1);
    EXPECT_EQ(zinfo.protocol, VARIMZMQ);
    EXPECT_EQ(zinfo.host, "zhost1.example");
    EXPECT_EQ(zinfo.zmq_port, 51001);
    EXPECT_EQ(zinfo.zmq_port_async, 51002);

    // Unknown name: the unresolved mark; names, server and channel stay.
    EqAdr unknown("NOPE/DEV/LOC/PROP");
    ENSinfo mark = info;
    mark.channel = "kept";
    EXPECT_EQ(ens.ens_resolve(unknown, mark), 0);
    EXPECT_EQ(mark.error, 1);
    EXPECT_EQ(mark.host, "DUMMY");
    EXPECT_EQ(mark.protocol, INVALID);
    EXPECT_EQ(mark.server_level, ServerLevel::invalid);
    EXPECT_EQ(mark.rpc_number, 0u);
    EXPECT_EQ(mark.zmq_port, 0);
    EXPECT_EQ(mark.ens_status, 0u);
    EXPECT_EQ(mark.server, "RPC1._SVR");
    EXPECT_EQ(mark.facility, "TEST.RPC");
    EXPECT_EQ(mark.channel, "kept");
}

TEST_F(EqEnsTest, KospFacilityResolvesWithoutDirectoryHost) {
    eq_ens ens;
    EqAdr address("TST.KOSP/SRV/DEVX/PROP");
    ENSinfo info;
    info.host = "old";
    info.location = "old";
    ASSERT_EQ(ens.ens_resolve(address, info), 1);
    EXPECT_EQ(info.error, 0);
    EXPECT_EQ(info.protocol, KOSP);
    EXPECT_EQ(info.server_level, ServerLevel::device);
    EXPECT_EQ(info.server, "TST.KOSP/SRV");
    EXPECT_EQ(info.facility, "TST.KOSP");
    EXPECT_EQ(info.device, "SRV");
    EXPECT_TRUE(info.host.empty());
    EXPECT_TRUE(info.location.empty());
    EXPECT_EQ(ens.check_context(&address), 1);

    // A wildcard device: unresolved, yet the facility is a known context.
    eq_ens fresh;
    EqAdr wildcard("TST.KOSP/*/DEVX/PROP");
    ENSinfo w;
    EXPECT_EQ(fresh.ens_resolve(wildcard, w), 0);
    EXPECT_EQ(w.host, "DUMMY");
    EXPECT_EQ(fresh.check_context(&wildcard), 1);

    // kosp listings go to the kosp name server, which is not reachable here.
    EqData listing;
    EqAdr devices("TST.KOSP/*/L/P");
    EXPECT_EQ(fresh.ens_names(devices, listing), 0);
    EXPECT_EQ(listing.error(), ERR_NO_ENS_ENTRY);
}

TEST_F(EqEnsTest, ListingsAreSorted) {
    eq_ens ens;
    EqData listing;

    // Locations with an index come first by index, then the others by name.
    EqAdr rpc("TEST.RPC/DEV1/*/P");
    ASSERT_EQ(ens.ens_names(rpc, listing), 1);
    EXPECT_EQ(listing.type(), DATA_A_USTR);
    EXPECT_EQ(names_of(listing), (std::vector<Name>{
                                     {"LOC2", 0}, {"LOC1", 0}, {"LOCALIAS", 1}, {"LOCOFF", 0}, {"XLOC", 0}}));

    // No index anywhere: byte order, a prefix first, '*' before letters.
    EqAdr patterns("TEST.RPC/PATTERNS/*/P");
    ASSERT_EQ(ens.ens_names(patterns, listing), 1);
    EXPECT_EQ(names_of(listing),
              (std::vector<Name>{{"", 0}, {"A*BQ", 0}, {"ABY", 0}, {"ABZ", 0}, {"AZ", 0}, {"XAB", 0}}));

    // Mixed: an indexed and an unindexed location in the order of their
    // names, two indexed ones by index.
    EqAdr mixed("TEST.SORT/SD2/*/P");
    ASSERT_EQ(ens.ens_names(mixed, listing), 1);
    EXPECT_EQ(names_of(listing), (std::vector<Name>{{"A", 0}, {"C", 0}, {"B", 0}, {"D", 0}}));
    // Mixed without such an order: still one order, the same every time.
    EqAdr circular("TEST.SORT/SD/*/P");
    ASSERT_EQ(ens.ens_names(circular, listing), 1);
    EXPECT_EQ(names_of(listing), (std::vector<Name>{{"A", 0}, {"M", 0}, {"Z", 0}, {"B", 0}}));
}

TEST_F(EqEnsTest, ListingsOfOtherLevels) {
    eq_ens ens;
    EqData listing;

    // Device listings keep the directory's order.
    EqAdr devices("TEST.RPC/*/L/P");
    ASSERT_EQ(ens.ens_names(devices, listing), 1);
    std::vector<Name> expected;
    for (const auto& answer : ens.name_service->resolve("TEST.RPC/*/L/P")) expected.push_back({answer.device, 0});
    EXPECT_EQ(names_of(listing), expected);
    EXPECT_GE(expected.size(), 4u);

    // EPICS fields: property, blank and description; first float the type,
    // 2 when the field has none.
    EqAdr epics("EPICS.TEST/EDEV/ELOC/*");
    ASSERT_EQ(ens.ens_names(epics, listing), 1);
    EXPECT_EQ(names_of(listing),
              (std::vector<Name>{{"REC1 general", 1}, {"REC1VAL value", 2}, {"REC1STAT", 2}}));

    // Nothing below the name.
    EqAdr unknown("NOPE/*/L/P");
    EXPECT_EQ(ens.ens_names(unknown, listing), 0);
    EXPECT_EQ(listing.error(), ERR_NO_ENS_ENTRY);
    EXPECT_EQ(listing.get_string_view(), "no ens entry");
}

// A directory that is down is no verdict on the name: 103, not 119.
TEST_F(EqEnsTest, DirectoryDownGivesEnsError) {
    test::SlapdFixture own;
    ::setenv("ENSHOST", own.enshost().c_str(), 1);
    eq_ens ens;
    EqAdr location("TEST.RPC/DEV1/LOC1/P"), listing_address("TEST.RPC/DEV1/*/P");
    ENSinfo info;
    EqData listing;
    ASSERT_EQ(ens.ens_resolve(location, info), 1);  // connection open

    own.stop();
    for (int round = 0; round < 2; ++round) {  // the open connection breaks, then opening fails
        EXPECT_NO_THROW(EXPECT_EQ(ens.ens_names(listing_address, listing), 0));
        EXPECT_EQ(listing.error(), ERR_ENS_ERROR);
        EXPECT_NO_THROW(EXPECT_EQ(ens.ens_resolve(location, info), 0));
        EXPECT_EQ(info.error, ERR_ENS_ERROR);
        EXPECT_EQ(info.host, "DUMMY");
    }
}

TEST_F(EqEnsTest, HungDirectoryGivesAnErrorWithinTheTimeout) {
    TimeoutScope timeout(1s);
    eq_ens ens;
    EqAdr location("TEST.RPC/DEV1/LOC1/P"), listing_address("TEST.RPC/DEV1/*/P");
    ENSinfo info;
    EqData listing;
    ASSERT_EQ(ens.ens_resolve(location, info), 1);

    // Each call waits for the directory and gives up after its time-out.
    server->pause();
    auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(EXPECT_EQ(ens.ens_names(listing_address, listing), 0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(listing.error(), ERR_ENS_ERROR);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ens.ens_resolve(location, info), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(info.host, "DUMMY");
    server->resume();

    ASSERT_EQ(ens.ens_resolve(location, info), 1);
}

// The error comes at once: a call that waited for room in the queue would
// wait for the directory's 30 s time-out.
TEST_F(EqEnsTest, FullLookupQueueGivesEnsError) {
    TimeoutScope timeout(30s);
    eq_ens ens;
    server->pause();
    // One lookup blocks the pool thread, 200 more fill its queue.
    std::vector<tovik::ThreadPool::TaskHandle<NameService::Answers>> handles;
    const auto before = test::client_ports_to(server->port());
    handles.push_back(ens.name_service->resolve_non_blocking("TEST.RPC/DEV1/LOC1/P"));
    ASSERT_TRUE(test::lookup_running(server->port(), before));
    for (std::uint64_t i = 0; i < NameService::pool_capacity; ++i)
        handles.push_back(ens.name_service->resolve_non_blocking("TEST.RPC/DEV1/LOC1/P"));

    EqAdr location("TEST.RPC/DEV1/LOC1/P"), listing_address("TEST.RPC/DEV1/*/P");
    ENSinfo info;
    EqData listing;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(EXPECT_EQ(ens.ens_resolve(location, info), 0));
    EXPECT_EQ(info.error, ERR_ENS_ERROR);
    EXPECT_EQ(info.host, "DUMMY");
    EXPECT_NO_THROW(EXPECT_EQ(ens.ens_names(listing_address, listing), 0));
    EXPECT_EQ(listing.error(), ERR_ENS_ERROR);
    EXPECT_EQ(listing.get_string_view(), "ens error");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    server->resume();
}

TEST_F(EqEnsTest, ConcurrentCallersAndContexts) {
    eq_ens ens;
    std::vector<std::thread> threads;
    std::atomic<int> resolved{0}, listed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                EqAdr kosp("TST.KOSP/SRV" + std::to_string(t) + "/D/P");
                ENSinfo info;
                if (ens.ens_resolve(kosp, info) == 1) ++resolved;
                EqAdr rpc("TEST.RPC/DEV1/*/P");
                EqData listing;
                if (ens.ens_names(rpc, listing) == 1 && listing.length() == 5) ++listed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(resolved.load(), 20);
    EXPECT_EQ(listed.load(), 20);
    EXPECT_EQ(ens.kosp_contexts, std::vector<std::string>{"TST.KOSP"});
}

}  // namespace
}  // namespace varim
