// Calls of a module of this very process ("/LOCAL/..."), made while the
// server delivers a subscription of the same module to a network client.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/client/central_services.h"
#include "kosp/client/link_interface.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

// Registered length of WAVE, SLOW and SHORT, and the size of the buffers the tests offer for them.
// The ramp the handler writes therefore ends at index 299 with the value 299.
constexpr int kWave = 300;
std::atomic<int32_t> gValue{0};
// Guards gLastDevice. Calls made for the WAVE subscription write the string as well as the local
// calls, so readers in the tests take the lock too.
std::mutex gDeviceLock;
std::string gLastDevice;
// Element count that SHORT reports back; a test sets it before the call.
std::atomic<int> gShort{0};

// The handler records the device before it looks at the property, so even a call it refuses leaves
// its device name in gLastDevice. An unknown property gives 36.
int localEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    {
        std::lock_guard<std::mutex> lock(gDeviceLock);
        gLastDevice = device;
    }
    if (std::strcmp(property, "VALUE") == 0) {
        // The write comes before the read, so a call with both access bits gets back the value it
        // has just sent: 5 in, 5 out.
        if ((access & ACC_WRITE) && in->elementCount >= 1) gValue = static_cast<int32_t*>(in->data)[0];
        if (out->elementCount >= 1) static_cast<int32_t*>(out->data)[0] = gValue;
        return 0;
    }
    if (std::strcmp(property, "WAVE") == 0 || std::strcmp(property, "SLOW") == 0) {
        auto* f = static_cast<float*>(out->data);
        // Element i holds i. A buffer prefilled with -1 thus shows whether it was filled to its
        // end.
        for (int32_t i = 0; i < out->elementCount; ++i) f[i] = static_cast<float>(i);
        return 0;
    }
    if (std::strcmp(property, "SHORT") == 0) {
        // Fewer values than asked for.
        out->elementCount = static_cast<uint32_t>(gShort.load());
        return 0;
    }
    if (std::strcmp(property, "GUARD") == 0) {
        // Whether another thread finds the module's data mutex taken.
        ExportListEntry* e = GetExportListItem("LOCEQM");
        // Stays -1 if the probe does not run, which matches neither expected answer.
        int taken = -1;
        // The probe needs a thread of its own, because a thread that already owns a mutex may be
        // allowed to take it again. The join makes the result readable here and keeps the captured
        // references alive.
        std::thread([&] {
            taken = WaitForMutex(e->mutexes.hDataProtectionMutex, 0) != 0 ? 1 : 0;
            // Given back only when the probe got it, and by the thread that took it.
            if (taken == 0) ReleaseSystemMutex(e->mutexes.hDataProtectionMutex);
        }).join();
        if (out->elementCount >= 1) static_cast<int32_t*>(out->data)[0] = taken;
        return 0;
    }
    return 36;
}

// Runs one module in a live server of this process. A test calls waitForModule before its first
// local call, since initialisation happens in a server pass and not during registration.
class LocalLink : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        ASSERT_EQ(RegisterFecInformation("LOCFEC", "", "LOCCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("LOCEXP", "LOCEQM", 2, localEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("LOCEQM", "DEV0", 0);
        RegisterDeviceName("LOCEQM", "DEV1", 1);
        RegisterProperty("LOCEQM", "VALUE", 1, FMT_INT32, ACC_READ | ACC_WRITE, "value");
        RegisterProperty("LOCEQM", "WAVE", kWave, FMT_FLOAT, ACC_READ, "wave");
        RegisterProperty("LOCEQM", "SLOW", kWave, FMT_FLOAT, ACC_READ, "wave in a thread of its own");
        RegisterProperty("LOCEQM", "GUARD", 1, FMT_INT32, ACC_READ, "data mutex held during the call");
        RegisterProperty("LOCEQM", "SHORT", kWave, FMT_FLOAT, ACC_READ, "returns fewer values than asked for");
        // This setting is what makes a local call of SLOW return 38, although its handler branch
        // is the same as that of WAVE.
        SetCallPropertyInSeparateThread("LOCEQM", "SLOW", 1);
    }
    // The first server pass initialises the module.
    void waitForModule()
    {
        ExportListEntry* e = GetExportListItem("LOCEQM");
        ASSERT_NE(e, nullptr);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
        // The loop ends on success or at the time limit; the assertion below tells the two apart.
        while (!e->thread.initialized.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(e->thread.initialized.load());
    }
};

TEST_F(LocalLink, ReadsAndWritesWhileTheServerDeliversASubscription)
{
    waitForModule();
    // A network client keeps a fast subscription of the same module busy.
    std::atomic<bool> stop{false};
    // Counted in the subscriber thread and read in the test's own thread, hence atomic.
    std::atomic<int> deliveries{0};
    std::thread subscriber([&] {
        test::UdpClient client;
        test::Call c;
        c.eqm = "LOCEQM";
        c.property = "WAVE";
        c.sizeOut = kWave;
        c.formatOut = FMT_FLOAT;
        c.mode = XF_TIMER;
        c.interval = 100;
        client.send(9003 + offset_, test::requestPacket(7, {c}));
        // Empty results are not counted. The stop flag is looked at between receives, so the
        // thread ends only after the receive in progress returns.
        while (!stop) {
            if (!client.receive(200).empty()) ++deliveries;
        }
    });
    // Stops and joins the subscriber on every way out, including a failed ASSERT, which returns
    // from the test at once. Destroying a thread that is still joinable would end the process. The
    // object is declared after the flag and the thread, so it is destroyed before them.
    struct Joined {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joined()
        {
            stop = true;
            thread.join();
        }
    } joined{stop, subscriber};
    for (int i = 0; i < 200; ++i) {
        // Runs from 1 to 200 and so never equals the -1 that read starts with.
        int32_t written = i + 1;
        DTYPE in{};
        in.elementCount = 1;
        in.format = FMT_INT32;
        in.data = &written;
        int32_t read = -1;
        DTYPE out{};
        out.elementCount = 1;
        out.format = FMT_INT32;
        out.data = &read;
        ASSERT_EQ(ExecLink("/LOCAL/LOCEQM/DEV1", "VALUE", &out, &in, ACC_READ | ACC_WRITE), 0) << i;
        EXPECT_EQ(read, written);
        std::vector<float> wave(kWave, -1.0f);
        DTYPE w{};
        w.elementCount = kWave;
        w.format = FMT_FLOAT;
        w.data = wave.data();
        // The prefix is accepted in lower case as well.
        ASSERT_EQ(ExecLink("/local/LOCEQM/DEV0", "WAVE", &w, nullptr, ACC_READ), 0) << i;
        EXPECT_EQ(wave[kWave - 1], static_cast<float>(kWave - 1));
    }
    // Deliveries went on while the local calls ran.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    // Waits for two deliveries, as a single answer would not show that the subscription repeats.
    while (deliveries.load() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(deliveries.load(), 2);
}

// With data protection a handler runs holding its module's data mutex.
TEST_F(LocalLink, DataProtectionHoldsTheModulesDataMutexDuringACall)
{
    waitForModule();
    // The setting is global to the process; with 0 as the last value, protection is off when the
    // loop has ended.
    for (const int protect : {1, 0}) {
        SetSystemUseDataProtection(protect);
        int32_t taken = -1;
        DTYPE out{};
        out.elementCount = 1;
        out.format = FMT_INT32;
        out.data = &taken;
        ASSERT_EQ(ExecLocalLink("LOCEQM/DEV0", "GUARD", &out, nullptr, ACC_READ), 0);
        // Protection 1 must give taken 1, and protection 0 must give 0.
        EXPECT_EQ(taken, protect);
    }
}

TEST_F(LocalLink, EdgesOfTheLocalCall)
{
    waitForModule();
    int32_t value = 0;
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_INT32;
    out.data = &value;
    // A module without a device: the property is called with an empty one.
    EXPECT_EQ(ExecLocalLink("LOCEQM", "VALUE", &out, nullptr, ACC_READ), 0);
    {
        std::lock_guard<std::mutex> lock(gDeviceLock);
        EXPECT_EQ(gLastDevice, "");
    }
    // A backslash separates module and device just as a slash does.
    EXPECT_EQ(ExecLocalLink("LOCEQM\\DEV1", "VALUE", &out, nullptr, ACC_READ), 0);
    {
        std::lock_guard<std::mutex> lock(gDeviceLock);
        EXPECT_EQ(gLastDevice, "DEV1");
    }
    std::vector<float> wave(kWave);
    DTYPE w{};
    w.elementCount = kWave;
    w.format = FMT_FLOAT;
    w.data = wave.data();
    EXPECT_EQ(ExecLocalLink("LOCEQM/DEV0", "SLOW", &w, nullptr, ACC_READ), 38);
    // A caller that asks for the returned count (0x4000) learns it, also
    // when the module returned nothing.
    for (const int n : {120, 0}) {
        gShort = n;
        // The call before has overwritten the count. Without this line the second round would ask
        // for 120 elements instead of 300.
        w.elementCount = kWave;
        const int code = ExecLocalLink("LOCEQM/DEV0", "SHORT", &w, nullptr, ACC_READ | 0x4000);
        EXPECT_EQ(code, 0) << n;
        EXPECT_EQ(w.elementCount, static_cast<uint32_t>(n));
    }
    // With no module name before the slash the call is refused with 20.
    EXPECT_EQ(ExecLocalLink("/DEV0", "VALUE", &out, nullptr, ACC_READ), 20);
    EXPECT_EQ(ExecLocalLink("LOCEQM/DEV0", "NOSUCH", &out, nullptr, ACC_READ), 36);
    // A module this process does not export goes to the network.
    EXPECT_NE(ExecLink("/LOCAL/NOTHERE/DEV0", "VALUE", &out, nullptr, ACC_READ), 0);
    // A logbook entry always goes to the network, also for a local name.
    EXPECT_NE(PrintToLogbook("/LOCAL/LOCEQM", "DEVP", nullptr, nullptr, nullptr, "entry", nullptr, 0, 0), 0);
    {
        std::lock_guard<std::mutex> lock(gDeviceLock);
        // Had the entry been handled in this process, localEqm would have recorded DEVP as the
        // last device.
        EXPECT_NE(gLastDevice, "DEVP");
    }
}

} // namespace
