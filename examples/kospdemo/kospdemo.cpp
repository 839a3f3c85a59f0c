// kospdemo: a stand-alone kosp server with the equipment module "DEMEQM"
// of four devices and a camera "CAMEQM", for trying clients against and for
// the tests.
//
//   kospdemo FECNAME [CONTEXT [PORTOFFSET]]
//
// The database home is FEC_HOME. SIGTERM or SIGINT stops the server; the
// exit status is 0 when every server thread has ended.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/stock/stock_handlers.h"

using namespace kosp;
using namespace kosp::server;

namespace {

constexpr int kDevices = 4;
constexpr int kWaveLength = 1024;

std::mutex gValuesMutex;
double gSetpoint[kDevices] = {};
std::atomic<int32_t> gCounter{0};

// 1 MiB of floats, made once and copied out per read: large transfers
// over UDP blocks and TCP measure the transport, not the module.
constexpr int kBigWaveLength = 262144;
const float* bigWave()
{
    static const std::vector<float> wave = [] {
        std::vector<float> w(kBigWaveLength);
        for (int i = 0; i < kBigWaveLength; ++i) w[static_cast<size_t>(i)] = static_cast<float>(std::sin(i * 1e-3));
        return w;
    }();
    return wave.data();
}

int deviceIndex(const char* device)
{
    const int n = GetDeviceNumber("DEMEQM", device);
    return n >= 0 && n < kDevices ? n : -1;
}

int demoEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    const int dev = deviceIndex(device);
    if (dev < 0) return 32; // device not connected
    const double now = MakeDataTimeStamp();
    if (std::strcmp(property, "TEMPERATURE") == 0) {
        if (out->elementCount < 1) return 14;
        static_cast<float*>(out->data)[0] = static_cast<float>(20.0 + dev + std::sin(now));
        return 0;
    }
    if (std::strcmp(property, "WAVEFORM") == 0) {
        auto* v = static_cast<float*>(out->data);
        for (int i = 0; i < out->elementCount; ++i)
            v[i] = static_cast<float>((dev + 1) * std::sin(2 * M_PI * i / kWaveLength));
        return 0;
    }
    if (std::strcmp(property, "BIGWAVE") == 0) {
        if (out->format != FMT_FLOAT) return 2;
        const int n = std::min(std::max(out->elementCount, 0), kBigWaveLength);
        std::memcpy(out->data, bigWave(), static_cast<size_t>(n) * sizeof(float));
        return 0;
    }
    if (std::strcmp(property, "COUNTER") == 0) {
        if (out->elementCount < 1) return 14;
        static_cast<int32_t*>(out->data)[0] = gCounter.fetch_add(1) + 1;
        return 0;
    }
    if (std::strcmp(property, "DEVNAME") == 0) {
        if (out->elementCount < 1) return 14;
        char* name = static_cast<char*>(out->data);
        std::memset(name, 0, 64);
        std::snprintf(name, 64, "demo device %d", dev);
        return 0;
    }
    if (std::strcmp(property, "SETPOINT") == 0) {
        std::lock_guard<std::mutex> lock(gValuesMutex);
        if ((access & ACC_WRITE) && in->elementCount > 0) {
            if (in->format != FMT_DOUBLE) return 2;
            gSetpoint[dev] = static_cast<double*>(in->data)[0];
        }
        if (out->elementCount > 0) static_cast<double*>(out->data)[0] = gSetpoint[dev];
        return 0;
    }
    return 36; // illegal property
}

// A camera of one device whose FRAME is a small grey image: a gradient
// that moves by one grey level per frame.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 8;
constexpr int kFrameBytes = kFrameWidth * kFrameHeight;
std::atomic<int32_t> gFrameNumber{0};

int cameraEqm(const char*, const char* property, DTYPE* out, DTYPE*, short access, void*)
{
    if (std::strcmp(property, "FRAME") != 0) return 36; // illegal property
    if (access & ACC_WRITE) return 33;                   // unauthorised action
    if (out->elementCount < kFrameBytes) return 25;      // data buffer too small
    auto* image = static_cast<uint8_t*>(out->data);
    ImageHeader h{};
    h.version = 1;
    h.totalLength = static_cast<int32_t>(sizeof h) + kFrameBytes;
    const double now = MakeDataTimeStamp();
    h.timestampSec = static_cast<int32_t>(now);
    h.timestampUSec = static_cast<int32_t>((now - h.timestampSec) * 1e6);
    std::snprintf(h.cameraPort, sizeof h.cameraPort, "demo camera");
    h.sourceWidth = h.aoiWidth = kFrameWidth;
    h.sourceHeight = h.aoiHeight = kFrameHeight;
    h.bytesPerPixel = 1;
    h.effBitsPerPixel = 8;
    h.horzBinning = h.vertBinning = 1;
    h.frameNumber = gFrameNumber.fetch_add(1) + 1;
    h.xScale = h.yScale = 1.0f;
    h.appFrameSize = kFrameBytes;
    std::memcpy(image, &h, sizeof h);
    for (int i = 0; i < kFrameBytes; ++i) image[sizeof h + i] = static_cast<uint8_t>(i + h.frameNumber);
    out->elementCount = kFrameBytes;
    return 0;
}

int registerDemo(const char* fecName, const char* context, int portOffset)
{
    int rc = RegisterFecInformation(fecName, "DEMO", context, "kosp demo server", "loopback", "none", "tests",
                                    portOffset);
    if (rc != 0) return rc;
    rc = RegisterEquipmentModule("DEMO", "DEMEQM", kDevices, demoEqm, nullptr, nullptr, 1000, nullptr);
    if (rc != 0) return rc;
    for (int i = 0; i < kDevices; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "DEV%d", i);
        RegisterDeviceName("DEMEQM", name, i);
    }
    RegisterProperty("DEMEQM", "TEMPERATURE", 1, FMT_FLOAT, ACC_READ, "[15:30 C] temperature");
    // Amplitude in volts over one period of 512 ns.
    RegisterProperty("DEMEQM", "WAVEFORM", kWaveLength, FMT_FLOAT, ACC_READ, "[-4:4 V][0:512 ns]waveform");
    RegisterProperty("DEMEQM", "COUNTER", 1, FMT_INT32, ACC_READ, "calls answered");
    RegisterProperty("DEMEQM", "DEVNAME", 1, FMT_NAME64, ACC_READ, "device description");
    RegisterProperty("DEMEQM", "SETPOINT", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE, "set point");
    RegisterProperty("DEMEQM", "BIGWAVE", kBigWaveLength, FMT_FLOAT, ACC_READ, "[-1:1 V]1 MiB waveform");

    rc = RegisterEquipmentModule("CAMERA", "CAMEQM", 1, cameraEqm, nullptr, nullptr, 1000, nullptr);
    if (rc != 0) return rc;
    RegisterDeviceName("CAMEQM", "CAM0", 0);
    RegisterProperty("CAMEQM", "FRAME", kFrameBytes, FMT_IMAGE, ACC_READ, "camera frame");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FECNAME [CONTEXT [PORTOFFSET]]\n", argv[0]);
        return 2;
    }
    const char* context = argc > 2 ? argv[2] : "DEMO";
    const int portOffset = argc > 3 ? std::atoi(argv[3]) : 0;
    // The server's threads inherit this mask; the main thread takes the
    // stop signals with sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Every kosp server answers the stock and meta-properties.
    kosp::stock::installStockServices();
    int rc = registerDemo(argv[1], context, portOffset);
    if (rc != 0) {
        std::fprintf(stderr, "kospdemo: registration failed: %d\n", rc);
        return 1;
    }
    // The ports are open before the server says it is ready.
    rc = initIPServer();
    if (rc != 0) {
        std::fprintf(stderr, "kospdemo: cannot open the server ports: %d\n", rc);
        return 1;
    }
    rc = SystemInit();
    if (rc != 0) {
        std::fprintf(stderr, "kospdemo: server start failed: %d\n", rc);
        return 1;
    }
    std::printf("kospdemo %s ready on port offset %d\n", argv[1], portOffset);
    std::fflush(stdout);
    int signalNumber = 0;
    sigwait(&stop, &signalNumber);
    rc = SystemStop();
    freeServerMemory();
    return rc == 0 ? 0 : 1;
}
