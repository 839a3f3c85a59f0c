// Feeds any text as the local name files and the address-cache files:
// eqpdbase.csv, fecaddr.csv, cshosts.csv, a group file, a member's device
// file and a cached structure layout, split at lines of "====".
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/client_reset.h"
#include "kosp/client/name_files.h"
#include "kosp/client/name_server.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/mutexes.h"

namespace {

// Empty until setUp has run, which is how the entry point knows the first input. It has no
// trailing slash, so every use adds one.
std::string gRoot;

// Replaces the whole file, so an empty part leaves an empty file instead of the previous input's
// text. A file that cannot be opened is skipped silently.
void put(const std::string& path, const std::string& text)
{
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

void setUp()
{
    char tmpl[] = "/tmp/kosp_names_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    gRoot = made;
    foregroundTTY = 0;   // keep the debug output off the terminal
    // The home directory is a subdirectory of the cache root, so cshosts.csv is kept apart from
    // the cached address files.
    mkdir((gRoot + "/home").c_str(), 0777);
    setenv("KOSP_HOME", (gRoot + "/home").c_str(), 1);
    setenv("KOSP_CACHE", gRoot.c_str(), 1);
    setenv("KOSP_STANDALONE", "TRUE", 1);
    setenv("FEC_HOME", gRoot.c_str(), 1);
    // Removed so that settings inherited from the calling environment do not reach the client.
    unsetenv("KOSP_ENS");
    unsetenv("CONTROLENS");
}

} // namespace

// Resets the client, spreads the input over six files, then calls the readers on fixed names (CTX,
// SRV, GRP, MEMB, DEV, TAG) that match the paths written. Input text reaches a lookup only if it
// uses those names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000) return 0;
    if (gRoot.empty()) setUp();
    // Drops what the previous input left in the client before the mutexes and the server table are
    // set up again; the lookups below depend on all three.
    kosp_client_reset();
    InitSystemMutexSet();
    initFecTable();
    const std::string cache = getAddrCacheFilePath();
    const std::string home = gRoot + "/home/";

    // Parts the input does not supply stay empty, and their files are still written.
    std::vector<std::string> parts(6);
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t end = text.find("\n====\n", start);
        parts[i] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        // The separator is six characters including both newlines. For "a\n====\nb" it is found at
        // 1, so part 0 is "a" and part 1 starts at 1 + 6 = 7 with "b". Text after a sixth
        // separator is dropped.
        start = end + 6;
    }
    put(cache + "eqpdbase.csv", parts[0]);
    put(cache + "fecaddr.csv", parts[1]);
    // Host cells would make the reader resolve names: none are fed.
    std::string hosts = parts[2];
    // The upper-case copy serves only the search, so that any spelling of "host" is caught; the
    // file itself gets the text in its original case.
    for (char& c : hosts) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    put(home + "cshosts.csv", hosts.find("HOST") == std::string::npos ? parts[2] : std::string());
    // Parents come before children because mkdir creates one level at a time. From the second
    // input on these calls fail because the directories exist, which does no harm.
    mkdir((cache + "GROUPS").c_str(), 0777);
    mkdir((cache + "GROUPS/CTX").c_str(), 0777);
    mkdir((cache + "GROUPS/CTX/MEMB").c_str(), 0777);
    put(cache + "GROUPS/CTX/GRP.csv", parts[3]);
    put(cache + "GROUPS/CTX/MEMB/devices.csv", parts[4]);
    mkdir((cache + "STRUCTS").c_str(), 0777);
    mkdir((cache + "STRUCTS/CTX").c_str(), 0777);
    mkdir((cache + "STRUCTS/CTX/SRV").c_str(), 0777);
    put(cache + "STRUCTS/CTX/SRV/TAG.csv", parts[5]);

    char fec[17] = {};
    int srv = -1;
    for (const char* context : {"CTX", "DEFAULT", ""}) {
        for (const char* server : {"SRV", "GRP", "MEMB"}) {
            // Cleared before each of the nine lookups, so no server name from an earlier one is
            // taken as input.
            std::memset(fec, 0, sizeof fec);
            const int f = GetAddressFromNameFile(cache.c_str(), context, server, fec, "DEV", &srv);
            // The cache functions take table indices, so they run only when the lookup gave both
            // as non-negative.
            if (f >= 0 && srv >= 0) {
                isAddressInCacheFile(cache.c_str(), srv, f);
                addAddressToCacheFile(cache.c_str(), srv, f);
            }
        }
    }
    GetNameServerAddress();
    char* members = nullptr;
    int count = 0;
    GetGroupMembersFromFile(cache.c_str(), "CTX", "GRP", &members, &count);
    // The member list is allocated by the call and released here; it stays null if nothing was
    // found, which free accepts.
    std::free(members);
    grpFileHasDevice(cache.c_str(), "CTX", "MEMB", "DEV");
    // 80 bytes for each of the 8 elements announced in the descriptor; the two numbers must change
    // together.
    char layout[8 * 80];
    DTYPE d{};
    d.format = 557;
    d.elementCount = 8;
    d.data = layout;
    readStructCacheFile("/CTX/SRV", "TAG", &d);
    return 0;
}
