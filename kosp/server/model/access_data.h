#pragma once
// Write-access data carried by the server's records: the users, groups and
// networks that may write to a module, a property or a device, a module's
// access lock and its followers. The access control fills and reads them;
// the model frees them with their records.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace kosp::server {

inline constexpr int MaxNumAllowedIPNets = 100;
inline constexpr int MaxNumAllowedUsers = 100;
inline constexpr int kUserNameSize = 16;
inline constexpr int kFollowerNameSize = 64;

// One network of a list: its address (port 0) and prefix length in bits.
struct IpNetEntry {
    sockaddr_storage address;
    int32_t prefix;
};

struct AccessList {
    char (*users)[kUserNameSize];
    char (*groups)[kUserNameSize];
    IpNetEntry* nets;
    int32_t numUsers;
    int32_t numGroups;
    int32_t numNets;
    int32_t usersRoom;
    int32_t groupsRoom;
    // Set while the users file of the list is there but cannot be read: the
    // list then admits no one (for the denied users: denies everyone) until
    // the file is mended.
    int32_t closed;
};

inline void freeAccessList(AccessList& list)
{
    std::free(list.users);
    std::free(list.groups);
    std::free(list.nets);
    list = AccessList{};
}

inline bool hasOwnLists(const AccessList& list)
{
    return list.closed != 0 || list.numUsers + list.numGroups + list.numNets > 0;
}

// Module access flags: the module's own lists, then (shifted by 4) some
// property's and (by 8) some device's.
enum : uint32_t {
    ACL_USERS = 0x1,
    ACL_NETS = 0x2,
    ACL_GROUPS = 0x4,
    ACL_PROPERTY_USERS = 0x10,
    ACL_PROPERTY_NETS = 0x20,
    ACL_PROPERTY_GROUPS = 0x40,
    ACL_DEVICE_USERS = 0x100,
    ACL_DEVICE_NETS = 0x200,
    ACL_DEVICE_GROUPS = 0x400,
    ACL_DEVICE_BITS = 0x700,
};

// A module's access lock: while its type is not 0 only the owner (user
// name and address) writes, and exclusive properties serve only it.
struct AccessLock {
    char user[kUserNameSize];
    sockaddr_storage address;
    int32_t type;
    int32_t duration;   // seconds, 0 to 60
    int64_t setTime;    // seconds since 1970
};

struct ModuleAccess {
    char usersFile[33];   // relative to the database home
    char netsFile[33];
    uint32_t flags;
    AccessList list;
    // The last user isAllowedUser let through, forgotten when the users or
    // the members of their groups change.
    char lastAllowedUser[kUserNameSize];
    char (*followers)[kFollowerNameSize];
    int16_t numFollowers;
    int16_t followersRoom;
    AccessLock lock;
};

inline void freeModuleAccess(ModuleAccess& access)
{
    freeAccessList(access.list);
    std::free(access.followers);
    access.followers = nullptr;
    access.numFollowers = access.followersRoom = 0;
}

} // namespace kosp::server
