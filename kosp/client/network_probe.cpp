#include "kosp/client/network_probe.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/name_server.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/strings.h"

std::atomic<int> gEnsAddrResolutionInProgess{0};

namespace {

constexpr int kAnswerItems = 7;
constexpr int kTries = 5;

std::mutex gSenderLock;
sockaddr_storage gInAdr{};
// Set while this thread asks: the question's own call runs client cycles.
thread_local bool tProbing = false;

void clearSender()
{
    std::lock_guard<std::mutex> lock(gSenderLock);
    gInAdr = sockaddr_storage{};
}

sockaddr_storage lastSender()
{
    std::lock_guard<std::mutex> lock(gSenderLock);
    return gInAdr;
}

// One query of the services in names of width characters: the answer's
// seven items land in 32-character slots of answer.
int askServices(const char* context, const char* module, const char* exportName, int width,
                char (&answer)[kAnswerItems][32])
{
    // The items lie packed at the width of the format.
    char query[3 * 32] = {};
    const char* items[3] = {context, module, exportName};
    for (int i = 0; i < 3; ++i)
        if (items[i] != nullptr) std::strncpy(query + i * width, items[i], static_cast<size_t>(width));
    char received[kAnswerItems * 32] = {};
    DTYPE in{};
    in.elementCount = 3;
    in.format = static_cast<int16_t>(width == 32 ? kosp::FMT_NAME32 : kosp::FMT_NAME16);
    in.data = query;
    DTYPE out = in;
    out.elementCount = kAnswerItems;
    out.data = received;
    const int rc = ExecLinkEx("NETWORK", "SRVADDR", &out, &in, 1, 200);
    std::memset(answer, 0, sizeof answer);
    for (int i = 0; i < kAnswerItems; ++i) std::memcpy(answer[i], received + i * width, static_cast<size_t>(width));
    return rc;
}

// A 32-character item as a terminated text.
struct Item {
    explicit Item(const char* item) { std::memcpy(text, item, 32); }
    char text[33] = {};
};

} // namespace

bool networkProbeRunning() { return tProbing; }

void noteNetworkServicesSender(const sockaddr* sender)
{
    if (sender == nullptr) return;
    std::lock_guard<std::mutex> lock(gSenderLock);
    const size_t bytes = sender->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    gInAdr = sockaddr_storage{};
    std::memcpy(&gInAdr, sender, bytes);
}

int FindServerOnNetwork(const char* context, const char* module, const char* exportName, FecTblEntry* fecOut,
                        SrvTblEntry* srvOut)
{
    if (tProbing) return 85;
    // The probe's links set the client up, which searches for the name
    // server: set up before the probe's lock (a probe inside the set-up's
    // own search is the set-up's).
    if (!gInitClientDone.load() && !gEnsAddrResolutionInProgess.load()) initClient();
    // One probe at a time: the sender record belongs to the probe running.
    static std::mutex probing;
    std::lock_guard<std::mutex> one(probing);
    tProbing = true;
    struct Done {
        ~Done() { tProbing = false; }
    } done;
    char answer[kAnswerItems][32] = {};
    clearSender();
    int rc = 0;
    for (int i = 0; i < kTries; ++i) {
        rc = askServices(context, module, exportName, 32, answer);
        if (rc == 0 || rc == 2) break;
    }
    // A server that does not take 32-character names is asked in 16.
    if (rc == 2) {
        for (int i = 0; i < kTries; ++i) {
            rc = askServices(context, module, exportName, 16, answer);
            if (rc == 0) break;
        }
    }
    const sockaddr_storage sender = lastSender();
    if (fecOut != nullptr) {
        *fecOut = FecTblEntry{};
        std::memcpy(fecOut->Name, answer[1], sizeof fecOut->Name);
        fecOut->portOffset = static_cast<int32_t>(std::strtol(Item(answer[0]).text, nullptr, 10));
        if (sender.ss_family == AF_INET || sender.ss_family == AF_INET6) {
            std::memcpy(fecOut->netAdr, getInAddr(&sender), sender.ss_family == AF_INET6 ? 16 : 4);
            char text[64] = {};
            inetStrAdr(&sender, text, 0);
            fillField(fecOut->strAdr, sizeof fecOut->strAdr, text);
        }
        if (strncasecmp(answer[6], "MODERN", 32) == 0) fecOut->addrFlags |= 1;
    }
    if (srvOut != nullptr) {
        // Context and export name keep the width of their fields: an export
        // name longer than 16 characters must still find its row again.
        *srvOut = SrvTblEntry{};
        std::memcpy(srvOut->fecName, answer[1], sizeof srvOut->fecName);
        std::memcpy(srvOut->context, answer[2], sizeof srvOut->context);
        std::memcpy(srvOut->eqmName, answer[3], 6);
        std::memcpy(srvOut->exportName, answer[4], sizeof srvOut->exportName);
        std::memcpy(srvOut->subSystem, answer[5], sizeof srvOut->subSystem);
    }
    return rc;
}

int getKnownENSes(char* names, int* count)
{
    if (names == nullptr || count == nullptr) return 20;
    char module[16] = "(ENSEQM)";
    DTYPE out{};
    out.elementCount = *count;
    out.format = kosp::FMT_NAME32;
    out.data = names;
    DTYPE in{};
    in.elementCount = 1;
    in.format = kosp::FMT_NAME16;
    in.data = module;
    // 0x4000: the count answered comes back in the output descriptor.
    const int rc = ExecLinkEx("/SITE/ENS/SITE", "SERVERS", &out, &in, 16385, 500);
    if (rc == 0) *count = out.elementCount;
    return rc;
}

int FindNameServerOnNetwork()
{
    if (gotNameServerAddress.load() && numNameServers.load() > 0) return 0;
    if (const int rc = reserveFecAddressSpace(); rc != 0) return rc;
    // The query below resolves addresses, which may ask for the name
    // server again: that call does not probe a second time.
    if (gEnsAddrResolutionInProgess.exchange(1)) return 150;
    FecTblEntry fec{};
    int rc = FindServerOnNetwork(nullptr, "ENSEQM", nullptr, &fec, nullptr);
    if (rc == 0) {
        takeProbedNameServer(fec);
        addNameServerToTables();
        feclog("Using ENS %.16s at address %.40s", fec.Name, fec.strAdr);
        char names[4][32] = {};
        int count = 4;
        rc = getKnownENSes(&names[0][0], &count);
        for (int i = 0; rc == 0 && i < count && i < 4 && numNameServers.load() < 4; ++i) {
            const Item name(names[i]);
            if (name.text[0] == 0) continue;
            SrvTblEntry srv{};
            FecTblEntry other{};
            if (GetServerAddr("SITE", name.text, &srv, &other) != 0) continue;
            if (appendNameServer(other) == 0)
                feclog("Append ENS %.16s at address %.40s to conigured ENS table", other.Name, other.strAdr);
        }
    }
    gEnsAddrResolutionInProgess.store(0);
    feclog("FindNameServerOnNetwork : %.32s", cc2str(rc));
    return rc;
}
