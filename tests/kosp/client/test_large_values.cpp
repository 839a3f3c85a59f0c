// Values of a megabyte and more read whole through synchronous calls
// against the demo server process: over UDP blocks and over TCP, with every
// access form the bridge and applications use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/exec_link.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/formats.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;

namespace {

class LargeValues : public test::DemoClientTest {
protected:
    void SetUp() override
    {
        // A megabyte comes over UDP as one burst of some 760 datagrams: the
        // client's socket holds them (the 64 KiB default would drop most,
        // and the call would end in a time-out).
        DemoClientTest::SetUp();
        _SystemAssignBufferSpace(4 << 20, 0);
    }
};

constexpr int kBigWave = 262144;   // 1 MiB of floats
constexpr int kBigRamp = 250001;   // 1 MB of INT32, filling no block evenly

float bigWaveAt(int i) { return static_cast<float>(std::sin(i * 1e-3)); }

struct Access {
    int word;
    const char* name;
};
// Reads as applications and the bridge make them: plain, with the count
// delivered (the bridge's read), over TCP, and both.
const Access kAccesses[] = {
    {0x0001, "READ"},
    {0x4001, "READ, count delivered"},
    {0x2001, "READ over TCP"},
    {0x6001, "READ over TCP, count delivered"},
};

TEST_F(LargeValues, LargeValuesComeWholeForEveryAccess)
{
    for (const Access& a : kAccesses) {
        SCOPED_TRACE(a.name);
        // One element more than asked for: nothing is written beyond the count.
        std::vector<float> wave(kBigWave + 1, std::numeric_limits<float>::quiet_NaN());
        DTYPE out = descriptor(wave.data(), kBigWave, FMT_FLOAT);
        ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "BIGWAVE", &out, nullptr, a.word, kAnswerBoundMs), 0);
        EXPECT_EQ(out.elementCount, kBigWave);
        for (int i : {0, 1, kBigWave / 2, kBigWave - 16384, kBigWave - 1})
            EXPECT_EQ(wave[static_cast<size_t>(i)], bigWaveAt(i)) << i;
        EXPECT_TRUE(std::isnan(wave[kBigWave]));

        std::vector<int32_t> ramp(kBigRamp + 1, -1);
        DTYPE r = descriptor(ramp.data(), kBigRamp, FMT_INT32);
        ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "BIGRAMP", &r, nullptr, a.word, kAnswerBoundMs), 0);
        EXPECT_EQ(r.elementCount, kBigRamp);
        for (int i : {0, kBigRamp / 2, kBigRamp - 1}) EXPECT_EQ(ramp[static_cast<size_t>(i)], 7 * i - 1000) << i;
        EXPECT_EQ(ramp[kBigRamp], -1);
    }
}

} // namespace
