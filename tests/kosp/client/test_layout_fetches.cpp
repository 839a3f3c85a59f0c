// Structure fields and bitfield members read over TCP from several threads
// while others attach and close links and acquire layouts from the server:
// a layout is fetched while no lock is held that the answer's receive
// thread needs, and the receive thread processes an answer without the
// bucket lock, so nothing hangs; and each call that answers 0 holds its own
// field or member.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/remote_layouts.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

constexpr int kTcpRead = ACC_READ | ACC_CONNECT;

class LayoutFetches : public test::DemoClientTest {
protected:
    const char* moduleRows() const override { return "DEMO,DEMOFEC,DEMEQM,DEMO\nRECORDS,DEMOFEC,RECEQM,DEMO\n"; }
};

void noCallback(int, int) {}

TEST_F(LayoutFetches, FieldsAndMembersOverTcpWithAttachesClosesAndFetches)
{
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<float> lastGain{0};
    std::atomic<int> lastMode{1};
    // The demo's settings start at zero; the buffers start elsewhere.
    auto fieldReader = [&] {
        while (!stop.load()) {
            float gain = -1;
            DTYPE out = descriptor(&gain, 1, FMT_FLOAT);
            const int rc = ExecLinkEx("/DEMO/DEMO/DEV1", "SETTINGS.gain", &out, nullptr, kTcpRead, 1000);
            if (rc == 0) {
                ++answered;
                if (gain != 0.0f) {
                    ++wrong;
                    lastGain = gain;
                }
            }
        }
    };
    auto memberReader = [&] {
        while (!stop.load()) {
            int16_t mode = -1;
            DTYPE out = descriptor(&mode, 1, FMT_INT16);
            const int rc = ExecLinkEx("/DEMO/RECORDS/REC0", "STATUS.mode", &out, nullptr, kTcpRead, 1000);
            if (rc == 0) {
                ++answered;
                if (mode != 1) {   // the demo's status 0x0b: mode 1
                    ++wrong;
                    lastMode = mode;
                }
            }
        }
    };
    // Links of other fields and members come and go: each new one is
    // relinked to its whole value by the thread that receives its answer.
    auto attacher = [&] {
        int32_t mode = 0;
        int32_t enabled = 0;
        int16_t ready = 0;
        while (!stop.load()) {
            DTYPE m = descriptor(&mode, 1, FMT_INT32);
            DTYPE e = descriptor(&enabled, 1, FMT_INT32);
            DTYPE r = descriptor(&ready, 1, FMT_INT16);
            const int ids[] = {
                AttachLink("/DEMO/DEMO/DEV1", "SETTINGS.mode", &m, nullptr, kTcpRead, 50, noCallback, kModeTimer),
                AttachLink("/DEMO/DEMO/DEV1", "SETTINGS.enabled", &e, nullptr, kTcpRead, 50, noCallback, kModeTimer),
                AttachLink("/DEMO/RECORDS/REC0", "STATUS.ready", &r, nullptr, kTcpRead, 50, noCallback, kModeTimer)};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int id : ids)
                if (id >= 0) CloseLink(id);
        }
    };
    // Acquisitions of layouts the server does not have: each one fetches.
    auto fetcher = [&] {
        while (!stop.load()) {
            acquireAndRegisterStruct("/DEMO/DEMO/DEV1", "NoSuchLayout", 1);
            acquireAndRegisterBitfield("/DEMO/RECORDS/REC0", "NoSuchBits");
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(fieldReader);
    threads.emplace_back(fieldReader);
    threads.emplace_back(memberReader);
    threads.emplace_back(memberReader);
    threads.emplace_back(attacher);
    threads.emplace_back(fetcher);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stop = true;
    // The watchdog: threads caught in a deadlock never end.
    auto joined = std::async(std::launch::async, [&] {
        for (auto& t : threads) t.join();
    });
    if (joined.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "the callers did not end within 30 s: a deadlock\n");
        std::_Exit(1);
    }
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "of " << answered.load() << " answers; last gain " << lastGain.load()
                                << ", last mode " << lastMode.load();
}

} // namespace
