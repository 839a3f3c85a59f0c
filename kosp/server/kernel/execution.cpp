#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <type_traits>

#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/runtime/value_utils.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/kernel/marshalling.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/kernel/record_forms.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/redirection.h"

namespace kosp::server {

std::atomic<int> gFwdWildcardDeviceCalls{0};
std::atomic<int> gFwdWildcardPropertyCalls{0};

namespace {
std::atomic<int> gEqmFcnContractTableId{-1};

// The contract at a table index, or null outside the table or for a free
// slot.
const ContractListEntry* contractAt(int index)
{
    if (ContractList == nullptr || index < 0 || index >= ncontracts.load()) return nullptr;
    const ContractListEntry* c = ContractList[index];
    return c != nullptr && c->state != CS_AVAILABLE ? c : nullptr;
}

} // namespace

int isIndependentWriteProperty(const ExportListEntry* e, const char* property)
{
    if (e == nullptr || property == nullptr) return 0;
    const int bucket = propertyBucket(property);
    for (const PropertyListStruct* p = e->properties[bucket]; p != nullptr; p = p->next)
        if (!p->removed && strnicmp(p->name, property, kNameSize) == 0)
            return (p->access & ACC_WRITE) && (p->access & ACC_INDEPENDENT) ? 1 : 0;
    return 0;
}

void zeroEqmStatus(ContractListEntry* contract)
{
    if (contract == nullptr) return;
    std::memset(contract->redirection, 0, sizeof contract->redirection);
    if (contract->module != nullptr) std::memset(contract->module->callArea, 0, sizeof contract->module->callArea);
}

namespace detail {
void resetExecution()
{
    gEqmFcnContractTableId = -1;
    gFwdWildcardDeviceCalls = 0;
    gFwdWildcardPropertyCalls = 0;
}
} // namespace detail

void SetForwardWildcardCalls(int kind, int value)
{
    if (kind == 1) gFwdWildcardPropertyCalls.store(value);
    else if (kind == 2) gFwdWildcardDeviceCalls.store(value);
}

int fwdWildCardCall(int kind, int format)
{
    if (!isSimpleFormat(format) && format != FMT_USTRING) return 0;
    if (kind == 1) return gFwdWildcardPropertyCalls.load();
    if (kind == 2) return gFwdWildcardDeviceCalls.load();
    return 0;
}

int isRegisteredMetaProperty(ExportListEntry* module, const char* moduleName, const char* property, const char* device)
{
    if (gRejectOverloadedMetaProperties.load() || property == nullptr) return 0;
    if (module == nullptr) module = getExportListItem(moduleName);
    if (module == nullptr) return 0;
    bool registered = GetPropertyId(module->localName, property) >= 0;
    if (!registered) {
        std::vector<std::string> names;
        queryFunctionPropertyNames(module, device, property, true, names);
        for (const std::string& n : names)
            if (strnicmp(n.c_str(), property, kNameSize) == 0) registered = true;
    }
    if (!registered) return 0;
    // "P.HIST" of a property with a local history is the history's to answer.
    if (std::strstr(property, ".HIST") != nullptr) {
        char base[kNameSize + 1] = {};
        std::strncpy(base, property, kNameSize);
        if (char* dot = std::strrchr(base, '.')) *dot = 0;
        if (hooks::historyKeepsHistReads(base)) return 0;
    }
    return 1;
}

int isLateResponding(const ContractListEntry* c)
{
    if (c == nullptr || c->state != CS_ACTIVE || c->callStart.tv_sec == 0) return 0;
    timeval now;
    gettimeofday(&now, nullptr);
    return detail::elapsedMs(c->callStart, now) >= c->interval - gSystemTick ? 1 : 0;
}

int validateReturnCode(int code)
{
    switch (code) {
    case 52:
    case 94:
    case 119:
    case 140:
    case 146:
    case 179:
    case 180:
    case 185: return cc::not_applicable;
    default: return code;
    }
}

namespace {

// What resolving a call found: the module, the record of the name itself,
// and for a meta-property the record of the property it describes (its
// signal and call count, never handed out: the caller would take the
// property's buffer, format and marks for the meta-property's own).
struct Resolution {
    ExportListEntry* module = nullptr;
    PropertyListStruct* record = nullptr;
    PropertyListStruct* baseRecord = nullptr;
    char base[kNameSize + 1] = {};   // the property's name, or a meta-property's base name
    char suffix[16] = {};            // a meta-property's suffix, without its '.'
    bool meta = false;
};

// A meta-property's suffix and base name split off, and an alias as base
// name resolved to its registered name (the suffix kept).
void splitMetaProperty(char* property, Resolution& r)
{
    char name[kNameSize + 1] = {};
    std::memcpy(name, property, kNameSize);
    std::memcpy(r.base, name, kNameSize);
    char base[stock::kMetaNameSize] = {};
    if (stock::IsMetaProperty(name, base, nullptr, 0) == 0) return;
    r.meta = true;
    // All that follows the base name: a gate's mask and a ring's kind stay.
    const size_t baseLength = strnlen(base, kNameSize);
    std::snprintf(r.suffix, sizeof r.suffix, "%.15s", name + std::min(baseLength + 1, std::strlen(name)));
    std::memset(r.base, 0, sizeof r.base);
    std::memcpy(r.base, base, baseLength);
    char alias[49] = {};
    std::snprintf(alias, sizeof alias, "%.48s", base);
    const char* registered = resolveAliasFromTable(alias);
    if (registered == nullptr) return;
    std::memset(r.base, 0, sizeof r.base);
    std::strncpy(r.base, registered, kNameSize);
    char full[kNameSize + 1];
    std::snprintf(full, sizeof full, "%.48s.%.15s", registered, r.suffix);
    std::memset(property, 0, kNameSize);
    std::memcpy(property, full, strnlen(full, kNameSize));
}

// A meta-property of a redirected property is redirected with it: its
// suffix joins the target's property name.
void redirectSuffix(ExportListEntry* module, const char* suffix)
{
    char* target = module->callArea + 128;
    const size_t n = strnlen(target, kNameSize);
    if (n < kNameSize) std::snprintf(target + n, kNameSize - n, ".%.8s", suffix);
}

int askNameStub(ExportListEntry* module, const char* property, const char* base, const char* device)
{
    RedirectionNameStub stub = lookupRedirectionNameStub();
    if (stub == nullptr) return 0;
    int code = stub(module->localName, property, device);
    if (code != cc::server_redirection && strnicmp(property, base, kNameSize) != 0)
        code = stub(module->localName, base, device);
    return code < 0 ? 104 : code;
}

bool isRedirectionOrTag(int code) { return code == cc::server_redirection || code == 157 || code == 167; }

// A name the module registers itself is its own property, whatever suffix
// it carries: no meta-property.
void ownProperty(const char* property, Resolution& r)
{
    r.meta = false;
    r.suffix[0] = 0;
    std::memset(r.base, 0, sizeof r.base);
    std::memcpy(r.base, property, kNameSize);
}

// A module that describes its properties through a query function: the
// function's records and the redirections decide; any other name is the
// module's to answer. -1 goes on to the checks, else the result.
int resolveQueried(ExportListEntry* module, const char* property, const char* device, int access,
                   const ClnTblEntry* client, Resolution& r)
{
    // A device pattern is split into calls of the single devices.
    if (std::strchr(device, '*') != nullptr) return -1;
    PropertyListStruct* record = nullptr;
    const int code = lookupPropertyName(module, property, device, &record);
    if (code == cc::server_redirection) {
        r.record = record;
        return code;
    }
    if (code == 0 && record != nullptr) {
        r.record = record;
        ownProperty(property, r);
        if ((record->access & ACC_NETWORK) && !(access & 0x200)) return cc::network_access_required;
        if ((client == nullptr || client->peer.transport != TK_SHM) && (record->access & ACC_CONNECT) &&
            !(access & 0x2000))
            return cc::tcp_access_required;
    } else if (r.meta) {
        PropertyListStruct* base = nullptr;
        const int viaBase = lookupPropertyName(module, r.base, device, &base);
        if (viaBase == cc::server_redirection) {
            redirectSuffix(module, r.suffix);
            return viaBase;
        }
        if (viaBase == 0) r.baseRecord = base;
    }
    const int stub = askNameStub(module, property, r.base, device);
    return stub != 0 ? stub : -1;
}

// A module whose properties are registered: the name is brought to its
// registered spelling; a meta-property of a registered (or redirected)
// property, a stock property and a property pattern go on as well. -1 goes
// on to the checks, else the result.
int resolveRegistered(ExportListEntry* module, char* property, const char* device, Resolution& r)
{
    PropertyListStruct* record = nullptr;
    const int code = lookupPropertyName(module, property, device, &record);
    if (code == 0) {
        if (record != nullptr) {
            std::memset(property, 0, kNameSize);
            std::memcpy(property, record->name, kNameSize);
            r.record = record;
            ownProperty(property, r);
        }
        return -1;
    }
    if (isRedirectionOrTag(code)) {
        r.record = record;
        return code;
    }
    PropertyListStruct* base = nullptr;
    const int viaBase = strnicmp(property, r.base, kNameSize) != 0 ? lookupPropertyName(module, r.base, device, &base)
                                                                   : code;
    if (viaBase == 0) {
        r.baseRecord = base;
        return -1;
    }
    if (viaBase == cc::server_redirection) {
        redirectSuffix(module, r.suffix);
        return viaBase;
    }
    // Registration refuses names with '*': no registered pattern to match.
    // A stock property and a property pattern are the stock services'.
    if (stock::IsStockProperty(r.base)) return -1;
    // A removed property, and a name that cannot be looked up, say so.
    return viaBase == cc::not_registered || viaBase == cc::parameter_error ? viaBase : cc::illegal_property;
}

// The checks of a resolved call. 0, a refusal, or -72 for a write to a
// pattern, which ends the resolution at once.
int checkCall(ExportListEntry* module, const char* property, char* device, ClnTblEntry* client, int access,
              Resolution& r, char* message)
{
    const bool write = (access & ACC_WRITE) != 0;
    if (write && (std::strchr(device, '*') != nullptr || std::strchr(r.base, '*') != nullptr))
        return -cc::not_allowed;
    // A property registered for reading only (no record of its name takes
    // writes): a write is refused here rather than handed to a handler that
    // would ignore its input and answer as if it had written.
    if (write && r.record != nullptr && !(r.record->access & ACC_WRITE) &&
        GetPropertyListStructEx(module->localName, property, device, 2) == nullptr)
        return cc::illegal_read_write;
    // Exclusive properties (1: read with XREAD, 2: XREAD alone) serve the
    // holder of the module's access lock only; mark 2 checks readers too.
    PropertyListStruct* owner = r.record != nullptr ? r.record : r.baseRecord;
    const int exclusive = owner != nullptr ? owner->xread : 0;
    if (client != nullptr && std::strncmp(property, "MESSAGE", 8) != 0 && (write || (exclusive & 2))) {
        char refusal[kStatusLength] = {};
        const int code = hooks::checkCredentials(client, module, owner, r.base, device, exclusive != 2, refusal);
        if (code != 0) {
            if (message != nullptr) std::memcpy(message, refusal, kStatusLength);
            return code;
        }
    } else if (exclusive != 0 && !hooks::isMemberLockSet(module, client)) {
        return 165; // access locked
    }
    if (r.record != nullptr && r.record->accessDeadband > 0) {
        if (const int code = isPastDeadband(module->localName, property, access, client); code != 0) return code;
    }
    if (device[0] != '#') {
        const int n = GetDeviceNumber(module->localName, device);
        if (n >= 0 && n < module->numDevices && module->devices != nullptr && module->devices[n].name[0] != 0) {
            std::memset(device, 0, kNameSize);
            std::memcpy(device, module->devices[n].name, kNameSize);
        }
    }
    return 0;
}

// The module of a call: by its name, else by its local alias.
ExportListEntry* callModule(const char* eqm)
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (detail::sameModule(e->localName, eqm)) return e;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (e->localAlias[0] != 0 && detail::sameModule(e->localAlias, eqm)) return e;
    return nullptr;
}

// The kind of a meta-property's suffix as the suffix table spells it
// ("BIT" of "BIT.3").
bool gatedSuffix(const char* suffix)
{
    char kind[16] = {};
    std::snprintf(kind, sizeof kind, "%s", suffix);
    if (char* dot = std::strchr(kind, '.')) *dot = 0;
    return kind[0] != 0 && stock::usesGateFunction(kind) != 0;
}

} // namespace

namespace {
int resolveProperty(const char* eqm, char* property, char* device, ClnTblEntry* client, int access,
                    ExportListEntry** moduleOut, PropertyListStruct** recordOut, char* message);
} // namespace

// The names are a contract's 64-byte fields, unterminated when a name fills
// one: they are resolved as terminated copies, and what the resolution
// writes (a registered name for an alias) goes back into the fields.
int IsIllegalProperty(const char* eqm, char* property, char* device, ClnTblEntry* client, int access,
                      ExportListEntry** moduleOut, PropertyListStruct** recordOut, char* message)
{
    char name[kNameSize + 1] = {};
    char deviceName[kNameSize + 1] = {};
    std::memcpy(name, property, kNameSize);
    std::memcpy(deviceName, device, kNameSize);
    const int code = resolveProperty(eqm, name, deviceName, client, access, moduleOut, recordOut, message);
    std::memcpy(property, name, kNameSize);
    std::memcpy(device, deviceName, kNameSize);
    return code;
}

namespace {
int resolveProperty(const char* eqm, char* property, char* device, ClnTblEntry* client, int access,
                    ExportListEntry** moduleOut, PropertyListStruct** recordOut, char* message)
{
    if (message != nullptr) message[0] = 0;
    if (moduleOut != nullptr) *moduleOut = nullptr;
    if (recordOut != nullptr) *recordOut = nullptr;
    Resolution r;
    splitMetaProperty(property, r);
    r.module = callModule(eqm);
    int code;
    if (r.module == nullptr) {
        // The server's own properties need no module.
        code = stock::IsFecProperty(property) != 0 ? 0 : cc::nonexistent_element;
    } else if (!r.module->thread.initialized.load()) {
        code = cc::not_initialized;
    } else {
        ExportListEntry* module = r.module;
        code = module->queryFunction != nullptr || module->legacyQueryFunction != nullptr
                   ? resolveQueried(module, property, device, access, client, r)
                   : resolveRegistered(module, property, device, r);
        if (code == -1) code = checkCall(module, property, device, client, access, r, message);
        if (code == -cc::not_allowed) return cc::not_allowed;
        if (isRedirectionOrTag(code) && message != nullptr) std::memcpy(message, module->callArea, 192);
        if (moduleOut != nullptr) *moduleOut = module;
    }
    PropertyListStruct* found = r.record != nullptr ? r.record : r.baseRecord;
    if (found != nullptr && recordOut != nullptr) {
        // A globals server's synchronisation pass is served whatever the
        // property asks of its callers.
        if (!r.meta && !gOneTimeSyncPass.load()) {
            if ((found->access & ACC_NETWORK) && !(access & 0x200)) code = cc::network_access_required;
            else if ((found->access & ACC_ASYNC) && (access & 0x400)) code = cc::async_access_required;
            else if ((client == nullptr || client->peer.transport != TK_SHM) && (found->access & ACC_CONNECT) &&
                     !(access & 0x2000))
                code = cc::tcp_access_required;
        }
        *recordOut = r.record;
        if (!r.meta || gatedSuffix(r.suffix)) sendPrpSignal(found, SIG_RESOLVED, -1, code);
        std::atomic_ref<int32_t>(found->calls).fetch_add(1, std::memory_order_relaxed);
    }
    sendContractSignal(eqm, device, property, SIG_RESOLVED, code);
    return code;
}
} // namespace

int callEqm(ContractListEntry* contract, const char* device, const char* property, DTYPE* output, DTYPE* input,
            int access)
{
    if (contract == nullptr) return cc::code_failure;
    ExportListEntry* e = contract->module;
    if (e == nullptr) return cc::nonexistent_element;
    bool tookBusy = false;
    const bool write = (access & ACC_WRITE) != 0;
    if (write && !isIndependentWriteProperty(e, property)) {
        if (e->eqmBusy.load() != 0) return cc::call_not_ready;
        if (WaitForMutex(e->mutexes.hEqmBusyMutex, gSystemTick) != 0) {
            const int misses = e->busyMisses++;
            if (kospDebug.load() >= 3) dbglog("can't get busy mutex (count : %d)", misses + 1);
            return misses > 10 ? cc::operation_busy : cc::call_not_ready;
        }
        e->eqmBusy.store(1);
        tookBusy = true;
        if (kospDebug.load() >= 3) dbglog("got eqm busy mutex");
    }
    if (kospDebug.load() >= 3) {
        // A contract without a thread of its own runs on its caller's.
        const pthread_t thread = contract->thread.load();
        dbglog("%.256s called on thread: %u", getContractKey(nullptr, contract->index),
               static_cast<unsigned>(thread != 0 ? thread : pthread_self()));
    }
    // Taken and released as the setting stood at the call's start.
    const bool protect = GetSystemUseDataProtection() != 0 && e->mutexes.hDataProtectionMutex != nullptr &&
                         WaitForMutex(e->mutexes.hDataProtectionMutex, -1) == 0;
    // Calls nest when a handler schedules a property: the outer call of this
    // thread is under way again when this one returns.
    ContractListEntry* const outer = detail::currentHandler();
    gEqmFcnContractTableId = contract->index;
    e->inEqmFunction.store(1);
    int code;
    PropertyListStruct* record = contract->record;
    PropertyHandler handler = record != nullptr && record->handler != nullptr ? record->handler : e->eqmFunction;
    void* data = record != nullptr && record->handler != nullptr ? record->handlerData
                                                                  : (e->passUserData ? e->userData : nullptr);
    // A wildcard call is split into single calls, unless the module takes
    // such calls itself (forwarded) or asks a meta-property of them.
    const int outFormat = output != nullptr ? output->format : kNullFormat;
    const bool wildDevice = std::strchr(device, '*') != nullptr;
    const bool forward = wildDevice ? fwdWildCardCall(2, outFormat) != 0 || hooks::isMetaProperty(property)
                                    : std::strchr(property, '*') != nullptr && fwdWildCardCall(1, outFormat) != 0;
    if (wildDevice && !forward) {
        code = EqmFcnWithWildcardDevice(e, device, property, output, input, access);
    } else if (!wildDevice && !forward && std::strchr(property, '*') != nullptr) {
        code = EqmFcnWithWildcardProperty(e, device, property, output, input, access);
    } else if (handler == nullptr) {
        code = 139;
    } else {
        if (input != nullptr && input->format == FMT_BOOLEAN) marshallBoolean(input->data, input->elementCount, 0);
        detail::enterHandler(contract);
        code = handler(device, property, output, input, static_cast<short>(access), data);
        detail::leaveHandler(outer);
        if (output != nullptr && output->format == FMT_BOOLEAN) marshallBoolean(output->data, output->elementCount, 1);
        if (input != nullptr && input->format == FMT_BOOLEAN) marshallBoolean(input->data, input->elementCount, 1);
    }
    e->inEqmFunction.store(outer != nullptr && outer->module == e ? 1 : 0);
    // No call is under way once this one returned (but the outer one, unless
    // another thread's began meanwhile).
    int running = contract->index;
    gEqmFcnContractTableId.compare_exchange_strong(running, outer != nullptr ? outer->index : -1);
    sendSignals(contract, (access & (0x10 | 0x20 | 0x400)) ? SIG_CALLED_ASYNC : SIG_CALLED, code);
    if (protect) ReleaseSystemMutex(e->mutexes.hDataProtectionMutex);
    if (write) {
        e->eqmBusy.store(0);
        e->busyMisses.store(0);
        if (tookBusy) {
            ReleaseSystemMutex(e->mutexes.hEqmBusyMutex);
            if (kospDebug.load() >= 3) dbglog("release eqm busy mutex");
        }
    }
    contract->sysStamp = MakeSystemDataStamp();
    if (code == kPendingNeutral) code = 112;
    return validateReturnCode(code);
}

int callStk(ContractListEntry* c, char* output, const char* input, StockHandlerFn handler)
{
    c->stockCall = 1;
    if (!(c->c.access & ACC_WRITE)) {
        c->returnedSize = c->c.sizeOut;
        return handler(c, input, output);
    }
    if (gStockResourceBusy.load() != 0 || WaitForMutex(hStkAccessMutex, -1) != 0) return cc::call_not_ready;
    gStockResourceBusy.store(1);
    c->returnedSize = c->c.sizeOut;
    const int code = handler(c, input, output);
    gStockResourceBusy.store(0);
    ReleaseSystemMutex(hStkAccessMutex);
    return code;
}

void* gateOutputData(void* data, int count, int format, uint32_t mask, int asBoolean)
{
    if (data == nullptr || count < 1) return data;
    auto gate = [&](auto* v) {
        using T = std::remove_pointer_t<decltype(v)>;
        for (int i = 0; i < count; ++i) {
            T x;
            std::memcpy(&x, v + i, sizeof x);
            const auto bits = static_cast<uint32_t>(x);
            x = asBoolean ? static_cast<T>((bits & mask) == mask ? 1 : 0) : static_cast<T>(bits & mask);
            std::memcpy(v + i, &x, sizeof x);
        }
    };
    switch (format) {
    case FMT_INT16:
    case FMT_UINT16: gate(static_cast<uint16_t*>(data)); break;
    case FMT_BYTE: gate(static_cast<uint8_t*>(data)); break;
    case FMT_INT32:
    case FMT_UINT32: gate(static_cast<uint32_t*>(data)); break;
    default: break;
    }
    return data;
}

namespace {
// One run of a contract on a thread of its own: the contract, and the
// callers it serves as they were when the run began.
struct ContractThreadJob {
    ContractListEntry* contract;
    detail::CallerSnapshot callers;
    bool started = false;
    std::chrono::steady_clock::time_point handed = std::chrono::steady_clock::now();
};

// Runs handed to contract threads whose result is not posted yet, when the
// latest was handed over, how long the latest finished run took from
// hand-over to result, and the results posted.
std::atomic<int> gContractRunsOut{0};
std::atomic<std::chrono::steady_clock::rep> gLatestHandOver{0};
std::atomic<int64_t> gLatestRunNs{0};
std::atomic<uint64_t> gContractResultsPosted{0};

// The not-ready flag and the first-call bit belong to the thread that serves
// the contract table, which reads and sets them while a contract thread runs:
// the contract thread leaves them alone, and they are updated when its result
// is collected.
thread_local bool tOnContractThread = false;

void clearNotReady(ContractListEntry* c)
{
    if (!tOnContractThread) c->flags &= ~4;
}

int runContractThreadJob(void* job)
{
    auto* j = static_cast<ContractThreadJob*>(job);
    tOnContractThread = true;
    const detail::ServingFromSnapshot serving(&j->callers);
    return doContract(j->contract, 0);
}

// The thread posts 29 when it starts and its result when it ends; the
// result is the job's end. It wakes the server cycle, which would otherwise
// collect it at its next pass only. A call that was not ready is made again
// by a new thread at a later pass (as after 90): a posted 29 would read as
// a thread that never ends.
void postContractThreadStatus(void* job, int status)
{
    auto* j = static_cast<ContractThreadJob*>(job);
    ContractListEntry* c = j->contract;
    if (!j->started) {
        j->started = true;
        c->lastCode.store(status);
        return;
    }
    gLatestRunNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - j->handed)
                           .count());
    delete j;
    if (status == cc::call_not_ready) {
        c->lastCode.store(cc::server_not_responding);
    } else {
        c->lastCode.store(status);
        gContractResultsPosted.fetch_add(1);
        detail::wakeServerCycle();
    }
    // Counted out last: a cycle waiting for the run sees its result first.
    // The record is left alone from here on.
    c->threadRuns.fetch_sub(1);
    gContractRunsOut.fetch_sub(1);
}

// The static rule of stock answers: a value that never changes is sent
// once to a subscriber, with 170 and its data.
int staticStockCode(const ContractListEntry* c, const char* name, int code)
{
    const ContractConsumer* first = servedConsumers(c);
    if (code != 0 || first == nullptr || (first->mode & XF_BASE_MASK) == XF_SINGLE) return code;
    return stock::IsStaticProperty(name) ? 16554 : code;
}

// Zeroes the working buffer before a stock call, unless a call runs.
void clearForStockCall(ContractListEntry* c)
{
    if (c->busy.load() == 0 && c->workBuffer != nullptr && c->outputSize > 0 && !c->externalBuffer)
        detail::clearWorkBuffer(c);
}

int stockCall(ContractListEntry* c, StockHandlerFn handler)
{
    c->workBufferZero = 0;
    c->busy.store(1);
    const int code = callStk(c, c->workBuffer, c->inputBuffer, handler);
    c->busy.store(0);
    return code;
}

// Gate of a meta-property answered by the module under the base name:
// bits or masks of integer outputs, or the channel elements of the devices
// that pass the device mask. Returns the elements kept.
int applyGate(ContractListEntry* c, const char* device, int kind, uint32_t mask, int count, int format)
{
    if (kind == stock::kGateBits || kind == stock::kGateMasked) {
        gateOutputData(c->workBuffer, count, format, mask, kind == stock::kGateBits);
        return count;
    }
    ExportListEntry* e = c->module;
    const int size = GetFormatSize(format);
    const int first = GetDeviceNumber(e->localName, device);
    if (kind != stock::kGateChannels || size <= 0 || first < 0 || e->devices == nullptr ||
        GetFormatHeaderSize(format) > 0)
        return count;
    int kept = 0;
    const int walk = std::min(e->numDevices - first, count);
    for (int i = 0; i < walk; ++i) {
        const DeviceListEntry& d = e->devices[first + i];
        if (d.reserved) continue;
        if (d.mask != 0 && (d.mask & mask) == 0) continue;
        if (kept != i)
            std::memmove(c->workBuffer + static_cast<size_t>(kept) * size,
                         c->workBuffer + static_cast<size_t>(i) * size, static_cast<size_t>(size));
        ++kept;
    }
    return kept;
}

int threadedContract(ContractListEntry* c)
{
    pthread_t t = c->thread.load();
    if (t != 0) {
        int last = c->lastCode.load();
        if (last == cc::call_not_ready) {
            if (kospDebug.load() >= 2)
                dbglog("contract %.256s has not yet completed on thread 0x%lx", getContractKey(nullptr, c->index),
                       static_cast<unsigned long>(t));
            ++c->notReadyChecks;
            if (c->state == CS_ACTIVE) return cc::call_not_ready;
            // Told once: the contract lets go of the thread, which still
            // ends and posts its result.
            feclog("contract %.256s is expired but has not yet completed on thread 0x%lx",
                   getContractKey(nullptr, c->index), static_cast<unsigned long>(t));
            last = cc::result_not_posted;
            c->lastCode.store(last);
        }
        if (last != cc::server_not_responding) {
            if (kospDebug.load() >= 2)
                dbglog("contract %.256s has finished on thread 0x%lx", getContractKey(nullptr, c->index),
                       static_cast<unsigned long>(t));
            c->thread.store(0);
            // What the thread left alone: its call was ready and made.
            c->flags &= ~4;
            c->c.access &= static_cast<uint8_t>(~kAccFirstCall);
            return last;
        }
    } else if (c->threadRuns.load() > 0) {
        // The thread it let go of still runs: no second call beside it.
        ++c->notReadyChecks;
        return c->state == CS_ACTIVE ? cc::call_not_ready : c->lastCode.load();
    }
    c->lastCode.store(cc::call_not_ready);
    auto* job = new (std::nothrow) ContractThreadJob{c, {}, false};
    if (job == nullptr) return cc::call_not_ready;
    detail::snapshotCallers(c, job->callers);
    gContractRunsOut.fetch_add(1);
    c->threadRuns.fetch_add(1);
    gLatestHandOver.store(job->handed.time_since_epoch().count());
    // The launch is the call's first answer "not ready"; counted before the
    // thread runs, which logs its result with the count.
    ++c->notReadyChecks;
    pthread_t started = clCreateThread(job);
    if (started == 0) {   // no thread took it
        delete job;
        gContractRunsOut.fetch_sub(1);
        c->threadRuns.fetch_sub(1);
    }
    c->thread.store(started);
    if (kospDebug.load() >= 2) {
        dbglog("launch contract %.256s in its own thread: 0x%lx", getContractKey(nullptr, c->index),
               static_cast<unsigned long>(started));
        dbglog("contract %.256s has not yet completed on thread 0x%lx", getContractKey(nullptr, c->index),
               static_cast<unsigned long>(started));
    }
    if (c->state == CS_ACTIVE || started == 0) return cc::call_not_ready;
    feclog("contract %.256s is expired but has not yet completed on thread 0x%lx", getContractKey(nullptr, c->index),
           static_cast<unsigned long>(started));
    c->lastCode.store(cc::result_not_posted);
    if (kospDebug.load() >= 2)
        dbglog("contract %.256s has finished on thread 0x%lx", getContractKey(nullptr, c->index),
               static_cast<unsigned long>(started));
    c->thread.store(0);
    return cc::result_not_posted;
}
} // namespace

namespace {
constexpr int kAccessLocked = 0x800;

// At debug level 4 the values a call receives and returns go to the debug
// output (the records of an adjustable-length array are not values).
void dumpValues(const ContractListEntry* c, const char* buffer, int bytes, int count, int format, const char* what)
{
    if (kospDebug.load() < 4 || buffer == nullptr || isAdjustableLengthFormat(format)) return;
    const int size = GetFormatSize(format);
    const int header = GetFormatHeaderSize(format);
    if (size <= 0 || header < 0 || bytes <= header) return;
    count = std::min(count, (bytes - header) / size);
    if (count < 1) return;
    std::string text(kDataDumpSize, '\0');
    const int n = prepDataDump(text.data(), buffer + header, count, format, 0);
    text.resize(static_cast<size_t>(std::max(n, 0)));
    dbglog("(%.6s)/%.64s[%.64s] %d entries %s", c->c.eqm, c->c.device, c->c.property, count, what);
    // A debug entry is one line: the dump goes out line by line.
    for (size_t from = 0; from < text.size();) {
        const size_t end = std::min(text.find('\n', from), text.size());
        dbglog("%.*s", static_cast<int>(end - from), text.c_str() + from);
        from = end + 1;
    }
}

int finishContract(ContractListEntry* c, int code, int returned, bool sizeChanged)
{
    if (code == cc::call_not_ready) return code;
    clearNotReady(c);
    if (code < 0) code = 4;
    if (code == 0 || (code & 0x4000))
        dumpValues(c, c->workBuffer, c->outputSize, returned, 512 + c->c.formatOut, "returned");
    if (sizeChanged || returned != c->c.sizeOut) code |= 0x2000;
    return code;
}
} // namespace

int doContract(ContractListEntry* c, int allowThread)
{
    const double t0 = gServerDataTimeStamp.load();
    if (allowThread && c->separateThread) return threadedContract(c);
    const detail::OpenCall open(c);
    int code;
    bool sizeChanged = false;
    int returned = c->c.sizeOut;
    const int outFormat = 512 + c->c.formatOut;
    if (c->c.sizeIn > 0) dumpValues(c, c->inputBuffer, c->inputBytes, c->c.sizeIn, 512 + c->c.formatIn, "received");
    if (c->pendingStatus & 0x1000) {
        code = c->pendingStatus & 0xfff;
        if (kospDebug.load() >= 2)
            dbglog("%.256s -> sending %32s signal to clients", getContractKey(nullptr, c->index), cc2str(code));
        c->pendingStatus = kPendingNeutral;
        returned = c->returnedSize;
    } else if (c->state != CS_ACTIVE) {
        if (kospDebug.load() >= 2) dbglog("%.256s -> returning expired data", getContractKey(nullptr, c->index));
        returned = c->returnedSize;
        code = c->lastCode.load();
    } else {
        char name[kNameSize + 1] = {};
        std::memcpy(name, c->c.property, kNameSize);
        // A property pattern with a simple output lists the module's names.
        const char* stockName = std::strchr(name, '*') != nullptr && isSimpleFormat(outFormat) ? "PROPERTIES" : name;
        const int row = stock::getStockPropertyIndex(stockName);
        if (row >= 0) {
            clearForStockCall(c);
            code = staticStockCode(c, stockName, stockCall(c, stock::getStockHandler(row)));
            return finishContract(c, code, c->returnedSize, false);
        }
        ExportListEntry* e = c->module;
        if (e == nullptr) return cc::nonexistent_element;
        char base[stock::kMetaNameSize] = {};
        int gate = stock::kGateNone;
        uint32_t gateMask = 0;
        const int metaRow = stock::IsMetaProperty(name, nullptr, nullptr, 0);
        if (metaRow > 0 && !isRegisteredMetaProperty(e, e->localName, name, c->c.device)) {
            clearForStockCall(c);
            gate = stock::IsGatedModifier(name, outFormat, e->localName, c->c.device, base, &gateMask);
            if (gate == stock::kGateNone) {
                code = staticStockCode(c, name, stockCall(c, stock::getMetaHandler(metaRow)));
                return finishContract(c, code, c->returnedSize, false);
            }
        }
        if (!e->hasEqmFunction) return 139;
        if (e->thread.idle.load()) return 163;
        // A module busy with a write answers no call until the write ends:
        // a read would see the values half written. The writing handler's
        // own calls (a property it schedules) are served: it asks for them.
        const ContractListEntry* writing = detail::currentHandler();
        const bool ownCall = writing != nullptr && writing->module == e && (writing->c.access & ACC_WRITE);
        if (c->pendingStatus == kPendingNeutral && e->eqmBusy.load() && !ownCall) {
            if (kospDebug.load() >= 3)
                dbglog("%.256s is %s (count %d)", getContractKey(nullptr, c->index), "not signalled",
                       e->busyMisses.load());
            if (e->busyMisses.load() < 10) return cc::call_not_ready;
            c->pendingStatus = cc::operation_busy;
            return cc::operation_busy;
        }
        char device[kNameSize + 1024 + 1] = {};
        std::memcpy(device, c->c.device, kNameSize);
        if (device[kNameSize - 1] == '&' && c->extData != nullptr) {
            device[kNameSize - 1] = 0;
            std::memcpy(device + kNameSize - 1, c->extData, static_cast<size_t>(c->extLength));
        } else if (device[kNameSize - 1] == '&' && kospDebug.load()) {
            dbglog("non-terminated long device name !");
        }
        if (c->outputSize > 0 && c->workBuffer == nullptr) {
            clearNotReady(c);
            return cc::code_failure;
        }
        // An MDA's values are the handler's own array: its buffer is not
        // cleared. An adjustable output reaches the handler as records of
        // its own and is packed over the working buffer afterwards.
        const bool adjustableOut = isAdjustableLengthFormat(outFormat) && c->c.sizeOut > 0;
        const bool clearOutput = c->outputSize > 0 && c->pendingStatus == kPendingNeutral && !c->externalBuffer &&
                                 outFormat != FMT_MDA && !adjustableOut;
        if (!clearOutput && !adjustableOut) detail::keepWorkBuffer(c);
        DTYPE out{};
        out.elementCount = c->c.sizeOut;
        out.format = static_cast<int16_t>(c->c.sizeOut > 0 ? outFormat : kNullFormat);
        out.systemDataStamp = MakeSystemDataStamp();
        out.timeStamp = t0;
        std::memcpy(out.tag, c->c.tagOut, 16);
        out.data = c->workBuffer;
        DTYPE in{};
        in.elementCount = c->c.sizeIn;
        in.format = static_cast<int16_t>(c->c.sizeIn > 0 ? 512 + c->c.formatIn : kNullFormat);
        in.timeStamp = t0;
        std::memcpy(in.tag, c->c.tagIn, 16);
        in.data = c->inputBuffer;
        if (outFormat == FMT_STRUCT && c->c.sizeOut > 0) {
            const int n = hooks::assignStructDataPtr(c, &out, c->workBuffer, -1);
            if (n < 0) return -n;
            out.elementCount = n;
        }
        if (512 + c->c.formatIn == FMT_STRUCT && c->c.sizeIn > 0) {
            const int n = hooks::assignStructDataPtr(c, &in, c->inputBuffer, 0);
            if (n < 0) return -n;
        }
        // Adjustable-length arrays reach the module as host element records.
        if (adjustableOut) {
            if (const int rc = prepAdjustableArrayOutputPreCall(c, &out); rc != 0) return rc;
        }
        if (isAdjustableLengthFormat(512 + c->c.formatIn) && c->c.sizeIn > 0) {
            if (const int rc = prepAdjustableArrayInputPreCall(c, &in); rc != 0) {
                clearNotReady(c);
                return rc;
            }
        }
        if (clearOutput) detail::clearWorkBuffer(c);
        // The record formats reach the handler as a header with its body.
        detail::OutputRecordForm outForm;
        if (const int rc = detail::prepareOutputRecordForm(c, &out, outForm); rc != 0) return rc;
        detail::InputRecordForm inForm;
        if (const int rc = detail::prepareInputRecordForm(c, &in, inForm); rc != 0) {
            clearNotReady(c);
            return rc;
        }
        int access = c->c.access | (c->flags & 4);
        // The handler learns that the module is locked to one caller.
        if ((access & ACC_WRITE) && e->access.lock.type != 0) access |= kAccessLocked;
        ++e->callCounter;
        c->workBufferZero = 0;
        c->busy.store(1);
        zeroEqmStatus(c);
        code = callEqm(c, device, gate != stock::kGateNone ? base : name, &out, &in, access);
        c->busy.store(0);
        sendSignals(c, SIG_COMPLETED, code);
        returned = out.elementCount;
        if (code == 0 || (code & 0x4000)) {
            if (adjustableOut) {
                // Packed into the working buffer (grown when needed); the
                // result counts bytes.
                if (const int rc = prepAdjustedArrayOutputPostCall(c, &out); rc != 0) return rc;
                returned = out.elementCount;
            } else if (const int asked = outFormat == FMT_HISTORY ? outForm.requested : c->c.sizeOut; returned > asked) {
                feclogEx(2, "equipment module %.6s/%.64s[%.64s] set return length %d past the requested length %d",
                         c->c.eqm, c->c.device, c->c.property, returned, asked);
                returned = asked;
            }
            if (returned < 0) returned = 0;
            if (c->c.access & ACC_WRITE) hooks::writeSrValues(c->c.eqm, c->c.device, c->c.property, &in);
            if (outFormat == FMT_STRUCT && c->c.sizeOut > 0) {
                const int n = hooks::assignStructDataPtr(c, &out, c->workBuffer, 1);
                if (n < 0) return -n;
                returned = out.elementCount;   // wire bytes of the returned structures
            }
            if (const int rc = detail::finishOutputRecordForm(c, &out, outForm, returned); rc != 0) {
                code = rc;
            } else {
                sizeChanged = gate == stock::kGateNone && returned != c->returnedSize;
                if (gate != stock::kGateNone) returned = applyGate(c, device, gate, gateMask, returned, outFormat);
                c->returnedSize = returned;
                if (c->flags & 0x80) code = 16554;
                const double stamp = out.timeStamp != t0 ? out.timeStamp : gServerDataTimeStamp.load();
                // Rounded as a whole: a stamp just below a second carries into it.
                const long long micros = std::llround(stamp * 1e6);
                c->dataTime.tv_sec = static_cast<time_t>(micros / 1000000);
                c->dataTime.tv_usec = static_cast<suseconds_t>(micros % 1000000);
                c->userStamp = out.dataStamp;
                c->sysStamp = out.systemDataStamp;
            }
        }
        if (!tOnContractThread) c->c.access &= static_cast<uint8_t>(~kAccFirstCall);
        if (gVerboseCommands.load() && (c->c.access & ACC_WRITE)) {
            // A write that was not ready is logged when first called and
            // when it completes, not at every look in between.
            if (c->notReadyChecks == 0)
                srvlog("commands.log", "COMMAND", "(%.6s)/%.64s[%.64s] has been called and returned %.32s", c->c.eqm,
                       c->c.device, c->c.property, cc2str(code & 0xfff));
            else if (code != cc::call_not_ready)
                srvlog("commands.log", "COMMAND", "(%.6s)/%.64s[%.64s] has completed and returned %.32s after checking %d times",
                       c->c.eqm, c->c.device, c->c.property, cc2str(code & 0xfff), c->notReadyChecks.load());
        }
        if (code == cc::call_not_ready) {
            ++c->notReadyChecks;
            return cc::call_not_ready;
        }
        c->notReadyChecks = 0;
    }
    return finishContract(c, code, returned, sizeChanged);
}

namespace {
// The device names of a module of this process, for the client's queries.
int localModuleDevices(const char* name, char* names, int width, int capacity, int mask)
{
    if (name == nullptr || names == nullptr || width < 1) return -1;
    char module[7] = {};
    std::strncpy(module, name, 6);
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || e->devices == nullptr) return -1;
    int n = 0;
    for (int i = 0; i < e->numDevices && n < capacity; ++i) {
        const DeviceListEntry& d = e->devices[i];
        if (mask != 0 && d.mask != 0 && (d.mask & static_cast<uint32_t>(mask)) == 0) continue;
        char* slot = names + static_cast<size_t>(n) * static_cast<size_t>(width);
        std::memset(slot, 0, static_cast<size_t>(width));
        if (d.name != nullptr) std::strncpy(slot, d.name, static_cast<size_t>(std::min(width, 64)));
        ++n;
    }
    return n;
}
} // namespace

namespace detail {
std::chrono::steady_clock::time_point contractRunDue(std::chrono::nanoseconds within)
{
    if (gContractRunsOut.load() == 0 || gLatestRunNs.load(std::memory_order_relaxed) > within.count()) return {};
    const std::chrono::steady_clock::time_point handed{std::chrono::steady_clock::duration(gLatestHandOver.load())};
    return handed + within;
}

uint64_t contractResultsPosted() { return gContractResultsPosted.load(); }
int contractRunsOut() { return gContractRunsOut.load(); }

void installExecutionHooks()
{
    hooks::localModuleDevices.install(localModuleDevices);
    installDeviceListAcquirer(AssignDeviceListFromProperty);
    hooks::doContract.install(runContractThreadJob);
    installMarshallingHooks();
    hooks::setContractStatus.install(postContractThreadStatus);
    hooks::lastContractTableId.install([] { return gEqmFcnContractTableId.load(); });
    hooks::lastContractId.install([] {
        const ContractListEntry* c = contractAt(gEqmFcnContractTableId.load());
        return c != nullptr ? static_cast<int>(c->id) : -1;
    });
    hooks::contractAccessRate.install([](int index) {
        const ContractListEntry* c = contractAt(index < 0 ? gEqmFcnContractTableId.load() : index);
        return c != nullptr ? c->interval : 0;
    });
}
} // namespace detail

} // namespace kosp::server
