/*
 * Holds the process-wide tunables as thin accessors over shared variables; a few setters also
 * clamp the value, log it or bring dependent state into line. Settings of one module go through
 * the module's list entry and fall back, for texts and scan flags, to the process-wide variable
 * when no entry is found. A table ties attribute names to the same variables and, for writable
 * ones, to setter functions, so that access by name follows the bounds of the direct calls. The
 * rest reports on the process itself: directory, command line, memory and matching files. Apart
 * from the renewal counts, which are lowered under the client table mutex, setters here store
 * without taking a lock themselves.
 */
#include "kosp/server/config/settings.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/value_detail.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

namespace {

constexpr int kMinRenewalLength = 60;
constexpr int kMaxRenewalLength = 32767;
// The quotient length / 60 reaches this cap at 30000; lengths from there up to 32767 all keep the
// multiplier 500, where the plain division would go on to 546.
constexpr int kMaxRenewalMultiplier = 500;

// Every subscriber with more renewals left than length gets length.
void lowerRenewals(int length)
{
    if (ContractList == nullptr) return;
    // The wait is bounded, so a setter cannot hang on a busy client table. When the mutex is not
    // obtained, no renewal is lowered and the caller is not told; resetLinkCounters makes the same
    // pass again.
    if (WaitForMutex(hClientTableMutex, 3 * gSystemTick) != 0) return;
    // The index is held below both the contract count and the capacity of the array, and a slot
    // may be empty.
    for (int i = 0; i < ncontracts.load() && i < ContractListCapacity; ++i) {
        ContractListEntry* c = ContractList[i];
        if (c == nullptr) continue;
        for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) {
            // Only the low three bits hold the transfer mode; other bits are masked off so that
            // they do not disturb the comparison. Cancelled and single transfers keep their count
            // as it is.
            const int mode = k->mode & 7;
            if (mode != XF_CANCEL && mode != XF_SINGLE && k->renewal > length)
                k->renewal = static_cast<uint16_t>(length);
        }
    }
    ReleaseSystemMutex(hClientTableMutex);
}

// A fixed-width name into the calling thread's buffer of one getter (each
// getter has its own: one call does not overwrite another's answer).
template <size_t N>
const char* threadCopy(char (&buffer)[N], const char* text, int width)
{
    // The precision stops the read after width characters, so the source needs no terminator. N
    // must be at least width + 1, as with 33 for 32, or the last character is lost.
    std::snprintf(buffer, N, "%.*s", width, text);
    return buffer;
}

// A module's field (width characters, not always terminated), or the
// process-wide one (width characters and a terminator) without the module.
void setModuleText(char* moduleField, char* processField, int width, const char* text, const char* refusal)
{
    // An empty text is refused like a null one, so these setters cannot clear a field; the old
    // text stays and only the log tells of it.
    if (text == nullptr || text[0] == 0) {
        feclogEx(kLogError, "%s", refusal);
        return;
    }
    char* field = moduleField != nullptr ? moduleField : processField;
    // The whole field is overwritten, so nothing of a longer former name remains. A text of width
    // characters or more fills the field without a terminator, which is why the getters copy by
    // width through threadCopy.
    std::memset(field, 0, static_cast<size_t>(width));
    std::strncpy(field, text, static_cast<size_t>(width));
}

} // namespace

void SetPutCommandsInCmdlog(int on) { putCommandsInCmdlog.store(on); }
// Gives 1 for whatever nonzero value was stored, while getters such as GetUseCycleTrigger return
// the value as it was set.
int GetPutCommandsInCmdlog() { return putCommandsInCmdlog.load() ? 1 : 0; }

void SetVerboseCommandsInCmdLog(int on)
{
    gVerboseCommands.store(on);
    // Verbose recording switches the command log on with it. Switching verbose off leaves the
    // command log on; that takes SetPutCommandsInCmdlog(0).
    if (on) putCommandsInCmdlog.store(1);
}
int GetVerboseCommandsInCmdLog() { return gVerboseCommands.load() ? 1 : 0; }

void SetGlobalsType(const char* type)
{
    if (type == nullptr) return;
    std::memset(gGlbType, 0, sizeof gGlbType);
    kosp::detail::copy_fixed(gGlbType, sizeof gGlbType, type);
}

const char* GetGlobalsType()
{
    // One character longer than the field, since a type that uses the full width may have no
    // terminator there.
    thread_local char buffer[sizeof gGlbType + 1];
    return threadCopy(buffer, gGlbType, sizeof gGlbType);
}

void SetUseCycleTrigger(int on)
{
    useCycleTrigger.store(on);
    feclog("Use Cycle Trigger set to %s", on ? "ON" : "OFF");
}
int GetUseCycleTrigger() { return useCycleTrigger.load(); }

void SetServerTransportCeiling(int bytes)
{
    // The work area grows only before start-up, and only for a value above both 65536 and its
    // present size. A smaller value, or one set later, changes the ceiling alone.
    if (!ServerInitialized.load() && bytes > 65536 && bytes > GetWorkAreaSize()) SetWorkAreaSize(static_cast<unsigned>(bytes));
    // The work area size is read again here because the line above may have changed it. With a
    // work area of 65000, a request for 60000 gives a ceiling of 65000.
    gTransportCeiling.store(std::max(bytes, GetWorkAreaSize()));
    feclog("server transport ceiling set to %d bytes", gTransportCeiling.load());
}
int GetServerTransportCeiling() { return gTransportCeiling.load(); }

void SetTcpBurstLimit(int blocks) { gTcpBurstLimit.store(blocks); }
int GetTcpBurstLimit() { return gTcpBurstLimit.load(); }

// The delivery keeps two output buffers per contract; the number is fixed.
int SetNumberDataOutputBuffers(int)
{
    nDataOutBuffers.store(2);
    return 2;
}
int GetNumberDataOutputBuffers() { return nDataOutBuffers.load(); }

void SetGCastTableCapacity(int entries)
{
    if (entries >= 0) MaxNumGCasts.store(entries);
}
// Reads another variable than the setter writes: the setter states the wanted number of entries,
// this one the capacity of the table, so a value just set need not show here.
int GetGCastTableCapacity() { return GCastTblCapacity.load(); }

void SetRejectOverloadedMetaProperties(int on) { gRejectOverloadedMetaProperties.store(on); }
int GetRejectOverloadedMetaProperties() { return gRejectOverloadedMetaProperties.load(); }
void SetEnforceMultiChannelAccess(int on) { gEnforceMcaAccess.store(on); }
int GetEnforceMultiChannelAccess() { return gEnforceMcaAccess.load(); }

void SetSchedulerInterval(int milliseconds) { gSchedulerInterval.store(milliseconds); }
int GetSchedulerInterval() { return gSchedulerInterval.load(); }

// Out-of-range lengths are clamped, not refused: 10 becomes 60 and 40000 becomes 32767. The
// multiplier is computed with 34953 / 2097152, a fraction just above 1/60, so exact multiples do
// not fall one short: 60 gives 1, 119 gives 1 and 120 gives 2. The largest product, 32767 * 34953,
// still fits a 32-bit int, so raising the upper bound needs a new look at this arithmetic.
void SetSystemSubscriptionRenewalLength(int length)
{
    length = std::clamp(length, kMinRenewalLength, kMaxRenewalLength);
    // The exchange yields the former length in the same step, which decides below whether
    // subscribers have to be lowered.
    const int before = gSubRenewalLength.exchange(length);
    // length / 60, truncated, over the whole range.
    gSubRenewalMultiplier.store(std::min(length * 34953 / 2097152, kMaxRenewalMultiplier));
    // A longer length leaves the running counts alone; only a shorter one would otherwise leave
    // subscribers with more renewals than now allowed.
    if (length < before) lowerRenewals(length);
    feclog("set subscription renewal length to %d", length);
}
int GetSystemSubscriptionRenewalLength() { return gSubRenewalLength.load(); }
// Sets no counter to zero: renewals at or below the current length stay, and only larger ones are
// cut down to it.
void resetLinkCounters() { lowerRenewals(gSubRenewalLength.load()); }


void SetConfigurationCoded(int on) { gKospConfigurationCoded.store(on); }
int GetConfigurationCoded() { return gKospConfigurationCoded.load(); }
void SetInitializeIdle(int on) { gEqmInitializedIdleState.store(on); }

int SetStandAlone(int on)
{
    // A nonzero start-up time means the process has started. From then on each call is refused,
    // even one that would set the value already in force.
    if (gSystemStartupTime.load() != 0) {
        feclogEx(kLogWarn, "setting stand-alone via API refused as it has not effect");
        return cc::already_assigned;
    }
    gSystemRunningStandAlone.store(on);
    return 0;
}
int IsStandAlone() { return gSystemRunningStandAlone.load(); }

void SetAutoAdjustWorkAreaSize(int on) { gAutoAdjustWorkAreaSize.store(on); }
void SetEnforceMcaAcquisition(int on) { enforceMcaAcquisition.store(on); }
int GetEnforceMcaAcquisition() { return enforceMcaAcquisition.load(); }
void SetSystemSynchronizeContracts(int on) { gSynchronizeContracts.store(on); }
int GetSystemSynchronizeContracts() { return gSynchronizeContracts.load(); }
void SetRetardSingleContractRemoval(int on) { gRetardSingleContractRemoval.store(on); }
int GetRetardSingleContractRemoval() { return gRetardSingleContractRemoval.load(); }
void SetAllowBackgroundTaskReentrancy(int on) { gAllowBkgTaskReentrancy.store(on); }
int GetAllowBackgroundTaskReentrancy() { return gAllowBkgTaskReentrancy.load(); }

// --- settings of one module ---

const char* GetExportedContext(const char* module)
{
    const ExportListEntry* e = getExportListItem(module);
    thread_local char buffer[33];
    // Only a missing module leads to the process-wide text. A module that exists with an empty
    // context yields an empty text.
    return threadCopy(buffer, e != nullptr ? e->context : gDeviceContext, 32);
}

void SetExportedContext(const char* module, const char* context)
{
    // An unknown module name is not refused: the text then goes into gDeviceContext, which the
    // getter returns for unknown modules and the "Context" system attribute reports.
    ExportListEntry* e = getExportListItem(module);
    setModuleText(e != nullptr ? e->context : nullptr, gDeviceContext, 32, context,
                  "SetExportedContext: invalid argument");
}

const char* GetExportedSubSystem(const char* module)
{
    const ExportListEntry* e = getExportListItem(module);
    thread_local char buffer[17];
    return threadCopy(buffer, e != nullptr ? e->subsystem : gDeviceSubSystem, 16);
}

void SetExportedSubSystem(const char* module, const char* subsystem)
{
    // Same fallback as for the context, with 16 characters and gDeviceSubSystem.
    ExportListEntry* e = getExportListItem(module);
    setModuleText(e != nullptr ? e->subsystem : nullptr, gDeviceSubSystem, 16, subsystem,
                  "SetExportedSubSystem: invalid argument");
}

const char* GetExportedFecName()
{
    thread_local char buffer[17];
    return threadCopy(buffer, gFecName, 16);
}

int SetDefaultDeviceRegion(const char* module, const char* region)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    // 255 stands for no region. A null or empty region gives it without asking the hook.
    const int code = region != nullptr && region[0] != 0 ? hooks::getValidDeviceRegion(e->localName, region) : 255;
    // Stored even when the lookup failed, so an unsuccessful call also removes the former default.
    // Passing an empty region therefore clears the default, although the return value is nonzero.
    e->defaultRegionCode = static_cast<int16_t>(code);
    return code == 255 ? cc::nonexistent_element : 0;
}

int GetDefaultDeviceRegion(const char* module)
{
    const ExportListEntry* e = getExportListItem(module);
    // An unknown module gives 0, not the 255 that marks a module without a default region.
    return e != nullptr ? e->defaultRegionCode : 0;
}

int SetScanForUsersFiles(const char* module)
{
    // Only leaves a mark, in the module's entry or, without such a module, in the process-wide
    // flag; no file is read during this call.
    if (ExportListEntry* e = getExportListItem(module)) e->usersScan = 2;
    else gUsersScanFlag.store(2);
    return 0;
}

int SetScanForNetsFiles(const char* module)
{
    if (ExportListEntry* e = getExportListItem(module)) e->netsScan = 2;
    else gNetsScanFlag.store(2);
    return 0;
}

int GetRegisteredNetworks(const char* module, char* networks, int* count)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (networks == nullptr || count == nullptr || *count <= 0) return cc::parameter_error;
    // The count is both input and output, so the room is saved before it is overwritten. The
    // caller's buffer must hold 64 bytes for each entry of that room.
    const int room = *count;
    std::vector<hooks::NetworkRow> rows(static_cast<size_t>(room));
    // The total may exceed the room, so the loop is bounded by both. With room for 3 and 5
    // networks, three texts are written and the count becomes 5, which tells the caller to ask
    // again with more room.
    const int total = hooks::moduleNetworks(e->localName, rows.data(), room);
    for (int i = 0; i < total && i < room; ++i) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(rows[i].family, rows[i].address, text, sizeof text);
        // A prefix of full length names a single host and is written without a suffix: 32 bits
        // give "a.b.c.d", 16 bits give "a.b.c.d/16".
        const int full = rows[i].family == AF_INET6 ? 128 : 32;
        char* out = networks + static_cast<size_t>(i) * 64;
        std::memset(out, 0, 64);
        if (rows[i].bits != full) std::snprintf(out, 64, "%s/%d", text, rows[i].bits);
        else std::snprintf(out, 64, "%s", text);
    }
    *count = std::max(total, 0);
    return 0;
}

int AppendRegisteredUserList()
{
    std::printf("AppendRegisteredUserList() is deprecated: use AppendRegisteredUsers() instead\n");
    return cc::function_deprecated;
}

// --- system attributes ---

namespace {

enum class Kind { integer, real, text };

// One row of the table. The kind decides which of the three readers is set, and the other two are
// null; a row with both setters null can be read but not written.
struct Attribute {
    const char* name;
    int format;
    Kind kind;
    int64_t (*readInteger)();
    double (*readReal)();
    const char* (*readText)();
    void (*setInteger)(int);
    void (*setReal)(double);
};

// Keeps the low 16 bits as an unsigned value, in line with the FMT_UINT16 that the table states
// for this attribute.
int64_t readMinPolling() { return static_cast<uint16_t>(MinPollingRate.load()); }

// The size comes from the header and must change together with the rows. Too small a number does
// not compile; too large a number leaves rows with a null name, which findAttribute would pass to
// the comparison.
const Attribute systemAttributes[nSystemAttributes] = {
    {"SubscriptionRenewalLength", FMT_INT32, Kind::integer, [] { return int64_t{gSubRenewalLength.load()}; },
     nullptr, nullptr, SetSystemSubscriptionRenewalLength, nullptr},
    {"RejectOverloadedMetaProperties", FMT_INT32, Kind::integer,
     [] { return int64_t{gRejectOverloadedMetaProperties.load()}; }, nullptr, nullptr,
     SetRejectOverloadedMetaProperties, nullptr},
    {"EnforceMcaAccess", FMT_INT32, Kind::integer, [] { return int64_t{gEnforceMcaAccess.load()}; }, nullptr, nullptr,
     SetEnforceMultiChannelAccess, nullptr},
    {"ServerCycleIdle", FMT_INT32, Kind::integer, [] { return int64_t{gServerCycleIdle.load()}; }, nullptr, nullptr,
     SetServerCycleIdle, nullptr},
    {"SchedulerInterval", FMT_INT32, Kind::integer, [] { return int64_t{gSchedulerInterval.load()}; }, nullptr,
     nullptr, SetSchedulerInterval, nullptr},
    {"MinimumAllowedPollingInterval", FMT_UINT16, Kind::integer, readMinPolling, nullptr, nullptr,
     SetMinimumAllowedPollingInterval, nullptr},
    // Spelled so: applications name it this way.
    {"RetartSingleContractRemoval", FMT_INT32, Kind::integer, [] { return int64_t{gRetardSingleContractRemoval.load()}; },
     nullptr, nullptr, SetRetardSingleContractRemoval, nullptr},
    {"AllowBackgroundTaskReentrancy", FMT_INT32, Kind::integer, [] { return int64_t{gAllowBkgTaskReentrancy.load()}; },
     nullptr, nullptr, SetAllowBackgroundTaskReentrancy, nullptr},
    {"AutoLinkErrorAlarms", FMT_INT32, Kind::integer, [] { return int64_t{gAutoLinkErrorAlarms.load()}; }, nullptr,
     nullptr, SetAutoLinkErrorAlarms, nullptr},
    {"SynchronizationTolerance", FMT_DOUBLE, Kind::real, nullptr, [] { return gSyncTolerance.load(); }, nullptr,
     nullptr, SetSynchronizationTolerance},
    {"ClientRecvQueueDepth", FMT_INT32, Kind::integer, [] { return int64_t{gClnRecvQueueDepth.load()}; }, nullptr,
     nullptr, [](int depth) { SetClnRecvQueueDepth(depth); }, nullptr},
    {"UseSynchronousNotification", FMT_INT32, Kind::integer, [] { return int64_t{gUseSynchronousNotification.load()}; },
     nullptr, nullptr, UseSynchronousNotification, nullptr},
    {"SystemCycleDeadband", FMT_UINT32, Kind::integer, [] { return int64_t{gSystemCycleDeadband.load()}; }, nullptr,
     nullptr, SetSystemCycleDeadband, nullptr},
    {"TcpConnectionTableSize", FMT_INT32, Kind::integer, [] { return int64_t{tcpConTblSize.load()}; }, nullptr,
     nullptr, SetTcpConnectionTableSize, nullptr},
    {"TransportCeiling", FMT_INT32, Kind::integer, [] { return int64_t{gTransportCeiling.load()}; }, nullptr, nullptr,
     SetServerTransportCeiling, nullptr},
    {"PortOffset", FMT_UINT16, Kind::integer, [] { return int64_t{gPortOffset.load()}; }, nullptr, nullptr, nullptr,
     nullptr},
    {"FecName", FMT_NAME16, Kind::text, nullptr, nullptr, [] { return static_cast<const char*>(gFecName); }, nullptr,
     nullptr},
    {"Context", FMT_NAME32, Kind::text, nullptr, nullptr, [] { return static_cast<const char*>(gDeviceContext); },
     nullptr, nullptr},
    {"SubSystem", FMT_NAME16, Kind::text, nullptr, nullptr, [] { return static_cast<const char*>(gDeviceSubSystem); },
     nullptr, nullptr},
};

const Attribute* findAttribute(const char* name)
{
    // Case is ignored and at most 32 characters are compared, so an attribute name must differ
    // from the others within its first 32.
    for (const Attribute& a : systemAttributes)
        if (strnicmp(a.name, name, 32) == 0) return &a;
    return nullptr;
}

} // namespace

int GetSystemAttributeList(SystemAttributeRecord* records, int* count)
{
    if (records == nullptr || count == nullptr) return cc::parameter_error;
    if (*count < 1) return cc::buffer_too_small;
    // Writes as many records as fit but reports the full number: a count of 5 brings five records
    // and comes back as 19. The count must be at least 1 even when only the total is wanted.
    for (int i = 0; i < *count && i < nSystemAttributes; ++i) {
        // At most 32 characters go into the zeroed 64-character field, so the name is always
        // terminated.
        std::memset(records[i].name, 0, sizeof records[i].name);
        std::strncpy(records[i].name, systemAttributes[i].name, 32);
        records[i].format = systemAttributes[i].format;
    }
    *count = nSystemAttributes;
    return 0;
}

int SetSystemAttribute(const char* name, const void* value, int format)
{
    if (name == nullptr || value == nullptr) return cc::parameter_error;
    const Attribute* a = findAttribute(name);
    if (a == nullptr) return cc::invalid_name;
    // Port offset, front-end name, context and subsystem have no setter in the table and end here.
    // Past this check, a row without an integer setter is sure to have a real one.
    if (a->setInteger == nullptr && a->setReal == nullptr) return cc::illegal_read_write;
    int64_t integer = 0;
    double real = 0;
    // The format describes the caller's value, not the attribute's: an INT16 may set an FMT_INT32
    // attribute and is widened with its sign.
    switch (format) {
    case FMT_DOUBLE: real = kosp::value::load<double>(value); break;
    case FMT_FLOAT: real = kosp::value::load<float>(value); break;
    case FMT_INT16: integer = kosp::value::load<int16_t>(value); break;
    case FMT_INT32: integer = kosp::value::load<int32_t>(value); break;
    case FMT_UINT32: integer = kosp::value::load<uint32_t>(value); break;
    case FMT_UINT16: integer = kosp::value::load<uint16_t>(value); break;
    default: return cc::illegal_format;
    }
    if (kospDebug.load() > 0) dbglog("set attribute %.32s via API", a->name);
    // Goes through the row's setter, so its limits hold here too: a "SubscriptionRenewalLength" of
    // 30 takes effect as 60, and the call still returns 0.
    if (a->setInteger != nullptr) a->setInteger(static_cast<int>(integer));
    else a->setReal(real);
    return 0;
}

int GetSystemAttribute(const char* name, void* buffer, int format)
{
    if (name == nullptr || buffer == nullptr) return cc::parameter_error;
    const Attribute* a = findAttribute(name);
    if (a == nullptr) return cc::invalid_name;
    // Only the reader that belongs to the kind may be called, since the others are null. The
    // values of the other kinds stay 0, and that is what a request in a format of another kind
    // receives.
    const int64_t integer = a->kind == Kind::integer ? a->readInteger() : 0;
    const double real = a->kind == Kind::real ? a->readReal() : 0;
    const bool isText = a->kind == Kind::text;
    switch (format) {
    case FMT_DOUBLE: kosp::value::store<double>(buffer, real); break;
    case FMT_FLOAT: kosp::value::store<float>(buffer, static_cast<float>(real)); break;
    case FMT_INT16:
    // Both 16-bit formats share one store because the bits are the same: 40000 is stored as -25536
    // and reads back as 40000 when taken as unsigned. The 32-bit case below works likewise.
    case FMT_UINT16: kosp::value::store<int16_t>(buffer, static_cast<int16_t>(integer)); break;
    case FMT_INT32:
    case FMT_UINT32: kosp::value::store<int32_t>(buffer, static_cast<int32_t>(integer)); break;
    case FMT_CHAR:
    case FMT_NAME8:
    case FMT_NAME16:
    case FMT_NAME32:
    case FMT_NAME48:
    case FMT_NAME64:
        // A number is not delivered as text: the text stays empty.
        if (isText) std::strncpy(static_cast<char*>(buffer), a->readText(), static_cast<size_t>(GetFormatSize(a->format)));
        else static_cast<char*>(buffer)[0] = 0;
        break;
    default: return cc::illegal_format;
    }
    if (kospDebug.load() > 0) dbglog("get attribute %.32s via API", a->name);
    return 0;
}

// --- the process ---

const char* SystemGetStartupDirectory()
{
    static char directory[256];
    static std::once_flag once;
    // The directory is taken at the first call and kept, so a later change of directory does not
    // show. To name the start-up directory, the first call has to come before any such change.
    // Threads that arrive during the first call wait until the text is complete.
    std::call_once(once, [] {
        if (getcwd(directory, sizeof directory) == nullptr) std::snprintf(directory, sizeof directory, "unavailable");
    });
    return directory;
}

int SystemGetProcessId() { return static_cast<int>(getpid()); }

const char* SystemGetStartupCommand()
{
    static char command[256];
    static std::mutex lock;
    static bool known = false;
    // The lock covers building the text. Once known is set the buffer is not written again, so
    // callers can read the returned pointer without the lock. A failed open leaves known false,
    // and the next call tries again.
    std::lock_guard<std::mutex> guard(lock);
    if (known) return command;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) {
        feclogEx(kLogError, "cannot open /proc/self/cmdline");
        return nullptr;
    }
    char raw[1024];
    const size_t n = std::fread(raw, 1, sizeof raw, f);
    std::fclose(f);
    // The arguments end in zeros; blanks join them, and the line keeps its
    // end when it fits, as one line read from a listing would.
    size_t length = 0;
    // Leaves room in the 256 bytes for the terminator. As an example, the seven bytes "srv", 0,
    // "-d", 0 become "srv -d" and a line end: the first zero turns into a blank, the last one is
    // dropped because nothing follows it.
    constexpr size_t kMaxLine = 254;
    for (size_t i = 0; i < n && length < kMaxLine; ++i) {
        if (raw[i] != 0) command[length++] = raw[i];
        else if (i + 1 < n) command[length++] = ' ';
    }
    // A line already cut at 254 characters gets no line end, so its absence shows that the text
    // may be incomplete.
    if (length < kMaxLine) command[length++] = '\n';
    command[length] = 0;
    known = true;
    return command;
}

int64_t getAvailableMemoryBytes()
{
    // This is the physical memory installed, not what is free at the moment. When either figure
    // cannot be obtained, the result is 0.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Multiplied as unsigned 64-bit numbers, since the product can exceed a 32-bit long.
    const unsigned long long bytes = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
    // A machine with 8 GiB reports 4294967295, so this value means "at least that much".
    return static_cast<int64_t>(std::min(bytes, 4294967295ULL));
}

int getFilesOfType(const char* directory, const char* pattern, char* names, int count)
{
    // Missing arguments, and below a directory that cannot be opened, give 0, which the caller
    // cannot tell from a directory without matches.
    if (pattern == nullptr || pattern[0] == 0 || directory == nullptr) return 0;
    while (*pattern == '*') ++pattern;
    char part[256];
    std::snprintf(part, sizeof part, "%s", pattern);
    // What is left is searched for anywhere in the name: "*.csv" becomes ".csv" and also finds
    // "a.csv.old", while "a*b" is reduced to "a". A lone "*" leaves an empty part, which matches
    // each entry, "." and ".." included.
    if (char* star = std::strchr(part, '*')) *star = 0;
    DIR* d = opendir(directory);
    if (d == nullptr) return 0;
    int matches = 0;
    while (const dirent* entry = readdir(d)) {
        if (std::strstr(entry->d_name, part) == nullptr) continue;
        // Matches beyond the room are counted but not stored, so a call with null names and count
        // 0 tells how much room is needed. The buffer must hold 64 bytes for each of count
        // entries, which come in the order the directory yields them.
        if (names != nullptr && matches < count) {
            char* out = names + static_cast<size_t>(matches) * 64;
            std::memset(out, 0, 64);
            kosp::detail::copy_fixed(out, 64, entry->d_name);
        }
        ++matches;
    }
    closedir(d);
    return matches;
}

int hasFilesOfType(const char* directory, const char* pattern)
{
    // With a configuration given in code, the answer is no without looking at the directory, even
    // if matching files lie there.
    if (gKospConfigurationCoded.load()) return 0;
    return getFilesOfType(directory, pattern, nullptr, 0) > 0 ? 1 : 0;
}

} // namespace kosp::server
