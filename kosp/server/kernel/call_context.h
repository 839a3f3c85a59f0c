#pragma once
// What a handler learns of its call (callers, data reference, completion
// text), the counters of contracts and callers, the per-property settings
// an application tunes around registration, and the signals that tell an
// application of each call.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "kosp/server/kernel/kernel.h"

namespace kosp::server {

struct CallerInfoEntry {
    int16_t mode;
    int32_t interval;
    int32_t startTime;
    int16_t renewal;
    char userName[16];
    sockaddr_storage address;
    int16_t contracts;
    int16_t protocol;
    int16_t transport;
};
inline constexpr int kMaxCallerInfo = 10;

// Signal values.
enum ContractSignal : int {
    SIG_RESOLVED = 1,
    SIG_RETRY = 2,
    SIG_MISSED = 4,
    SIG_PENDING = 8,
    SIG_DELIVERED = 16,
    SIG_CALLED = 32,
    SIG_COMPLETED = 64,
    SIG_CALLED_ASYNC = 96,
};

// (signal, contract index, property id, completion code, reference).
using PropertySignalFunction = void (*)(int, int, int, int, void*);
// (local name, device, property, completion code, signal, reference).
using ContractSignalFunction = void (*)(const char*, const char*, const char*, int, int, void*);

// Call context, valid inside a handler.
int GetCallerInformation(const char* module, CallerInfoEntry* records, int* count);
int GetCallerInfo(const char* module, char* users, void* ignored, uint32_t* addresses, int16_t* levels, int* count);
const char* GetCaller(const char* module);
void** GetContractDataReference(ExportListEntry* module);
void** GetContractDataReferenceByEqmName(const char* module);
int SetEqmCompletion(const char* module, const char* text);
int SetRPCCompletion(const char* text);

// The consumers a call of the contract serves, newest first. A handler on
// the contract's own thread gets the copy taken when its thread started:
// the server cycle goes on attaching and dropping consumers and clients of
// the live list meanwhile. Elsewhere the live list, read on the thread that
// changes it.
const ContractConsumer* servedConsumers(const ContractListEntry* contract);

// Counters.
int GetNumContracts(const char* module);
int GetNumConsumers(const char* module);
int GetNumCallers(const char* module);

// Per-property settings.
int RegisterPropertySignalFunction(const char* module, const char* property, PropertySignalFunction function,
                                   int mask, void* reference);
int SetContractSignalFunction(ContractSignalFunction function, int mask, void* reference);
int SetCallPropertyInSeparateThread(const char* module, const char* property, int value);
int IsPropertyCalledInSeparateThread(const ContractListEntry* contract);
int SetPropertySubscriptionRenewalLength(const char* module, const char* property, int seconds);
int GetPropertySubscriptionRenewalLength(const char* module, const char* property, int* seconds);
// Every contract of the module's property takes the buffer as its output
// buffer: 0; 20 without module or property; 97 when one of them is
// delivering (those before it keep the new buffer). With bytes (the
// buffer's size, -1 when unknown) a contract whose output needs more keeps
// its own buffers; a null buffer gives the contracts that used the
// property's buffer their own again (74 when there is no memory for them).
int setContractListBuffers(const char* module, const char* property, void* buffer, int bytes = -1);
// The module's buffer for a property: stored in the first record of the
// name (GetPropertyBuffer) and handed to the property's contracts, new and
// present, whose output it holds. 0 or setContractListBuffers' code; 86 no
// such module; 20 without name; 36 property not registered.
int SetPropertyBuffer(const char* module, const char* property, void* buffer, int bytes);
int RegisterPropertyAlias(const char* module, const char* property, const char* alias);
int RegisterLocalAlias(const char* module, const char* alias);
int RegisterPropertyAccessDeadband(const char* module, const char* property, int access, int deadband);

// Signals sent by the kernel.
void sendPrpSignal(const PropertyListStruct* record, int signal, int contract, int code);
void sendContractSignal(const char* module, const char* device, const char* property, int signal, int code);
// Both signals of a contract (the property's only when it has a record).
void sendSignals(const ContractListEntry* contract, int signal, int code);
// Whether any signal function is registered (signals cost nothing then).
bool signalsWanted();

namespace detail {
// The contract whose handler runs on this thread (set around the call), or
// null. Calls nest when a handler schedules a property: leave puts the
// outer call's contract back.
ContractListEntry* currentHandler();
void enterHandler(ContractListEntry* contract);
void leaveHandler(ContractListEntry* outer);
// A call of a contract under way on this thread, from the start of its
// execution to its result. A handler that schedules properties runs the
// scheduler and the delivery on its own thread, inside its call: they must
// leave the contracts whose calls are open further up alone.
class OpenCall {
public:
    explicit OpenCall(const ContractListEntry* contract);
    ~OpenCall();
    OpenCall(const OpenCall&) = delete;
    OpenCall& operator=(const OpenCall&) = delete;
    // Whether a call of the contract is under way on this thread.
    static bool isOpen(const ContractListEntry* contract);

private:
    const ContractListEntry* contract_;
    const OpenCall* outer_;
};
void resetCallContext();
// A contract's consumers with their clients, copied; each copied consumer
// points to its client's copy and to the next copy.
struct CallerSnapshot {
    const ContractListEntry* contract = nullptr;
    std::vector<ClnTblEntry> clients;
    std::vector<ContractConsumer> consumers;
};
// Copies the contract's consumers under the client table's mutex.
void snapshotCallers(const ContractListEntry* contract, CallerSnapshot& snapshot);
// While it lives, servedConsumers of the snapshot's contract answers from
// the snapshot on this thread.
class ServingFromSnapshot {
public:
    explicit ServingFromSnapshot(const CallerSnapshot* snapshot);
    ~ServingFromSnapshot();
    ServingFromSnapshot(const ServingFromSnapshot&) = delete;
    ServingFromSnapshot& operator=(const ServingFromSnapshot&) = delete;

private:
    const CallerSnapshot* outer_;
};
void installCallContextHooks();
} // namespace detail

} // namespace kosp::server
