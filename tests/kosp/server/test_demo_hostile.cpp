// Hostile single reads against the demo server process: every demo and
// stock property asked in every format at counts 0, 1 and 100000. A module
// that wrote its registered type into whatever the caller asked for would
// overrun the contract's buffer; under the sanitizers such a write ends
// the server, so every request must still be answered and the server must
// end cleanly.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "demo_support.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/formats.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

using DemoHostile = test::DemoServerTest;

constexpr int kAnswerBoundMs = 30000;

struct Target {
    const char* eqm;
    const char* device;
    std::string property;
};

std::vector<Target> targets()
{
    std::vector<Target> t;
    for (const char* p : {"TEMPERATURE", "WAVEFORM", "COUNTER", "DEVNAME", "SETPOINT", "WAVEFORM.EGU",
                          "WAVEFORM.NAM", "DEVNAME.DESC", "COUNTER.BIT.1", "COUNTER.MASK.3", "TEMPERATURE.DMASK.1"})
        t.push_back({"DEMEQM", "DEV1", p});
    t.push_back({"CAMERA", "CAM0", "FRAME"});
    std::set<std::string> seen;
    for (int i = 0; i < stock::gNrStockProperties; ++i)
        if (seen.insert(stock::gStockProperty[i].name).second) t.push_back({"DEMEQM", "DEV1", stock::gStockProperty[i].name});
    return t;
}

std::vector<int> formats()
{
    std::vector<int> f;
    for (int code = FMT_DOUBLE; code <= FMT_GSPECTRUM; ++code)
        if (GetFormatSize(code) != 0 || code == FMT_STRUCT) f.push_back(code);
    return f;
}

// The first block answering the request id, or a block with msgSize 0
// when none came within the bound.
test::Block answerTo(test::UdpClient& client, int id)
{
    for (;;) {
        const std::vector<char> d = client.receive(kAnswerBoundMs);
        if (d.empty()) return {};
        for (const test::Block& b : test::parseResponse7(d))
            if (b.h.subId == id) return b;
    }
}

TEST_F(DemoHostile, EveryPropertyInEveryFormatAndCountIsAnswered)
{
    test::UdpClient client;
    int id = 0;
    int asked = 0;
    for (const Target& t : targets()) {
        for (const int count : {0, 1, 100000}) {
            for (const int format : formats()) {
                Call c;
                c.eqm = t.eqm;
                c.device = t.device;
                c.property = t.property;
                c.sizeOut = count;
                c.formatOut = format;
                c.id = id = id % 30000 + 1;
                client.send(server.udpPort(), test::requestPacket(7, {c}));
                ++asked;
                const test::Block b = answerTo(client, id);
                ASSERT_NE(b.h.msgSize, 0) << t.eqm << "/" << t.device << "[" << t.property << "] " << count << " x "
                                          << GetFormatAsString(format);
                if (count == 0) break; // the format of an empty output is not read
            }
        }
    }
    EXPECT_GT(asked, 1000);
}

} // namespace
