// The write-access decision for one call, access locks and exclusive
// properties, and the installation of the access control into the server.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kosp/net/sockets.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/access/access_detail.h"
#include "kosp/net/stock_table.h"

namespace kosp::server {

// Holds the text of the latest refusal; chkClnCredentials clears it under the access lock before
// deciding and fills it just before it calls refused().
char aclStsErr[192] = {};

namespace {

// The last caller that passed the full check, with the module it called.
struct LastAllowedCaller {
    // Stays false until a full check has passed, so the zeroed record cannot match a caller with
    // an empty name.
    bool valid;
    char user[kUserNameSize];
    sockaddr_storage address;
    const ExportListEntry* module;
} gLastAllowedCln{};

// The user name is compared byte for byte over the whole field, unlike sameUser, which ignores
// case. A caller who spells the name in another case simply misses the shortcut and goes through
// the full lists.
bool isLastAllowed(const ClnTblEntry* client, const ExportListEntry* module)
{
    return gLastAllowedCln.valid && gLastAllowedCln.module == module &&
           std::memcmp(gLastAllowedCln.user, client->peer.name, kUserNameSize) == 0 &&
           detail::sameSocketAddress(gLastAllowedCln.address, client->peer.address);
}

// The user list and the network list are both conditions: a caller must pass each one that has
// entries, while an empty one restricts nothing. With numUsers 0 and numNets 2, any user name
// passes as long as the address lies in one of the two networks. A closed list refuses everybody,
// whatever its entries say.
bool listAllows(const AccessList& list, const ClnTblEntry* caller)
{
    if (list.closed) return false;
    if (list.numUsers > 0) {
        bool listed = false;
        for (int i = 0; i < list.numUsers && !listed; ++i) listed = detail::sameUser(list.users[i], caller->peer.name);
        if (!listed) return false;
    }
    if (list.numNets > 0 && !IsMemberIPNets(list.numNets, list.nets, &caller->peer.address)) return false;
    return true;
}

// The buffer must have room for at least 48 bytes, the size used for the fallback text; the caller
// in this file passes 64.
const char* addressWithPort(const ClnTblEntry* client, char* text)
{
    if (inetStrAdr(&client->peer.address, text, 1) != 0) std::snprintf(text, 48, "unknown");
    return text;
}

// A refusal: the text of aclStsErr goes to the caller.
int refused(char* message)
{
    // Copies the full 192 bytes, not just the text up to its end, so a message buffer handed to
    // chkClnCredentials must be at least as large as aclStsErr.
    if (message != nullptr) std::memcpy(message, aclStsErr, sizeof aclStsErr);
    return cc::access_denied;
}

} // namespace

namespace detail {
void clearChecks()
{
    gLastAllowedCln = LastAllowedCaller{};
    std::memset(aclStsErr, 0, sizeof aclStsErr);
}
} // namespace detail

// Makes the next call go through the full lists again. Without this after a change to a module's
// users or networks, the remembered caller would still take the shortcut in chkClnCredentials and
// be judged by the old lists.
void clearLastAllowedCaller()
{
    detail::AccessGuard guard(detail::accessMutex());
    gLastAllowedCln = LastAllowedCaller{};
}

// Returns 1 for access and 0 for refusal, and answers 1 wherever there is no list to apply, such
// as an unknown module or a property without a live registration. The first registration of the
// name that is not removed decides.
int isAllowedPropertyAccess(const char* module, const char* property, const ClnTblEntry* caller)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || !e->hasEqmFunction || caller == nullptr || property == nullptr) return 1;
    // The lists guard writing only, so a property that has no writable registration is open to its
    // readers here.
    if (!RegisteredPropertyIsWritable(e->localName, property)) return 1;
    // Every registration of the name carries the same lists.
    for (PropertyListStruct* head : e->properties)
        for (PropertyListStruct* p = head; p != nullptr; p = p->next)
            if (!p->removed && strnicmp(p->name, property, kNameSize) == 0) return listAllows(p->acl, caller) ? 1 : 0;
    return 1;
}

// The module's ACL_DEVICE_BITS are tested before the device is looked up, so a device's own list
// counts only while those bits are set. A device that is not found, or has no list, restricts
// nothing.
int isAllowedDeviceAccess(const char* module, const char* device, const ClnTblEntry* caller)
{
    detail::AccessGuard guard(detail::accessMutex());
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || caller == nullptr || !(e->access.flags & ACL_DEVICE_BITS)) return 1;
    int code = 0;
    const DeviceListEntry* d = device != nullptr ? getDeviceRef(e->localName, device, &code) : nullptr;
    if (d == nullptr || d->acl == nullptr) return 1;
    return listAllows(*d->acl, caller) ? 1 : 0;
}

// Answers 1 both when no lock is held and when the caller is the holder, so 1 means "not shut out"
// rather than "owns the lock". The holder must match in user name and in socket address; the same
// user calling from another address gets 0.
int isMemberLockSet(const ExportListEntry* module, const ClnTblEntry* caller)
{
    if (module == nullptr) return 1;
    detail::AccessGuard guard(detail::accessMutex());
    const AccessLock& lock = module->access.lock;
    if (lock.type == 0) return 1;
    if (caller == nullptr) return 0;
    return detail::sameUser(lock.user, caller->peer.name) && detail::sameSocketAddress(lock.address, caller->peer.address)
               ? 1
               : 0;
}

// Stock properties are ruled out before the module's own records are searched, so they count as
// not exclusive even if a record of that name exists.
int isExclusiveProperty(const ExportListEntry* module, const char* property)
{
    if (module == nullptr || property == nullptr || stock::IsStockProperty(property)) return 0;
    PropertyListStruct* record = GetPropertyListStruct(module->localName, property, nullptr);
    return record != nullptr ? record->xread : 0;
}

// Tests users, property, device and network in that order, then the access lock; the first refusal
// ends the check and supplies the text. It returns 0 for access, otherwise access_denied through
// refused(). The whole decision runs under one hold of the access lock, so the lists and the
// remembered caller cannot change between two steps.
int chkClnCredentials(ClnTblEntry* client, ExportListEntry* module, PropertyListStruct* record, const char* property,
                      const char* device, int log, char* message)
{
    if (module == nullptr || client == nullptr) return 0;
    if (property == nullptr) property = "";
    if (device == nullptr) device = "";
    detail::AccessGuard guard(detail::accessMutex());
    std::memset(aclStsErr, 0, sizeof aclStsErr);
    if (message != nullptr) message[0] = 0;
    const ModuleAccess& a = module->access;
    // The remembered caller says nothing about which property or device was used. A record with
    // lists of its own, or a module with device lists, therefore has to take the full path on
    // every call.
    const bool ownLists = record != nullptr && hasOwnLists(record->acl);
    const bool shortcut = !ownLists && !(a.flags & ACL_DEVICE_BITS) && isLastAllowed(client, module);
    // Formatted for a refusal or the log line only.
    char address[64] = {};
    // An empty buffer means "not formatted yet", so the address is converted at the first use and
    // the same text serves the refusal and its log line.
    auto peerAddress = [&] {
        if (address[0] == 0) addressWithPort(client, address);
        return address;
    };
    const char* user = client->peer.name;
    const char* m = module->localName;
    if (!shortcut) {
        // The flag is tested first: without ACL_USERS the module has no user restriction and
        // isAllowedUser is not asked.
        if ((a.flags & ACL_USERS) && !isAllowedUser(m, user)) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s refused access", user);
            if (log) feclogEx(kLogInfo, "COMMAND (%.6s)/%.64s %.64s called by %.16s : user refused access", m, device, property, user);
            return refused(message);
        }
        // A property's own lists guard its writable registration only: the
        // readers of an exclusive read-only property are not refused by them.
        const bool propertyAllows =
            record == nullptr ? isAllowedPropertyAccess(m, property, client) != 0
                              : !module->hasEqmFunction || !RegisteredPropertyIsWritable(m, property) ||
                                    listAllows(record->acl, client);
        // When the caller of this function supplied the record, its lists were asked directly
        // above; only without a record is the property looked up by name.
        if (!propertyAllows) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s property %.64s refused access", user,
                          property);
            if (log) feclogEx(kLogInfo, "COMMAND (%.6s)/%.64s %.64s called by %.16s : property refused access", m, device, property, user);
            return refused(message);
        }
        if (!isAllowedDeviceAccess(m, device, client)) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s device %.64s refused access", user,
                          device);
            if (log) feclogEx(kLogInfo, "COMMAND (%.6s)/%.64s %.64s called by %.16s : device refused access", m, device, property, user);
            return refused(message);
        }
        if ((a.flags & ACL_NETS) && !IsMemberIPNets(a.list.numNets, a.list.nets, &client->peer.address)) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: address %.64s refused access", peerAddress());
            if (log)
                feclogEx(kLogInfo, "COMMAND (%.6s)/%.64s %.64s called by %.16s from addr %.64s: network refused access", m,
                         device, property, user, peerAddress());
            return refused(message);
        }
    }
    // This test stays outside the shortcut because a lock can be taken after the caller was
    // remembered. The length 11 takes in the terminating zero of the ten letters, so only the
    // exact name ACCESSLOCK is exempt and "ACCESSLOCKS" is not. Without the exemption a caller who
    // does not hold the lock could never get as far as setAccessLock's own decision on who may
    // change it.
    if (std::strncmp(property, "ACCESSLOCK", 11) != 0 && !isMemberLockSet(module, client)) {
        std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s address %.64s access lock refused access",
                      user, peerAddress());
        if (log)
            feclogEx(kLogInfo, "COMMAND (%.6s)/%.64s %.64s called by %.16s from addr %.64s: access lock refused access", m,
                     device, property, user, peerAddress());
        return refused(message);
    }
    // Recorded only after the lock test as well, so a caller who was refused at any step is never
    // remembered. One caller is kept: a pass by another user, address or module replaces it.
    if (!shortcut) {
        gLastAllowedCln.valid = true;
        std::memcpy(gLastAllowedCln.user, user, kUserNameSize);
        gLastAllowedCln.address = client->peer.address;
        gLastAllowedCln.module = module;
    }
    // Written once the reply is out: logging does not delay the caller.
    if (GetPutCommandsInFeclog() && log && a.lock.type == 0)
        feclogAfterReply("COMMAND (%.6s)/%.64s[%.64s] called by %.16s from %.64s", module->localName, device, property,
                         user, peerAddress());
    return 0;
}

// Walks the contract table and shortens the subscriptions of clients other than the owner to
// exclusive properties. Consumers are told apart by the address of their client entry, so owner
// must point at the entry the contracts refer to.
void lockToExclusiveRead(const ClnTblEntry* owner)
{
    if (ContractList == nullptr || WaitForMutex(hClientTableMutex, -1) != 0) return;
    // Read after the mutex is held, so the count belongs to the table being walked.
    const int n = ncontracts.load();
    for (int i = 0; i < n; ++i) {
        ContractListEntry* c = ContractList[i];
        if (c == nullptr || c->state == CS_AVAILABLE) continue;
        // The contract's module and property fields can be filled to their full width without a
        // terminating zero, so both are copied into zeroed buffers one byte longer before they are
        // used as strings.
        char module[7] = {};
        std::memcpy(module, c->c.eqm, 6);
        char property[kNameSize + 1] = {};
        std::memcpy(property, c->c.property, kNameSize);
        if (isExclusiveProperty(getExportListItem(module), property) == 0) continue;
        // The other clients' subscriptions end with their current renewal
        // period unless they renew.
        for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next)
            if (k->client != owner) k->renewal = 1;
    }
    ReleaseSystemMutex(hClientTableMutex);
}

// Types 1 and 2 take the lock, and any other type releases it. A lock of type 2 can be changed or
// released only by its holder, whereas one of type 1 can be replaced or released by another
// caller.
int setAccessLock(const char* module, const ClnTblEntry* caller, int type, int duration)
{
    {
        detail::AccessGuard guard(detail::accessMutex());
        ExportListEntry* e = getExportListItem(module);
        if (e == nullptr) return cc::nonexistent_element;
        AccessLock& lock = e->access.lock;
        // Must come before the release branch below, otherwise any caller could drop a type 2 lock
        // by passing type 0.
        if (lock.type == 2 && !isMemberLockSet(e, caller)) return cc::access_denied;
        if (type != 1 && type != 2) {
            lock = AccessLock{};
            return 0;
        }
        // Placed after the release branch: releasing needs no caller entry unless a type 2 lock is
        // held, but taking a lock has to record one.
        if (caller == nullptr) return cc::parameter_error;
        std::memcpy(lock.user, caller->peer.name, kUserNameSize);
        lock.address = caller->peer.address;
        lock.type = type;
        // Kept within 0 to 60 seconds: 90 becomes 60 and -5 becomes 0. The start time is set anew
        // on each call, so a holder extends the lock by taking it again.
        lock.duration = duration < 0 ? 0 : (duration > 60 ? 60 : duration);
        lock.setTime = std::time(nullptr);
    }
    // Outside the access lists' lock: the client table's comes first
    // elsewhere.
    lockToExclusiveRead(caller);
    return 0;
}

// A null module releases the locks of the whole export list. Unlike setAccessLock it does not ask
// who holds the lock, so a type 2 lock goes as well.
int rmvAccessLock(const char* module)
{
    detail::AccessGuard guard(detail::accessMutex());
    if (module == nullptr) {
        for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
            e->access.lock = AccessLock{};
        return 0;
    }
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    e->access.lock = AccessLock{};
    return 0;
}

// Expiry happens only when this pass runs; isMemberLockSet does not look at the time, so an
// overdue lock still holds until then.
void checkAccessLocks(int64_t now)
{
    detail::AccessGuard guard(detail::accessMutex());
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        AccessLock& lock = e->access.lock;
        // The comparison is strict: a lock set at 1000 for 60 seconds survives a pass at 1060 and
        // is dropped at 1061.
        if (lock.type != 0 && lock.duration >= 0 && lock.setTime + lock.duration < now) lock = AccessLock{};
    }
}

namespace detail {

int broadcastNetworks(sockaddr_storage* out, int room);
int moduleNetworks(const char* module, hooks::NetworkRow* rows, int room);

// One hold of the lock spans all the clearing steps, so no other thread that takes it sees some
// lists emptied and others still filled.
void resetAccess()
{
    AccessGuard guard(accessMutex());
    clearChecks();
    clearUsers();
    clearNets();
    clearGroups();
    clearFollowersAndAdmins();
}

} // namespace detail

// Connects the runtime's hooks to the functions of the access control. The small lambdas adapt
// argument types, drop return values the hook has no use for, or turn a module entry into the name
// that the functions look up again.
void installAccessControl()
{
    hooks::checkCredentials.install([](ClnTblEntry* client, ExportListEntry* module, PropertyListStruct* record,
                                       const char* property, const char* device, int log, char* message) {
        return chkClnCredentials(client, module, record, property, device, log, message);
    });
    hooks::isMemberLockSet.install(
        [](ExportListEntry* module, const ClnTblEntry* caller) { return isMemberLockSet(module, caller); });
    hooks::isDeniedUser.install(isDeniedUser);
    hooks::isDeniedNet.install(
        [](const sockaddr* address) { return isDeniedNet(reinterpret_cast<const sockaddr_storage*>(address)); });
    hooks::addFollower.install([](const char* module, const char* user, int length) { addFollower(module, user, length); });
    hooks::getAdmins.install([] { getAdmins(); });
    // Hands out a copy made under the lock, so the receiver keeps no reference into the module.
    // The address text is filled only while a lock is held and otherwise stays empty from the
    // reset.
    hooks::getAccessLock.install([](const char* module, hooks::AccessLockState* state) {
        detail::AccessGuard guard(detail::accessMutex());
        ExportListEntry* e = getExportListItem(module);
        if (e == nullptr) return static_cast<int>(cc::nonexistent_element);
        const AccessLock& lock = e->access.lock;
        *state = hooks::AccessLockState{};
        std::memcpy(state->user, lock.user, sizeof state->user);
        if (lock.type != 0) inetStrAdr(&lock.address, state->address, 1);
        state->type = lock.type;
        state->duration = lock.duration;
        state->setTime = lock.setTime;
        return 0;
    });
    // The hook carries the caller as an untyped pointer, which must really be a ClnTblEntry or
    // null, because it is cast back unchecked.
    hooks::setAccessLock.install([](const char* module, const void* caller, int type, int duration) {
        return setAccessLock(module, static_cast<const ClnTblEntry*>(caller), type, duration);
    });
    // Both steps use the same time value, and overdue locks are released before the group members
    // are looked at.
    hooks::serverAccessPass.install([] {
        const int64_t now = std::time(nullptr);
        checkAccessLocks(now);
        gServerCycleState.store(19);
        checkGroupMembers(now);
    });
    hooks::broadcastNetworks.install(detail::broadcastNetworks);
    hooks::moduleNetworks.install(detail::moduleNetworks);
    hooks::dbgPipeAllowedAccess.install(dbgPipeAllowedAccess);
    // Start-up steps.
    hooks::getDeniedUsers.install([] { getDeniedUsers(); });
    hooks::getDeniedNets.install([] { getDeniedNets(); });
    hooks::clearLastAllowedCaller.install(clearLastAllowedCaller);
    hooks::clearAccessLock.install([](ExportListEntry* e) { rmvAccessLock(e->localName); });
    hooks::getAllowedUsers.install([](ExportListEntry* e) { getAllowedUsers(e->localName); });
    hooks::getAllowedNets.install([](ExportListEntry* e) { getAllowedNets(e->localName); });
    hooks::getFollowersFromFile.install([](ExportListEntry* e) { getFollowersFromFile(e->localName); });
    registerAccessListings();
}

} // namespace kosp::server
