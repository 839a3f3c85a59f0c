// Many links against the demo server process: every link either delivers
// or reports why it cannot, none is left waiting in silence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../server/demo_support.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

std::mutex gLock;
std::map<int, int> gLastCode;   // link -> code of its latest callback

void told(int id, int code)
{
    std::lock_guard<std::mutex> lock(gLock);
    gLastCode[id] = code;
}

// Links whose latest callback is a delivery.
int delivered()
{
    int n = 0;
    for (const auto& [id, code] : gLastCode)
        if (code == 0) ++n;
    return n;
}

// Links whose latest callback is neither a delivery, nor the server's
// refusal (77), nor the link's time-out (45).
int toldOtherwise()
{
    int n = 0;
    for (const auto& [id, code] : gLastCode)
        if (code != 0 && code != 77 && code != 45) ++n;
    return n;
}

class ManyLinks : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        gLastCode.clear();
        // A server that takes 100 contracts.
        setenv("FEC_MAXIMUM_NUM_CONTRACTS", "100", 1);
        const bool started = server_.start(dir());
        unsetenv("FEC_MAXIMUM_NUM_CONTRACTS");
        ASSERT_TRUE(started);
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
    }
    void TearDown() override
    {
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    test::DemoServer server_;
};

// What a user may rely on: every link is told something, the server's 100
// contracts deliver, and every other link hears either the server's refusal
// (77) or, for a request whose refusal the kernel dropped with the rest of
// a burst its socket buffer could not hold, the link's time-out (45). How
// many of each depends on those buffers, not on the code; the first ones of
// the burst always arrive.
TEST_F(ManyLinks, RequestsBeyondTheServersContractsAreReportedNotDropped)
{
    // 1000 distinct requests: four devices, 250 sizes of WAVEFORM.
    constexpr int kLinks = 1000;
    std::vector<std::vector<float>> values(kLinks, std::vector<float>(250));
    std::vector<int> ids;
    for (int i = 0; i < kLinks; ++i) {
        DTYPE out = descriptor(values[static_cast<size_t>(i)].data(), 1 + (i / 4) % 250, FMT_FLOAT);
        const std::string device = "/DEMO/DEMO/DEV" + std::to_string(i % 4);
        const int id = _attachLink(device.c_str(), "WAVEFORM", &out, nullptr, 1, 1000, told, kModeTimer,
                                   kNoCallbackId, nullptr, -1);
        ASSERT_GE(id, 0) << i;
        ids.push_back(id);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(gLock);
            const bool settled = gLastCode.size() == ids.size() && delivered() == 100 && toldOtherwise() == 0;
            if (settled || std::chrono::steady_clock::now() > end) break;
        }
        clientCycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(gLock);
    std::map<int, int> histogram;
    for (const auto& [id, code] : gLastCode) ++histogram[code];
    std::string seen;
    for (const auto& [code, n] : histogram) seen += std::to_string(code) + ":" + std::to_string(n) + " ";
    EXPECT_EQ(gLastCode.size(), ids.size()) << "links never told anything; " << seen;
    EXPECT_EQ(delivered(), 100) << seen;
    EXPECT_EQ(toldOtherwise(), 0) << seen;
    EXPECT_GT(histogram[77], 0) << "no refusal of the server reached a link; " << seen;
}

} // namespace
