// Feeds console command lines to the interpreter, in a process with an
// equipment module and a few links, so that every row of "get", "set",
// "dump" and "flush" (the server's, the access lists', the alarms' and the
// links') is within reach.
#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/link_listings.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/listings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/alarms/alarm_server.h"
#include "fuzz/kosp_client_fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int32_t gValues[4];
float gWave[16];

int fuzzEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }
void noop(int, int) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // "set logdbg = 1" writes debug.log into the working directory.
    const std::string dir = varim::fuzz::kosp_name_files("kosp_console_fuzz", "FUZZ,FUZZFEC,FUZEQM,TEST\n",
                                                         "FUZZFEC,127.0.0.1,1\n");
    if (chdir(dir.c_str()) != 0) std::abort();
    setenv("FEC_HOME", dir.c_str(), 1);
    setenv("FEC_LOG", dir.c_str(), 1);
    foregroundTTY.store(0);
    InitSystemMutexSet();
    // A module, for the rows of a server with modules.
    using namespace kosp;
    using namespace kosp::server;
    installServerKernel();
    installAccessControl();
    installServerListings();
    alarms::installAlarmServer();
    if (RegisterEquipmentModule("CONSOLE", "CONEQM", 2, fuzzEqm, nullptr, nullptr, 0, nullptr) != 0) std::abort();
    RegisterDeviceName("CONEQM", "DEV0", 0);
    RegisterDeviceName("CONEQM", "DEV1", 1);
    RegisterProperty("CONEQM", "VALUE", 1, FMT_INT32, ACC_READ, "value");
    // Links, for the rows of a process with links.
    registerLinkListings();
    registerSupervisionConsoleRows();
    registerAddressConsoleRows();
    DTYPE value = kosp::fuzz::descriptor(gValues, 1, FMT_INT32);
    DTYPE wave = kosp::fuzz::descriptor(gWave, 16, FMT_FLOAT);
    if (_attachLink("/TEST/FUZZ/DEV0", "VALUE", &value, nullptr, 1, 1000, noop, kModeTimer, kNoCallbackId, nullptr,
                    -1) < 0 ||
        _attachLink("/TEST/FUZZ/DEV1", "WAVE", &wave, nullptr, 1, 1000, noop, kModeTimer | kModeGrouped, 5, nullptr,
                    -1) < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.c_str();
    const size_t start = line.find_first_not_of(" \t");
    // Quitting ends the process; the cycle trigger and the time
    // synchronisation start network services of their own.
    if (start != std::string::npos && (line.compare(start, 4, "quit") == 0 || line.compare(start, 4, "exit") == 0)) {
        return 0;
    }
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("cycletrigger") != std::string::npos || lower.find("timesync") != std::string::npos) return 0;
    InterpretCommand(line.c_str());
    return 0;
}
