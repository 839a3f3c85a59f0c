// Server coercions against scripted servers on loopback: each completion
// code by which a server tells the client to change a link.
#include "kosp/client/coercions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kosp/client/address_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_listings.h"
#include "kosp/client/link_table.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/redirection.h"
#include "kosp/client/relink.h"
#include "kosp/client/wildcard_links.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/link_console.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/thread_test_support.h"
#include "link_support.h"
#include "kosp/fixtures/name_server_responder.h"
#include "kosp/fixtures/scripted_server.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;
using Server = kosp::test::ScriptedServer;

namespace {

std::mutex gLock;
std::vector<std::pair<int, int>> gCalls;   // (callback id, code)
void record(int id, int code)
{
    std::lock_guard<std::mutex> lock(gLock);
    gCalls.emplace_back(id, code);
}

// Whether the message table holds the text with the code.
bool logged(int code, const std::string& textOf)
{
    std::vector<MsgTblEntry> entries(kMsgTblSize);
    int count = kMsgTblSize;
    if (GetMsgTable(entries.data(), &count) != 0) return false;
    for (int i = 0; i < count; ++i)
        if (entries[static_cast<size_t>(i)].code == code && textOf == entries[static_cast<size_t>(i)].text) return true;
    return false;
}

std::vector<char> text(const std::string& s)
{
    std::vector<char> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// The redirection payload: context, server, device, property.
std::vector<char> target(const char* context, const char* server, const char* device, const char* property)
{
    std::vector<char> v(192, 0);
    kosp::detail::copy_fixed(v.data(), 32, context);
    kosp::detail::copy_fixed(v.data() + 32, 32, server);
    kosp::detail::copy_fixed(v.data() + 64, 64, device);
    kosp::detail::copy_fixed(v.data() + 128, 64, property);
    return v;
}

class Coercions : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        std::lock_guard<std::mutex> lock(gLock);
        gCalls.clear();
    }
    void TearDown() override
    {
        CloseClients(1);
        servers_.clear();
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    // Scripted servers by name ("SRVA" is served by FEC "SRVAFEC").
    Server* serve(const char* name, Server::Script script)
    {
        servers_.push_back(std::make_unique<Server>((std::string(name) + "FEC").c_str(), std::move(script)));
        names_ += std::string(name) + "," + name + "FEC,EQM,TEST\n";
        fecs_ += std::string(name) + "FEC,127.0.0.1," + std::to_string(servers_.back()->port() - 9003) + "\n";
        test::useNameFiles(dir(), names_, fecs_);
        return servers_.back().get();
    }
    int attach(const char* server, const char* device, const char* property, DTYPE* out, int interval = 1000,
               int mode = kModeTimer, int cbId = kNoCallbackId, LinkCallback callback = record)
    {
        const std::string name = std::string("/TEST/") + server + "/" + device;
        return _attachLink(name.c_str(), property, out, nullptr, 1, interval, callback, mode, cbId, nullptr, -1);
    }
    // A link whose server named a channel index past the array's end stays
    // a link of its own: asked again, and no channel.
    void expectNoChannel(Server* s, int lid, const char* device)
    {
        ASSERT_TRUE(cycleUntil([&] {
            int n = 0;
            for (const auto& r : s->requests()) n += r.device == device;
            return n >= 2;
        }));
        EXPECT_EQ(linkEntry(lid)->mcaEntry, nullptr);
        EXPECT_EQ(linkEntry(lid)->mcaChannel, 0);
    }
    // Declared after the locals a test's scripts read: the servers stop
    // before those are gone, however the test ends.
    struct StopServers {
        Coercions* test;
        ~StopServers() { test->servers_.clear(); }
    };

    std::vector<std::unique_ptr<Server>> servers_;
    std::string names_, fecs_;
};

TEST_F(Coercions, ProtocolStepsDownToReleaseThreeThenTheLinkCloses)
{
    Server* s = serve("OLD", [](const Server::Request&, int) { return Server::error(94); });
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = attach("OLD", "DEV1", "VALUE", &out);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->protocol, 7);
    ASSERT_TRUE(cycleUntil([&] { return (e->mode.load() & 7) == 0; }));
    const auto requests = s->requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].level, 7);
    EXPECT_EQ(requests[1].level, 6);
    EXPECT_EQ(requests[2].level, 5);
    EXPECT_EQ(e->protocol, 5);
    EXPECT_EQ(FecTbl[e->fecIndex].kospProtocol, 5);
    EXPECT_EQ(e->heartbeat.load(), 0u);
}

// Codes that change one property of the link, one device each.
TEST_F(Coercions, CodesThatChangeTheLink)
{
    uint32_t start = 0;
    StopServers stop{this};
    Server* s = serve("SRV", [&start](const Server::Request& r, int) {
        if (r.device == "FAST") return Server::coerce(146, 5);
        if (r.device == "SLOW") return Server::coerce(146, 40000);
        if (r.device == "LESS") return Server::coerce(179, 4, FMT_INT32);
        if (r.device == "TCP") return Server::coerce(185);
        if (r.device == "SUB") return Server::coerce(119, 0, 0, {static_cast<char>(0xe1), 0x10});
        if (r.device == "SHORTSUB") return Server::coerce(119);
        if (r.device == "STALE") {
            Server::Reply reply = Server::coerce(121, 0, 0, target("TEST", "ELSE", "DEV9", "VALUE"));
            reply.startTime = r.startTime + 1;
            return reply;
        }
        return Server::error(36);
    });
    (void)start;
    struct Case {
        const char* device;
        int interval;
        uint32_t pollRate;
        uint32_t sizeOut;
        bool connect;
        int subId;
    };
    const Case cases[] = {
        {"FAST", 200, 1000, 8, false, -1},   {"SLOW", 200, 30000, 8, false, -1},
        {"LESS", 1000, 1000, 4, false, -1},  {"TCP", 1000, 1000, 8, true, -1},
        {"SUB", 1000, 1000, 8, false, 4321}, {"SHORTSUB", 1000, 1000, 8, false, -1},
        {"STALE", 1000, 1000, 8, false, -1},
    };
    std::map<std::string, int> links;
    std::vector<std::unique_ptr<int32_t[]>> buffers;
    for (const Case& c : cases) {
        buffers.push_back(std::make_unique<int32_t[]>(8));
        DTYPE out = descriptor(buffers.back().get(), 8, FMT_INT32);
        links[c.device] = attach("SRV", c.device, "VALUE", &out, c.interval);
        ASSERT_GT(links[c.device], 0) << c.device;
    }
    // Every device has been asked and answered at least once.
    ASSERT_TRUE(cycleUntil([&] { return s->requests().size() >= 2 * std::size(cases); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const ConTblEntry* e = linkEntry(links[c.device]);
        EXPECT_EQ(e->pollRate, c.pollRate);
        EXPECT_EQ(e->sizeOut, c.sizeOut);
        EXPECT_EQ((e->mode.load() & kModeConnect) != 0, c.connect);
        if (c.subId >= 0) {
            EXPECT_EQ(e->subId, c.subId);
        }
        EXPECT_STREQ(e->expName, "SRV");   // a redirection of another start time is dropped
    }
    // The next requests carry the new interval and size.
    bool fastSeen = false;
    for (const auto& r : s->requests()) {
        if (r.device == "FAST" && r.interval == 1000) fastSeen = true;
    }
    EXPECT_TRUE(fastSeen);
    // Dropped or consumed responses reach no callback (a busy machine may
    // let a link time out meanwhile).
    std::lock_guard<std::mutex> lock(gLock);
    for (const auto& c : gCalls) {
        for (const int code : {0, 119, 121, 146, 179, 185}) EXPECT_NE(c.second, code);
    }
}

TEST_F(Coercions, ChannelsShareOneArrayLink)
{
    Server* s = serve("MCA", [](const Server::Request& r, int) {
        if (r.device == "ARRAY") return Server::data<float>(FMT_FLOAT, {10.5f, 11.5f, 12.5f, 13.5f});
        if (r.device == "CH1") return Server::coerce(140, 4, 1, text("mcaDev=>ARRAY"));
        if (r.device == "CH2") return Server::coerce(140, 4, 2, text("mcaDev=>ARRAY"));
        if (r.device == "CH4") return Server::coerce(140, 4, 4, text("mcaDev=>ARRAY"));   // one past the end
        return Server::error(36);
    });
    float a = 0, b = 0, past = 0;
    DTYPE outA = descriptor(&a, 1, FMT_FLOAT), outB = descriptor(&b, 1, FMT_FLOAT), outP = descriptor(&past, 1, FMT_FLOAT);
    const int la = attach("MCA", "CH1", "CHAN", &outA, 1000, kModeTimer, 1);
    ASSERT_GT(la, 0);
    ConTblEntry* ea = linkEntry(la);
    ASSERT_TRUE(cycleUntil([&] { return ea->mcaEntry != nullptr && a == 11.5f; }));
    McaLinkEntry* m = ea->mcaEntry;
    ConTblEntry* array = linkEntry(m->arrayLinkId);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(ea->parentLink, m->arrayLinkId);
    EXPECT_EQ(ea->mcaChannel, 2);
    EXPECT_EQ(ea->mode.load() & 7, kModeRegister);
    EXPECT_STREQ(array->devName, "ARRAY");
    EXPECT_EQ(array->sizeOut, 4u);
    EXPECT_EQ(array->pollRate, 1000u);

    // A second channel of the same array reuses its link and lowers its
    // interval.
    const int lb = attach("MCA", "CH2", "CHAN", &outB, 500, kModeTimer, 2);
    ASSERT_GT(lb, 0);
    ASSERT_TRUE(cycleUntil([&] { return linkEntry(lb)->mcaEntry != nullptr && b == 12.5f; }));
    EXPECT_EQ(linkEntry(lb)->mcaEntry, m);
    EXPECT_EQ(linkEntry(lb)->parentLink, m->arrayLinkId);
    EXPECT_EQ(array->pollRate, 500u);
    EXPECT_EQ(m->attached, 2);
    EXPECT_EQ(getMcaLinkEntry("TEST", "MCA", "CHAN", "ARRAY"), m);
    // Both callers hear of their values.
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard<std::mutex> lock(gLock);
        bool one = false, two = false;
        for (const auto& c : gCalls) {
            one = one || (c.first == 1 && c.second == 0);
            two = two || (c.first == 2 && c.second == 0);
        }
        return one && two;
    }));

    // An index equal to the channel count is no channel of the array.
    const int lp = attach("MCA", "CH4", "CHAN", &outP, 1000, kModeTimer, 4);
    ASSERT_GT(lp, 0);
    expectNoChannel(s, lp, "CH4");
    EXPECT_EQ(m->attached, 2);

    // A channel that closes leaves the array; the last one suspends it. A
    // static channel stays as a local link.
    ea->linkStatus = 170;
    _closeLink(la);
    EXPECT_EQ(array->suspended, 0);
    EXPECT_EQ(ea->mcaChannel, 0);
    EXPECT_EQ(ea->mode.load(), kModeRegister);
    EXPECT_EQ(ea->linkStatus, 0);
    _closeLink(lb);
    EXPECT_EQ(array->suspended, 1);
    EXPECT_EQ(array->mcaRelease, m);
}

// Each channel is told when its own value changes, not whenever the array
// does; a request equal to a channel shares it, one of the array's own
// address in the server's format does not share the array link; a channel
// that closes hands its place to the link that shared it.
TEST_F(Coercions, ChannelsByTheirOwnChangesAndShared)
{
    std::atomic<int> answers{0};
    StopServers stop{this};
    serve("MCA", [&answers](const Server::Request& r, int) {
        if (r.device == "ARRAY") {
            const float moving = static_cast<float>(answers.fetch_add(1));
            return Server::data<float>(FMT_FLOAT, {moving, 7.5f});
        }
        if (r.device == "CH0") return Server::coerce(140, 2, 0, text("mcaDev=>ARRAY"));
        if (r.device == "CH1") return Server::coerce(140, 2, 1, text("mcaDev=>ARRAY"));
        return Server::error(36);
    });
    const auto told = [](int id) {
        std::lock_guard<std::mutex> lock(gLock);
        int n = 0;
        for (const auto& c : gCalls) n += c.first == id && c.second == 0;
        return n;
    };
    float moving = 0, steady = 0, shared = 0;
    DTYPE outM = descriptor(&moving, 1, FMT_FLOAT), outS = descriptor(&steady, 1, FMT_FLOAT);
    DTYPE outShared = descriptor(&shared, 1, FMT_FLOAT);
    const int mode = kModeTimer | kModeNoDuplicates;
    const int lm = attach("MCA", "CH0", "CHAN", &outM, 100, mode, 1);
    const int ls = attach("MCA", "CH1", "CHAN", &outS, 100, mode, 2);
    ASSERT_GT(lm, 0);
    ASSERT_GT(ls, 0);
    ASSERT_TRUE(cycleUntil([&] { return told(1) >= 4 && steady == 7.5f; }));
    EXPECT_EQ(told(2), 1);

    ConTblEntry* channel = linkEntry(ls);
    McaLinkEntry* m = channel->mcaEntry;
    ASSERT_NE(m, nullptr);
    const int sharing = attach("MCA", "CH1", "CHAN", &outShared, 100, mode, 3);
    ASSERT_GT(sharing, 0);
    EXPECT_EQ(linkEntry(sharing)->parentLink, ls);
    float whole[2] = {};
    DTYPE outArray = descriptor(whole, 8, FMT_DEFAULT);
    const int own = attach("MCA", "ARRAY", "CHAN", &outArray, 100, kModeTimer, 4);
    ASSERT_GT(own, 0);
    EXPECT_NE(own, m->arrayLinkId);
    EXPECT_EQ(linkEntry(own)->parentLink, 0);

    _closeLink(ls);
    const ConTblEntry* heir = linkEntry(sharing);
    EXPECT_EQ(heir->mcaChannel, 2);
    EXPECT_EQ(heir->mcaEntry, m);
    EXPECT_EQ(heir->parentLink, m->arrayLinkId);
    shared = 0;
    ASSERT_TRUE(cycleUntil([&] { return shared == 7.5f; }));
}

// The array link takes the mode of the channel that made it, here one that
// reports changes only; a channel that reports every arrival is still told
// each one of a steady array.
TEST_F(Coercions, ChannelsOfASteadyArrayAreToldEachArrival)
{
    std::atomic<int> answers{0};
    serve("MCS", [&answers](const Server::Request& r, int) {
        if (r.device == "ARRAY") {
            answers.fetch_add(1);
            return Server::data<float>(FMT_FLOAT, {1.5f, 7.5f});
        }
        if (r.device == "CH0") return Server::coerce(140, 2, 0, text("mcaDev=>ARRAY"));
        if (r.device == "CH1") return Server::coerce(140, 2, 1, text("mcaDev=>ARRAY"));
        return Server::error(36);
    });
    StopServers stop{this};
    const auto told = [](int id) {
        std::lock_guard<std::mutex> lock(gLock);
        int n = 0;
        for (const auto& c : gCalls) n += c.first == id && c.second == 0;
        return n;
    };
    float changes = 0, every = 0;
    DTYPE outC = descriptor(&changes, 1, FMT_FLOAT), outE = descriptor(&every, 1, FMT_FLOAT);
    const int lc = attach("MCS", "CH0", "CHAN", &outC, 100, kModeTimer | kModeNoDuplicates, 1);
    ASSERT_GT(lc, 0);
    ASSERT_TRUE(cycleUntil([&] { return told(1) >= 1; }));
    const int le = attach("MCS", "CH1", "CHAN", &outE, 100, kModeTimer, 2);
    ASSERT_GT(le, 0);
    ASSERT_TRUE(cycleUntil([&] { return told(2) >= 1; }));
    const int from = answers.load();
    ASSERT_TRUE(cycleUntil([&] { return answers.load() >= from + 10; }));
    EXPECT_GE(told(2), 5);
    EXPECT_EQ(every, 7.5f);
    EXPECT_EQ(told(1), 1);
}

// A channel that reports only changes is told its first value, also one
// that equals its zeroed last data, and every error of its array.
TEST_F(Coercions, ChannelsAreToldTheirFirstValueAndTheArraysErrors)
{
    std::atomic<bool> failing{false};
    StopServers stop{this};
    serve("ZER", [&failing](const Server::Request& r, int) {
        if (r.device == "ARRAY") return failing.load() ? Server::error(103) : Server::data<float>(FMT_FLOAT, {0.0f, 0.0f});
        return Server::coerce(140, 2, r.device == "CH0" ? 0 : 1, text("mcaDev=>ARRAY"));
    });
    const auto told = [](int code) {
        std::lock_guard<std::mutex> lock(gLock);
        int n = 0;
        for (const auto& c : gCalls) n += c.first == 5 && c.second == code;
        return n;
    };
    float value = 1.0f;
    DTYPE out = descriptor(&value, 1, FMT_FLOAT);
    ASSERT_GT(attach("ZER", "CH0", "CHAN", &out, 100, kModeTimer | kModeNoDuplicates, 5), 0);
    ASSERT_TRUE(cycleUntil([&] { return told(0) >= 1; }));
    EXPECT_EQ(value, 0.0f);
    failing.store(true);
    ASSERT_TRUE(cycleUntil([&] { return told(103) >= 1; }));
    EXPECT_EQ(told(0), 1);
}

// A channel index outside its array, or an array too large for one
// message, leaves the link as it is: its blocks are processed as an answer.
TEST_F(Coercions, ChannelOutsideItsArrayStaysALinkOfItsOwn)
{
    StopServers stop{this};
    serve("OUT", [](const Server::Request&, int) { return Server::data<float>(FMT_FLOAT, {1.5f}); });
    float value = 0;
    DTYPE out = descriptor(&value, 1, FMT_FLOAT);
    const int lid = attach("OUT", "CH0", "CHAN", &out);
    ASSERT_GT(lid, 0);
    ResponseSummary s{};
    s.protocol = 7;
    s.subId = static_cast<int16_t>(lid);
    s.compCode = 140;
    s.starttime = static_cast<int32_t>(linkEntry(lid)->starttime);
    const struct {
        int count;
        int index;
    } cases[] = {{2, 2}, {2, -1}, {0, 0}, {INT32_MAX / 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        s.sysStamp = c.count;
        s.userStamp = c.index;
        EXPECT_EQ(requestIsCoerced(&s, nullptr, 0, nullptr, 8), 0);
        EXPECT_EQ(linkEntry(lid)->mcaChannel, 0);
        EXPECT_EQ(linkEntry(lid)->mcaEntry, nullptr);
    }
    // An array of records whose size the tag gives (history of images, 216
    // bytes each) is measured as the link would receive it: 4 Mi records
    // are beyond one message, though 4 Mi bytes would not be, and are
    // refused before anything is allocated for them (the intake fuzz
    // target's memory limit shows that part).
    std::atomic<int> asked{0};
    serve("HIST", [&asked](const Server::Request&, int) {
        asked.fetch_add(1);
        return Server::coerce(140, 4 << 20, 0);
    });
    uint8_t history[216] = {};
    DTYPE images = descriptor(history, 1, FMT_HISTORY);
    std::memcpy(images.tag, "IMAGE", 6);
    const int historyLink = attach("HIST", "CH1", "CHAN", &images);
    ASSERT_GT(historyLink, 0);
    ASSERT_TRUE(cycleUntil([&] { return asked.load() >= 2; }));
    EXPECT_EQ(linkEntry(historyLink)->mcaEntry, nullptr);
    EXPECT_EQ(linkEntry(historyLink)->mcaChannel, 0);
}

// Elements of an elevated array carry a value and a status each.
TEST_F(Coercions, ElevatedArrayHandsEachChannelItsStatus)
{
    struct FloatStatus {
        float value;
        int32_t status;
    };
    Server* s = serve("ELV", [](const Server::Request& r, int) {
        if (r.device == "ARRAY" && r.formatOut == FMT_FLTINT)
            return Server::data<FloatStatus>(FMT_FLTINT, {{1.5f, 0}, {2.5f, 45}, {3.5f, 0x4000 | 182}});
        if (r.device.rfind("CH", 0) == 0)
            return Server::coerce(180, 3, r.device[2] - '0', text("mcaDev=>ARRAY"));
        return Server::error(36);
    });
    float values[3] = {};
    int lids[3];
    for (int i = 0; i < 3; ++i) {
        DTYPE out = descriptor(&values[i], 1, FMT_FLOAT);
        lids[i] = attach("ELV", ("CH" + std::to_string(i)).c_str(), "CHAN", &out, 1000, kModeTimer, 10 + i);
        ASSERT_GT(lids[i], 0);
    }
    ASSERT_TRUE(cycleUntil([&] { return values[0] == 1.5f && values[1] == 2.5f && values[2] == 3.5f; }));
    ASSERT_TRUE(cycleUntil([&] { return linkEntry(lids[1])->linkStatus == 45; }));
    EXPECT_EQ(linkEntry(lids[0])->linkStatus, 0);
    EXPECT_EQ(linkEntry(lids[2])->linkStatus, 0);   // a warning is no status of the channel
    const McaLinkEntry* m = linkEntry(lids[0])->mcaEntry;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->elevated, 1);
    EXPECT_EQ(linkEntry(m->arrayLinkId)->formatOut, FMT_FLTINT);

    // An index equal to the channel count is no channel of the array.
    float past = 0;
    DTYPE outP = descriptor(&past, 1, FMT_FLOAT);
    const int lp = attach("ELV", "CH3", "CHAN", &outP, 1000, kModeTimer, 13);
    ASSERT_GT(lp, 0);
    expectNoChannel(s, lp, "CH3");
}

// The console's link listings of an elevated array with its channels, a
// redirected link and a callback group.
TEST_F(Coercions, ListingsShowArraysRedirectionsAndGroups)
{
    struct FloatStatus {
        float value;
        int32_t status;
    };
    StopServers stop{this};
    serve("LST", [](const Server::Request& r, int) {
        if (r.device == "ARRAY" && r.formatOut == FMT_FLTINT)
            return Server::data<FloatStatus>(FMT_FLTINT, {{1.5f, 0}, {2.5f, 0}});
        if (r.device.rfind("CH", 0) == 0) return Server::coerce(180, 2, r.device[2] - '0', text("mcaDev=>ARRAY"));
        return Server::data<float>(FMT_FLOAT, {4.5f});
    });
    serve("FWD", [](const Server::Request&, int) { return Server::coerce(121, 0, 0, target("TEST", "LST", "G1", "CHAN")); });
    float values[5] = {};
    int lids[5];
    const char* const names[][2] = {{"LST", "CH0"}, {"LST", "CH1"}, {"LST", "G1"}, {"LST", "G2"}, {"FWD", "DEV1"}};
    for (int i = 0; i < 5; ++i) {
        DTYPE out = descriptor(&values[i], 1, FMT_FLOAT);
        const int mode = i == 2 || i == 3 ? kModeTimer | kModeGrouped : kModeTimer;
        lids[i] = attach(names[i][0], names[i][1], "CHAN", &out, 1000, mode, 20 + i);
        ASSERT_GT(lids[i], 0);
    }
    ASSERT_TRUE(cycleUntil([&] { return values[0] == 1.5f && values[1] == 2.5f && values[4] == 4.5f; }));
    const McaLinkEntry* m = linkEntry(lids[1])->mcaEntry;
    ASSERT_NE(m, nullptr);
    const int array = m->arrayLinkId;

    test::ConsoleCapture console;
    char line[256];
    ASSERT_EQ(getLinkOutputStatus(lids[1], line, 0, 0), 0);
    EXPECT_NE(std::strstr(line, ("BOUND to link [" + std::to_string(array) + "] as MCA element 1").c_str()), nullptr)
        << line;
    outputConnectionStats(lids[1]);
    std::string out = console.take();
    EXPECT_NE(out.find(" Is MCA Link: YES"), std::string::npos) << out;
    EXPECT_NE(out.find(" Is MCA Parent Format Elevated: YES"), std::string::npos) << out;
    EXPECT_NE(out.find(" Is MCA Parent: NO"), std::string::npos) << out;
    outputConnectionStats(array);
    out = console.take();
    EXPECT_NE(out.find(" Is MCA Link: NO"), std::string::npos) << out;
    EXPECT_EQ(out.find("Elevated"), std::string::npos) << out;
    EXPECT_NE(out.find(" Is MCA Parent: YES"), std::string::npos) << out;
    // A link on multicast shows its group as the address it is.
    {
        ConTblEntry* e = linkEntry(lids[4]);
        const uint16_t mode = e->mode.load();
        unsigned char group[sizeof e->mcastAddr];
        std::memcpy(group, e->mcastAddr, sizeof group);
        for (const auto& [text, family] : {std::pair{"ff05::1:1:2", AF_INET6}, std::pair{"239.1.1.2", AF_INET}}) {
            std::memset(e->mcastAddr, 0, sizeof e->mcastAddr);
            ASSERT_EQ(inet_pton(family, text, e->mcastAddr), 1);
            e->mode.store(static_cast<uint16_t>(mode | kModeNetwork));
            outputConnectionStats(lids[4]);
            e->mode.store(mode);
            out = console.take();
            EXPECT_NE(out.find(std::string(" Multicast group: ") + text + "\n"), std::string::npos) << out;
        }
        std::memcpy(e->mcastAddr, group, sizeof group);
    }
    outputConnectionStats(nConnectionTableEntries.load());
    EXPECT_NE(console.take().find("available connections are 0 to " + std::to_string(nConnectionTableEntries.load() - 1)),
              std::string::npos);

    outputConnectionList();
    out = console.take();
    EXPECT_EQ(out.rfind(" Current Connection Table", 0), 0u) << out;
    EXPECT_NE(out.find("/TEST/LST/CH1[CHAN]"), std::string::npos) << out;
    EXPECT_NE(out.find("as MCA element 0"), std::string::npos) << out;
    outputRedirectionList();
    out = console.take();
    EXPECT_EQ(out.rfind(" Current Redirection Table", 0), 0u) << out;
    EXPECT_NE(out.find("/TEST/FWD/DEV1[CHAN] -> /TEST/LST/G1[CHAN]"), std::string::npos) << out;
    outputConnectionGroups();
    out = console.take();
    EXPECT_EQ(out.rfind(" Current Group Table", 0), 0u) << out;
    EXPECT_NE(out.find(" Group 0 Members :"), std::string::npos) << out;
    EXPECT_NE(out.find(" number in group : 2"), std::string::npos) << out;
    EXPECT_NE(out.find("/TEST/LST/G1[CHAN] + "), std::string::npos) << out;
}

// The server resets its array (171): the channels become links of their
// own again and find their values themselves.
TEST_F(Coercions, ArrayThatGoesDownRevertsItsChannels)
{
    std::atomic<bool> arrays{true};
    StopServers stop{this};
    serve("RST", [&arrays](const Server::Request& r, int) {
        if (r.device == "ARRAY") {
            if (arrays.load()) return Server::data<float>(FMT_FLOAT, {10.5f, 11.5f});
            return Server::error(171);
        }
        if (arrays.load()) return Server::coerce(140, 2, r.device == "CH0" ? 0 : 1, text("mcaDev=>ARRAY"));
        return Server::data<float>(FMT_FLOAT, {r.device == "CH0" ? 20.5f : 21.5f});
    });
    float a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_FLOAT), outB = descriptor(&b, 1, FMT_FLOAT);
    // The traced channel tells that its array notifies it.
    storeTraceKey("/TEST/RST/CH0[CHAN]");
    struct Untrace {
        ~Untrace() { storeTraceKey(nullptr); }
    } untrace;
    test::ConsoleCapture console;
    const int la = attach("RST", "CH0", "CHAN", &outA, 200);
    const int lb = attach("RST", "CH1", "CHAN", &outB, 200);
    ASSERT_GT(la, 0);
    ASSERT_GT(lb, 0);
    ASSERT_TRUE(cycleUntil([&] { return a == 10.5f && b == 11.5f; }));
    const std::string traced = console.take();
    EXPECT_NE(traced.find("/TEST/RST/CH0[CHAN] needs to notify with status 0 (via MCA parent)"), std::string::npos)
        << traced;
    const int arrayLink = linkEntry(la)->parentLink;
    ASSERT_GT(arrayLink, 0);
    arrays.store(false);
    ASSERT_TRUE(cycleUntil([&] { return a == 20.5f && b == 21.5f; }));
    EXPECT_TRUE(logged(171, "Mapped MCA Link /TEST/RST [CHAN] has gone down : revert to original conditions"));
    for (const int lid : {la, lb}) {
        const ConTblEntry* e = linkEntry(lid);
        EXPECT_EQ(e->mcaEntry, nullptr);
        EXPECT_EQ(e->mcaChannel, 0);
        EXPECT_EQ(e->parentLink, 0);
        EXPECT_EQ(e->mode.load() & 7, kModeTimer);
    }
    EXPECT_EQ(linkEntry(arrayLink)->mode.load() & 7, 0);
    EXPECT_EQ(getMcaLinkEntry("TEST", "RST", "CHAN", "ARRAY"), nullptr);
}

// A channel its caller closed stays closed when its array goes down; the
// others return to their own links.
TEST_F(Coercions, AClosedChannelStaysClosedWhenItsArrayGoesDown)
{
    StopServers stop{this};
    serve("RSC", [](const Server::Request& r, int) {
        if (r.device == "ARRAY") return Server::data<float>(FMT_FLOAT, {10.5f, 11.5f});
        return Server::coerce(140, 2, r.device == "CH0" ? 0 : 1, text("mcaDev=>ARRAY"));
    });
    float a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_FLOAT), outB = descriptor(&b, 1, FMT_FLOAT);
    const int la = attach("RSC", "CH0", "CHAN", &outA, 200);
    const int lb = attach("RSC", "CH1", "CHAN", &outB, 200);
    ASSERT_GT(la, 0);
    ASSERT_GT(lb, 0);
    ASSERT_TRUE(cycleUntil([&] { return a == 10.5f && b == 11.5f; }));
    McaLinkEntry* m = linkEntry(la)->mcaEntry;
    ASSERT_NE(m, nullptr);
    const int arrayLink = m->arrayLinkId;
    _closeLink(lb);
    _cbMcaXRef(arrayLink, 171, m);
    EXPECT_EQ(linkEntry(lb)->mode.load() & 7, 0);
    EXPECT_EQ(linkEntry(la)->mode.load() & 7, kModeTimer);
    EXPECT_EQ(linkEntry(la)->mcaEntry, nullptr);
    EXPECT_EQ(linkEntry(arrayLink)->mode.load() & 7, 0);
}

TEST_F(Coercions, RedirectionFollowsAndRevertsWhenTheTargetGoesDown)
{
    std::atomic<bool> redirecting{true};
    StopServers stop{this};
    Server* first = serve("FIRST", [&redirecting](const Server::Request&, int) {
        if (redirecting.load()) return Server::coerce(121, 0, 0, target("TEST", "SECOND", "DEV9", "VALUE"));
        return Server::data<int32_t>(FMT_INT32, {11});
    });
    Server* second = serve("SECOND", [](const Server::Request& r, int) {
        return r.device == "DEV9" ? Server::data<int32_t>(FMT_INT32, {22}) : Server::error(36);
    });
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = attach("FIRST", "DEV1", "VALUE", &out, 1000, kModeTimer, 7);
    ASSERT_GT(lid, 0);
    ASSERT_TRUE(cycleUntil([&] { return v == 22; }));
    ConTblEntry* e = linkEntry(lid);
    EXPECT_STREQ(e->expName, "SECOND");
    EXPECT_STREQ(e->devName, "DEV9");
    EXPECT_EQ(e->redirectedFrom, lid);
    ASSERT_NE(e->redirEntry, nullptr);
    EXPECT_EQ(e->cbId, 7);

    // The next attach of the address goes to the target at once.
    int32_t w = 0;
    DTYPE again = descriptor(&w, 1, FMT_INT32);
    const int later = attach("FIRST", "DEV1", "VALUE", &again, 700);
    ASSERT_GT(later, 0);
    EXPECT_STREQ(linkEntry(later)->expName, "SECOND");
    // Another property of the address is not redirected.
    int32_t x = 0;
    DTYPE other = descriptor(&x, 1, FMT_INT32);
    const int otherLink = attach("FIRST", "DEV1", "OTHER", &other);
    ASSERT_GT(otherLink, 0);
    EXPECT_STREQ(linkEntry(otherLink)->expName, "FIRST");

    // The target goes down: the links return to their first address and
    // find their server there.
    redirecting.store(false);
    const size_t askedFirst = first->requests().size();
    removeLinkRedirection(lid);
    EXPECT_EQ(e->redirEntry, nullptr);
    EXPECT_STREQ(e->expName, "FIRST");
    EXPECT_STREQ(e->devName, "DEV1");
    ASSERT_TRUE(cycleUntil([&] { return v == 11; }));
    EXPECT_GT(first->requests().size(), askedFirst);
    (void)second;
}

// A wildcard link that a redirection sends to its own wildcard name again
// (the re-attach a code 121 makes, with the link's callback and reference)
// keeps its owner: it does not become its own owner, a callback calling
// itself until the stack runs out.
TEST_F(Coercions, WildcardLinkRedirectedToItsOwnNameKeepsItsOwner)
{
    StopServers stop{this};
    serve("LOOP", [](const Server::Request&, int) { return Server::data<int32_t>(FMT_INT32, {33}); });
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = attach("LOOP", "*", "VALUE", &out, 300, kModeTimer, 9);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    const WcLstEntry* w = e->wcEntry;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->callback, &record);
    for (int round = 0; round < 2; ++round) {
        const int again = _attachLink("/TEST/LOOP/*", "VALUE", &out, nullptr, e->access, static_cast<int>(e->pollRate),
                                      e->callback, e->mode.load(), e->cbId, e->userData.load(), lid);
        ASSERT_EQ(again, lid);
        ASSERT_EQ(e->wcEntry, w);
        EXPECT_EQ(w->callback, &record);
        EXPECT_EQ(w->cbId, 9);
    }
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard<std::mutex> lock(gLock);
        for (const auto& [id, code] : gCalls)
            if (id == 9) return true;
        return false;
    }));
}

// A wildcard link that its server sends elsewhere goes on for its owner,
// whether the target is one device or another server's wildcard, and lets
// its first entry go: no entry is left naming a slot no longer its own.
TEST_F(Coercions, RedirectedWildcardLinkGoesOnForItsOwner)
{
    StopServers stop{this};
    serve("WCA", [](const Server::Request& r, int) {
        if (r.property == "NDEVICES") return Server::error(36);
        if (r.property == "ONE" || r.property == "CALL")
            return Server::coerce(121, 0, 0, target("TEST", "WCB", "DEV9", r.property.c_str()));
        return Server::coerce(121, 0, 0, target("TEST", "WCB", "", "ALL"));
    });
    serve("WCB", [](const Server::Request& r, int) {
        if (r.property == "NDEVICES") return Server::error(36);
        return Server::data<int32_t>(FMT_INT32, {r.device == "DEV9" ? 22 : 44});
    });
    struct Case {
        const char* property;
        int cbId;
        int32_t value;
        const char* device;
    } cases[] = {{"ONE", 31, 22, "DEV9"}, {"ALL", 32, 44, "*"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        int32_t v = 0;
        DTYPE out = descriptor(&v, 1, FMT_INT32);
        const int lid = attach("WCA", "*", c.property, &out, 300, kModeTimer, c.cbId);
        ASSERT_GT(lid, 0);
        WcLstEntry* first = getWcLstItemWithKey("TEST", "WCA", "*", c.property);
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(cycleUntil([&] {
            std::lock_guard<std::mutex> lock(gLock);
            for (const auto& [id, code] : gCalls)
                if (id == c.cbId && code == 0) return v == c.value;
            return false;
        }));
        ConTblEntry* e = linkEntry(lid);
        EXPECT_STREQ(e->expName, "WCB");
        EXPECT_STREQ(e->devName, c.device);
        EXPECT_EQ(first->linkId, -1);
        EXPECT_EQ(first->active, 0);
        _closeLink(lid);
        for (const WcLstEntry* head : wcTable)
            for (const WcLstEntry* w = head; w != nullptr; w = w->next) EXPECT_NE(w->linkId, lid) << w->key;
    }
    // A call waits through the redirection for its answer.
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/TEST/WCA/*", "CALL", &out, nullptr, 1, 5000), 0);
    EXPECT_EQ(v, 22);
}

// A redirected link sends its input again as it went the first time: the
// stored wire bytes are not the caller's records (texts went out flattened).
TEST_F(Coercions, RedirectionResendsTheInputAsItWent)
{
    const char* texts[] = {"alpha", "beta gamma"};   // the caller's records: text pointers
    int32_t numbers[] = {7, -8, 9};
    struct Case {
        const char* device;
        DTYPE input;
    } cases[] = {
        {"TEXTS", descriptor(const_cast<char**>(texts), 2, FMT_STRING)},
        {"NUMBERS", descriptor(numbers, 3, FMT_INT32)},
    };
    std::mutex lock;
    std::map<std::string, std::string> first, second;   // device: input bytes seen
    StopServers stop{this};
    serve("FRONT", [&](const Server::Request& r, int) {
        std::lock_guard<std::mutex> held(lock);
        first[r.device] = r.input;
        return Server::coerce(121, 0, 0, target("TEST", "BACK", r.device.c_str(), "VALUE"));
    });
    serve("BACK", [&](const Server::Request& r, int) {
        std::lock_guard<std::mutex> held(lock);
        second[r.device] = r.input;
        return Server::data<int32_t>(FMT_INT32, {5});
    });
    for (Case& c : cases) {
        int32_t v = 0;
        DTYPE out = descriptor(&v, 1, FMT_INT32);
        const std::string name = std::string("/TEST/FRONT/") + c.device;
        const int lid = _attachLink(name.c_str(), "VALUE", &out, &c.input, 1, 1000, record, kModeTimer,
                                    kNoCallbackId, nullptr, -1);
        ASSERT_GT(lid, 0) << c.device;
        ASSERT_TRUE(cycleUntil([&] {
            std::lock_guard<std::mutex> held(lock);
            return second.count(c.device) != 0;
        })) << c.device;
        std::lock_guard<std::mutex> held(lock);
        EXPECT_FALSE(first[c.device].empty()) << c.device;
        EXPECT_EQ(second[c.device], first[c.device]) << c.device;
        CloseLink(lid);
    }
}

TEST_F(Coercions, SizeAndFormatRelinkDeliversTheCallersShape)
{
    serve("BIG", [](const Server::Request& r, int) {
        if (r.formatOut != FMT_DOUBLE || r.sizeOut != 20) return Server::coerce(179, 20, FMT_DOUBLE);
        std::vector<double> values(20);
        for (int i = 0; i < 20; ++i) values[static_cast<size_t>(i)] = 100.25 + i;
        return Server::data<double>(FMT_DOUBLE, values);
    });
    float values[10] = {};
    DTYPE out = descriptor(values, 10, FMT_FLOAT);
    const int lid = attach("BIG", "DEV1", "VALUE", &out, 1000, kModeTimer, 55);
    ASSERT_GT(lid, 0);
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard<std::mutex> lock(gLock);
        return !gCalls.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(gLock);
        EXPECT_EQ(gCalls[0], std::make_pair(55, 0));
    }
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(values[i], 100.25f + static_cast<float>(i)) << i;
    const ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->formatOut, FMT_DOUBLE);
    EXPECT_EQ(e->sizeOut, 20u);
    ASSERT_NE(e->relinkEntry, nullptr);
    EXPECT_EQ(getReLnkLstItem("TEST", "BIG", "DEV1", "VALUE", 10, FMT_FLOAT), e->relinkEntry);
    EXPECT_EQ(getReLnkLstItem("TEST", "BIG", "DEV1", "VALUE", 20, FMT_DOUBLE), nullptr);

    // The console listing names both shapes.
    test::ConsoleCapture console;
    ttygetval("relinks", "");
    const std::string listed = console.take();
    EXPECT_NE(listed.find("/TEST/BIG/DEV1[VALUE] relinks 10 float(s) to 20 double(s)"), std::string::npos) << listed;
}

// A relink to another size of the same record format with a body behind a
// pointer (an image): the caller's record gets the header and as much of
// the body as its own room holds, and keeps its pointer; nothing is written
// past the record.
TEST_F(Coercions, SizeRelinkOfAnImageFillsTheCallersRecordAndBody)
{
    constexpr int kServed = 100;
    serve("IMG", [](const Server::Request& r, int) {
        if (r.sizeOut != kServed) return Server::coerce(179, kServed, FMT_IMAGE);
        std::vector<uint8_t> wire(188 + kServed);
        ImageRecord header{};
        header.hdr.frameNumber = 77;
        std::memcpy(wire.data(), &header, 188);
        for (int i = 0; i < kServed; ++i) wire[static_cast<size_t>(188 + i)] = static_cast<uint8_t>(i + 1);
        return Server::data<uint8_t>(FMT_IMAGE, wire);
    });
    uint8_t pixels[64] = {};
    ImageRecord image{};
    image.bufferSize = sizeof pixels;
    image.data = pixels;
    DTYPE out = descriptor(&image, sizeof pixels, FMT_IMAGE);
    const int lid = attach("IMG", "DEV1", "VALUE", &out, 1000, kModeTimer, 56);
    ASSERT_GT(lid, 0);
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard<std::mutex> lock(gLock);
        return !gCalls.empty() && image.hdr.frameNumber == 77;
    }));
    EXPECT_EQ(image.data, pixels);
    EXPECT_EQ(image.bufferSize, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(pixels[i], i + 1) << i;
}

// The same for a text list: the caller's array gets its own count of
// texts, not the link's room of bytes.
TEST_F(Coercions, SizeRelinkOfATextListHandsTheCallerItsCountOfTexts)
{
    const auto text = [](int i) { return "text" + std::to_string(i) + std::string(60, 'x'); };
    serve("TXT", [&text](const Server::Request& r, int) {
        if (r.sizeOut != 1200) return Server::coerce(179, 1200, FMT_STRING);
        std::vector<char> texts;
        for (int i = 0; i < 8; ++i) {
            const std::string t = text(i);
            texts.insert(texts.end(), t.begin(), t.end());
            texts.push_back(0);
        }
        return Server::data<char>(FMT_STRING, texts);
    });
    char* got[4] = {};
    DTYPE out = descriptor(got, 4, FMT_STRING);
    const int lid = attach("TXT", "DEV1", "VALUE", &out, 1000, kModeTimer, 57);
    ASSERT_GT(lid, 0);
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard<std::mutex> lock(gLock);
        return !gCalls.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(gLock);
        EXPECT_EQ(gCalls[0], std::make_pair(57, 0));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(got[i], nullptr) << i;
        EXPECT_EQ(got[i], text(i)) << i;
    }
}

// A relinked link that its server then redirects is still told through its
// record: the target's answers, in the relinked shape, reach the caller's
// buffer in the caller's own, and its owner hears of them. A wildcard link
// too, whose owner its entry keeps.
TEST_F(Coercions, RelinkedLinkRedirectedIsStillToldInTheCallersShape)
{
    StopServers stop{this};
    serve("RRA", [](const Server::Request& r, int) {
        if (r.property == "NDEVICES") return Server::error(36);
        if (r.formatOut != FMT_DOUBLE) return Server::coerce(179, 1, FMT_DOUBLE);
        return Server::coerce(121, 0, 0, target("TEST", "RRB", r.device == "*" ? "" : "DEV9", "VALUE"));
    });
    serve("RRB", [](const Server::Request& r, int) {
        if (r.property == "NDEVICES") return Server::error(36);
        return Server::data<double>(FMT_DOUBLE, {r.device == "*" ? 77.5 : 66.5});
    });
    struct Case {
        const char* device;
        int cbId;
        float value;
        const char* target;
    } cases[] = {{"DEV1", 57, 66.5f, "DEV9"}, {"*", 58, 77.5f, "*"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        float v = 0;
        DTYPE out = descriptor(&v, 1, FMT_FLOAT);
        const int lid = attach("RRA", c.device, "VALUE", &out, 300, kModeTimer, c.cbId);
        ASSERT_GT(lid, 0);
        EXPECT_TRUE(cycleUntil([&] {
            std::lock_guard<std::mutex> lock(gLock);
            for (const auto& [id, code] : gCalls)
                if (id == c.cbId && code == 0) return v == c.value;
            return false;
        })) << v;
        EXPECT_STREQ(linkEntry(lid)->expName, "RRB");
        EXPECT_STREQ(linkEntry(lid)->devName, c.target);
        _closeLink(lid);
    }
}

// Size relinks of records and of values that a caller reads through its own
// pointers: the caller's record and its body get the header and as many
// values as both rooms hold, in the caller's element size; the caller's
// buffers are allocated to their exact size, so that a write past them shows.
TEST_F(Coercions, SizeRelinksOfRecordsStayWithinTheCallersRoom)
{
    // A spectrum: 96 bytes of header with its 10 floats inline.
    serve("SPC", [](const Server::Request& r, int) {
        if (r.sizeOut != 20) return Server::coerce(179, 20, FMT_SPECTRUM);
        std::vector<float> wire(24 + 20);
        wire[23] = 7.0f;   // the header's status word
        for (int i = 0; i < 20; ++i) wire[static_cast<size_t>(24 + i)] = 1.5f + i;
        return Server::data<float>(FMT_SPECTRUM, wire);
    });
    std::vector<char> spectrum(96 + 10 * 4);
    DTYPE out = descriptor(spectrum.data(), 10, FMT_SPECTRUM);
    ASSERT_GT(attach("SPC", "DEV1", "VALUE", &out, 1000, kModeTimer, 61), 0);
    float value = 0;
    ASSERT_TRUE(cycleUntil([&] {
        std::memcpy(&value, spectrum.data() + 96 + 9 * 4, 4);
        return value == 10.5f;
    }));
    int32_t status = 0;
    std::memcpy(&status, spectrum.data() + 92, 4);
    EXPECT_EQ(status, 0x40e00000);   // 7.0f as it stood

    // A multi-dimensional array of doubles: the header into the caller's
    // record, the values into the body its pointer names, at most its 4.
    serve("MDA", [](const Server::Request& r, int) {
        if (r.sizeOut != 10) return Server::coerce(179, 10, FMT_MDA);
        std::vector<char> wire(376 + 10 * 8);
        MdaRecord header{};
        std::snprintf(header.name, sizeof header.name, "ARRAY");
        header.numberOfDimensions = 1;
        header.elementFormat = FMT_DOUBLE;
        header.dimensions[0].length = 10;
        std::memcpy(wire.data(), &header, 376);
        for (int i = 0; i < 10; ++i) {
            const double v = 0.5 + i;
            std::memcpy(wire.data() + 376 + i * 8, &v, 8);
        }
        return Server::data<char>(FMT_MDA, wire);
    });
    auto values = std::make_unique<double[]>(4);
    auto mda = std::make_unique<MdaRecord>();
    mda->data = values.get();
    DTYPE mdaOut = descriptor(mda.get(), 4, FMT_MDA);
    std::memcpy(mdaOut.tag, "DOUBLE", 6);
    ASSERT_GT(attach("MDA", "DEV1", "VALUE", &mdaOut, 1000, kModeTimer, 62), 0);
    ASSERT_TRUE(cycleUntil([&] { return values[3] == 3.5; }));
    EXPECT_STREQ(mda->name, "ARRAY");
    EXPECT_EQ(mda->data, values.get());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], 0.5 + i) << i;
}

// A second caller of a relinked property whose size is the server's but
// whose format is its own: its link shares the server's shape and each
// caller gets the values in its own format and count.
TEST_F(Coercions, SecondCallerOfARelinkGetsItsOwnFormat)
{
    serve("TWO", [](const Server::Request& r, int) {
        if (r.formatOut != FMT_DOUBLE || r.sizeOut != 20) return Server::coerce(179, 20, FMT_DOUBLE);
        std::vector<double> values(20);
        for (int i = 0; i < 20; ++i) values[static_cast<size_t>(i)] = 100 + i;
        return Server::data<double>(FMT_DOUBLE, values);
    });
    float floats[10] = {};
    DTYPE first = descriptor(floats, 10, FMT_FLOAT);
    ASSERT_GT(attach("TWO", "DEV1", "VALUE", &first, 1000, kModeTimer, 71), 0);
    ASSERT_TRUE(cycleUntil([&] { return floats[9] == 109.0f; }));

    auto ints = std::make_unique<int32_t[]>(20);
    DTYPE second = descriptor(ints.get(), 20, FMT_INT32);
    const int intLink = attach("TWO", "DEV1", "VALUE", &second, 1000, kModeTimer, 72);
    ASSERT_GT(intLink, 0);
    auto shorts = std::make_unique<int16_t[]>(20);
    DTYPE third = descriptor(shorts.get(), 20, FMT_INT16);
    ASSERT_GT(attach("TWO", "DEV1", "VALUE", &third, 1000, kModeTimer, 73), 0);
    ASSERT_TRUE(cycleUntil([&] { return ints[19] != 0 && shorts[19] != 0; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ints[static_cast<size_t>(i)], 100 + i) << i;
        EXPECT_EQ(shorts[static_cast<size_t>(i)], 100 + i) << i;
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(floats[i], 100.0f + static_cast<float>(i)) << i;
    // Its completion tells its own shape.
    EXPECT_EQ(GetCompletionDataType(intLink), FMT_INT32);
    EXPECT_EQ(GetCompletionDataSize(intLink), 20);
}

// A size relink of tagged structures whose records take more room in
// memory than on the wire: the caller's records are filled whole, as many
// as it asked for.
TEST_F(Coercions, SizeRelinkOfStructuresFillsTheCallersRecords)
{
    struct Rec {
        int16_t a;
        double b;
    };
    ASSERT_EQ(AddFieldToStruct("CLPAD", offsetof(Rec, a), 1, FMT_INT16, "A"), 0);
    ASSERT_EQ(AddFieldToStruct("CLPAD", offsetof(Rec, b), 1, FMT_DOUBLE, "B"), 0);
    ASSERT_EQ(SealTaggedStruct("CLPAD", sizeof(Rec), 1), 0);
    serve("PAD", [](const Server::Request& r, int) {
        if (r.sizeOut != 40) return Server::coerce(179, 40, FMT_STRUCT);
        std::vector<char> wire(40);
        for (int i = 0; i < 4; ++i) {
            const int16_t a = static_cast<int16_t>(10 + i);
            const double b = 0.25 + i;
            std::memcpy(wire.data() + i * 10, &a, 2);
            std::memcpy(wire.data() + i * 10 + 2, &b, 8);
        }
        return Server::data<char>(FMT_STRUCT, wire);
    });
    auto recs = std::make_unique<Rec[]>(2);
    DTYPE out = descriptor(recs.get(), 2, FMT_STRUCT);
    std::memcpy(out.tag, "CLPAD", 5);
    ASSERT_GT(attach("PAD", "DEV1", "VALUE", &out, 1000, kModeTimer, 74), 0);
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard<std::mutex> lock(gLock);
        return !gCalls.empty() && recs[0].a == 10;
    }));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(recs[static_cast<size_t>(i)].a, 10 + i) << i;
        EXPECT_EQ(recs[static_cast<size_t>(i)].b, 0.25 + i) << i;
    }
}

// A size relink of an array of spectra records: the caller's records, no
// more than it has, take the headers and point at the values that arrived;
// a spectrum whose values lie behind a pointer fills the caller's body only.
TEST_F(Coercions, SizeRelinksOfRecordArraysAndBodiesStayWithinTheCallersRoom)
{
    serve("ASP", [](const Server::Request& r, int) {
        if (r.sizeOut != 40000) return Server::coerce(179, 40000, FMT_ASPECTRUM);
        constexpr int kEntry = 96 + 8;
        std::vector<char> wire(3 * kEntry + 3 * 16);
        for (int i = 0; i < 3; ++i) {
            char* entry = wire.data() + i * kEntry;
            std::snprintf(entry, 80, "S%d", i);
            const int32_t offset = 3 * kEntry + i * 16, length = 16;
            std::memcpy(entry + 96, &offset, 4);
            std::memcpy(entry + 100, &length, 4);
            for (int k = 0; k < 4; ++k) {
                const float v = static_cast<float>(10 * i + k);
                std::memcpy(wire.data() + offset + k * 4, &v, 4);
            }
        }
        return Server::data<char>(FMT_ASPECTRUM, wire);
    });
    auto spectra = std::make_unique<ASpectrumRecord[]>(2);
    DTYPE out = descriptor(spectra.get(), 2, FMT_ASPECTRUM);
    ASSERT_GT(attach("ASP", "DEV1", "VALUE", &out, 1000, kModeTimer, 75), 0);
    ASSERT_TRUE(cycleUntil([&] { return spectra[1].data != nullptr; }));
    for (int i = 0; i < 2; ++i) {
        const ASpectrumRecord& s = spectra[static_cast<size_t>(i)];
        EXPECT_EQ(std::string(s.hdr.comment), "S" + std::to_string(i));
        ASSERT_EQ(s.bufferSize, 4);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(s.data[k], static_cast<float>(10 * i + k)) << i << k;
    }

    serve("GSP", [](const Server::Request& r, int) {
        if (r.sizeOut != 20) return Server::coerce(179, 20, FMT_GSPECTRUM);
        std::vector<float> wire(244 / 4 + 20);
        wire[0] = 2.0f;   // the first bytes of the header's comment
        for (int i = 0; i < 20; ++i) wire[static_cast<size_t>(61 + i)] = 0.5f + i;
        return Server::data<float>(FMT_GSPECTRUM, wire);
    });
    auto body = std::make_unique<float[]>(8);
    auto gspectrum = std::make_unique<GSpectrumRecord>();
    gspectrum->bufferSize = 8;
    gspectrum->data = body.get();
    DTYPE gout = descriptor(gspectrum.get(), 8, FMT_GSPECTRUM);
    ASSERT_GT(attach("GSP", "DEV1", "VALUE", &gout, 1000, kModeTimer, 76), 0);
    ASSERT_TRUE(cycleUntil([&] { return body[7] == 7.5f; }));
    float first = 0;
    std::memcpy(&first, gspectrum->hdr.comment, 4);
    EXPECT_EQ(first, 2.0f);
    EXPECT_EQ(gspectrum->data, body.get());
    EXPECT_EQ(gspectrum->bufferSize, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(body[static_cast<size_t>(i)], 0.5f + i) << i;
}

// A synchronous call of a property that the server delivers in another size
// and format: the first call and each later one return the caller's count
// of values in the caller's format.
TEST_F(Coercions, CallsOfARelinkedPropertyReturnTheCallersShape)
{
    serve("SYN", [](const Server::Request& r, int) {
        if (r.formatOut != FMT_DOUBLE || r.sizeOut != 20) return Server::coerce(179, 20, FMT_DOUBLE);
        std::vector<double> values(20);
        for (int i = 0; i < 20; ++i) values[static_cast<size_t>(i)] = 1000 + i;
        return Server::data<double>(FMT_DOUBLE, values);
    });
    for (int call = 0; call < 2; ++call) {
        auto ints = std::make_unique<int32_t[]>(5);
        DTYPE out = descriptor(ints.get(), 5, FMT_INT32);
        ASSERT_EQ(ExecLinkEx("/TEST/SYN/DEV1", "VALUE", &out, nullptr, 1, test::kAnswerBoundMs), 0) << call;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ints[static_cast<size_t>(i)], 1000 + i) << call << " " << i;
    }
    // A call of the server's size in a format of its own.
    auto floats = std::make_unique<float[]>(20);
    DTYPE out = descriptor(floats.get(), 20, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/TEST/SYN/DEV1", "VALUE", &out, nullptr, 1, test::kAnswerBoundMs), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(floats[static_cast<size_t>(i)], 1000.0f + static_cast<float>(i)) << i;
}

// A caller asking for the server's own format (DEFAULT) whom the server
// tells another size and format: it gets one value in the server's format,
// as many bytes as its room holds.
TEST_F(Coercions, SizeRelinkOfTheServersFormatDeliversItsBytesWithinTheRoom)
{
    serve("DFL", [](const Server::Request& r, int) {
        if (r.formatOut != FMT_DOUBLE) return Server::coerce(179, 3, FMT_DOUBLE);
        return Server::data<double>(FMT_DOUBLE, std::vector<double>(static_cast<size_t>(r.sizeOut), 2.5));
    });
    for (const int room : {8, 4}) {
        SCOPED_TRACE(room);
        auto bytes = std::make_unique<char[]>(static_cast<size_t>(room));
        DTYPE out = descriptor(bytes.get(), room, FMT_DEFAULT);
        const std::string device = "DEV" + std::to_string(room);
        ASSERT_GT(attach("DFL", device.c_str(), "VALUE", &out, 1000, kModeTimer, 77), 0);
        const double value = 2.5;
        ASSERT_TRUE(cycleUntil([&] { return std::memcmp(bytes.get(), &value, static_cast<size_t>(room)) == 0; }));
    }
}

// The address cache is flushed (an operator's "flush cache") while a link
// is relinked: the link keeps handing its caller new values in the caller's
// shape and keeps calling it.
TEST_F(Coercions, RelinkedLinkReadsOnAfterTheCacheIsFlushed)
{
    std::atomic<int> served{0};
    serve("FLS", [&served](const Server::Request& r, int) {
        if (r.formatOut != FMT_DOUBLE || r.sizeOut != 20) return Server::coerce(179, 20, FMT_DOUBLE);
        return Server::data<double>(FMT_DOUBLE, std::vector<double>(20, static_cast<double>(++served)));
    });
    StopServers stop{this};
    float values[10] = {};
    DTYPE out = descriptor(values, 10, FMT_FLOAT);
    ASSERT_GT(attach("FLS", "DEV1", "VALUE", &out, 50, kModeTimer, 78), 0);
    ASSERT_TRUE(cycleUntil([&] { return values[9] > 0; }));
    ASSERT_EQ(FlushFecAddrCache(), 0);
    {
        std::lock_guard<std::mutex> lock(gLock);
        gCalls.clear();
    }
    const float before = values[9];
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard<std::mutex> lock(gLock);
        return gCalls.size() >= 2 && values[9] > before;
    }));
    std::lock_guard<std::mutex> lock(gLock);
    EXPECT_EQ(gCalls.back().first, 78);
}

// A relinked link that the server tells a second size: the link follows it
// and its caller still gets its own ten floats (ASan tells a write past
// them).
TEST_F(Coercions, SecondSizeRelinkKeepsTheCallersShape)
{
    std::atomic<bool> grown{false};
    serve("GRW", [&grown](const Server::Request& r, int) {
        if (r.formatOut != FMT_DOUBLE) return Server::coerce(179, 20, FMT_DOUBLE);
        if (r.sizeOut == 20 && grown.load()) return Server::coerce(179, 30, FMT_DOUBLE);
        std::vector<double> values(static_cast<size_t>(r.sizeOut));
        for (int i = 0; i < r.sizeOut; ++i) values[static_cast<size_t>(i)] = r.sizeOut + i;
        return Server::data<double>(FMT_DOUBLE, values);
    });
    StopServers stop{this};
    auto floats = std::make_unique<float[]>(10);
    DTYPE out = descriptor(floats.get(), 10, FMT_FLOAT);
    const int lid = attach("GRW", "DEV1", "VALUE", &out, 50, kModeTimer, 79);
    ASSERT_GT(lid, 0);
    ASSERT_TRUE(cycleUntil([&] { return floats[0] == 20.0f; }));
    grown = true;
    ASSERT_TRUE(cycleUntil([&] { return floats[0] == 30.0f; }));
    EXPECT_EQ(linkEntry(lid)->sizeOut, 30u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(floats[static_cast<size_t>(i)], 30.0f + static_cast<float>(i)) << i;
}

// A link to one field of a structured property: the server names the
// structure (167), the link receives whole structures and the caller its
// field.
TEST_F(Coercions, StructureFieldFromTheServersStructures)
{
    ASSERT_EQ(AddFieldToStruct("CLPOS", 0, 1, FMT_FLOAT, "X"), 0);
    ASSERT_EQ(AddFieldToStruct("CLPOS", 4, 1, FMT_FLOAT, "Y"), 0);
    ASSERT_EQ(SealTaggedStruct("CLPOS", 8, 1), 0);
    serve("STR", [](const Server::Request& r, int) {
        if (r.property == "POSITION" && r.formatOut == FMT_STRUCT && r.tagOut == "CLPOS")
            return Server::data<float>(FMT_STRUCT, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f});
        if (r.property == "POSITION.Y") return Server::coerce(167, 0, 0, text("CLPOS"));
        return Server::error(36);
    });
    float ys[3] = {};
    DTYPE out = descriptor(ys, 3, FMT_FLOAT);
    const int lid = attach("STR", "DEV1", "POSITION.Y", &out, 1000, kModeTimer, 21);
    ASSERT_GT(lid, 0);
    ASSERT_TRUE(cycleUntil([&] { return ys[2] == 5.5f; }));
    EXPECT_FLOAT_EQ(ys[0], 1.5f);
    EXPECT_FLOAT_EQ(ys[1], 3.5f);
    const ConTblEntry* e = linkEntry(lid);
    EXPECT_STREQ(e->prpName, "POSITION");
    EXPECT_EQ(e->formatOut, FMT_STRUCT);
    ASSERT_NE(e->relinkEntry, nullptr);
    EXPECT_EQ(e->relinkEntry->kind, 167);
    std::lock_guard<std::mutex> lock(gLock);
    ASSERT_FALSE(gCalls.empty());
    EXPECT_EQ(gCalls.back(), std::make_pair(21, 0));
}

// A single call answered 84 is served by a common listener of its request.
// A wildcard call's listener, a wildcard link too, gets an entry of its own:
// the call's owner is told the answer, not the listener's callback instead.
TEST_F(Coercions, SingleLinkIsServedByACommonListener)
{
    StopServers stop{this};
    serve("ASYNC", [](const Server::Request& r, int) {
        if (r.property == "NDEVICES") return Server::error(36);
        if ((r.mode & kModeNetwork) == 0) return Server::error(84);
        return Server::data<int32_t>(FMT_INT32, {5});
    });
    struct Case {
        const char* device;
        int cbId;
    } cases[] = {{"DEV1", 3}, {"*", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        int32_t v = 0;
        DTYPE out = descriptor(&v, 1, FMT_INT32);
        const int lid = attach("ASYNC", c.device, "VALUE", &out, 300, kModeSingle, c.cbId);
        ASSERT_GT(lid, 0);
        ConTblEntry* e = linkEntry(lid);
        const WcLstEntry* w = e->wcEntry;
        ASSERT_TRUE(cycleUntil([&] { return e->parentLink > 0; }));
        const ConTblEntry* listener = linkEntry(e->parentLink);
        ASSERT_NE(listener, nullptr);
        EXPECT_EQ(listener->mode.load() & 0x2ff, kModeTimer | kModeNetwork);
        EXPECT_EQ(listener->pollRate, 1000u);
        ASSERT_NE(listener->dependents, nullptr);
        EXPECT_EQ(listener->dependents.load()->linkId, lid);
        if (w != nullptr) {
            EXPECT_NE(listener->wcEntry, w);
            EXPECT_EQ(w->linkId, lid);
            EXPECT_EQ(w->callback, &record);
        }
        EXPECT_TRUE(cycleUntil([&] {
            std::lock_guard<std::mutex> lock(gLock);
            for (const auto& [id, code] : gCalls)
                if (id == c.cbId && code == 0) return v == 5;
            return false;
        }));
    }
}

// Payloads that do not fit their fields are cut at the field or the block.
TEST_F(Coercions, MalformedPayloadsStayInsideTheirFields)
{
    const std::string longName(200, 'Z');
    StopServers stop{this};
    serve("BAD", [&longName](const Server::Request& r, int) {
        if (r.device == "LONGTAG") return Server::coerce(167, 0, 0, std::vector<char>(longName.begin(), longName.end()));
        if (r.device == "LONGDEV") {
            const std::string payload = "mcaDev=>" + longName;
            return Server::coerce(140, 4, 0, std::vector<char>(payload.begin(), payload.end()));
        }
        return Server::error(36);
    });
    float f = 0, g = 0;
    DTYPE outF = descriptor(&f, 1, FMT_FLOAT), outG = descriptor(&g, 1, FMT_FLOAT);
    const int tagged = attach("BAD", "LONGTAG", "VALUE.X", &outF);
    const int channel = attach("BAD", "LONGDEV", "CHAN", &outG);
    ASSERT_GT(tagged, 0);
    ASSERT_GT(channel, 0);
    ASSERT_TRUE(cycleUntil([&] {
        return linkEntry(tagged)->relinkEntry != nullptr && linkEntry(channel)->mcaEntry != nullptr;
    }));
    EXPECT_EQ(std::string(linkEntry(tagged)->relinkEntry->tag, 16), std::string(16, 'Z'));
    EXPECT_EQ(std::string(linkEntry(channel)->mcaEntry->device, 64), std::string(64, 'Z'));
    // The structure is not known: the re-attach reports it.
    EXPECT_EQ(linkEntry(tagged)->linkStatus, 62);
}

// The fuzz target's fixture: malformed summaries on a table of links.
TEST_F(Coercions, SummariesOfUnknownOrCanceledLinksAreDropped)
{
    serve("TBL", [](const Server::Request&, int) {
        Server::Reply quiet;
        quiet.silent = true;
        return quiet;
    });
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = attach("TBL", "DEV1", "VALUE", &out);
    ASSERT_GT(lid, 0);
    ResponseSummary s{};
    s.protocol = 7;
    s.starttime = static_cast<int32_t>(linkEntry(lid)->starttime);
    struct Case {
        int subId;
        int code;
        int result;
    };
    // Data and plain errors too: a response for no link is dropped whole.
    for (const Case& c : {Case{9999, 146, 1}, Case{-3, 146, 1}, Case{9999, 0, 1}, Case{-3, 36, 1}, Case{lid, 0, 0},
                          Case{lid, 36, 0}, Case{lid, 84, 0}}) {
        SCOPED_TRACE(c.code);
        s.subId = static_cast<int16_t>(c.subId);
        s.compCode = static_cast<int16_t>(c.code);
        EXPECT_EQ(requestIsCoerced(&s, nullptr, 0, nullptr, 8), c.result);
    }
    s.subId = static_cast<int16_t>(lid);
    s.starttime = 255;
    s.compCode = 146;
    EXPECT_EQ(requestIsCoerced(&s, nullptr, 0, nullptr, 8), 0);   // a multicast block
    linkEntry(lid)->mode.store(0);
    s.starttime = static_cast<int32_t>(linkEntry(lid)->starttime);
    EXPECT_EQ(requestIsCoerced(&s, nullptr, 0, nullptr, 8), 1);
    EXPECT_EQ(linkEntry(lid)->pollRate, 1000u);
    s.compCode = 0;
    EXPECT_EQ(requestIsCoerced(&s, nullptr, 0, nullptr, 8), 1);   // data of a canceled link
}

// A name server that speaks only the older level: its query, in link slot
// 0, steps down like any link and is asked again.
class OlderNameServer : public test::AddressTest {
protected:
    void SetUp() override
    {
        AddressTest::SetUp();
        ipLoaded = 1;
        ns_ = std::make_unique<test::NameServerResponder>();
        SetSrvUDPPort(ns_->port());
        ns_->add({"CTX", "SRV1", "FEC1", "SRVEQM", "127.0.0.11", 4});
        ns_->setHighestLevel(6);
        setenv("KOSP_ENS", "127.0.0.1", 1);
    }
    void TearDown() override
    {
        CloseClients(1);
        ns_.reset();
        AddressTest::TearDown();
    }
    std::unique_ptr<test::NameServerResponder> ns_;
};

TEST_F(OlderNameServer, ItsQueryGoesAgainOneLevelLower)
{
    ASSERT_EQ(initClient(), 0);
    ASSERT_EQ(NameServerLoaded.load(), 1);
    char answer[200] = {};
    DTYPE out{};
    out.elementCount = gEnsAddrPktSize.load();
    out.format = FMT_STRUCT;
    out.data = answer;
    ASSERT_EQ(ExecLinkEx("ENSEQM/CTX", "SRV1", &out, nullptr, 1, test::kAnswerBoundMs), 0);
    EXPECT_EQ(std::string(answer, strnlen(answer, 16)), "FEC1");
    EXPECT_EQ(linkEntry(0)->protocol, 6);
    EXPECT_EQ(FecTbl[0].kospProtocol, 6);
}

} // namespace
