// Feeds any bytes to the access lists' readers: as a users file (with group
// rows and their members files), as a networks file, whose networks must
// read back the same after they are written out again, as a module's
// followers file and as the administrators file.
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
#include "kosp/server/access/access.h"
#include "kosp/server/access/group_database.h"
#include "kosp/server/model/registration.h"

using namespace kosp::server;

namespace {

std::string gHome;

bool setUp()
{
    const std::string dir = kosp::fuzz::useFuzzHome("kosp_access_fuzz");
    gHome = dir;
    // Groups never reach the machine's group database.
    setGroupMembersReader([](const char*, char (*)[16], int) { return -181; });
    // The module whose followers file is read.
    if (RegisterEquipmentModule("FUZZ", "FUZEQM", 1, nullptr, nullptr, nullptr, 0, nullptr) != 0) std::abort();
    mkdir((dir + "/FUZEQM").c_str(), 0700);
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
    detail::resetAccess();
    writeFile("users.csv", data, size);
    writeFile("OPS-members.csv", data, size);
    AccessList users{};
    uint32_t flags = 0;
    getRegUsrsFromFile("FUZEQM", nullptr, nullptr, &users, "users.csv", "WRITE", &flags);
    if (users.numUsers > users.usersRoom || users.numGroups > users.groupsRoom) std::abort();
    freeAccessList(users);

    writeFile("ipnets.csv", data, size);
    int32_t n = 0;
    IpNetEntry* nets = nullptr;
    if (getRegNetsFromFile(nullptr, nullptr, nullptr, "ipnets.csv", 0, &n, &nets) == 0) {
        if (n < 0 || n > MaxNumAllowedIPNets) std::abort();
        std::string again = "SUBNET\n";
        for (int i = 0; i < n; ++i) {
            char text[80];
            if (netText(nets[i], text, sizeof text) != 0) std::abort();
            again += std::string(text) + "\n";
        }
        writeFile("ipnets.csv", reinterpret_cast<const uint8_t*>(again.data()), again.size());
        int32_t m = 0;
        IpNetEntry* back = nullptr;
        if (getRegNetsFromFile(nullptr, nullptr, nullptr, "ipnets.csv", 0, &m, &back) != 0 || m != n) std::abort();
        for (int i = 0; i < n; ++i)
            if (back[i].prefix != nets[i].prefix || std::memcmp(&back[i].address, &nets[i].address, sizeof back[i].address) != 0)
                std::abort();
        std::free(back);
    }
    std::free(nets);

    writeFile("FUZEQM/followers.csv", data, size);
    if (getFollowersFromFile("FUZEQM") == 0) {
        const ModuleAccess& a = getExportListItem("FUZEQM")->access;
        if (a.numFollowers < 0 || a.numFollowers > a.followersRoom) std::abort();
    }
    writeFile("admins.csv", data, size);
    getAdmins();
    if (gNumFecAdmins < 0 || (gNumFecAdmins > 0 && gFecAdmins == nullptr)) std::abort();
    return 0;
}
