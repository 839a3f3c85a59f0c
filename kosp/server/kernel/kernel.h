#pragma once
// The server kernel: the contract and client tables, request intake, call
// resolution, contract execution, the scheduler, delivery and the server
// cycle.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kosp/net/headers.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

// Transport kinds of a client, as bit flags.
enum TransportType : int {
    TK_IPX = 1,
    TK_SPX = 2,
    TK_TCP = 4,
    TK_UDP = 8,
    TK_LCL = 16,
    TK_SHM = 32,
    TK_STREAM = 64,
    TK_DBGPIPE = 128,
    TK_TCP6 = 256,
    TK_UDP6 = 512,
    TK_STREAM6 = 1024,
    TK_DBGPIPE6 = 2048,
};
inline bool isStreamTransport(int kind) { return kind == TK_STREAM || kind == TK_STREAM6; }
inline bool isConnectionTransport(int kind)
{
    return kind == TK_TCP || kind == TK_STREAM || kind == TK_TCP6 || kind == TK_STREAM6;
}

inline constexpr int kMaxSystemTransportSize = 65535;
inline constexpr int kStatusLength = 192;
inline constexpr int kLevel5StatusLength = 32;
inline constexpr int kPendingNeutral = 129;
inline constexpr int kConfigurationError = 111;

struct ContractListEntry;

// A client of the server. Its first member is the transport's record of
// the peer (name, address, socket, transport kind), which the transport
// hands to the intake and the delivery hands back to the transport.
struct ClnTblEntry {
    PeerRecord peer;
    char appType[8];
    int32_t pid;
    uint16_t contracts;
    int16_t protocol;
};

// The mode word of a consumer that has not acknowledged its last new data:
// served at the contract's interval until it renews.
inline constexpr uint16_t kModeAwaitingAck = 0x7fff;

struct ContractConsumer {
    ClnTblEntry* client;
    int16_t requestId;
    uint16_t mode;
    int32_t interval;
    timeval lastDelivery;
    uint32_t startTime;
    uint16_t renewal;
    int16_t status;
    uint16_t datagrams;
    uint16_t currentDatagram;
    uint16_t lastCode;
    uint16_t payload;
    uint32_t datagramBytes;
    int32_t bytesSent;
    uint32_t bytesLeft;
    uint32_t outputBytes;
    int32_t deliveries;   // late deliveries: the client's misses
    int32_t records;      // deliveries completed
    int32_t reconnects;
    int32_t retryMark;
    ContractConsumer* next;
};

// The contract description as every request block carries it (180 bytes,
// packed like the block that holds it).
#pragma pack(push, 1)
struct ContractDescription {
    char property[64];
    char device[64];
    char eqm[8];
    int32_t sizeIn;
    int32_t sizeOut;
    uint8_t hEqm;
    uint8_t access;
    uint8_t formatIn;
    uint8_t formatOut;
    char tagIn[16];
    char tagOut[16];
};
#pragma pack(pop)
static_assert(sizeof(ContractDescription) == 180);
static_assert(offsetof(ContractDescription, hEqm) == 144);

enum ContractState : int { CS_ACTIVE = 0, CS_EXPIRED = 1, CS_AVAILABLE = 2 };

// A single request a write's result answered: the caller's address, its
// request id and start time (a repeated request carries the same).
struct AnsweredRequest {
    sockaddr_storage address;
    int16_t requestId;
    uint32_t startTime;
};
inline constexpr size_t kMaxAnsweredRequests = 8;
// Server flags in the contract's access byte.
inline constexpr int kAccFirstCall = 0x40;
inline constexpr int kAccSingleDelivery = 0x80;

struct ContractListEntry {
    ContractConsumer* consumers;
    int16_t nconsumers;
    uint16_t id;
    ContractDescription c;
    char* extData;
    int32_t extLength;
    int32_t interval;
    timeval lastCall;
    // Set by a thread that schedules the property, which holds no kernel
    // lock: the scheduler takes the mark before it reads lastCall and makes
    // the contract and each consumer due now (dueMode, when not 0, is the
    // mode the consumers take).
    std::atomic<bool> dueNow;
    std::atomic<uint16_t> dueMode;
    timeval lastDelivered;
    timeval callStart;
    timeval dataTime;
    int32_t userStamp;
    int32_t sysStamp;
    char* dataBuffer;
    char* inputBuffer;
    char* workBuffer;
    int32_t workBufferStale;   // the buffers traded places: the working one holds an older result
    int32_t workBufferZero;    // fresh: the working buffer is still zero, no call wrote to it
    int32_t inputBytes;
    int32_t outputSize;        // bytes of one output buffer
    int32_t returnedSize;      // elements of the last result
    int32_t separateThread;
    int32_t stockCall;         // the property is a stock or meta-property served without its module
    std::atomic<int32_t> busy;
    int32_t deliveriesInProgress;
    int32_t state;
    int32_t pendingStatus;
    std::atomic<int32_t> lastCode;
    std::atomic<int32_t> notReadyChecks;   // counted by the cycle and by the contract's own thread
    int32_t misses;
    int32_t delays;
    char redirection[192];
    ExportListEntry* module;
    PropertyListStruct* record;
    int32_t index;
    int32_t externalBuffer;
    int32_t flags;
    int32_t signalPending;
    std::atomic<pthread_t> thread;
    // Runs of the contract on threads of their own that have not ended: the
    // record and its buffers stay while one does, also after the contract
    // let go of its thread.
    std::atomic<int32_t> threadRuns;
    void* dataReference;        // the handler's own per-contract slot
    // Adjustable-length arrays: the element records a module fills for its
    // output, and the host records of the stored input (built once).
    void* marshallBuffer;
    int32_t marshallCount;
    void* inputTable;
    int32_t inputTableCount;
    // The requests a write's kept result answered (the latest ones): only
    // they get it again when they repeat themselves.
    std::vector<AnsweredRequest> answered;
};

// Tables, allocated by initKospResources.
extern ContractListEntry** ContractList;
extern std::atomic<int> ncontracts;
extern int ContractListCapacity;
extern ClnTblEntry** ClnTbl;
extern std::atomic<int> nconsumers;
extern int ClientListCapacity;
extern std::atomic<int> nExpiredContracts;
extern std::atomic<int> StaleData;
extern std::atomic<int> nBusyContractProgress;
extern std::atomic<int> gServerCycleNeedsScheduler;
// Set by the intake while it reads a globals server's synchronisation pass:
// the property's NETWORK, ASYNC and CONNECT demands do not apply.
extern std::atomic<int> gOneTimeSyncPass;
extern timeval thisCycleTime;
extern std::atomic<int> gUseMmfJumbos;
extern std::atomic<int> gSubRenewalMultiplier;
extern std::atomic<int> gRetardSingleContractRemoval;
extern std::atomic<long> rejectEarlierThan;
extern char* srvWorkArea;
extern int srvWorkAreaSize;
extern std::atomic<int> gSingleLinkCount;
extern std::atomic<int> gClientRetries;
extern std::atomic<int> gClientReconnects;
extern std::atomic<int> gClientMisses;
// Scheduler counters, shown by the statistics listing.
extern std::atomic<int> gContractMisses;
extern std::atomic<int> gContractDelays;
extern std::atomic<int> gBurstLimitReachedCount;
// Single calls of a contract are synchronised to the cycle (1).
extern std::atomic<int> gSynchronizeContracts;

int SetContractListCapacity(int n);
int SetClientListCapacity(int n);
int GetContractListCapacity();
int GetClientListCapacity();

// Tables (contracts and clients).
// The client entry of an address, found or added (the transport's
// LocateConsumerInList calls it under hClientTableMutex); with clearSocket
// its socket becomes 0. Null when the table is full.
// Without prune the walk leaves clients without contracts in place (the
// caller of the request in hand may be one).
ClnTblEntry* locateClient(const sockaddr_storage* address, int clearSocket, bool prune = true);
int concmp(const ContractDescription* a, const ContractDescription* b);
// 1 when two descriptions name the same call with exactly the same names
// (property, device, module), sizes, READ and WRITE bits, formats and tags;
// 0 when they differ or either is null.
int contractsEqual(const ContractDescription* a, const ContractDescription* b);
int cmpArrayInput(const ContractListEntry* contract, const char* input, int n);
int prepArrayInput(ContractListEntry* contract, const char* input, int n);
int getNextFreeContractID();
int findpoll(int requested, int current);
int makeValidPollingInterval(int interval, int mode);
int getThisSubscriptionRenewalMultiplier(const ContractListEntry* contract, const ContractConsumer* consumer);
int renegotiateContract(ContractListEntry* contract, int code);
int removeContractTableEntry(int index);
// Frees the slot of the single call answered longest ago (an expired
// contract without consumers, kept only for a repeat of its requests) for
// a new contract: its index, or -1 when every contract is live.
int reclaimAnsweredContract();
int removeClientFromContract(ContractConsumer* consumer, int index);
int removeClientTableEntry(int index);
int removeClient(ClnTblEntry* entry);
// A UDP client at this address no longer listens (its host refused a
// delivery): it leaves the table and its contracts at once. The caller
// holds hSystemKernelMutex.
void dropUnlisteningClient(const sockaddr_storage* address);
// Answers every block of a request whose caller the client table has no
// room for (peer: the caller's address, socket and transport) with 77, or
// 74 when a client record could not be had for another reason.
void answerRefusedClient(const PeerRecord* peer, const char* packet, int length);
// The same with the code and the status text given (a TCP caller the
// connection table has no room for).
void answerRefusedCaller(const PeerRecord* peer, const char* packet, int length, int code, const char* text);
// The network client: the entry named "NETWORK" at the multicast port, which
// stands for the multicast group of the NETWORK contracts. Null when none.
ClnTblEntry* getNetworkClientFromList();
int removePhantomClientFromContracts(ClnTblEntry* client, const char* reason, int lock);
int flushContractTable();
int FlushContractTable();
int isValidClient(const ClnTblEntry* entry);
int getSizeInElements(int size, int format, const char* tag);
const char* getContractKey(char* buffer, int index);
const char* contractStateName(int state);

// Write-access ring.
struct WrAccRow {
    char user[16];
    char address[40];
    char property[64];
    char device[64];
    double stamp;
    int32_t port;
    char eqm[8];
};
inline constexpr int kWrAccRows = 100;
extern WrAccRow wrAccTbl[kWrAccRows];
extern std::atomic<int> wrAccTblPtr;
void appendWriteAccessTable(const ContractListEntry* contract);

// Intake.
int getConsumerRequest(ClnTblEntry* client, const char* packet, int length);
// One line per field of a request block, to the debug output.
void dumpContractToScreen(const ReqHdrStruct* header, const SubReqHdr* block);
void CleanupStrandedDatagrams();
// What the transport does with a datagram: the caller's client entry is
// found or made and handed the packet under hSystemKernelMutex. Returns the
// intake's code, or 77 when no client entry can be had.
int serverReceivePacket(const sockaddr* from, int socket, int transport, const char* packet, int length);

// Resolution and access checks.
int IsIllegalProperty(const char* eqm, char* property, char* device, ClnTblEntry* client, int access,
                      ExportListEntry** module, PropertyListStruct** record, char* message);

// Execution.
int doContract(ContractListEntry* contract, int allowThread);
// A synchronous call of a module of this process ("module/device"), as a
// one-off contract in the caller's thread: the call's completion word; 20
// without module; the resolution's code; 38 for a property that runs in a
// thread of its own; 51 without memory.
int ExecLocalLink(const char* moduleAndDevice, const char* property, DTYPE* output, DTYPE* input, int access);
int callEqm(ContractListEntry* contract, const char* device, const char* property, DTYPE* output, DTYPE* input,
            int access);
// The contract of one call that the server makes into a module itself (a
// device list read, a save-and-restore call), for a caller of the given
// name that the module may ask about; pass &contract to callEqm.
struct LocalCall {
    ClnTblEntry caller{};
    ContractConsumer consumer{};
    ContractListEntry contract{};
    LocalCall(ExportListEntry* module, PropertyListStruct* record, const char* device, const char* property,
              const char* callerName, int access);
    LocalCall(const LocalCall&) = delete;
    LocalCall& operator=(const LocalCall&) = delete;
};
int validateReturnCode(int code);
// 1 when the module's property has both WRITE and INDEPENDENT: its writes
// pass by the module's busy rule.
int isIndependentWriteProperty(const ExportListEntry* module, const char* property);
// Clears the contract's redirection field and its module's completion text
// before a call.
void zeroEqmStatus(ContractListEntry* contract);
// Whether the module serves a name with a meta-property suffix itself (0
// while overloaded meta-properties are refused). module may be null.
int isRegisteredMetaProperty(ExportListEntry* module, const char* moduleName, const char* property, const char* device);
// 1 when an active contract's call has run for its polling interval (less
// a system tick).
int isLateResponding(const ContractListEntry* contract);
// Wildcard calls that go to the module whole instead of one call per
// device (kind 2) or property (kind 1), for simple and USTRING outputs.
extern std::atomic<int> gFwdWildcardDeviceCalls;
extern std::atomic<int> gFwdWildcardPropertyCalls;
void SetForwardWildcardCalls(int kind, int value);
int fwdWildCardCall(int kind, int format);
// A stock or meta-property handler: (contract, input, output) -> code.
using StockHandlerFn = int (*)(ContractListEntry* contract, const char* input, char* output);
// Calls a stock or meta-property handler with the returned count preset to
// the request; a write holds the stock access mutex (29 while it is held).
int callStk(ContractListEntry* contract, char* output, const char* input, StockHandlerFn handler);
// Each of count integer elements becomes 1 when it has every bit of mask,
// else 0 (asBoolean), or element AND mask; other formats stay. Returns data.
void* gateOutputData(void* data, int count, int format, uint32_t mask, int asBoolean);
// A call on every device matching pattern, or of every property matching
// pattern on one device, into one output of name-and-value elements.
int EqmFcnWithWildcardDevice(ExportListEntry* module, const char* pattern, const char* property, DTYPE* output,
                             DTYPE* input, int access);
int EqmFcnWithWildcardProperty(ExportListEntry* module, const char* device, const char* pattern, DTYPE* output,
                               DTYPE* input, int access);

// Room of a device list read from a ".NAM" property.
inline constexpr int kMaxListedDevices = 1024;
// Device lists from ".NAM" properties: the record of property, with its
// device names read once from the module's "P.NAM" property, or null.
PropertyListStruct* AssignDeviceListFromProperty(const char* module, const char* property);
// Reads the names of "P.NAM" (64 characters each) into names; count is the
// room in and the names delivered out. A completion code.
int GetDeviceListFromProperty(const char* module, const char* property, char* names, int* count);

// Scheduler.
int doScheduler(timeval* time, int waitMs, int caller, ClnTblEntry* client, ContractListEntry* contract);
int isPastDeadband(const char* module, const char* property, int access, const ClnTblEntry* caller);
// An access deadband of a property (ms) for the access bits (0: WRITE); the
// exports configuration enters its ACCESS_DEADBAND column here. An existing
// entry takes the new values; a new one needs a deadband above 0. 0, or 74
// when no entry could be made.
int addPrpDbaItem(const char* module, const char* property, int access, int deadband);
// The access-deadband list on the console.
void dumpPrpDbaList();

// Delivery.
int doDelivery(timeval* time, ClnTblEntry* client, ContractListEntry* contract, int streamsOnly);
int sendMessageToCaller(int protocol, ClnTblEntry* client, const SubReqHdr* request, int code, const char* data,
                        int length);
int GetDefaultFormatAndSize(SubReqHdr* request, char* redirection);
int sendToPeer(ClnTblEntry* client, const char* buffer, int length, int kind, int firstOfMany);

// Server cycle and start-up.
// First pass: start global synchronisation and the cycle trigger (default
// on; KOSP_USE_CYCLE_TRIGGER); list each module's exports on the terminal
// (default on).
extern std::atomic<int> useCycleTrigger;
extern std::atomic<int> gStartupDebug;
// Resources: work areas, tables, the configuration; then the services when
// the server name is known, else they wait for the first pass.
int initKospResources();
// Services: the "_SRV__" module, the transport, the alarm server, the
// scheduler thread and the client. 108 while the server name is unknown.
int initKospServices();
int initServerTransport();
// The module "_SRV__" under the export "NETWORK", never sent to the name
// server.
int RegisterLocalServiceModule();
// The first pass: modules initialised, their stored values and attributes
// restored, the server marked running. Returns 1.
int LastMinuteInitialization();
void InitEqpModules();
// The saved ZPOSITION, DEVMASK, DEVREGION, DEVLOCATION and DEVDESCRIPTION
// of a module, restored in this order; the last restore's code.
int RestoreStockValues(ExportListEntry* module);
// Each property P of a module that has a "P.NAM" property takes its device
// list from it.
void devNamesInitialization();
// Stops every module: background threads, exit functions.
void ExitEQPModules();
// The stop of the cycle thread's end: the modules stopped under the kernel
// mutex, the stop condition set and the message table written out. The
// modules stay registered: a call on another thread may still be inside
// one of them. 0, or the mutex wait's code.
int FreeEQPModules();
int serverCycle();
int CloseServers();
int freeServerMemory();

// Stopping. ServerExitCondition counts the passes of a stop; with
// gHaltOnCycleHalt set the pass that finds 4 ends the process with
// gSystemExitCode (the remote exit and the name server's stop set both).
extern std::atomic<int> gHaltOnCycleHalt;
extern std::atomic<int> gSystemExitCode;
// Set while ExitEQPModules runs.
extern std::atomic<int> gIsExitingEQPModules;
// A stop request: the exit condition becomes 1 unless a stop is under way.
void quitServer();
// Ends the process: modules stopped, servers closed, exit with
// gSystemExitCode.
void haltServer();
// n > 0 stops the server once no history file is being written, with the
// client links closed; 0 clears the condition; a negative n changes
// nothing. Returns n.
int SetServerExitCondition(int n);

// The pass's step (0 to 21) and its texts (64 characters at most).
extern const char* const* gServerCycleStateStr;
// The step; its text into text (64 bytes) when one is given.
int GetServerCycleState(char* text);
// A module's initialised mark (null: "INTEQM"); 86 without the module.
int ServerIsInitialized(const char* module);
// 1 once the first pass has done its initialisation; the reset calls make
// the next pass do it again.
int FecIsInitialized();
void ResetLastMinuteInitialization();
void resetLastMinuteInitialization();
// Logs the host's byte order; gEndianness is 1 on a big-endian host.
extern std::atomic<int> gEndianness;
void chkEndian();
// Application hooks: called once at start-up (with the services) and when
// the server's memory is freed.
extern std::atomic<SystemHookFunction> zuqSystemInitHook;
extern std::atomic<SystemHookFunction> zuqSystemFreeHook;
// Installs the kernel into the runtime's hooks; SystemInit calls it.
void installServerKernel();
// Starts the server: kernel hooks, _SystemInit and the cycle timer.
int SystemInit();
// Stops the server and waits until its threads have ended.
int SystemStop();

namespace detail {
void resetKernel();
}

} // namespace kosp::server
