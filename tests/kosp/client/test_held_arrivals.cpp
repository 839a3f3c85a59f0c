// A data block that arrives for a link while its callback runs on another
// thread: held for the link and delivered once that callback returns, on
// the callback's thread; dropped when the link was closed meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/formats.h"
#include "../server/request_support.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;

namespace {

// What the callback saw, and a gate that holds it inside the callback.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<double> values;
    std::vector<std::thread::id> threads;
    const double* buffer = nullptr;
    bool gated = false;    // the next callback waits for open()
    bool waiting = false;  // a callback waits at the gate
    int inside = 0;
    int mostInside = 0;

    void open()
    {
        std::lock_guard<std::mutex> l(lock);
        gated = false;
        changed.notify_all();
    }
    template <typename F>
    bool waitFor(F done)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(kosp::test::kAnswerBoundMs), done);
    }
};
Seen gSeen;

void onSetpoint(int, int code)
{
    std::unique_lock<std::mutex> l(gSeen.lock);
    gSeen.mostInside = std::max(gSeen.mostInside, ++gSeen.inside);
    if (code == 0) {
        gSeen.values.push_back(*gSeen.buffer);
        gSeen.threads.push_back(std::this_thread::get_id());
    }
    if (gSeen.gated) {
        gSeen.waiting = true;
        gSeen.changed.notify_all();
        gSeen.changed.wait_for(l, std::chrono::milliseconds(kosp::test::kAnswerBoundMs), [] { return !gSeen.gated; });
        gSeen.waiting = false;
    }
    --gSeen.inside;
    gSeen.changed.notify_all();
}

class HeldArrivals : public test::DemoClientTest {
protected:
    void SetUp() override
    {
        DemoClientTest::SetUp();
        gSeen.values.clear();
        gSeen.threads.clear();
        gSeen.buffer = &value_;
        gSeen.gated = gSeen.waiting = false;
        gSeen.inside = gSeen.mostInside = 0;
    }
    void TearDown() override
    {
        gSeen.open();
        stopCycle();
        DemoClientTest::TearDown();
    }
    // The client cycle on a thread of its own, which runs the callbacks.
    void startCycle()
    {
        cycle_ = std::thread([this] {
            cycleThread_ = std::this_thread::get_id();
            while (!stop_.load()) {
                clientCycle();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stopCycle()
    {
        stop_.store(true);
        if (cycle_.joinable()) cycle_.join();
    }
    // Another client writes the set point of DEV1.
    void write(double v)
    {
        test::Call w;
        w.device = "DEV1";
        w.property = "SETPOINT";
        w.access = 3;   // read back in the same call, as a client's write does
        w.sizeOut = w.sizeIn = 1;
        w.formatOut = w.formatIn = FMT_DOUBLE;
        w.input.assign(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + sizeof v);
        writer_.send(server_.udpPort(), test::requestPacket(7, {w}));
        const auto answer = test::parseResponse7(writer_.receive(test::kAnswerBoundMs));
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_EQ(answer[0].h.compCode, 0);
    }
    // A data-change link without a queue (as the bridge keeps its links)
    // whose callback has told its first value; then the next callback is
    // held at the gate by the value written, and another value arrives,
    // received by this thread, while it waits there.
    void arriveDuringCallback(double during, double after)
    {
        SetClnRecvQueueDepth(0);
        DTYPE out = descriptor(&value_, 1, FMT_DOUBLE);
        lid_ = AttachLink("/DEMO/DEMO/DEV1", "SETPOINT", &out, nullptr, 1, 60000, onSetpoint, kModeDataChange);
        ASSERT_GE(lid_, 0);
        startCycle();
        ASSERT_TRUE(gSeen.waitFor([] { return !gSeen.values.empty(); }));
        {
            std::lock_guard<std::mutex> l(gSeen.lock);
            gSeen.gated = true;
        }
        write(during);
        ASSERT_TRUE(gSeen.waitFor([] { return gSeen.waiting; }));
        write(after);
        ConTblEntry* e = linkEntry(lid_);
        ASSERT_TRUE(cycleUntil([e] { return e->heldArrival != nullptr; }));
    }

    double value_ = 0;
    int lid_ = -1;
    test::UdpClient writer_;
    std::thread cycle_;
    std::thread::id cycleThread_;
    std::atomic<bool> stop_{false};
};

TEST_F(HeldArrivals, DeliveredAfterTheCallbackOnItsThread)
{
    ASSERT_NO_FATAL_FAILURE(arriveDuringCallback(11.5, 12.5));
    gSeen.open();
    ASSERT_TRUE(gSeen.waitFor([] { return !gSeen.values.empty() && gSeen.values.back() == 12.5; }));
    std::lock_guard<std::mutex> l(gSeen.lock);
    std::vector<double> told(gSeen.values.begin() + 1, gSeen.values.end());
    EXPECT_EQ(told, (std::vector<double>{11.5, 12.5}));
    EXPECT_EQ(gSeen.threads.back(), cycleThread_);
    EXPECT_EQ(gSeen.mostInside, 1);   // never re-entered
}

TEST_F(HeldArrivals, DroppedWhenTheLinkIsClosedMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(arriveDuringCallback(21.5, 22.5));
    EXPECT_EQ(CloseLink(lid_), 0);
    gSeen.open();
    ConTblEntry* e = linkEntry(lid_);
    // The notifier first: let go after the held arrival is taken, it
    // orders the read of it.
    ASSERT_TRUE(cycleUntil([e] { return e->notifier.load() == 0 && e->heldArrival == nullptr; }));
    std::lock_guard<std::mutex> l(gSeen.lock);
    EXPECT_EQ(gSeen.values.back(), 21.5);
    EXPECT_EQ(std::count(gSeen.values.begin(), gSeen.values.end(), 22.5), 0);
}

} // namespace
