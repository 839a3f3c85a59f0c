// Access locks against the demo server: setting, renewal, information, and
// the refusal another client gets.
#include "kosp/client/access_locks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "../server/request_support.h"
#include "demo_client_fixture.h"
#include "kosp/runtime/formats.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::kAnswerBoundMs;

namespace {

class AccessLocks : public test::DemoClientTest {
protected:
    void TearDown() override
    {
        while (accessLockLst != nullptr) rmvAccessLock(nullptr, nullptr);
        DemoClientTest::TearDown();
    }
    // Another client (its own socket and user) writes ACCESSLOCK or LEVEL;
    // the server's code.
    int otherWrites(const char* property, int type, int duration)
    {
        test::Call c;
        c.eqm = "ACCEQM";
        c.device = "OPEN";
        c.property = property;
        c.access = 2;
        c.sizeIn = 2;
        c.formatIn = FMT_INT16;
        int16_t in[2] = {static_cast<int16_t>(type), static_cast<int16_t>(duration)};
        if (std::strcmp(property, "ACCESSLOCK") != 0) {
            c.sizeIn = 1;
            c.formatIn = FMT_DOUBLE;
            const double v = 1.5;
            c.input.assign(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 8);
        } else {
            c.input.assign(reinterpret_cast<const char*>(in), reinterpret_cast<const char*>(in) + 4);
        }
        other_.send(server_.udpPort(), test::requestPacket(7, {c}, "INTRUDER"));
        const std::vector<char> answer = other_.receive(kAnswerBoundMs);
        const auto blocks = test::parseResponse7(answer);
        return blocks.empty() ? -1 : blocks[0].h.compCode & 0xfff;
    }
    test::UdpClient other_;
};

// Before the client has started (no system mutexes yet) nothing is locked:
// a release says so; the check runs in a fresh process of its own.
TEST(AccessLocksBeforeStart, NothingIsLockedBeforeTheClientStarts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(FreeAccessLock("DEMO", "ACCESS") == 158 && GetAccessLockStatus("DEMO", "ACCESS") == 158
                               ? 0
                               : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(AccessLocks, ArgumentsAreCheckedBeforeAnyCall)
{
    EXPECT_EQ(SetAccessLock("DEMO", "ACCESS", 4, 10), 20);
    EXPECT_EQ(SetAccessLock("DEMO", "ACCESS", 0x10, 10), 20);
    EXPECT_EQ(SetAccessLock(nullptr, "ACCESS", 1, 10), 20);
    EXPECT_EQ(SetAccessLock("DEMO", "", 1, 10), 20);
    EXPECT_EQ(FreeAccessLock("DEMO", nullptr), 20);
    EXPECT_EQ(FreeAccessLock("DEMO", "ACCESS"), 158);
    EXPECT_EQ(GetAccessLockStatus("DEMO", "ACCESS"), 158);
    char owner[32];
    EXPECT_EQ(GetAccessLockInformation("DEMO", "ACCESS", nullptr, nullptr, nullptr), 20);
    EXPECT_EQ(GetAccessLockInformation("", "ACCESS", owner, nullptr, nullptr), 20);
    EXPECT_EQ(accessLockLst, nullptr);
}

// The remaining time is asserted against the seconds that really passed,
// so that a slow machine does not make it look short.
TEST_F(AccessLocks, ALockKeepsOthersOutAndIsRenewedBeforeItExpires)
{
    std::time_t since = std::time(nullptr);
    ASSERT_EQ(SetAccessLock("DEMO", "ACCESS", 2, 10), 0);
    AccessLockEntry* e = accessLockLst;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->server, "ACCESS");
    EXPECT_EQ(e->duration, 60);   // type 2 always asks for a minute
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(GetAccessLockStatus("demo", "access"), 0);

    char owner[32], address[32], remaining[32];
    std::memset(owner, 'x', sizeof owner);
    ASSERT_EQ(GetAccessLockInformation("DEMO", "ACCESS", owner, address, remaining), 0);
    EXPECT_GT(std::strlen(owner), 0u);
    EXPECT_LT(std::strlen(owner), 32u);
    int seconds = -1;
    ASSERT_EQ(std::sscanf(remaining, "%d sec remaining", &seconds), 1) << remaining;
    EXPECT_GE(seconds, 60 - static_cast<int>(std::time(nullptr) - since) - 1);
    EXPECT_LE(seconds, 60);

    EXPECT_EQ(otherWrites("LEVEL", 0, 0), 105);
    EXPECT_EQ(otherWrites("ACCESSLOCK", 1, 30), 105);

    // Five seconds before it runs out, the client cycle sets it again.
    const int32_t old = static_cast<int32_t>(std::time(nullptr)) - 56;
    e->timeSet = old;
    since = std::time(nullptr);
    ASSERT_TRUE(cycleUntil([&] { return e->timeSet > old && e->status == 0; }));
    ASSERT_EQ(GetAccessLockInformation("DEMO", "ACCESS", owner, nullptr, remaining), 0);
    ASSERT_EQ(std::sscanf(remaining, "%d sec remaining", &seconds), 1) << remaining;
    EXPECT_GE(seconds, 60 - static_cast<int>(std::time(nullptr) - since) - 1);
    EXPECT_LE(seconds, 60);

    EXPECT_EQ(FreeAccessLock("DEMO", "ACCESS"), 0);
    EXPECT_EQ(accessLockLst, nullptr);
    EXPECT_EQ(otherWrites("LEVEL", 0, 0), 0);
}

TEST_F(AccessLocks, ALockHeldByAnotherClientIsRefused)
{
    ASSERT_EQ(otherWrites("ACCESSLOCK", 2, 30), 0);
    EXPECT_EQ(SetAccessLock("DEMO", "ACCESS", 1, 120), 105);   // the try
    // Set directly, the refusal stays in the entry.
    EXPECT_EQ(_setAccessLock("DEMO", "ACCESS", 1, 120), 105);
    ASSERT_NE(accessLockLst, nullptr);
    EXPECT_EQ(accessLockLst->status, 105);
    EXPECT_EQ(accessLockLst->duration, 60);
    EXPECT_EQ(GetAccessLockStatus("DEMO", "ACCESS"), 105);
    char owner[32];
    ASSERT_EQ(GetAccessLockInformation("DEMO", "ACCESS", owner, nullptr, nullptr), 0);
    EXPECT_STREQ(owner, "INTRUDER");
    EXPECT_EQ(otherWrites("ACCESSLOCK", 0, 0), 0);

    // The synchronous form sets it with one call.
    EXPECT_EQ(_setAccessLock("DEMO", "ACCESS", 1 | kAccessLockSynchronous, 5), 0);
    EXPECT_EQ(accessLockLst->status, 0);
    EXPECT_EQ(accessLockLst->duration, 5);
    EXPECT_EQ(rmvAccessLock(nullptr, nullptr), 0);
    EXPECT_EQ(accessLockLst, nullptr);
}

} // namespace
