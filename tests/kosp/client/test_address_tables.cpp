#include "kosp/client/address_tables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/client/address_cache.h"
#include "kosp/client/link_table.h"
#include "kosp/client/address_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_support.h"
#include "kosp/client/name_files.h"
#include "kosp/client/name_server.h"
#include "kosp/fixtures/name_server_responder.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/thread_test_support.h"

namespace {

using Responder = kosp::test::NameServerResponder;

std::string text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

class AddressTables : public kosp::test::AddressTest {
protected:
    void SetUp() override
    {
        AddressTest::SetUp();
        ipLoaded = 1;
        ns_ = std::make_unique<Responder>();
        SetSrvUDPPort(ns_->port());
        ns_->add({"CTX", "SRV1", "FEC1", "SRVEQM", "127.0.0.11", 4});
        ns_->add({"CTX", "SRVG", "GENS", "GRPEQM", "10.9.9.9", 0});
    }
    void TearDown() override
    {
        ns_.reset();
        AddressTest::TearDown();
    }
    void start(const char* list = "127.0.0.1")
    {
        setenv("KOSP_ENS", list, 1);
        ASSERT_EQ(initFecTable(), 0);
        ASSERT_EQ(NameServerLoaded.load(), 1);
    }
    std::unique_ptr<Responder> ns_;
};

TEST_F(AddressTables, NameServerRowsAndNoQueryForTheNameServer)
{
    start("127.0.0.1:2");
    EXPECT_EQ(numFecTblEntries.load(), 2);
    EXPECT_EQ(text(FecTbl[0].Name, 16), "ENS#0");
    EXPECT_EQ(text(FecTbl[1].Name, 16), "GENS");
    EXPECT_EQ(FecTbl[1].portOffset, 2 + 101);
    EXPECT_EQ(text(SrvTbl[0].exportName, 32), "ENSEQM");
    EXPECT_EQ(text(SrvTbl[1].eqmName, 8), "GRPEQM");
    int srv = -1;
    EXPECT_EQ(locateExport("ENS", nullptr, nullptr, &srv), 0);
    EXPECT_EQ(locateExport("ENSEQM", "SITE", nullptr, &srv), 0);
    EXPECT_EQ(getFecIndex("ENS"), 0);
    EXPECT_EQ(getFecIndex("GENS"), 1);
    EXPECT_EQ(getFecIndex("NOFEC"), -87);
    EXPECT_EQ(ns_->queries(), 0);
}

TEST_F(AddressTables, ResolvedOnceThenFromTheTableAndTheCache)
{
    start();
    int srv = -1;
    const int fec = locateExport("SRV1", "CTX", nullptr, &srv);
    ASSERT_GE(fec, 2);
    ASSERT_GE(srv, 2);
    EXPECT_EQ(text(FecTbl[fec].Name, 16), "FEC1");
    EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.11");
    EXPECT_EQ(FecTbl[fec].portOffset, 4);
    EXPECT_EQ(FecTbl[fec].TransProt, 8);
    EXPECT_EQ(text(SrvTbl[srv].eqmName, 8), "SRVEQM");
    EXPECT_EQ(ns_->queries(), 1);
    EXPECT_EQ(locateExport("srv1", "ctx", nullptr, &srv), fec);
    EXPECT_EQ(ns_->queries(), 1);
    // Written to the machine's cache.
    const std::string eqp = kosp::test::readFile(cacheDir() + "eqpdbase.csv");
    EXPECT_EQ(eqp, "Name,FecName,EqpModule,Context,SubSystem\nSRV1,FEC1,SRVEQM,CTX,\n");
    EXPECT_NE(kosp::test::readFile(cacheDir() + "fecaddr.csv").find("FEC1,0,000000000000,127.0.0.11,4,7,1"),
              std::string::npos);
    // The name-server rows are kept when an answer names "GENS".
    const int gens = locateExport("SRVG", "CTX", nullptr, &srv);
    EXPECT_EQ(gens, 1);
    EXPECT_EQ(text(FecTbl[1].strAdr, 40), "127.0.0.1");
    EXPECT_EQ(FecTbl[1].portOffset, 101);
}

TEST_F(AddressTables, AnswerSizeFallsBackAndStaysLowered)
{
    struct Case {
        Responder::Mode mode;
        int size;
    } cases[] = {{Responder::Mode::Only168, 168}, {Responder::Mode::Only122, 122}};
    for (const Case& c : cases) {
        kosp::test::AddressTest::TearDown();
        SetUp();
        ns_->setMode(c.mode);
        start();
        int srv = -1;
        const int fec = locateExport("SRV1", "CTX", nullptr, &srv);
        ASSERT_GE(fec, 2) << c.size;
        EXPECT_EQ(gEnsAddrPktSize.load(), c.size);
        EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.11");
        EXPECT_EQ(FecTbl[fec].portOffset, 4);
        EXPECT_EQ(text(SrvTbl[srv].exportName, 32), "SRV1");
        const int before = ns_->queries();
        FecTblEntry f{};
        SrvTblEntry s{};
        EXPECT_EQ(queryNameServerForAddress("CTX", "SRV1", &f, &s), 0);
        EXPECT_EQ(ns_->queries(), before + 1);   // the lowered size is asked directly
    }
}

TEST_F(AddressTables, MalformedAndMissingAnswersAreRefused)
{
    start();
    FecTblEntry f{};
    SrvTblEntry s{};
    ns_->setMode(Responder::Mode::Short);
    EXPECT_EQ(queryNameServerForAddress("CTX", "SRV1", &f, &s), 103);
    ns_->setMode(Responder::Mode::LyingLength);
    EXPECT_EQ(queryNameServerForAddress("CTX", "SRV1", &f, &s), 103);
    ns_->setMode(Responder::Mode::Normal);
    EXPECT_EQ(queryNameServerForAddress("CTX", "NOSUCH", &f, &s), 8);
    ns_->setMode(Responder::Mode::Silent);
    EXPECT_EQ(queryNameServerForAddress("CTX", "SRV1", &f, &s), 45);
    // A time-out is asked once more (and each exchange sends once more
    // after its own time-out); then no source knows it.
    const int before = ns_->queries();
    EXPECT_EQ(locateExport("SRV1", "CTX", nullptr, nullptr), -55);
    EXPECT_EQ(ns_->queries(), before + 4);
    EXPECT_EQ(numSrvTblEntries.load(), 2);
}

// Skipping the address cache skips only the cache: the database home's name
// files still name a server the name server does not know.
TEST_F(AddressTables, SkippingTheAddressCacheKeepsTheHomeFiles)
{
    start();
    kosp::test::writeFile(homeFile("eqpdbase.csv"), "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nHOMESRV,HOMEFEC,HOMEQM,CTX\n");
    kosp::test::writeFile(homeFile("fecaddr.csv"), "FEC_NAME,IP_ADDR,PORT_OFFSET\nHOMEFEC,127.0.0.21,3\n");
    mkdir((cache_ + "/kosp").c_str(), 0777);
    mkdir(cacheDir().c_str(), 0777);
    kosp::test::writeFile(cacheDir() + "eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nCACHESRV,CACHEFEC,CCHEQM,CTX\n");
    kosp::test::writeFile(cacheDir() + "fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\nCACHEFEC,127.0.0.22,3\n");
    nameFilesWritten();
    gIgnoreVolatileAddressCache = 1;
    int srv = -1;
    const int fec = locateExport("HOMESRV", "CTX", nullptr, &srv);
    ASSERT_GE(fec, 2);
    EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.21");
    EXPECT_EQ(locateExport("CACHESRV", "CTX", nullptr, nullptr), -55);
    gIgnoreVolatileAddressCache = 0;
    EXPECT_GE(locateExport("CACHESRV", "CTX", nullptr, nullptr), 2);
}

TEST_F(AddressTables, FailedQueriesSwitchNameServersOnceBetweenSuccesses)
{
    start("127.0.0.1,127.0.0.1");
    EXPECT_EQ(locateExport("NOSUCH", "CTX", nullptr, nullptr), -55);
    // First failure: to the secondary; second: back to the primary, and
    // no further switching until a success.
    EXPECT_EQ(curNameServer.load(), 0);
    EXPECT_EQ(ens_errcnt.load(), 5);
    MsgTblEntry entries[8] = {};
    int count = 8;
    GetMsgTable(entries, &count);
    bool secondary = false;
    for (int i = 0; i < count; ++i)
        secondary = secondary || std::strstr(entries[i].text, "toggle name server to secondary no. 1") != nullptr;
    EXPECT_TRUE(secondary);
    EXPECT_EQ(locateExport("NOSUCH", "CTX", nullptr, nullptr), -55);
    EXPECT_EQ(curNameServer.load(), 0);
    EXPECT_GE(locateExport("SRV1", "CTX", nullptr, nullptr), 2);
    EXPECT_EQ(ens_errcnt.load(), 0);
}

TEST_F(AddressTables, FullServerTableGives77)
{
    MaxTblAllocationSize = 3;
    ns_->add({"CTX", "SRV2", "FEC2", "SRVEQM", "127.0.0.12", 0});
    start("127.0.0.1,127.0.0.1");
    EXPECT_GE(locateExport("SRV1", "CTX", nullptr, nullptr), 2);
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(locateExport("SRV2", "CTX", nullptr, nullptr), -55);   // -77 from the name server, then no file
    gIsRunningAsServer = 0;
    // An answer the tables cannot take fails its attempt like a refusal:
    // logged, and the next name server is asked.
    MsgTblEntry entries[8] = {};
    int count = 8;
    GetMsgTable(entries, &count);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.emplace_back(entries[i].text);
    const std::vector<std::string> expected = {
        "ENS: toggle name server to primary", "cannot expand server entry table: capacity reached (3)",
        "ENS: toggle name server to secondary no. 1", "cannot expand server entry table: capacity reached (3)"};
    ASSERT_GE(texts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(texts[i].rfind(expected[i], 0), 0u) << texts[i];
    EXPECT_NE(kosp::test::readFile(dir() + "/fec.log").find("ENS: /CTX/SRV2 [] : resources exhausted"),
              std::string::npos);
    EXPECT_EQ(GetAddressFromNameServer("CTX", "SRV2", nullptr, nullptr), -77);
}

TEST_F(AddressTables, TablesHoldARowPerLinkTheLinkTableHolds)
{
    const int links = gConTblCapacity.load();
    gConTblCapacity.store(3000);
    start();
    gConTblCapacity.store(links);
    EXPECT_EQ(FecTblSize.load(), 3000);
    EXPECT_EQ(SrvTblSize.load(), 3000);
}

// Tables that cannot be had leave no link to send: the link table's
// high-water mark goes to 0. Run in a process of its own whose allocator
// answers a request too large with null instead of stopping, and whose
// address space has room for 2 GB more, whatever the system's overcommit.
TEST_F(AddressTables, TablesThatCannotBeHadLeaveNoLinks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const kosp::test::AllocatorMayReturnNull mayFail;
    EXPECT_EXIT(
        {
            kosp::test::leaveAddressSpace(2LL << 30);
            MaxTblAllocationSize = 1 << 30;   // 100 GB of rows
            nConnectionTableEntries.store(5);
            setenv("KOSP_ENS", "127.0.0.1", 1);
            const int rc = initFecTable();
            std::_Exit(rc == 51 && nConnectionTableEntries.load() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(AddressTables, AccessorsAndFlush)
{
    start();
    FecTblEntry f{};
    EXPECT_EQ(GetFecAddr("FEC1", &f), 108);
    const int fec = locateExport("SRV1", "CTX", nullptr, nullptr);
    ASSERT_GE(fec, 2);
    EXPECT_EQ(GetFecAddr("fec1", &f), 0);
    EXPECT_EQ(text(f.strAdr, 40), "127.0.0.11");
    FecDataRecord old{};
    EXPECT_EQ(GetFECAddr("FEC1", &old), 0);
    EXPECT_STREQ(old.IP, "127.0.0.11");
    char addrPort[48] = {};
    char fecName[17] = {};
    EXPECT_EQ(GetServerHostAddress("CTX", "SRV1", nullptr, addrPort, fecName), 0);
    EXPECT_STREQ(addrPort, "127.0.0.11:4");
    EXPECT_STREQ(fecName, "FEC1");
    EXPECT_EQ(GetServerHostAddress("CTX", "NOSUCH", nullptr, addrPort, fecName), 160);
    // A usable row is not changed by hand.
    EXPECT_EQ(appendAddressToCache("FEC1", "127.0.0.99", 9), 0);
    EXPECT_EQ(FecTbl[fec].portOffset, 4);
    EXPECT_EQ(appendServerToCache("FEC1", "CTX", "SRV9", "MODEQM"), 0);
    EXPECT_EQ(GetServerAddr("CTX", "SRV9", nullptr, &f), 0);
    EXPECT_EQ(appendServerToCache("FEC1", "CTX", "", "MODEQM"), 20);
    // A non-mapped IPv6 address in an IPv4 process leaves the row unusable.
    EXPECT_EQ(appendAddressToCache("FEC6", "fe80::1", 0), 0);
    EXPECT_EQ(FecTbl[getFecIndex("FEC6")].TransProt, 0);

    const int queries = ns_->queries();
    EXPECT_EQ(FlushFecAddrCache(), 0);
    EXPECT_EQ(numFecTblEntries.load(), 2);
    EXPECT_EQ(numSrvTblEntries.load(), 2);
    EXPECT_EQ(locateExport("ENS", nullptr, nullptr, nullptr), 0);
    EXPECT_GE(locateExport("SRV1", "CTX", nullptr, nullptr), 2);
    EXPECT_EQ(ns_->queries(), queries + 1);
}

TEST_F(AddressTables, ConsoleWhichShowsTheTablesAddresses)
{
    kosp::test::ConsoleCapture capture;
    auto run = [&](const char* line) {
        InterpretCommand(line);
        return capture.take();
    };
    EXPECT_NE(run("which ens").find(cc2str(150)), std::string::npos);
    start();
    ASSERT_GE(locateExport("SRV1", "CTX", nullptr, nullptr), 2);
    struct Case {
        const char* line;
        const char* shows;
    } cases[] = {
        {"which ENS", "-> 127.0.0.1"},
        {"which gens", "GENS -> 127.0.0.1 @ port offset 101"},
        {"which /CTX/SRV1/ignored", "/CTX/SRV1"},
        {"which /CTX/SRV1", "SRVEQM"},
        {"which /CTX/SRV1", "FEC1 -> 127.0.0.11 @ port offset: 4"},
        {"which FEC1", "127.0.0.11"},
        {"which NOFEC", cc2str(160)},
        {"which /CTX/NOSUCH", cc2str(160)},
        {"which /CTX", cc2str(20)},
    };
    for (const Case& c : cases) EXPECT_NE(run(c.line).find(c.shows), std::string::npos) << c.line;
}

// The environment names the link whose traffic is traced.
TEST_F(AddressTables, LinkTraceFromTheEnvironment)
{
    setenv("KOSP_LINK_TRACE", " /CTX/SRV1/DEV1/VALUE ", 1);
    start();
    unsetenv("KOSP_LINK_TRACE");
    char key[201];
    EXPECT_STREQ(getTraceLinkKey(key, sizeof key), "/CTX/SRV1/DEV1[VALUE]");
    setTraceLinkKey("");
}

TEST_F(AddressTables, StandAloneEntry)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    ASSERT_EQ(initFecTable(), 0);
    int fec = -1;
    int srv = -1;
    ASSERT_EQ(addStandAloneEntryToAddressCache("CTX", "LOCAL", "LOCEQM", &fec, &srv), 0);
    EXPECT_GE(srv, 2);
    EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.1");
    // The row names the rules its multicasts follow: the current ones.
    EXPECT_EQ(FecTbl[fec].addrFlags & 1, 1);
    FecTblEntry f{};
    EXPECT_EQ(GetServerAddr("CTX", "LOCAL", nullptr, &f), 0);
    EXPECT_EQ(text(f.Name, 16), text(FecTbl[fec].Name, 16));
    // Stand-alone without network resolution asks no name server.
    EXPECT_EQ(GetAddressFromNameServer("CTX", "OTHER", nullptr, nullptr), -92);
    EXPECT_EQ(addStandAloneEntryToAddressCache("CTX", nullptr, "LOCEQM", &fec, &srv), 20);
    // Entered again (a re-export): the same rows, none added; another
    // server, or the same in another context, has a row of its own.
    const int rows = numSrvTblEntries.load(), first = srv;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(addStandAloneEntryToAddressCache("CTX", "LOCAL", "LOCEQM", &fec, &srv), 0);
        EXPECT_EQ(srv, first);
    }
    EXPECT_EQ(numSrvTblEntries.load(), rows);
    ASSERT_EQ(addStandAloneEntryToAddressCache("CTX", "LOCAL2", "LOCEQM", &fec, &srv), 0);
    ASSERT_EQ(addStandAloneEntryToAddressCache("CTX2", "LOCAL", "LOCEQM", &fec, &srv), 0);
    EXPECT_EQ(numSrvTblEntries.load(), rows + 2);
}

// Every link fixes its server's row; a row is parsed again whenever any of
// it changed since, and an address that does not parse is never kept.
TEST_F(AddressTables, AnAddressRowIsFixedAgainWheneverItChanged)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    ASSERT_EQ(initFecTable(), 0);
    int fec = -1;
    int srv = -1;
    ASSERT_EQ(addStandAloneEntryToAddressCache("CTX", "LOCAL", "LOCEQM", &fec, &srv), 0);
    FecTblEntry& row = FecTbl[fec];
    auto address = [&] {
        in_addr a{};
        std::memcpy(&a, row.netAdr, 4);
        return std::string(inet_ntoa(a));
    };
    ASSERT_EQ(fixFecProtocol(fec), 0);
    EXPECT_EQ(address(), "127.0.0.1");
    const struct {
        const char* what;
        void (*change)(FecTblEntry&);
        int code;
        const char* address;
        int transport;
    } cases[] = {
        {"unchanged", [](FecTblEntry&) {}, 0, "127.0.0.1", kTransUDP},
        {"new text", [](FecTblEntry& r) { fillField(r.strAdr, 40, "127.0.0.12"); }, 0, "127.0.0.12", kTransUDP},
        {"address cleared", [](FecTblEntry& r) { std::memset(r.netAdr, 0, sizeof r.netAdr); }, 0, "127.0.0.12",
         kTransUDP},
        {"transport cleared", [](FecTblEntry& r) { r.TransProt = 0; }, 0, "127.0.0.12", kTransUDP},
        {"text that does not parse", [](FecTblEntry& r) { fillField(r.strAdr, 40, "127.0.0.x"); }, 55, nullptr, 0},
        {"the same text again", [](FecTblEntry&) {}, 55, nullptr, 0},
        {"the old text back", [](FecTblEntry& r) { fillField(r.strAdr, 40, "127.0.0.12"); }, 0, "127.0.0.12",
         kTransUDP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(row);
        EXPECT_EQ(fixFecProtocol(fec), c.code);
        if (c.address != nullptr) {
            EXPECT_EQ(address(), c.address);
        }
        EXPECT_EQ(row.TransProt, c.transport);
    }
}

} // namespace

namespace {

TEST_F(AddressTables, EveryRowIsFoundByNameAfterRenamesAndFlush)
{
    start();
    for (int i = 0; i < 600; ++i) {
        const std::string fec = "FEC" + std::to_string(i % 50);
        ASSERT_EQ(appendAddressToCache(fec.c_str(), "127.0.0.60", i % 50), 0);
        ASSERT_EQ(appendServerToCache(fec.c_str(), "CTX", ("SRV_" + std::to_string(i)).c_str(), "MODEQM"), 0);
    }
    for (int i = 0; i < 600; i += 7) {
        SrvTblEntry s{};
        FecTblEntry f{};
        ASSERT_EQ(GetServerAddr("ctx", ("srv_" + std::to_string(i)).c_str(), &s, &f), 0) << i;
        EXPECT_EQ(f.portOffset, i % 50);
    }
    // A row renamed by an answer is found under its new name only.
    const int row = findSrvRow("CTX", "SRV_5");
    SrvTblEntry renamed = SrvTbl[row];
    std::strcpy(renamed.exportName, "RENAMED");
    setSrvRow(row, renamed);
    EXPECT_EQ(findSrvRow("CTX", "RENAMED"), row);
    EXPECT_EQ(findSrvRow("CTX", "SRV_5"), -1);
    FlushFecAddrCache();
    EXPECT_EQ(findSrvRow("CTX", "SRV_7"), -1);
    EXPECT_EQ(findFecRow("FEC7"), -1);
    ASSERT_EQ(appendAddressToCache("FEC7", "127.0.0.61", 1), 0);
    EXPECT_GE(findFecRow("fec7"), 2);
}

// A row without a usable address takes the address by hand and keeps what
// the address does not say: protocol level, multicast rules, local address.
TEST_F(AddressTables, AnAddressEnteredByHandKeepsTheRowsProtocolAndRules)
{
    start();
    FecTblEntry known{};
    std::strcpy(known.Name, "FECKEEP");
    known.kospProtocol = 6;
    known.addrFlags = 1;
    std::memcpy(known.lclAdr, "\x01\x02\x03\x04\x05\x06", 6);
    const int index = appendFecRow(known);
    ASSERT_GE(index, 2);
    ASSERT_EQ(appendAddressToCache("FECKEEP", "127.0.0.62", 3), 0);
    const FecTblEntry& row = FecTbl[index];
    EXPECT_EQ(row.kospProtocol, 6);
    EXPECT_EQ(row.addrFlags, 1);
    EXPECT_EQ(std::memcmp(row.lclAdr, "\x01\x02\x03\x04\x05\x06", 6), 0);
    EXPECT_EQ(text(row.strAdr, 40), "127.0.0.62");
    EXPECT_EQ(row.portOffset, 3);
    EXPECT_NE(row.TransProt, 0);
    in_addr a{};
    std::memcpy(&a, row.netAdr, 4);
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.62");
}

} // namespace

namespace {

// The query link of a re-acquisition, answered at once by a synchronous
// exchange; the test then plays the client cycle and calls the callback.
int gAttachCode = 0;
int attachBySyncCall(const char* name, const char* property, DTYPE* out, DTYPE*, int, int, void (*)(int, int), int,
                     int)
{
    const char* slash = std::strchr(name, '/');
    gAttachCode = tExecLink("ENS", "ENSEQM", slash != nullptr ? slash + 1 : "", property, out, nullptr, 1, 2000);
    return 41;
}

int gMovedServer = -1;
int gMovedFec = -1;
void recordMove(int srv, int fec, const unsigned char*, const unsigned char*)
{
    gMovedServer = srv;
    gMovedFec = fec;
}
int gBlacklisted = -1;
void recordBlacklist(int srv) { gBlacklisted = srv; }

TEST_F(AddressTables, AsynchronousReacquisitionMovesTheServersLinks)
{
    start();
    // The query goes out through the link interface as a link to the name
    // server, and its answer ends the acquisition.
    EXPECT_GT(asyncRelocateExport("CTX", "SRV1", "DEV", 3), 0);
    ASSERT_TRUE(kosp::test::cycleUntil([] { return fecAddrAcqId.load() == -1; }));
    kosp::hooks::attachLink.install(attachBySyncCall);
    kosp::hooks::moveServerLinks.install(recordMove);
    kosp::hooks::blacklistServerLinks.install(recordBlacklist);
    ASSERT_EQ(asyncRelocateExport("CTX", "SRV1", "DEV", 3), 41);
    EXPECT_EQ(asyncRelocateExport("CTX", "SRV1", "DEV", 3), -29);   // one at a time
    ASSERT_EQ(gAttachCode, 0);
    fecAddrAcqCb(41, gAttachCode);
    EXPECT_EQ(fecAddrAcqId.load(), -1);
    const int srv = findSrvRow("CTX", "SRV1");
    ASSERT_GE(srv, 2);
    EXPECT_EQ(gMovedServer, srv);
    EXPECT_EQ(text(FecTbl[gMovedFec].strAdr, 40), "127.0.0.11");
    // The name server does not know it and no cache file does: blacklisted.
    ASSERT_EQ(asyncRelocateExport("CTX", "GONE", "DEV", 3), 41);
    EXPECT_EQ(gAttachCode, 8);
    fecAddrAcqCb(41, gAttachCode);
    EXPECT_EQ(gBlacklisted, findSrvRow("CTX", "GONE"));
    EXPECT_GE(gBlacklisted, 2);
    kosp::hooks::attachLink.install(nullptr);
    kosp::hooks::moveServerLinks.install(nullptr);
    kosp::hooks::blacklistServerLinks.install(nullptr);
}

// Queries of the name server's module go out in link slot 0, the name
// server's, filled anew for each; one that comes while another is under
// way there takes an ordinary slot.
TEST_F(AddressTables, NameServerQueriesTakeLinkSlotZero)
{
    // The link interface's hook, which a test before may have replaced.
    kosp::hooks::attachLink.install([](const char* name, const char* property, DTYPE* out, DTYPE* in, int access,
                                       int interval, void (*callback)(int, int), int mode, int cbId) {
        return AttachLinkEx(name, property, out, in, access, interval, callback, mode, cbId);
    });
    setenv("KOSP_ENS", "127.0.0.1", 1);
    ASSERT_EQ(initClient(), 0);
    ASSERT_EQ(NameServerLoaded.load(), 1);
    const ConTblEntry* ns = linkEntry(0);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(text(ns->prpName, 64), "SIZES");
    EXPECT_EQ(asyncRelocateExport("CTX", "SRV1", "DEV", 3), 0);
    EXPECT_EQ(text(ns->prpName, 64), "SRV1");
    EXPECT_EQ(text(ns->devName, 64), "CTX");
    EXPECT_EQ(ns->sizeOut, static_cast<uint32_t>(gEnsAddrPktSize.load()));
    char answer[200] = {};
    DTYPE out{};
    out.elementCount = gEnsAddrPktSize.load();
    out.format = 519;
    out.data = answer;
    const int other = AttachLink("ENSEQM/CTX", "SRV1", &out, nullptr, 1, 500, nullptr, kModeSingle);
    EXPECT_GT(other, 0);
    ASSERT_TRUE(kosp::test::cycleUntil([] { return fecAddrAcqId.load() == -1; }));
    const int srv = findSrvRow("CTX", "SRV1");
    ASSERT_GE(srv, 2);
    EXPECT_EQ(text(FecTbl[getFecIndex("FEC1")].strAdr, 40), "127.0.0.11");
    // The slot is free again: the next query takes it.
    ASSERT_TRUE(kosp::test::cycleUntil([&] { return linkEntry(other)->notified != 0; }));
    EXPECT_EQ(ExecLinkEx("ENSEQM/CTX", "SRV1", &out, nullptr, 1, kosp::test::kAnswerBoundMs), 0);
    EXPECT_EQ(text(ns->prpName, 64), "SRV1");
    EXPECT_EQ(text(answer, 16), "FEC1");
}

} // namespace

namespace {

class TrivialLink : public kosp::test::AddressTest {
protected:
    void start(int port)
    {
        ipLoaded = 1;
        SetSrvUDPPort(port);
        setenv("KOSP_ENS", "127.0.0.1", 1);
        ASSERT_EQ(initFecTable(), 0);
    }
    // Answered calls have all the time a busy machine may need; a call
    // about its time-out passes its own.
    int call(char* out, int count, int timeoutMs = kosp::test::kAnswerBoundMs)
    {
        DTYPE d{};
        d.elementCount = static_cast<uint32_t>(count);
        d.format = 515;   // INT32
        d.data = out;
        return tExecLink("ENS", "ENSEQM", "CTX", "VALUES", &d, nullptr, 1, timeoutMs);
    }
};

} // namespace

TEST_F(TrivialLink, TooLargeForOneDatagramIsRefusedBeforeSending)
{
    Responder peer;
    peer.answerWith([](Responder&, const SubReqHdr&, const sockaddr_in&, int) { return true; });
    start(peer.port());
    std::vector<char> out(1600);
    EXPECT_EQ(call(out.data(), 400), 22);
    EXPECT_EQ(peer.queries(), 0);
}

TEST_F(TrivialLink, ForeignIdsAndForeignPortsAreNotTakenForTheAnswer)
{
    const std::vector<char> data = {1, 0, 0, 0, 2, 0, 0, 0};
    std::atomic<int> mode{0};
    Responder peer;
    peer.answerWith([&](Responder& p, const SubReqHdr& request, const sockaddr_in& from, int) {
        SubReqHdr other = request;
        other.id = static_cast<int16_t>(request.id + 1);
        if (mode == 0) {
            // Another port answers first with the right id and wrong data.
            p.send(Responder::reply(request, 0, {9, 9, 9, 9, 9, 9, 9, 9}), from, true);
            p.send(Responder::reply(request, 0, data), from);
        } else {
            p.send(Responder::reply(other, 0, data), from);
        }
        return true;
    });
    start(peer.port());
    int32_t values[2] = {};
    ASSERT_EQ(call(reinterpret_cast<char*>(values), 2), 0);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(tExecLinkReturnedDataSize.load(), 2);
    mode = 1;
    EXPECT_EQ(call(reinterpret_cast<char*>(values), 2, 500), 98);
}

TEST_F(TrivialLink, OlderServersAreAskedAtLowerLevelsWhichTheRowKeeps)
{
    std::vector<int> levels;
    std::mutex lock;
    Responder peer;
    peer.answerWith([&](Responder& p, const SubReqHdr& request, const sockaddr_in& from, int level) {
        std::lock_guard<std::mutex> g(lock);
        levels.push_back(level);
        p.send(Responder::reply(request, level > 5 ? 94 : 0, {5, 0, 0, 0}), from);
        return true;
    });
    start(peer.port());
    int32_t value = 0;
    ASSERT_EQ(call(reinterpret_cast<char*>(&value), 1), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(FecTbl[0].kospProtocol, 5);
    ASSERT_EQ(call(reinterpret_cast<char*>(&value), 1), 0);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(levels, (std::vector<int>{7, 6, 5, 5}));   // the row keeps level 5
}

// A trivial link names its caller as the process's links do (in a server
// the FEC name and "FEC"), and offers the answer one datagram at each level.
TEST_F(TrivialLink, RequestsNameTheCallerAndOfferOneDatagram)
{
    std::vector<std::pair<int, int>> budgets;   // level, reply budget
    std::mutex lock;
    Responder peer;
    peer.answerWith([&](Responder& p, const SubReqHdr& request, const sockaddr_in& from, int level) {
        {
            std::lock_guard<std::mutex> g(lock);
            budgets.emplace_back(level, static_cast<int>(request.mtu));
        }
        p.send(Responder::reply(request, level > 5 ? 94 : 0, {5, 0, 0, 0}), from);
        return true;
    });
    start(peer.port());
    const std::string user = GetSystemUserName();
    const std::string type = GetUserType();
    SetSystemUserName("OURFEC");
    SetUserType("FEC");
    int32_t value = 0;
    const int code = call(reinterpret_cast<char*>(&value), 1);
    SetSystemUserName(user.c_str());
    SetUserType(type.c_str());
    ASSERT_EQ(code, 0);
    const std::vector<ReqHdrStruct> headers = peer.headers();
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(std::string(headers[0].userName, strnlen(headers[0].userName, 16)), "OURFEC");
    EXPECT_EQ(std::string(headers[0].userType, strnlen(headers[0].userType, 8)), "FEC");
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(budgets, (std::vector<std::pair<int, int>>{{7, 1424 - 212}, {6, 1424 - 204 + 26}, {5, 1424 - 104 + 26}}));
}

TEST_F(TrivialLink, ErrorTextsAndShortRoom)
{
    Responder peer;
    peer.answerWith([](Responder& p, const SubReqHdr& request, const sockaddr_in& from, int) {
        if (request.sizeOut == 1) {
            p.send(Responder::reply(request, 0, {1, 0, 0, 0, 2, 0, 0, 0}), from);
        } else if (request.sizeOut == 3) {
            p.send(Responder::reply(request, 250, {}), from);   // a code without a text
        } else {
            const char text[] = "no such property here";
            p.send(Responder::reply(request, 36, std::vector<char>(text, text + sizeof text)), from);
        }
        return true;
    });
    start(peer.port());
    int32_t values[2] = {};
    EXPECT_EQ(call(reinterpret_cast<char*>(values), 1), 2);   // 8 bytes for a room of 4
    EXPECT_EQ(call(reinterpret_cast<char*>(values), 2), 36);
    EXPECT_STREQ(tExecLinkReturnedCompletion, "no such property here");
    EXPECT_EQ(tExecLinkReturnedDataSize.load(), 0);
    // Failures go to the debug output with the code's text, "unknown" for
    // a code without one.
    const std::string debug = ::testing::TempDir() + "trivial_link_debug.txt";
    FILE* file = std::fopen(debug.c_str(), "w+");
    ASSERT_NE(file, nullptr);
    kosp::detail::setDebugFile(file);
    kospDebug = 1;
    int32_t three[3] = {};
    const int unknown = call(reinterpret_cast<char*>(three), 3);
    const int refused = call(reinterpret_cast<char*>(values), 2);
    kospDebug = 0;
    kosp::detail::setDebugFile(nullptr);
    std::fclose(file);
    EXPECT_EQ(unknown, 250);
    EXPECT_EQ(refused, 36);
    std::ifstream in(debug);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(debug.c_str());
    EXPECT_NE(out.find("trivial ExecLink error: <250> unknown"), std::string::npos) << out;
    EXPECT_NE(out.find("trivial ExecLink error: <36> illegal property"), std::string::npos) << out;
}
