// Freeing the server's memory at shutdown takes the client's network
// globals with it, while the globals receiver still gets packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kosp/client/globals_support.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_support.h"
#include "kosp/client/network_globals.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/formats.h"
#include "kosp/server/kernel/kernel.h"

using namespace kosp;

namespace {

class FreeServerMemory : public test::GlobalsTest {};

TEST_F(FreeServerMemory, DropsTheGlobalsWhileTheReceiverRuns)
{
    test::useNameFiles(dir(), "GLOBALS,GLBFEC,GLBEQM,SITE\n", "GLBFEC,127.0.0.1,0\n");
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        const int s = test::senderSocket("127.0.0.1");
        for (int32_t i = 1; !stop.load(); ++i) {
            const double now = 1.7e9 + i;
            test::sendTo(s, "127.0.0.1", GetGCastPort(),
                         test::globalsPacket(7, {test::block("SYSTIME", FMT_DOUBLE, &now, 1, 1700000000 + i, 0)}));
            sent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(s);
    });
    double value = 0;
    DTYPE out = test::descriptor(&value, 1, FMT_DOUBLE);
    const int index = recvNetGlobal("SYSTIME", &out, nullptr);
    EXPECT_GE(index, 0);
    // The receiver writes the value under the link data lock.
    EXPECT_TRUE(test::cycleUntil([&] {
        double seen = 0;
        LinkDataMemcpy(&seen, &value, sizeof seen);
        return seen > 1.7e9;
    }));
    server::freeServerMemory();
    // Packets still sent after the free find nothing to write into.
    const int before = sent.load();
    EXPECT_TRUE(test::cycleUntil([&] { return sent.load() > before + 10; }));
    stop = true;
    sender.join();
    EXPECT_EQ(nglobals.load(), 0);
    EXPECT_EQ(glbTbl, nullptr);
    EXPECT_EQ(glbPrmLst.load(), nullptr);
}

} // namespace
