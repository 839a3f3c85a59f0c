/*
 * Fetches the member names of one group from the system's group database, through a reader that
 * can be swapped at run time. Callers take the current reader from an atomic pointer; the system
 * one walks the database under a mutex.
 */
#include "kosp/server/access/group_database.h"

#include <grp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace kosp::server {

namespace {
std::atomic<GroupMembersReader> gReader{systemGroupMembers};
// getgrent_r walks one process-wide position.
std::mutex gGroupWalk;
} // namespace

int systemGroupMembers(const char* group, char (*members)[16], int room)
{
    std::lock_guard<std::mutex> lock(gGroupWalk);
    std::vector<char> buffer(4096);
    int found = -1;
    int n = 0;
    setgrent();
    for (;;) {
        struct group entry;
        struct group* result = nullptr;
        const int rc = getgrent_r(&entry, buffer.data(), buffer.size(), &result);
        // The same call is tried again with a doubled buffer, from 4096 up to 1048576 bytes;
        // ERANGE at that size ends the walk.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) break;
        if (std::strncmp(entry.gr_name, group, 16) != 0) continue;
        found = 0;
        for (char** m = entry.gr_mem; m != nullptr && *m != nullptr && n < room; ++m)
        {
            // A name of 16 characters fills its slot without a closing zero.
            std::memset(members[n], 0, 16);
            std::memcpy(members[n++], *m, strnlen(*m, 16));
        }
    }
    endgrent();
    // A group that exists without members gives 0, not -181.
    return found < 0 ? -181 : n;
}

void setGroupMembersReader(GroupMembersReader reader)
{
    gReader.store(reader != nullptr ? reader : systemGroupMembers);
}

GroupMembersReader groupMembersReader() { return gReader.load(); }

} // namespace kosp::server
