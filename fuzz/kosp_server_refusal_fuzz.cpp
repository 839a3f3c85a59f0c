// Feeds any bytes to the server's intake as datagrams of a new caller while
// the client table is full: the refusal reads the header and every block it
// answers, of every level.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp_server_fuzz_support.h"

using namespace kosp::server;

namespace {

int handler(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

sockaddr_storage loopback(int port)
{
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

bool setUp()
{
    kosp::fuzz::useFuzzHome("kosp_refusal_fuzz");
    RegisterEquipmentModule("FUZZ", "DEMEQM", 4, handler, nullptr, nullptr, 0, nullptr);
    RegisterProperty("DEMEQM", "COUNT", 1, kosp::FMT_INT32, kosp::ACC_READ, "");
    SetClientListCapacity(5);
    installServerKernel();
    initKospResources();
    initEquipmentModule(getExportListItem("DEMEQM"));
    kosp::hooks::sendIpData.install([](PeerRecord*, const char*, int, int, int, int, int) { return 0; });
    // Clients that hold the table: each counts a contract, so no look-up
    // makes room.
    WaitForMutex(hClientTableMutex, -1);
    for (int port = 6000; port < 6000 + GetClientListCapacity(); ++port) {
        const sockaddr_storage a = loopback(port);
        if (ClnTblEntry* e = locateClient(&a, 0, false)) {
            e->peer.transport = TK_UDP;
            e->contracts = 1;
        }
    }
    ReleaseSystemMutex(hClientTableMutex);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    const sockaddr_storage peer = loopback(5000);
    // An exact copy: the refusal must stay within the bytes received.
    char* packet = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(packet, data, size);
    serverReceivePacket(reinterpret_cast<const sockaddr*>(&peer), 3, TK_UDP, packet, static_cast<int>(size));
    std::free(packet);
    return 0;
}
