#pragma once
// The on-disk address cache shared by every kosp process of a machine:
// eqpdbase.csv and fecaddr.csv with the addresses the name server handed
// out, the device-group membership files (GROUPS/) and the structure
// layouts of servers (STRUCTS/). Files are replaced by writing a ".tmp"
// file and renaming it; a ".tmp" younger than 300 s means another writer is
// at work (97).
#include <cstdio>

struct DTYPE;
struct CsvDb;

// The cache root: "KOSP_CACHE", else "/var/lib" when /var/lib/kosp exists,
// else "/var/tmp".
const char* getKospCacheRoot();
// Fixes the cache directory once: <root>/kosp/cache/ (or <root>/ when it
// cannot be made).
void establishAddrCacheFilePath();
const char* getAddrCacheFilePath();

// 0; 132; 20; 63; 97; 21; 50; 103 when a name would break a line of the
// shared files (the address stays known in memory).
int addAddressToCacheFile(const char* directory, int srvIndex, int fecIndex);
int isAddressInCacheFile(const char* directory, int srvIndex, int fecIndex);
int isInSrvFile(const char* directory, int srvIndex);
int isInFecFile(const char* directory, int fecIndex);
int writeLineToCacheFile(FILE* file, int fecIndex);
int addNetworkEntryToAddressCache(int* fecIndexOut, int* srvIndexOut);

int addToGroupCacheList(const char* context, const char* group, const char* member, const char* device);
int flushGroupCacheList(int count);
int addServerToGroupCacheFile(const char* directory, const char* context, const char* group, const char* member);
int addDeviceToMemberCacheFile(const char* directory, const char* context, const char* member, const char* device);
int addToGroupCacheFile(const char* pathBase, const char* columnName, const char* value, int width);
int GetGroupMembersFromFile(const char* directory, const char* context, const char* group, char** membersRef,
                            int* countRef);
int grpFileHasDevice(const char* directory, const char* context, const char* member, const char* device);

extern CsvDb csvStructCacheFileDb;
int writeStructCacheFile(const char* name, const char* tag);
int readStructCacheFile(const char* name, const char* tag, DTYPE* dtype);

// A name from the network may become a path component only when it is not
// empty, ".", "..", and holds no "/", "\" or control character.
bool isSafePathComponent(const char* name, int width);
