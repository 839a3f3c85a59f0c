// kospdemo: a stand-alone kosp server with the equipment module "DEMEQM"
// of four devices, a camera "CAMEQM", "NETEQM" (a multicast-only property,
// a property with devices of its own) and "ACCEQM", whose write access the
// files of the database home and its own lists restrict, and "SREQM",
// whose settings survive a restart, for trying clients against and for the
// tests.
//
//   kospdemo FECNAME [CONTEXT [PORTOFFSET]]
//
// The database home is FEC_HOME. SIGTERM or SIGINT stops the server; the
// exit status is 0 when every server thread has ended. With
// KOSP_CATCH_BREAK=TRUE the library's break handler takes those signals and
// stops the server through the console's quit (exit status 0).
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <unistd.h>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/failover.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/scheduling.h"
#include "kosp/server/model/registration.h"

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

// A second large value, of another format and of a length that fills no
// block evenly: value i is 7 i - 1000.
constexpr int kBigRampLength = 250001;

// The description of each device, made once and kept for the process.
const char* deviceDescription(int dev)
{
    static const std::vector<std::vector<char>> names = [] {
        std::vector<std::vector<char>> n(kDevices, std::vector<char>(64, 0));
        for (int i = 0; i < kDevices; ++i) std::snprintf(n[static_cast<size_t>(i)].data(), 64, "demo device %d", i);
        return n;
    }();
    return names[static_cast<size_t>(dev)].data();
}

int deviceIndex(const char* device)
{
    const int n = GetDeviceNumber("DEMEQM", device);
    return n >= 0 && n < kDevices ? n : -1;
}

// Every value goes out through the runtime's conversions, which write it in
// the format and count the caller asked for, or answer 2 (illegal format)
// for a format that cannot hold it; a module never stores its own type
// into the caller's buffer.
int demoEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    const int dev = deviceIndex(device);
    if (dev < 0) return 32; // device not connected
    const double now = MakeDataTimeStamp();
    if (std::strcmp(property, "TEMPERATURE") == 0) {
        if (out->elementCount < 1) return 14;
        const float t = static_cast<float>(20.0 + dev + std::sin(now));
        return PutValuesFromFloatEx(out, &t, 1, 0);
    }
    if (std::strcmp(property, "WAVEFORM") == 0) {
        if (out->elementCount < 1) return 14;
        std::vector<float> v(static_cast<size_t>(out->elementCount));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>((dev + 1) * std::sin(2 * M_PI * static_cast<double>(i) / kWaveLength));
        return PutValuesFromFloatEx(out, v.data(), out->elementCount, 0);
    }
    if (std::strcmp(property, "BIGWAVE") == 0) {
        if (out->format != FMT_FLOAT) return 2;
        const int n = std::min(std::max(out->elementCount, 0), kBigWaveLength);
        std::memcpy(out->data, bigWave(), static_cast<size_t>(n) * sizeof(float));
        return 0;
    }
    if (std::strcmp(property, "BIGRAMP") == 0) {
        if (out->format != FMT_INT32) return 2;
        const int n = std::min(std::max(out->elementCount, 0), kBigRampLength);
        auto* ramp = static_cast<int32_t*>(out->data);
        for (int i = 0; i < n; ++i) ramp[i] = 7 * i - 1000;
        return 0;
    }
    if (std::strcmp(property, "COUNTER") == 0) {
        if (out->elementCount < 1) return 14;
        const int32_t n = gCounter.fetch_add(1) + 1;
        return PutValuesFromLongEx(out, &n, 1, 0);
    }
    if (std::strcmp(property, "DEVNAME") == 0) {
        if (out->elementCount < 1) return 14;
        // A caller that asks for text pointers (STRING, KEYVALUE) gets
        // pointers into the text handed over, which the server reads after
        // the handler returned: the text outlives the call.
        return PutValuesFromString(out, deviceDescription(dev), FMT_NAME64, 1, 0);
    }
    if (std::strcmp(property, "SETPOINT") == 0) {
        bool written = false;
        double value;
        {
            std::lock_guard<std::mutex> lock(gValuesMutex);
            if ((access & ACC_WRITE) && in->elementCount > 0) {
                if (in->format != FMT_DOUBLE) return 2;
                gSetpoint[dev] = static_cast<double*>(in->data)[0];
                written = true;
            }
            value = gSetpoint[dev];
        }
        // Every new set point reaches the device's data-change clients at
        // once, not at their next interval, so that none is skipped. The
        // scheduling reads the property through this handler: the lock is
        // no longer held.
        if (written) {
            char list[80];
            std::snprintf(list, sizeof list, "SETPOINT<%s>", device);
            _SystemScheduleProperty("DEMEQM", list);
        }
        if (out->elementCount < 1) return 0;
        return PutValuesFromDoubleEx(out, &value, 1, 0);
    }
    return 36; // illegal property
}

// "NETEQM" of one device: NETCOUNTER is served only to NETWORK requests
// (one multicast contract for all callers), and CHANNELS has devices of its
// own, named by its CHANNELS.NAM.
constexpr int kChannels = 3;
std::atomic<int32_t> gNetCounter{0};

int netEqm(const char* device, const char* property, DTYPE* out, DTYPE*, short access, void*)
{
    if (access & ACC_WRITE) return 33; // unauthorised action
    if (std::strcmp(property, "CHANNELS.NAM") == 0) {
        if (out->format != FMT_NAME64) return 2; // illegal format
        const int n = std::clamp(out->elementCount, 0, kChannels);
        auto* names = static_cast<char*>(out->data);
        std::memset(names, 0, static_cast<size_t>(n) * 64);
        for (int i = 0; i < n; ++i) std::snprintf(names + 64 * i, 64, "CH%d", i);
        out->elementCount = n;
        return 0;
    }
    if (out->elementCount < 1) return 14;
    // Values go out in the format and count the caller asked for, as in
    // demoEqm.
    if (std::strcmp(property, "CHANNELS") == 0) {
        const int channel = GetDeviceNumberEx("NETEQM", device, "CHANNELS");
        if (channel < 0 || channel >= kChannels) return 32; // device not connected
        const float value = 1.5f * static_cast<float>(channel);
        return PutValuesFromFloatEx(out, &value, 1, 0);
    }
    if (std::strcmp(property, "NETCOUNTER") == 0) {
        const int32_t n = gNetCounter.fetch_add(1) + 1;
        return PutValuesFromLongEx(out, &n, 1, 0);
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
    if (out->format != FMT_IMAGE) return 2;              // illegal format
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

// SETTINGS: a structure per device with a nested range and a flag, read and
// written whole. Its layout is registered under the tag "DemoSettings".
struct DemoRange {
    double low;
    double high;
};
struct DemoSettings {
    int32_t mode;
    float gain;
    DemoRange range;
    int32_t enabled;   // BOOLEAN
};
DemoSettings gSettings[kDevices] = {};

int registerSettingsLayout()
{
    int rc = AddFieldToStruct("DemoRange", offsetof(DemoRange, low), 1, FMT_DOUBLE, "low");
    if (rc == 0) rc = AddFieldToStruct("DemoRange", offsetof(DemoRange, high), 1, FMT_DOUBLE, "high");
    if (rc == 0) rc = SealTaggedStruct("DemoRange", sizeof(DemoRange), 1);
    if (rc == 0) rc = AddFieldToStruct("DemoSettings", offsetof(DemoSettings, mode), 1, FMT_INT32, "mode");
    if (rc == 0) rc = AddFieldToStruct("DemoSettings", offsetof(DemoSettings, gain), 1, FMT_FLOAT, "gain");
    if (rc == 0) rc = AddFieldToStruct("DemoSettings", offsetof(DemoSettings, range), 1, FMT_STRUCT, "<DemoRange>range");
    if (rc == 0) rc = AddFieldToStruct("DemoSettings", offsetof(DemoSettings, enabled), 1, FMT_BOOLEAN, "enabled");
    if (rc == 0) rc = SealTaggedStruct("DemoSettings", sizeof(DemoSettings), kDevices);
    return rc;
}

int settingsHandler(const char* device, const char*, DTYPE* out, DTYPE* in, short access, void*)
{
    const int dev = deviceIndex(device);
    if (dev < 0) return 32; // device not connected
    // The server hands over host records of the registered layout; their
    // count is the number of whole structures asked for.
    std::lock_guard<std::mutex> lock(gValuesMutex);
    if ((access & ACC_WRITE) && in != nullptr && in->elementCount > 0) {
        if (in->format != FMT_STRUCT || std::strncmp(in->tag, "DemoSettings", 16) != 0) return 62;
        std::memcpy(&gSettings[dev], in->data, sizeof(DemoSettings));
    }
    if (out != nullptr && out->elementCount > 0) {
        if (out->format != FMT_STRUCT || std::strncmp(out->tag, "DemoSettings", 16) != 0) return 62;
        std::memcpy(out->data, &gSettings[dev], sizeof(DemoSettings));
        out->elementCount = 1;
    }
    return 0;
}

// ACCEQM keeps one double per device and property. Its users and networks
// files (ACCEQM/users.csv, ipnets.csv, ...) come from the database home;
// LIMIT is writable by OPERATOR only, BAND from 10.0.0.0/8 only and the
// device GUARDED by EXPERT only. STATUS and SECRET are exclusive: STATUS
// serves only the holder of an access lock, SECRET checks its readers too.
constexpr int kAccessDevices = 2;
double gAccessValues[kAccessDevices][4] = {};

int accessEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    const int dev = GetDeviceNumber("ACCEQM", device);
    if (dev < 0 || dev >= kAccessDevices) return 32;
    static const char* const names[] = {"LEVEL", "LIMIT", "BAND", "STATUS"};
    int slot = -1;
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(property, names[i]) == 0) slot = i;
    if (std::strcmp(property, "SECRET") == 0) slot = 3;
    if (slot < 0) return 36;
    std::lock_guard<std::mutex> lock(gValuesMutex);
    if ((access & ACC_WRITE) && in->elementCount > 0) {
        if (in->format != FMT_DOUBLE) return 2;
        gAccessValues[dev][slot] = static_cast<double*>(in->data)[0];
    }
    if (out->elementCount > 0) {
        if (out->format != FMT_DOUBLE) return 2;
        static_cast<double*>(out->data)[0] = gAccessValues[dev][slot];
    }
    return 0;
}

int registerAccessDemo()
{
    int rc = RegisterEquipmentModule("ACCESS", "ACCEQM", kAccessDevices, accessEqm, nullptr, nullptr, 1000, nullptr);
    if (rc != 0) return rc;
    RegisterDeviceName("ACCEQM", "OPEN", 0);
    RegisterDeviceName("ACCEQM", "GUARDED", 1);
    for (const char* name : {"LEVEL", "LIMIT", "BAND"})
        RegisterProperty("ACCEQM", name, 1, FMT_DOUBLE, ACC_READ | ACC_WRITE, "value");
    RegisterProperty("ACCEQM", "STATUS", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE | ACC_XREAD, "exclusive while locked");
    RegisterProperty("ACCEQM", "SECRET", 1, FMT_DOUBLE, ACC_XREAD, "exclusive to the module's writers");
    char users[16] = "OPERATOR";
    AssignPropertyAccessList("ACCEQM", "LIMIT", users, 1);
    char nets[64] = "10.0.0.0/16";
    AssignPropertyNetsList("ACCEQM", "BAND", nets, 1);
    char experts[16] = "EXPERT";
    return AssignDeviceAccessList("ACCEQM", "GUARDED", experts, 1);
}

// "SAVEDEMO" (SREQM): settings of several shapes kept across restarts:
// LEVELS, a channel array of one INT32 per device; LABEL, a NAME64 per
// device; TRACE, eight floats per device.
constexpr int kSaveDevices = 4;
constexpr int kTrace = 8;
std::mutex gSavedMutex;
int32_t gLevels[kSaveDevices] = {};
char gLabels[kSaveDevices][64] = {};
float gTraces[kSaveDevices][kTrace] = {};

int saveEqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    const int dev = GetDeviceNumber("SREQM", device);
    if (dev < 0 || dev >= kSaveDevices) return 32; // device not connected
    const bool write = (access & ACC_WRITE) != 0 && in->elementCount > 0;
    std::lock_guard<std::mutex> lock(gSavedMutex);
    if (std::strcmp(property, "LEVELS") == 0) {
        // Channel k of a value from device dev is device dev + k.
        if ((write && in->format != FMT_INT32) || (out->elementCount > 0 && out->format != FMT_INT32)) return 2;
        for (int k = 0; write && k < in->elementCount && dev + k < kSaveDevices; ++k)
            gLevels[dev + k] = static_cast<const int32_t*>(in->data)[k];
        const int n = std::min(out->elementCount, kSaveDevices - dev);
        if (n > 0) std::memcpy(out->data, gLevels + dev, static_cast<size_t>(n) * sizeof(int32_t));
        if (out->elementCount > 0) out->elementCount = std::max(n, 0);
        return 0;
    }
    if (std::strcmp(property, "LABEL") == 0) {
        if ((write && in->format != FMT_NAME64) || (out->elementCount > 0 && out->format != FMT_NAME64)) return 2;
        if (write) std::memcpy(gLabels[dev], in->data, 64);
        if (out->elementCount > 0) std::memcpy(out->data, gLabels[dev], 64);
        return 0;
    }
    if (std::strcmp(property, "TRACE") == 0) {
        if ((write && in->format != FMT_FLOAT) || (out->elementCount > 0 && out->format != FMT_FLOAT)) return 2;
        if (write)
            std::memcpy(gTraces[dev], in->data, static_cast<size_t>(std::min(in->elementCount, kTrace)) * sizeof(float));
        const int n = std::min(out->elementCount, kTrace);
        if (n > 0) std::memcpy(out->data, gTraces[dev], static_cast<size_t>(n) * sizeof(float));
        return 0;
    }
    return 36; // illegal property
}

int registerSaveDemo()
{
    int rc = RegisterEquipmentModule("SAVEDEMO", "SREQM", kSaveDevices, saveEqm, nullptr, nullptr, 1000, nullptr);
    if (rc != 0) return rc;
    for (int i = 0; i < kSaveDevices; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "SR%d", i);
        RegisterDeviceName("SREQM", name, i);
    }
    DTYPE levels{}, level{};
    levels.elementCount = kSaveDevices;
    levels.format = FMT_INT32;
    level.elementCount = 1;
    level.format = FMT_INT32;
    rc = RegisterPropertyInformation("SREQM", "LEVELS", &levels, &level, ACC_READ | ACC_WRITE | kMarkSaveRestore,
                                     AT_CHANNEL, 0, "one level per device", -1, nullptr);
    if (rc < 0) return -rc;
    RegisterProperty("SREQM", "LABEL", 1, FMT_NAME64, ACC_READ | ACC_WRITE | kMarkSaveRestore, "device label");
    RegisterProperty("SREQM", "TRACE", kTrace, FMT_FLOAT, ACC_READ | ACC_WRITE | kMarkSaveRestore, "device trace");
    return 0;
}

// "RECORDS" (RECEQM): answers in the record formats, for trying clients
// against them. GRID is an MDA of 4 x 3 floats, GRID7 a record that claims
// seven dimensions (refused by the server), SNAPSHOT an IMAGE whose record
// points to a frame of the module's own, SPECTRUMIN takes a GSPECTRUM and
// gives back its start, increment and values as floats, LOG is a HISTORY
// of floats and STATUS a bitfield "DemoStatus" with the members ready,
// mode and error. KOSPDEMO_TRANSPORT_CEILING raises the server's transport
// ceiling (bytes), so that outputs larger than one transport unit go out
// whole.
constexpr int kGridX = 4;
constexpr int kGridY = 3;
constexpr int kSnapshotBytes = 64;
constexpr int kSpectrumValues = 64;
constexpr int kLogRecords = 8;
constexpr int kLogRecordBytes = 16 + 4;   // time stamp, stamps, one float
constexpr uint16_t kStatusValue = 0x0b;   // ready 1, mode 1, error 1
std::mutex gRecordsMutex;
float gSpectrumStart = 0;
float gSpectrumInc = 0;
int gSpectrumCount = 0;
float gSpectrumValues[kSpectrumValues] = {};

bool hasTag(const DTYPE* d, const char* tag) { return std::strncmp(d->tag, tag, sizeof d->tag) == 0; }

int gridAnswer(DTYPE* out, int dimensions)
{
    if (out->format != FMT_MDA || !hasTag(out, "FLOAT")) return 2;     // illegal format
    if (out->elementCount < kGridX * kGridY) return 25;                   // data buffer too small
    // The server hands over an MDA record whose data array is its buffer.
    auto* grid = static_cast<MdaRecord*>(out->data);
    MdaDimension x{}, y{};
    x.length = kGridX;
    std::snprintf(x.label, sizeof x.label, "x");
    y.length = kGridY;
    std::snprintf(y.label, sizeof y.label, "y");
    auto* values = static_cast<float*>(grid->data);
    MakeMDA(grid, "demo grid", FMT_FLOAT, values, 2, &x, &y);
    for (int i = 0; i < kGridX * kGridY; ++i) values[i] = 0.5f * static_cast<float>(i);
    grid->numberOfDimensions = dimensions;
    out->elementCount = kGridX * kGridY;
    return 0;
}

int recordsEqm(const char*, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    const bool write = (access & ACC_WRITE) != 0 && in != nullptr && in->elementCount > 0;
    if (std::strcmp(property, "SPECTRUMIN") == 0) {
        std::lock_guard<std::mutex> lock(gRecordsMutex);
        if (write) {
            if (in->format != FMT_GSPECTRUM) return 2;
            // A header whose body pointer points to the values.
            const auto* spectrum = static_cast<const GSpectrumRecord*>(in->data);
            gSpectrumStart = spectrum->hdr.start;
            gSpectrumInc = spectrum->hdr.inc;
            gSpectrumCount = std::clamp(spectrum->bufferSize, 0, kSpectrumValues);
            std::memcpy(gSpectrumValues, spectrum->data, static_cast<size_t>(gSpectrumCount) * sizeof(float));
        }
        if (out->elementCount < 1) return 0;
        if (out->format != FMT_FLOAT) return 2;
        std::vector<float> answer{gSpectrumStart, gSpectrumInc};
        answer.insert(answer.end(), gSpectrumValues, gSpectrumValues + gSpectrumCount);
        const int n = std::min(out->elementCount, static_cast<int>(answer.size()));
        std::memcpy(out->data, answer.data(), static_cast<size_t>(n) * sizeof(float));
        out->elementCount = n;
        return 0;
    }
    if (access & ACC_WRITE) return 33;   // unauthorised action
    if (std::strcmp(property, "GRID") == 0) return gridAnswer(out, 2);
    if (std::strcmp(property, "GRID7") == 0) return gridAnswer(out, 7);
    if (std::strcmp(property, "SNAPSHOT") == 0) {
        if (out->format != FMT_IMAGE) return 2;
        if (out->elementCount < kSnapshotBytes) return 25;
        static uint8_t frame[kSnapshotBytes];
        for (int i = 0; i < kSnapshotBytes; ++i) frame[i] = static_cast<uint8_t>(3 * i + 1);
        // The header and a pointer to the module's own frame: the server
        // copies the frame behind the header.
        auto* image = static_cast<ImageRecord*>(out->data);
        image->hdr = ImageHeader{};
        image->hdr.version = 1;
        image->hdr.totalLength = static_cast<int32_t>(sizeof image->hdr) + kSnapshotBytes;
        std::snprintf(image->hdr.cameraPort, sizeof image->hdr.cameraPort, "demo snapshot");
        image->hdr.sourceWidth = image->hdr.aoiWidth = 8;
        image->hdr.sourceHeight = image->hdr.aoiHeight = 8;
        image->hdr.bytesPerPixel = 1;
        image->hdr.effBitsPerPixel = 8;
        image->hdr.horzBinning = image->hdr.vertBinning = 1;
        image->hdr.frameNumber = 7;
        image->hdr.xScale = image->hdr.yScale = 1.0f;
        image->hdr.appFrameSize = kSnapshotBytes;
        image->bufferSize = kSnapshotBytes;
        image->data = frame;
        out->elementCount = kSnapshotBytes;
        return 0;
    }
    if (std::strcmp(property, "LOG") == 0) {
        if (out->format != FMT_HISTORY || !hasTag(out, "FLOAT")) return 2;
        // The count is in records of the carried format.
        const int n = std::min(out->elementCount, kLogRecords);
        auto* records = static_cast<char*>(out->data);
        for (int i = 0; i < n; ++i) {
            char* r = records + static_cast<ptrdiff_t>(i) * kLogRecordBytes;
            const double stamp = 1.7e9 + i;
            const int32_t stamps[2] = {i, i};
            const float value = 10.0f + static_cast<float>(i);
            std::memcpy(r, &stamp, sizeof stamp);
            std::memcpy(r + 8, stamps, sizeof stamps);
            std::memcpy(r + 16, &value, sizeof value);
        }
        out->elementCount = n;
        return 0;
    }
    if (std::strcmp(property, "STATUS") == 0) {
        if (out->elementCount < 1) return 14;
        if (out->format != FMT_BITFIELD16 && out->format != FMT_INT16 && out->format != FMT_UINT16) return 2;
        std::memcpy(out->data, &kStatusValue, sizeof kStatusValue);
        out->elementCount = 1;
        return 0;
    }
    return 36; // illegal property
}

int registerRecordProperty(const char* name, int outCount, int outFormat, const char* outTag, int inCount,
                           int inFormat, int access, const char* description)
{
    DTYPE out{}, in{};
    out.elementCount = outCount;
    out.format = static_cast<int16_t>(outFormat);
    kosp::detail::copy_fixed(out.tag, sizeof out.tag, outTag);
    in.elementCount = inCount;
    in.format = static_cast<int16_t>(inCount > 0 ? inFormat : FMT_NULL);
    const int rc = RegisterPropertyInformation("RECEQM", name, &out, &in, access, AT_SPECTRUM, 0, description, -1, nullptr);
    return rc < 0 ? -rc : 0;
}

int registerRecordsDemo()
{
    if (const char* ceiling = std::getenv("KOSPDEMO_TRANSPORT_CEILING"))
        SetServerTransportCeiling(std::atoi(ceiling));
    int rc = RegisterEquipmentModule("RECORDS", "RECEQM", 1, recordsEqm, nullptr, nullptr, 1000, nullptr);
    if (rc != 0) return rc;
    RegisterDeviceName("RECEQM", "REC0", 0);
    rc = OpenBitField("thisfec", "DemoStatus", FMT_BITFIELD16);
    if (rc == 0) rc = AddFieldToBitField("thisfec", "DemoStatus", 0x1, "ready");
    if (rc == 0) rc = AddFieldToBitField("thisfec", "DemoStatus", 0x6, "mode");
    if (rc == 0) rc = AddFieldToBitField("thisfec", "DemoStatus", 0x8, "error");
    if (rc == 0) rc = registerRecordProperty("GRID", kGridX * kGridY, FMT_MDA, "FLOAT", 0, 0, ACC_READ, "4 x 3 grid");
    if (rc == 0) rc = registerRecordProperty("GRID7", kGridX * kGridY, FMT_MDA, "FLOAT", 0, 0, ACC_READ, "bad grid");
    if (rc == 0) rc = registerRecordProperty("SNAPSHOT", kSnapshotBytes, FMT_IMAGE, "", 0, 0, ACC_READ, "snapshot");
    if (rc == 0)
        rc = registerRecordProperty("SPECTRUMIN", kSpectrumValues + 2, FMT_FLOAT, "", kSpectrumValues, FMT_GSPECTRUM,
                                    ACC_READ | ACC_WRITE, "spectrum start, increment and values");
    if (rc == 0)
        rc = registerRecordProperty("LOG", kLogRecords * kLogRecordBytes, FMT_HISTORY, "FLOAT", 0, 0, ACC_READ,
                                    "float history");
    if (rc == 0) rc = registerRecordProperty("STATUS", 1, FMT_BITFIELD16, "DemoStatus", 0, 0, ACC_READ, "status bits");
    return rc;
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
    // The set point is kept in FEC_HOME and written back at the next start.
    RegisterProperty("DEMEQM", "SETPOINT", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE | kMarkSaveRestore, "set point");
    RegisterProperty("DEMEQM", "BIGWAVE", kBigWaveLength, FMT_FLOAT, ACC_READ, "[-1:1 V]1 MiB waveform");
    RegisterProperty("DEMEQM", "BIGRAMP", kBigRampLength, FMT_INT32, ACC_READ, "1 MB ramp");
    rc = registerSettingsLayout();
    if (rc != 0) return rc;
    DTYPE settings{};
    settings.elementCount = GetStructSize("DemoSettings");   // wire bytes of one structure
    settings.format = FMT_STRUCT;
    std::strncpy(settings.tag, "DemoSettings", sizeof settings.tag);
    rc = RegisterPropertyAndHandler("DEMEQM", settingsHandler, "SETTINGS", &settings, &settings, ACC_READ | ACC_WRITE,
                                    0, 0, "device settings", nullptr, nullptr, -1);
    if (rc != 0) return rc;

    rc = RegisterEquipmentModule("CAMERA", "CAMEQM", 1, cameraEqm, nullptr, nullptr, 1000, nullptr);
    if (rc != 0) return rc;
    RegisterDeviceName("CAMEQM", "CAM0", 0);
    RegisterProperty("CAMEQM", "FRAME", kFrameBytes, FMT_IMAGE, ACC_READ, "camera frame");

    rc = RegisterEquipmentModule("NETDEMO", "NETEQM", 1, netEqm, nullptr, nullptr, 1000, nullptr);
    if (rc != 0) return rc;
    RegisterDeviceName("NETEQM", "NET0", 0);
    RegisterProperty("NETEQM", "NETCOUNTER", 1, FMT_INT32, ACC_READ | ACC_NETWORK, "calls answered, by multicast");
    RegisterProperty("NETEQM", "CHANNELS", 1, FMT_FLOAT, ACC_READ, "channel reading");
    RegisterProperty("NETEQM", "CHANNELS.NAM", kChannels, FMT_NAME64, ACC_READ, "channel names");
    rc = registerAccessDemo();
    if (rc != 0) return rc;
    rc = registerSaveDemo();
    if (rc != 0) return rc;
    return registerRecordsDemo();
}

// DEMEQM as one of a failover pair: KOSPDEMO_FAILOVER "MASTER,<name>" or
// "SLAVE,<name>,<export of the master>"; KOSPDEMO_FAILOVER_POLL the polling
// interval of a slave in ms.
int configureFailover()
{
    const char* setting = std::getenv("KOSPDEMO_FAILOVER");
    if (setting == nullptr) return 0;
    char role[8] = {}, name[33] = {}, watched[33] = {};
    if (std::sscanf(setting, "%7[^,],%32[^,],%32s", role, name, watched) < 2) return 20;
    if (const char* poll = std::getenv("KOSPDEMO_FAILOVER_POLL"))
        kosp::server::SetFailoverPollingInterval(std::atoi(poll));
    if (std::strcmp(role, "MASTER") == 0) return kosp::server::SetFailoverMaster("DEMEQM", name);
    if (std::strcmp(role, "SLAVE") == 0 && watched[0] != 0)
        return kosp::server::SetFailoverSlave("DEMEQM", name, watched);
    return 20;
}

// KOSPDEMO_SERVICES_PORT: the network services on a port of their own and
// over loopback, so that demos of tests running side by side neither hear
// each other nor leave the host; KOSPDEMO_MCAST_PORT likewise the port of
// its multicast data (NETCOUNTER's). The answers to service requests follow
// KOSP_NETWORKADDRESS_RESOLUTION (which also lets the demo's own calls look
// for servers on the network), or KOSPDEMO_ANSWER_SERVICES alone; the ports
// open before SystemInit reads the environment, so it is applied here.
int configureServices()
{
    if (const char* port = std::getenv("KOSPDEMO_SERVICES_PORT")) {
        if (const int rc = SetNetSrvPort(std::atoi(port)); rc != 0) return rc;
        if (const int rc = SetMulticastInterface("127.0.0.1"); rc != 0) return rc;
    }
    if (const char* port = std::getenv("KOSPDEMO_MCAST_PORT"))
        if (const int rc = SetMCastPort(std::atoi(port)); rc != 0) return rc;
    for (const char* name : {"KOSP_NETWORKADDRESS_RESOLUTION", "KOSPDEMO_ANSWER_SERVICES"})
        if (const char* v = std::getenv(name); v != nullptr && strtobool(v)) SetRespondToServiceRequests(1);
    // KOSPDEMO_TRANSPORT_THREAD=0: TCP answers are sent by the server cycle
    // itself rather than by each connection's send thread.
    if (const char* v = std::getenv("KOSPDEMO_TRANSPORT_THREAD"); v != nullptr && !strtobool(v))
        SetRunTransportInSeparateThread(0);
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

    // Before anything that may look for a name server.
    int rc = configureServices();
    if (rc != 0) {
        std::fprintf(stderr, "kospdemo: services configuration failed: %d\n", rc);
        return 1;
    }
    // The stock properties, alarms, local history, access lists, settings
    // files, exports, name-server registration and save-and-restore come
    // with the services library (kosp_services).
    rc = registerDemo(argv[1], context, portOffset);
    if (rc != 0) {
        std::fprintf(stderr, "kospdemo: registration failed: %d\n", rc);
        return 1;
    }
    rc = configureFailover();
    if (rc != 0) {
        std::fprintf(stderr, "kospdemo: failover configuration failed: %d\n", rc);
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
    // Ready once the exports are registered or registration gave up: the
    // first passes may wait on a name server or the network probe.
    for (int i = 0; i < 1000 && !kosp::server::ExportsRegistered.load(); ++i) usleep(10000);
    std::printf("kospdemo %s ready on port offset %d\n", argv[1], portOffset);
    std::fflush(stdout);
    // With KOSP_CATCH_BREAK the library takes SIGINT and SIGTERM and closes
    // the server down through the console's quit; this thread then waits
    // for nothing more. A remote exit ends the process from the library.
    if (GetCatchConsoleBreak() != 0) {
        sigset_t breaks = stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &breaks, nullptr);
    }
    int signalNumber = 0;
    sigwait(&stop, &signalNumber);
    rc = SystemStop();
    freeServerMemory();
    return rc == 0 ? 0 : 1;
}
