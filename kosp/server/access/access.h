#pragma once
// Write-access control of the server: who may write to a module, a property
// or a device (users, user groups, networks), callers denied outright, the
// short access locks of clients, exclusive properties, administrators and
// the followers of each module; the files that hold these lists, their
// reading at start-up and their editing at run time.
//
// Lists live in the server's records (access_data.h). Checks run on the
// server's cycle and intake; module-interface edits may come from any
// thread, so every list is read and changed under one lock.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/access_data.h"

namespace kosp::server {

// --- Checks ---
// The credentials of a caller for a call of property on device of module
// (no module: allowed): the last-allowed-caller shortcut, module users,
// property lists, device lists, module networks, access lock. 0 or 105 with
// the refusal text in aclStsErr (and message, 192 bytes, when given); with
// log a refusal writes its COMMAND line.
int chkClnCredentials(ClnTblEntry* client, ExportListEntry* module, PropertyListStruct* record, const char* property,
                      const char* device, int log, char* message = nullptr);
extern char aclStsErr[192];
// Forgets the last caller that passed the full check.
void clearLastAllowedCaller();

int isAllowedUser(const char* module, const char* user);
int isAllowedPropertyAccess(const char* module, const char* property, const ClnTblEntry* caller);
int isAllowedDeviceAccess(const char* module, const char* device, const ClnTblEntry* caller);
int isMemberLockSet(const ExportListEntry* module, const ClnTblEntry* caller);
int isExclusiveProperty(const ExportListEntry* module, const char* property);
int isDeniedUser(const char* user);
int isDeniedNet(const sockaddr_storage* address);
void checkAccessLocks(int64_t now);
void checkGroupMembers(int64_t now);

// Access locks (the ACCESSLOCK stock property): type 1 or 2 makes the
// caller the owner for duration seconds (0 to 60), 0 or 3 clears the lock.
// 0; 20 without a caller; 86 unknown module; 105 when a type-2 lock stands
// that the caller may not pass.
int setAccessLock(const char* module, const ClnTblEntry* caller, int type, int duration);
int rmvAccessLock(const char* module);

// --- Loading ---
int getAllowedUsers(const char* module);
// Reads a users file (or the XML list) into target. accessWord "WRITE" or
// "DENIED"; flags, when given, receive what was found (0x1 users, 0x4
// groups). 0, 20, 38, 66, 74 or the reader's code.
int getRegUsrsFromFile(const char* module, const char* device, const char* property, AccessList* target,
                       const char* file, const char* accessWord, uint32_t* flags);
int getAllowedNets(const char* module);
int getDeniedNets();
// kind 0 write access (ipnets.csv), 1 broadcast (ipbcast.csv), 2 denied
// (denyip.csv); file null: the kind's default. The old list is freed.
int getRegNetsFromFile(const char* module, const char* device, const char* property, const char* file, int kind,
                       int32_t* count, IpNetEntry** list);
int getAdmins();
int getFollowersFromFile(const char* module);
// Reads denyuser.csv (or fec.xml's "users_denied") into gDeniedUsersList.
int getDeniedUsers();

// The name of a per-property or per-device list file: "MODULE/" when
// withDirectory, then "NAME-suffix" (or the suffix alone). Static buffer.
const char* makeListFileName(const char* module, int withDirectory, const char* name, const char* suffix);

// --- Edits ---
int AppendRegisteredUsers(const char* module, const char* names, int count);
int RemoveRegisteredUser(const char* module, const char* names, int count);
int rmvRegUserLst(const char* module, const char* names, int count);
int GetRegisteredUsers(const char* module, char* buffer, int* count);
int addRegNetsLst(const char* file, int kind, int32_t* count, IpNetEntry** list, const char* texts, int n);
int rmvRegNetsLst(const char* file, int kind, int32_t* count, IpNetEntry** list, const char* texts, int n);
int idxInNetsLst(const char* text, const IpNetEntry* list, int count);
int AppendRegisteredNetsList(const char* module, const char* texts, int count);
int RemoveRegisteredNetsList(const char* module, const char* texts, int count);
int AppendRegisteredBCastNetsList(const char* texts, int count);
int RemoveRegisteredBCastNetsList(const char* texts, int count);
int AppendRegisteredIPNetsList();
int RemoveRegisteredIPNetsList();
// Does nothing (the networks are read with their modules); 0.
int loadIP();
int AssignDeviceAccessList(const char* module, const char* device, const char* names, int count);
int AssignDeviceNetsList(const char* module, const char* device, const char* texts, int count);
int AssignPropertyAccessList(const char* module, const char* property, const char* names, int count);
int AssignPropertyNetsList(const char* module, const char* property, const char* texts, int count);
int addFollower(const char* module, const char* user, int length);
int rmvFollower(const char* module, const char* user);
int writeFollowersToFile(const char* module);
void SetIgnoreFollowers(int flag);
// The most followers a module keeps (default 1000, at most 32000).
void SetMaxNumFollowers(int count);
int GetMaxNumFollowers();
int isAdmin(const char* user);
int AssertIsAdministrator(const char* user);
// With no administrators registered every caller counts as one while this
// is set (default 0: nobody does).
void SetAllowAnyAdministrator(int flag);

// --- Server-wide lists ---
extern AccessList gDeniedUsersList;
extern IpNetEntry* denynets;
extern int32_t ndenynets;
extern char (*gFecAdmins)[kUserNameSize];
extern int32_t gNumFecAdmins;

// --- Groups ---
struct UserGroup {
    char name[kUserNameSize];
    char source[64];
    char membersFile[128];   // the members file it was read from ("local")
    char (*members)[kUserNameSize];
    int32_t numMembers;
    UserGroup* next;
};
extern UserGroup* gUsrGrps;
extern int32_t nUsrGrps;
int addUserGroupToList(AccessList* list, const char* usersFile, const char* group, const char* source);
int GetUserGroupMembers(const char* usersFile, const char* group, const char* source, char (**members)[kUserNameSize],
                        int32_t* count, char* membersFileOut = nullptr);
int getUnixUserGroupMembers(const char* group, char (**members)[kUserNameSize], int32_t* count);
int getUserGroupMembersFromFile(const char* file, char (**members)[kUserNameSize], int32_t* count);
UserGroup* getUserGroupFromCache(const char* group);

// --- Network lists ---
int IsMemberIPNets(int count, const IpNetEntry* list, const sockaddr_storage* address);
int isSubNet(int prefixBits, const unsigned char* a, const unsigned char* b);
// The text of a network: its address, and "/" with the prefix length unless
// the network is a single host. 0, or 8 when it cannot be converted.
int netText(const IpNetEntry& entry, char* text, int size);
int dbgPipeAllowedAccess(const sockaddr_storage* peer);

// --- Listings (the console's dump command); appended to out when given,
// else printed on the console ---
void dumpRegisteredUsers(std::string* out = nullptr);
void dumpRegisteredUsersList(const AccessList& list, std::string* out = nullptr);
void dumpRegisteredGroups(std::string* out = nullptr);
void dumpRegisteredAdmins(std::string* out = nullptr);
void dumpFollowerList(const char* module, std::string* out = nullptr);
void dumpIPNets(std::string* out = nullptr);
// Registers the listings as keywords of the console's "get" (done by
// installAccessControl).
void registerAccessListings();

// Installs the access control into the runtime's hooks.
void installAccessControl();

namespace detail {
// Empties every list and setting (the server's reset).
void resetAccess();
} // namespace detail

} // namespace kosp::server
