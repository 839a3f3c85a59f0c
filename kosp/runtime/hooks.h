#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <utility>

// Seams through which the runtime calls into parts of the kosp library that
// sit above it (client, server, stock services, console sessions, threads).
// Each hook has a documented default: a no-op or the "not available" answer.
// The area that builds the callee installs its function once at start-up
// (install(nullptr) restores the default). Hooks are not touched by
// kosp_runtime_reset(): a test that installs one restores it itself.

struct DTYPE;
struct TcpBucket;
struct PeerRecord;
struct EqmThreadState;

namespace kosp {

struct ClsLogRecord;

namespace server {
struct ClnTblEntry;
struct ExportListEntry;
struct PropertyListStruct;
} // namespace server

template <typename F>
class Hook {
public:
    constexpr explicit Hook(F fallback) : fallback_(fallback), fn_(fallback) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    void install(F f) { fn_.store(f != nullptr ? f : fallback_, std::memory_order_release); }
    F get() const { return fn_.load(std::memory_order_acquire); }

    template <typename... A>
    decltype(auto) operator()(A&&... a) const { return get()(std::forward<A>(a)...); }

private:
    F fallback_;
    std::atomic<F> fn_;
};

namespace hooks {

// --- Server state (installed by the server) ---
// The server's services are initialised (gInitKospServicesDone: work-area
// size, global synchronisation and the database home can no longer change;
// background tasks run). Default 0.
inline Hook<int (*)()> servicesInitialized{[] { return 0; }};
// The process is an equipment or group name server. Default 0.
inline Hook<int (*)()> isNameServer{[] { return 0; }};
// gDeviceContext: the server's context, sent with central-log entries.
// Default "".
inline Hook<const char* (*)()> deviceContext{[] { return ""; }};
// SystemRunning (IsServerRunning). Default 0.
inline Hook<int (*)()> systemRunning{[] { return 0; }};
// GetContractId(module), GetLastContractId(), GetLastContractTableId():
// default -1 (no contract). GetContractAccessRate(index): default 0.
inline Hook<int (*)(const char*)> contractId{[](const char*) { return -1; }};
inline Hook<int (*)()> lastContractId{[] { return -1; }};
inline Hook<int (*)()> lastContractTableId{[] { return -1; }};
inline Hook<int (*)(int)> contractAccessRate{[](int) { return 0; }};

// --- Setters that the environment feeds (server and stock services) ---
// Defaults ignore the value.
inline Hook<void (*)(int)> setMinimumAllowedPollingInterval{[](int) {}};
inline Hook<void (*)(int)> setAllowRemoteManagement{[](int) {}};
inline Hook<void (*)(long long)> setAvailableMemoryThreshold{[](long long) {}};
inline Hook<int (*)(const char*, int)> setFreeBlocksAlarmThreshold{[](const char*, int) { return 0; }};

// --- Client ---
// Raises the file error alarm of a path. Default: no alarm.
inline Hook<void (*)(const char*)> setFileErrorAlarm{[](const char*) {}};
// Sends a central-log record; returns a link id (>= 0) or a negated
// completion code. Default: -176 "service unavailable".
inline Hook<int (*)(const ClsLogRecord*)> clsLogSend{[](const ClsLogRecord*) { return -176; }};
// The synchronous link call ExecLinkEx(name, property, output, input,
// access, timeout in ms): completion code. Default: 32 "device not
// connected".
inline Hook<int (*)(const char*, const char*, DTYPE*, DTYPE*, int, int)> execLink{
    [](const char*, const char*, DTYPE*, DTYPE*, int, int) { return 32; }};
// The local structure cache: readStructCacheFile(server "/context/server",
// tag, NAME64DBLDBL output) and writeStructCacheFile(server, tag). Default:
// 42 "no such file", nothing cached.
inline Hook<int (*)(const char*, const char*, DTYPE*)> readStructCache{
    [](const char*, const char*, DTYPE*) { return 42; }};
inline Hook<int (*)(const char*, const char*)> writeStructCache{[](const char*, const char*) { return 42; }};

// --- Console (debug sockets of remote sessions) ---
// Sends console output to every debug socket. Default: there are none.
inline Hook<void (*)(const char*)> sendToDebugSockets{[](const char*) {}};
// Whether any debug socket is open, so that debug text nobody receives is
// not formatted. Default: none.
inline Hook<bool (*)()> debugSocketsOpen{[] { return false; }};
// "which <target>" of the console: prints the address of "ENS"/"GENS", a
// "/CONTEXT/SERVER" or a process name; returns a completion code. Default
// (no address tables): 150 for the name servers, 160 for anything else.
inline Hook<int (*)(const char*)> consoleWhich{[](const char* target) {
    return strcasecmp(target, "ENS") == 0 || strcasecmp(target, "GENS") == 0 ? 150 : 160;
}};

// Calls of the cycle, the kernel and the connection threads. Their defaults
// are what the runtime does while the client or the server is not present.

// --- Client ---
inline Hook<int (*)()> initClient{[] { return 0; }};
inline Hook<int (*)()> clientCycle{[] { return 0; }};
inline Hook<int (*)()> closeClientLinks{[] { return 0; }};
inline Hook<int (*)(int)> closeClients{[](int) { return 0; }};
// Links exist or the network-globals socket is open: a pass runs the client
// cycle. Default 0.
inline Hook<int (*)()> clientHasWork{[] { return 0; }};
// Links exist (nConnectionTableEntries). Default 0.
inline Hook<int (*)()> clientHasLinks{[] { return 0; }};
// gClientIsClosing. Default 0.
inline Hook<int (*)()> clientIsClosing{[] { return 0; }};
// The transport runs over IPv6. Default 0.
inline Hook<int (*)()> clientUsesIPv6{[] { return 0; }};
// IsInForeground: the process has its terminal in the foreground. Default 0.
inline Hook<int (*)()> isInForeground{[] { return 0; }};
// Kernel reset of the link table: closes the links, frees every entry but
// the name server's, recounts the table, clears a pending name-server
// request. Default: no table.
inline Hook<void (*)()> resetLinkTable{[] {}};
// Network-globals intake. Default: dropped.
inline Hook<void (*)(const sockaddr*, const char*, int)> getGlobalUpdate{[](const sockaddr*, const char*, int) {}};
// Response intake (doProcessData): kind, data, length, sender, transport,
// origin. Default: dropped.
inline Hook<void (*)(int, const char*, int, const sockaddr*, int, const char*)> doProcessData{
    [](int, const char*, int, const sockaddr*, int, const char*) {}};
// The client's multicast receive area (mcstWorkArea) and its size in
// bytes, into which the multicast receiver reads each datagram. Default
// none (size 0): the receiver reads into a 64 KiB buffer of its own.
inline Hook<char* (*)(int*)> mcastWorkArea{[](int* size) -> char* {
    *size = 0;
    return nullptr;
}};
// Framing of a TCP connection's bytes. Default: dropped.
inline Hook<void (*)(int, const char*, int, const sockaddr*, int)> processTCPDataPacket{
    [](int, const char*, int, const sockaddr*, int) {}};
// Framing of a stream connection's bytes (in the bucket's collector).
inline Hook<void (*)(TcpBucket*, int)> processTCPDataStream{[](TcpBucket*, int) {}};
// Keeps the receive thread of a client connection joinable, for the client's
// close to join (thread, socket). Default: nobody joins it, so it is detached.
inline Hook<void (*)(pthread_t, int)> keepConnectionThread{[](pthread_t thread, int) {
    if (thread != 0) pthread_detach(thread);
}};
// Closes the client's connection to a server on the socket, when it is one
// (getTcpClnSck, closeIPConnectionToFec). Default: none is.
inline Hook<void (*)(int)> closeClientSocket{[](int) {}};
// Every link on the socket gets "net read error"; active links are marked
// failed. Default: no links.
inline Hook<void (*)(int)> failLinksOnSocket{[](int) {}};
// The 16-character name of the server of link id (its address-table row)
// into out, for responses of levels 5 and 6 that carry no name; 1 when the
// link exists and has a server, else 0 (out untouched). Default 0.
inline Hook<int (*)(int, char*)> linkServerName{[](int, char*) { return 0; }};
// Users of a multicast group on a client socket (links on the multicast
// socket, globals entries on the globals socket; attach counts only open
// globals entries). Default 0: no sharing.
inline Hook<int (*)(int, const unsigned char*, int)> multicastGroupUsers{[](int, const unsigned char*, int) {
    return 0;
}};
// SetAllowNetworkAddressResolution(flag) from the environment. Default
// ignores the value.
inline Hook<void (*)(int)> setAllowNetworkAddressResolution{[](int) {}};
// The database home of the address files (fixKospHome). Default: none.
inline Hook<const char* (*)()> kospHome{[]() -> const char* { return nullptr; }};
// connNameServer(protocol level, transport): prepares link slot 0 as the
// name server's link. Default: no link table.
inline Hook<void (*)(int, int)> connNameServer{[](int, int) {}};
// AttachLinkEx(name, property, output, input, access, polling ms,
// callback(id, code), mode, callback id): the link id, or a negated
// completion code. Default -152 "not initialized": no link table.
inline Hook<int (*)(const char*, const char*, DTYPE*, DTYPE*, int, int, void (*)(int, int), int, int)> attachLink{
    [](const char*, const char*, DTYPE*, DTYPE*, int, int, void (*)(int, int), int, int) { return -152; }};
// The links of server row srvIndex move to FEC row fecIndex. With groups
// given (16 bytes each), the server's multicast group moved from oldGroup
// to newGroup: the client multicast socket changes groups and every link
// of the FEC row takes the new one. Default: no links.
inline Hook<void (*)(int, int, const unsigned char*, const unsigned char*)> moveServerLinks{
    [](int, int, const unsigned char*, const unsigned char*) {}};
// Every link of server row srvIndex gets status 113, its error count raised,
// and goes on the black list with code 55. Default: no links.
inline Hook<void (*)(int)> blacklistServerLinks{[](int) {}};
// checkAddressAcquisition(fecIndex, code): the outcome of a synchronous
// call (0, or 98 when the server did not answer) for the supervision of
// the server's address, which may acquire it again. Default: not
// supervised.
inline Hook<void (*)(int, int)> checkAddressAcquisition{[](int, int) {}};
// reacquireNonexistent(link id): a link that keeps hearing "nonexistent
// element" has its server's address acquired anew when every link of the
// server is past the threshold and no acquisition runs; 1 when one was
// started. Default 0: no acquisition.
inline Hook<int (*)(int)> reacquireNonexistent{[](int) { return 0; }};
// Empties the lists of link addresses when the address cache is flushed.
// Installed by the client with flushLinkAddressLists (redirection.cpp),
// which empties each list in turn. Default: there are none.
inline Hook<void (*)()> flushLinkAddressLists{[] {}};
// The numeric address (16 bytes) and port offset of row index of the
// address table (index 0: the current name server); 1 when the row exists.
// Default 0: no table.
inline Hook<int (*)(int, unsigned char*, int*)> serverAddress{[](int, unsigned char*, int*) { return 0; }};
// A closed connection's socket leaves the server's client table: every
// client on it gets socket 0 and their contracts' connection fields are
// cleared. Default: no table.
inline Hook<void (*)(int)> clearClientTableSocket{[](int) {}};
// Whether the server holds a contract for a caller on the connection
// socket; such a connection is never closed for idleness or to make room.
// Default: no contracts.
inline Hook<int (*)(int)> connectionHoldsContract{[](int) { return 0; }};
// Every link on the closed TCP socket gets socket 0. Default: no links.
inline Hook<void (*)(int)> clearLinkSockets{[](int) {}};
// The client's sockets for the socket listing: which 0 the UDP socket, 1
// the multicast socket, 2 the globals socket (0 when not open); and its TCP
// and stream connections into out (their count). Defaults: none.
inline Hook<int (*)(int)> clientSocket{[](int) { return 0; }};
inline Hook<int (*)(int*, int)> clientTcpSockets{[](int*, int) { return 0; }};
// sendIpData(peer, data, length, lock mode, transport, close argument, close
// now). Default 106 "tcp not supported" (no transport).
inline Hook<int (*)(PeerRecord*, const char*, int, int, int, int, int)> sendIpData{
    [](PeerRecord*, const char*, int, int, int, int, int) { return 106; }};
// sendIpDataParts(peer, parts, part count, lock mode, transport, close
// argument, close now): one message gathered from parts, as sendIpData sends
// it. Default -1: no gathered send; the caller joins the parts and sends them
// with sendIpData.
inline Hook<int (*)(PeerRecord*, const iovec*, int, int, int, int, int)> sendIpDataParts{
    [](PeerRecord*, const iovec*, int, int, int, int, int) { return -1; }};
// sendStreamData(peer, data, length). Default 106.
inline Hook<int (*)(PeerRecord*, const char*, int)> sendStreamData{
    [](PeerRecord*, const char*, int) { return 106; }};


// --- Server transport (installed by the server) ---
// getConsumerRequest(client, message, length): the request reader; length is
// the bytes of the datagram or framed message. Default: dropped.
inline Hook<int (*)(PeerRecord*, const char*, int)> getConsumerRequest{[](PeerRecord*, const char*, int) {
    return 0;
}};
// The server's client record of a socket address (found, or added; with
// clearSocket its socket is 0), or null when the table is full. Default:
// no client table, null.
inline Hook<PeerRecord* (*)(const sockaddr_storage*, int)> locateConsumer{[](const sockaddr_storage*, int) -> PeerRecord* {
    return nullptr;
}};
// A request of a caller the client table has no room for (peer: a record
// of the caller's address, socket and transport, kept by nobody): answered
// with the refusal, 77 for a full table. Default: dropped.
inline Hook<void (*)(PeerRecord*, const char*, int)> refuseConsumerRequest{[](PeerRecord*, const char*, int) {}};
// A datagram to this address was refused by its host (port unreachable):
// the client there no longer listens. The caller holds the kernel mutex.
// Default: nothing, no client table.
inline Hook<void (*)(const sockaddr_storage*)> peerNoLongerListens{[](const sockaddr_storage*) {}};
// The remote-debug access rule for a peer. Default 0: refused.
inline Hook<int (*)(const sockaddr_storage*)> dbgPipeAllowedAccess{[](const sockaddr_storage*) { return 0; }};
// The broadcast networks of the globals (ipbcast.csv) into out; their count.
// Default 0.
inline Hook<int (*)(sockaddr_storage*, int)> broadcastNetworks{[](sockaddr_storage*, int) { return 0; }};
// The intake must not wait (stale data, pending events). Default 0.
inline Hook<int (*)()> intakeHasPendingWork{[] { return 0; }};
// An intake poll that timed out asks the server cycle for its scheduler.
// Default: nothing (no server cycle).
inline Hook<void (*)()> askForScheduler{[] {}};
// Console sockets of the intake poll (local command socket, sessions, debug
// sessions): appended from start, returns the new count; served after a
// poll. Defaults: none.
inline Hook<int (*)(pollfd*, int, int)> addConsoleSocketsToSet{[](pollfd*, int start, int) { return start; }};
// The client's sockets, for an intake poll that also waits for the client
// (the server cycle sharing the client's thread): appended from start,
// returns the new count. Default: none.
inline Hook<int (*)(pollfd*, int, int)> addClientSocketsToSet{[](pollfd*, int start, int) { return start; }};
inline Hook<void (*)(const pollfd*, int)> serveConsoleSockets{[](const pollfd*, int) {}};
// gServerCycleIdle: the intake leaves out the request sockets. Default 0.
inline Hook<int (*)()> serverCycleIdle{[] { return 0; }};
// ExitEQPModules before a fatal exit. Default: no modules.
inline Hook<void (*)()> exitEQPModules{[] {}};

// --- Server ---
// One pass of the server engine. Default: without an engine a pass only
// advances a stop under way, so that the server-cycle thread ends.
int defaultServerCycle();
inline Hook<int (*)()> serverCycle{defaultServerCycle};
inline Hook<void (*)()> checkTasklist{[] {}};
// doScheduler(wait ms, caller). Default 0.
inline Hook<int (*)(int, int)> doScheduler{[](int, int) { return 0; }};
// The body of a contract thread, for what clCreateThread was handed:
// setContractStatus(job, 29) when it starts, doContract(job) for the
// status, then setContractStatus(job, status), the job's last use.
// Defaults: status 0, nothing posted.
inline Hook<int (*)(void*)> doContract{[](void*) { return 0; }};
inline Hook<void (*)(void*, int)> setContractStatus{[](void*, int) {}};
// A descriptor the intake poll of the server cycle also waits on: readable
// while work done on another thread waits for the cycle. Default -1: none;
// that work waits for the cycle's next pass.
inline Hook<int (*)()> serverWakeDescriptor{[] { return -1; }};
// gEqmListSize above 0. Default 0.
inline Hook<int (*)()> serverHasModules{[] { return 0; }};
// Modules, a registered server name or a delayed service start: the pass
// runs the server cycle when it is not threaded. Default 0.
inline Hook<int (*)()> serverNeedsCycle{[] { return 0; }};
// The last-minute initialisation of the first server cycle is done. Default
// 1 (no server: nothing to wait for).
inline Hook<int (*)()> lastMinuteInitDone{[] { return 1; }};
inline Hook<void (*)()> clearLastMinuteInit{[] {}};
// Kernel reset of the equipment modules: releases each busy mutex and waits
// out each data mutex; with a level of 1 or more clears their initialised
// marks. Default: no modules.
inline Hook<void (*)(int)> resetEquipmentModules{[](int) {}};
// EquipmentModulesInitialized = 0.
inline Hook<void (*)()> clearModulesInitialized{[] {}};
// The thread state of a registered module by its local name, or null.
inline Hook<EqmThreadState* (*)(const char*)> findModuleState{[](const char*) -> EqmThreadState* {
    return nullptr;
}};
inline Hook<void (*)()> closeServers{[] {}};
// Waits for the server's work beside its pass (the export registration with
// the name servers) to end, before the servers and the client close.
// Default: nothing.
inline Hook<void (*)()> stopServerSideWork{[] {}};
inline Hook<void (*)()> freeEQPModules{[] {}};
// A warm restart stops the modules and keeps them registered. Default:
// no modules.
inline Hook<void (*)()> stopEQPModules{[] {}};
inline Hook<void (*)()> freeServerMemory{[] {}};
// _SystemFreeResources(exitAfter). Default 0.
inline Hook<int (*)(int)> systemFreeResources{[](int) { return 0; }};
// initKospResources. Default 0: nothing more to start.
inline Hook<int (*)()> initKospResources{[] { return 0; }};
inline Hook<void (*)()> getAdmins{[] {}};
inline Hook<void (*)()> getAlmSettings{[] {}};
inline Hook<void (*)()> flushContractTable{[] {}};
inline Hook<void (*)(int)> setServerCycleIdle{[](int) {}};
// Closes the socket when the server's TCP connection table holds it and
// removes the entry; 1 then, else 0.
inline Hook<int (*)(int)> closeDaughterSocket{[](int) { return 0; }};
// Answers every call of a request packet with the code and status text,
// without taking the caller on (a TCP caller the connection table has no
// room for). The server's; default: no answer.
inline Hook<void (*)(PeerRecord*, const char*, int, int, const char*)> refuseRequests{
    [](PeerRecord*, const char*, int, int, const char*) {}};

// --- Server side facilities (filled by later server and stock issues) ---
// Write-access check of a caller (chkClnCredentials): (caller, module,
// property record or null, property, device, log, message of 192 bytes or
// null) -> 0 allowed, or 105 with the refusal text in message. Default 0:
// without access control write access is open.
inline Hook<int (*)(server::ClnTblEntry*, server::ExportListEntry*, server::PropertyListStruct*, const char*,
                    const char*, int, char*)>
    checkCredentials{[](server::ClnTblEntry*, server::ExportListEntry*, server::PropertyListStruct*, const char*,
                        const char*, int, char*) { return 0; }};
// isMemberLockSet(module, caller): 1 when the module holds no access lock or
// the caller owns it. Default 1: there are no locks.
inline Hook<int (*)(server::ExportListEntry*, const server::ClnTblEntry*)> isMemberLockSet{
    [](server::ExportListEntry*, const server::ClnTblEntry*) { return 1; }};
// The server's configuration is given in code (gKospConfigurationCoded):
// its file readers read nothing. Default 0.
inline Hook<int (*)()> configurationCoded{[] { return 0; }};
// The server takes its configuration from fec.xml. Default 0.
inline Hook<int (*)()> usesXmlConfiguration{[] { return 0; }};
// Denied users and networks of write calls. Default: none denied.
inline Hook<int (*)(const char*)> isDeniedUser{[](const char*) { return 0; }};
inline Hook<int (*)(const sockaddr*)> isDeniedNet{[](const sockaddr*) { return 0; }};
// Followers of a module: (module, user, flags). Default: not recorded.
inline Hook<void (*)(const char*, const char*, int)> addFollower{[](const char*, const char*, int) {}};
// Stock properties and meta-properties: whether a name is one. Default:
// none exists.
inline Hook<int (*)(const char*)> isStockProperty{[](const char*) { return 0; }};
inline Hook<int (*)(const char*)> isMetaProperty{[](const char*) { return 0; }};
// Failover state shared by all modules: 0 none, 1 master, 2 slave, 3
// slave acting as master, -1 when modules differ. Default 0: no module has
// a failover role.
inline Hook<int (*)()> currentFailoverState{[] { return 0; }};
// Device groups of a module, written as NAME64 names into a buffer of room
// names: (module, names, room) for the groups, (module, group, names, room)
// for a group's members -> the number of names. Default 0: no groups.
inline Hook<int (*)(const char*, char*, int)> deviceGroups{[](const char*, char*, int) { return 0; }};
inline Hook<int (*)(const char*, const char*, char*, int)> groupDeviceMembers{
    [](const char*, const char*, char*, int) { return 0; }};
// The access lock of a module: owner's user name, owner's address as text
// with its port, lock type (0 none), duration in seconds and the time it
// was set (seconds since 1970).
struct AccessLockState {
    char user[16];
    char address[64];
    int type;
    int duration;
    int64_t setTime;
};
// (module, state) -> 0. setAccessLock(module, caller's client record, type,
// duration): type 1 or 2 makes the caller the owner, 0 or 3 clears the
// lock; 0, or 105 when a type-2 lock stands that the caller may not pass.
// Default 38: access locks are not available.
inline Hook<int (*)(const char*, AccessLockState*)> getAccessLock{[](const char*, AccessLockState*) { return 38; }};
inline Hook<int (*)(const char*, const void*, int, int)> setAccessLock{
    [](const char*, const void*, int, int) { return 38; }};
// Structured (STRUCT) contract data between wire and host layout:
// (contract, descriptor, buffer, direction) -> element count or a negated
// code. Default -62 "invalid structure tag": no structure marshalling.
inline Hook<int (*)(void*, void*, void*, int)> assignStructDataPtr{
    [](void*, void*, void*, int) { return -62; }};
// Save-and-restore of written values: (module, device, property, input
// descriptor). Default: nothing kept.
inline Hook<void (*)(const char*, const char*, const char*, const void*)> writeSrValues{
    [](const char*, const char*, const char*, const void*) {}};
// Device attributes written through the stock properties are saved in the
// settings file of a stock property name: (module, stock property).
// Default: nothing is saved.
inline Hook<void (*)(const char*, const char*)> saveStockPropertyValues{[](const char*, const char*) {}};
// Region rules of a module: the code of a region name (module, name) and
// the name of a code (module, code, name of 16 characters and a zero).
// Defaults: no rule names a region, 255 and "unknown".
inline Hook<int (*)(const char*, const char*)> getValidDeviceRegion{[](const char*, const char*) { return 255; }};
inline Hook<void (*)(const char*, int, char*)> getRegionTag{[](const char*, int, char* name) {
    std::memcpy(name, "unknown", 8);
}};
// Steps of the server pass after the scheduler: network globals, the
// alarm survey, the local history pass, export registration, access locks
// and groups, failover, manifests. Default: the facility is not present.
inline Hook<void (*)()> serverGlobalsPass{[] {}};
inline Hook<void (*)()> serverAlarmPass{[] {}};
inline Hook<void (*)()> serverHistoryPass{[] {}};
// Whether the local history keeps the ".HIST" reads of a property name for
// itself: the name has a local history record and overloaded concurrent
// histories are not allowed. Installed by the local history; default 0.
inline Hook<int (*)(const char*)> historyKeepsHistReads{[](const char*) { return 0; }};
// The depths of the first local history record of a property name
// (property, short depth out, long-term months out) -> the short depth, 0
// when no record has the name (the outs left alone). Installed by the local
// history; default 0: no records.
inline Hook<int (*)(const char*, short*, short*)> historyRecordDepth{[](const char*, short*, short*) { return 0; }};
inline Hook<void (*)()> serverExportRegistration{[] {}};
inline Hook<void (*)()> serverAccessPass{[] {}};
inline Hook<void (*)()> serverFailoverPass{[] {}};
inline Hook<void (*)()> serverManifests{[] {}};

// --- Server start-up steps (installed by the areas that own them) ---
// The server starts through these named steps, in this order. Each default
// does nothing, so a server without the owning area starts all the same.
// Steps that name a module get its entry.
// 1. Resources (initKospResources), after the tables are made, the
//    configuration is read: the fec.xml server information; (the server's
//    own alias table alias.csv); exports.csv; the server name when none is
//    registered; the denied users (denyuser.csv); the denied networks.
inline Hook<void (*)()> getFecInfoList{[] {}};
inline Hook<void (*)()> getRegisteredExports{[] {}};
inline Hook<void (*)()> getFecName{[] {}};
inline Hook<void (*)()> getDeniedUsers{[] {}};
inline Hook<void (*)()> getDeniedNets{[] {}};
// 2. Services (initKospServices): the record of the last allowed caller is
//    cleared; (the "_SRV__" module when service requests are answered);
//    the alarm server starts.
inline Hook<void (*)()> clearLastAllowedCaller{[] {}};
inline Hook<void (*)()> initAlarmServer{[] {}};
// 3. Each module's initialisation, at the first pass or at once for a late
//    registration, once per module: its access lock is cleared; (its init
//    function); its alarms leave the central alarm server; its local
//    histories start; its alarm watch table, allowed users, allowed
//    networks and followers are read; (its mutexes and idle state); its
//    failover configuration applies.
inline Hook<void (*)(server::ExportListEntry*)> clearAccessLock{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> rmvAlarmsFromCAS{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> historyInit{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> getAlarmWatchTable{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> getAllowedUsers{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> getAllowedNets{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> getFollowersFromFile{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> setFailoverConfig{[](server::ExportListEntry*) {}};
// 4. First pass (LastMinuteInitialization), for each module in list order:
//    its stored property values apply; its region rules apply; the saved
//    values of the stock properties ZPOSITION, DEVMASK, DEVREGION,
//    DEVLOCATION and DEVDESCRIPTION are restored, in this order, through
//    restoreStockPropertyValues(local name, stock property) -> completion
//    code (default 0: nothing saved); the failover monitor starts (the
//    step is called for every module and starts it for a slave); (the
//    start-up listing).
inline Hook<void (*)(server::ExportListEntry*)> applyStoredPrpValues{[](server::ExportListEntry*) {}};
inline Hook<void (*)(server::ExportListEntry*)> applyRegionRules{[](server::ExportListEntry*) {}};
inline Hook<int (*)(const char*, const char*)> restoreStockPropertyValues{[](const char*, const char*) { return 0; }};
inline Hook<void (*)(server::ExportListEntry*)> startFailoverMonitor{[](server::ExportListEntry*) {}};
// 5. First pass, unless the process runs stand-alone: global time
//    synchronisation (when useGlobalSynchronization is set) and the cycle
//    trigger (when useCycleTrigger is set) start. Both may be called again
//    on a later pass when the first-pass initialisation could not run.
inline Hook<void (*)()> startGlobalSynchronization{[] {}};
inline Hook<void (*)()> startCycleTrigger{[] {}};

// Registration marks of a property, called once the record is complete
// (the module's access word no longer holds them): HIST (0x20) asks for a
// local history record, SAVERESTORE (0x4000) for saving and restoring its
// values. Defaults: the mark is kept with the record, nothing else.
inline Hook<void (*)(server::ExportListEntry*, server::PropertyListStruct*)> registerHistoryMark{
    [](server::ExportListEntry*, server::PropertyListStruct*) {}};
inline Hook<void (*)(server::ExportListEntry*, server::PropertyListStruct*)> registerSaveRestoreMark{
    [](server::ExportListEntry*, server::PropertyListStruct*) {}};

// A local history record's summary over its ring buffer for the archive
// interval (record, seconds, 48-byte SummaryStruct out) -> completion code.
// Default 152 "not available": no summary is written.
inline Hook<int (*)(void*, int, void*)> getRBSummary{[](void*, int, void*) { return 152; }};

// --- Link interface and local command socket, for the client library's
// bridge ---
// CloseLink(link id): 0, 58 id out of range, 63 empty slot. Default 63:
// there are no attached links to close.
inline Hook<int (*)(int)> closeLink{[](int) { return 63; }};
// OpenIpcPipe(name): 0 listening on /tmp/<name>.ipc, 43 one is open, 49
// another process listens there. Default
// 21 "file error": no local command socket.
inline Hook<int (*)(const char*)> openIpcPipe{[](const char*) { return 21; }};
// CloseIpcPipe(name): 0 closed or none open. Default 0: none is open.
inline Hook<int (*)(const char*)> closeIpcPipe{[](const char*) { return 0; }};
// GetIpcPipeName(buffer of 32): 0 with the open pipe's name. Default 152
// "not initialized": none is open.
inline Hook<int (*)(char*)> getIpcPipeName{[](char*) { return 152; }};

// --- Alarms of the local alarm system (installed by the alarm server) ---
// The client's link and file error alarms go to the module that raises
// them: the first initialised, non-idle exported equipment module other
// than "_SRV__", and only while the alarm server is initialised.
// setAlarm(device, code, data, text, severity, tag, data time stamp),
// removeAlarm(device, code), lasClearAlarm(device, code, data). Default:
// nothing is raised or cleared.
inline Hook<void (*)(int, int, const void*, const char*, int, const char*, double)> setAlarm{
    [](int, int, const void*, const char*, int, const char*, double) {}};
inline Hook<void (*)(int, int)> removeAlarm{[](int, int) {}};
inline Hook<void (*)(int, int, const void*)> lasClearAlarm{[](int, int, const void*) {}};
// ExecLocalLink for a module this process exports: (module, device and the
// rest of the name, property, output, input, access) -> completion code, or
// -1 when the module is not exported here. Default -1.
inline Hook<int (*)(const char*, const char*, const char*, DTYPE*, DTYPE*, int)> execLocalLink{
    [](const char*, const char*, const char*, DTYPE*, DTYPE*, int) { return -1; }};

// --- Scheduling of changed properties ---
// Local histories of a scheduled property: kScheduleMark marks the records
// of (module, property, device name; null: all devices) to be taken now and
// returns how many; kScheduleRun runs the history cycle; kScheduleFlag marks
// it as needing the scheduler. The installer holds the history table's mutex
// for the marking walk only. Default 0: nothing matched.
// Alarm watches: kScheduleMark returns 1 when a watch of the module and
// property (and device) exists; kScheduleRun checks the watch table. The
// installer holds the alarm table's mutex for the match only. Default 0:
// nothing matched.
enum : int { kScheduleMark = 0, kScheduleRun = 1, kScheduleFlag = 2 };
inline Hook<int (*)(int, const char*, const char*, const char*)> scheduleHistory{
    [](int, const char*, const char*, const char*) { return 0; }};
inline Hook<int (*)(int, const char*, const char*, const char*)> scheduleAlarmWatch{
    [](int, const char*, const char*, const char*) { return 0; }};

// --- Console and stock services ---
// History scavenger body; must clear gScavangerThreadBusy. Default: clears
// it.
void defaultScavengerTask(void*);
inline Hook<void (*)(void*)> scavengerTask{defaultScavengerTask};

// --- Server settings and listings (their owners install them) ---
// One allowed network of a module: family (AF_INET or AF_INET6), address
// and prefix bits.
struct NetworkRow {
    int family;
    unsigned char address[16];
    int bits;
};
// moduleNetworks(module, out, room): the module's allowed networks, the
// first room written; their number. Default 0: no networks list.
inline Hook<int (*)(const char*, NetworkRow*, int)> moduleNetworks{[](const char*, NetworkRow*, int) { return 0; }};
// The name server accepted a registration of this server. Default 0.
inline Hook<int (*)()> fecRegistered{[] { return 0; }};
// The local history's home directory. Default "": no local history.
inline Hook<const char* (*)()> historyHome{[]() -> const char* { return ""; }};
// The server's parts of the listings every process answers (the console's
// "get version", "settings", "stats", "users", ...). Each returns 1 when it
// printed its part. Defaults print nothing and return 0: the process has no
// server, so no application version and date (the listing shows
// "1.00.0000"), no server settings and statistics, no write-access lists, no
// administrators and no deadband properties.
inline Hook<const char* (*)()> applicationVersion{[]() -> const char* { return "1.00.0000"; }};
inline Hook<long long (*)()> applicationDate{[] { return 0LL; }};
inline Hook<int (*)()> serverSettingsListing{[] { return 0; }};
inline Hook<int (*)()> serverStatsListing{[] { return 0; }};
// The cycle figures of the statistics: CPU usage in percent, average and
// maximum cycles per second, stale contract data counts. Default: zeros.
inline Hook<void (*)(int*, int*, int*, int*)> serverCycleFigures{[](int* busy, int* cycles, int* most, int* stale) {
    *busy = *cycles = *most = *stale = 0;
}};
inline Hook<int (*)()> usersListing{[] { return 0; }};
inline Hook<int (*)()> userGroupsListing{[] { return 0; }};
inline Hook<int (*)()> networksListing{[] { return 0; }};
inline Hook<int (*)()> adminsListing{[] { return 0; }};
inline Hook<int (*)()> deadbandsListing{[] { return 0; }};
// The working directory the process started in. Default: null (the
// listing shows the current one).
inline Hook<const char* (*)()> startupDirectory{[]() -> const char* { return nullptr; }};

// --- Save-and-restore registrations, asked by the settings files
// (installed by the server's save-and-restore) ---
// Whether a save-and-restore registration writes every device's side file
// at each save (module, property). Default 0: only the written device's.
inline Hook<int (*)(const char*, const char*)> saveRestoreAllDevices{[](const char*, const char*) { return 0; }};
// acqDefPrpValsFromEqm(module, property, buffer, elements, device index):
// reads one device's current value from its module, for a settings row
// that cannot be read. Default 36 "illegal property": no save-and-restore
// registrations.
inline Hook<int (*)(const char*, const char*, void*, int, int)> acqDefPrpValsFromEqm{
    [](const char*, const char*, void*, int, int) { return 36; }};

// --- Network globals and machine triggers (installed by the server) ---
// Lists the network globals this process sends ("Globals sent ..." and one
// line per keyword) for the console; the number listed. Default 0: the
// process sends none.
inline Hook<int (*)()> listSentGlobals{[] { return 0; }};
// _SystemScheduleProperty(module, property): a registered property is served
// now, as on a new machine cycle. Default 0: no server, nothing scheduled.
inline Hook<int (*)(const char*, const char*)> systemScheduleProperty{[](const char*, const char*) { return 0; }};
// An equipment module of this process exports context/server (32
// characters each, any case): 1, else 0. Default 0: no modules.
inline Hook<int (*)(const char*, const char*)> exportsContextServer{[](const char*, const char*) { return 0; }};
// The declared state of a context changed: every module of this process in
// that context has its state-change callback called (last state, new
// state, its user data). Default: there are no modules.
inline Hook<void (*)(const char*, const char*, const char*)> notifyStateChange{
    [](const char*, const char*, const char*) {}};

// --- Servers configured from files (installed by the server's
// configuration library) ---
// RegisterExport without an export text: the module's rows of the exports
// configuration (exports.csv or fec.xml) make its entry. (local name) ->
// completion code. Default 20: a module needs its export text.
inline Hook<int (*)(const char*)> readModuleExports{[](const char*) { return 20; }};
// A module entry just made by RegisterExport: its region rules, device
// files and device hash. Default: nothing read, the device array stays as
// made.
inline Hook<void (*)(server::ExportListEntry*)> configureNewModule{[](server::ExportListEntry*) {}};
// A property record just made by a registration: its own device names file
// and its users and networks files. A device slot just named: its users and
// networks files. Defaults: nothing read.
inline Hook<void (*)(server::ExportListEntry*, server::PropertyListStruct*)> configureNewProperty{
    [](server::ExportListEntry*, server::PropertyListStruct*) {}};
inline Hook<void (*)(server::ExportListEntry*, int)> configureNewDevice{[](server::ExportListEntry*, int) {}};
// Failover names of the exports configuration, once per module read there:
// (module, MASTER text, SLAVE_MASTER text). Default: no failover.
inline Hook<void (*)(server::ExportListEntry*, const char*, const char*)> failoverConfigOfExports{
    [](server::ExportListEntry*, const char*, const char*) {}};
// A module's alarm definitions from its definition file (or fec.xml), read
// when its export is registered or configured; a module that has them keeps
// them. Default: no alarm definitions.
inline Hook<void (*)(server::ExportListEntry*)> getAlarmInfoTable{[](server::ExportListEntry*) {}};
// The end of a module registration: the module's export enters this host's
// fecmf.csv. Default: no manifest.
inline Hook<void (*)(server::ExportListEntry*)> updateFecManifest{[](server::ExportListEntry*) {}};
// A module was registered: the exports are sent to the name servers again
// (installed by the server's identity). Default: nothing is registered.
inline Hook<void (*)()> exportsChanged{[] {}};
// The parsed fec.xml of the server (an XMLList*), or null when the server
// does not use one. Default null.
inline Hook<void* (*)()> fecInfoList{[]() -> void* { return nullptr; }};
// The servers close: the parsed fec.xml is freed and counts as not read, so
// that a new start reads it again. Default: there is none.
inline Hook<void (*)()> forgetFecInfoList{[] {}};
// The server's memory is freed: the region rules cached from the central
// alarm server go with it. Default: there are none.
inline Hook<void (*)()> freeCentralRegionRules{[] {}};
// The server's memory is freed: the save-and-restore list empties (its
// properties keep their buffers until their modules go). Default: there is
// none.
inline Hook<void (*)()> freeSrPrpList{[] {}};
// A module joined an equipment group (its entry holds the group's name and
// index): announce the membership to the group name server -> completion
// code. Default 0: nothing sent, the local table holds it.
inline Hook<int (*)(server::ExportListEntry*)> joinEquipmentGroup{[](server::ExportListEntry*) { return 0; }};

// --- Filters, wildcard links, access locks ---
// A flush of the filters first makes the local histories and the alarm
// watches forget the filters they point at (installed by the local history
// and alarm services). Default: nothing points at a filter.
inline Hook<void (*)()> clearHistoryFilters{[] {}};
inline Hook<void (*)()> clearAlarmWatchFilters{[] {}};
// localModuleDevices(name, names, width, capacity, mask): when the first six
// characters of name are the local name of an equipment module of this
// process, up to capacity of its device names whose mask is 0 or shares a
// bit with mask (mask 0: the first capacity devices) go into slots of width
// characters; their number. Installed by the server. Default -1: no such
// module here.
inline Hook<int (*)(const char*, char*, int, int, int)> localModuleDevices{
    [](const char*, char*, int, int, int) { return -1; }};

// --- Local alarm server ---
// A module's alarms, definitions and watch sources are freed with it.
// Default: the module holds none.
inline Hook<void (*)(server::ExportListEntry*)> freeModuleAlarms{[](server::ExportListEntry*) {}};
// freeDeviceAlarms(module, index): the active alarms of a device slot that
// is held in reserve again are freed and leave the module's counts.
// Default: the device holds none.
inline Hook<void (*)(server::ExportListEntry*, int)> freeDeviceAlarms{[](server::ExportListEntry*, int) {}};

// --- Server identity (installed by the server's identity) ---
// The local history's home from the server configuration (path) -> 0 when
// taken. Default 38 "not implemented": no local history.
inline Hook<int (*)(const char*)> setHistoryHome{[](const char*) { return 38; }};

// --- Save and restore of property values ---
// Called by the writers of CSV and side files just before they change the
// file at the final path (the rename of the copy written aside, or the
// overwrite of a small change in place). A nonzero answer abandons the
// write as a failed one (the old file stays), which is how tests interrupt
// a save. Default 0: go on.
inline Hook<int (*)(const char*)> beforeFileChange{[](const char*) { return 0; }};
// A module's records are about to be freed (its removal, or the server's
// reset): lists that point into them drop their entries. Default: nothing.
inline Hook<void (*)(server::ExportListEntry*)> moduleFreed{[](server::ExportListEntry*) {}};

// --- Freeing at server shutdown ---
// The alarm watch table is freed with the server's memory (freeServerMemory).
// Default: nothing to free.
inline Hook<void (*)()> freeAlmMemory{[] {}};
// The local history table is freed with it too. Default: nothing to free.
inline Hook<void (*)()> freeHstMemory{[] {}};

} // namespace hooks
} // namespace kosp
