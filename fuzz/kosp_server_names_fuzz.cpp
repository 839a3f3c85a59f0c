// Feeds any bytes to the server's name readers: as alias.csv (read, written
// back and read again, which must give the same table), as a property
// description and as a redirection target.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"

using namespace kosp::server;

namespace {

std::string gPath;

bool setUp()
{
    char tmpl[] = "/tmp/kosp_names_fuzz_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    setenv("FEC_HOME", dir, 1);
    setenv("FEC_LOG", dir, 1);
    foregroundTTY = 0;
    InitSystemMutexSet();
    SetFecHome(dir);
    // Never change the working directory: libFuzzer reads the corpus by
    // relative paths after the first input.
    char home[160];
    kosp::detail::copyFecHome(home, sizeof home);
    gPath = std::string(home) + "alias.csv";
    return true;
}

std::vector<AliasEntry> rows()
{
    std::vector<AliasEntry> r(gAliasTable, gAliasTable + nAliasTableEntries.load());
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);

    detail::resetAliases();
    if (FILE* f = std::fopen(gPath.c_str(), "w")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    GetAliasTable(nullptr);
    const std::vector<AliasEntry> first = rows();
    if (!first.empty()) {
        if (dumpAliasTable(nullptr) != 0) std::abort();
        detail::resetAliases();
        GetAliasTable(nullptr);
        const std::vector<AliasEntry> again = rows();
        if (again.size() != first.size()) std::abort();
        for (size_t i = 0; i < first.size(); ++i)
            if (std::strncmp(first[i].name, again[i].name, 64) != 0 ||
                std::strncmp(first[i].alias, again[i].alias, 64) != 0)
                std::abort();
    }

    PropertyListStruct p{};
    ParsePropertyDescription(text.c_str(), &p);
    std::free(p.url);
    RedirectionEntry r{};
    if (ParseRedirector(text.c_str(), &r) != nullptr) assertRedirectionValid("fuzz", nullptr, &r);
    return 0;
}
