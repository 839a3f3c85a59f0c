// Links to a structure property of the demo server process: the records
// arrive in this process's host layout.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/struct_registry.h"
#include "../server/demo_support.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

// The demo's layout, registered here as a client registers the layouts it
// reads (the host records need not match the server's).
struct Range {
    double low;
    double high;
};
// With 8-byte aligned doubles the offsets are mode 0, gain 4, range 8 and enabled 24, and sizeof
// is 32 because of tail padding. SetUp passes offsetof and sizeof, so the registration follows
// whatever this compiler lays out.
struct Settings {
    int32_t mode;
    float gain;
    Range range;
    int32_t enabled;
};

class StructLinks : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // DemoRange is completed and sealed first because DemoSettings embeds it by tag in
        // "<DemoRange>range".
        ASSERT_EQ(AddFieldToStruct("DemoRange", offsetof(Range, low), 1, FMT_DOUBLE, "low"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoRange", offsetof(Range, high), 1, FMT_DOUBLE, "high"), 0);
        ASSERT_EQ(SealTaggedStruct("DemoRange", sizeof(Range), 1), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, mode), 1, FMT_INT32, "mode"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, gain), 1, FMT_FLOAT, "gain"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, range), 1, FMT_STRUCT, "<DemoRange>range"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, enabled), 1, FMT_BOOLEAN, "enabled"), 0);
        ASSERT_EQ(SealTaggedStruct("DemoSettings", sizeof(Settings), 1), 0);
        ASSERT_TRUE(server_.start(dir()));
        // The second entry carries the server's UDP port as an offset from 9003: a server on port
        // 9103 is written as 100.
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
    }
    void TearDown() override
    {
        // Clients close while the server is still up, and the layouts go after both; the next
        // test's SetUp registers the same tags again.
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        freeStructList(0);
        ClientTest::TearDown();
    }
    static DTYPE settingsDescriptor(Settings* s)
    {
        // The count is 1 structure, not a byte length; the tag tells which registered layout
        // applies. The tag copy needs 13 bytes including the terminator.
        DTYPE d = descriptor(s, 1, FMT_STRUCT);
        std::strcpy(d.tag, "DemoSettings");
        return d;
    }
    test::DemoServer server_;
};

TEST_F(StructLinks, SynchronousWriteAndRead)
{
    Settings written{7, 0.5f, {-3.0, 4.0}, 1};
    Settings echoed{};
    DTYPE in = settingsDescriptor(&written);
    DTYPE out = settingsDescriptor(&echoed);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV3", "SETTINGS", &out, &in, ACC_READ | ACC_WRITE, 2000), 0);
    // A second, read-only call fills a fresh zeroed record, so the values checked below cannot be
    // left over from the local input.
    Settings back{};
    DTYPE read = settingsDescriptor(&back);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV3", "SETTINGS", &read, nullptr, ACC_READ, 2000), 0);
    EXPECT_EQ(read.elementCount, 1);
    EXPECT_EQ(back.mode, 7);
    EXPECT_EQ(back.gain, 0.5f);
    EXPECT_EQ(back.range.low, -3.0);
    EXPECT_EQ(back.range.high, 4.0);
    EXPECT_EQ(back.enabled, 1);
}

std::atomic<int> gArrivals{0};
void onSettings(int, int code)
{
    // Notifications with a nonzero code are not counted, so an error cannot end the wait for the
    // first delivery.
    if (code == 0) ++gArrivals;
}

TEST_F(StructLinks, DataChangeLinkDeliversTheWrittenStructure)
{
    Settings seen{};
    DTYPE link = settingsDescriptor(&seen);
    gArrivals = 0;
    const int id = _attachLink("/DEMO/DEMO/DEV0", "SETTINGS", &link, nullptr, ACC_READ, 100, onSettings,
                               kModeDataChange, kNoCallbackId, nullptr, -1);
    ASSERT_GE(id, 0);
    // No cycle thread runs here: the test drives the client cycle.
    ASSERT_TRUE(test::cycleUntil([] { return gArrivals.load() > 0; }));

    Settings written{2, 9.0f, {1.0, 2.0}, 0};
    DTYPE in = settingsDescriptor(&written);
    DTYPE none{};
    // The write wants no data back, so the output descriptor is marked null; seen can then change
    // only through the link.
    none.format = static_cast<int16_t>(FMT_NULL);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "SETTINGS", &none, &in, ACC_READ | ACC_WRITE, 2000), 0);
    // The wait tests the content, not gArrivals, since an arrival may still carry the earlier
    // settings.
    ASSERT_TRUE(test::cycleUntil([&] { return seen.mode == 2; }));
    EXPECT_EQ(seen.gain, 9.0f);
    EXPECT_EQ(seen.range.high, 2.0);
}

} // namespace
