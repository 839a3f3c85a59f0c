// The stock and meta-properties of a running kosp server, asked over UDP
// and TCP as clients and the bridge ask them.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../client/link_support.h"
#include "../server/demo_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/stock/stock_handlers.h"
#include "../server/request_support.h"
#include "../server/server_support.h"

using namespace kosp;
using kosp::test::Call;
using kosp::test::call;

namespace {

class StockServicesTest : public test::SiteDemoServerTest {
protected:
    // One call over UDP; its first block (code, size and data).
    test::Block ask(const Call& call)
    {
        auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {call}), 1);
        if (answer.empty()) return {};
        auto blocks = test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    test::Block askTcp(test::TcpClient& tcp, const Call& call)
    {
        tcp.send(test::requestPacket(7, {call}));
        std::vector<char> answer;
        for (int tries = 0; tries < 3 && answer.empty(); ++tries) answer = tcp.receive(test::kAnswerBoundMs);
        auto blocks = test::parseResponse7(answer);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
};

Call withNameInput(Call c, const char* name)
{
    c.sizeIn = 1;
    c.formatIn = FMT_NAME64;
    c.input.assign(64, 0);
    std::memcpy(c.input.data(), name, std::strlen(name));
    return c;
}

int32_t int32At(const std::vector<char>& data, size_t offset)
{
    int32_t v = 0;
    std::memcpy(&v, data.data() + offset, 4);
    return v;
}
int16_t int16At(const std::vector<char>& data, size_t offset)
{
    int16_t v = 0;
    std::memcpy(&v, data.data() + offset, 2);
    return v;
}
std::string textAt(const std::vector<char>& data, size_t offset, size_t size)
{
    if (data.size() < offset + size) return "<short>";
    return std::string(data.data() + offset, strnlen(data.data() + offset, size));
}

const char* const kDemoProperties[] = {"TEMPERATURE", "WAVEFORM", "COUNTER", "DEVNAME", "SETPOINT", "BIGWAVE"};

// The bridge lists a server's names with NPROPERTIES and PROPERTIES, then
// NDEVICES and DEVICES, reading names as NAME64 after the counts.
TEST_F(StockServicesTest, BridgeListingsOverUdpAndTcp)
{
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    for (bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "TCP" : "UDP");
        auto exchange = [&](const Call& c) { return overTcp ? askTcp(tcp, c) : ask(c); };
        auto n = exchange(call("NPROPERTIES", 1, FMT_INT32));
        ASSERT_EQ(n.h.compCode, 0);
        ASSERT_EQ(n.data.size(), 4u);
        // The demo's properties, the ones named here among them.
        const int count = int32At(n.data, 0);
        EXPECT_GE(count, 5);

        auto names = exchange(call("PROPERTIES", count, FMT_NAME64));
        ASSERT_EQ(names.h.compCode, 0);
        ASSERT_EQ(names.data.size(), static_cast<size_t>(count) * 64);
        std::vector<std::string> listed;
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) listed.push_back(textAt(names.data, 64 * i, 64));
        for (const char* p : kDemoProperties)
            EXPECT_NE(std::find(listed.begin(), listed.end(), p), listed.end()) << p;

        auto nd = exchange(call("NDEVICES", 1, FMT_INT32));
        ASSERT_EQ(nd.h.compCode, 0);
        EXPECT_EQ(int32At(nd.data, 0), 4);

        auto devices = exchange(call("DEVICES", 4, FMT_NAME64));
        ASSERT_EQ(devices.h.compCode, 0);
        ASSERT_EQ(devices.data.size(), 4u * 64);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(textAt(devices.data, 64 * i, 64), "DEV" + std::to_string(i));
    }
}

// The demo's NETEQM names the devices of CHANNELS through CHANNELS.NAM; a
// pass of the running server reads them.
TEST_F(StockServicesTest, ANamPropertyGivesItsPropertyItsDevices)
{
    auto onNet = [](Call c) {
        c.eqm = "NETEQM";
        return c;
    };
    test::Block n;
    for (int tries = 0; tries < 300; ++tries) {
        n = ask(onNet(withNameInput(call("NDEVICES", 1, FMT_INT32, "NET0"), "CHANNELS")));
        if (n.h.compCode == 0 && int32At(n.data, 0) == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(n.h.compCode, 0);
    EXPECT_EQ(int32At(n.data, 0), 3);
    // A call on every device of the property names them, each with its
    // channel's reading.
    auto all = ask(onNet(call("CHANNELS", 4, FMT_NAME16FLTINT, "*")));
    ASSERT_EQ(all.h.compCode, 0);
    ASSERT_EQ(all.h.sizeElements, 3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(textAt(all.data, 24 * i, 16), "CH" + std::to_string(i));
        float f = 0;
        std::memcpy(&f, all.data.data() + 24 * i + 16, 4);
        EXPECT_EQ(f, 1.5f * static_cast<float>(i));
    }
    auto one = ask(onNet(call("CHANNELS", 1, FMT_FLOAT, "CH2")));
    ASSERT_EQ(one.h.compCode, 0);
    float f = 0;
    std::memcpy(&f, one.data.data(), 4);
    EXPECT_EQ(f, 3.0f);
}

TEST_F(StockServicesTest, PropertyRecordsAtTheirOffsets)
{
    // PQS: name 32 at 0, description 32 at 32, size int16 at 64, format
    // byte at 66, access byte at 67; room for 3 of 5 records.
    auto pqs = ask(withNameInput(call("PROPS", 68, FMT_STRUCT, "DEV0", "PQS"), "WAVEFORM"));
    ASSERT_EQ(pqs.h.compCode, 0);
    ASSERT_EQ(pqs.data.size(), 68u);
    EXPECT_EQ(textAt(pqs.data, 0, 32), "WAVEFORM");
    EXPECT_EQ(textAt(pqs.data, 32, 32), "waveform");
    EXPECT_EQ(int16At(pqs.data, 64), 1024);
    EXPECT_EQ(static_cast<uint8_t>(pqs.data[66]), FMT_FLOAT - 512);
    EXPECT_EQ(static_cast<uint8_t>(pqs.data[67]) & ACC_READ, ACC_READ);

    auto three = ask(call("PROPS", 3 * 68, FMT_STRUCT, "DEV0", "PQS"));
    ASSERT_EQ(three.h.compCode, 0);
    EXPECT_EQ(three.data.size(), 3u * 68);

    // XPQS over TCP: name 32 at 0, description 64 at 32, units 16 at 144,
    // min at 160, max at 164, sizeOut at 168, sizeIn at 172, formats at
    // 184 (output, input, access).
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    auto xpqs = askTcp(tcp, withNameInput(call("PROPERTIES", 224, FMT_STRUCT, "DEV0", "XPQS"), "SETPOINT"));
    ASSERT_EQ(xpqs.h.compCode, 0);
    ASSERT_EQ(xpqs.data.size(), 224u);
    EXPECT_EQ(textAt(xpqs.data, 0, 32), "SETPOINT");
    EXPECT_EQ(textAt(xpqs.data, 32, 64), "set point");
    EXPECT_EQ(int32At(xpqs.data, 168), 1);
    EXPECT_EQ(static_cast<uint8_t>(xpqs.data[184]), FMT_DOUBLE - 512);
    EXPECT_EQ(static_cast<uint8_t>(xpqs.data[186]) & (ACC_READ | ACC_WRITE), ACC_READ | ACC_WRITE);

    // PRPQSr4: name 64 at 0, description 64 at 64, sizeOut at 376,
    // sizeIn at 380, formats at 392 (output, input, access).
    auto prp = askTcp(tcp, withNameInput(call("PROPERTIES", 432, FMT_STRUCT, "DEV0", "PRPQSr4"), "WAVEFORM"));
    ASSERT_EQ(prp.h.compCode, 0);
    ASSERT_EQ(prp.data.size(), 432u);
    EXPECT_EQ(textAt(prp.data, 0, 64), "WAVEFORM");
    EXPECT_EQ(textAt(prp.data, 64, 64), "waveform");
    EXPECT_EQ(int32At(prp.data, 376), 1024);
    EXPECT_EQ(int32At(prp.data, 380), 0);
    EXPECT_EQ(static_cast<uint8_t>(prp.data[392]), FMT_FLOAT - 512);
    EXPECT_EQ(static_cast<uint8_t>(prp.data[394]) & ACC_WRITE, 0);

    // The bridge's description lookup: the name as char input.
    Call lookup = call("PROPERTIES", 432, FMT_STRUCT, "DEV0", "PRPQSr4");
    lookup.sizeIn = 7;
    lookup.formatIn = FMT_CHAR;
    lookup.input.assign("COUNTER", "COUNTER" + 7);
    auto byChar = askTcp(tcp, lookup);
    ASSERT_EQ(byChar.h.compCode, 0);
    ASSERT_EQ(byChar.data.size(), 432u);
    EXPECT_EQ(textAt(byChar.data, 0, 64), "COUNTER");
    EXPECT_EQ(static_cast<uint8_t>(byChar.data[392]), FMT_INT32 - 512);
}

TEST_F(StockServicesTest, PatternsStockListsAndMetaProperties)
{
    // A property pattern in a simple output is answered as PROPERTIES.
    auto pattern = ask(call("TEMP*", 4, FMT_NAME64));
    ASSERT_EQ(pattern.h.compCode, 0);
    ASSERT_EQ(pattern.data.size(), 64u);
    EXPECT_EQ(textAt(pattern.data, 0, 64), "TEMPERATURE");

    auto nstock = ask(call("NSTOCKPROPS", 1, FMT_INT32));
    ASSERT_EQ(nstock.h.compCode, 0);
    const int32_t count = int32At(nstock.data, 0);
    EXPECT_GT(count, 10);
    // Many datagrams over UDP: asked over TCP.
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    auto stock = askTcp(tcp, call("STOCKPROPS", count, FMT_NAME64));
    ASSERT_EQ(stock.h.compCode, 0);
    // The count is of the table's rows; a name of several rows is listed
    // once.
    ASSERT_EQ(stock.data.size(), 100u * 64);
    bool hasProperties = false;
    for (size_t i = 0; i < 100; ++i) hasProperties |= textAt(stock.data, 64 * i, 64) == "PROPERTIES";
    EXPECT_TRUE(hasProperties);

    // Units and limits: the demo registers none.
    auto egu = ask(call("TEMPERATURE.EGU", 1, FMT_NAME16));
    EXPECT_EQ(egu.h.compCode, 0);
    EXPECT_EQ(egu.data.size(), 16u);
    auto limit = ask(call("TEMPERATURE.MAX", 1, FMT_FLOAT));
    EXPECT_EQ(limit.h.compCode, 0);
    // A gate is applied to the module's answer under the base name.
    auto counter = ask(call("COUNTER", 1, FMT_INT32));
    ASSERT_EQ(counter.h.compCode, 0);
    const int32_t v = int32At(counter.data, 0);
    auto masked = ask(call("COUNTER.MASK.0xFFFFFFFE", 1, FMT_INT32));
    ASSERT_EQ(masked.h.compCode, 0);
    EXPECT_EQ(int32At(masked.data, 0), (v + 1) & ~1);
    auto bit = ask(call("COUNTER.BIT.0", 1, FMT_INT32));
    ASSERT_EQ(bit.h.compCode, 0);
    EXPECT_EQ(int32At(bit.data, 0), (v + 2) & 1);

    auto desc = ask(call("WAVEFORM.DESC", 64, FMT_CHAR));
    ASSERT_EQ(desc.h.compCode, 0);
    EXPECT_EQ(textAt(desc.data, 0, desc.data.size()), "waveform");
}

TEST_F(StockServicesTest, Refusals)
{
    struct Case {
        Call c;
        int code;
    };
    Call unknownModule = call("NPROPERTIES", 1, FMT_INT32);
    unknownModule.eqm = "NOEQM";
    Call twoNames = withNameInput(call("PROPERTIES", 1, FMT_NAME64), "COUNTER");
    twoNames.sizeIn = 2;
    twoNames.input.resize(128);
    const Case cases[] = {
        {call("NPROPERTIES", 2, FMT_INT32), 73},            // one number only
        {call("NPROPERTIES", 1, FMT_NAME16), 2},            // not a number format
        {call("PROPERTIES", 4, FMT_INT32), 2},              // not a list format
        {call("PROPERTIES", 100, FMT_STRUCT, "DEV0", "PQS"), 2}, // not a record size
        {withNameInput(call("PROPERTIES", 1, FMT_NAME64), "NOSUCH"), 161},
        {call("DEVICES", 272, FMT_STRUCT, "DEV1", "DEVQS"), 62},  // not the device record's tag
        {twoNames, 23},                                     // one input name only
        {call("NOSUCH.EGU", 1, FMT_NAME16), 36},            // meta-property of nothing
        {unknownModule, 86},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.c.property);
        auto b = ask(k.c);
        EXPECT_EQ(b.h.compCode & 0xfff, k.code);
    }
    // A subscription of a value that never changes is told so once.
    Call sub = call("NSTOCKPROPS", 1, FMT_INT32);
    sub.mode = XF_TIMER;
    auto b = ask(sub);
    EXPECT_EQ(b.h.compCode, 16554);
    // A device attribute written through the stock access lock and read
    // back over TCP.
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    Call write = withNameInput(call("DEVDESCRIPTION", 1, FMT_NAME64, "DEV2"), "second rack");
    write.access = ACC_READ | ACC_WRITE;
    EXPECT_EQ(askTcp(tcp, write).h.compCode, 0);
    auto back = askTcp(tcp, call("DEVDESCRIPTION", 1, FMT_NAME64, "DEV2"));
    ASSERT_EQ(back.h.compCode, 0);
    EXPECT_EQ(textAt(back.data, 0, 64), "second rack");
    Call forged = withNameInput(call("DEVDESCRIPTION", 1, FMT_NAME64, "DEV2"), "two\nrows");
    forged.access = ACC_READ | ACC_WRITE;
    EXPECT_EQ(askTcp(tcp, forged).h.compCode & 0xfff, 103);
    // A written location must not read out the server's environment.
    Call located = withNameInput(call("DEVLOCATION", 1, FMT_NAME64, "DEV2"), "</$HOME/SRV");
    located.access = ACC_READ | ACC_WRITE;
    EXPECT_EQ(askTcp(tcp, located).h.compCode & 0xfff, 103);
    EXPECT_EQ(askTcp(tcp, call("DEVICES", 272, FMT_STRUCT, "DEV1", "DEVQS")).h.compCode & 0xfff, 62);
    // Listing names of a module that may list per device warns with 16512
    // only when the list depends on the device; the demo's does not.
    EXPECT_EQ(ask(call("PROPERTIES", 5, FMT_NAME64)).h.compCode, 0);
}

// Listings of many blocks: the client assembles the datagrams of a UDP
// answer; over TCP the numbered blocks follow one another on the stream.
TEST_F(StockServicesTest, LargeListingsArriveInNumberedBlocks)
{
    test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                       "DEMOFEC,127.0.0.1," + std::to_string(server.udpPort() - 9003) + "\n");
    std::vector<char> overUdp(149 * 64, 1), overTcp(149 * 64, 2);
    DTYPE udp = test::descriptor(overUdp.data(), 149, FMT_NAME64);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "STOCKPROPS", &udp, nullptr, 1, 2000), 0);
    DTYPE tcp = test::descriptor(overTcp.data(), 149, FMT_NAME64);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "STOCKPROPS", &tcp, nullptr, 0x2001, 2000), 0);
    // The table's 149 rows name 100 properties.
    EXPECT_EQ(std::memcmp(overUdp.data(), overTcp.data(), 100 * 64), 0);
    EXPECT_EQ(textAt(overUdp, 0, 64), "PROPS");
    EXPECT_FALSE(textAt(overUdp, 99 * 64, 64).empty());
    EXPECT_TRUE(textAt(overUdp, 100 * 64, 64).empty());
    CloseClients(1);
    test::dropNameFiles();

    // Every stock record (64,368 bytes) over TCP: several packets, sent
    // together, each a whole response with its numbered block.
    test::TcpClient stream(server.tcpPort());
    ASSERT_TRUE(stream.connected());
    stream.send(test::requestPacket(7, {call("STOCKPROPS", 149 * 432, FMT_STRUCT, "DEV0", "PRPQSr4")}));
    std::vector<char> records;
    int blocks = 0;
    for (int expected = 1;; ++expected) {
        auto packet = stream.receive(test::kAnswerBoundMs);
        auto b = test::parseResponse7(packet);
        ASSERT_EQ(b.size(), 1u);
        ASSERT_EQ(b[0].h.compCode, 0);
        EXPECT_EQ(b[0].h.blkNum, expected);
        blocks = b[0].h.numBlks;
        records.insert(records.end(), b[0].data.begin(), b[0].data.end());
        if (expected == blocks) break;
    }
    EXPECT_GT(blocks, 2);
    ASSERT_EQ(records.size(), 149u * 432);
    EXPECT_EQ(textAt(records, 0, 64), textAt(overTcp, 0, 64));
    EXPECT_EQ(textAt(records, 148 * 432, 64).empty(), false);
}

// CLIENTS as "CLNQS" rows: 54 bytes each on the wire, which the client
// unpacks into its 56-byte records. The rows tell what the "ClnInfoQS"
// records of the same clients tell.
TEST_F(StockServicesTest, ClientRowsInTheirWireForm)
{
    // A client that stays: one subscription from a socket of its own.
    test::UdpClient watcher;
    Call subscription = call("TEMPERATURE", 1, FMT_FLOAT);
    subscription.mode = XF_TIMER;
    watcher.send(server.udpPort(), test::requestPacket(7, {subscription}, "WATCHER"));
    ASSERT_FALSE(watcher.receive(test::kAnswerBoundMs).empty());

    test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                       "DEMOFEC,127.0.0.1," + std::to_string(server.udpPort() - 9003) + "\n");
    constexpr size_t kHost = 56;
    auto rows = [](int count, std::vector<char>* out) {
        out->assign(static_cast<size_t>(count) * kHost, 0x55);
        DTYPE d = test::descriptor(out->data(), count, FMT_STRUCT);
        std::strcpy(d.tag, "CLNQS");
        // 0x4000: the count delivered comes back in the descriptor.
        const int code = ExecLinkEx("/DEMO/DEMO/DEV0", "CLIENTS", &d, nullptr, ACC_READ | 0x4000, 2000);
        out->resize(static_cast<size_t>(std::max(0, d.elementCount)) * kHost);
        return code;
    };
    std::vector<char> one, several;
    ASSERT_EQ(rows(1, &one), 0);
    ASSERT_EQ(one.size(), kHost);
    ASSERT_EQ(rows(10, &several), 0);
    ASSERT_GE(several.size(), 2 * kHost);   // the watcher and this test's link
    auto records = ask(call("CLIENTS", 10 * 76, FMT_STRUCT, "DEV0", "ClnInfoQS"));
    ASSERT_EQ(records.h.compCode, 0);

    // Every row in its fields; a row of a client still listed as a
    // "ClnInfoQS" record (same name and port) tells what that record does.
    // Returns whether it was listed.
    auto check = [&](const std::vector<char>& row, size_t r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const size_t at = r * kHost;
        for (size_t b = 16; b < 34; ++b) EXPECT_EQ(row[at + b], 0) << "ipx byte " << b;
        EXPECT_EQ(int16At(row, at + 36), AF_INET);
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, row.data() + at + 40, address, sizeof address);
        EXPECT_EQ(std::string(address), "127.0.0.1");
        const uint16_t port = static_cast<uint16_t>(int16At(row, at + 38));
        EXPECT_NE(port, 0);
        for (size_t b = 44; b < 52; ++b) EXPECT_EQ(row[at + b], 0) << "zero byte " << b;
        EXPECT_GE(int16At(row, at + 52), 1);
        EXPECT_EQ(int16At(row, at + 54), 7);
        for (size_t i = 0; i + 76 <= records.data.size(); i += 76) {
            if (textAt(records.data, i, 16) != textAt(row, at, 16) ||
                static_cast<uint16_t>(int16At(records.data, i + 68)) != port)
                continue;
            EXPECT_EQ(textAt(records.data, i + 16, 40), address);
            EXPECT_EQ(int16At(records.data, i + 70), int16At(row, at + 52));
            EXPECT_EQ(int16At(records.data, i + 72), int16At(row, at + 54));
            return true;
        }
        return false;
    };
    check(one, 0);
    bool watcherListed = false;
    for (size_t i = 0; i < several.size() / kHost; ++i) {
        const bool listed = check(several, i);
        if (textAt(several, i * kHost, 16) == "WATCHER") {
            watcherListed = listed;
            EXPECT_EQ(int16At(several, i * kHost + 52), 1);
        }
    }
    EXPECT_TRUE(watcherListed);
    CloseClients(1);
    test::dropNameFiles();
}

// Clients asking stock and meta-properties at once; the server (built with
// the sanitizers like the tests) must stop cleanly afterwards.
TEST_F(StockServicesTest, ConcurrentClients)
{
    const Call calls[] = {call("PROPERTIES", 5, FMT_NAME64), call("NPROPS", 1, FMT_INT32),
                          call("TEMPERATURE.DESC", 64, FMT_CHAR), call("DEVICES", 4, FMT_NAME64),
                          call("COUNTER.BIT.1", 1, FMT_INT32)};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const Call& c = calls[(t + i) % 5];
                auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {c}), 1);
                if (!answer.empty() && test::parseResponse7(answer[0]).size() == 1 &&
                    test::parseResponse7(answer[0])[0].h.compCode == 0)
                    ++answered;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered.load(), 100);
}

} // namespace

namespace {

int quietEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

// A server of this process whose module has what the demo has not: a
// property with a device list of its own, and device locations set by the
// server's own code.
class StockServerInProcess : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        offset_ = test::freePortOffset();
        stock::installStockServices();
        using namespace kosp::server;
        ASSERT_EQ(RegisterFecInformation("STKFEC", "", "STKCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("STKSRV", "STKEQM", 3, quietEqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 3; ++i) RegisterDeviceName("STKEQM", ("DEV" + std::to_string(i)).c_str(), i);
        RegisterProperty("STKEQM", "VALUE", 1, FMT_INT32, ACC_READ, "value");
        RegisterProperty("STKEQM", "CHANNELS", 1, FMT_INT32, ACC_READ, "channels of their own");
        char channels[2 * 64] = "CH0";
        std::strcpy(channels + 64, "CH1");
        ASSERT_EQ(AssignDeviceListToProperty("STKEQM", "CHANNELS", channels, 2), 0);
        ExportListEntry* m = getExportListItem("STKEQM");
        m->devices[0].location = strdup("</$STOCK_TEST_PLACE/DEV7");
        m->devices[1].location = strdup("</$STOCK_TEST_NOT_SET/DEV7");
        setenv("STOCK_TEST_PLACE", "ELSECTX/ELSESRV", 1);
        unsetenv("STOCK_TEST_NOT_SET");
        // A multi-channel group of two of the devices.
        installDeviceAttributeHooks();
        ASSERT_EQ(RegisterMultiChannelGroupDevice("STKEQM", "PAIR", "DEV0", 0, 2), 0);
        ASSERT_EQ(RegisterMultiChannelGroupDevice("STKEQM", "PAIR", "DEV2", 1, 2), 0);
        configure();
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(SystemInit(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(server::SystemStop(), 0);
        }
        unsetenv("STOCK_TEST_PLACE");
        kosp::hooks::deviceGroups.install(nullptr);
        kosp::hooks::groupDeviceMembers.install(nullptr);
        kosp::hooks::getValidDeviceRegion.install(nullptr);
        kosp::hooks::getRegionTag.install(nullptr);
        ServerTest::TearDown();
    }
    // Settings of the server before it starts.
    virtual void configure() {}
    // The first block of the answer to one call, over UDP or TCP.
    test::Block ask(Call c, bool overTcp)
    {
        c.eqm = "STKEQM";
        std::vector<char> packet;
        if (overTcp) {
            test::TcpClient tcp(8503 + offset_);
            tcp.send(test::requestPacket(7, {c}));
            packet = tcp.receive(test::kAnswerBoundMs);
        } else {
            auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {c}), 1);
            if (!answer.empty()) packet = answer[0];
        }
        auto blocks = test::parseResponse7(packet);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    int offset_ = 0;
    bool started_ = false;
};

TEST_F(StockServerInProcess, DeviceListsOfPropertiesAndRedirectedLocations)
{
    for (bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "TCP" : "UDP");
        // The module's devices, with the warning that a property lists
        // devices of its own.
        auto devices = ask(call("DEVICES", 3, FMT_NAME64), overTcp);
        ASSERT_EQ(devices.h.compCode, 16512);
        ASSERT_EQ(devices.data.size(), 3u * 64 + 192); // the names, then the warning's text
        EXPECT_EQ(textAt(devices.data, 128, 64), "DEV2");
        Call channels = withNameInput(call("NDEVICES", 1, FMT_INT32), "CHANNELS");
        auto n = ask(channels, overTcp);
        ASSERT_EQ(n.h.compCode, 0);
        EXPECT_EQ(int32At(n.data, 0), 2);

        // A location through a set variable redirects the caller.
        auto moved = ask(call("DEVLOCATION", 64, FMT_CHAR, "DEV0"), overTcp);
        ASSERT_EQ(moved.h.compCode, 121);
        ASSERT_EQ(moved.data.size(), 192u);
        EXPECT_EQ(textAt(moved.data, 0, 32), "ELSECTX");
        EXPECT_EQ(textAt(moved.data, 32, 32), "ELSESRV");
        EXPECT_EQ(textAt(moved.data, 64, 64), "DEV7");
        EXPECT_EQ(textAt(moved.data, 128, 64), "Location");
        // Through a variable that is not set: the stored text.
        auto stored = ask(call("DEVLOCATION", 64, FMT_CHAR, "DEV1"), overTcp);
        ASSERT_EQ(stored.h.compCode, 0);
        EXPECT_EQ(textAt(stored.data, 0, 64), "</$STOCK_TEST_NOT_SET/DEV7");
    }
}

TEST_F(StockServerInProcess, MultiChannelGroupsAndTheirMembers)
{
    struct Case {
        const char* property;
        const char* device;   // the group, for the members
        int size;
        int format;
        int code;
        std::vector<std::string> names;
    } cases[] = {
        {"DEVGROUPS", "DEV0", 4, FMT_NAME64, 0, {"PAIR"}},
        {"DEVGROUP.MEMBERS", "PAIR", 4, FMT_NAME64, 0, {"DEV0", "DEV2"}},
        {"DEVGROUP.MEMBERS", "pair", 4, FMT_NAME64, 0, {"DEV0", "DEV2"}},
        {"DEVGROUP.MEMBERS", "PAIR", 1, FMT_NAME64, 0, {"DEV0"}},
        {"DEVGROUP.MEMBERS", "TRIPLE", 4, FMT_NAME64, 0, {}},
        {"DEVGROUP.MEMBERS", "PAIR", 4, FMT_NAME32, 2, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.property) + " " + k.device + " size " + std::to_string(k.size));
        const test::Block b = ask(call(k.property, k.size, k.format, k.device), false);
        ASSERT_EQ(b.h.compCode & 0xfff, k.code);
        if (k.code != 0) continue;
        EXPECT_EQ(b.h.sizeElements, static_cast<int>(k.names.size()));
        std::vector<std::string> got;
        for (size_t i = 0; i < k.names.size() && i * 64 + 64 <= b.data.size(); ++i) got.push_back(textAt(b.data, i * 64, 64));
        EXPECT_EQ(got, k.names);
    }
}

// A module in an equipment group may list other properties per device:
// its listings of names warn with 16512, unless a name was asked for.
TEST_F(StockServerInProcess, AnEquipmentGroupMakesTheListingsWarn)
{
    Call named = withNameInput(call("PROPERTIES", 4, FMT_NAME64), "VALUE");
    EXPECT_EQ(ask(call("PROPERTIES", 4, FMT_NAME64), false).h.compCode, 0);
    ASSERT_EQ(server::JoinEquipmentGroup("STKEQM", "STKGROUP", 1), 0);
    for (int format : {FMT_NAME64, FMT_USTRING}) {
        SCOPED_TRACE(format);
        const test::Block listed = ask(call("PROPERTIES", 4, format), false);
        EXPECT_EQ(listed.h.compCode, 16512);
        EXPECT_GE(listed.data.size(), 2u * static_cast<size_t>(GetFormatSize(format)));
    }
    EXPECT_EQ(ask(named, false).h.compCode, 0);
}

// A listing that needs more property rows than the work area holds grows
// the property query buffer, and the log says so once.
TEST_F(StockServerInProcess, ALargeListingGrowsThePropertyQueryBuffer)
{
    // 2 + 80 properties: room for 164 rows of 432 bytes, beyond 65536.
    for (int i = 0; i < 80; ++i) {
        std::string name = "P";
        name += std::to_string(i);
        ASSERT_GE(server::RegisterProperty("STKEQM", name.c_str(), 1, FMT_INT32, ACC_READ, ""), 0);
    }
    const std::string line = "re-alloc property query buffer space (" + std::to_string(164 * 432) + " bytes)";
    for (int round = 0; round < 2; ++round) {
        const test::Block names = ask(call("PROPERTIES", 100, FMT_NAME64), true);
        ASSERT_EQ(names.h.compCode, 0);
        EXPECT_EQ(names.data.size(), 82u * 64);
    }
    std::ifstream file(dir() + "/fec.log");
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

// LOGFILE runs on a thread of its own; its result leaves as soon as the
// thread has made it, also from a server whose cycle waits a minute for
// requests between its passes.
TEST_F(StockServerInProcess, AStockCallOnItsOwnThreadIsAnsweredWhenItEnds)
{
    server::SetSystemCycleDeadband(60000);
    for (bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "TCP" : "UDP");
        const test::Block log = ask(call("LOGFILE", 8000, FMT_CHAR), overTcp);
        ASSERT_FALSE(log.data.empty()) << "no answer";
        ASSERT_EQ(log.h.compCode, 0);
        // The log from its start, as the file holds it.
        std::ifstream file(dir() + "/fec.log");
        const std::string held((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string text(log.data.data(), strnlen(log.data.data(), log.data.size()));
        ASSERT_GT(held.size(), 200u);
        EXPECT_EQ(text.substr(0, 200), held.substr(0, 200));
        EXPECT_NE(text.find("initializing kosp services"), std::string::npos);
    }
    using namespace kosp::server;
    ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
    int threaded = -1;
    for (int i = 0; i < ncontracts.load(); ++i)
        if (ContractList[i] != nullptr && std::strncmp(ContractList[i]->c.property, "LOGFILE", 64) == 0)
            threaded = ContractList[i]->separateThread;
    ReleaseSystemMutex(hSystemKernelMutex);
    EXPECT_EQ(threaded, 1);
}

// The server as a process whose system logging is off runs it (the
// bridge's): the log depth sizes the memory ring it got at start and is
// not changed remotely; no log file is written.
class StockServerWithoutLogFiles : public StockServerInProcess {
protected:
    void configure() override
    {
        SetSystemLogging(0);
        SetFeclogDepth(150);
    }
    void TearDown() override
    {
        StockServerInProcess::TearDown();
        SetSystemLogging(1);
    }
};

TEST_F(StockServerWithoutLogFiles, LogDepthIsKeptAndTheRingIsRead)
{
    auto depth = [&] {
        const test::Block b = ask(call("LOGDEPTH", 1, FMT_INT16), false);
        EXPECT_EQ(b.h.compCode, 0);
        return b.data.size() >= 2 ? int16At(b.data, 0) : -1;
    };
    EXPECT_EQ(depth(), 150);
    Call deeper = call("LOGDEPTH", 0, FMT_NULL);
    deeper.access = ACC_READ | ACC_WRITE;
    deeper.sizeIn = 1;
    deeper.formatIn = FMT_INT16;
    const int16_t lines = 400;
    deeper.input.assign(reinterpret_cast<const char*>(&lines), reinterpret_cast<const char*>(&lines) + 2);
    EXPECT_EQ(ask(deeper, false).h.compCode, 0);
    EXPECT_EQ(depth(), 150);
    const test::Block log = ask(call("LOGFILE", 1024, FMT_CHAR), false);
    EXPECT_EQ(log.h.compCode, 0);
    EXPECT_FALSE(std::ifstream(dir() + "/fec.log").good());
}

} // namespace
