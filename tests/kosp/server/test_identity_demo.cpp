// The server's registration and failover as the demo server process does
// them: stand-alone into the address cache, and a failover pair of two
// processes against the test name server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/fixtures/name_server_responder.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/server/demo_support.h"
#include "kosp/server/request_support.h"

namespace {

using Responder = kosp::test::NameServerResponder;

// Waits until the file holds text.
bool fileHolds(const std::string& path, const std::string& text, int ms = kosp::test::kAnswerBoundMs)
{
    // The file is read afresh every 20 ms and a partial line is enough to match. With `ms` of 0
    // the deadline has already passed, so the result is false without a read.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (kosp::test::readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Fixture for tests that run demo servers as separate processes while the client runs in the test
// process itself. Each server gets its settings through its own `environment`, the client through
// `setenv`, so only the client's traces need undoing here.
class DemoIdentity : public kosp::test::ServerTest {
protected:
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT has left the test body early, so the client's
        // links and variables do not reach the next test.
        CloseClients(1);
        for (const char* v : {"KOSP_STANDALONE", "KOSP_HOME", "KOSP_CACHE"}) unsetenv(v);
        ServerTest::TearDown();
    }
    // Makes one directory level below the test's own directory and returns its path. A directory
    // that already exists is simply used again.
    std::string made(const std::string& name)
    {
        const std::string path = dir() + "/" + name;
        mkdir(path.c_str(), 0777);
        return path;
    }
};

TEST_F(DemoIdentity, StandAloneServerIsFoundThroughTheAddressCache)
{
    const std::string cache = made("cache");
    kosp::test::DemoServer server;
    server.environment = {{"KOSP_STANDALONE", "TRUE"}, {"KOSP_CACHE", cache}};
    ASSERT_TRUE(server.start(made("server")));
    // The client below has no other source for the address, so it must not look before the server
    // has written its entry.
    ASSERT_TRUE(fileHolds(cache + "/kosp/cache/eqpdbase.csv", "DEMO,DEMOFEC,DEMEQM,DEMO"));

    // A client of the same host with nothing but the cache.
    setenv("KOSP_STANDALONE", "TRUE", 1);
    // The client gets a home apart from the server's, which leaves the cache as the one directory
    // they share.
    setenv("KOSP_HOME", made("client").c_str(), 1);
    setenv("KOSP_CACHE", cache.c_str(), 1);
    // Starts at a value the check below rejects, so a call that returns 0 without filling the
    // output still fails the test.
    int32_t counter = -1;
    DTYPE out{};
    out.elementCount = 1;
    out.format = kosp::FMT_INT32;
    out.data = &counter;
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "COUNTER", &out, nullptr, 1, kosp::test::kAnswerBoundMs), 0);
    EXPECT_GE(counter, 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(DemoIdentity, SlaveTakesOverFromASilentMasterAndHandsBack)
{
    // Declared ahead of both servers and therefore destroyed after them: the name server outlasts
    // the processes that talk to it.
    Responder ns;
    kosp::test::DemoServer master;
    master.fecName = "MASTFEC";
    const std::string masterCache = made("mcache");
    // The master runs stand-alone, so its address goes to its own cache and not to the test name
    // server, which is told of it by hand further down.
    master.environment = {{"KOSP_STANDALONE", "TRUE"}, {"KOSP_CACHE", masterCache},
                          {"KOSPDEMO_FAILOVER", "MASTER,PAIR"}};
    ASSERT_TRUE(master.start(made("master")));
    ASSERT_TRUE(fileHolds(masterCache + "/kosp/cache/eqpdbase.csv", "DEMO,MASTFEC,DEMEQM,DEMO"));
    // What the slave will poll: the master's start time.
    setenv("KOSP_STANDALONE", "TRUE", 1);
    setenv("KOSP_HOME", made("client").c_str(), 1);
    setenv("KOSP_CACHE", masterCache.c_str(), 1);
    int32_t started = 0;
    DTYPE out{};
    out.elementCount = 1;
    out.format = kosp::FMT_INT32;
    out.data = &started;
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO", "SRVSTARTTIME", &out, nullptr, 1, kosp::test::kAnswerBoundMs), 0);
    EXPECT_GT(started, 0);

    // The slave finds the master, and registers, through the test name
    // server.
    ns.add({"DEMO", "DEMO", "MASTFEC", "DEMEQM", "127.0.0.1", master.portOffset()});
    kosp::test::DemoServer slave;
    slave.fecName = "SLAVFEC";
    const std::string slaveHome = made("slave");
    slave.environment = {{"KOSP_ENS", "127.0.0.1:" + std::to_string(ns.port() - 9003)},
                         {"KOSP_STANDALONE", "FALSE"},
                         {"KOSP_HOME", slaveHome},
                         {"KOSP_CACHE", made("scache")},
                         {"FEC_ADDRESS", "127.0.0.1"},
                         {"KOSPDEMO_FAILOVER", "SLAVE,PAIR,DEMO"},
                         {"KOSPDEMO_FAILOVER_POLL", "100"}};
    ASSERT_TRUE(slave.start(slaveHome));
    const std::string log = slaveHome + "/fec.log";
    // Until this line appears the slave may have no link yet, and the connection query below could
    // come too early.
    ASSERT_TRUE(fileHolds(log, "failover slave link to /DEMO/DEMO : success")) << kosp::test::readFile(log);

    // The slave's watch link is its own connection; both servers tell the
    // failover state of their modules: mixed (-1), as the demo's other
    // modules have no failover role.
    auto ask = [](const kosp::test::DemoServer& s, const char* property, int size, int format, const char* tag) {
        kosp::test::Call c;
        c.property = property;
        c.sizeOut = size;
        c.formatOut = format;
        c.tagOut = tag;
        const auto answer = kosp::test::udpExchange(s.udpPort(), kosp::test::requestPacket(7, {c}), 1);
        // Without an answer, or with one that holds no block, the caller gets a default Block. The
        // callers therefore check the size of the data as well as the completion code.
        const auto blocks = answer.empty() ? std::vector<kosp::test::Block>{} : kosp::test::parseResponse7(answer[0]);
        return blocks.empty() ? kosp::test::Block{} : blocks[0];
    };
    const kosp::test::Block links = ask(slave, "CONNECTIONS", 4 * 276, kosp::FMT_STRUCT, "CONTBLr4");
    ASSERT_EQ(links.h.compCode, 0);
    ASSERT_GE(links.h.sizeElements, 276);
    // The loop below trusts the announced size for its offsets, so that many bytes must really
    // have arrived.
    ASSERT_GE(links.data.size(), static_cast<size_t>(links.h.sizeElements));
    bool watched = false;
    // Steps through whole records of 276 bytes: a size of 552 gives offsets 0 and 276, and a
    // shorter remainder is not read.
    for (int at = 0; at + 276 <= links.h.sizeElements; at += 276) {
        const char* record = links.data.data() + at;
        watched = watched || (std::string(record + 32) == "SRVSTARTTIME" && std::string(record + 160) == "DEMO");
    }
    EXPECT_TRUE(watched);   // prpName and context of the watch link
    // The slave's polling does not show up as a connection of the master, whose own table stays
    // empty.
    EXPECT_EQ(ask(master, "CONNECTIONS", 4 * 276, kosp::FMT_STRUCT, "CONTBLr4").h.sizeElements, 0);
    for (const kosp::test::DemoServer* s : {&master, &slave}) {
        const kosp::test::Block state = ask(*s, "FAILOVERSTATE", 1, kosp::FMT_INT32, "");
        ASSERT_EQ(state.h.compCode, 0);
        ASSERT_EQ(state.data.size(), 4u);
        int32_t value = 0;
        std::memcpy(&value, state.data.data(), 4);
        EXPECT_EQ(value, -1);
    }

    auto failoverRecords = [&] {
        int n = 0;
        // Goes through everything received so far at each call, so the result is a running total.
        // The size is tested before the texts at offsets 32 and 216 are read, which keeps both
        // inside the record.
        for (const auto& r : ns.registrations())
            if (r.property == "EXPORT" && r.data.size() == 408 && std::string(r.data.data() + 32) == "PAIR") {
                EXPECT_STREQ(r.data.data() + 216, "failover SLAVE");
                ++n;
            }
        return n;
    };
    // Polls that succeed keep the slave a slave.
    ASSERT_TRUE(fileHolds(log, "registered with equipment name server"));
    // That a line stays absent cannot be waited for, so the slave gets a fixed time in which a
    // mistaken takeover would show in its log.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(kosp::test::readFile(log).find("taking over"), std::string::npos);
    // SIGKILL cannot be caught, so the master ends without any farewell and the slave has to
    // notice from its polls failing.
    master.kill(SIGKILL);
    ASSERT_TRUE(fileHolds(log, "DEMO is taking over as PAIR master"));
    // The log line may come before the registration reaches the name server, hence a second
    // bounded wait. The check after it demands exactly one record, so neither a timeout nor a
    // duplicate passes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kosp::test::kAnswerBoundMs);
    while (failoverRecords() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(failoverRecords(), 1);
    // The takeover is one line of the log, the one the central logger's
    // message leaves there.
    const std::string taken = kosp::test::readFile(log);
    size_t lines = 0;
    // Each search resumes one character behind the last match, so every occurrence is counted once
    // and the loop ends at `npos`.
    for (size_t at = taken.find("is taking over as"); at != std::string::npos;
         at = taken.find("is taking over as", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << taken;
    // The slave still runs as master of the pair here, so the return of the first master is what
    // makes it give the role back.
    ASSERT_TRUE(master.restart());
    EXPECT_TRUE(fileHolds(log, "failover master is now available again: disconnect all clients"))
        << kosp::test::readFile(log);
    // The slave stops first; otherwise the master's orderly stop would look to it like another
    // silent master.
    EXPECT_EQ(slave.stop(), 0);
    EXPECT_EQ(master.stop(), 0);
}

} // namespace
