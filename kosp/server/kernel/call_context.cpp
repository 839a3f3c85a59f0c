/*
 * Answers a handler's questions about the call it serves, and keeps the signal functions and
 * property settings around such calls. The code that runs a handler marks its contract with
 * enterHandler and restores the previous one with leaveHandler; in between, the queries find the
 * contract through thread-local state, so handlers on different threads do not see each other's.
 * Callers come from the contract's live list, or from a copy while a ServingFromSnapshot is in
 * force. Settings go to the registered records of a property name, and an output buffer also to
 * contracts that already exist.
 */
#include "kosp/server/kernel/call_context.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/kernel/kernel_detail.h"

namespace kosp::server {

namespace {

thread_local ContractListEntry* tCurrentContract = nullptr;
// The innermost call under way on this thread.
thread_local const detail::OpenCall* tOpenCall = nullptr;
// The callers of the contract this thread runs on its own, as they were
// when the thread started.
thread_local const detail::CallerSnapshot* tServedCallers = nullptr;

// The contract signal function, its mask and its reference are shared by all threads; a property's
// own signal function sits in its records instead.
std::atomic<ContractSignalFunction> gConSigfcn{nullptr};
std::atomic<int> gConSigMask{0};
std::atomic<void*> gConSigRef{nullptr};
// Property signal functions registered so far (signals cost nothing without).
std::atomic<int> gPropertySignals{0};

bool sameName(const char* a, const char* b) { return strnicmp(a, b, kNameSize) == 0; }

// Calls f on every record of the property's name in the module; the number
// of records.
template <typename F>
int forEachRecord(ExportListEntry* e, const char* property, F f)
{
    // Null is accepted here so that callers can pass on the result of a failed module lookup; they
    // see 0 records and return their own error code.
    if (e == nullptr || property == nullptr) return 0;
    int n = 0;
    const int bucket = propertyBucket(property);
    // Newest first in the bucket: the first registered record comes last.
    PropertyListStruct* records[64];
    // A bucket can hold other names too, so each record's name is compared.
    for (PropertyListStruct* p = e->properties[bucket]; p != nullptr; p = p->next)
        if (sameName(p->name, property) && n < 64) records[n++] = p;
    // The second argument is true just for the first registered record: with three records i runs
    // 2, 1, 0 and only i = 2 passes true.
    for (int i = n - 1; i >= 0; --i) f(records[i], i == n - 1);
    return n;
}

// Gives the current contract only if it belongs to the module asked about. A handler that asks
// about another module gets null, and the callers of this function then fall back to their
// defaults.
ContractListEntry* servedContract(const char* module)
{
    ContractListEntry* c = tCurrentContract;
    if (c == nullptr || c->module == nullptr || c->state == CS_AVAILABLE) return nullptr;
    return getExportListItem(module) == c->module ? c : nullptr;
}

// The record reported when no remote caller is known. The zeroed address has no IPv4 family, so
// GetCallerInfo turns it into address 0.
void defaultCaller(CallerInfoEntry& r)
{
    std::memset(&r, 0, sizeof r);
    r.mode = 1;
    r.startTime = static_cast<int32_t>(std::time(nullptr));
    r.renewal = 1;
    std::strncpy(r.userName, "LOCAL", sizeof r.userName);
    r.contracts = 1;
}

template <typename F>
void forEachContractOf(ExportListEntry* e, F f)
{
    if (ContractList == nullptr) return;
    // The count is read once, so a contract added behind it during the loop is not visited. Slots
    // below it can be null or free, hence the checks.
    const int n = ncontracts.load();
    for (int i = 0; i < n; ++i) {
        ContractListEntry* c = ContractList[i];
        if (c != nullptr && c->state != CS_AVAILABLE && c->module == e) f(c);
    }
}

} // namespace

namespace detail {
ContractListEntry* currentHandler() { return tCurrentContract; }
// The previous contract is not kept here: whoever calls this must first take currentHandler() and
// later hand it to leaveHandler, or a nested call would leave the outer handler with the wrong
// contract.
void enterHandler(ContractListEntry* contract) { tCurrentContract = contract; }
void leaveHandler(ContractListEntry* outer) { tCurrentContract = outer; }
// Open calls form a chain through objects on the stack, so they must end in reverse order on the
// thread that made them. If A's handler schedules B, the chain is B, then A, and isOpen is true
// for both until B's object goes.
OpenCall::OpenCall(const ContractListEntry* contract) : contract_(contract), outer_(tOpenCall) { tOpenCall = this; }
OpenCall::~OpenCall() { tOpenCall = outer_; }
bool OpenCall::isOpen(const ContractListEntry* contract)
{
    for (const OpenCall* call = tOpenCall; call != nullptr; call = call->outer_)
        if (call->contract_ == contract) return true;
    return false;
}
void installCallContextHooks()
{
    hooks::contractId.install([](const char* module) {
        const ContractListEntry* c = servedContract(module);
        // A result of -1 tells the hook's user that this thread serves no contract of that module.
        return c != nullptr ? static_cast<int>(c->id) : -1;
    });
}
void snapshotCallers(const ContractListEntry* contract, CallerSnapshot& snapshot)
{
    snapshot.contract = contract;
    snapshot.clients.clear();
    snapshot.consumers.clear();
    // The lists are cleared before this point, so when the mutex is not obtained the snapshot
    // names the contract but has no callers, and GetCallerInformation reports the local default.
    if (WaitForMutex(hClientTableMutex, -1) != 0) return;
    size_t n = 0;
    for (const ContractConsumer* k = contract->consumers; k != nullptr; k = k->next) ++n;
    // Reserved whole: the copies point to each other.
    snapshot.clients.reserve(n);
    snapshot.consumers.reserve(n);
    for (const ContractConsumer* k = contract->consumers; k != nullptr; k = k->next) {
        ContractConsumer copy = *k;
        // Both pointers still lead into the live list, which may change once the mutex is
        // released; they are cleared and set again only to copies.
        copy.client = nullptr;
        copy.next = nullptr;
        if (k->client != nullptr) {
            snapshot.clients.push_back(*k->client);
            copy.client = &snapshot.clients.back();
        }
        // Links the previous copy to the slot that the next push_back fills. The address holds
        // because the space was reserved, and the last copy keeps its null: three consumers give 0
        // to 1, 1 to 2, 2 to null.
        if (!snapshot.consumers.empty()) snapshot.consumers.back().next = &snapshot.consumers.back() + 1;
        snapshot.consumers.push_back(copy);
    }
    ReleaseSystemMutex(hClientTableMutex);
}

// Keeps the pointer and not a copy, so the snapshot must outlive this object. The previous pointer
// is restored at the end, which lets such scopes nest.
ServingFromSnapshot::ServingFromSnapshot(const CallerSnapshot* snapshot) : outer_(tServedCallers)
{
    tServedCallers = snapshot;
}

ServingFromSnapshot::~ServingFromSnapshot() { tServedCallers = outer_; }

void resetCallContext()
{
    // Clears the process-wide state only. Functions stored in property records stay, but
    // sendSignals passes nothing on while signalsWanted is false.
    gConSigfcn = nullptr;
    gConSigMask = 0;
    gConSigRef = nullptr;
    gPropertySignals = 0;
}
} // namespace detail

const ContractConsumer* servedConsumers(const ContractListEntry* contract)
{
    const detail::CallerSnapshot* s = tServedCallers;
    // A snapshot stands for its own contract alone; a nested call of another contract on this
    // thread reads that contract's live list.
    if (s == nullptr || s->contract != contract) return contract->consumers;
    // The data pointer of an empty vector need not be null, and callers walk the list until null.
    return s->consumers.empty() ? nullptr : s->consumers.data();
}

// On entry count is the room in records, on success the number filled, which is at least 1. With
// room for 10, three callers give 3, and no caller gives 1, the local default.
int GetCallerInformation(const char* module, CallerInfoEntry* records, int* count)
{
    if (records == nullptr || count == nullptr || *count < 1) return cc::buffer_too_small;
    int n = 0;
    if (ContractListEntry* c = servedContract(module)) {
        for (const ContractConsumer* k = servedConsumers(c); k != nullptr && n < *count; k = k->next) {
            if (k->client == nullptr) break;
            CallerInfoEntry& r = records[n++];
            std::memset(&r, 0, sizeof r);
            r.mode = static_cast<int16_t>(k->mode);
            r.interval = k->interval;
            r.startTime = static_cast<int32_t>(k->startTime);
            r.renewal = static_cast<int16_t>(k->renewal);
            std::memcpy(r.userName, k->client->peer.name, sizeof r.userName);
            r.address = k->client->peer.address;
            r.contracts = static_cast<int16_t>(k->client->contracts);
            r.protocol = k->client->protocol;
            r.transport = static_cast<int16_t>(k->client->peer.transport);
        }
    }
    // Reached with 0 both outside a handler of this module and for a contract without callers.
    if (n == 0) {
        defaultCaller(records[0]);
        n = 1;
    }
    *count = n;
    return 0;
}

int GetCallerInfo(const char* module, char* users, void*, uint32_t* addresses, int16_t* levels, int* count)
{
    if (count == nullptr || *count < 1) return cc::buffer_too_small;
    // The room is capped at the size of the local array: a count of 25 still yields at most 10
    // callers.
    int n = *count > kMaxCallerInfo ? kMaxCallerInfo : *count;
    // Each handler thread gathers into its own copy of the records.
    thread_local CallerInfoEntry records[kMaxCallerInfo];
    const int rc = GetCallerInformation(module, records, &n);
    if (rc != 0) return rc;
    for (int i = 0; i < n; ++i) {
        const CallerInfoEntry& r = records[i];
        // Names are 16 bytes apart and have no terminator when they fill their field.
        if (users != nullptr) std::memcpy(users + 16 * i, r.userName, 16);
        if (addresses != nullptr) {
            // Callers without an IPv4 address are given as 0; the others stay in network byte
            // order.
            addresses[i] = 0;
            if (r.address.ss_family == AF_INET)
                addresses[i] = reinterpret_cast<const sockaddr_in*>(&r.address)->sin_addr.s_addr;
        }
        if (levels != nullptr) levels[i] = r.protocol;
    }
    *count = n;
    return 0;
}

const char* GetCaller(const char* module)
{
    // The result points here, so the next GetCaller on the same thread overwrites it. The 17th
    // byte ends a name that fills all 16.
    thread_local char name[17];
    CallerInfoEntry r;
    int n = 1;
    if (GetCallerInformation(module, &r, &n) != 0) return nullptr;
    std::memcpy(name, r.userName, 16);
    name[16] = 0;
    return name;
}

void** GetContractDataReference(ExportListEntry* module)
{
    if (module == nullptr || !module->inEqmFunction.load()) return nullptr;
    ContractListEntry* c = tCurrentContract;
    if (c == nullptr || c->state == CS_AVAILABLE || c->module != module) return nullptr;
    // The address of the contract's own field is returned, so what a handler stores there stays
    // with the contract for its later calls.
    return &c->dataReference;
}

void** GetContractDataReferenceByEqmName(const char* module)
{
    return GetContractDataReference(getExportListItem(module));
}

int SetEqmCompletion(const char* module, const char* text)
{
    ExportListEntry* e = findModuleOrOnly(module);
    if (e == nullptr) return cc::nonexistent_element;
    // Zeroing first and copying one byte less than the size keeps the text terminated. With null
    // text the area stays empty, and delivery falls back to the text of the completion code.
    std::memset(e->callArea, 0, sizeof e->callArea);
    if (text != nullptr) std::strncpy(e->callArea, text, sizeof e->callArea - 1);
    return 0;
}

int SetRPCCompletion(const char* text)
{
    std::printf("SetRPCCompletion has been deprecated: Please use SetEqmCompletion!\n");
    return SetEqmCompletion("INTEQM", text);
}

int GetNumContracts(const char* module)
{
    // The total leaves out expired contracts still in the table; for a named module only active
    // ones count.
    if (module == nullptr) return ncontracts.load() - nExpiredContracts.load();
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return 0;
    int n = 0;
    forEachContractOf(e, [&](ContractListEntry* c) { n += c->state == CS_ACTIVE; });
    return n;
}

int GetNumConsumers(const char* module)
{
    if (module == nullptr) return nconsumers.load();
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return 0;
    int n = 0;
    // Takes the largest consumer count of a single contract, not the sum, which would count a
    // client once for each contract it reads: 2, 5 and 1 consumers give 5.
    forEachContractOf(e, [&](ContractListEntry* c) { n = c->nconsumers > n ? c->nconsumers : n; });
    return n;
}

int GetNumCallers(const char* module) { return GetNumConsumers(module); }

int RegisterPropertySignalFunction(const char* module, const char* property, PropertySignalFunction function,
                                   int mask, void* reference)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || !e->hasEqmFunction) return cc::parameter_error;
    const int n = forEachRecord(e, property, [&](PropertyListStruct* p, bool) {
        // A mask of 0 removes the function from the records.
        p->signalFunction = mask != 0 ? function : nullptr;
        p->signalMask = mask;
        p->signalReference = reference;
    });
    if (n == 0) return cc::illegal_property;
    // The flag is not lowered when a function is removed, since other records may still have one;
    // sendPrpSignal checks each record anyway.
    if (function != nullptr && mask != 0) gPropertySignals.store(1);
    return 0;
}

int SetContractSignalFunction(ContractSignalFunction function, int mask, void* reference)
{
    // The function is stored last, so that a sender that sees the first one registered also finds
    // its mask and reference.
    gConSigMask.store(mask);
    gConSigRef.store(reference);
    gConSigfcn.store(function);
    return 0;
}

bool signalsWanted() { return gConSigfcn.load() != nullptr || gPropertySignals.load() != 0; }

void sendPrpSignal(const PropertyListStruct* record, int signal, int contract, int code)
{
    // One common bit is enough: SIG_CALLED_ASYNC is 96, that is 32 + 64, so it passes a mask of 32
    // or of 64 but not one of 16.
    if (record == nullptr || record->signalFunction == nullptr || !(record->signalMask & signal)) return;
    record->signalFunction(signal, contract, record->id, code, record->signalReference);
}

void sendContractSignal(const char* module, const char* device, const char* property, int signal, int code)
{
    // Loaded once, so the function tested for null is the one called even if another thread
    // replaces it.
    ContractSignalFunction f = gConSigfcn.load();
    if (f == nullptr || !(gConSigMask.load() & signal)) return;
    f(module, device, property, code, signal, gConSigRef.load());
}

void sendSignals(const ContractListEntry* c, int signal, int code)
{
    if (c == nullptr || !signalsWanted()) return;
    sendContractSignal(c->c.eqm, c->c.device, c->c.property, signal, code);
    sendPrpSignal(c->record, signal, c->index, code);
}

int SetCallPropertyInSeparateThread(const char* module, const char* property, int value)
{
    const int n = forEachRecord(getExportListItem(module), property, [&](PropertyListStruct* p, bool) {
        p->separateThread = static_cast<uint16_t>(value);
        if (value == 32770) p->access |= ACC_INDEPENDENT;
    });
    if (n == 0) return cc::illegal_property;
    // A value of 0 leaves the general setting alone, as other properties may still need it.
    if (value != 0) SetUseMultiThreadedEquipmentFunctions(1);
    return 0;
}

int IsPropertyCalledInSeparateThread(const ContractListEntry* contract)
{
    if (contract == nullptr) return 0;
    // The module entry: the call may have named the module by its alias.
    const char* module = contract->module != nullptr ? contract->module->localName : contract->c.eqm;
    const PropertyListStruct* p = GetPropertyListStruct(module, contract->c.property, contract->c.device);
    // A registered record decides even when its value is 0; the tables below are for names without
    // one.
    if (p != nullptr) return p->separateThread;
    // The stock and meta-property rows say so for calls they answer.
    if (const stock::StockPropertyRow* row = stock::findStockProperty(contract->c.property)) return row->separateThread;
    if (contract->module == nullptr) return 0;
    const int meta = stock::IsMetaProperty(contract->c.property, nullptr, nullptr, 0);
    // The result is a row number counted from 1, so 3 means StockModifier[2], and 0 means no meta
    // property.
    return meta > 0 ? stock::StockModifier[meta - 1].separateThread : 0;
}

int SetPropertySubscriptionRenewalLength(const char* module, const char* property, int seconds)
{
    if (module == nullptr || property == nullptr) return cc::parameter_error;
    if (seconds < 20) return cc::out_of_range;
    const int n = forEachRecord(getExportListItem(module), property,
                                [&](PropertyListStruct* p, bool) { p->renewalLength = seconds; });
    if (n == 0) return 54;
    feclog("renewal length for contracts to %.6s %.64s set to %d", module, property, seconds);
    return 0;
}

int GetPropertySubscriptionRenewalLength(const char* module, const char* property, int* seconds)
{
    if (module == nullptr || property == nullptr || seconds == nullptr) return cc::parameter_error;
    // One record is enough to read, because the setter writes the same length to all records of
    // the name.
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    if (p == nullptr) return 54;
    *seconds = p->renewalLength;
    return 0;
}

int setContractListBuffers(const char* module, const char* property, void* buffer, int bytes)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || property == nullptr) return cc::parameter_error;
    int code = 0;
    forEachContractOf(e, [&](ContractListEntry* c) {
        // After the first failure the remaining contracts are skipped, as the loop itself cannot
        // be ended from here.
        if (code != 0 || !sameName(c->c.property, property)) return;
        const int64_t room = detail::contractOutputRoom(c);
        // A buffer too small for the contract's output is not written past;
        // a contract that used another one gets its own again.
        const bool fits = buffer != nullptr && (bytes < 0 || room <= bytes);
        // With 1000 bytes, a contract that needs 800 takes the buffer. One that needs 1200 is left
        // alone here if it has its own buffers, and otherwise goes on to get them back.
        if (!fits && !c->externalBuffer) return;
        // Blocks still to be sent are read from the data buffer at the consumer's offset, so
        // exchanging it now would mix two results.
        if (c->deliveriesInProgress > 0) {
            code = cc::operation_busy;
            return;
        }
        detail::freeOutputBuffers(c);
        c->externalBuffer = fits ? 1 : 0;
        if (fits) {
            // Both pointers name the caller's memory, which must therefore stay valid as long as
            // contracts use it.
            c->dataBuffer = c->workBuffer = static_cast<char*>(buffer);
        } else if (room > 0 && !detail::allocateOutputBuffers(c, room)) {
            code = cc::out_of_server_memory;
        }
    });
    return code;
}

int SetPropertyBuffer(const char* module, const char* property, void* buffer, int bytes)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (property == nullptr || property[0] == 0) return cc::parameter_error;
    PropertyListStruct* p = firstPropertyRecord(e, property);
    if (p == nullptr) return cc::illegal_property;
    // Stored before the contracts are visited, so the record keeps the new buffer even if one of
    // them is busy.
    p->propertyBuffer = buffer;
    p->propertyBufferSize = buffer != nullptr && bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    // A negative size must not reach the callee, where it means unknown and lets every contract
    // take the buffer: -1 becomes 0, which fits only contracts that need no room.
    return setContractListBuffers(module, property, buffer, std::max(bytes, 0));
}

int RegisterPropertyAlias(const char* module, const char* property, const char* alias)
{
    if (alias == nullptr || alias[0] == 0) return cc::parameter_error;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || GetPropertyListStruct(module, property, nullptr) == nullptr) return cc::nonexistent_property;
    // The table comes first, so an alias it refuses leaves the records unchanged.
    const int rc = addAliasToTable(property, alias);
    if (rc != 0) return rc;
    forEachRecord(e, property, [&](PropertyListStruct* p, bool) {
        fillField(p->alias, kNameSize, alias);
    });
    return 0;
}

int RegisterLocalAlias(const char* module, const char* alias)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    std::memset(e->localAlias, 0, sizeof e->localAlias);
    if (alias != nullptr) std::strncpy(e->localAlias, alias, 6);
    feclog("Register local alias %.6s for %.6s", e->localAlias, e->localName);
    return 0;
}

int RegisterPropertyAccessDeadband(const char* module, const char* property, int access, int deadband)
{
    if (deadband < 0) deadband = 0;
    // The records hold 16 signed bits: 40000 is stored as 32767, and -5 as 0.
    if (deadband > 32767) deadband = 32767;
    ExportListEntry* e = getExportListItem(module);
    const int n = forEachRecord(e, property, [&](PropertyListStruct* p, bool) {
        p->accessDeadband = static_cast<int16_t>(deadband);
    });
    // This also catches an unknown module, for which no record is visited, before e is
    // dereferenced below.
    if (n == 0) return cc::nonexistent_property;
    const int rc = addPrpDbaItem(e->localName, property, access, deadband);
    // A parameter error from the table counts as success, since the records already hold the
    // deadband; other codes are passed on.
    return rc == cc::parameter_error ? 0 : rc;
}

} // namespace kosp::server
