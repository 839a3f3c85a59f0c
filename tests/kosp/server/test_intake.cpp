#include <arpa/inet.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/scheduling.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

struct Sent {
    int port;
    std::vector<char> bytes;
};
std::vector<Sent> gSent;
std::vector<double> gWritten;
std::atomic<int> gCalls{0};
int gSeenDirty = 0;
int gSeenFill = 1;
int gSeenReturned = 8;
std::atomic<int> gLate{0};   // LATE answers "not ready" while set

int capture(PeerRecord* peer, const char* data, int length, int, int, int, int)
{
    gSent.push_back({ntohs(reinterpret_cast<const sockaddr_in*>(&peer->address)->sin_port),
                     std::vector<char>(data, data + length)});
    return 0;
}

// A transport that gathers a packet from parts: the parts as one message.
std::atomic<int> gGatheredParts{0};
int captureParts(PeerRecord* peer, const iovec* parts, int count, int, int, int, int)
{
    std::vector<char> bytes;
    for (int i = 0; i < count; ++i)
        bytes.insert(bytes.end(), static_cast<const char*>(parts[i].iov_base),
                     static_cast<const char*>(parts[i].iov_base) + parts[i].iov_len);
    gGatheredParts += count;
    gSent.push_back({ntohs(reinterpret_cast<const sockaddr_in*>(&peer->address)->sin_port), std::move(bytes)});
    return 0;
}

int demoEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    ++gCalls;
    const int dev = GetDeviceNumber("DEMEQM", device);
    if (std::strcmp(property, "COUNT") == 0) {
        if (dev == 2 && out->format == FMT_FLOAT) return 36; // dropped from wildcard answers
        if (out->format == FMT_FLOAT) static_cast<float*>(out->data)[0] = static_cast<float>(42 + dev);
        else static_cast<int32_t*>(out->data)[0] = 42 + dev;
        return 0;
    }
    if (std::strcmp(property, "CHAN") == 0) {
        // Channels from the device's own on, one per device.
        for (int i = 0; i < out->elementCount; ++i) static_cast<float*>(out->data)[i] = static_cast<float>(100 * (dev + i));
        return 0;
    }
    if (std::strcmp(property, "STAMP") == 0) {
        // The module stamps its data itself, just below a whole second.
        out->timeStamp = dev == 1 ? 1700000000.9999997 : 1700000000.25;
        static_cast<int32_t*>(out->data)[0] = dev;
        return 0;
    }
    if (std::strcmp(property, "WAVE") == 0) {
        for (int i = 0; i < out->elementCount; ++i) static_cast<float*>(out->data)[i] = static_cast<float>(i);
        return 0;
    }
    if (std::strcmp(property, "BIG") == 0) {
        for (int i = 0; i < out->elementCount; ++i) static_cast<double*>(out->data)[i] = i;
        return 0;
    }
    if (std::strcmp(property, "SEEN") == 0) {
        // Whether the output held anything but zeros up to the caller's
        // size; then it is filled, and may come back shorter.
        const auto* bytes = static_cast<const unsigned char*>(out->data);
        const int n = out->elementCount * GetFormatSize(out->format);
        if (std::any_of(bytes, bytes + n, [](unsigned char b) { return b != 0; })) ++gSeenDirty;
        std::memset(out->data, gSeenFill, static_cast<size_t>(n));
        out->elementCount = gSeenReturned;
        return 0;
    }
    if (std::strcmp(property, "LATE") == 0) {
        if (gLate.load() != 0) return 29;
        static_cast<int32_t*>(out->data)[0] = 1;
        return 0;
    }
    if (std::strcmp(property, "SETTING") == 0) {
        static double value = 0;
        if ((access & ACC_WRITE) && in->elementCount > 0) {
            gWritten.assign(static_cast<double*>(in->data), static_cast<double*>(in->data) + in->elementCount);
            value = gWritten[0];
        }
        if (out->elementCount > 0) static_cast<double*>(out->data)[0] = value;
        return 0;
    }
    return 36;
}

class IntakeTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        gSent.clear();
        gWritten.clear();
        gCalls = 0;
        gGatheredParts = 0;
        gSeenDirty = 0;
        gSeenFill = 1;
        gSeenReturned = 8;
        gLate = 0;
        ASSERT_EQ(RegisterEquipmentModule("DEMO", "DEMEQM", 4, demoEqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 4; ++i) RegisterDeviceName("DEMEQM", ("DEV" + std::to_string(i)).c_str(), i);
        RegisterProperty("DEMEQM", "COUNT", 1, FMT_INT32, ACC_READ, "counter");
        RegisterProperty("DEMEQM", "WAVE", 1024, FMT_FLOAT, ACC_READ, "waveform");
        RegisterProperty("DEMEQM", "STAMP", 1, FMT_INT32, ACC_READ, "stamped by the module");
        RegisterProperty("DEMEQM", "BIG", 10000, FMT_DOUBLE, ACC_READ, "big");
        RegisterProperty("DEMEQM", "SEEN", 8, FMT_INT32, ACC_READ, "what the handler finds in its output");
        DTYPE out{};
        out.elementCount = 1;
        out.format = FMT_DOUBLE;
        DTYPE in{};
        in.elementCount = 1000;
        in.format = FMT_DOUBLE;
        RegisterPropertyInformation("DEMEQM", "SETTING", &out, &in, ACC_READ | ACC_WRITE, 0, 0, "setting", -1, nullptr);
        DTYPE none{};
        none.format = FMT_NULL;
        DTYPE texts{};
        texts.elementCount = 40;
        texts.format = FMT_STRING;
        RegisterPropertyInformation("DEMEQM", "NOTES", &none, &texts, ACC_WRITE, 0, 0, "notes", -1, nullptr);
        installServerKernel();
        ASSERT_EQ(initKospResources(), 0);
        initEquipmentModule(getExportListItem("DEMEQM"));
        hooks::sendIpData.install(capture);
    }
    void TearDown() override
    {
        hooks::sendIpData.install(nullptr);
        hooks::sendIpDataParts.install(nullptr);
        ServerTest::TearDown();
    }

    int send(const std::vector<char>& packet, int port = 5000, int transport = TK_UDP)
    {
        sockaddr_in peer = test::loopbackPeer(port);
        return serverReceivePacket(reinterpret_cast<sockaddr*>(&peer), 3, transport, packet.data(),
                                   static_cast<int>(packet.size()));
    }
    void schedule() { doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr); }
    // The debug output written while steps run at the given debug level.
    template <typename F>
    std::string debugOutputOf(int level, F steps)
    {
        FILE* debugFile = std::fopen(path("debug.txt").c_str(), "w+");
        EXPECT_NE(debugFile, nullptr);
        if (debugFile == nullptr) return {};
        kosp::detail::setDebugFile(debugFile);
        kospDebug = level;
        steps();
        kospDebug = 0;
        kosp::detail::setDebugFile(nullptr);
        std::fclose(debugFile);
        return test::readFile(path("debug.txt"));
    }
    void startSlowRead();
    // A data-change subscription from port, made and served once. The
    // client needs no acknowledgement: one that must acknowledge would be
    // served at the contract's pace instead (the acknowledgement tests).
    Call subscribe(const char* property, int size, int format, int port)
    {
        SetSystemRequireAcknowledgments(0);
        Call d;
        d.property = property;
        d.sizeOut = size;
        d.formatOut = format;
        d.mode = XF_DATACHANGE;
        d.interval = 100;
        EXPECT_EQ(send(test::requestPacket(7, {d}), port), 0);
        schedule();
        return d;
    }
};

Call read(const char* property, int size, int format)
{
    Call c;
    c.property = property;
    c.sizeOut = size;
    c.formatOut = format;
    return c;
}

// A write of one INT32 to a device "D" of module eqm, read back.
Call writeInt32(const char* eqm, const char* property, int32_t value)
{
    Call w = read(property, 1, FMT_INT32);
    w.eqm = eqm;
    w.device = std::string("D");
    w.access = ACC_READ | ACC_WRITE;
    w.sizeIn = 1;
    w.formatIn = FMT_INT32;
    w.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + sizeof value);
    return w;
}

// The descriptor of one INT32, as a property registers its data.
DTYPE oneInt32()
{
    DTYPE d{};
    d.elementCount = 1;
    d.format = FMT_INT32;
    return d;
}

TEST_F(IntakeTest, SingleReadIsAnsweredBeforeTheIntakeReturns)
{
    ASSERT_EQ(send(test::requestPacket(7, {read("COUNT", 1, FMT_INT32)})), 0);
    ASSERT_EQ(gSent.size(), 1u);
    const auto& p = gSent[0].bytes;
    ASSERT_EQ(p.size(), 32u + 56u + 4u);
    RspHdrStruct r;
    std::memcpy(&r, p.data(), sizeof r);
    EXPECT_EQ(r.kospProtocol, 7);
    EXPECT_EQ(r.totalSizeBytes, 92u);
    EXPECT_EQ(r.numberSegments, 1);
    auto blocks = test::parseResponse7(p);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].h.compCode, 0);
    EXPECT_EQ(blocks[0].h.subId, 1);
    EXPECT_EQ(blocks[0].h.starttime, 1000);
    EXPECT_EQ(blocks[0].h.dataFormat, FMT_INT32 - 512);
    EXPECT_EQ(blocks[0].h.sizeElements, 1);
    int32_t v;
    std::memcpy(&v, blocks[0].data.data(), 4);
    EXPECT_EQ(v, 42);
    // The single contract stays, expired, for the next identical call.
    EXPECT_EQ(ContractList[0]->state, CS_EXPIRED);
    EXPECT_EQ(nconsumers.load(), 0);
    Call again = read("COUNT", 1, FMT_INT32);
    again.device = "dev2";
    ASSERT_EQ(send(test::requestPacket(7, {again})), 0);
    ASSERT_EQ(gSent.size(), 2u);
    std::memcpy(&v, test::parseResponse7(gSent[1].bytes)[0].data.data(), 4);
    EXPECT_EQ(v, 44);
}

TEST_F(IntakeTest, AModulesOwnDataTimeIsSentToTheMicrosecond)
{
    const struct {
        const char* device;
        int32_t seconds;
        int32_t micros;
    } cases[] = {{"DEV0", 1700000000, 250000}, {"DEV1", 1700000001, 0}};   // rounding carries into the second
    for (const auto& t : cases) {
        Call c = read("STAMP", 1, FMT_INT32);
        c.device = t.device;
        gSent.clear();
        ASSERT_EQ(send(test::requestPacket(7, {c})), 0);
        ASSERT_EQ(gSent.size(), 1u);
        const auto blocks = test::parseResponse7(gSent[0].bytes);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].h.tv_sec, t.seconds) << t.device;
        EXPECT_EQ(blocks[0].h.tv_usec, t.micros) << t.device;
    }
}

TEST_F(IntakeTest, ErrorAnswersCarryTheirTextsAtEveryLevel)
{
    struct Case {
        int level;
        size_t bytes;
    } cases[] = {{5, 2 + 24 + 32}, {6, 2 + 44 + 192}, {7, 32 + 56 + 192}};
    for (const Case& c : cases) {
        gSent.clear();
        send(test::requestPacket(c.level, {read("NOSUCH", 1, FMT_INT32)}), 6000 + c.level);
        ASSERT_EQ(gSent.size(), 1u) << c.level;
        EXPECT_EQ(gSent[0].bytes.size(), c.bytes) << c.level;
        const char* text = gSent[0].bytes.data() + c.bytes - (c.level == 5 ? 32 : 192);
        EXPECT_STREQ(text, "illegal property") << c.level;
        int16_t code;
        std::memcpy(&code, gSent[0].bytes.data() + (c.level == 7 ? 32 : 2) + (c.level == 7 ? 6 : 4), 2);
        EXPECT_EQ(code, 36) << c.level;
    }
    // A refused new contract leaves nothing behind, and its client goes.
    EXPECT_EQ(nconsumers.load(), 0);
    for (int i = 0; i < ncontracts.load(); ++i) EXPECT_EQ(ContractList[i]->state, CS_AVAILABLE);
}

// A write of one value to SETTING that reads the setting back.
Call settingWrite(double value)
{
    Call w;
    w.property = "SETTING";
    w.access = ACC_READ | ACC_WRITE;
    w.sizeIn = 1;
    w.formatIn = FMT_DOUBLE;
    w.sizeOut = 1;
    w.formatOut = FMT_DOUBLE;
    w.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + 8);
    return w;
}

TEST_F(IntakeTest, WriteThenReadBack)
{
    ASSERT_EQ(send(test::requestPacket(7, {settingWrite(3.25)})), 0);
    ASSERT_EQ(gWritten.size(), 1u);
    EXPECT_EQ(gWritten[0], 3.25);
    gSent.clear();
    ASSERT_EQ(send(test::requestPacket(7, {read("SETTING", 1, FMT_DOUBLE)})), 0);
    ASSERT_EQ(gSent.size(), 1u);
    double back;
    std::memcpy(&back, test::parseResponse7(gSent[0].bytes)[0].data.data(), 8);
    EXPECT_EQ(back, 3.25);
}

// A write's result is kept a while after it was answered, for a caller
// that repeats the request because the answer was lost. That caller gets
// it again without a second write; a repeated request from anyone else was
// never written and is written now.
TEST_F(IntakeTest, ARetriedWriteGetsTheKeptResultOnlyFromItsOwnCaller)
{
    Call w = settingWrite(7.5);
    w.id = 11;
    w.startTime = 4000;
    Call retried = w;
    retried.mode = XF_SINGLE | 0x800;
    auto answerCode = [&](int port) {
        for (const Sent& p : gSent)
            if (p.port == port) return static_cast<int>(test::parseResponse7(p.bytes)[0].h.compCode);
        return -1;
    };

    ASSERT_EQ(send(test::requestPacket(7, {w}), 5001), 0);
    ASSERT_EQ(gCalls.load(), 1);
    ASSERT_EQ(answerCode(5001), 0);
    ASSERT_EQ(ContractList[0]->state, CS_EXPIRED);

    struct Case {
        const char* what;
        int port;
        int id;
        int startTime;
        int writes;   // handler calls for the repeated request
    } cases[] = {
        {"the caller it answered", 5001, 11, 4000, 0},
        {"another client", 5002, 11, 4000, 1},
        {"another request of its caller", 5001, 12, 4000, 1},
        {"a request its caller began afresh", 5001, 11, 4001, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case finds the write answered for the first caller alone.
        ASSERT_EQ(send(test::requestPacket(7, {w}), 5001), 0);
        gSent.clear();
        const int before = gCalls.load();
        Call r = retried;
        r.id = k.id;
        r.startTime = k.startTime;
        ASSERT_EQ(send(test::requestPacket(7, {r}), k.port), 0);
        schedule();
        EXPECT_EQ(gCalls.load() - before, k.writes);
        EXPECT_EQ(answerCode(k.port), 0);
        EXPECT_EQ(gWritten, std::vector<double>{7.5});
    }
}

TEST_F(IntakeTest, WritesAreLoggedWithPeerTextsMadeHarmless)
{
    SetRunAsServer();
    SetPutCommandsInFeclog(1);
    Call w = read("SETTING", 0, 767);
    w.access = ACC_WRITE;
    w.sizeIn = 2;
    w.formatIn = FMT_DOUBLE;
    const double values[2] = {1.5, -2};
    w.input.assign(reinterpret_cast<const char*>(values), reinterpret_cast<const char*>(values) + 16);
    ASSERT_EQ(send(test::requestPacket(7, {w}, "EV\nIL\rX")), 0);
    std::string log = test::readFile(path("commands.log"));
    EXPECT_NE(log.find("called by EV?IL?X from 127.0.0.1:5000; input: 1.5 -2"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    // A text list: its first 32 texts.
    Call notes = read("NOTES", 0, 767);
    notes.access = ACC_WRITE;
    notes.formatIn = FMT_STRING;
    notes.tagIn = "34";
    std::string logged;
    for (int i = 0; i < 34; ++i) {
        std::string text = "t";
        text += std::to_string(i);
        notes.input.insert(notes.input.end(), text.begin(), text.end());
        notes.input.push_back(0);
        if (i < 32) logged += (i ? " " : "") + text;
    }
    notes.sizeIn = static_cast<int>(notes.input.size());
    send(test::requestPacket(7, {notes}));
    log = test::readFile(path("commands.log"));
    EXPECT_NE(log.find("[NOTES] called by TESTER from 127.0.0.1:5000; input: " + logged + "\n"), std::string::npos)
        << log;

    // commands.log has its own switch: the one of fec.log's COMMAND lines
    // (LOGCOMMANDS, FEC_LOG_COMMANDS) leaves it.
    struct Case {
        int cmdlog, feclog;
        double value;
        long added;
    } cases[] = {{1, 0, 2.5, 1}, {0, 1, 3.5, 0}};
    for (const Case& k : cases) {
        const std::string before = test::readFile(path("commands.log"));
        server::SetPutCommandsInCmdlog(k.cmdlog);
        SetPutCommandsInFeclog(k.feclog);
        Call again = w;
        const double v[2] = {k.value, 0};
        again.input.assign(reinterpret_cast<const char*>(v), reinterpret_cast<const char*>(v) + 16);
        ASSERT_EQ(send(test::requestPacket(7, {again}, "OPERATOR")), 0);
        const std::string now = test::readFile(path("commands.log"));
        EXPECT_EQ(std::count(now.begin(), now.end(), '\n') - std::count(before.begin(), before.end(), '\n'), k.added)
            << k.cmdlog << k.feclog;
    }
    server::SetPutCommandsInCmdlog(1);
    SetPutCommandsInFeclog(1);
}

TEST_F(IntakeTest, TwoContractsShareOnePacket)
{
    Call a = read("WAVE", 50, FMT_FLOAT);
    Call b = read("WAVE", 50, FMT_FLOAT);
    b.device = "DEV1";
    b.id = 2;
    ASSERT_EQ(send(test::requestPacket(7, {a, b})), 0);
    EXPECT_TRUE(gSent.empty()); // two calls wait for the scheduler
    schedule();
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].bytes.size(), 544u);
    auto blocks = test::parseResponse7(gSent[0].bytes);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].data.size(), 200u);
}

// The MTU the server is given is the one its replies are built for, and
// the one its send path holds them to.
TEST_F(IntakeTest, LargeResultTravelsInNumberedBlocks)
{
    SetPacketMTU(1024 + 56 + 32);
    ASSERT_EQ(send(test::requestPacket(7, {read("WAVE", 1000, FMT_FLOAT)})), 0);
    ASSERT_EQ(gSent.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        auto blocks = test::parseResponse7(gSent[static_cast<size_t>(i)].bytes);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].h.numBlks, 4);
        EXPECT_EQ(blocks[0].h.blkNum, i + 1);
        EXPECT_EQ(blocks[0].data.size(), i < 3 ? 1024u : 928u);
    }
    float last;
    std::memcpy(&last, test::parseResponse7(gSent[3].bytes)[0].data.data() + 924, 4);
    EXPECT_EQ(last, 999.0f);
}

// A module that writes its own format whatever the caller asked for (WAVE
// writes floats) stays inside the contract's buffer: 6 elements of CHAR
// get room for 6 floats, and only the 6 bytes asked for travel.
TEST_F(IntakeTest, AModuleWritingItsOwnFormatStaysInsideTheBuffer)
{
    ASSERT_EQ(send(test::requestPacket(7, {read("WAVE", 6, FMT_CHAR)})), 0);
    ASSERT_EQ(gSent.size(), 1u);
    const auto blocks = test::parseResponse7(gSent[0].bytes);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].h.compCode, 0);
    EXPECT_EQ(blocks[0].data.size(), 6u);
}

// A caller's count beyond the property's own size (one INT32) costs the
// contract no more than the bytes asked for: no room for that count in the
// property's format.
TEST_F(IntakeTest, AHugeCountAllocatesNoMoreThanTheBytesAskedFor)
{
    ASSERT_EQ(send(test::requestPacket(7, {read("COUNT", INT_MAX, FMT_CHAR)})), 0);
    ASSERT_FALSE(gSent.empty());
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.compCode & 0xfff, 0);
    const ContractListEntry* c = ContractList[0];
    ASSERT_NE(c->dataBuffer, nullptr);
    EXPECT_EQ(c->outputSize, GetWorkAreaSize());
    EXPECT_LE(std::abs(c->workBuffer - c->dataBuffer), c->outputSize + 15);
}

// The handler finds its output zero up to the caller's size at every call:
// on a fresh contract, after its result traded places with the delivered
// one, after a shorter result was copied, and after an unchanged result
// stayed in the working buffer.
TEST_F(IntakeTest, AHandlerFindsItsOutputZeroAtEveryCall)
{
    subscribe("SEEN", 8, FMT_INT32, 5100);
    ContractListEntry* c = ContractList[0];
    const struct {
        int fill;
        int returned;
    } calls[] = {{2, 8}, {3, 8}, {3, 8}, {4, 5}, {4, 5}, {5, 8}};
    for (const auto& k : calls) {
        gSeenFill = k.fill;
        gSeenReturned = k.returned;
        c->lastCall = timeval{};
        schedule();
    }
    EXPECT_EQ(gCalls.load(), 7);
    EXPECT_EQ(gSeenDirty, 0);
}

// Outputs sized in the step's order: a format without elements is 2, an
// MDA whose tag names no format has no bytes (14), and an adjustable output
// of 0 records is a call without output.
TEST_F(IntakeTest, OutputsWithoutBytesAreRefusedOrEmpty)
{
    struct Case {
        Call call;
        int code;
    };
    for (const Case& c : std::vector<Case>{{test::call("WAVE", 4, 512 + 100), 2},
                                           {test::call("WAVE", 4, FMT_MDA, "DEV0", "NOSUCH"), 14},
                                           {test::call("WAVE", 4, FMT_STRING, "DEV0", "0"), 0}}) {
        gSent.clear();
        ASSERT_EQ(send(test::requestPacket(7, {c.call})), 0);
        ASSERT_EQ(gSent.size(), 1u) << c.call.formatOut;
        const auto blocks = test::parseResponse7(gSent[0].bytes);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].h.compCode & 0xfff, c.code) << c.call.formatOut;
        if (c.code == 0) {
            EXPECT_TRUE(blocks[0].data.empty());
        }
    }
}

TEST_F(IntakeTest, OversizedOutputShrinksToOneTransportUnit)
{
    ASSERT_EQ(send(test::requestPacket(7, {read("BIG", 10000, FMT_DOUBLE)})), 0);
    ASSERT_FALSE(gSent.empty());
    auto blocks = test::parseResponse7(gSent[0].bytes);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].h.dataSize, 8191);
    size_t bytes = 0;
    for (const auto& s : gSent) bytes += test::parseResponse7(s.bytes)[0].data.size();
    EXPECT_EQ(bytes, 8191u * 8u);
}

// Sent directly (no send thread), a connection client takes consecutive
// packets in one send while they fit the server's work area; the next send
// carries the rest. A transport that gathers gets the blocks' data from the
// contract, not copied: the same bytes.
TEST_F(IntakeTest, ConnectionClientsTakeTheirBlocksInFewSends)
{
    SetRunTransportInSeparateThread(0);
    for (const bool gathered : {false, true}) {
        SCOPED_TRACE(gathered ? "gathered" : "one buffer");
        gSent.clear();
        if (gathered) hooks::sendIpDataParts.install(captureParts);
        ASSERT_EQ(send(test::requestPacket(7, {read("BIG", 8191, FMT_DOUBLE)}), 5000, TK_TCP), 0);
        ASSERT_EQ(gSent.size(), 2u);
        // Four full blocks go out gathered, each header and its data apart; the
        // short last block is copied.
        EXPECT_EQ(gGatheredParts.load(), gathered ? 2 * 4 : 0);
        std::vector<char> values;
        int expected = 1;
        for (const Sent& s : gSent) {
            EXPECT_LE(static_cast<int>(s.bytes.size()), srvWorkAreaSize);
            for (size_t at = 0; at < s.bytes.size();) {
                RspHdrStruct r;
                ASSERT_GE(s.bytes.size() - at, sizeof r);
                std::memcpy(&r, s.bytes.data() + at, sizeof r);
                ASSERT_LE(at + r.totalSizeBytes, s.bytes.size());
                const auto first = s.bytes.begin() + static_cast<long>(at);
                const std::vector<char> packet(first, first + static_cast<long>(r.totalSizeBytes));
                auto blocks = test::parseResponse7(packet);
                ASSERT_EQ(blocks.size(), 1u);
                EXPECT_EQ(blocks[0].h.blkNum, expected++);
                values.insert(values.end(), blocks[0].data.begin(), blocks[0].data.end());
                at += r.totalSizeBytes;
            }
        }
        EXPECT_EQ(expected, 6); // five blocks of at most 16 kB
        ASSERT_EQ(values.size(), 8191u * 8);
        for (int i = 0; i < 8191; i += 1000) {
            double v;
            std::memcpy(&v, values.data() + 8 * i, 8);
            EXPECT_EQ(v, i);
        }
        double last;
        std::memcpy(&last, values.data() + 8190 * 8, 8);
        EXPECT_EQ(last, 8190.0);
    }
}

// A contract removed while its blocks wait in a packet leaves their data
// behind in the packet.
TEST_F(IntakeTest, AContractRemovedBeforeItsPacketLeavesHasItsDataCopied)
{
    SetRunTransportInSeparateThread(0);
    hooks::sendIpDataParts.install(captureParts);
    gRetardSingleContractRemoval = 0;
    ASSERT_EQ(send(test::requestPacket(7, {read("BIG", 8000, FMT_DOUBLE)}), 5000, TK_TCP), 0);
    EXPECT_EQ(ContractList[0]->state, CS_AVAILABLE);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gGatheredParts.load(), 0);
    std::vector<char> values;
    for (size_t at = 0; at < gSent[0].bytes.size();) {
        RspHdrStruct r;
        std::memcpy(&r, gSent[0].bytes.data() + at, sizeof r);
        ASSERT_LE(at + r.totalSizeBytes, gSent[0].bytes.size());
        const auto first = gSent[0].bytes.begin() + static_cast<long>(at);
        const std::vector<char> packet(first, first + static_cast<long>(r.totalSizeBytes));
        for (const auto& b : test::parseResponse7(packet))
            values.insert(values.end(), b.data.begin(), b.data.end());
        at += r.totalSizeBytes;
    }
    ASSERT_EQ(values.size(), 8000u * 8);
    for (int i = 0; i < 8000; i += 999) {
        double v;
        std::memcpy(&v, values.data() + 8 * i, 8);
        EXPECT_EQ(v, i);
    }
}

TEST_F(IntakeTest, SubscriptionsShareAContractAndCancelEndsThem)
{
    Call t = read("COUNT", 1, FMT_INT32);
    t.mode = XF_TIMER;
    t.interval = 120;
    ASSERT_EQ(send(test::requestPacket(7, {t}), 5001), 0);
    ASSERT_EQ(send(test::requestPacket(7, {t}), 5002), 0);
    EXPECT_EQ(ncontracts.load(), 1);
    EXPECT_EQ(ContractList[0]->nconsumers, 2);
    EXPECT_EQ(ContractList[0]->interval, 100);
    schedule();
    ASSERT_EQ(gSent.size(), 2u);
    auto first = test::parseResponse7(gSent[0].bytes);
    EXPECT_EQ(first[0].h.counter, 60 * 10); // 1000 / 100 renewals a minute
    Call cancel = t;
    cancel.mode = XF_CANCEL;
    ASSERT_EQ(send(test::requestPacket(7, {cancel}), 5001), 0);
    gSent.clear();
    schedule();
    EXPECT_EQ(ContractList[0]->nconsumers, 1);
    // A cancel for a call without contract creates nothing and is not answered.
    gSent.clear();
    Call stray = read("WAVE", 4, FMT_FLOAT);
    stray.mode = XF_CANCEL;
    ASSERT_EQ(send(test::requestPacket(7, {stray}), 5003), 0);
    EXPECT_TRUE(gSent.empty());
    int active = 0;
    for (int i = 0; i < ncontracts.load(); ++i) active += ContractList[i]->state == CS_ACTIVE;
    EXPECT_EQ(active, 1);
}

// A contract left without clients whose last call answers "not ready" is
// not called again and again inside one pass: the next pass calls it again,
// and once it answers, it goes.
TEST_F(IntakeTest, AClientlessLastCallNotReadyIsMadeAgainOnTheNextPass)
{
    RegisterProperty("DEMEQM", "LATE", 1, FMT_INT32, ACC_READ, "answers late when asked to");
    Call t = read("LATE", 1, FMT_INT32);
    t.mode = XF_TIMER;
    t.interval = 100;
    ASSERT_EQ(send(test::requestPacket(7, {t}), 5001), 0);
    schedule();
    auto late = [] {
        for (int i = 0; i < ncontracts.load(); ++i)
            if (ContractList[i] != nullptr && ContractList[i]->state == CS_ACTIVE &&
                std::strcmp(ContractList[i]->c.property, "LATE") == 0)
                return i;
        return -1;
    };
    const int i = late();
    ASSERT_GE(i, 0);
    ASSERT_EQ(removeClientFromContract(ContractList[i]->consumers, i), 0);
    ContractList[i]->c.access |= kAccSingleDelivery;
    gLate = 1;
    const int before = gCalls.load();
    schedule();
    EXPECT_EQ(gCalls.load(), before + 1);
    EXPECT_EQ(late(), i);
    gLate = 0;
    schedule();
    EXPECT_EQ(gCalls.load(), before + 2);
    EXPECT_EQ(late(), -1);
}

// A subscriber that asks again while its renewals run down is noted as
// reconnecting, a repeated request as retrying: in the message table and
// the counters, with a delivery run to follow.
TEST_F(IntakeTest, ReconnectsAndRetriesAreNoted)
{
    ClearMsgTable();
    Call t = read("COUNT", 1, FMT_INT32);
    t.mode = XF_TIMER;
    t.interval = 100;
    ASSERT_EQ(send(test::requestPacket(7, {t}), 5300), 0);
    schedule();
    ASSERT_EQ(gSent.size(), 1u);
    ContractConsumer* k = ContractList[0]->consumers;
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->renewal, 599);
    ASSERT_EQ(StaleData.load(), 0);
    const int reconnects = gClientReconnects.load();
    ASSERT_EQ(send(test::requestPacket(7, {t}), 5300), 0);
    EXPECT_EQ(k->reconnects, 1);
    EXPECT_EQ(gClientReconnects.load(), reconnects + 1);
    EXPECT_GT(StaleData.load(), 0);
    const int retries = gClientRetries.load();
    Call again = t;
    again.mode |= kModeRepeated;
    ASSERT_EQ(send(test::requestPacket(7, {again}), 5300), 0);
    EXPECT_EQ(gClientRetries.load(), retries + 1);
    EXPECT_EQ(k->retryMark, 1);
    char list[4096] = {};
    ASSERT_EQ(GetMessageList(list, sizeof list), 0);
    const std::string messages = list;
    EXPECT_NE(messages.find("reconnecting to (DEMEQM)/DEV0[COUNT] from TESTER (+599)"), std::string::npos) << messages;
    EXPECT_NE(messages.find("retrying (DEMEQM)/DEV0[COUNT] by TESTER"), std::string::npos) << messages;
}

// A NETWORK request over a connection makes the group's client all the
// same: it is served by datagrams from the server's UDP socket, never over
// the caller's connection.
TEST_F(IntakeTest, TheNetworkClientOfAConnectionCallerSendsDatagrams)
{
    Call t = read("COUNT", 1, FMT_INT32);
    t.mode = XF_TIMER | XF_NETWORK;
    t.interval = 100;
    ASSERT_EQ(send(test::requestPacket(7, {t}), 5400, TK_TCP), 0);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.compCode, 119);
    ClnTblEntry* net = getNetworkClientFromList();
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->peer.transport, gAfInet.load() == AF_INET6 ? TK_UDP6 : TK_UDP);
    EXPECT_EQ(net->peer.socket, udpSrvSck.load());
    EXPECT_EQ(std::string(net->appType, 7), "NETWORK");
    EXPECT_EQ(net->pid, -1);
}

// A caller the full client table has no room for is told so, block by
// block; a client whose port is reported unreachable makes room.
TEST_F(IntakeTest, AFullClientTableAnswersNewCallersAndMakesRoomForAVanishedOne)
{
    Call t = read("COUNT", 1, FMT_INT32);
    t.mode = XF_TIMER;
    const int capacity = GetClientListCapacity();
    for (int i = 0; i < capacity; ++i) ASSERT_EQ(send(test::requestPacket(7, {t}), 6000 + i), 0);
    ASSERT_EQ(nconsumers.load(), capacity);
    gSent.clear();

    // Every block but a cancel is answered with 77; the packet holds no
    // client record afterwards.
    Call single = read("COUNT", 1, FMT_INT32);
    single.id = 11;
    Call cancel = t;
    cancel.mode = XF_CANCEL;
    cancel.id = 12;
    Call timer = read("WAVE", 4, FMT_FLOAT);
    timer.mode = XF_TIMER;
    timer.id = 13;
    EXPECT_EQ(send(test::requestPacket(7, {single, cancel, timer}), 7000), cc::resources_exhausted);
    std::vector<int> answered;
    for (const Sent& sent : gSent) {
        ASSERT_EQ(sent.port, 7000);
        for (const test::Block& b : test::parseResponse7(sent.bytes)) {
            answered.push_back(b.h.subId);
            EXPECT_EQ(b.h.compCode, cc::resources_exhausted);
            EXPECT_STREQ(b.data.data(), ("client table full (capacity " + std::to_string(capacity) + ")").c_str());
        }
    }
    EXPECT_EQ(answered, (std::vector<int>{11, 13}));
    EXPECT_EQ(nconsumers.load(), capacity);
    // The server's own service stays silent.
    gSent.clear();
    Call service = read("SRVSTATS", 16, FMT_INT32);
    service.eqm = "_SRV__";
    send(test::requestPacket(7, {service}), 7001);
    EXPECT_TRUE(gSent.empty());

    // A vanished UDP client leaves the table and its contract; a client at
    // that address over another transport is no UDP client's.
    sockaddr_storage gone{};
    const sockaddr_in at = test::loopbackPeer(6000);
    std::memcpy(&gone, &at, sizeof at);
    ClnTbl[0]->peer.transport = TK_TCP;
    hooks::peerNoLongerListens(&gone);
    EXPECT_EQ(nconsumers.load(), capacity);
    ClnTbl[0]->peer.transport = TK_UDP;
    hooks::peerNoLongerListens(&gone);
    EXPECT_EQ(nconsumers.load(), capacity - 1);
    EXPECT_EQ(ContractList[0]->nconsumers, capacity - 1);
    gSent.clear();
    EXPECT_EQ(send(test::requestPacket(7, {single}), 7000), 0);
    ASSERT_FALSE(gSent.empty());
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.compCode, 0);
}

TEST_F(IntakeTest, IntervalsAreCheckedAndRounded)
{
    Call t = read("COUNT", 1, FMT_INT32);
    t.mode = XF_TIMER;
    t.interval = 10;
    send(test::requestPacket(7, {t}));
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.compCode, 146);
    struct {
        int asked, got;
    } rounding[] = {{120, 100}, {240, 200}, {800, 1000}, {2500, 2000}};
    for (auto r : rounding) EXPECT_EQ(makeValidPollingInterval(r.asked, XF_TIMER), r.got);
    EXPECT_EQ(makeValidPollingInterval(10, XF_SINGLE), 10);
    EXPECT_EQ(findpoll(1000, 300), 100);
    EXPECT_EQ(findpoll(1000, 350), 50);
    EXPECT_EQ(findpoll(1000, 330), 330);
    EXPECT_EQ(findpoll(15, 500), 500);
    EXPECT_EQ(findpoll(1000, 10), 1000);
}

// A write of count doubles to SETTING, split into parts of 1000 bytes.
Call splitSettingWrite(int count)
{
    Call w;
    w.property = "SETTING";
    w.access = ACC_WRITE;
    w.sizeIn = count;
    w.formatIn = FMT_DOUBLE;
    w.mtu = 1000;
    w.input.assign(static_cast<size_t>(count) * 8, 0);
    return w;
}

TEST_F(IntakeTest, SplitInputIsAssembledInAnyOrderOnce)
{
    Call w = splitSettingWrite(1000);
    std::vector<double> values(1000);
    for (int i = 0; i < 1000; ++i) values[static_cast<size_t>(i)] = i * 0.5;
    w.input.assign(reinterpret_cast<const char*>(values.data()), reinterpret_cast<const char*>(values.data()) + 8000);
    auto parts = test::splitRequest(7, w);
    ASSERT_EQ(parts.size(), 8u);
    std::reverse(parts.begin(), parts.end());
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        send(parts[i]);
        if (i == 2) send(parts[i]); // a datagram twice does not complete the input
    }
    EXPECT_EQ(gCalls.load(), 0);
    send(parts.back());
    ASSERT_EQ(gWritten.size(), 1000u);
    EXPECT_EQ(gWritten[999], 499.5);
    EXPECT_EQ(gWritten[0], 0.0);
}

// A long datagram whose rest never comes is dropped once its first part is
// more than 5 s older than the pass; one that the pass's own intake
// completes is served first, since the pass cleans up after its intake.
TEST_F(IntakeTest, StrandedLongDatagramsAreDroppedAfterFiveSeconds)
{
    gettimeofday(&thisCycleTime, nullptr);
    const auto stranded = test::splitRequest(7, splitSettingWrite(200));
    ASSERT_EQ(stranded.size(), 2u);
    send(stranded[0]);
    EXPECT_EQ(nBusyContractProgress.load(), 1);
    thisCycleTime.tv_sec += 5;
    CleanupStrandedDatagrams();
    EXPECT_EQ(nBusyContractProgress.load(), 1);
    thisCycleTime.tv_sec += 1;
    CleanupStrandedDatagrams();
    EXPECT_EQ(nBusyContractProgress.load(), 0);
    // Its rest alone completes nothing.
    send(stranded[1]);
    EXPECT_EQ(gCalls.load(), 0);
    EXPECT_TRUE(gWritten.empty());
    thisCycleTime.tv_sec += 6;
    CleanupStrandedDatagrams();

    // First part in one pass, the rest in the intake of a pass 6 s later.
    const auto late = test::splitRequest(7, splitSettingWrite(300));
    send(late[0]);
    thisCycleTime.tv_sec += 6;
    for (size_t i = 1; i < late.size(); ++i) send(late[i]);
    CleanupStrandedDatagrams();
    EXPECT_EQ(gWritten.size(), 300u);
    EXPECT_EQ(nBusyContractProgress.load(), 0);
}

TEST_F(IntakeTest, TheDebugOutputFollowsContractsAndLongDatagrams)
{
    const std::string out = debugOutputOf(4, [&] {
        // A new contract, answered and expired, then asked for again.
        ASSERT_EQ(send(test::requestPacket(7, {read("COUNT", 1, FMT_INT32)})), 0);
        ASSERT_EQ(send(test::requestPacket(7, {read("COUNT", 1, FMT_INT32)})), 0);
        // A refusal answered at once.
        send(test::requestPacket(7, {read("NOPE", 1, FMT_INT32)}));
        // A write in two datagrams.
        for (const auto& part : test::splitRequest(7, splitSettingWrite(200))) send(part);
    });
    for (const char* line : {"TESTER -> (DEMEQM)/DEV0[COUNT] 1000 msec (1 of 1)[SINGLE]",
                             "contract [0] (DEMEQM)/DEV0[COUNT] created", "re-activating contract",
                             "[0] (DEMEQM)/DEV0[COUNT] <0> 60 bytes 1 elems (blk 1 of 1) to TESTER @ ",
                             "new long datagram 0: (1) sub id 7 1608 bytes",
                             "in-coming long datagram 0: (2 blocks) complete", "discarding long datagram 0",
                             "MSG: (DEMEQM)/DEV0[NOPE] -> ",
                             // The values of the calls, at level 4.
                             "(DEMEQM)/DEV0[COUNT] 1 entries returned\n", "(DEMEQM)/DEV0[SETTING] 200 entries received\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(IntakeTest, MalformedPacketsAreRefusedWithoutReadingPastThem)
{
    auto good = test::requestPacket(7, {read("COUNT", 1, FMT_INT32)});
    // Truncated anywhere: never an answer from bytes that did not arrive.
    for (size_t n = 1; n < good.size(); n += 7) {
        std::vector<char> cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_NE(send(cut), 0) << n;
    }
    // Negative sizes, a zero mtu for a split input, a block longer than its packet.
    auto patch = [&](size_t offset, int32_t value) {
        auto p = good;
        std::memcpy(p.data() + 48 + offset, &value, 4);
        return p;
    };
    gSent.clear();
    send(patch(172, -5));  // sizeOut
    send(patch(168, -1));  // sizeIn
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.compCode, 30);
    gSent.clear();
    EXPECT_EQ(send(patch(0, 100000)), 30); // msgsize beyond the packet
    EXPECT_TRUE(gSent.empty());
    EXPECT_EQ(ncontracts.load() == 0 || ContractList[0]->state != CS_ACTIVE, true);
}

TEST_F(IntakeTest, AHeaderOfTotalSizeZeroIsRefusedAndCallsNothing)
{
    auto packet = test::requestPacket(7, {read("COUNT", 1, FMT_INT32)});
    const uint32_t zero = 0;
    std::memcpy(packet.data(), &zero, sizeof zero);
    EXPECT_EQ(send(packet), 37);
    EXPECT_EQ(gCalls.load(), 0);
    EXPECT_EQ(ncontracts.load() == 0 || ContractList[0]->state != CS_ACTIVE, true);
}

TEST_F(IntakeTest, AFlushSilencesTheServerForFiveSeconds)
{
    ASSERT_EQ(send(test::requestPacket(7, {read("COUNT", 1, FMT_INT32)})), 0);
    gSent.clear();
    flushContractTable();
    EXPECT_EQ(send(test::requestPacket(7, {read("COUNT", 1, FMT_INT32)})), 29);
    EXPECT_TRUE(gSent.empty());
    EXPECT_EQ(ncontracts.load(), 0);
}

TEST_F(IntakeTest, ContractIdsWrapAndSkipIdsInUse)
{
    ASSERT_EQ(send(test::requestPacket(7, {read("COUNT", 1, FMT_INT32)})), 0);
    const int used = ContractList[0]->id; // expired, not available: still in use
    bool wrapped = false, reused = false;
    int previous = getNextFreeContractID();
    for (int i = 0; i < 70000; ++i) {
        const int id = getNextFreeContractID();
        wrapped = wrapped || (previous == 65535 && id == 0) || (previous == 65535 && id == 1 && used == 0);
        reused = reused || id == used;
        previous = id;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_FALSE(reused);
    // Ids in use in falling order: one walk of the table would stop on the
    // id of the first; the id found is free of both.
    ASSERT_EQ(send(test::requestPacket(7, {read("STAMP", 1, FMT_INT32)})), 0);
    ASSERT_GE(ncontracts.load(), 2);
    const int base = getNextFreeContractID();
    ContractList[0]->id = static_cast<uint16_t>(base + 2);
    ContractList[1]->id = static_cast<uint16_t>(base + 1);
    EXPECT_EQ(getNextFreeContractID(), base + 3);
}

TEST_F(IntakeTest, DataChangeDeliversOnlyNewData)
{
    const Call d = subscribe("SETTING", 1, FMT_DOUBLE, 5100);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.counter, 600);
    ContractListEntry* c = ContractList[0];
    auto due = [&] { c->lastCall = timeval{}; };
    // Unchanged data: nothing goes out.
    gSent.clear();
    due();
    schedule();
    EXPECT_TRUE(gSent.empty());
    // A write by another client changes the value: one delivery of it.
    Call w = read("SETTING", 0, 767);
    w.access = ACC_WRITE;
    w.sizeIn = 1;
    w.formatIn = FMT_DOUBLE;
    const double value = -8.5;
    w.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + 8);
    ASSERT_EQ(send(test::requestPacket(7, {w}), 5101), 0);
    gSent.clear();
    due();
    schedule();
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].port, 5100);
    double got;
    std::memcpy(&got, test::parseResponse7(gSent[0].bytes)[0].data.data(), 8);
    EXPECT_EQ(got, -8.5);
    // The delivered and the working buffer trade places: each new value is
    // still compared with the last one delivered.
    for (const double next : {-8.5, 3.25, 3.25, 7.0}) {
        std::memcpy(w.input.data(), &next, 8);
        ASSERT_EQ(send(test::requestPacket(7, {w}), 5101), 0);
        const bool changed = next != got;
        gSent.clear();
        due();
        schedule();
        ASSERT_EQ(gSent.size(), changed ? 1u : 0u) << next;
        if (!changed) continue;
        std::memcpy(&got, test::parseResponse7(gSent[0].bytes)[0].data.data(), 8);
        EXPECT_EQ(got, next);
    }
    // Renewal: the same request again restores the counter.
    ASSERT_EQ(send(test::requestPacket(7, {d}), 5100), 0);
    for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) EXPECT_EQ(k->renewal, 600);
}

// A subscriber joining a running contract gets the kept result at once, in
// the size the module returned, as the first subscriber got it.
TEST_F(IntakeTest, AJoiningSubscriberGetsTheKeptResultInItsReturnedSize)
{
    gSeenReturned = 3;
    subscribe("SEEN", 8, FMT_INT32, 5200);
    ASSERT_EQ(gSent.size(), 1u);
    const auto first = test::parseResponse7(gSent[0].bytes);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].h.sizeElements, 3);
    EXPECT_EQ(first[0].data.size(), 12u);
    gSent.clear();
    subscribe("SEEN", 8, FMT_INT32, 5201);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].port, 5201);
    const auto joined = test::parseResponse7(gSent[0].bytes);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].h.sizeElements, 3);
    EXPECT_EQ(joined[0].h.msgSize, 56 + 12);
    EXPECT_EQ(joined[0].data, first[0].data);
}

TEST_F(IntakeTest, AContiguousRunOfChannelsIsReadByOneCall)
{
    DTYPE channels{};
    channels.elementCount = 4;
    channels.format = FMT_FLOAT;
    ASSERT_GE(RegisterPropertyInformation("DEMEQM", "CHAN", &channels, nullptr, ACC_READ, AT_CHANNEL, 0, "channels", -1,
                                          nullptr),
              0);
    // The channel of each device, whether one call or one per device read it.
    auto check = [](const test::Block& b, const std::vector<std::string>& names) {
        ASSERT_EQ(b.h.compCode & 0xfff, 0);
        ASSERT_EQ(b.h.sizeElements, static_cast<int>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            const char* e = b.data.data() + i * 24;
            EXPECT_STREQ(e, names[i].c_str());
            float f;
            std::memcpy(&f, e + 16, 4);
            EXPECT_EQ(f, static_cast<float>(100 * std::stoi(names[i].substr(names[i].size() - 1))));
        }
    };
    struct Case {
        const char* pattern;
        int format;
        int calls;
    };
    for (const Case& k : {Case{"*", FMT_NAME16FLTINT, 1}, Case{"DEV*", FMT_NAME16FLTINT, 1}, Case{"*", FMT_FLOAT, 1}}) {
        gSent.clear();
        gCalls = 0;
        Call all = read("CHAN", 4, k.format);
        all.device = k.pattern;
        ASSERT_EQ(send(test::requestPacket(7, {all})), 0);
        ASSERT_EQ(gSent.size(), 1u);
        EXPECT_EQ(gCalls.load(), k.calls) << k.pattern;
        auto blocks = test::parseResponse7(gSent[0].bytes);
        if (k.format == FMT_FLOAT) {
            ASSERT_EQ(blocks[0].data.size(), 16u);
            float v[4];
            std::memcpy(v, blocks[0].data.data(), 16);
            EXPECT_EQ(v[3], 300.0f);
        } else {
            check(blocks[0], {"DEV0", "DEV1", "DEV2", "DEV3"});
        }
    }
    // A device in between that does not match breaks the run: one call per
    // matching device.
    ASSERT_EQ(RegisterDeviceName("DEMEQM", "SPARE1", 1), 0);
    gSent.clear();
    gCalls = 0;
    Call broken = read("CHAN", 4, FMT_NAME16FLTINT);
    broken.device = "DEV*";
    ASSERT_EQ(send(test::requestPacket(7, {broken})), 0);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gCalls.load(), 3);
    check(test::parseResponse7(gSent[0].bytes)[0], {"DEV0", "DEV2", "DEV3"});
}

TEST_F(IntakeTest, WildcardDeviceCallsGatherEveryDevice)
{
    Call all = read("COUNT", 4, FMT_INT32);
    all.device = "*";
    ASSERT_EQ(send(test::requestPacket(7, {all})), 0);
    ASSERT_EQ(gSent.size(), 1u);
    auto blocks = test::parseResponse7(gSent[0].bytes);
    ASSERT_EQ(blocks[0].h.compCode & 0xfff, 0);
    ASSERT_EQ(blocks[0].data.size(), 16u);
    int32_t v[4];
    std::memcpy(v, blocks[0].data.data(), 16);
    EXPECT_EQ(v[0], 42);
    EXPECT_EQ(v[3], 45);

    gSent.clear();
    Call named = read("COUNT", 8, FMT_NAME16FLTINT);
    named.device = "DEV*";
    ASSERT_EQ(send(test::requestPacket(7, {named})), 0);
    ASSERT_EQ(gSent.size(), 1u);
    blocks = test::parseResponse7(gSent[0].bytes);
    EXPECT_EQ(blocks[0].h.sizeElements, 3); // DEV2 answered 36 and is left out
    ASSERT_EQ(blocks[0].data.size(), 3u * 24u);
    const char* e = blocks[0].data.data() + 2 * 24;
    EXPECT_STREQ(e, "DEV3");
    float f;
    std::memcpy(&f, e + 16, 4);
    EXPECT_EQ(f, 45.0f);

    // A write to a wildcard device is refused.
    gSent.clear();
    Call write = read("SETTING", 0, 767);
    write.device = "*";
    write.access = ACC_WRITE;
    write.sizeIn = 1;
    write.formatIn = FMT_DOUBLE;
    write.input.assign(8, 0);
    send(test::requestPacket(7, {write}));
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.compCode, 72);
}

std::atomic<bool> gRelease{false};

// Waits for done() with the generous bound of every wait here.
template <typename F>
bool waitFor(F done)
{
    for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A module of one device "D" whose handler runs the calls of this test.
void registerTestModule(const char* exportName, const char* module, EqmFunction handler)
{
    ASSERT_EQ(RegisterEquipmentModule(exportName, module, 1, handler, nullptr, nullptr, 0, nullptr), 0);
    initEquipmentModule(getExportListItem(module));
    RegisterDeviceName(module, "D", 0);
}
std::atomic<int> gSlowCalls{0};
int slowEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    ++gSlowCalls;
    while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static_cast<int32_t*>(out->data)[0] = 7;
    return 0;
}

// A read of SLOEQM, a module whose one property runs on its own thread and
// holds on until the test releases it.
void IntakeTest::startSlowRead()
{
    registerTestModule("SLOW", "SLOEQM", slowEqm);
    RegisterProperty("SLOEQM", "VALUE", 1, FMT_INT32, ACC_READ, "");
    GetPropertyListStruct("SLOEQM", "VALUE", nullptr)->separateThread = 1;
    Call c = read("VALUE", 1, FMT_INT32);
    c.eqm = "SLOEQM";
    c.device = std::string("D");
    ASSERT_EQ(send(test::requestPacket(7, {c})), 0);
}

TEST_F(IntakeTest, AContractOnItsOwnThreadKeepsItsSlotUntilTheThreadEnds)
{
    gRelease = false;
    startSlowRead();
    EXPECT_TRUE(gSent.empty()); // the call runs on its own thread
    const int index = ncontracts.load() - 1;
    EXPECT_EQ(removeContractTableEntry(index), 97);
    EXPECT_EQ(ContractList[index]->state, CS_ACTIVE);
    gRelease = true;
    for (int i = 0; i < 5000 && ContractList[index]->lastCode.load() == 29; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    schedule();
    ASSERT_EQ(gSent.size(), 1u);
    int32_t v;
    std::memcpy(&v, test::parseResponse7(gSent[0].bytes)[0].data.data(), 4);
    EXPECT_EQ(v, 7);
    for (int i = 0; i < 5000 && kosp::detail::runtimeThreadsAlive() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}


// A handler on its own thread asks who it serves again and again while the
// server cycle attaches and drops clients of its contract: it sees the
// callers as they were when its call began, never a dropped one.
std::atomic<int> gLooks{0};
int callerWatcher(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    std::vector<std::string> first;
    bool same = true;
    while (!gRelease.load()) {
        CallerInfoEntry records[kMaxCallerInfo];
        int count = kMaxCallerInfo;
        if (GetCallerInformation("WATEQM", records, &count) != 0) return 20;
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.emplace_back(records[i].userName, strnlen(records[i].userName, 16));
        if (first.empty()) first = names;
        same = same && names == first;
        ++gLooks;
    }
    static_cast<int32_t*>(out->data)[0] = same ? 1 : 0;
    return 0;
}

TEST_F(IntakeTest, AHandlerOnItsOwnThreadReadsItsCallersWhileTheyComeAndGo)
{
    gRelease = false;
    gLooks = 0;
    registerTestModule("WATCH", "WATEQM", callerWatcher);
    RegisterProperty("WATEQM", "CALLERS", 1, FMT_INT32, ACC_READ, "");
    ASSERT_EQ(SetCallPropertyInSeparateThread("WATEQM", "CALLERS", 1), 0);
    Call t = read("CALLERS", 1, FMT_INT32);
    t.eqm = "WATEQM";
    t.device = "D";
    t.mode = XF_TIMER;
    t.interval = 1000;
    ASSERT_EQ(send(test::requestPacket(7, {t}, "KEEPER"), 5001), 0);
    schedule(); // the call begins on its own thread
    ContractListEntry* c = ContractList[ncontracts.load() - 1];
    // The handler looks already while the guests come and go.
    ASSERT_TRUE(waitFor([] { return gLooks.load() > 0; }));
    // Guests watch for changes (answered at once with what the contract
    // has) and cancel.
    Call guest = t;
    guest.mode = XF_DATACHANGE;
    Call cancel = t;
    cancel.mode = XF_CANCEL;
    for (int round = 0; round < 400; ++round) {
        const int port = 6000 + round % 50;
        const std::string user = "GUEST" + std::to_string(round);
        ASSERT_EQ(send(test::requestPacket(7, {guest}, user.c_str()), port), 0);
        ASSERT_EQ(send(test::requestPacket(7, {cancel}, user.c_str()), port), 0);
        schedule(); // the cancelled client leaves its contract and the table
    }
    EXPECT_EQ(c->nconsumers, 1);
    gRelease = true;
    ASSERT_TRUE(waitFor([&] { return c->lastCode.load() != 29; }));
    gSent.clear();
    ASSERT_TRUE(waitFor([&] {
        schedule();
        return !gSent.empty();
    }));
    int32_t same = -1;
    std::memcpy(&same, test::parseResponse7(gSent[0].bytes)[0].data.data(), 4);
    EXPECT_EQ(same, 1);
    EXPECT_GT(gLooks.load(), 0);
    ASSERT_TRUE(waitFor([] { return kosp::detail::runtimeThreadsAlive() == 0; }));
}

// A write on its own thread that finds its module busy with another write
// is not ready; a new thread makes it again at a later pass, and its caller
// gets the answer once the module is free.
std::atomic<int> gHolding{0};
std::atomic<int> gApplied{0};
int busyWriter(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    if (std::strcmp(property, "HOLD") == 0) {
        gHolding = 1;
        while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    ++gApplied;
    static_cast<int32_t*>(out->data)[0] = 9;
    return 0;
}

// A device name longer than its 64 characters ends in '&' and goes on in
// the block's extended data: it is part of the call, in every datagram of
// a split input, and a call without it is another call.
std::string gLongDevice;
std::vector<double> gLongInput;
int longNameEqm(const char* device, const char*, DTYPE* out, DTYPE* in, short, void*)
{
    gLongDevice = device;
    if (in->elementCount > 0 && in->data != nullptr) {
        const auto* v = static_cast<const double*>(in->data);
        gLongInput.assign(v, v + in->elementCount);
    }
    if (out->elementCount > 0) static_cast<int32_t*>(out->data)[0] = static_cast<int32_t>(std::strlen(device));
    return 0;
}

TEST_F(IntakeTest, ALongDeviceNameGoesOnInTheExtendedData)
{
    registerTestModule("LONG", "LNGEQM", longNameEqm);
    DTYPE out = oneInt32();
    DTYPE in{};
    in.elementCount = 1000;
    in.format = FMT_DOUBLE;
    RegisterPropertyInformation("LNGEQM", "NAME", &out, &in, ACC_READ | ACC_WRITE, 0, 0, "", -1, nullptr);
    const std::string head = std::string(63, 'L') + "&";
    Call withRest = read("NAME", 1, FMT_INT32);
    withRest.eqm = "LNGEQM";
    withRest.device = head;
    withRest.ext = "TAIL";
    Call without = withRest;
    without.ext.clear();
    ASSERT_EQ(send(test::requestPacket(7, {withRest}), 5001), 0);
    ASSERT_EQ(send(test::requestPacket(7, {without}), 5002), 0);
    ASSERT_EQ(gSent.size(), 2u);
    int32_t length[2] = {};
    for (int i = 0; i < 2; ++i) std::memcpy(&length[i], test::parseResponse7(gSent[i].bytes)[0].data.data(), 4);
    EXPECT_EQ(length[0], 67);
    EXPECT_EQ(length[1], 64);   // the '&' stays: nothing goes on
    EXPECT_EQ(ncontracts.load(), 2);
    // A split write: only its first datagram brings the rest of the name,
    // ahead of less input; the datagram that completes the input, whichever
    // it is, names the device whole.
    Call w = withRest;
    w.access = ACC_WRITE;
    w.sizeOut = 0;
    w.formatOut = 767;
    w.sizeIn = 200;
    w.formatIn = FMT_DOUBLE;
    w.mtu = 1000;
    // Input beyond the mtu, and input the mtu would hold but for the rest.
    for (const auto& [count, reversed, lastPart] : {std::tuple{200, false, 604}, std::tuple{200, true, 604},
                                                   std::tuple{125, false, 4}}) {
        SCOPED_TRACE(testing::Message() << count << " " << reversed);
        std::vector<double> values(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) values[static_cast<size_t>(i)] = i + 0.25;
        w.sizeIn = count;
        w.input.assign(reinterpret_cast<const char*>(values.data()),
                       reinterpret_cast<const char*>(values.data()) + count * 8);
        auto parts = test::splitRequest(7, w);
        ASSERT_EQ(parts.size(), 2u);
        // announces the 4 bytes of the rest, carries only its input
        ASSERT_EQ(parts[1].size(), 48u + 212u + static_cast<size_t>(lastPart));
        if (reversed) std::reverse(parts.begin(), parts.end());
        gLongDevice.clear();
        gLongInput.clear();
        for (const auto& part : parts) ASSERT_EQ(send(part, 5003), 0);
        EXPECT_EQ(gLongDevice, std::string(63, 'L') + "TAIL");
        EXPECT_EQ(gLongInput, values);
        ++w.startTime;
    }
}

// A write on its own thread is "not ready" once it is launched: the commands
// log tells when it completed, after how many looks, and nothing before.
TEST_F(IntakeTest, AWriteOnItsOwnThreadIsLoggedWhenItCompletes)
{
    SetRunAsServer();
    SetVerboseCommandsInCmdLog(1);
    gRelease = true;
    gApplied = 0;
    registerTestModule("THRW", "THREQM", busyWriter);
    DTYPE out = oneInt32();
    DTYPE in = oneInt32();
    RegisterPropertyInformation("THREQM", "APPLY", &out, &in, ACC_READ | ACC_WRITE, 0, 0, "", -1, nullptr);
    ASSERT_EQ(SetCallPropertyInSeparateThread("THREQM", "APPLY", 1), 0);
    ASSERT_EQ(send(test::requestPacket(7, {writeInt32("THREQM", "APPLY", 3)}), 5001), 0);
    ContractListEntry* c = ContractList[ncontracts.load() - 1];
    ASSERT_TRUE(waitFor([&] { return c->lastCode.load() != 29; }));
    schedule();
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(test::parseResponse7(gSent[0].bytes)[0].h.compCode & 0xfff, 0);
    EXPECT_EQ(gApplied.load(), 1);
    const std::string log = test::readFile(path("commands.log"));
    EXPECT_NE(log.find("(THREQM)/D[APPLY] has completed and returned success after checking 1 times"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("has been called"), std::string::npos) << log;
    ASSERT_TRUE(waitFor([] { return kosp::detail::runtimeThreadsAlive() == 0; }));
}

TEST_F(IntakeTest, AWriteOnItsOwnThreadThatFindsItsModuleBusyIsMadeAgain)
{
    gRelease = false;
    gHolding = 0;
    gApplied = 0;
    registerTestModule("BUSY", "BSYEQM", busyWriter);
    DTYPE out = oneInt32();
    DTYPE in = oneInt32();
    for (const char* p : {"HOLD", "APPLY"}) {
        RegisterPropertyInformation("BSYEQM", p, &out, &in, ACC_READ | ACC_WRITE, 0, 0, "", -1, nullptr);
        ASSERT_EQ(SetCallPropertyInSeparateThread("BSYEQM", p, 1), 0);
    }
    RegisterProperty("BSYEQM", "LOOK", 1, FMT_INT32, ACC_READ, "read while the module may be busy");
    ASSERT_EQ(send(test::requestPacket(7, {writeInt32("BSYEQM", "HOLD", 0)}), 5001), 0);
    ASSERT_TRUE(waitFor([] { return gHolding.load() == 1; }));
    ASSERT_EQ(send(test::requestPacket(7, {writeInt32("BSYEQM", "APPLY", 0)}), 5002), 0);
    // Its thread found the module busy and ended.
    ASSERT_TRUE(waitFor([] { return kosp::detail::runtimeThreadsAlive() == 1; }));
    // A read waits as well: it would see values the write has half made.
    Call look = read("LOOK", 1, FMT_INT32);
    look.eqm = "BSYEQM";
    look.device = "D";
    ASSERT_EQ(send(test::requestPacket(7, {look}), 5003), 0);
    schedule();
    EXPECT_EQ(gApplied.load(), 0);
    EXPECT_TRUE(gSent.empty());
    gRelease = true;
    std::map<int, test::Block> answers;   // port -> answer
    ASSERT_TRUE(waitFor([&] {
        schedule();
        for (const Sent& p : gSent) answers[p.port] = test::parseResponse7(p.bytes)[0];
        return answers.count(5002) + answers.count(5003) == 2;
    }));
    EXPECT_EQ(answers[5002].h.compCode, 0);
    EXPECT_EQ(answers[5003].h.compCode, 0);
    ASSERT_EQ(answers[5003].data.size(), 4u);
    int32_t value = 0;
    std::memcpy(&value, answers[5003].data.data(), 4);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(gApplied.load(), 2);
    ASSERT_TRUE(waitFor([] { return kosp::detail::runtimeThreadsAlive() == 0; }));
}

// A write joined by another client once its call has begun: the call was
// made for its first client alone, the newcomer's write is a call of its
// own. Each answer carries the number of the call that made it.
std::atomic<int> gWrites{0};
int gatedWriter(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    const int n = ++gWrites;
    while (n == 1 && !gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static_cast<int32_t*>(out->data)[0] = n;
    return 0;
}

TEST_F(IntakeTest, AWriteBegunForOneClientIsCalledAfreshForALaterOne)
{
    gRelease = false;
    gWrites = 0;
    registerTestModule("GATE", "GATEQM", gatedWriter);
    DTYPE out = oneInt32();
    DTYPE in = oneInt32();
    RegisterPropertyInformation("GATEQM", "APPLY", &out, &in, ACC_READ | ACC_WRITE | ACC_INDEPENDENT, 0, 0, "", -1,
                                nullptr);
    GetPropertyListStruct("GATEQM", "APPLY", nullptr)->separateThread = 1;
    const Call w = writeInt32("GATEQM", "APPLY", 5);

    ASSERT_EQ(send(test::requestPacket(7, {w}, "FIRST"), 5001), 0);
    ContractListEntry* first = ContractList[ncontracts.load() - 1];
    ASSERT_TRUE(waitFor([] { return gWrites.load() == 1; }));
    ASSERT_EQ(send(test::requestPacket(7, {w}, "SECOND"), 5002), 0);   // while the call runs
    gRelease = true;
    ASSERT_TRUE(waitFor([&] { return first->lastCode.load() != 29; }));
    ASSERT_EQ(send(test::requestPacket(7, {w}, "THIRD"), 5003), 0);    // before its result left
    EXPECT_EQ(first->nconsumers, 1);

    std::map<int, int32_t> answers;   // port -> call number
    ASSERT_TRUE(waitFor([&] {
        schedule();
        for (const Sent& p : gSent) {
            const auto blocks = test::parseResponse7(p.bytes);
            if (blocks.empty() || blocks[0].data.size() < 4) continue;
            EXPECT_EQ(blocks[0].h.compCode, 0);
            std::memcpy(&answers[p.port], blocks[0].data.data(), 4);
        }
        return answers.size() == 3;
    }));
    EXPECT_EQ(answers[5001], 1);
    EXPECT_NE(answers[5002], 1);
    EXPECT_NE(answers[5003], 1);
    EXPECT_NE(answers[5002], answers[5003]);
    EXPECT_EQ(gWrites.load(), 3);
    ASSERT_TRUE(waitFor([] { return kosp::detail::runtimeThreadsAlive() == 0; }));
}

// A write whose handler schedules a read of its own module: the read is the
// writer's own call, served at once, and its subscriber gets the value the
// write has just made.
std::atomic<int32_t> gLevel{0};
int levelEqm(const char*, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    if (std::strcmp(property, "SETLEVEL") == 0 && (access & ACC_WRITE)) {
        gLevel = static_cast<const int32_t*>(in->data)[0];
        _SystemScheduleProperty("LVLEQM", "LEVEL");
        return 0;
    }
    static_cast<int32_t*>(out->data)[0] = gLevel;
    return 0;
}

TEST_F(IntakeTest, AWriteServesTheReadsItSchedulesItself)
{
    registerTestModule("LEVEL", "LVLEQM", levelEqm);
    RegisterProperty("LVLEQM", "LEVEL", 1, FMT_INT32, ACC_READ, "");
    DTYPE in = oneInt32();
    DTYPE none{};
    none.format = FMT_NULL;
    RegisterPropertyInformation("LVLEQM", "SETLEVEL", &none, &in, ACC_WRITE, 0, 0, "", -1, nullptr);
    Call watch = read("LEVEL", 1, FMT_INT32);
    watch.eqm = "LVLEQM";
    watch.device = "D";
    watch.mode = XF_DATACHANGE;
    watch.interval = 60000;
    SetSystemRequireAcknowledgments(0);
    ASSERT_EQ(send(test::requestPacket(7, {watch}), 5002), 0);
    schedule();
    Call set = writeInt32("LVLEQM", "SETLEVEL", 17);
    set.sizeOut = 0;
    set.formatOut = 767;
    set.access = ACC_WRITE;
    gSent.clear();
    ASSERT_EQ(send(test::requestPacket(7, {set}), 5001), 0);
    int32_t seen = -1;
    for (const Sent& p : gSent)
        if (p.port == 5002) std::memcpy(&seen, test::parseResponse7(p.bytes)[0].data.data(), 4);
    EXPECT_EQ(seen, 17);
}

// A write whose handler schedules its own property, then reads its input:
// the scheduling runs inside the call, and must leave the contract being
// called alone (its last client may not leave it, nor may it be called a
// second time). Only the outermost call schedules.
std::atomic<int> gSelfCalls{0};
int gSelfDepth = 0;
const ContractListEntry* gSelfContract = nullptr;
bool gSelfKept = false;
int32_t gSelfInput = -1;
int selfScheduling(const char*, const char* property, DTYPE*, DTYPE* in, short access, void*)
{
    if (!(access & ACC_WRITE)) return 0;
    ++gSelfCalls;
    if (++gSelfDepth == 1) {
        gSelfContract = ContractList[GetLastContractTableId()];
        _SystemScheduleProperty("SLFEQM", property);
        gSelfKept = gSelfContract->state == CS_ACTIVE && gSelfContract->inputBuffer == in->data;
        std::memcpy(&gSelfInput, in->data, sizeof gSelfInput);
    }
    --gSelfDepth;
    return 0;
}

TEST_F(IntakeTest, AWriteSchedulingItsOwnPropertyKeepsItsContractWhileItRuns)
{
    registerTestModule("SELF", "SLFEQM", selfScheduling);
    DTYPE none{};
    none.format = FMT_NULL;
    DTYPE in = oneInt32();
    RegisterPropertyInformation("SLFEQM", "SET", &none, &in, ACC_WRITE, 0, 0, "", -1, nullptr);
    RegisterPropertyInformation("SLFEQM", "ISET", &none, &in, ACC_WRITE | ACC_INDEPENDENT, 0, 0, "", -1, nullptr);
    SetRetardSingleContractRemoval(0);   // a single call's contract goes with its answer
    struct Case {
        const char* name;
        const char* property;
        bool subscribed;   // a subscription, then its cancel; else a single call
    };
    const Case cases[] = {
        {"the last call of a cancelled subscription", "SET", true},
        {"a single call of an independent write", "ISET", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Call set = writeInt32("SLFEQM", k.property, 17);
        set.sizeOut = 0;
        set.formatOut = 767;
        set.access = ACC_WRITE;
        if (k.subscribed) {
            set.mode = XF_TIMER;
            ASSERT_EQ(send(test::requestPacket(7, {set}), 5001), 0);
            schedule();
            set.mode = XF_CANCEL;
        }
        gSelfCalls = 0;
        gSelfContract = nullptr;
        gSelfKept = false;
        gSelfInput = -1;
        gSent.clear();
        ASSERT_EQ(send(test::requestPacket(7, {set}), 5001), 0);
        if (k.subscribed) schedule();
        EXPECT_EQ(gSelfCalls.load(), 1);
        EXPECT_TRUE(gSelfKept);
        EXPECT_EQ(gSelfInput, 17);
        // Once the call has ended its client leaves, and the contract goes.
        ASSERT_NE(gSelfContract, nullptr);
        EXPECT_EQ(gSelfContract->state, CS_AVAILABLE);
        if (!k.subscribed) {
            EXPECT_EQ(gSent.size(), 1u);
        }
    }
}

// A contract that expires while its own thread still runs is told so once
// and lets go of the thread; its record stays until the thread has ended.
TEST_F(IntakeTest, AContractExpiredUnderItsRunningThreadIsReportedOnce)
{
    SetRunAsServer();
    gRelease = false;
    gSlowCalls = 0;
    startSlowRead();
    const int index = ncontracts.load() - 1;
    ContractListEntry* contract = ContractList[index];
    ASSERT_TRUE(waitFor([] { return gSlowCalls.load() == 1; }));   // its thread runs the handler
    contract->state = CS_EXPIRED;
    EXPECT_EQ(doContract(contract, 1), 91);
    EXPECT_EQ(contract->lastCode.load(), 91);
    EXPECT_EQ(doContract(contract, 1), 91);
    // Its removal is postponed, and the debug output says why.
    contract->pendingStatus = 91;
    const std::string debug = debugOutputOf(1, [&] { EXPECT_EQ(removeContractTableEntry(index), 97); });
    for (const char* line : {"remove contract %d (not yet posted)", "remove contract %d (eqm still busy)",
                             "postpone remove contract %d"}) {
        char text[64];
        std::snprintf(text, sizeof text, line, index);
        EXPECT_NE(debug.find(text), std::string::npos) << text << "\n" << debug;
    }
    const std::string log = test::readFile(path("fec.log"));
    const size_t first = log.find("is expired but has not yet completed on thread");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("is expired but has not yet completed on thread", first + 1), std::string::npos) << log;
    gRelease = true;
    ASSERT_TRUE(waitFor([] { return kosp::detail::runtimeThreadsAlive() == 0; }));
    EXPECT_EQ(removeContractTableEntry(index), 0);
}

// A call that must travel alone (here a handler's 157) never rides behind
// other blocks: it waits for the next packet, and the contract after it
// still joins the packet it was left out of.
int taggedEqm(const char* device, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (std::strcmp(device, "T") == 0) return 157;
    static_cast<int32_t*>(out->data)[0] = 5;
    return 0;
}

TEST_F(IntakeTest, ABlockThatTravelsAloneLeadsTheNextPacket)
{
    ASSERT_EQ(RegisterEquipmentModule("TAGS", "TAGEQM", 3, taggedEqm, nullptr, nullptr, 0, nullptr), 0);
    initEquipmentModule(getExportListItem("TAGEQM"));
    RegisterDeviceName("TAGEQM", "A", 0);
    RegisterDeviceName("TAGEQM", "T", 1);
    RegisterDeviceName("TAGEQM", "B", 2);
    RegisterProperty("TAGEQM", "VALUE", 1, FMT_INT32, ACC_READ, "");
    std::vector<Call> calls;
    for (const char* device : {"A", "T", "B"}) {
        Call c = read("VALUE", 1, FMT_INT32);
        c.eqm = "TAGEQM";
        c.device = device;
        c.id = static_cast<int>(calls.size()) + 1;
        calls.push_back(c);
    }
    ASSERT_EQ(send(test::requestPacket(7, calls)), 0);
    schedule();
    std::vector<std::vector<int>> packets;
    for (const Sent& p : gSent) {
        packets.emplace_back();
        for (const auto& b : test::parseResponse7(p.bytes)) packets.back().push_back(b.h.subId);
    }
    EXPECT_EQ(packets, (std::vector<std::vector<int>>{{1, 3}, {2}}));
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(test::parseResponse7(gSent[1].bytes)[0].h.compCode, 157);
}

// An error answer of the service module keeps the rest of its delivery run
// from sending: the packets of later clients in that run stay unsent too.
TEST_F(IntakeTest, AServiceModuleErrorSilencesTheRestOfTheRun)
{
    ASSERT_EQ(RegisterLocalServiceModule(), 0);
    initEquipmentModule(getExportListItem("_SRV__"));
    RegisterProperty("_SRV__", "PING", 1, FMT_INT32, ACC_READ, "answered 139: the module has no handler");
    Call ping = read("PING", 1, FMT_INT32);
    ping.eqm = "_SRV__";
    Call first = read("COUNT", 1, FMT_INT32);
    first.id = 2;
    ASSERT_EQ(send(test::requestPacket(7, {ping, first}), 5001), 0);
    Call a = read("COUNT", 1, FMT_INT32);
    a.device = "DEV1";
    Call b = a;
    b.device = "DEV3";
    b.id = 2;
    ASSERT_EQ(send(test::requestPacket(7, {a, b}), 5002), 0);
    ASSERT_TRUE(gSent.empty());
    schedule();
    EXPECT_TRUE(gSent.empty()) << gSent.size() << " packets, the first to port " << gSent[0].port;
}

// The table removals refuse what is not there with their codes, and say
// what they remove.
TEST_F(IntakeTest, TableRemovalsRefuseWhatIsNotThere)
{
    // Answered, and kept without consumers for a repeat.
    ASSERT_EQ(send(test::requestPacket(7, {read("COUNT", 1, FMT_INT32)})), 0);
    ASSERT_EQ(ncontracts.load(), 1);
    ASSERT_EQ(ContractList[0]->state, CS_EXPIRED);
    const std::string out = debugOutputOf(2, [&] {
        ContractConsumer stray{};
        ClnTblEntry strayClient{};
        struct Case {
            const char* what;
            int got;
            int want;
        };
        for (const Case& c : std::vector<Case>{
                 {"contract index -1", removeContractTableEntry(-1), 20},
                 {"contract index past the table", removeContractTableEntry(1), 20},
                 {"consumer of contract -1", removeClientFromContract(&stray, -1), 63},
                 {"no consumer", removeClientFromContract(nullptr, 0), 63},
                 {"consumer of a contract without consumers", removeClientFromContract(&stray, 0), 66},
                 {"client index -1", removeClientTableEntry(-1), 63},
                 {"client index past the table", removeClientTableEntry(nconsumers.load()), 63},
                 {"client not in the table", removeClient(&strayClient), 12},
                 {"the kept contract", removeContractTableEntry(0), 0},
                 {"the same slot again", removeContractTableEntry(0), 66},
             })
            EXPECT_EQ(c.got, c.want) << c.what;
    });
    EXPECT_NE(out.find("remove contract 0\n"), std::string::npos) << out;
}

// A client without contracts leaves the table at the next look-up of
// another address, unless it is local (either local kind).
TEST_F(IntakeTest, LocalClientsWithoutContractsStayInTheTable)
{
    const auto at = [](int port) {
        sockaddr_storage a{};
        const sockaddr_in in = test::loopbackPeer(port);
        std::memcpy(&a, &in, sizeof in);
        return a;
    };
    const sockaddr_storage a[] = {at(6100), at(6101), at(6102), at(6103)};
    const int kinds[] = {TK_LCL, TK_SHM, TK_UDP};
    for (int i = 0; i < 3; ++i) locateClient(&a[i], 0)->peer.transport = kinds[i];
    locateClient(&a[3], 0);
    ASSERT_EQ(nconsumers.load(), 3);
    EXPECT_EQ(ClnTbl[0]->peer.transport, TK_LCL);
    EXPECT_EQ(ClnTbl[1]->peer.transport, TK_SHM);
}

// Removing a contract frees every buffer it holds, the table of its input
// texts with the rest.
TEST_F(IntakeTest, ARemovedContractKeepsNoBuffers)
{
    // A written text list, answered: its contract stays, expired.
    Call notes = read("NOTES", 0, 767);
    notes.access = ACC_WRITE;
    notes.formatIn = FMT_STRING;
    notes.tagIn = "2";
    const char texts[] = "first\0second";
    notes.input.assign(texts, texts + sizeof texts);
    notes.sizeIn = static_cast<int>(notes.input.size());
    ASSERT_EQ(send(test::requestPacket(7, {notes})), 0);
    ASSERT_EQ(gSent.size(), 1u);
    const int index = ncontracts.load() - 1;
    ContractListEntry* c = ContractList[index];
    ASSERT_EQ(c->state, CS_EXPIRED);
    ASSERT_NE(c->inputTable, nullptr);
    ASSERT_EQ(removeContractTableEntry(index), 0);
    EXPECT_EQ(c->inputTable, nullptr);
    EXPECT_EQ(c->inputBuffer, nullptr);
}

// Two descriptions name the same call only with the very same names: the
// spelling counts, the bytes behind a tag's end and the SYNC bit do not.
TEST_F(IntakeTest, ContractsAreEqualOnlyWithTheSameNames)
{
    ContractDescription a{};
    std::strcpy(a.property, "VALUE");
    std::strcpy(a.device, "DEV0");
    std::strcpy(a.eqm, "DEMEQM");
    a.sizeOut = 1;
    a.access = ACC_READ;
    a.formatIn = 255;
    a.formatOut = FMT_INT32 - 512;
    std::strcpy(a.tagOut, "TAG");
    const struct {
        const char* what;
        void (*change)(ContractDescription&);
        int equal;
    } cases[] = {
        {"same", [](ContractDescription&) {}, 1},
        {"device spelt otherwise", [](ContractDescription& d) { std::strcpy(d.device, "dev0"); }, 0},
        {"property spelt otherwise", [](ContractDescription& d) { std::strcpy(d.property, "Value"); }, 0},
        {"another module", [](ContractDescription& d) { std::strcpy(d.eqm, "DEMEQN"); }, 0},
        {"size", [](ContractDescription& d) { d.sizeOut = 2; }, 0},
        {"input format", [](ContractDescription& d) { d.formatIn = FMT_INT32 - 512; }, 0},
        {"WRITE", [](ContractDescription& d) { d.access |= ACC_WRITE; }, 0},
        {"SYNC", [](ContractDescription& d) { d.access |= ACC_SYNC; }, 1},
        {"module handle", [](ContractDescription& d) { d.hEqm = 3; }, 1},
        {"tag", [](ContractDescription& d) { std::strcpy(d.tagOut, "TAH"); }, 0},
        {"bytes behind the tag", [](ContractDescription& d) { d.tagOut[10] = 'x'; }, 1},
    };
    for (const auto& k : cases) {
        ContractDescription b = a;
        k.change(b);
        EXPECT_EQ(contractsEqual(&a, &b), k.equal) << k.what;
        EXPECT_EQ(contractsEqual(&b, &a), k.equal) << k.what;
    }
    EXPECT_EQ(contractsEqual(&a, nullptr), 0);
    EXPECT_EQ(contractsEqual(nullptr, &a), 0);
}

// A call is counted and signalled when it is resolved, not at each run of
// its contract; a meta-property signals through its property only when
// its suffix gates the property's value.
std::vector<int> gResolvedSignals;
void recordSignal(int signal, int, int, int code, void*)
{
    if (signal == 1) gResolvedSignals.push_back(code);
}

TEST_F(IntakeTest, ACallIsCountedAndSignalledWhenResolved)
{
    gResolvedSignals.clear();
    ASSERT_EQ(RegisterPropertySignalFunction("DEMEQM", "COUNT", recordSignal, 1, nullptr), 0);
    const PropertyListStruct* record = GetPropertyListStruct("DEMEQM", "COUNT", "DEV0");
    ASSERT_NE(record, nullptr);
    const Call count = read("COUNT", 1, FMT_INT32);
    ASSERT_EQ(send(test::requestPacket(7, {count})), 0);
    ASSERT_EQ(send(test::requestPacket(7, {count})), 0);   // the same contract once more
    EXPECT_EQ(record->calls, 1);
    EXPECT_EQ(gResolvedSignals.size(), 1u);
    send(test::requestPacket(7, {read("COUNT.BIT.0", 1, FMT_INT32)}));
    EXPECT_EQ(gResolvedSignals.size(), 2u);
    send(test::requestPacket(7, {read("COUNT.EGU", 16, FMT_CHAR)}));
    EXPECT_EQ(gResolvedSignals.size(), 2u);
    EXPECT_EQ(record->calls, 3);
}

} // namespace
