// The alarm stock properties of a server of the test process, asked over
// UDP and TCP on loopback as clients ask them, record by record at their
// wire offsets; the central alarm server is a scripted one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "../../client/link_support.h"
#include "../../fixtures/scripted_server.h"
#include "../../server/demo_support.h"
#include "../../server/request_support.h"
#include "alarm_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/filter_links.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/stock/stock_handlers.h"

using namespace kosp;
using namespace kosp::alarms;
using kosp::test::Call;
using kosp::test::ScriptedServer;

namespace {

// Answers every call with 0 and touches neither descriptor, so no alarm or value the tests check
// comes from the module's own code. The alarms come from SetAlarm calls and from the library.
int quietEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

// Copies the four bytes instead of casting the pointer, because a record field need not be aligned
// in the char buffer. There is no bounds check: the caller first makes sure that the answer holds
// at least o + 4 bytes.
int32_t int32At(const std::vector<char>& d, size_t o)
{
    int32_t v = 0;
    std::memcpy(&v, d.data() + o, 4);
    return v;
}
int16_t int16At(const std::vector<char>& d, size_t o)
{
    int16_t v = 0;
    std::memcpy(&v, d.data() + o, 2);
    return v;
}
// Stops at the first zero byte or after n characters, so a field filled to its last byte without a
// terminator is still read correctly. With n = 6, a field that starts "crate 1" would give "crate
// ".
std::string textAt(const std::vector<char>& d, size_t o, size_t n)
{
    return std::string(d.data() + o, strnlen(d.data() + o, n));
}

// A call of the alarm module's property.
Call call(const char* property, int size, int format, const char* device = "DEV0", const char* tag = "")
{
    // The module name is set here rather than by each test. The ask of DemoServerAlarms replaces
    // it with DEMEQM, which lets that fixture use the same helper.
    Call c = test::call(property, size, format, device, tag);
    c.eqm = "ALMEQM";
    return c;
}

// Adds input to a call built by call(). The element type T only decides how many bytes are copied,
// while format is what the server is told. The two may differ, as when four int32_t values are
// sent as one FMT_STRUCT request block.
template <typename T>
Call withInput(Call c, int format, const std::vector<T>& values, const char* tag = "", bool write = true)
{
    // 3 asks for a write and a read in one call, 1 for a read whose input only selects what is
    // returned. A write that must not read anything back sets access to 2 itself, as the flush
    // test does.
    c.access = write ? 3 : 1;
    c.formatIn = format;
    c.tagIn = tag;
    c.input.resize(values.size() * sizeof(T));
    std::memcpy(c.input.data(), values.data(), c.input.size());
    // A structure's size is counted in bytes, any other format's in elements. Three int32_t values
    // sent as FMT_INT32 give 12 bytes of input and sizeIn 3; four of them sent as FMT_STRUCT give
    // 16 bytes and sizeIn 16.
    c.sizeIn = format == FMT_STRUCT ? static_cast<int>(c.input.size()) : static_cast<int>(values.size());
    return c;
}

// Runs a server with module ALMEQM and devices DEV0 to DEV2 inside the test process, next to two
// peers found through the name files: a scripted central alarm server and a socket that stays
// silent. Tests raise alarms by direct library calls and read them back through ask, so both the
// stored state and its wire form can be checked.
class AlarmQueries : public test::AlarmTest {
protected:
    void SetUp() override
    {
        AlarmTest::SetUp();
        alarms::setAlarmClock(nullptr);
        // The context's central alarm server.
        cas_ = std::make_unique<ScriptedServer>("CASFEC", [](const ScriptedServer::Request&, int) {
            // An empty reply is enough, since the tests look at what was asked of this server,
            // through requests(), and not at what it answered.
            return ScriptedServer::Reply{};
        });
        // And a server that never answers.
        silent_ = test::silentUdpSocket(&silentPort_);
        // The last column of an address row is a port offset, not a port: clients add 9003 to it
        // for UDP. The real ports are therefore stored less 9003; a socket on port 9105 would be
        // entered as 102.
        test::useNameFiles(dir(), "CAS,CASFEC,CASEQM,ALMCTX\nSILENT,SILFEC,SILEQM,ALMCTX\n",
                           "CASFEC,127.0.0.1," + std::to_string(cas_->port() - 9003) + "\nSILFEC,127.0.0.1," +
                               std::to_string(silentPort_ - 9003) + "\n");
        // One offset serves both transports: ask reaches the server at UDP port 9003 + offset_ and
        // at TCP port 8503 + offset_.
        offset_ = test::freePortOffset();
        stock::installStockServices();
        alarms::installAlarmServer();
        using namespace kosp::server;
        ASSERT_EQ(RegisterFecInformation("ALMFEC", "", "ALMCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("ALMSRV", "ALMEQM", 3, quietEqm, nullptr, nullptr, 0, nullptr), 0);
        // The number given with each name is the device number that SetAlarm takes, so an alarm
        // set on device 1 is read back under DEV1.
        for (int i = 0; i < 3; ++i) RegisterDeviceName("ALMEQM", ("DEV" + std::to_string(i)).c_str(), i);
        // One float is the registered shape of VALUE. The watch table test relies on it: an entry
        // written with another length must end up with length 1 and FMT_FLOAT.
        RegisterProperty("ALMEQM", "VALUE", 1, FMT_FLOAT, ACC_READ, "value");
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(SystemInit(), 0);
        // Set only after every ASSERT above has passed. A failed ASSERT leaves SetUp early, yet
        // gtest still runs TearDown, which must not stop a server that never came up.
        started_ = true;
    }
    void TearDown() override
    {
        // The server stops before its peers are taken down, so the scripted central server and the
        // silent socket exist for as long as the server may still send to them.
        if (started_) {
            EXPECT_EQ(server::SystemStop(), 0);
        }
        cas_.reset();
        if (silent_ >= 0) close(silent_);
        test::dropNameFiles();
        AlarmTest::TearDown();
    }
    // The answer to one call; over TCP every packet of it, until the
    // block's data holds the call's output size.
    test::Block ask(const Call& c, bool overTcp = false, const char* user = "TESTER")
    {
        // Stays empty when no UDP answer arrives in time; the caller then gets a default Block
        // without data. Tests therefore check the completion code or the size before they read at
        // an offset.
        std::vector<char> packet;
        if (overTcp) {
            // Each TCP call opens its own connection, so packets left over from one answer cannot
            // be taken for the start of the next.
            test::TcpClient tcp(8503 + offset_);
            tcp.send(test::requestPacket(7, {c}, user));
            test::Block whole;
            bool first = true;
            int packets = 0;
            // The flag first makes the loop read one packet even when the call wants no output.
            // The comparison is in bytes, which suits FMT_STRUCT calls, whose sizeOut is a byte
            // count.
            while (first || whole.data.size() < static_cast<size_t>(c.sizeOut)) {
                auto blocks = test::parseResponse7(tcp.receive(test::kAnswerBoundMs));
                if (blocks.empty()) break;
                // The header of the first packet stands for the whole answer, including the
                // completion code that the tests check and the block count used below. Later
                // packets only add data.
                if (first) whole.h = blocks[0].h;
                first = false;
                whole.data.insert(whole.data.end(), blocks[0].data.begin(), blocks[0].data.end());
                // A refusal or a packet without data ends the answer, as nothing more would follow
                // and another receive would only wait for its time limit.
                if (blocks[0].h.compCode != 0 || blocks[0].data.empty()) break;
                // Ends an answer that is complete but shorter than the room offered. Three alarms
                // fill 1152 bytes of a request for 3840, so the size condition alone would go on
                // waiting for packets that never come.
                if (++packets >= whole.h.numBlks) break;
            }
            return whole;
        } else {
            auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {c}, user), 1);
            if (!answer.empty()) packet = answer[0];
        }
        auto blocks = test::parseResponse7(packet);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    // Every text is built from the code, so a record read back shows which definition it came
    // from: code 601 gives "tag of 601" and "text of 601". Fields not set here stay zero.
    ADSStruct definition(int code, int severity)
    {
        ADSStruct a{};
        std::snprintf(a.almTag, sizeof a.almTag, "tag of %d", code);
        std::snprintf(a.almText, sizeof a.almText, "text of %d", code);
        std::snprintf(a.devText, sizeof a.devText, "device text of %d", code);
        std::snprintf(a.dataText, sizeof a.dataText, "data text of %d", code);
        std::snprintf(a.url, sizeof a.url, "http://help/%d", code);
        a.almCode = code;
        a.almSeverity = static_cast<int16_t>(severity);
        a.almSystem = 42;
        // The definition holds its data format less 512, and the format byte of an alarm record is
        // compared in the same reduced form.
        a.almDataFormat = FMT_INT32 - 512;
        // Two 32-bit integers, 8 bytes in all, which matches the array {7, -9} that
        // AlarmsInEveryRecordForm passes with its alarm.
        a.almDataLen = 2;
        return a;
    }
    std::unique_ptr<ScriptedServer> cas_;
    // -1 means no socket was opened, so TearDown closes nothing if SetUp failed before reaching
    // it.
    int silent_ = -1;
    int silentPort_ = 0;
    int offset_ = 0;
    bool started_ = false;
};

TEST_F(AlarmQueries, TheCentralAlarmServerDropsTheModulesAlarmsAndItsReadsClearTheMarks)
{
    // The name files make the server stand-alone, which leaves central
    // services alone; this one uses its context's central alarm server.
    gIgnoreCentralServices.store(0);
    // Sends the request that the next lines look for at the scripted server, and leaves
    // gRequireReadFromCAS at 1. Only after that is an alarm set, because it is then expected to
    // start with casMark 1.
    clearCASAlarmList();
    const auto asked = cas_->requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].property, "REMOVEALARMS");
    EXPECT_EQ(asked[0].device, "ALMSRV");
    ASSERT_EQ(gRequireReadFromCAS.load(), 1);
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    // Points into the server's own alarm list, so the two reads below can be checked for their
    // effect on the stored mark. It stays usable only while this alarm remains listed.
    const server::AlmTblEntry* a = server::getExportListItem("ALMEQM")->devices[0].alarms;
    EXPECT_EQ(a->casMark, 1);
    // Another reader leaves the mark; the central alarm server clears it.
    ASSERT_EQ(ask(call("ALARMS", 384, FMT_STRUCT, "*", "AMSr5")).h.compCode, 0);
    EXPECT_EQ(a->casMark, 1);
    // The same read again, differing only in the user name. CASFEC is the name the name files give
    // the central alarm server, and that name is what makes this read count as its own.
    ASSERT_EQ(ask(call("ALARMS", 384, FMT_STRUCT, "*", "AMSr5"), false, "CASFEC").h.compCode, 0);
    EXPECT_EQ(a->casMark, 0);
}

TEST_F(AlarmQueries, ALinkThatTimesOutRaisesItsLinkErrorAlarm)
{
    server::ExportListEntry* e = server::getExportListItem("ALMEQM");
    ASSERT_TRUE(test::cycleUntil([&] { return e->thread.initialized.load() != 0; }));
    float value = 1;
    DTYPE in{};
    in.elementCount = 1;
    in.format = FMT_FLOAT;
    in.data = &value;
    // The silent socket accepts the request but never replies, so the call has to fail by running
    // out of time, not by a refused connection.
    EXPECT_NE(ExecLinkEx("/ALMCTX/SILENT/DEV", "VALUE", nullptr, &in, 2, 300), 0);
    ASSERT_TRUE(test::cycleUntil([&] {
        // The list belongs to a running server, so it is walked under the lock. The lock is taken
        // anew on each try and released on return, which lets the cycles between tries take it and
        // add the alarm.
        AlmLock lock(1);
        for (const server::AlmTblEntry* a = e->devices[0].alarms; a != nullptr; a = a->next)
            if (alarmCodeOf(a->codeWord) == 65) return true;
        return false;
    }));
    auto r = ask(call("ALARMS", 4 * 384, FMT_STRUCT, "*", "AMSr5"), true);
    ASSERT_EQ(r.h.compCode, 0);
    ASSERT_GE(r.data.size(), 384u);
    EXPECT_EQ(int32At(r.data, 160) & 0xffff, 65);
    // The alarm hangs on the list of device 0, but its record names the server in the device
    // field, where an ordinary alarm has DEV0. Code that sorts records by device name has to
    // expect this.
    EXPECT_EQ(textAt(r.data, 32, 64), "ALMSRV");
    // Only the start of the text is compared, since more follows the link's name; the whole field
    // is printed on a mismatch.
    EXPECT_EQ(textAt(r.data, 96, 64).rfind("Link error: /ALMCTX/SILENT/DEV", 0), 0u) << textAt(r.data, 96, 64);
}

// A link's error alarm goes with the link: the demo server stops answering,
// the link's alarm rises, and closing the link takes it away.
TEST_F(AlarmQueries, ClosingALinkRemovesItsLinkErrorAlarm)
{
    server::ExportListEntry* e = server::getExportListItem("ALMEQM");
    ASSERT_TRUE(test::cycleUntil([&] { return e->thread.initialized.load() != 0; }));
    test::DemoServer demo;
    mkdir((dir() + "/demo").c_str(), 0777);
    ASSERT_TRUE(demo.start(dir() + "/demo"));
    test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                       "DEMOFEC,127.0.0.1," + std::to_string(demo.udpPort() - 9003) + "\n");
    // The link writes its readings here, so the variable must outlive it; CloseLink is called
    // before the test ends.
    int32_t value = 0;
    DTYPE out = test::descriptor(&value, 1, FMT_INT32);
    const int lid = AttachLink("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 200, nullptr, kModeTimer);
    ASSERT_GT(lid, 0);
    // The link must have been notified once before the server is halted. This makes the check for
    // zero link alarms below describe a working link, not one that has yet to hear anything.
    ASSERT_TRUE(test::cycleUntil([&] { return linkEntry(lid)->notified != 0; }));
    // Counts the link error alarms still in force. An alarm taken away may stay in the list until
    // the next survey with clearCount at 128 or more; counting it would make the check right after
    // CloseLink fail.
    const auto linkAlarms = [&] {
        AlmLock lock(1);
        int n = 0;
        for (const server::AlmTblEntry* a = e->devices[0].alarms; a != nullptr; a = a->next)
            if (alarmCodeOf(a->codeWord) == 65 && a->clearCount < 128) ++n;   // 128: removed at the next survey
        return n;
    };
    EXPECT_EQ(linkAlarms(), 0);
    // SIGSTOP freezes the process but leaves its sockets open, so the link meets silence, as with
    // a server that hangs, and not a refused connection.
    demo.kill(SIGSTOP);
    ASSERT_TRUE(test::cycleUntil([&] { return linkAlarms() == 1; }));
    EXPECT_EQ(CloseLink(lid), 0);
    EXPECT_EQ(linkAlarms(), 0);
    // The process has to run again before it can be asked to end; a stopped process does not act
    // on an ordinary termination request and could not exit with 0.
    demo.kill(SIGCONT);
    EXPECT_EQ(demo.stop(), 0);
}

// Raises one alarm per device in three ways: 600 with a definition and integer data, 34 with a
// text, 15 with its own tag. It then reads them in the three record forms, whose sizes are 384,
// 224 and 72 bytes. The offsets and sizes written here are the wire layout that clients depend on.
TEST_F(AlarmQueries, AlarmsInEveryRecordForm)
{
    ADSStruct d = definition(600, 12);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
    const int32_t data[2] = {7, -9};
    // DEV1's alarm is set before DEV0's on purpose: the answer must still list DEV0 first, which
    // shows that records follow device order and not the order of raising.
    ASSERT_EQ(SetAlarm("ALMEQM", 1, 600, data), 0);
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, "crate 1"), 0);
    ASSERT_EQ(SetAlarmEx2("ALMEQM", 2, 15, "own tag", nullptr, 1), 0);
    for (bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "TCP" : "UDP");
        auto r5 = ask(call("ALARMS", 10 * 384, FMT_STRUCT, "*", "AMSr5"), overTcp);
        ASSERT_EQ(r5.h.compCode, 0);
        // Room for ten records was offered, but the answer holds just the three present: 3 * 384 =
        // 1152 bytes.
        ASSERT_EQ(r5.data.size(), 1152u);
        // Devices in order: DEV0 (34), DEV1 (600), DEV2 (15).
        EXPECT_EQ(textAt(r5.data, 0, 32), "ALMSRV");
        EXPECT_EQ(textAt(r5.data, 32, 64), "DEV0");
        EXPECT_EQ(textAt(r5.data, 96, 64), "Hardware error");
        EXPECT_EQ(int32At(r5.data, 160), 34);
        EXPECT_EQ(textAt(r5.data, 184, 192), "crate 1");
        // Single bytes are read as unsigned, because char may be signed and a value above 127
        // would then compare as negative.
        EXPECT_EQ(static_cast<uint8_t>(r5.data[376]), FMT_CHAR - 512);
        EXPECT_EQ(static_cast<uint8_t>(r5.data[377]), 64);
        EXPECT_EQ(static_cast<uint8_t>(r5.data[378]), 8);
        EXPECT_EQ(static_cast<uint8_t>(r5.data[379]), kAlmNew);
        EXPECT_EQ(int16At(r5.data, 380), 5001);
        EXPECT_EQ(static_cast<uint8_t>(r5.data[382]), 8);
        const size_t second = 384;
        EXPECT_EQ(textAt(r5.data, second + 32, 64), "DEV1");
        EXPECT_EQ(textAt(r5.data, second + 96, 64), "tag of 600");
        EXPECT_EQ(int32At(r5.data, second + 160), 600);
        // An alarm's data starts at offset 184 of its record, so the two integers are found at 184
        // and 188 after the record's own start of 384.
        EXPECT_EQ(int32At(r5.data, second + 184), 7);
        EXPECT_EQ(int32At(r5.data, second + 188), -9);
        EXPECT_EQ(static_cast<uint8_t>(r5.data[second + 378]), 12);
        EXPECT_EQ(int16At(r5.data, second + 380), 42);
        EXPECT_GT(int32At(r5.data, second + 164), 0);
        EXPECT_EQ(int32At(r5.data, second + 164), int32At(r5.data, second + 172));
        EXPECT_EQ(textAt(r5.data, 2 * 384 + 96, 64), "own tag");

        // This form has a 32-byte tag field instead of 64 and a 64-byte data field at 152, so the
        // fields after the tag move. The data of the second record starts at 224 + 152 = 376.
        auto r4 = ask(call("ALARMS", 3 * 224, FMT_STRUCT, "*", "AMSr4"), overTcp);
        ASSERT_EQ(r4.h.compCode, 0);
        ASSERT_EQ(r4.data.size(), 672u);
        EXPECT_EQ(textAt(r4.data, 32, 64), "DEV0");
        EXPECT_EQ(textAt(r4.data, 96, 32), "Hardware error");
        EXPECT_EQ(int32At(r4.data, 128), 34);
        EXPECT_EQ(textAt(r4.data, 152, 64), "crate 1");
        EXPECT_EQ(static_cast<uint8_t>(r4.data[218]), 8);
        EXPECT_EQ(int16At(r4.data, 220), 5001);
        EXPECT_EQ(int32At(r4.data, 224 + 152), 7);

        auto r3 = ask(call("ALARMS", 4 * 72, FMT_STRUCT, "*", "AMS"), overTcp);
        ASSERT_EQ(r3.h.compCode, 0);
        ASSERT_EQ(r3.data.size(), 216u);
        EXPECT_EQ(textAt(r3.data, 0, 16), "ALMSRV");
        EXPECT_EQ(textAt(r3.data, 16, 16), "DEV0");
        EXPECT_EQ(textAt(r3.data, 32, 16), "Hardware error");
        EXPECT_EQ(int32At(r3.data, 48), 34);
        // The shortest form has room for six bytes of alarm data, so "crate 1" arrives without its
        // last character.
        EXPECT_EQ(textAt(r3.data, 60, 6), "crate ");
        EXPECT_EQ(static_cast<uint8_t>(r3.data[68]), 8);
        EXPECT_EQ(int16At(r3.data, 70), 5001);
    }
    // One device; a device the module has not.
    auto one = ask(call("ALARMS", 10 * 384, FMT_STRUCT, "DEV1", "AMSr5"));
    ASSERT_EQ(one.h.compCode, 0);
    EXPECT_EQ(one.data.size(), 384u);
    EXPECT_NE(ask(call("ALARMS", 384, FMT_STRUCT, "NODEV", "AMSr5")).h.compCode, 0);
    // No more records than the work area holds, however large the output.
    const int area = tmpWorkAreaSize.load();
    // Two records fit in the work area while three alarms exist and the output has room for ten,
    // so the work area is the limit that decides: 768 bytes come back.
    tmpWorkAreaSize.store(2 * static_cast<int>(sizeof(ALMSStruct)));
    auto two = ask(call("ALARMS", 10 * 384, FMT_STRUCT, "*", "AMSr5"));
    // Put back before any check, because a failed ASSERT would leave the test here and later tests
    // would run with the small area.
    tmpWorkAreaSize.store(area);
    ASSERT_EQ(two.h.compCode, 0);
    EXPECT_EQ(two.data.size(), 2u * 384u);
}

// Four alarms are present: 34, 15 and 21 on DEV0 and 600, with severity 12, on DEV1. Each case
// changes one thing about the request and gives the expected completion code and, if accepted, the
// size of the answer.
TEST_F(AlarmQueries, AlarmsRequestsAndRefusals)
{
    for (int code : {34, 15, 21}) ASSERT_EQ(SetAlarm("ALMEQM", 0, static_cast<uint32_t>(code), nullptr), 0);
    ADSStruct d = definition(600, 12);
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
    ASSERT_EQ(SetAlarm("ALMEQM", 1, 600, nullptr), 0);
    // The two severity limits, 12 and 9, both leave only alarm 600, hence 384 bytes. A device
    // given as "#2" leaves out the first two of the four records, so 768 bytes remain, whereas
    // "#1" starts at the first and returns all four.
    struct Case {
        const char* what;
        Call c;
        int code;
        size_t bytes;
    } cases[] = {
        {"other tag", call("ALARMS", 384, FMT_STRUCT, "*", "AMSr6"), 62, 0},
        {"INT32 output", call("ALARMS", 10, FMT_INT32, "*"), 2, 0},
        {"severity 12 and up", withInput(call("ALARMS", 10 * 384, FMT_STRUCT, "*", "AMSr5"), FMT_INT32,
                                         std::vector<int32_t>{0, 0x7FFFFFFF, 12}, "", false),
         0, 384},
        {"one INT32 value",
         withInput(call("ALARMS", 384, FMT_STRUCT, "*", "AMSr5"), FMT_INT32, std::vector<int32_t>{0}, "", false),
         23, 0},
        {"request block", withInput(call("ALARMS", 10 * 384, FMT_STRUCT, "*", "AMSr5"), FMT_STRUCT,
                                    std::vector<int32_t>{0, 0x7FFFFFFF, 9, 0}, "AMRB", false),
         0, 384},
        {"block of 12 bytes", withInput(call("ALARMS", 384, FMT_STRUCT, "*", "AMSr5"), FMT_STRUCT,
                                        std::vector<int32_t>{0, 0, 0}, "AMRB", false),
         23, 0},
        {"#2 skips two", call("ALARMS", 10 * 384, FMT_STRUCT, "#2", "AMSr5"), 0, 2 * 384},
        {"#1 skips none", call("ALARMS", 10 * 384, FMT_STRUCT, "#1", "AMSr5"), 0, 4 * 384},
        {"room for two", call("ALARMS", 2 * 384, FMT_STRUCT, "*", "AMSr5"), 0, 2 * 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = ask(c.c, true);
        EXPECT_EQ(b.h.compCode, c.code);
        // The size is compared only for accepted requests; for a refusal the completion code is
        // the whole result.
        if (c.code == 0) {
            EXPECT_EQ(b.data.size(), c.bytes);
        }
    }
}

TEST_F(AlarmQueries, CollapsedListAndCounts)
{
    // 150 alarms on three devices.
    for (int i = 0; i < 150; ++i) {
        ADSStruct d = definition(600 + i, 5);
        ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
        // The remainder spreads codes 600 to 749 evenly, 50 to each device, which is the count
        // expected for DEV1 below.
        ASSERT_EQ(SetAlarm("ALMEQM", i % 3, static_cast<uint32_t>(600 + i), nullptr), 0);
    }
    auto n = ask(call("NALARMS", 6, FMT_INT32, "DEV1"));
    ASSERT_EQ(n.h.compCode, 0);
    EXPECT_EQ(int32At(n.data, 0), 50);
    // The third value is 5, the severity that all these alarms share, so the check does not depend
    // on which of them it is taken from.
    EXPECT_EQ(int32At(n.data, 8), 5);
    EXPECT_EQ(int32At(n.data, 20), 150);   // definitions of the module
    auto all = ask(call("ALARMS", 200 * 384, FMT_STRUCT, "*", "AMSr5"), true);
    ASSERT_EQ(all.h.compCode, 0);
    ASSERT_EQ(all.data.size(), 384u);
    // Instead of 150 records there is a single one with code 115, whose data starts with the
    // number of alarms it stands for. The count asked for "*" below is 1 to match this list.
    EXPECT_EQ(int32At(all.data, 160), 115);
    EXPECT_EQ(int16At(all.data, 184), 150);
    auto one = ask(call("NALARMS", 1, FMT_INT32, "*"));
    ASSERT_EQ(one.h.compCode, 0);
    EXPECT_EQ(int32At(one.data, 0), 1);
    // Six values were accepted above, seven are refused: a longer request gets an error and not a
    // shortened or padded answer.
    EXPECT_EQ(ask(call("NALARMS", 7, FMT_INT32, "*")).h.compCode, 73);
    EXPECT_EQ(ask(call("NALARMS", 1, FMT_FLOAT, "*")).h.compCode, 2);
    // Without collapsing every alarm is listed.
    ASSERT_EQ(ask(withInput(call("ALMCOLLAPSE", 1, FMT_INT32), FMT_INT32, std::vector<int32_t>{0})).h.compCode, 0);
    // A collapse that is already pending is dropped by hand, so the next read depends only on the
    // window of 0 just written.
    gCollapsePending = 0;
    auto listed = ask(call("ALARMS", 200 * 384, FMT_STRUCT, "*", "AMSr5"), true);
    ASSERT_EQ(listed.h.compCode, 0);
    // 150 * 384 is 57600 bytes, less than the 76800 offered, so ask ends here through one of its
    // breaks and not because the output is full.
    EXPECT_EQ(listed.data.size(), 150u * 384);
}

// Calls made by withInput write and then read in one exchange, so an accepted value is checked in
// the same answer: 12 written to ALMOSCILLATION comes back as 12. Refused values are checked by
// completion code alone.
TEST_F(AlarmQueries, WindowsFlushAndTheirRefusals)
{
    struct Case {
        Call c;
        int code;
        int value;   // read back, -1 none
    } cases[] = {
        {withInput(call("ALMCOLLAPSE", 1, FMT_INT32), FMT_INT32, std::vector<int32_t>{3}), 37, -1},
        {withInput(call("ALMCOLLAPSE", 1, FMT_INT32), FMT_INT32, std::vector<int32_t>{0}), 0, 0},
        {withInput(call("ALMOSCILLATION", 1, FMT_INT32), FMT_INT32, std::vector<int32_t>{7}), 37, -1},
        {withInput(call("ALMOSCILLATION", 1, FMT_INT32), FMT_INT32, std::vector<int32_t>{12}), 0, 12},
        {call("ALMOSCILLATION", 2, FMT_INT32), 73, -1},
        {call("ALMCOLLAPSE", 1, FMT_CHAR), 2, -1},
        {call("NALMDEFS", 2, FMT_INT32), 73, -1},
        {call("NALMWATCH", 1, FMT_INT16), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c.property);
        auto b = ask(c.c);
        EXPECT_EQ(b.h.compCode, c.code);
        if (c.value >= 0) {
            // A 16-bit reply carries only two bytes, so reading it with int32At would run past the
            // end of the data.
            EXPECT_EQ(c.c.formatOut == FMT_INT16 ? int16At(b.data, 0) : int32At(b.data, 0), c.value);
        }
    }
    ASSERT_EQ(SetAlarm("ALMEQM", 0, 34, nullptr), 0);
    EXPECT_EQ(ask(call("ALARMSFLUSH", 0, FMT_NULL)).h.compCode, 73);   // a read
    Call flush = call("ALARMSFLUSH", 0, FMT_NULL);
    // A flush is a pure write and carries no data. The same call left as a read is refused just
    // above, so a client that merely browses properties cannot empty the alarm list.
    flush.access = 2;
    EXPECT_EQ(ask(flush).h.compCode, 0);
    EXPECT_EQ(server::getExportListItem("ALMEQM")->alarms.numAlarms, 0);
}

TEST_F(AlarmQueries, DefinitionsAndFilters)
{
    // With no definition in the table the read fails with 12 and does not return an empty list;
    // this has to be asked before the definitions are added.
    EXPECT_EQ(ask(call("ALMDEFS", 464, FMT_STRUCT, "DEV0", "ADSr5")).h.compCode, 12);
    for (int code : {600, 601}) {
        ADSStruct d = definition(code, 4);
        ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &d), 0);
    }
    EXPECT_EQ(ask(call("ALMDEFS", 250, FMT_STRUCT, "DEV0", "ADS")).h.compCode, 73);
    auto r4 = ask(call("ALMDEFS", 5 * 368, FMT_STRUCT, "DEV0", "ADSr4"));
    ASSERT_EQ(r4.h.compCode, 0);
    // Five records were offered and two definitions exist, so 736 bytes are returned. The three
    // tags ADSr4, ADS and ADSr5 select different record layouts of the same table.
    ASSERT_EQ(r4.data.size(), 2u * 368);
    // Newest first: 601, then 600.
    EXPECT_EQ(textAt(r4.data, 0, 32), "tag of 601");
    EXPECT_EQ(int32At(r4.data, 32), 601);
    EXPECT_EQ(int16At(r4.data, 40), 42);
    EXPECT_EQ(int16At(r4.data, 42), 4);
    EXPECT_EQ(textAt(r4.data, 48, 64), "text of 601");
    EXPECT_EQ(textAt(r4.data, 112, 64), "device text of 601");
    EXPECT_EQ(textAt(r4.data, 176, 64), "data text of 601");
    EXPECT_EQ(textAt(r4.data, 240, 128), "http://help/601");
    auto r3 = ask(call("ALMDEFS", 400, FMT_STRUCT, "DEV0", "ADS"));
    ASSERT_EQ(r3.h.compCode, 0);
    EXPECT_EQ(textAt(r3.data, 0, 16), "tag of 601");
    EXPECT_EQ(int32At(r3.data, 16), 601);
    EXPECT_EQ(textAt(r3.data, 36, 40), "text of 601");
    EXPECT_EQ(int16At(r3.data, 114), 42);
    EXPECT_EQ(int32At(r3.data, 196), 0);
    auto n = ask(call("NALMDEFS", 1, FMT_INT16));
    ASSERT_EQ(n.h.compCode, 0);
    EXPECT_EQ(int16At(n.data, 0), 2);

    // Writing a definition: checked, then stored over the one of its code.
    ADSStruct w = definition(600, 9);
    std::strcpy(w.almTag, "rewritten");
    std::vector<ADSStruct> one{w};
    Call write = withInput(call("ALMDEFS", 0, FMT_STRUCT, "DEV0", "ADSr5"), FMT_STRUCT, one, "ADSr5");
    // The call has no output, so the result of the write is checked through GetAlarmDefinition on
    // the stored table.
    EXPECT_EQ(ask(write).h.compCode, 0);
    ADSStruct back{};
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 600, &back), 0);
    EXPECT_STREQ(back.almTag, "rewritten");
    EXPECT_EQ(back.almSeverity, 9);
    struct Bad {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing. Each one spoils a
        // single field of a fresh, valid definition, so the code returned can only be due to that
        // field.
        void (*spoil)(ADSStruct&);
        int code;
    } bad[] = {
        {"control character", [](ADSStruct& a) { a.almText[3] = '\n'; }, 103},
        {"data format not allowed", [](ADSStruct& a) { a.almDataFormat = FMT_MDA - 512; }, 103},
        {"unknown code", [](ADSStruct& a) { a.almCode = 777; }, 12},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // Code 600 is already defined, so this record would be accepted if left as it is. With
        // code 777 the write fails with 12: writing changes existing definitions and does not add
        // new ones.
        ADSStruct x = definition(600, 9);
        b.spoil(x);
        std::vector<ADSStruct> v{x};
        EXPECT_EQ(ask(withInput(call("ALMDEFS", 0, FMT_STRUCT, "DEV0", "ADSr5"), FMT_STRUCT, v, "ADSr5")).h.compCode,
                  b.code);
    }
    // Mended as a file's row is: severity and data size within bounds.
    ADSStruct big = definition(600, 16);
    // Out of range values here are corrected and not refused, unlike the cases above: severity 16
    // is stored as 15 and a data length of 100 as 48.
    big.almDataLen = 100;
    std::vector<ADSStruct> bigOne{big};
    EXPECT_EQ(ask(withInput(call("ALMDEFS", 0, FMT_STRUCT, "DEV0", "ADSr5"), FMT_STRUCT, bigOne, "ADSr5")).h.compCode, 0);
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 600, &back), 0);
    EXPECT_EQ(back.almSeverity, 15);
    EXPECT_EQ(back.almDataLen, 48);
    std::vector<ADSStruct> two{w, w};
    // A write takes exactly one record; two valid ones in one call are refused with 23.
    EXPECT_EQ(ask(withInput(call("ALMDEFS", 0, FMT_STRUCT, "DEV0", "ADSr5"), FMT_STRUCT, two, "ADSr5")).h.compCode, 23);

    // Filters: one record per definition.
    auto f = ask(call("ALMFILTERS", 3 * 260, FMT_STRUCT, "DEV0", "Filt"));
    ASSERT_EQ(f.h.compCode, 0);
    ASSERT_EQ(f.data.size(), 520u);
    // A filter record is a 4-byte alarm code followed by 256 bytes of text, 260 in all, in the
    // same order as the definitions. A definition without a filter shows "NONE".
    EXPECT_EQ(int32At(f.data, 0), 601);
    EXPECT_EQ(textAt(f.data, 4, 256), "NONE");
    FilterStruct filter{};
    // FilterIdx carries the alarm code that the filter is meant for, and no definition has 999, so
    // the write is refused with 12.
    filter.FilterIdx = 999;
    std::vector<FilterStruct> fv{filter};
    EXPECT_EQ(ask(withInput(call("ALMFILTERS", 0, FMT_STRUCT, "DEV0", "Filt"), FMT_STRUCT, fv, "Filt")).h.compCode, 12);
    EXPECT_EQ(ask(call("ALMFILTERS", 260, FMT_STRUCT, "DEV0", "ADSr5")).h.compCode, 62);
}

TEST_F(AlarmQueries, WatchTableReadAndWritten)
{
    AWLQSStruct r{};
    std::strcpy(r.aws.eqm, "ALMEQM");
    std::strcpy(r.aws.dev, "DEV1");
    std::strcpy(r.aws.prp, "VALUE");
    // Wrong on purpose, as VALUE holds one float; the format is left at zero too. The stored entry
    // must take both from the registered property.
    r.aws.len = 50;
    r.aws.genSeverity = 7;
    // 3.5 has an exact float form, so it can be compared for equality after its way over the wire.
    r.aws.hiThreshold = 3.5f;
    std::strcpy(r.codes.tagHigh, "hot");
    std::vector<AWLQSStruct> one{r};
    EXPECT_EQ(ask(withInput(call("ALMWATCHTBL", 0, FMT_STRUCT, "DEV0", "AWSr5"), FMT_STRUCT, one, "AWSr5")).h.compCode,
              0);
    ASSERT_EQ(nAlmWatchList.load(), 1);
    // The property's own size and format.
    EXPECT_EQ(almWatchList->aws.len, 1);
    EXPECT_EQ(almWatchList->aws.fmt, FMT_FLOAT);
    // The same entry again is changed in place.
    one[0].aws.genSeverity = 9;
    EXPECT_EQ(ask(withInput(call("ALMWATCHTBL", 0, FMT_STRUCT, "DEV0", "AWSr5"), FMT_STRUCT, one, "AWSr5")).h.compCode,
              0);
    EXPECT_EQ(nAlmWatchList.load(), 1);
    EXPECT_EQ(almWatchList->aws.genSeverity, 9);
    EXPECT_EQ(almWatchList->aws.len, 1);
    // The entry is the called module's, whatever module the record names.
    for (const char* named : {"OTHERQ", "", "BAD\rEQM"}) {
        SCOPED_TRACE(named);
        std::vector<AWLQSStruct> other{one[0]};
        std::snprintf(other[0].aws.eqm, sizeof other[0].aws.eqm, "%s", named);
        other[0].aws.genSeverity = 8;
        EXPECT_EQ(
            ask(withInput(call("ALMWATCHTBL", 0, FMT_STRUCT, "DEV0", "AWSr5"), FMT_STRUCT, other, "AWSr5")).h.compCode,
            0);
        EXPECT_EQ(nAlmWatchList.load(), 1);
        EXPECT_STREQ(almWatchList->aws.eqm, "ALMEQM");
        EXPECT_EQ(almWatchList->aws.genSeverity, 8);
    }
    // Brings the entry back to severity 9, which is the value looked for in the AWSr4 record
    // further down.
    one[0].aws.genSeverity = 9;
    ASSERT_EQ(ask(withInput(call("ALMWATCHTBL", 0, FMT_STRUCT, "DEV0", "AWSr5"), FMT_STRUCT, one, "AWSr5")).h.compCode,
              0);
    struct Bad {
        const char* what;
        void (*spoil)(AWLQSStruct&);
        int code;
    } bad[] = {
        {"no such device", [](AWLQSStruct& a) { std::strcpy(a.aws.dev, "DEV9"); }, 35},
        {"control character", [](AWLQSStruct& a) { a.codes.tagLow[0] = '\r'; }, 103},
        {"no such property", [](AWLQSStruct& a) { std::strcpy(a.aws.prp, "NOPROP"); }, 36},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        AWLQSStruct x = r;
        b.spoil(x);
        std::vector<AWLQSStruct> v{x};
        const int code =
            ask(withInput(call("ALMWATCHTBL", 0, FMT_STRUCT, "DEV0", "AWSr5"), FMT_STRUCT, v, "AWSr5")).h.compCode;
        // For the missing property any error is accepted, while the other two cases must return
        // their exact code.
        if (b.code == 36) {
            EXPECT_NE(code, 0);
        } else {
            EXPECT_EQ(code, b.code);
        }
    }
    // Input that is not one whole record of its tag.
    std::vector<AWSStruct> twoOld{r.aws, r.aws};
    EXPECT_EQ(ask(withInput(call("ALMWATCHTBL", 0, FMT_STRUCT, "DEV0", "AWSr4"), FMT_STRUCT, twoOld, "AWSr4")).h.compCode,
              23);
    EXPECT_EQ(nAlmWatchList.load(), 1);

    AlarmWatchSettings s{};
    // This entry is added by a direct call and without tags of its own. The newest entry comes
    // first, so DEV2 is now at offset 0 of the answer and DEV1 at 208.
    ASSERT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV2", 1, FMT_FLOAT, 0, 5, 0, &s), 0);
    auto r4 = ask(call("ALMWATCHTBL", 5 * 208, FMT_STRUCT, "DEV0", "AWSr4"));
    ASSERT_EQ(r4.h.compCode, 0);
    ASSERT_EQ(r4.data.size(), 416u);
    EXPECT_EQ(textAt(r4.data, 0, 8), "ALMEQM");
    EXPECT_EQ(textAt(r4.data, 8, 64), "DEV2");
    EXPECT_EQ(textAt(r4.data, 208 + 8, 64), "DEV1");
    EXPECT_EQ(int32At(r4.data, 208 + 152), 9);
    float high = 0;
    std::memcpy(&high, r4.data.data() + 208 + 192, 4);
    EXPECT_EQ(high, 3.5f);
    auto r5 = ask(call("ALMWATCHTBL", 644, FMT_STRUCT, "DEV0", "AWSr5"));
    ASSERT_EQ(r5.h.compCode, 0);
    ASSERT_EQ(r5.data.size(), 644u);
    // There is room for one record only, so this is DEV2's. No tag was given for it, so the text
    // is made from the property name; DEV1's entry was written with "hot".
    EXPECT_EQ(textAt(r5.data, 260, 32), "VALUE too high");
    EXPECT_EQ(textAt(r5.data, 388, 256), "NONE");
    EXPECT_EQ(ask(call("ALMWATCHTBL", 644, FMT_STRUCT, "DEV0", "AWSr3")).h.compCode, 62);
    auto n = ask(call("NALMWATCH", 1, FMT_INT32));
    EXPECT_EQ(int32At(n.data, 0), 2);
}

} // namespace

namespace {

// A server of the test process whose watch table covers the three devices
// of ALMEQM through one CHANNEL entry, with a filter on the module's STATUS
// read through the server's own port.
class WatchFilterOverTheWire : public test::AlarmTest {
protected:
    void SetUp() override
    {
        AlarmTest::SetUp();
        alarms::setAlarmClock(nullptr);
        offset_ = test::freePortOffset();
        // The server enters itself in the name files, so a filter address such as
        // /ALMCTX/ALMSRV/DEV0[STATUS] leads back to this process over loopback.
        test::useNameFiles(dir(), "ALMSRV,ALMFEC,ALMEQM,ALMCTX\n",
                           "ALMFEC,127.0.0.1," + std::to_string(offset_) + "\n");
        stock::installStockServices();
        ASSERT_EQ(server::RegisterFecInformation("ALMFEC", "", "ALMCTX", "", "", "", "", offset_), 0);
        registerModule(3);
        // The tests wait for surveys to raise and clear alarms, so the interval is shortened from
        // the 1000 that TearDown puts back. It is process-wide and would otherwise carry over to
        // later tests.
        ASSERT_EQ(SetAlarmSurveyInterval(100), 0);
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(server::SystemInit(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(server::SystemStop(), 0);
        }
        test::dropNameFiles();
        SetAlarmSurveyInterval(1000);
        AlarmTest::TearDown();
    }
    // The descriptor of each device's alarm (-1: none), once pred holds
    // for all of them or the bound has passed.
    std::vector<int> descriptorsOnceAll(bool (*pred)(int))
    {
        std::vector<int> d;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
        do {
            // Starts each round afresh, so a device whose alarm is no longer listed goes back to
            // -1 and does not keep the value of an earlier answer.
            d.assign(3, -1);
            Call c = call("ALARMS", 10 * 384, FMT_STRUCT, "*", "AMSr5");
            const auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {c}), 1);
            const auto blocks = answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
            if (!blocks.empty() && blocks[0].h.compCode == 0)
                for (size_t at = 0; at + 384 <= blocks[0].data.size(); at += 384) {
                    const std::string device = textAt(blocks[0].data, at + 32, 64);
                    // Only DEV0 to DEV2 have a place in the vector. Records under other names,
                    // such as link alarms that carry the server's name, are passed over. If a
                    // device has several alarms, the last one listed counts.
                    if (device.size() == 4 && device.rfind("DEV", 0) == 0 && device[3] >= '0' && device[3] <= '2')
                        d[static_cast<size_t>(device[3] - '0')] = static_cast<uint8_t>(blocks[0].data[at + 379]);
                }
            if (std::all_of(d.begin(), d.end(), pred)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return d;
    }
    int offset_ = 0;
    bool started_ = false;
};

// A filter that stops holding, with no alternate severity, clears the
// entry's alarms on every device it covers.
TEST_F(WatchFilterOverTheWire, AFilterThatFailsClearsEveryDeviceOfTheEntry)
{
    values[0] = values[1] = values[2] = 20;
    AlarmWatchSettings s{};
    s.hiThreshold = s.hiwarnThreshold = 10;
    s.loThreshold = s.lowarnThreshold = -10;
    // The size of 3 with AT_CHANNEL makes this one entry watch DEV0, DEV1 and DEV2. All three
    // values are 20, above the limit of 10, so each device must raise its own alarm.
    ASSERT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV0", 3, FMT_FLOAT, AT_CHANNEL, 6, 0, &s), 0);
    const auto raised = descriptorsOnceAll([](int d) { return d >= 0 && (d & kAlmTerminated) == 0; });
    // If the wait ran out, a device without an alarm still shows -1, and the test stops here, as
    // there would be nothing to clear.
    ASSERT_TRUE(std::all_of(raised.begin(), raised.end(), [](int d) { return d >= 0; }));

    // Changed before the filter is applied, so the condition STATUS == 0 already fails when it is
    // first evaluated with the value 1. The readings stay at 20, which leaves the filter as the
    // only reason for the alarms to end.
    status = 1;
    ASSERT_EQ(ApplyAlarmWatchFilter("ALMEQM", "VALUE", "DEV0", "/ALMCTX/ALMSRV/DEV0[STATUS]==0"), 0);
    const auto cleared = descriptorsOnceAll([](int d) { return d >= 0 && (d & kAlmTerminated) != 0; });
    for (size_t i = 0; i < cleared.size(); ++i) EXPECT_TRUE(cleared[i] >= 0 && (cleared[i] & kAlmTerminated)) << "DEV" << i;
}

// Two watch entries given one filter text share one filter: a change of
// the first entry's filter leaves the second its own.
TEST_F(WatchFilterOverTheWire, AFilterSharedByTwoEntriesOutlivesOneEntrysChange)
{
    AlarmWatchSettings s{};
    s.hiThreshold = s.hiwarnThreshold = 10;
    s.loThreshold = s.lowarnThreshold = -10;
    ASSERT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV0", 1, FMT_FLOAT, 0, 6, 0, &s), 0);
    ASSERT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV1", 1, FMT_FLOAT, 0, 6, 0, &s), 0);
    const char* shared = "/ALMCTX/ALMSRV/DEV0[STATUS]==0";
    ASSERT_EQ(ApplyAlarmWatchFilter("ALMEQM", "VALUE", "DEV0", shared), 0);
    ASSERT_EQ(ApplyAlarmWatchFilter("ALMEQM", "VALUE", "DEV1", shared), 0);
    // The same text again takes nothing more.
    ASSERT_EQ(ApplyAlarmWatchFilter("ALMEQM", "VALUE", "DEV1", shared), 0);
    // Finds the watch entry of a device by walking the list, or gives null. The cast on the last
    // line is needed because both returns must have the same type for the lambda's return type to
    // be deduced.
    auto entry = [](const char* device) {
        for (AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next)
            if (std::strcmp(w->aws.dev, device) == 0) return w;
        return static_cast<AlmWatchEntry*>(nullptr);
    };
    ASSERT_NE(entry("DEV0"), nullptr);
    ASSERT_NE(entry("DEV1"), nullptr);
    // Kept to follow the shared filter through the changes below. DEV1's entry holds on to it
    // until the last call, so it may be read until then.
    FilterLink* f = entry("DEV1")->filter;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(entry("DEV0")->filter, f);

    // DEV0 moves to a filter with another text. The shared one must keep its comparison with "0";
    // changing it in place would silently alter DEV1's condition.
    ASSERT_EQ(ApplyAlarmWatchFilter("ALMEQM", "VALUE", "DEV0", "/ALMCTX/ALMSRV/DEV0[STATUS]>2"), 0);
    EXPECT_STREQ(f->devName, "/ALMCTX/ALMSRV/DEV0[STATUS]");
    ASSERT_NE(f->comparisons, nullptr);
    EXPECT_STREQ(f->comparisons->text, "0");
    // A null text takes the filter off the entry. DEV0's own filter had no other user and goes,
    // which leaves the shared one alone in the list.
    ASSERT_EQ(ApplyAlarmWatchFilter("ALMEQM", "VALUE", "DEV0", nullptr), 0);
    ASSERT_EQ(fltrLnkLst, f);
    EXPECT_EQ(f->next, nullptr);
    // One release is enough to empty the list, although DEV1 was given the same text twice. Had
    // the repeat counted as another use, the filter would still be listed here.
    ASSERT_EQ(ApplyAlarmWatchFilter("ALMEQM", "VALUE", "DEV1", nullptr), 0);
    EXPECT_EQ(fltrLnkLst, nullptr);
}

} // namespace

namespace {

// The demo server with a watch on its set point: a value above 100 raises
// "too high" on DEV1 at the next alarm survey.
class DemoServerAlarms : public test::DemoServerTest {
protected:
    // Writes the watch table the demo server works with: severity 10, alarm limits 100 and -1000,
    // warning limits 90 and -900. The temporary stream is closed at the end of the statement, so
    // the file is complete when the method returns.
    void prepareHome() override
    {
        std::ofstream(dir() + "/almwatch.csv")
            << "LOCAL_NAME,DEVICE_NAME,PROPERTY,SIZE,FORMAT,SEVERITY,HIGH,HIGHWARN,LOW,LOWWARN\n"
               "DEMEQM,DEV1,SETPOINT,1,double,10,100,90,-1000,-900\n";
    }
    // Sets the module to DEMEQM, as call() fills in ALMEQM, and asks over UDP only. Without an
    // answer it returns a Block without data.
    test::Block ask(Call c)
    {
        c.eqm = "DEMEQM";
        auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {c}), 1);
        auto blocks = answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
};

TEST_F(DemoServerAlarms, ASetPointAboveItsLimitRaisesAnAlarmThatNalarmsCounts)
{
    auto watches = ask(call("NALMWATCH", 1, FMT_INT32, "DEV1"));
    ASSERT_EQ(watches.h.compCode, 0);
    EXPECT_EQ(int32At(watches.data, 0), 1);
    // No alarm may be present before the set point is written, or the count of 1 waited for below
    // would prove nothing.
    EXPECT_EQ(int32At(ask(call("NALARMS", 1, FMT_INT32, "DEV1")).data, 0), 0);
    Call write = withInput(call("SETPOINT", 1, FMT_DOUBLE, "DEV1"), FMT_DOUBLE, std::vector<double>{150.0});
    ASSERT_EQ(ask(write).h.compCode, 0);
    int count = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    // The alarm appears at a later survey and not with the write itself, so the count is polled up
    // to a time limit. A lost or refused answer leaves count at 0 and is simply asked again.
    while (count == 0 && std::chrono::steady_clock::now() < end) {
        auto n = ask(call("NALARMS", 3, FMT_INT32, "DEV1"));
        // Three integers were asked for, 12 bytes; a shorter answer is not read.
        if (n.h.compCode == 0 && n.data.size() >= 12) count = int32At(n.data, 0);
        if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(count, 1);
    auto r = ask(call("ALARMS", 384, FMT_STRUCT, "DEV1", "AMSr5"));
    ASSERT_EQ(r.h.compCode, 0);
    ASSERT_EQ(r.data.size(), 384u);
    EXPECT_EQ(int32At(r.data, 160), 122);
    EXPECT_EQ(textAt(r.data, 96, 64), "SETPOINT SETPOINT too high");
    EXPECT_EQ(static_cast<uint8_t>(r.data[378]), 10);
    // The set point is written as a double, but the alarm record carries the reading as a float.
    // 150 is exact in both, so equality is a fair check.
    float reading = 0;
    std::memcpy(&reading, r.data.data() + 184, 4);
    EXPECT_EQ(reading, 150.0f);
}

} // namespace
