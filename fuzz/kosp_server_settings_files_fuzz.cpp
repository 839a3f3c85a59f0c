// Feeds any bytes as property settings files (and as a side file) to the
// settings readers: values of a double, a float trace, a text and the
// device attributes of the stock properties; the texts read are written
// back as cells.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/kosp_server_fuzz_support.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/settings_files/settings_files.h"

using namespace kosp::server;

namespace {

std::string gDir;

void add(const char* property, int format, int size)
{
    DTYPE d{};
    d.format = static_cast<int16_t>(format);
    d.elementCount = size;
    RegisterPropertyInformation("FUZEQM", property, &d, &d, 3, 0, 0, "", -1, nullptr);
}

bool setUp()
{
    kosp::fuzz::useFuzzHome("kosp_settings_fuzz");
    char home[160];
    kosp::detail::copyFecHome(home, sizeof home);
    gDir = std::string(home) + "FUZEQM/";
    MakeDirectoryPath(gDir.c_str(), 0);
    RegisterEquipmentModule("FUZZ", "FUZEQM", 4, nullptr, nullptr, nullptr, 0, nullptr);
    for (int i = 0; i < 4; ++i) RegisterDeviceName("FUZEQM", ("D" + std::to_string(i)).c_str(), i);
    add("GAIN", kosp::FMT_DOUBLE, 1);
    add("TRACE", kosp::FMT_FLOAT, 8);
    add("TXT", kosp::FMT_CHAR, 16);
    add("LBL", kosp::FMT_NAME64, 1);
    add("STR", kosp::FMT_STRING, 1);
    return true;
}

void put(const std::string& name, const uint8_t* data, size_t size)
{
    kosp::fuzz::writeFuzzFile(gDir + name, data, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    if (size > 20000) return 0;
    for (const char* p :
         {"GAIN", "TRACE", "TXT", "LBL", "STR", "ZPOSITION", "DEVMASK", "DEVLOCATION", "DEVDESCRIPTION"})
        put(std::string(p) + "-settings.csv", data, size);
    // Side files: a trace array's, and those of texts a cell cannot hold.
    for (const char* p : {"TRACE", "TXT", "LBL", "STR"}) put(std::string(p) + "-settings.0", data, size);
    double gains[4];
    RestorePropertyValues("FUZEQM", "GAIN", gains, kosp::FMT_DOUBLE, 4);
    float traces[32];
    RestorePropertyValues("FUZEQM", "TRACE", traces, kosp::FMT_FLOAT, 32);
    char texts[64];
    RestorePropertyValues("FUZEQM", "TXT", texts, kosp::FMT_CHAR, 64);
    char labels[4 * 64];
    RestorePropertyValues("FUZEQM", "LBL", labels, kosp::FMT_NAME64, 4);
    // STRING elements point at texts of 256 characters.
    static char strings[4][256];
    char* pointers[4] = {strings[0], strings[1], strings[2], strings[3]};
    RestorePropertyValues("FUZEQM", "STR", pointers, kosp::FMT_STRING, 4);
    for (const char* p : {"ZPOSITION", "DEVMASK", "DEVREGION", "DEVLOCATION", "DEVDESCRIPTION"})
        RestoreStockPropertyValues(getExportListItem("FUZEQM"), p);
    // What was read is written back: its texts as cells, quoted or in side
    // files, whatever they hold.
    SavePropertyValuesEx("FUZEQM", "_SR_ADD_DEVICES_", "TXT", texts, kosp::FMT_CHAR, 16);
    SavePropertyValues("FUZEQM", "LBL", labels, kosp::FMT_NAME64, 4);
    SaveStockPropertyValues(getExportListItem("FUZEQM"), "DEVLOCATION");
    return 0;
}
