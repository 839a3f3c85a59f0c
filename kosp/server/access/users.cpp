// Users lists: the users files of modules, properties and devices, the
// denied users, user groups and their members, the run-time edits and the
// lists that equipment modules assign.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kosp/net/csv.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/access/access_detail.h"
#include "kosp/server/access/group_database.h"

namespace kosp::server {

// With closed set, this list denies every user, whatever names it holds.
AccessList gDeniedUsersList{};
// The cache of groups, a linked list shared by the users lists of modules, properties and devices.
// Those lists store group names only and find the members here. clearGroups frees the groups.
UserGroup* gUsrGrps = nullptr;
int32_t nUsrGrps = 0;

namespace {

// The room given to the group database reader; a group's members beyond this number are not taken.
constexpr int kMaxGroupMembers = 256;
// The last refresh of the group members (0: none yet).
int64_t gLastGroupCheck = 0;

using Names16 = char (*)[kUserNameSize];

// A group name that may name a members file: no path separators or "..".
bool isSafeGroupName(const char* group)
{
    return std::strchr(group, '/') == nullptr && std::strchr(group, '\\') == nullptr &&
           std::strstr(group, "..") == nullptr && group[0] != 0;
}

// Clears the user that isAllowedUser remembers for each module. A remembered user passes without a
// look at the lists, so this must follow a change of users or group members, or someone just
// removed would still pass. All modules are cleared, because they can share a group.
void forgetLastAllowedUsers()
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        std::memset(e->access.lastAllowedUser, 0, kUserNameSize);
}

// Builds the prefix of the log lines: "FEC" without a module, else "ABC", "ABC: property P" or
// "ABC: device D". If both are given, the property is named.
std::string label(const char* module, const char* device, const char* property)
{
    char text[160];
    if (module == nullptr || module[0] == 0) std::snprintf(text, sizeof text, "FEC");
    else if (property != nullptr && property[0] != 0)
        std::snprintf(text, sizeof text, "%.6s: property %.64s", module, property);
    else if (device != nullptr && device[0] != 0)
        std::snprintf(text, sizeof text, "%.6s: device %.64s", module, device);
    else std::snprintf(text, sizeof text, "%.6s", module);
    return text;
}

bool inNames(const char (*names)[kUserNameSize], int count, const char* user)
{
    for (int i = 0; names != nullptr && i < count; ++i)
        if (detail::sameUser(names[i], user)) return true;
    return false;
}

// The names of a text array of 16-character slots, trimmed.
std::vector<std::string> names16(const char* names, int count)
{
    std::vector<std::string> out;
    for (int i = 0; names != nullptr && i < count; ++i) {
        char name[kUserNameSize + 1] = {};
        std::memcpy(name, names + kUserNameSize * i, kUserNameSize);
        strtrm(name);
        out.emplace_back(name);
    }
    return out;
}

// The members file of a group, beside the users file that names it.
std::string membersFileOf(const char* usersFile, const char* group)
{
    std::string dir = usersFile != nullptr ? usersFile : "";
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    return dir + std::string(group, strnlen(group, kUserNameSize)) + "-members.csv";
}

// Reads the module's users again from the file named in usersFile, which must be set before the
// call. Only the users and groups flags are cleared and set anew; those for networks, properties
// and devices stay. After a failure ACL_USERS tells the caller whether the module was closed (set)
// or is open for want of a file (not set).
int rereadUsers(ExportListEntry* e)
{
    e->access.flags &= ~(ACL_USERS | ACL_GROUPS);
    uint32_t found = 0;
    const int code = getRegUsrsFromFile(e->localName, nullptr, nullptr, &e->access.list, e->access.usersFile,
                                        "WRITE", &found);
    e->access.flags |= found;
    // The remembered user may not be in the new list.
    std::memset(e->access.lastAllowedUser, 0, kUserNameSize);
    return code;
}

// The lines of a text file, without line ends; false when it cannot be read.
bool readLines(const std::string& path, std::vector<std::string>& lines)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[kCsvLineLength + 2];
    while (csvGetLine(line, sizeof line, f) != nullptr) {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        lines.emplace_back(line);
    }
    std::fclose(f);
    return true;
}

// Empties a list's users and groups; its networks stay.
void forgetNames(AccessList* list)
{
    std::free(list->users);
    std::free(list->groups);
    list->users = nullptr;
    list->groups = nullptr;
    list->numUsers = list->numGroups = list->usersRoom = list->groupsRoom = 0;
}

// Blank lines count as comments too. Otherwise the first character that is no blank or tab
// decides.
bool isCommentLine(const std::string& line)
{
    const size_t i = line.find_first_not_of(" \t");
    return i == std::string::npos || line[i] == '#' || line[i] == '%' || line[i] == ';';
}

// What keeps a users file that is there from being read, or empty when the
// file is missing (code: the reader's).
std::string unreadableReason(const std::string& path, int code)
{
    if (code == detail::kNoSuchFile) {
        // The reader gives the same code for a missing file and for one that could not be opened.
        // Only ENOENT and ENOTDIR mean that nothing is there; a file that exists but is barred by
        // its rights must not pass for a missing one, since a missing file leaves a module open.
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return "";
        // Opened once more to learn the system's reason from errno.
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return std::strerror(errno);
        std::fclose(f);
        // Opening a directory for reading can succeed, so the kind of file is checked as well.
        return S_ISREG(st.st_mode) ? "it cannot be opened" : "it is no regular file";
    }
    if (code == detail::kHeaderNotFound) return "its header names no USER_NAME column";
    return cc2str(code);
}

} // namespace

namespace detail {

void clearUsers()
{
    freeAccessList(gDeniedUsersList);
}

// Frees the cache, so pointers from getUserGroupFromCache are no longer valid afterwards. The time
// of the last check goes back to 0, and the next checkGroupMembers starts a new interval.
void clearGroups()
{
    while (gUsrGrps != nullptr) {
        UserGroup* next = gUsrGrps->next;
        std::free(gUsrGrps->members);
        delete gUsrGrps;
        gUsrGrps = next;
    }
    nUsrGrps = 0;
    gLastGroupCheck = 0;
}

} // namespace detail

// The pointer returned belongs to the cache. The guard here ends with the return, so a caller that
// goes on to use the members must hold accessMutex itself, as the callers in these files do.
UserGroup* getUserGroupFromCache(const char* group)
{
    if (group == nullptr) return nullptr;
    detail::AccessGuard guard(detail::accessMutex());
    for (UserGroup* g = gUsrGrps; g != nullptr; g = g->next)
        if (detail::sameUser(g->name, group)) return g;
    return nullptr;
}

// Reads the names before it touches *members: if the file cannot be read, the old members stay as
// they were. An empty file is a success and leaves a null array with count 0.
int getUserGroupMembersFromFile(const char* file, char (**members)[kUserNameSize], int32_t* count)
{
    if (file == nullptr || members == nullptr || count == nullptr) return cc::parameter_error;
    std::vector<std::string> names;
    const int code = detail::readNameColumn(detail::homeFile(file), detail::csvUserFileDb, names);
    if (code != 0) return code;
    std::free(*members);
    *members = nullptr;
    *count = 0;
    if (names.empty()) return 0;
    *members = static_cast<Names16>(std::calloc(names.size(), kUserNameSize));
    if (*members == nullptr) return cc::out_of_server_memory;
    // The name is written into the next free slot, and the slot counts only if takeName accepts
    // it. *count can therefore be smaller than the number of rows.
    for (const std::string& n : names)
        if (detail::takeName((*members)[*count], n.c_str(), kUserNameSize)) ++*count;
    return 0;
}

// Unlike the reading from a file, this drops the old members before it asks. After a failure the
// group has no members.
int getUnixUserGroupMembers(const char* group, char (**members)[kUserNameSize], int32_t* count)
{
    if (group == nullptr || members == nullptr || count == nullptr) return cc::parameter_error;
    std::free(*members);
    *count = 0;
    *members = static_cast<Names16>(std::calloc(kMaxGroupMembers, kUserNameSize));
    if (*members == nullptr) return cc::out_of_server_memory;
    const int n = groupMembersReader()(group, *members, kMaxGroupMembers);
    if (n < 0) {
        std::free(*members);
        *members = nullptr;
        // The reader returns its failures negated: -181 for an unknown group becomes the
        // completion code 181.
        return -n;
    }
    *count = n;
    return 0;
}

// Finds the members of a group. Without a source, the members file beside the users file is tried
// first, then the group database; with a source, even an empty one, only the database is asked.
// The old members are freed first, so after a failure *members is null and *count 0.
int GetUserGroupMembers(const char* usersFile, const char* group, const char* source, char (**members)[kUserNameSize],
                        int32_t* count, char* membersFileOut)
{
    if (group == nullptr || members == nullptr || count == nullptr) return cc::parameter_error;
    if (!isSafeGroupName(group)) return cc::invalid_name;
    std::free(*members);
    *members = nullptr;
    *count = 0;
    std::string sourceLabel;
    // The -1 carries a call with a source past the file and into the database lookup below.
    int code = -1;
    if (source == nullptr) {
        const std::string file = membersFileOf(usersFile, group);
        code = getUserGroupMembersFromFile(file.c_str(), members, count);
        if (code == 0) {
            sourceLabel = "local";
            // Filled only when the members came from a file, and it needs room for 128 bytes.
            // checkGroupMembers uses it later to decide where to read the members again.
            if (membersFileOut != nullptr) std::snprintf(membersFileOut, 128, "%.127s", file.c_str());
        }
    }
    if (code != 0) {
        if (source != nullptr && source[0] != 0) {
            sourceLabel = source;
        } else {
            // This text is used for the log line alone; it does not change where the members are
            // looked up.
            const char* services = std::getenv("services");
            sourceLabel = services != nullptr ? services : "";
        }
        code = getUnixUserGroupMembers(group, members, count);
    }
    if (code == 0) feclog("%s group %.16s found %d members", sourceLabel.c_str(), group, *count);
    else feclog("%s group %.16s : %.32s", sourceLabel.c_str(), group, cc2str(code));
    return code;
}

// Makes sure the group is in the cache with its members, then adds its name to the list. If the
// members cannot be found, the error is returned and the name is not added.
int addUserGroupToList(AccessList* list, const char* usersFile, const char* group, const char* source)
{
    if (list == nullptr || group == nullptr || group[0] == 0) return cc::parameter_error;
    detail::AccessGuard guard(detail::accessMutex());
    if (list->groups == nullptr) {
        // usersRoom is the number of rows in the users file, and a row names at most one group, so
        // the groups of that file fit. A list without users gets room for one group.
        const int room = list->usersRoom > 0 ? list->usersRoom : 1;
        list->groups = static_cast<Names16>(std::calloc(static_cast<size_t>(room), kUserNameSize));
        if (list->groups == nullptr) return cc::out_of_server_memory;
        list->groupsRoom = room;
        list->numGroups = 0;
    }
    // A group already in the cache is taken as it is, even when this users file or source differs
    // from the one it was first read with.
    if (getUserGroupFromCache(group) == nullptr) {
        auto* g = new (std::nothrow) UserGroup{};
        if (g == nullptr) return cc::out_of_server_memory;
        detail::takeName(g->name, group, kUserNameSize);
        // The group joins the cache only after its members were found. A failed lookup leaves no
        // trace, and the next attempt asks again.
        const int code = GetUserGroupMembers(usersFile, g->name, source, &g->members, &g->numMembers, g->membersFile);
        if (code != 0) {
            std::free(g->members);
            delete g;
            return code;
        }
        std::snprintf(g->source, sizeof g->source, "%.63s", source != nullptr ? source : "registry");
        g->next = gUsrGrps;
        gUsrGrps = g;
        ++nUsrGrps;
    }
    // A group named twice in one file is accepted but listed once.
    if (inNames(list->groups, list->numGroups, group)) return 0;
    if (list->numGroups >= list->groupsRoom) return cc::resources_exhausted;
    detail::takeName(list->groups[list->numGroups++], group, kUserNameSize);
    return 0;
}

// Reads a users list from fec.xml or a CSV file into target. Names restrict access to them; a list
// that is there but empty admits no one; a missing file leaves access open; one that cannot be
// read closes the list. For accessWord "DENIED" the meaning turns round: an unreadable file denies
// everyone, a missing one no one. A caller that passes flags gets the ACL bits to set, and without
// flags fec.xml is not consulted.
int getRegUsrsFromFile(const char* module, const char* device, const char* property, AccessList* target,
                       const char* file, const char* accessWord, uint32_t* flags)
{
    if (target == nullptr) return cc::parameter_error;
    if (detail::configurationCoded()) return cc::not_implemented;
    if (accessWord == nullptr) accessWord = "WRITE";
    const bool write = std::strcmp(accessWord, "WRITE") == 0;
    detail::AccessGuard guard(detail::accessMutex());
    const std::string tag = label(module, device, property);
    std::vector<std::string> rows;
    int code = -1;
    bool fromFile = false;
    if (flags != nullptr) {
        const int n = detail::xmlNameList(module, device, property, write ? "users_allowed" : "users_denied", rows);
        // A negative n means that fec.xml does not give this list. The code then stays -1, and the
        // CSV file is read.
        if (n == 0) code = detail::kNoSuchFile;   // a list without names reads like a missing file
        else if (n > 0) code = 0;
    }
    if (code < 0) {
        rows.clear();
        fromFile = file != nullptr;
        code = fromFile ? detail::readNameColumn(detail::homeFile(file), detail::csvUserFileDb, rows)
                        : cc::parameter_error;
    }
    if (code != 0) {
        const bool moduleList = (device == nullptr || device[0] == 0) && (property == nullptr || property[0] == 0);
        // Stays empty for a missing file and for a list from fec.xml, and both then take the path
        // that leaves access open.
        const std::string why = fromFile ? unreadableReason(detail::homeFile(file), code) : std::string();
        if (flags != nullptr && !why.empty()) {
            // A users file that is there but cannot be read is a mistake of
            // its writer, not a list that asks for nothing: a module, property
            // or device list takes no writes, a list of denied users denies
            // everyone, until the file is mended.
            forgetNames(target);
            target->closed = 1;
            feclog("%s: user access : %.16s has %s access", tag.c_str(), write ? "NONE" : "EVERYONE", accessWord);
            // ACL_USERS is set below although no name was read. Without it the module would count
            // as open, and the closed mark would not be looked at in the listings or in
            // getAllowedUsers.
            feclogEx(kLogError, "%s: users file %s cannot be read (%s): writes refused until it is mended", tag.c_str(),
                     file, why.c_str());
            *flags = ACL_USERS;
            return code;
        }
        target->closed = 0;
        if (moduleList)
            feclog("%s: user access : %.16s has %s access", tag.c_str(), write ? "EVERYONE" : "NONE", accessWord);
        if (flags != nullptr) *flags = 0;
        return code;
    }
    // Only the names are replaced: the networks of the same list are read
    // from their own file and must survive a reread of the users.
    forgetNames(target);
    target->closed = 0;
    // A file with its header and no names is a valid list: no users, but ACL_USERS set. For
    // "WRITE" this admits no one, for "DENIED" it denies no one.
    if (rows.empty()) {
        if (flags != nullptr) {
            feclog("%s: user access : %.16s has %s access", tag.c_str(), write ? "NONE" : "EVERYONE", accessWord);
            if (kospDebug.load() > 0)
                dbglog("WARNING: empty users list found => %.16s has %s access to module %.6s",
                       write ? "NONE" : "EVERYONE", accessWord, module != nullptr ? module : "");
            *flags = ACL_USERS;
        }
        return 0;
    }
    // There is one slot for each row, group rows included, so the users cannot outgrow the array.
    target->users = static_cast<Names16>(std::calloc(rows.size(), kUserNameSize));
    if (target->users == nullptr) return cc::out_of_server_memory;
    target->usersRoom = static_cast<int32_t>(rows.size());
    // Set even if the file names only groups, since the list restricts access either way.
    uint32_t found = ACL_USERS;
    for (const std::string& row : rows) {
        if (row.empty()) continue;
        if (row[0] == '<') {
            // A row in angle brackets names a group: "<unix:ops>" gives the source "unix" and the
            // group "ops", while "<ops>" has no source and is looked for in its members file
            // first. Without the closing bracket the rest of the row is taken.
            std::string inner = row.substr(1, row.find('>') == std::string::npos ? std::string::npos : row.find('>') - 1);
            std::string source;
            const size_t colon = inner.find(':');
            const bool hasSource = colon != std::string::npos;
            if (hasSource) {
                source = inner.substr(0, colon);
                inner = inner.substr(colon + 1);
            }
            // Set before the name is checked, so the list counts as one with groups even if the
            // group is then skipped.
            found |= ACL_GROUPS;
            if (!isSafeGroupName(inner.c_str())) {
                feclogEx(kLogWarn, "%s: group %.16s skipped: not a group name", tag.c_str(), inner.c_str());
                continue;
            }
            // A group whose members cannot be found is not added, and the remaining rows are still
            // read.
            if (addUserGroupToList(target, file, inner.c_str(), hasSource ? source.c_str() : nullptr) == 0)
                feclog("%s: group %.16s has %s access", tag.c_str(), inner.c_str(), accessWord);
            continue;
        }
        if (detail::takeName(target->users[target->numUsers], row.c_str(), kUserNameSize)) {
            feclog("%s: user %.16s has %s access", tag.c_str(), target->users[target->numUsers], accessWord);
            ++target->numUsers;
        }
    }
    if (flags != nullptr) *flags = found;
    return 0;
}

// Builds the name of a list file: module "ABC", name "DEV" and suffix "users.csv" give
// "ABC/DEV-users.csv", without a name "ABC/users.csv", and without the directory "DEV-users.csv".
// The result lies in one static buffer that the next call overwrites, so callers must copy it
// before calling again.
const char* makeListFileName(const char* module, int withDirectory, const char* name, const char* suffix)
{
    static char buffer[128];
    char prefix[16] = {};
    if (withDirectory && module != nullptr) std::snprintf(prefix, sizeof prefix, "%.6s/", module);
    if (name != nullptr && name[0] != 0)
        std::snprintf(buffer, sizeof buffer, "%.10s%.64s-%s", prefix, name, suffix != nullptr ? suffix : "");
    else std::snprintf(buffer, sizeof buffer, "%.10s%s", prefix, suffix != nullptr ? suffix : "");
    return buffer;
}

// Loads a module's users from its own file or, if that is missing, from users.csv in the home
// directory. usersFile ends up naming the file that later appends and removals work on.
int getAllowedUsers(const char* module)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (detail::configurationCoded()) return cc::not_implemented;
    ModuleAccess& a = e->access;
    char moduleFile[24];
    std::snprintf(moduleFile, sizeof moduleFile, "%.6s/users.csv", e->localName);
    std::snprintf(a.usersFile, sizeof a.usersFile, "%s", moduleFile);
    const int first = rereadUsers(e);
    if (first == 0) return 0;
    // The module's own file that cannot be read leaves the module closed
    // (its users list set so); the home's file stands in for a missing one.
    int failed = first;
    // After a failed read, ACL_USERS set means the file is there but unreadable. Falling back to
    // the home's file in that case would replace the closed list by another one.
    if (!(a.flags & ACL_USERS)) {
        std::snprintf(a.usersFile, sizeof a.usersFile, "users.csv");
        failed = rereadUsers(e);
        if (failed == 0) return 0;
        // Both files missing is the ordinary case of a module without restrictions, so it is
        // returned without the error line below.
        if (!(a.flags & ACL_USERS) && first == detail::kNoSuchFile && failed == detail::kNoSuchFile) {
            // A later append creates the module's own file.
            std::snprintf(a.usersFile, sizeof a.usersFile, "%s", moduleFile);
            return failed;
        }
    }
    feclogEx(kLogError, "%.6s : could not read users file -> %.32s", e->localName, cc2str(failed));
    return failed;
}

int getDeniedUsers()
{
    // With the flags asked for, fec.xml's "users_denied" list serves too.
    uint32_t found = 0;
    // Without a module the log lines say "FEC". The word "DENIED" selects the "users_denied" list
    // and makes an unreadable file deny everyone.
    return getRegUsrsFromFile(nullptr, nullptr, nullptr, &gDeniedUsersList, "denyuser.csv", "DENIED", &found);
}

// A null user counts as not denied. The closed mark is tested first, because a closed list holds
// no names and the search would find nobody.
int isDeniedUser(const char* user)
{
    if (user == nullptr) return 0;
    detail::AccessGuard guard(detail::accessMutex());
    if (gDeniedUsersList.closed) return 1;
    return gDeniedUsersList.numUsers > 0 && inNames(gDeniedUsersList.users, gDeniedUsersList.numUsers, user);
}

// Looks for the user in the module's remembered user, then among its users, then among the members
// of its groups. An unknown module gives 1 and a null user 0. The flags are not consulted: for a
// module that has no list the answer is 0 although it is open to all, so a caller has to test
// ACL_USERS and ACL_GROUPS itself.
int isAllowedUser(const char* module, const char* user)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return 1;
    if (user == nullptr) return 0;
    ModuleAccess& a = e->access;
    if (a.lastAllowedUser[0] != 0 && detail::sameUser(a.lastAllowedUser, user)) return 1;
    bool hit = inNames(a.list.users, a.list.numUsers, user);
    for (int i = 0; !hit && a.list.groups != nullptr && i < a.list.numGroups; ++i) {
        const UserGroup* g = getUserGroupFromCache(a.list.groups[i]);
        hit = g != nullptr && inNames(g->members, g->numMembers, user);
    }
    if (!hit) return 0;
    // Remembered so that the next call for this user ends early. Whatever changes users or members
    // must clear it again.
    detail::takeName(a.lastAllowedUser, user, kUserNameSize);
    return 1;
}

// Adds users to the module's file and reads it back. A module without a users file was open to
// everyone; once the first name is added, only those in the new file may write. Names already
// allowed are passed over, and if none is left the file is not touched.
int AppendRegisteredUsers(const char* module, const char* names, int count)
{
    if (detail::usesXmlConfiguration() || detail::configurationCoded()) return cc::not_implemented;
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    clearLastAllowedCaller();
    std::vector<std::string> added;
    for (const std::string& n : names16(names, count)) {
        // isAllowedUser looks into the groups as well, so a user who already has access through a
        // group gets no row of their own.
        if (n.empty() || isAllowedUser(e->localName, n.c_str())) continue;
        if (!detail::isWritableName(n.c_str())) {
            feclogEx(kLogWarn, "%.6s: user %.16s not added: not a user name", e->localName, n.c_str());
            continue;
        }
        bool twice = false;
        // The same name may be given twice in one call, and neither copy is in the list yet.
        for (const std::string& a : added) twice = twice || detail::sameUser(a.c_str(), n.c_str());
        if (!twice) added.push_back(n);
    }
    if (added.empty()) return 0;
    ModuleAccess& a = e->access;
    if (a.usersFile[0] == 0) std::snprintf(a.usersFile, sizeof a.usersFile, "%.6s/users.csv", e->localName);
    const std::string path = detail::homeFile(a.usersFile);
    // The old file is kept as it stands (comments and group rows too) and
    // the new names follow it.
    std::vector<std::string> lines;
    bool hasHeader = false;
    // The first line that is no comment is the header, so one such line is enough to show that the
    // file has one.
    if (readLines(path, lines))
        for (const std::string& l : lines) hasHeader = hasHeader || !isCommentLine(l);
    // The module's directory may not exist yet. For a file directly in the home directory nothing
    // is created.
    if (std::strchr(a.usersFile, '/') != nullptr) makeDirectoryPath(path.substr(0, path.rfind('/')).c_str(), 0);
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return detail::kNoSuchFile;
    // A missing file, or one with nothing but comments and blank lines, is started anew, with the
    // header as its first line.
    if (!hasHeader) {
        lines.clear();
        std::fprintf(f, "USERNAME\n");
    }
    for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
    for (const std::string& n : added) std::fprintf(f, "%.16s\n", n.c_str());
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) return detail::kFileError;
    // The list in memory is taken from the file and not patched, so it holds the same rows as
    // after a restart.
    const int code = rereadUsers(e);
    forgetLastAllowedUsers();
    return code;
}

// Removes users by renaming the file to a backup and copying it back without their rows. Comments,
// the header and group rows are carried over. The list is then read again, and the remembered
// users are cleared so that a removed one does not pass on an old hit.
int rmvRegUserLst(const char* module, const char* names, int count)
{
    if (names == nullptr || count <= 0) return cc::parameter_error;
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    ModuleAccess& a = e->access;
    if (a.list.numUsers == 0) return 0;
    if (detail::usesXmlConfiguration() || detail::configurationCoded()) return cc::not_implemented;
    clearLastAllowedCaller();
    std::vector<std::string> gone;
    // Names without access are dropped here, so a call that names only strangers leaves the file
    // alone. Members of a group pass this test too, but they have no row to remove.
    for (const std::string& n : names16(names, count))
        if (!n.empty() && isAllowedUser(e->localName, n.c_str())) gone.push_back(n);
    if (gone.empty()) return 0;
    const std::string path = detail::homeFile(a.usersFile);
    const size_t csv = path.rfind(".csv");
    if (csv == std::string::npos) return detail::kFileError;
    // "ABC/users.csv" becomes "ABC/users.bak". A file name without ".csv" is refused above,
    // because the backup would get the same name as the file.
    const std::string backup = path.substr(0, csv) + ".bak" + path.substr(csv + 4);
    std::remove(backup.c_str());
    if (std::rename(path.c_str(), backup.c_str()) != 0) return detail::kNoSuchFile;
    FILE* in = std::fopen(backup.c_str(), "r");
    // The output is opened only if the backup could be opened, so one null test covers both
    // failures.
    FILE* out = in != nullptr ? std::fopen(path.c_str(), "w") : nullptr;
    if (out == nullptr) {
        if (in != nullptr) std::fclose(in);
        // The users file comes back: without it the module would be open.
        std::rename(backup.c_str(), path.c_str());
        return detail::kNoSuchFile;
    }
    char line[kCsvLineLength + 2];
    while (csvGetLine(line, sizeof line, in) != nullptr) {
        // A line that holds only its line end is not copied.
        if (std::strlen(line) < 2) continue;
        char name[kCsvLineLength + 2];
        std::memcpy(name, line, sizeof name);
        size_t n = std::strlen(name);
        while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\r')) name[--n] = 0;
        bool drop = false;
        // The whole line is compared, so a group row such as "<ops>" does not match the user
        // "ops". A line over 16 characters cannot be a bare user name and is kept.
        for (const std::string& g : gone) drop = drop || (n <= kUserNameSize && detail::sameUser(name, g.c_str()));
        if (!drop) std::fprintf(out, "%s\n", name);
    }
    std::fclose(in);
    std::fclose(out);
    const int code = rereadUsers(e);
    forgetLastAllowedUsers();
    return code;
}

int RemoveRegisteredUser(const char* module, const char* names, int count)
{
    return rmvRegUserLst(module, names, count);
}

// On entry *count is the room in buffer, in slots of 16 characters; on return it is the number of
// registered users. The second can be larger than the first, which tells the caller that names are
// missing. A name of 16 characters has no closing zero.
int GetRegisteredUsers(const char* module, char* buffer, int* count)
{
    if (buffer == nullptr || count == nullptr) return cc::parameter_error;
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    const AccessList& l = e->access.list;
    for (int i = 0; i < *count && i < l.numUsers; ++i) std::memcpy(buffer + kUserNameSize * i, l.users[i], kUserNameSize);
    *count = l.numUsers;
    return 0;
}

namespace {

// The access list of a device, made on first use.
int deviceList(const char* module, const char* device, ExportListEntry** entry, AccessList** list)
{
    ExportListEntry* e = getExportListItem(module);
    int code = 0;
    DeviceListEntry* d = getDeviceRef(module, device, &code);
    // A device that is not connected is reported to the caller as an illegal device; other codes
    // pass through unchanged.
    if (d == nullptr) return code == cc::device_not_connected ? cc::illegal_device : code;
    if (d->acl == nullptr) {
        d->acl = static_cast<AccessList*>(std::calloc(1, sizeof(AccessList)));
        if (d->acl == nullptr) return cc::out_of_server_memory;
    }
    *entry = e;
    *list = d->acl;
    return 0;
}

// Replaces the networks of a list. The array is made once at full size and then reused, and
// numNets goes back to 0 so that appendNets starts at the first slot. With no texts the list ends
// up empty.
int assignNets(AccessList& list, const char* where, const char* texts, int count)
{
    if (list.nets == nullptr) {
        list.nets = static_cast<IpNetEntry*>(std::calloc(MaxNumAllowedIPNets, sizeof(IpNetEntry)));
        if (list.nets == nullptr) return cc::out_of_server_memory;
    }
    list.numNets = 0;
    std::vector<std::string> rows;
    for (int i = 0; texts != nullptr && i < count && i < MaxNumAllowedIPNets; ++i)
        rows.emplace_back(texts + 64 * i, strnlen(texts + 64 * i, 64));
    detail::appendNets(where, rows, list.nets, &list.numNets);
    return 0;
}

int assignUsers(AccessList& list, const char* names, int count)
{
    // The names are copied out of the caller's array before the old list is cleared, and no more
    // than MaxNumAllowedUsers of them.
    const std::vector<std::string> rows = names16(names, count < MaxNumAllowedUsers ? count : MaxNumAllowedUsers);
    if (list.users == nullptr) {
        list.users = static_cast<Names16>(std::calloc(MaxNumAllowedUsers, kUserNameSize));
        if (list.users == nullptr) return cc::out_of_server_memory;
        list.usersRoom = MaxNumAllowedUsers;
    }
    // An array read from a users file has one slot per row and can be smaller than
    // MaxNumAllowedUsers. usersRoom is therefore the bound, both for clearing and for filling.
    std::memset(list.users, 0, static_cast<size_t>(list.usersRoom) * kUserNameSize);
    list.numUsers = 0;
    // The module's own list stands for a users file that could not be read.
    list.closed = 0;
    for (const std::string& n : rows)
        if (list.numUsers < list.usersRoom && detail::takeName(list.users[list.numUsers], n.c_str(), kUserNameSize))
            ++list.numUsers;
    return 0;
}

// Every registration of a property name of a module.
template <typename F>
int forEachRecord(ExportListEntry* e, const char* property, F&& f)
{
    // One property name can have several registrations, and f is applied to each that is not
    // removed. The first failure ends the walk, and registrations handled before it keep their new
    // list. No match at all gives illegal_property.
    int found = 0;
    for (PropertyListStruct* head : e->properties)
        for (PropertyListStruct* p = head; p != nullptr; p = p->next)
            if (!p->removed && strnicmp(p->name, property, kNameSize) == 0) {
                const int code = f(*p);
                if (code != 0) return code;
                ++found;
            }
    return found > 0 ? 0 : cc::illegal_property;
}


// A list assigned by the module to a device (made on first use) or to every
// registration of a property name; the module's flags note it.
template <typename F>
int assignToDevice(const char* module, const char* device, uint32_t flag, F&& assign)
{
    if (module == nullptr) return cc::parameter_error;
    ExportListEntry* e = nullptr;
    AccessList* list = nullptr;
    const int code = deviceList(module, device, &e, &list);
    if (code != 0) return code;
    const int rc = assign(*list);
    // The flag is set only after the list is in place. It tells the listings, for instance, that
    // this module has devices worth looking at.
    if (rc == 0) e->access.flags |= flag;
    return rc;
}

// Works on the registrations of one property and sets the module's flag if all of them took the
// list. The module must have an equipment function; otherwise, or without a property name, the
// result is parameter_error.
template <typename F>
int assignToProperty(const char* module, const char* property, uint32_t flag, F&& assign)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || !e->hasEqmFunction || property == nullptr) return cc::parameter_error;
    const int code = forEachRecord(e, property, assign);
    if (code == 0) e->access.flags |= flag;
    return code;
}

} // namespace

// Gives a device its own list of users in place of the one it had. The names come as an array of
// 16-character slots.
int AssignDeviceAccessList(const char* module, const char* device, const char* names, int count)
{
    detail::AccessGuard guard(detail::accessMutex());
    return assignToDevice(module, device, ACL_DEVICE_USERS, [&](AccessList& l) { return assignUsers(l, names, count); });
}

int AssignDeviceNetsList(const char* module, const char* device, const char* texts, int count)
{
    detail::AccessGuard guard(detail::accessMutex());
    // An unknown module is reported as parameter_error here, before deviceList is reached.
    if (getExportListItem(module) == nullptr) return cc::parameter_error;
    const std::string where = label(module, device, nullptr);
    return assignToDevice(module, device, ACL_DEVICE_NETS,
                          [&](AccessList& l) { return assignNets(l, where.c_str(), texts, count); });
}

int AssignPropertyAccessList(const char* module, const char* property, const char* names, int count)
{
    detail::AccessGuard guard(detail::accessMutex());
    return assignToProperty(module, property, ACL_PROPERTY_USERS,
                            [&](PropertyListStruct& p) { return assignUsers(p.acl, names, count); });
}

// The label is needed for the warnings of appendNets, which name the property whose networks were
// skipped.
int AssignPropertyNetsList(const char* module, const char* property, const char* texts, int count)
{
    detail::AccessGuard guard(detail::accessMutex());
    const std::string where = label(module, nullptr, property);
    return assignToProperty(module, property, ACL_PROPERTY_NETS,
                            [&](PropertyListStruct& p) { return assignNets(p.acl, where.c_str(), texts, count); });
}

// Reads the members of the modules' groups again once now has advanced by 3600 or more since the
// last check. It is meant to be called repeatedly with the current time; most calls return at
// once.
void checkGroupMembers(int64_t now)
{
    detail::AccessGuard guard(detail::accessMutex());
    // The first call only notes the time, since the groups were read when the lists were loaded.
    if (gLastGroupCheck == 0) {
        gLastGroupCheck = now;
        return;
    }
    if (now - gLastGroupCheck < 3600) return;
    gLastGroupCheck = now;
    bool refreshed = false;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (!(e->access.flags & ACL_GROUPS)) continue;
        for (int i = 0; i < e->access.list.numGroups; ++i) {
            UserGroup* g = getUserGroupFromCache(e->access.list.groups[i]);
            if (g == nullptr) continue;
            const int before = g->numMembers;
            // A group read from its members file is read from it again.
            const int code = g->membersFile[0] != 0 ? getUserGroupMembersFromFile(g->membersFile, &g->members, &g->numMembers)
                                                    : getUnixUserGroupMembers(g->name, &g->members, &g->numMembers);
            const char* services = std::getenv("services");
            const char* source = g->source[0] != 0 ? g->source : (services != nullptr ? services : "");
            if (code == cc::out_of_server_memory) {
                std::free(g->members);
                g->members = nullptr;
                g->numMembers = 0;
            }
            refreshed = true;
            // What remains depends on the source: an unreadable members file leaves the old
            // members in place, while a failed database lookup leaves the group without any. That
            // is why refreshed is set before this test.
            if (code != 0) {
                feclog("%s group %.16s : %.32s", source, g->name, cc2str(code));
                continue;
            }
            feclog("%s group %.16s found %d members", source, g->name, g->numMembers);
            if (g->numMembers != before) feclog("update group member list for %.16s", g->name);
        }
    }
    // Members may have changed without their number changing.
    if (refreshed) forgetLastAllowedUsers();
}

} // namespace kosp::server
