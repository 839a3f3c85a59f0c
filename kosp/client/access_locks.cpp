/*
 * Keeps a list of device access locks, one entry per context and server pair, and sets, renews,
 * queries and releases them through ACCESSLOCK calls. A lock is requested either by a blocking
 * call or over a single-shot link, where the setter turns the client cycle until the callback has
 * stored the answer in the entry. Entries of type 2 are set again shortly before they expire. List
 * walks and changes hold hLinkLstMutex, which is let go before any request, because requests can
 * run the client cycle and its callback takes the same mutex.
 */
#include "kosp/client/access_locks.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"

// Newest entry first. Entries come from calloc and belong to the list, so callers of
// getAccessLockItem must not free them.
AccessLockEntry* accessLockLst = nullptr;

namespace {

// Doubles as the pending mark in an entry's status: renewal skips such an entry and
// GetAccessLockStatus reports it as not locked.
constexpr int kCallNotReady = 29;
constexpr int kNotLocked = 158;
constexpr int kLockAccess = 130;       // WRITE and STATIC
constexpr int kLockLinkAccess = 258;   // WRITE, retried once
constexpr int kInfoAccess = 129;       // READ and STATIC
constexpr int kMaxDuration = 60;
constexpr int kRenewAhead = 5;
// A lock link that gets no answer is ended by the connection supervision;
// this bound only keeps a caller from waiting for ever should that fail.
constexpr int kLockWaitMs = 30000;

bool badNames(const char* context, const char* server)
{
    return context == nullptr || server == nullptr || context[0] == 0 || server[0] == 0;
}

void lockDevice(char* out, size_t size, const char* context, const char* server)
{
    // The precision lets a 32-byte name without a terminator be passed. The longest result is 66
    // characters and a zero, which fits the callers' 80 bytes.
    std::snprintf(out, size, "/%.32s/%.32s", context, server);
}

int lockList() { return WaitForMutex(hLinkLstMutex, 3 * gSystemTick); }

// The caller must hold hLinkLstMutex. Names match without regard to case and only up to the field
// width, so a field filled to its last byte needs no terminator.
AccessLockEntry* findLocked(const char* context, const char* server)
{
    for (AccessLockEntry* e = accessLockLst; e != nullptr; e = e->next)
        if (strncasecmp(e->context, context, sizeof e->context) == 0 &&
            strncasecmp(e->server, server, sizeof e->server) == 0)
            return e;
    return nullptr;
}

// Copies a fixed-width text into a caller's 32-byte buffer, terminated.
void copyOut(char* out, const char* field)
{
    if (out == nullptr) return;
    size_t n = 0;
    while (n < 31 && field[n] != 0) ++n;
    std::memcpy(out, field, n);
    out[n] = 0;
}

// The lock request's input: the type word and the duration, two INT16.
DTYPE lockInput(int16_t* input, int type, int duration)
{
    input[0] = static_cast<int16_t>(type & 0xff);
    input[1] = static_cast<int16_t>(duration);
    DTYPE in{};
    in.elementCount = 2;
    in.format = kosp::FMT_INT16;
    // The DTYPE only points at the caller's array, which must therefore outlive the request.
    in.data = input;
    return in;
}

int execLock(const char* context, const char* server, int type, int duration)
{
    char device[80];
    lockDevice(device, sizeof device, context, server);
    int16_t input[2];
    DTYPE in = lockInput(input, type, duration);
    return ExecLinkEx(device, "ACCESSLOCK", nullptr, &in, kLockAccess, 200);
}

} // namespace

AccessLockEntry* getAccessLockItem(const char* context, const char* server)
{
    if (badNames(context, server)) return nullptr;
    if (lockList() != 0) return nullptr;
    AccessLockEntry* e = findLocked(context, server);
    if (e == nullptr) {
        e = static_cast<AccessLockEntry*>(calloc(1, sizeof(AccessLockEntry)));
        if (e == nullptr) {
            msglog(51, "cannot get access lock : %.32s", cc2str(51));
        } else {
            kosp::detail::copy_fixed(e->context, sizeof e->context, context);
            kosp::detail::copy_fixed(e->server, sizeof e->server, server);
            e->status = kCallNotReady;
            // No link has been attached yet, and attached links have ids from 0 up, so the
            // callback cannot match this entry.
            e->linkId = -1;
            e->next = accessLockLst;
            accessLockLst = e;
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return e;
}

// Asks for the lock with a duration of 1 and leaves the list alone. The mask tests bits 2 to 7
// only: type 3 passes, 4 gives 20, and 0x103 passes and is sent as 3.
int _tryAccessLock(const char* context, const char* server, int lockType)
{
    if (badNames(context, server) || (lockType & 0xFC) != 0) return 20;
    return execLock(context, server, lockType, 1);
}

int SetAccessLock(const char* context, const char* server, int lockType, int duration)
{
    // A refused trial returns before the list is touched, so an existing entry keeps its state.
    const int code = _tryAccessLock(context, server, lockType);
    if (code != 0) return code;
    return _setAccessLock(context, server, lockType, duration);
}

int _setAccessLock(const char* context, const char* server, int flags, int duration)
{
    const int type = flags & 0xff;
    if (badNames(context, server) || type > 3) return 20;
    AccessLockEntry* e = getAccessLockItem(context, server);
    if (e == nullptr) return 66;
    if (duration < 0) duration = 0;
    // Type 2 always gets the full 60, whatever was asked, since renewal keeps it alive. For other
    // types 90 becomes 60, 10 stays 10 and -5 has already become 0.
    if (duration >= kMaxDuration || type == 2) duration = kMaxDuration;
    e->flags = flags;
    e->duration = duration;
    // The wait below covers this call's answer, not the last one's; the
    // renewal pass leaves the entry alone meanwhile.
    e->status = kCallNotReady;
    e->timeSet = static_cast<int32_t>(std::time(nullptr));
    if (flags & kAccessLockSynchronous) {
        e->status = execLock(context, server, type, duration);
        e->timeSet = static_cast<int32_t>(std::time(nullptr));
        return e->status;
    }
    int16_t input[2];
    DTYPE in = lockInput(input, type, duration);
    char device[80];
    lockDevice(device, sizeof device, context, server);
    const int lid = _attachLink(device, "ACCESSLOCK", nullptr, &in, kLockLinkAccess, 500, _cbAccessLock, kModeSingle,
                                kNoCallbackId, nullptr, -1);
    // A negative id is the error code negated; no answer will follow, so the wait is skipped.
    if (lid < 0) {
        e->status = -lid;
    } else {
        // The callback finds the entry by this id, so it must be stored before the cycle runs.
        e->linkId = lid;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
        while (e->status == kCallNotReady) {
            if (std::chrono::steady_clock::now() > end) {
                e->status = 45;
                break;
            }
            clientCycle();
        }
    }
    // Stamped again once the outcome is known, so the time spent waiting does not shorten the
    // period that expiry and renewal are counted from.
    e->timeSet = static_cast<int32_t>(std::time(nullptr));
    return e->status;
}

void _cbAccessLock(int linkId, int code)
{
    // Nothing holds the list's mutex while it waits for the cycle, so the
    // answer is never lost to a busy mutex.
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return;
    AccessLockEntry* e = accessLockLst;
    while (e != nullptr && e->linkId != linkId) e = e->next;
    char context[33] = {};
    char server[33] = {};
    if (e != nullptr) {
        // The names are copied so that the log call after the release does not touch an entry that
        // may be gone by then. The 33rd byte stays zero and ends a full-width name.
        std::memcpy(context, e->context, 32);
        std::memcpy(server, e->server, 32);
        // Any code other than kCallNotReady ends the wait loop in _setAccessLock.
        e->status = code;
    }
    ReleaseSystemMutex(hLinkLstMutex);
    if (e == nullptr) {
        if (kospDebug.load())
            dbglog("_cbAccessLock: cannot find access lock list item from link id %d !", linkId);
        return;
    }
    if (code != 0) feclogEx(1, "access lock /%.32s/%.32s : %.32s", context, server, cc2str(code));
}

// Two null names pick the first entry, so one such call removes one lock. A single null name or an
// empty one finds nothing and gives kNotLocked.
int rmvAccessLock(const char* context, const char* server)
{
    // Before the client has made its mutexes no lock can have been set.
    if (gSystemMutexSetInitialized.load() == 0) return kNotLocked;
    if (lockList() != 0) return 132;
    AccessLockEntry* e = context == nullptr && server == nullptr ? accessLockLst
                         : badNames(context, server)             ? nullptr
                                                                  : findLocked(context, server);
    char c[33] = {};
    char s[33] = {};
    if (e != nullptr) {
        std::memcpy(c, e->context, 32);
        std::memcpy(s, e->server, 32);
        e->status = kCallNotReady;   // no renewal meanwhile
    }
    ReleaseSystemMutex(hLinkLstMutex);
    if (e == nullptr) return kNotLocked;
    // The release runs the client cycle: the list's mutex is not held across it.
    const int code = _setAccessLock(c, s, 0, 0);
    if (lockList() != 0) return 132;
    // The list may have changed while the cycle ran, so the entry is looked for again by address
    // and freed only if still linked. It goes even when the release request failed; the code is
    // still returned.
    AccessLockEntry** at = &accessLockLst;
    while (*at != nullptr && *at != e) at = &(*at)->next;
    if (*at != nullptr) {
        *at = e->next;
        free(e);
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return code;
}

int FreeAccessLock(const char* context, const char* server)
{
    if (context == nullptr || server == nullptr) return 20;
    // Null names were refused above, so the remove-the-first form cannot be reached from here.
    return rmvAccessLock(context, server);
}

int GetAccessLockStatus(const char* context, const char* server)
{
    if (context == nullptr || server == nullptr) return 20;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    if (gSystemMutexSetInitialized.load() == 0) return kNotLocked;
    if (lockList() != 0) return 132;
    int code = kNotLocked;
    if (const AccessLockEntry* e = findLocked(context, server)) {
        // With timeSet 1000 and duration 60 the lock counts as held up to and including 1060; from
        // 1061 the result is kNotLocked. A released entry, type 0, is not held either.
        if (e->status == 0 && (e->flags & 0xff) != 0 && e->timeSet + e->duration >= now) code = 0;
        else if (e->status != 0 && e->status != kCallNotReady) code = e->status;
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return code;
}

int GetAccessLockInformation(const char* context, const char* server, char* owner, char* address, char* remaining)
{
    if (badNames(context, server) || owner == nullptr) return 20;
    char texts[3][32] = {};
    DTYPE out{};
    out.elementCount = 3;
    out.format = kosp::FMT_NAME32;
    out.data = texts;
    char device[80];
    lockDevice(device, sizeof device, context, server);
    const int code = ExecLinkEx(device, "ACCESSLOCK", &out, nullptr, kInfoAccess, 500);
    // On failure the caller's buffers are left as they were. On success address and remaining may
    // be null, as copyOut skips them.
    if (code != 0) return code;
    copyOut(owner, texts[0]);
    copyOut(address, texts[1]);
    copyOut(remaining, texts[2]);
    return 0;
}

void checkAccessLockItems()
{
    // A renewal runs the client cycle, which must not start another.
    static std::atomic<int> renewing{0};
    // The list is tested first, so an empty one returns without setting the flag. A nested call
    // returns before Reset exists and thus cannot clear the outer call's flag.
    if (accessLockLst == nullptr || renewing.exchange(1) != 0) return;
    struct Reset {
        ~Reset() { renewing.store(0); }
    } reset;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    // Renewals run the client cycle: collect them under the mutex, set them
    // after it is released.
    struct Due {
        char context[33];
        char server[33];
        int flags;
    } due[16];
    int n = 0;
    if (lockList() != 0) return;
    // At most 16 entries are taken in one pass; others that are due wait for a later one.
    for (AccessLockEntry* e = accessLockLst; e != nullptr && n < 16; e = e->next) {
        // An entry whose last request failed also qualifies, so a failed renewal is tried again
        // when its time comes round.
        if (e->status == kCallNotReady || (e->flags & 0xff) != 2) continue;
        // With timeSet 1000 and duration 60 the renewal is due from 1055 on.
        if (e->timeSet + e->duration - kRenewAhead > now) continue;
        std::memcpy(due[n].context, e->context, 32);
        due[n].context[32] = 0;
        std::memcpy(due[n].server, e->server, 32);
        due[n].server[32] = 0;
        due[n].flags = e->flags;
        e->status = kCallNotReady;   // not picked again by a nested cycle
        ++n;
    }
    ReleaseSystemMutex(hLinkLstMutex);
    for (int i = 0; i < n; ++i) _setAccessLock(due[i].context, due[i].server, due[i].flags, kMaxDuration);
}

namespace kosp::client::detail {
void forgetAccessLocks()
{
    // The list is emptied even if the mutex cannot be had, and the mutex is released only if it
    // was taken. No release request is sent for the locks dropped here.
    const bool held = WaitForMutex(hLinkLstMutex, -1) == 0;
    while (accessLockLst != nullptr) {
        AccessLockEntry* next = accessLockLst->next;
        free(accessLockLst);
        accessLockLst = next;
    }
    if (held) ReleaseSystemMutex(hLinkLstMutex);
}
} // namespace kosp::client::detail
