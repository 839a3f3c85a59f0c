#pragma once
// Access locks: a client locks a server (every module of one context and
// server name) against writes of other clients for up to a minute, through
// the server's "ACCESSLOCK" property. A lock of type 2 is kept alive by the
// client cycle for as long as the process holds it.
#include <cstdint>

// One lock held or asked for (list accessLockLst, newest first, guarded by
// hLinkLstMutex).
struct AccessLockEntry {
    char context[32];
    char server[32];
    int32_t flags;      // low byte: the lock type (0 to 3); 0x200: set by one synchronous call
    int32_t duration;   // seconds, at most 60
    int32_t linkId;     // the last lock link
    int32_t status;     // code of the last lock call; 29 while an answer is awaited
    int32_t timeSet;    // seconds since 1970 of the last lock call
    AccessLockEntry* next;
};

extern AccessLockEntry* accessLockLst;

inline constexpr int kAccessLockSynchronous = 0x200;

// Tries the lock, then sets it for duration seconds (60 for type 2, which
// the client cycle renews); 0 or the completion code, 20 for a missing
// context or server or a type with any of the bits 0xFC.
int SetAccessLock(const char* context, const char* server, int lockType, int duration);
int _tryAccessLock(const char* context, const char* server, int lockType);
int _setAccessLock(const char* context, const char* server, int lockType, int duration);
// Releases a lock this process holds: the release's code, 158 when none is
// held, 20 for a missing context or server.
int FreeAccessLock(const char* context, const char* server);
// Both null: the first entry of the list.
int rmvAccessLock(const char* context, const char* server);
AccessLockEntry* getAccessLockItem(const char* context, const char* server);
void _cbAccessLock(int linkId, int code);
// 0 while a lock this process set is held and not expired, the code of a
// refused lock call, 158 otherwise; 20 for a missing context or server.
int GetAccessLockStatus(const char* context, const char* server);
// The lock's owner, its address and its remaining time ("%d sec remaining")
// as the server tells them, each terminated within 32 bytes; address and
// remaining may be null. 0, the call's code, or 20.
int GetAccessLockInformation(const char* context, const char* server, char* owner, char* address, char* remaining);

// The client cycle's renewal pass: type-2 locks at most five seconds from
// expiring are set again for 60 seconds.
void checkAccessLockItems();

namespace kosp::client::detail {
// Frees the list (the link table is going).
void forgetAccessLocks();
}
