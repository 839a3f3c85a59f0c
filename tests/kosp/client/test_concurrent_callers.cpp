// Several threads making the same synchronous call of the demo server
// process while others attach and close links of that request, each
// buffer freed as soon as its call returns or its link is closed: every
// caller gets its own right answer or an error code, never 0 with another's
// data or none, and the library writes no buffer whose call or link has
// ended (the sanitizers see to that).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/thread_test_support.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::waitFor;

namespace {

using Clock = std::chrono::steady_clock;

// The member "mode" of the demo's status word 0x0b.
constexpr int16_t kStatusMode = 1;
constexpr float kGain = 1.75f;
constexpr int kWaveValues = 100;

// Seconds of each run: a few by default, more for the soak.
double runSeconds(double normal)
{
    const char* soak = std::getenv("KOSP_TEST_CONCURRENT_SECONDS");
    return soak != nullptr && std::atof(soak) > 0 ? std::atof(soak) : normal;
}

struct Tally {
    std::atomic<long> calls{0};
    std::atomic<long> answered{0};
    std::atomic<long> wrong{0};
    std::atomic<long> callbacks{0};
    std::atomic<long> wrongCallbacks{0};
    std::atomic<double> lastWrong{0};   // the value of the last wrong answer
    std::string report() const
    {
        char text[200];
        std::snprintf(text, sizeof text, "%ld calls, %ld answered, %ld wrong (last %g); %ld callbacks, %ld wrong",
                      calls.load(), answered.load(), wrong.load(), lastWrong.load(), callbacks.load(),
                      wrongCallbacks.load());
        return text;
    }
    void wrongValue(double value)
    {
        lastWrong.store(value);
        ++wrong;
    }
};

// A link attached and closed by the churn thread: its own buffer and what
// it expects there.
struct ChurnLink {
    std::vector<char> buffer;
    std::function<bool(const void*)> right;
    Tally* tally;
};

void churnCallback(int, int code, void* reference)
{
    auto* link = static_cast<ChurnLink*>(reference);
    ++link->tally->callbacks;
    if (code == 0 && !link->right(link->buffer.data())) ++link->tally->wrongCallbacks;
}

class ConcurrentCallers : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(server_.start(dir()));
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\nRECORDS,DEMOFEC,RECEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
        // The cycle thread of a program, beside the callers' own cycles.
        cycling_.store(true);
        cycler_ = std::thread([this] {
            while (cycling_.load()) {
                clientCycle();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override
    {
        cycling_.store(false);
        if (cycler_.joinable()) cycler_.join();
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        freeStructList(0);
        ClientTest::TearDown();
    }

    // Runs each caller in a thread of its own until the time is up.
    static void runTogether(double seconds, const std::vector<std::function<void()>>& callers)
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        std::vector<std::thread> threads;
        for (const auto& call : callers)
            threads.emplace_back([&call, end] {
                while (Clock::now() < end) call();
            });
        for (auto& t : threads) t.join();
    }

    // Attaches a TIMER link of the request, lets it run a few milliseconds
    // and closes it; its buffer goes with the close.
    static void churn(const char* device, const char* property, int count, int format, int access, Tally& tally,
                      std::function<bool(const void*)> right, int elementBytes)
    {
        auto* link = new ChurnLink{std::vector<char>(static_cast<size_t>(count) * elementBytes), std::move(right), &tally};
        DTYPE out = descriptor(link->buffer.data(), count, format);
        const int lid = AttachLinkEx2(device, property, &out, nullptr, access, 100, churnCallback, kModeTimer,
                                      kNoCallbackId, link);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 20));
        if (lid >= 0) CloseLink(lid);
        delete link;
    }

    // Writes kGain into the device's settings through the whole structure,
    // whose layout this process registers.
    static void writeGain(const char* device)
    {
        struct Settings {
            int32_t mode;
            float gain;
            double low, high;
            int32_t enabled;
        };
        ASSERT_EQ(AddFieldToStruct("DemoRange", 0, 1, FMT_DOUBLE, "low"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoRange", 8, 1, FMT_DOUBLE, "high"), 0);
        ASSERT_EQ(SealTaggedStruct("DemoRange", 16, 1), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, mode), 1, FMT_INT32, "mode"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, gain), 1, FMT_FLOAT, "gain"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, low), 1, FMT_STRUCT, "<DemoRange>range"), 0);
        ASSERT_EQ(AddFieldToStruct("DemoSettings", offsetof(Settings, enabled), 1, FMT_BOOLEAN, "enabled"), 0);
        ASSERT_EQ(SealTaggedStruct("DemoSettings", sizeof(Settings), 1), 0);
        Settings written{3, kGain, -1.0, 1.0, 1};
        DTYPE in = descriptor(&written, 1, FMT_STRUCT);
        std::strcpy(in.tag, "DemoSettings");
        DTYPE none{};
        none.format = static_cast<int16_t>(FMT_NULL);
        const std::string name = std::string("/DEMO/DEMO/") + device;
        ASSERT_EQ(ExecLinkEx(name.c_str(), "SETTINGS", &none, &in, ACC_READ | ACC_WRITE, 2000), 0);
    }
    // A synchronous call of the gain into a buffer of its own.
    static void callGain(Tally& tally, const char* device, int access)
    {
        auto* gain = new float[1]{-1};
        DTYPE out = descriptor(gain, 1, FMT_FLOAT);
        ++tally.calls;
        if (ExecLinkEx(device, "SETTINGS.gain", &out, nullptr, access, 1000) == 0) {
            ++tally.answered;
            if (*gain != kGain) tally.wrongValue(*gain);
        }
        delete[] gain;
    }
    static bool rightGain(const void* p) { return *static_cast<const float*>(p) == kGain; }

    test::DemoServer server_;
    std::atomic<bool> cycling_{false};
    std::thread cycler_;
};

// A call of one bitfield member from two threads, each with a buffer of
// its own that it frees when the call returns, over UDP and over TCP.
// One synchronous read of a bitfield member into a buffer freed as soon as
// the call returns.
void readMember(Tally& tally, int access)
{
    auto* b = new int16_t[1]{-1};
    DTYPE out = descriptor(b, 1, FMT_INT16);
    ++tally.calls;
    if (ExecLinkEx("/DEMO/RECORDS/REC0", "STATUS.mode", &out, nullptr, access, 1000) == 0) {
        ++tally.answered;
        if (*b != kStatusMode) tally.wrongValue(*b);
    }
    delete[] b;
}

TEST_F(ConcurrentCallers, BitfieldMemberCallsEachGetTheMember)
{
    for (const int access : {static_cast<int>(ACC_READ), ACC_READ | ACC_CONNECT}) {
        SCOPED_TRACE(access);
        Tally tally;
        const auto call = [&tally, access] { readMember(tally, access); };
        runTogether(runSeconds(3), {call, call});
        EXPECT_EQ(tally.wrong.load(), 0) << tally.report();
        EXPECT_GT(tally.answered.load(), 0) << tally.report();
    }
}

// Synchronous calls of a structure field while links of the same field
// come and go: no finished call is told as a dependent of another link.
TEST_F(ConcurrentCallers, StructureFieldCallsBesideChurningLinksEachGetTheField)
{
    ASSERT_NO_FATAL_FAILURE(writeGain("DEV1"));

    Tally tally;
    const auto call = [&tally] { callGain(tally, "/DEMO/DEMO/DEV1", ACC_READ); };
    const auto links = [&tally] {
        churn("/DEMO/DEMO/DEV1", "SETTINGS.gain", 1, FMT_FLOAT, ACC_READ, tally,
              rightGain, sizeof(float));
    };
    runTogether(runSeconds(4), {call, call, links});
    EXPECT_EQ(tally.wrong.load() + tally.wrongCallbacks.load(), 0) << tally.report();
    EXPECT_GT(tally.answered.load(), 0) << tally.report();
}

// Synchronous reads of a waveform by two threads while a third attaches
// and closes TIMER links of the same request: no call returns 0 with a
// buffer it was never given the answer in.
TEST_F(ConcurrentCallers, CallsBesideChurningTimerLinksNeverReturnZerosWithCodeZero)
{
    std::vector<double> reference(kWaveValues);
    DTYPE first = descriptor(reference.data(), kWaveValues, FMT_DOUBLE);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "WAVEFORM", &first, nullptr, ACC_READ, 2000), 0);
    ASSERT_NE(reference[1], 0.0);
    const auto right = [&reference](const void* p) {
        return std::memcmp(p, reference.data(), reference.size() * sizeof(double)) == 0;
    };
    Tally tally;
    const auto call = [&tally, &right] {
        std::vector<double> wave(kWaveValues, 0.0);
        DTYPE out = descriptor(wave.data(), kWaveValues, FMT_DOUBLE);
        ++tally.calls;
        if (ExecLinkEx("/DEMO/DEMO/DEV1", "WAVEFORM", &out, nullptr, ACC_READ, 1000) == 0) {
            ++tally.answered;
            if (!right(wave.data())) tally.wrongValue(wave[1]);
        }
    };
    const auto links = [&tally, &right] {
        churn("/DEMO/DEMO/DEV1", "WAVEFORM", kWaveValues, FMT_DOUBLE, ACC_READ, tally, right, sizeof(double));
    };
    runTogether(runSeconds(4), {call, call, links});
    EXPECT_EQ(tally.wrong.load() + tally.wrongCallbacks.load(), 0) << tally.report();
    EXPECT_GT(tally.answered.load(), 0) << tally.report();
}

// A parent closed by its dependent's callback, while its answer is being
// told: it keeps receiving for the dependent in a buffer of its own, which
// holds that answer, not zeros. A link that joins it at once is told from
// that buffer; the closed parent's caller buffer, scribbled on after the
// close, is read no more.
struct JoinedLink {
    std::vector<double> buffer = std::vector<double>(kWaveValues, 0.0);
    std::function<void()> onTold;
    std::atomic<int> told{0};
    std::atomic<int> wrong{0};
    const std::vector<double>* reference = nullptr;
};

void joinedCallback(int, int code, void* reference)
{
    auto* link = static_cast<JoinedLink*>(reference);
    if (code != 0) return;
    if (link->buffer != *link->reference) ++link->wrong;
    ++link->told;
    if (link->onTold) link->onTold();
}

TEST_F(ConcurrentCallers, ParentClosedWhileItsAnswerIsToldKeepsThatAnswerForWhoJoinsIt)
{
    std::vector<double> reference(kWaveValues);
    DTYPE first = descriptor(reference.data(), kWaveValues, FMT_DOUBLE);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "WAVEFORM", &first, nullptr, ACC_READ, 2000), 0);
    ASSERT_NE(reference[1], 0.0);

    // A long interval: the joining link comes well before the next answer.
    constexpr int kInterval = 1000;
    const auto attach = [](JoinedLink& link) {
        DTYPE out = descriptor(link.buffer.data(), kWaveValues, FMT_DOUBLE);
        return AttachLinkEx2("/DEMO/DEMO/DEV1", "WAVEFORM", &out, nullptr, ACC_READ, kInterval, joinedCallback,
                             kModeTimer, kNoCallbackId, &link);
    };
    JoinedLink parent, dependent, joiner;
    parent.reference = dependent.reference = joiner.reference = &reference;
    const int parentId = attach(parent);
    ASSERT_GE(parentId, 0);
    ASSERT_TRUE(waitFor([&parent] { return parent.told.load() > 0; }));
    // Told as it joins (on this thread), then with the parent's next
    // answer (on the thread that tells the parent): that one closes it.
    std::atomic<bool> closed{false};
    const auto self = std::this_thread::get_id();
    dependent.onTold = [&] {
        if (std::this_thread::get_id() == self || closed.load()) return;
        EXPECT_EQ(CloseLink(parentId), 0);
        std::fill(parent.buffer.begin(), parent.buffer.end(), -1.0);
        closed.store(true);
    };
    const int dependentId = attach(dependent);
    ASSERT_GE(dependentId, 0);
    ASSERT_TRUE(waitFor([&closed] { return closed.load(); }));
    // Until the telling of that answer is over.
    ASSERT_TRUE(waitFor([parentId] { return linkEntry(parentId)->notified.load() != 0; }));
    const int joinerId = attach(joiner);
    ASSERT_GE(joinerId, 0);
    ASSERT_TRUE(waitFor([&joiner] { return joiner.told.load() > 0; }));
    EXPECT_EQ(joiner.wrong.load(), 0);
    EXPECT_EQ(dependent.wrong.load(), 0);
    EXPECT_EQ(CloseLink(joinerId), 0);
    EXPECT_EQ(CloseLink(dependentId), 0);
}

// Threads attaching and closing TIMER links of one large request, so that
// each is by turns the parent others join, a dependent told with its
// parent, and a closed parent kept for its dependents: a link's buffer and
// reference are freed as soon as its close returns, and every callback
// finds the whole waveform in its buffer (a parent closed while its answer
// was told once left its dependents zeros). Longer with the soak.
TEST_F(ConcurrentCallers, LinksOfOneRequestComingAndGoingAreWrittenOnlyWhileOpen)
{
    constexpr int kValues = 65536;
    std::vector<float> reference(kValues);
    DTYPE first = descriptor(reference.data(), kValues, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "BIGWAVE", &first, nullptr, ACC_READ, 2000), 0);
    ASSERT_NE(reference[1], 0.0f);
    const auto right = [&reference](const void* p) {
        return std::memcmp(p, reference.data(), reference.size() * sizeof(float)) == 0;
    };
    Tally tally;
    const auto links = [&tally, &right] {
        churn("/DEMO/DEMO/DEV1", "BIGWAVE", kValues, FMT_FLOAT, ACC_READ, tally, right, sizeof(float));
    };
    runTogether(runSeconds(4), {links, links, links});
    EXPECT_EQ(tally.wrongCallbacks.load(), 0) << tally.report();
    EXPECT_GT(tally.callbacks.load(), 0) << tally.report();
}

// A queued link whose callback is slow, told by one cycle thread while
// another takes its arrivals in: every arrival is queued and told in turn,
// none refused for a queue held while a callback runs.
struct CountedLink {
    int32_t value = 0;
    std::atomic<int> told{0};
    std::atomic<int> gaps{0};
    int32_t last = 0;
};

void countedCallback(int, int code, void* reference)
{
    auto* link = static_cast<CountedLink*>(reference);
    if (code != 0) return;
    if (link->told.fetch_add(1) > 0 && link->value != link->last + 1) ++link->gaps;
    link->last = link->value;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

TEST_F(ConcurrentCallers, QueuedArrivalsOfASlowCallbackAreEachTold)
{
    const int depth = gClnRecvQueueDepth.load();
    SetClnRecvQueueDepth(1000);
    CountedLink link;
    DTYPE out = descriptor(&link.value, 1, FMT_INT32);
    const int lid = AttachLinkEx2("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, ACC_READ, 20, countedCallback, kModeTimer,
                                  kNoCallbackId, &link);
    SetClnRecvQueueDepth(depth);
    ASSERT_GE(lid, 0);
    // A second thread cycling: one tells the link while the other receives.
    const auto end = Clock::now() + std::chrono::duration<double>(runSeconds(3));
    while (Clock::now() < end) {
        clientCycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(CloseLink(lid), 0);
    EXPECT_GT(link.told.load(), 10);
    EXPECT_EQ(link.gaps.load(), 0) << link.told.load() << " told";
}

// The soak: all of the above at once, over UDP and TCP, for as long as
// KOSP_TEST_CONCURRENT_SECONDS says (only then: it is not a run of every
// build).
TEST_F(ConcurrentCallers, MixedCallersAndLinksSoak)
{
    if (std::getenv("KOSP_TEST_CONCURRENT_SECONDS") == nullptr) GTEST_SKIP() << "a soak: KOSP_TEST_CONCURRENT_SECONDS";
    std::vector<double> reference(kWaveValues);
    DTYPE first = descriptor(reference.data(), kWaveValues, FMT_DOUBLE);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "WAVEFORM", &first, nullptr, ACC_READ, 2000), 0);
    ASSERT_NO_FATAL_FAILURE(writeGain("DEV2"));
    const auto right = [&reference](const void* p) {
        return std::memcmp(p, reference.data(), reference.size() * sizeof(double)) == 0;
    };
    Tally tally;
    std::vector<std::function<void()>> callers;
    for (const int access : {static_cast<int>(ACC_READ), ACC_READ | ACC_CONNECT}) {
        callers.emplace_back([&tally, access] { readMember(tally, access); });
        callers.emplace_back([&tally, &right, access] {
            std::vector<double> wave(kWaveValues, 0.0);
            DTYPE out = descriptor(wave.data(), kWaveValues, FMT_DOUBLE);
            ++tally.calls;
            if (ExecLinkEx("/DEMO/DEMO/DEV2", "WAVEFORM", &out, nullptr, access, 1000) == 0) {
                ++tally.answered;
                if (!right(wave.data())) tally.wrongValue(wave[1]);
            }
        });
        callers.emplace_back([&tally, access] {
            churn("/DEMO/RECORDS/REC0", "STATUS.mode", 1, FMT_INT16, access, tally,
                  [](const void* p) { return *static_cast<const int16_t*>(p) == kStatusMode; }, sizeof(int16_t));
        });
        callers.emplace_back([&tally, access] { callGain(tally, "/DEMO/DEMO/DEV2", access); });
        callers.emplace_back([&tally, access] {
            churn("/DEMO/DEMO/DEV2", "SETTINGS.gain", 1, FMT_FLOAT, access, tally, rightGain, sizeof(float));
        });
        callers.emplace_back([&tally, &right, access] {
            churn("/DEMO/DEMO/DEV2", "WAVEFORM", kWaveValues, FMT_DOUBLE, access, tally, right, sizeof(double));
        });
    }
    runTogether(runSeconds(3), callers);
    EXPECT_EQ(tally.wrong.load() + tally.wrongCallbacks.load(), 0) << tally.report();
    EXPECT_GT(tally.answered.load(), 0) << tally.report();
}

} // namespace
