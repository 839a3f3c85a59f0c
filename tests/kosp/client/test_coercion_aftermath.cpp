// A call that the server coerces (a network-only property read as STRING,
// without NETWORK access) fails on its own: the calls of the process that
// follow, to the same server, are answered as before.
#include <gtest/gtest.h>

#include <cstdint>

#include "demo_client_fixture.h"
#include "kosp/client/exec_link.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

using CoercionAftermath = test::DemoClientTest;

TEST_F(CoercionAftermath, CallsAfterAStringReadOfANetworkPropertyAreAnswered)
{
    for (int i = 0; i < 2; ++i) {
        char* text[1] = {nullptr};
        DTYPE out = descriptor(text, 1, FMT_STRING);
        // Refused or timed out: not a value.
        EXPECT_NE(ExecLinkEx("/DEMO/NETDEMO/NET0", "NETCOUNTER", &out, nullptr, 1, 5000), 0);
    }
    // Both exports of the server: the one coerced and another.
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
        float value = 0;
        DTYPE out = descriptor(&value, 1, FMT_FLOAT);
        const bool net = i % 2 == 1;
        const int rc = ExecLinkEx(net ? "/DEMO/NETDEMO/CH1" : "/DEMO/DEMO/DEV0", net ? "CHANNELS" : "TEMPERATURE", &out,
                                  nullptr, 1, test::kAnswerBoundMs);
        if (rc != 0) ++failed;
        ASSERT_LT(failed, 3) << "call " << i << ": " << rc;
        if (net) EXPECT_FLOAT_EQ(value, 1.5f);
    }
    EXPECT_EQ(failed, 0);
}

} // namespace
