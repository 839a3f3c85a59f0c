// The followers of each module (users that have called it) and the
// server's administrators.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/access/access_detail.h"
#include "kosp/server/kernel/kernel_detail.h"

namespace kosp::server {

// A heap array with gNumFecAdmins entries, replaced as a whole by getAdmins and read by isAdmin,
// both under the access lock. Entries may lack a terminating zero.
char (*gFecAdmins)[kUserNameSize] = nullptr;
int32_t gNumFecAdmins = 0;

namespace {

// Spare slots added at each enlargement, so that not every new follower costs a reallocation.
constexpr int kFollowersGrowth = 25;
// These settings are atomic because they are read and set without the access lock, as at the start
// of addFollower.
std::atomic<int> gIgnoreFollowers{0};
std::atomic<int> gMaxNumFollowers{1000};
std::atomic<int> gAllowAnyAdministrator{0};

using Names64 = char (*)[kFollowerNameSize];

// admins.csv names its administrators in the column USERS, else USERNAME.
CsvColumn gAdminColumns[] = {{"USERS", "", -1, 516, kUserNameSize, 0, nullptr, 0},
                             {"USERNAME", "", -1, 516, kUserNameSize, kUserNameSize, nullptr, 0}};
// Each record has a half for either column, USERS at offset 0 and USERNAME right behind it, so the
// two cannot overwrite each other.
const CsvDb kAdminsDb{gAdminColumns, 2, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, 2 * kUserNameSize, 0};

std::string followersFile(const ExportListEntry* e)
{
    char name[40];
    std::snprintf(name, sizeof name, "%.6s/followers.csv", e->localName);
    return detail::homeFile(name);
}

// Needs a room larger than the present one, because the difference is used as the size to clear.
// Going from 25 to 50 zeroes slots 25 to 49 and keeps the names before them. If memory runs out,
// the old array and its room stay valid.
bool growFollowers(ModuleAccess& a, int room)
{
    auto* grown = static_cast<Names64>(std::realloc(a.followers, static_cast<size_t>(room) * kFollowerNameSize));
    if (grown == nullptr) return false;
    std::memset(grown[a.followersRoom], 0, static_cast<size_t>(room - a.followersRoom) * kFollowerNameSize);
    a.followers = grown;
    a.followersRoom = static_cast<int16_t>(room);
    return true;
}

} // namespace

namespace detail {
void clearFollowersAndAdmins()
{
    std::free(gFecAdmins);
    gFecAdmins = nullptr;
    gNumFecAdmins = 0;
    gIgnoreFollowers = 0;
    gMaxNumFollowers = 1000;
    gAllowAnyAdministrator = 0;
}
} // namespace detail

void SetIgnoreFollowers(int flag) { gIgnoreFollowers.store(flag != 0 ? 1 : 0); }

// The upper bound of 32000 keeps the room within the 16-bit field that growFollowers stores it in.
void SetMaxNumFollowers(int count) { gMaxNumFollowers.store(count < 0 ? 0 : (count > 32000 ? 32000 : count)); }

int GetMaxNumFollowers() { return gMaxNumFollowers.load(); }

// Rebuilds the module's list from its file. An array is allocated even when there are no names,
// because addFollower takes a null array as a list that was never loaded.
int getFollowersFromFile(const char* module)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    ModuleAccess& a = e->access;
    // The old array is dropped and the pointer cleared before reading, so growFollowers starts
    // from a fresh block and a reload does not add to the earlier names.
    std::free(a.followers);
    a.followers = nullptr;
    a.numFollowers = a.followersRoom = 0;
    std::vector<std::string> names;
    const int code = detail::readNameColumn(followersFile(e), detail::csvFollowersDb, names);
    const int cap = gMaxNumFollowers.load();
    int count = 0;
    for (const std::string& n : names) count += n.empty() ? 0 : 1;
    if (count > cap) {
        feclogEx(kLogWarn, "%.6s: %d followers beyond %d skipped", e->localName, count - cap, cap);
        count = cap;
    }
    // Leaves growth space without passing the limit: with a limit of 1000, 10 names get 35 slots
    // and 990 names get 1000. A limit of 0 still gives one slot, so the array is never requested
    // with size zero.
    const int room = count + kFollowersGrowth < cap ? count + kFollowersGrowth : (cap > 0 ? cap : 1);
    if (!growFollowers(a, room)) return cc::out_of_server_memory;
    for (const std::string& n : names)
        if (a.numFollowers < count && detail::takeName(a.followers[a.numFollowers], n.c_str(), kFollowerNameSize))
            ++a.numFollowers;
    // A missing file is the normal state of a module nobody has called yet, so it counts as
    // success with an empty list.
    return code == detail::kNoSuchFile ? 0 : code;
}

// Rewrites the whole file from memory, so the file follows removals as well as additions.
int writeFollowersToFile(const char* module)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (nofeclog.load()) return cc::not_implemented;
    const std::string path = followersFile(e);
    FILE* f = std::fopen(path.c_str(), "w");
    // The first attempt also fails when the module's directory does not exist, so the directory is
    // created and the open tried once more.
    if (f == nullptr) {
        makeDirectoryPath(path.substr(0, path.rfind('/')).c_str(), 0);
        f = std::fopen(path.c_str(), "w");
    }
    if (f == nullptr) {
        feclogEx(kLogError, "could not open %.256s", path.c_str());
        return detail::kFileError;
    }
    std::fprintf(f, "USER_NAME\n");
    for (int i = 0; i < e->access.numFollowers; ++i) std::fprintf(f, "%.64s\n", e->access.followers[i]);
    // The error state must be read before fclose, which ends the stream. Closing can fail too,
    // since it writes out what is still buffered, so either result counts as a file error.
    const bool failed = std::ferror(f) != 0;
    return std::fclose(f) != 0 || failed ? detail::kFileError : 0;
}

int addFollower(const char* module, const char* user, int length)
{
    if (gIgnoreFollowers.load() || module == nullptr) return 0;
    if (std::strncmp(module, "ENSEQM", 6) == 0 || std::strncmp(module, "GRPEQM", 6) == 0) return 0;
    if (user == nullptr) return cc::parameter_error;
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    ModuleAccess& a = e->access;
    if (a.followers == nullptr) return cc::not_initialized;
    // Names come from callers: control characters never reach the file.
    char name[kFollowerNameSize + 1] = {};
    // The length limits how far user is read, so the name need not be terminated; anything beyond
    // the field width is cut.
    const int n = length < 0 ? 0 : (length > kFollowerNameSize ? kFollowerNameSize : length);
    std::memcpy(name, user, strnlen(user, static_cast<size_t>(n)));
    detail::sanitizeText(name, kFollowerNameSize);
    strtrm(name);
    if (name[0] == 0) return cc::parameter_error;
    // Known names end here without a write, so repeated calls by the same user do not touch the
    // file.
    for (int i = 0; i < a.numFollowers; ++i)
        if (strnicmp(a.followers[i], name, kFollowerNameSize) == 0) return cc::already_assigned;
    if (a.numFollowers >= gMaxNumFollowers.load()) return cc::resources_exhausted;
    if (a.numFollowers >= a.followersRoom) {
        int room = a.followersRoom + kFollowersGrowth;
        // The test above ensured fewer names than the limit, so even the capped room is larger
        // than the present one, as growFollowers requires.
        if (room > gMaxNumFollowers.load()) room = gMaxNumFollowers.load();
        if (!growFollowers(a, room)) return cc::out_of_server_memory;
    }
    detail::takeName(a.followers[a.numFollowers++], name, kFollowerNameSize);
    writeFollowersToFile(e->localName);
    return 0;
}

int rmvFollower(const char* module, const char* user)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    ModuleAccess& a = e->access;
    if (a.followers == nullptr || a.numFollowers == 0) return cc::not_initialized;
    if (user == nullptr) return detail::kNameNotFound;
    for (int i = 0; i < a.numFollowers; ++i) {
        if (strnicmp(a.followers[i], user, kFollowerNameSize) != 0) continue;
        // Closes the gap and keeps the order: removing index 1 of 4 moves two names down. For the
        // last name the size is 0 and nothing moves.
        std::memmove(a.followers[i], a.followers[i + 1],
                     static_cast<size_t>(a.numFollowers - i - 1) * kFollowerNameSize);
        --a.numFollowers;
        // The slot freed at the end still holds a copy of the last name and is blanked, so slots
        // beyond the count stay empty.
        std::memset(a.followers[a.numFollowers], 0, kFollowerNameSize);
        writeFollowersToFile(e->localName);
        return 0;
    }
    return detail::kNameNotFound;
}

// The old list is dropped before the file is read, so after any failure no administrators are
// registered and isAdmin falls back to its general setting.
int getAdmins()
{
    detail::AccessGuard guard(detail::accessMutex());
    std::free(gFecAdmins);
    gFecAdmins = nullptr;
    gNumFecAdmins = 0;
    std::vector<std::string> names;
    int column = -1;
    const int code = detail::readNameColumn(detail::homeFile("admins.csv"), kAdminsDb, names, &column);
    if (code == 78) return 13;   // neither column: no administrators
    if (code != 0) return code;
    int count = 0;
    for (const std::string& n : names) count += n.empty() ? 0 : 1;
    if (count == 0) return 0;
    gFecAdmins = static_cast<char (*)[kUserNameSize]>(std::calloc(static_cast<size_t>(count), kUserNameSize));
    if (gFecAdmins == nullptr) return cc::out_of_server_memory;
    // Blank rows hold no slot: only the counted names are taken.
    for (const std::string& n : names)
        if (!n.empty() && detail::takeName(gFecAdmins[gNumFecAdmins], n.c_str(), kUserNameSize)) ++gNumFecAdmins;
    feclog("found %d registered administrators: allow remote management", gNumFecAdmins);
    // Reached only with at least one name stored; a file without names returns earlier and leaves
    // the setting alone.
    hooks::setAllowRemoteManagement(1);
    return 0;
}

void SetAllowAnyAdministrator(int flag) { gAllowAnyAdministrator.store(flag != 0 ? 1 : 0); }

int isAdmin(const char* user)
{
    detail::AccessGuard guard(detail::accessMutex());
    // The general setting answers only while nobody is registered, and then for any name, even
    // null. Once a list exists, it alone decides.
    if (gNumFecAdmins == 0) return gAllowAnyAdministrator.load();
    if (user == nullptr) return 0;
    for (int i = 0; i < gNumFecAdmins; ++i)
        if (detail::sameUser(gFecAdmins[i], user)) return 1;
    return 0;
}

int AssertIsAdministrator(const char* user)
{
    // Has to precede isAdmin, which would accept a missing name when any administrator is allowed
    // and none is registered.
    if (user == nullptr || user[0] == 0) return 0;
    if (isAdmin(user)) return 1;
    feclogEx(kLogInfo, "user %.16s is not an authorized administrator", user);
    return 0;
}

} // namespace kosp::server
