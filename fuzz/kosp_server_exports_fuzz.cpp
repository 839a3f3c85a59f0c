// Feeds any bytes to the readers of a server's description: as exports.csv,
// devices.csv and regionrules.csv of a module; the module's manifests are
// written and read back, and every name read must still be a name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/kosp_server_fuzz_support.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/server/config/exports.h"
#include "kosp/server/config/manifests.h"
#include "kosp/server/config/regions.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/server_reset.h"

using namespace kosp::server;

namespace {

std::string gHome;

bool setUp()
{
    const std::string dir = kosp::fuzz::useFuzzHome("kosp_exports_fuzz");
    gHome = dir;
    SetStandAlone(1);
    return true;
}

void writeFile(const std::string& name, const uint8_t* data, size_t size)
{
    kosp::fuzz::writeFuzzFile(gHome + name, data, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    kosp_server_reset();
    // The reset forgets the home: without it the manifests would go to the
    // working directory.
    SetFecHome(gHome.c_str());
    detail::resetExports();
    detail::resetRegions();
    mkdir((gHome + "FUZEQM").c_str(), 0755);
    writeFile("exports.csv", data, size);
    writeFile("devices.csv", data, size);
    writeFile("FUZEQM/regionrules.csv", data, size);
    getRegisteredExports("exports.csv", nullptr);
    if (RegisterExport("FUZSRV", "FUZEQM", 4) == 0) {
        getRegionRules("FUZEQM");
        applyRegionRules(getExportListItem("FUZEQM"));
    }
    for (ExportListEntry* e = ExportList.load(); e != nullptr; e = e->next) {
        if (e->devices != nullptr && e->numDevices > e->deviceCapacity) std::abort();
        dumpExportManifests();
        DevMfRecord* rows = nullptr;
        int n = 0;
        if (GetDevicesFromManifest(e->localName, nullptr, &rows, &n) == 0)
            for (int i = 0; i < n; ++i)
                if (std::memchr(rows[i].name, '\n', sizeof rows[i].name) != nullptr) std::abort();
        std::free(rows);
        break;
    }
    return 0;
}
