// Feeds any bytes to the server's request intake as datagrams of one
// caller: headers and blocks of every level, split inputs, refusals.
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"

using namespace kosp::server;

namespace {

// The record formats as a module sees them: inputs as a header whose body
// pointer points to the values, an MDA output as a record whose data array
// is the server's, an IMAGE answered through a pointer to a frame of the
// module's own (larger than any request, so the server cuts it).
int recordForms(const char* property, DTYPE* out, DTYPE* in)
{
    static uint8_t frame[4096];
    if (in != nullptr && in->data != nullptr && in->elementCount > 0) {
        volatile uint8_t sum = 0;
        if (in->format == kosp::FMT_IMAGE || in->format == kosp::FMT_GSPECTRUM) {
            const auto* body = static_cast<const uint8_t*>(*GetFormatBodyPtrAddr(in->data, in->format));
            const int bytes = GetFormatBodyBufferSize(in->data, in->format) * GetFormatSize(in->format);
            for (int i = 0; body != nullptr && i < bytes; ++i) sum = static_cast<uint8_t>(sum + body[i]);
        } else if (in->format == kosp::FMT_MDA) {
            const auto* mda = static_cast<const kosp::MdaRecord*>(in->data);
            if (mda->data != nullptr) sum = static_cast<uint8_t>(sum + *static_cast<const uint8_t*>(mda->data));
        }
    }
    if (out->data == nullptr || out->elementCount <= 0) return 0;
    if (std::strcmp(property, "GRID") == 0 && out->format == kosp::FMT_MDA) {
        auto* mda = static_cast<kosp::MdaRecord*>(out->data);
        kosp::MdaDimension x{};
        x.length = out->elementCount;
        void* values = mda->data;
        MakeMDA(mda, "grid", kosp::FMT_FLOAT, values, 1, &x);
        if (values != nullptr) std::memset(values, 1, 1);
        return 1;
    }
    if (std::strcmp(property, "FRAME") == 0 && out->format == kosp::FMT_IMAGE && out->elementCount >= 12) {
        auto* image = static_cast<kosp::ImageRecord*>(out->data);
        image->bufferSize = static_cast<int32_t>(sizeof frame);
        image->data = frame;
        return 1;
    }
    if (std::strcmp(property, "LOG") == 0 && out->format == kosp::FMT_HISTORY) {
        std::memset(out->data, 0, 1);
        return 1;
    }
    return 0;
}

int handler(const char*, const char* property, DTYPE* out, DTYPE* in, short, void*)
{
    if (std::strcmp(property, "NONE") == 0) return 36;
    if (recordForms(property, out, in)) return 0;
    if (out->data == nullptr || out->elementCount <= 0) return 0;
    // Text lists come back as pointers to texts; spectra and images as
    // records (left without bodies here).
    if (out->format == kosp::FMT_STRING || out->format == kosp::FMT_KEYVALUE) {
        static const char* const text = "fuzz";
        for (int i = 0; i < out->elementCount; ++i)
            std::memcpy(static_cast<char*>(out->data) + i * sizeof text, &text, sizeof text);
    } else if (out->format != kosp::FMT_ASPECTRUM && out->format != kosp::FMT_AIMAGE) {
        std::memset(out->data, 1, 1);
    }
    return 0;
}

bool setUp()
{
    char tmpl[] = "/tmp/kosp_intake_fuzz_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    setenv("FEC_HOME", dir, 1);
    setenv("FEC_LOG", dir, 1);
    setenv("TZ", "UTC", 1);
    foregroundTTY = 0;
    InitSystemMutexSet();
    RegisterEquipmentModule("FUZZ", "DEMEQM", 4, handler, nullptr, nullptr, 0, nullptr);
    RegisterProperty("DEMEQM", "COUNT", 1, kosp::FMT_INT32, kosp::ACC_READ, "");
    RegisterProperty("DEMEQM", "WAVE", 1024, kosp::FMT_FLOAT, kosp::ACC_READ, "");
    RegisterProperty("DEMEQM", "SETTING", 1000, kosp::FMT_DOUBLE, kosp::ACC_READ | kosp::ACC_WRITE, "");
    // Structures and adjustable-length arrays, in and out.
    AddFieldToStruct("FuzzInner", 0, 2, kosp::FMT_BOOLEAN, "flags");
    SealTaggedStruct("FuzzInner", 8, 1);
    AddFieldToStruct("FuzzRecord", 0, 1, kosp::FMT_INT32, "i");
    AddFieldToStruct("FuzzRecord", 8, 1, kosp::FMT_DOUBLE, "d");
    AddFieldToStruct("FuzzRecord", 16, 1, kosp::FMT_STRUCT, "<FuzzInner>inner");
    SealTaggedStruct("FuzzRecord", 24, 4);
    RegisterProperty("DEMEQM", "RECORD", GetStructSize("FuzzRecord"), kosp::FMT_STRUCT,
                     kosp::ACC_READ | kosp::ACC_WRITE, "");
    RegisterProperty("DEMEQM", "NAMES", 4, kosp::FMT_STRING, kosp::ACC_READ | kosp::ACC_WRITE, "");
    RegisterProperty("DEMEQM", "SPECTRA", 2, kosp::FMT_ASPECTRUM, kosp::ACC_READ | kosp::ACC_WRITE, "");
    // The record formats, in and out.
    RegisterProperty("DEMEQM", "GRID", 12, kosp::FMT_MDA, kosp::ACC_READ, "");
    RegisterProperty("DEMEQM", "FRAME", 64, kosp::FMT_IMAGE, kosp::ACC_READ, "");
    RegisterProperty("DEMEQM", "LOG", 160, kosp::FMT_HISTORY, kosp::ACC_READ, "");
    for (const char* name : {"SPECIN", "GRIDIN", "LOGIN", "IMGIN"})
        RegisterProperty("DEMEQM", name, 1, kosp::FMT_FLOAT, kosp::ACC_READ | kosp::ACC_WRITE, "");
    installServerKernel();
    initKospResources();
    initEquipmentModule(getExportListItem("DEMEQM"));
    kosp::hooks::sendIpData.install([](PeerRecord*, const char*, int, int, int, int, int) { return 0; });
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    if (ncontracts.load() > 200) {
        // Calls on their own threads (stock files, histories) end first:
        // they work in contracts that go with the tables.
        for (int i = 0; i < 30000 && kosp::detail::runtimeThreadsAlive() > 0; ++i) millisleep(1);
        freeServerMemory();
        initKospResources();
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(5000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An exact copy: the intake must stay within the bytes received.
    char* packet = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(packet, data, size);
    serverReceivePacket(reinterpret_cast<sockaddr*>(&peer), 3, TK_UDP, packet, static_cast<int>(size));
    std::free(packet);
    return 0;
}
