/*
 * Builds and changes the server's model: modules in a linked list, each with hashed property
 * records and an array of devices. A module registration first starts the added services, then
 * makes and links the entry, sets its task functions and, when the server is already running,
 * initializes it at once. Properties and devices are then added to the entry found by its local
 * name. Removal marks properties and devices but keeps their slots, while a removed module is
 * unlinked and freed. Server identity is set once and supplies the default context and subsystem
 * for modules registered afterwards.
 */
#include "kosp/server/model/registration.h"

#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/link_table.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"
#include "kosp/server/model/redirection.h"

namespace kosp::server {

std::atomic<int> EquipmentModulesInitialized{0};
// Read when a module is registered late: nonzero makes that registration clear the last-minute
// initialization so that it runs again.
std::atomic<int> gExportListEmptyInitialization{0};
std::atomic<int> gStartupDebug{1};
std::atomic<int> acquireDeviceNamesFromProperties{0};
FecInfo gFecInfo;

namespace {

// Access bits that are requests rather than access rights. They are stripped before access is
// stored or compared, and each goes to a field of its own or to the marks.
constexpr int kAccessMarks = kMarkHistory | ACC_FORCEOUTPUT | ACC_XREAD | kMarkSaveRestore;
constexpr int kLogWarn = 1;
constexpr int kLogError = 2;

int64_t appmktime = 0;
char appmkversion[64] = "1.00.0000";
// Nonzero while a RegisterExport call is at work. A second caller gets -1 at once instead of
// waiting.
std::atomic<int> gRegisterExportBusy{0};

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// For the other formats the tag is ignored when a registration is matched with an existing record,
// so a differing tag alone does not make a second record.
bool tagMatters(int format) { return format == FMT_STRUCT; }

// Description text with its display settings (at most 255 characters).
void setDescription(PropertyListStruct* p, const char* description)
{
    // Cleared before parsing, because the parser does nothing for a null text: registering again
    // with a null description therefore empties the old one.
    std::memset(p->description, 0, sizeof p->description);
    ParsePropertyDescription(description, p);
}

// The services that libraries above the server bring: each installs its
// hooks once, before the first registration or the start of the server,
// unless the application left it out. Filled by static initialisers, so
// everything here is constant-initialised.
struct ServerService {
    // The caller's pointer is kept, not a copy, so the text must live as long as the table.
    const char* name;
    ServerServiceInstaller install;
    bool off;
};
constexpr int kMaxServerServices = 16;
std::mutex gServicesMutex;
ServerService gServices[kMaxServerServices];
int gNumServices = 0;
bool gServicesStarted = false;

ServerService* findService(const char* name)
{
    for (int i = 0; i < gNumServices; ++i)
        if (strcasecmp(gServices[i].name, name) == 0) return &gServices[i];
    return nullptr;
}

} // namespace

// A known name, compared without case, gets the new installer in its old slot and keeps its on or
// off state. A new name takes one of 16 slots. Installers must be added before
// StartServerServices, which goes through the table once.
int AddServerService(const char* name, ServerServiceInstaller install)
{
    if (name == nullptr || name[0] == 0 || install == nullptr) return cc::parameter_error;
    std::lock_guard<std::mutex> lock(gServicesMutex);
    if (ServerService* known = findService(name)) {
        known->install = install;
        return 0;
    }
    if (gNumServices == kMaxServerServices) return cc::resources_exhausted;
    gServices[gNumServices++] = ServerService{name, install, false};
    return 0;
}

// The choice must come before the services start, since an installer that has run is not undone.
// Afterwards the call returns already_assigned and leaves the state alone.
int SetServerServiceEnabled(const char* name, int enabled)
{
    if (name == nullptr) return cc::parameter_error;
    std::lock_guard<std::mutex> lock(gServicesMutex);
    ServerService* s = findService(name);
    if (s == nullptr) return cc::nonexistent_element;
    if (gServicesStarted) return cc::already_assigned;
    s->off = enabled == 0;
    return 0;
}

int ServerServiceAdded(const char* name)
{
    if (name == nullptr) return 0;
    std::lock_guard<std::mutex> lock(gServicesMutex);
    return findService(name) != nullptr ? 1 : 0;
}

// The mutex is held through the whole pass, so a second thread waits until the installers have
// finished and then returns. It is not recursive: an installer that called back into the service
// functions would block itself.
void StartServerServices()
{
    std::lock_guard<std::mutex> lock(gServicesMutex);
    if (gServicesStarted) return;
    gServicesStarted = true;
    for (int i = 0; i < gNumServices; ++i) {
        if (gServices[i].off) {
            feclog("server service %s left out", gServices[i].name);
            continue;
        }
        // Under the lock: an installer only installs hooks, it never
        // registers.
        gServices[i].install();
    }
}

namespace detail {
// Makes the device slots on first need. All names lie in one block of kNameSize bytes per slot,
// and each entry points into it: the name of slot 3 starts at 3 * kNameSize. A capacity below 1
// becomes 1. On failure both pointers are null again, so a later call can retry.
int ensureDeviceArray(ExportListEntry* e)
{
    if (e->devices != nullptr) return 0;
    const int capacity = e->deviceCapacity > 0 ? e->deviceCapacity : 1;
    e->deviceCapacity = static_cast<int16_t>(capacity);
    e->deviceNameBlock = static_cast<char*>(std::calloc(static_cast<size_t>(capacity), kNameSize));
    e->devices = static_cast<DeviceListEntry*>(std::calloc(static_cast<size_t>(capacity), sizeof(DeviceListEntry)));
    if (e->deviceNameBlock == nullptr || e->devices == nullptr) {
        std::free(e->deviceNameBlock);
        std::free(e->devices);
        e->deviceNameBlock = nullptr;
        e->devices = nullptr;
        return cc::out_of_server_memory;
    }
    for (int i = 0; i < capacity; ++i) {
        e->devices[i].name = e->deviceNameBlock + static_cast<size_t>(i) * kNameSize;
        e->devices[i].number = i;
        e->devices[i].region = static_cast<uint32_t>(e->defaultRegionCode);
    }
    return 0;
}
} // namespace detail

namespace {

// Call this while the slot still holds its old name, because the bucket is computed from that
// name. After a rename the search would look in the wrong chain and leave a stale node behind. A
// slot without a name, or a module without a table, needs nothing.
void unhashDevice(ExportListEntry* e, int index)
{
    if (e->deviceHash == nullptr || e->devices[index].name[0] == 0) return;
    // Walks the links rather than the nodes, so the first node of a chain is removed in the same
    // way as an inner one.
    DeviceHashNode** link = &e->deviceHash[deviceBucket(e->devices[index].name)];
    while (*link != nullptr) {
        if ((*link)->index == index) {
            DeviceHashNode* gone = *link;
            *link = gone->next;
            std::free(gone);
        } else {
            link = &(*link)->next;
        }
    }
}

void rebuildDeviceHash(ExportListEntry* e)
{
    freeDeviceHash(e);
    makeEqpDevicesHashTable(e);
}

} // namespace

namespace detail {
// The installers stay in the table. Only their off marks and the started mark are cleared, so the
// next start runs them all again.
void resetRegistration()
{
    EquipmentModulesInitialized = 0;
    gExportListEmptyInitialization = 0;
    {
        std::lock_guard<std::mutex> lock(gServicesMutex);
        gServicesStarted = false;
        for (int i = 0; i < gNumServices; ++i) gServices[i].off = false;
    }
    acquireDeviceNamesFromProperties = 0;
    gFecInfo = FecInfo{};
    appmktime = 0;
    std::strcpy(appmkversion, "1.00.0000");
    gRegisterExportBusy = 0;
}
} // namespace detail

const FecInfo* GetFecInfo() { return &gFecInfo; }

void listModuleExports(const ExportListEntry* e, const char* via)
{
    // The flag is raised for the length of the listing and put back at the end, so the caller's
    // setting survives.
    const int tty = foregroundTTY.exchange(1);
    char line[256];
    std::snprintf(line, sizeof line, "Exporting the following properties for %.32s (%.6s)%s:\n", e->exportName,
                  e->localName, via);
    dbgprintf(line, 1);
    for (const PropertyListStruct* head : e->properties)
        for (const PropertyListStruct* p = head; p != nullptr; p = p->next) {
            std::snprintf(line, sizeof line, "\t%.64s (%s) -> %.64s <-\n", p->name, itom(p->access), p->description);
            dbgprintf(line, 1);
        }
    foregroundTTY.store(tty);
}

// Does its work once per entry: a null or already initialized entry returns at once. The
// application's init function runs before the history, alarm and access hooks, so what it sets up
// is there when they are called.
void initEquipmentModule(ExportListEntry* e)
{
    if (e == nullptr || e->thread.initialized.load()) return;
    hooks::clearAccessLock(e);
    if (e->initFunction != nullptr) e->initFunction(e->passUserData ? e->userData : nullptr);
    hooks::rmvAlarmsFromCAS(e);
    hooks::historyInit(e);
    hooks::getAlarmWatchTable(e);
    hooks::getAllowedUsers(e);
    hooks::getAllowedNets(e);
    hooks::getFollowersFromFile(e);
    // A mutex set that is already there is kept; making a new one would leave its present users on
    // other locks.
    if (e->mutexes.hEqmBusyMutex == nullptr) {
        fillField(e->mutexes.moduleName, 6, e->localName);
        eqmInitMutexSet(&e->mutexes);
    }
    e->thread.mutexes = &e->mutexes;
    e->thread.idle.store(gEqmInitializedIdleState.load());
    // Set after the mutexes and the idle state, so that a thread which sees the mark also finds
    // both in place.
    e->thread.initialized.store(1);
    // Both times start equal. ResetServerBaseline later moves the baseline alone, and the start
    // time stays.
    e->startTime = e->baselineTime = nowSeconds();
    hooks::setFailoverConfig(e);
    feclog("%.6s marked as initialized (idle state : %s)", e->localName, e->thread.idle.load() ? "TRUE" : "FALSE");
}

// Returns true when no background thread is left, which is the condition for freeing the module;
// null counts as done. False means that the thread outlasted kBackgroundEndTicks pauses and may
// still use the entry.
bool exitEquipmentModule(ExportListEntry* e)
{
    if (e == nullptr) return true;
    e->thread.exiting.store(1);
    // A background thread of its own (detached) sees the mark after its
    // call or within a tick of its pause, and clears its handle as its last
    // look at the module.
    for (int i = 0; i < kBackgroundEndTicks && e->thread.bkgThread.load() != 0; ++i) millisleep(std::max(1, gSystemTick));
    // The exchange lets the exit function run once, and not at all for a module that was never
    // initialized. A second call after a failed removal therefore only waits for the thread again.
    if (e->thread.initialized.exchange(0) && e->exitFunction != nullptr)
        e->exitFunction(e->passUserData ? e->userData : nullptr);
    return e->thread.bkgThread.load() == 0;
}

namespace detail {
// The new list is stored before the search, so the slot itself no longer counts as a holder of the
// old one. If devices 2 and 5 share a list, clearing device 2 keeps it and clearing device 5 then
// frees it. Giving a device the list it already has changes nothing.
void setDevicePropertyList(ExportListEntry* e, int n, DevicePropertyList* list)
{
    DevicePropertyList* old = e->devices[n].propertyList;
    e->devices[n].propertyList = list;
    if (old == nullptr || old == list) return;
    // Devices of one list name share its record; the last holder frees it
    // (a second reading of the device files assigns the lists afresh).
    for (int i = 0; i < e->deviceCapacity; ++i)
        if (e->devices[i].propertyList == old) return;
    std::free(old->names);
    std::free(old);
}

ExportListEntry* addExportEntry(const char* context, const char* subsystem, const char* name, const char* localName,
                                int devices)
{
    void* memory = std::calloc(1, sizeof(ExportListEntry));
    if (memory == nullptr) return nullptr;
    auto* e = new (memory) ExportListEntry();
    // The span from context up to callCounter is cleared as plain bytes after construction. A
    // member that needs its constructor's work must not be placed inside it.
    std::memset(static_cast<void*>(e->context), 0, offsetof(ExportListEntry, callCounter));
    std::strncpy(e->localName, localName, 6);
    fillField(e->exportName, 32, name);
    fillField(e->context, 32, context);
    fillField(e->subsystem, 16, subsystem[0] != 0 ? subsystem : gDeviceSubSystem);
    std::strncpy(e->thread.name, localName, 6);
    if (const char* alias = getAliasFromTable(e->localName)) std::strncpy(e->localAlias, alias, 6);
    // The counts are 16-bit, so a request for 40000 devices becomes 32767.
    e->numDevices = e->deviceCapacity = static_cast<int16_t>(devices > 32767 ? 32767 : devices);
    e->defaultRegionCode = 255;
    e->moduleIndex = gEqmListSize.fetch_add(1);
    // The entry is filled before the release store makes it the head, so a reader that loads the
    // head with acquire sees it complete. Load and store are two steps: two threads must not add
    // entries at the same time.
    e->next = ExportList.load(std::memory_order_relaxed);
    ExportList.store(e, std::memory_order_release);
    return e;
}
} // namespace detail

// Makes the list entry and its device array, or leaves both to the exports configuration when the
// export text is empty. Returns 0 or a completion code, and -1 when another registration is under
// way.
int RegisterExport(const char* exportText, const char* localName, int devices)
{
    // The services read their configuration for the new module.
    StartServerServices();
    // The guard is declared after this test, so a caller that is turned away does not clear the
    // flag of the one at work.
    if (gRegisterExportBusy.exchange(1) != 0) return -1;
    struct Guard {
        ~Guard() { gRegisterExportBusy = 0; }
    } guard;
    // The server's name, when not registered, comes from its configuration,
    // whatever becomes of the module.
    struct NameFromConfiguration {
        // Runs on each return below. Locals are destroyed in reverse order, so this happens while
        // the busy flag is still held.
        ~NameFromConfiguration()
        {
            if (!gFecNameRegistered.load()) hooks::getFecName();
        }
    } fecName;
    if (ServerExitCondition.load() != 0) return cc::server_not_responding;
    if (localName == nullptr || localName[0] == 0) {
        feclogEx(kLogError, "RegisterExport: missing local equipment module name");
        return cc::parameter_error;
    }
    if (devices < 1) {
        feclogEx(kLogError, "RegisterExport: invalid number of devices %d corrected to 1 device", devices);
        devices = 1;
    }
    feclog("RegisterExport : server (export) name -> %.32s, eqm (local) name -> %.6s, num devices -> %d",
           exportText != nullptr ? exportText : "(null)", localName, devices);
    // A known local name counts as success and nothing is changed: a second call with 20 devices
    // leaves a module of 10 at 10.
    if (getExportListItem(localName) != nullptr) return 0;
    // A module described only by the exports configuration takes its rows
    // from there, which make the entry.
    if (exportText == nullptr || exportText[0] == 0) {
        feclog("looking for exports for local name %.6s", localName);
        return hooks::readModuleExports(localName);
    }

    char text[129] = {};
    std::strncpy(text, exportText, 128);
    char context[33] = {}, subsystem[17] = {}, name[33] = {};
    // The long form is a context, an optional subsystem in brackets and the name:
    // "/LAB[VAC]/PUMPS" gives context LAB, subsystem VAC and name PUMPS. A leading slash without a
    // second one is a parameter error. Without a leading slash the whole text is the name.
    if (text[0] == '/') {
        char* second = std::strchr(text + 1, '/');
        if (second == nullptr) return cc::parameter_error;
        *second = 0;
        char* ctx = text + 1;
        // The second slash has been cut to a terminator by now, so a bracket in the name is not
        // taken for a subsystem. Without a closing bracket the subsystem runs to the end of the
        // context part.
        char* open = std::strchr(ctx, '[');
        if (open != nullptr) {
            char* close = std::strchr(open, ']');
            if (close != nullptr) *close = 0;
            std::strncpy(subsystem, open + 1, 16);
            *open = 0;
        }
        fillField(context, 32, ctx);
        fillField(name, 32, second + 1);
    } else {
        fillField(name, 32, text);
    }
    if (name[0] == 0) return cc::parameter_error;
    // An empty subsystem is filled in the same way, but later, when the entry is made.
    if (context[0] == 0) fillField(context, 32, gDeviceContext);
    if (!detail::validExportName(name, 32) || !detail::validExportName(context, 32)) return cc::invalid_name;

    ExportListEntry* e = detail::addExportEntry(context, subsystem, name, localName, devices);
    if (e == nullptr) return cc::out_of_server_memory;
    // Region rules and device files; a module without them gets empty names.
    hooks::configureNewModule(e);
    // Its alarm definitions now, whichever readers of files are present: a
    // definition the application adds before the start would otherwise keep
    // the file's away.
    hooks::getAlarmInfoTable(e);
    // Comes after the configuration hook because the array takes capacity and default region from
    // the entry as they stand now. It is left alone if it exists already.
    if (detail::ensureDeviceArray(e) != 0) return cc::out_of_server_memory;
    return 0;
}

namespace {
// Common path of both module registrations. Once RegisterExport has succeeded the entry is in the
// list and visible to other threads while its functions are still being set, so the order of the
// stores below matters.
int registerEquipmentModule(const char* exportName, const char* localName, int devices, EqmFunction eqm,
                            EqmTaskFunction init, EqmTaskFunction background, int interval, EqmTaskFunction exit,
                            void* userData, bool withUserData)
{
    // The initialization mutex taken further down belongs to this set.
    if (!gSystemMutexSetInitialized.load()) InitSystemMutexSet();
    // The services first: the environment read now reaches their settings.
    StartServerServices();
    fixFecRepository();
    char trimmed[129] = {};
    if (exportName != nullptr) {
        std::strncpy(trimmed, exportName, 128);
        strtrm(trimmed);
    }
    // Zero and negative counts become one device here, before RegisterExport would log a
    // correction.
    if (devices < 2) devices = 1;
    int rc = RegisterExport(exportName != nullptr ? trimmed : nullptr, localName, devices);
    if (rc != 0) {
        feclogEx(kLogError, "RegisterExport %.32s (%.6s) %d devices : %.32s", exportName ? exportName : "(null)",
                 localName ? localName : "(null)", devices, cc2str(rc));
        return rc;
    }
    // Looked up again because RegisterExport returns just a code, and with the exports
    // configuration the entry is made by a hook: a zero code alone does not prove that it exists.
    ExportListEntry* e = getExportListItem(localName);
    if (e == nullptr) {
        feclogEx(kLogError, "_registerEquipmentModule (%.6s) : non existent element", localName);
        return cc::nonexistent_element;
    }
    // The name servers' own modules: no volatile address cache, and their
    // alarms never go to a central alarm server.
    if (std::strncmp(e->localName, "ENSEQM", 6) == 0) gIgnoreVolatileAddressCache.store(1);
    if (std::strncmp(e->localName, "ENSEQM", 6) == 0 || std::strncmp(e->localName, "GRPEQM", 6) == 0 ||
        std::strncmp(e->localName, "CASEQM", 6) == 0 || std::strncmp(gFecName, "GENS", 17) == 0)
        e->alarms.casCleared = 1;
    // Set before the background task is prepared, which copies both values into its own record.
    if (withUserData) {
        e->passUserData = 1;
        e->userData = userData;
    }
    e->eqmFunction = eqm;
    // Raised but not cleared when there is no function, so a mark set earlier for property
    // handlers stays.
    if (eqm != nullptr) e->hasEqmFunction = 1;
    const int32_t backgroundInterval = bkgTaskInterval(interval);
    // Stored before the function, so the cycle does not meet a new function with an old interval.
    e->backgroundInterval.store(backgroundInterval);
    // A task on a thread of its own leaves the entry's function empty: the
    // cycle, which reads the entry meanwhile, never calls it too.
    const bool ownThread = background != nullptr && GetUseMultiThreadedBackgroundTasks();
    e->backgroundFunction.store(ownThread ? nullptr : background);
    if (ownThread) {
        feclog("FEC: module %.6s is using multi-threaded background tasks", e->localName);
        e->bkgTask = new (std::nothrow) BkgTask{};
        if (e->bkgTask == nullptr) {
            feclogEx(kLogError, "_registerEquipmentModule : cannot allocate background thread task!");
            return cc::out_of_local_memory;
        }
        // The record must be complete before bkgCreateThread, as the new thread works from it.
        e->bkgTask->function = background;
        e->bkgTask->interval = backgroundInterval;
        e->bkgTask->takesArg = e->passUserData;
        e->bkgTask->module = &e->thread;
        e->bkgTask->arg = e->userData;
        e->thread.busy.store(0);
        bkgCreateThread(e->bkgTask);
    }
    // A background task called from the cycle sets how often the cycle must
    // turn (a polling cycle turns without waiting anyway).
    if (gIsCyclePollingMode.load() == 0 && background != nullptr && !ownThread &&
        backgroundInterval < MaxPollingRate.load()) {
        // The polling rate falls to the task's interval, and the deadband follows if it is longer.
        // With a rate of 1000, a deadband of 100 and an interval of 50, both become 50; with an
        // interval of 200 the rate becomes 200 and the deadband stays at 100. Neither is raised
        // here.
        const int deadband = gSystemCycleDeadband.load();
        if (backgroundInterval < deadband) {
            feclog("adjust cycle deadband (due to background task) from %d to %d msec", deadband,
                   backgroundInterval);
            gSystemCycleDeadband.store(backgroundInterval);
        }
        MaxPollingRate.store(static_cast<int16_t>(backgroundInterval));
    }
    e->initFunction = init;
    e->exitFunction = exit;
    if (WaitForMutex(hSystemInitMutex, -1) != 0) {
        feclogEx(kLogError, "_registerEquipmentModule : cannot get system initialization mutex !");
        return cc::mutex_error;
    }
    feclog("%12s task registration: %s %s %s", e->localName, init ? "INIT" : "----", background ? "BCKG" : "----",
           exit ? "EXIT" : "----");
    // While the modules are not yet marked as initialized, the entry is just registered.
    // Afterwards it is initialized right here, with the initialization mutex held.
    if (EquipmentModulesInitialized.load()) {
        feclog("%.6s : late equipment module registration", e->localName);
        // A server that started without modules runs its first-pass work
        // again for this one.
        if (gExportListEmptyInitialization.load()) {
            hooks::clearLastMinuteInit();
            feclog("reset last-minute initialization");
        }
        initEquipmentModule(e);
        if (hooks::lastMinuteInitDone() && gStartupDebug.load()) listModuleExports(e, " via configuration file");
    }
    hooks::updateFecManifest(e);
    // The name servers learn of the module with the next pass.
    hooks::exportsChanged();
    ReleaseSystemMutex(hSystemInitMutex);
    return 0;
}
} // namespace

// Init and exit functions registered this way are called with a null pointer.
int RegisterEquipmentModule(const char* exportName, const char* localName, int devices, EqmFunction eqm,
                            EqmTaskFunction init, EqmTaskFunction background, int interval, EqmTaskFunction exit)
{
    return registerEquipmentModule(exportName, localName, devices, eqm, init, background, interval, exit, nullptr,
                                   false);
}

// The pointer is kept and handed to the init and exit functions, and to a background task on its
// own thread. What it points to must outlive the module, even when it is null for the caller's
// purposes the call still counts as having user data.
int RegisterEquipmentModuleEx(const char* exportName, const char* localName, int devices, EqmFunction eqm,
                              EqmTaskFunction init, EqmTaskFunction background, int interval, EqmTaskFunction exit,
                              void* userData)
{
    return registerEquipmentModule(exportName, localName, devices, eqm, init, background, interval, exit, userData,
                                   true);
}

// Registers a single module under the fixed local name INTEQM. A device name that fails is logged
// and the loop goes on, so the code returned is that of the last failure. The array must hold as
// many names as there are devices.
int RegisterServer(const char* exportName, int devices, const char* const* deviceNames)
{
    if (exportName == nullptr || devices == 0) return cc::parameter_error;
    int rc = RegisterEquipmentModule(exportName, "INTEQM", devices, nullptr, nullptr, nullptr, 0, nullptr);
    if (rc == 0 && deviceNames != nullptr) {
        for (int i = 0; i < devices; ++i) {
            const int drc = RegisterDeviceName("INTEQM", deviceNames[i], i);
            if (drc != 0) {
                feclogEx(kLogError, "RegisterServer %.32s : RegisterDeviceName %.64s failed : %.32s", exportName,
                         deviceNames[i] ? deviceNames[i] : "(null)", cc2str(drc));
                rc = drc;
            }
        }
    }
    feclog("RegisterServer: %s (%d devices) : %.32s", exportName, devices, cc2str(rc));
    return rc;
}

// Returns the property number, or a completion code with its sign turned. One name may have
// several records that differ in size, format or access; they share one id. A call that matches a
// record refreshes it, and other calls add a new one.
int RegisterPropertyInformationEx(const char* module, const char* property, const DTYPE* output, const DTYPE* input,
                                  int access, int arrayType, int rowLength, const char* description,
                                  const UnitsRecord* units, const UnitsRecord* xUnits, int id, const char* redirection)
{
    if (ExportList.load() == nullptr) return -cc::nonexistent_element;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return -cc::nonexistent_element;
    if (property == nullptr || !detail::validItemName(property)) return -cc::invalid_name;
    const size_t len = std::strlen(property);
    // A name such as "PUMP.NAM" marks the module as bringing device names through its properties.
    // ".NAM" alone is too short, and "PUMP.NAM.NAM" is left out by the second test.
    if (len > 4 && std::strcmp(property + len - 4, ".NAM") == 0 && std::strstr(property, ".NAM.NAM") == nullptr) {
        e->hasDeviceListsFromProperties = 1;
        acquireDeviceNamesFromProperties.store(1);
    }

    const int sizeOut = output != nullptr ? output->elementCount : 0;
    const int sizeIn = input != nullptr ? input->elementCount : 0;
    const int formatOut = output != nullptr ? output->format : kNullFormat;
    const int formatIn = input != nullptr ? input->format : kNullFormat;
    const int bucket = propertyBucket(property);
    // The first pass revives the records of this name that RemoveProperty had marked, and picks up
    // their id. It goes through the whole bucket, so all variants of the name come back together,
    // whichever of them is being registered.
    int knownId = -1;
    for (PropertyListStruct* p = e->properties[bucket]; p != nullptr; p = p->next) {
        if (strnicmp(p->name, property, kNameSize) != 0) continue;
        p->removed = 0;
        knownId = p->id;
    }
    for (PropertyListStruct* p = e->properties[bucket]; p != nullptr; p = p->next) {
        if (strnicmp(p->name, property, kNameSize) != 0) continue;
        // A missing output or input matches a record whose size on that side is 0. Otherwise size
        // and format must be equal, and for structures the tag as well.
        const bool outSame = output == nullptr
                                 ? p->sizeOut == 0
                                 : (static_cast<int>(p->sizeOut) == sizeOut && p->formatOut == formatOut &&
                                    (!tagMatters(formatOut) || std::strncmp(p->tagOut, output->tag, 16) == 0));
        const bool inSame = input == nullptr
                                ? p->sizeIn == 0
                                : (static_cast<int>(p->sizeIn) == sizeIn && p->formatIn == formatIn &&
                                   (!tagMatters(formatIn) || std::strncmp(p->tagIn, input->tag, 16) == 0));
        // The marks are kept apart from the stored access: a registration
        // with a mark finds the record registered before.
        if (!outSame || !inSame || p->access != static_cast<uint16_t>(access & ~kAccessMarks)) continue;
        p->arrayType = static_cast<int16_t>(arrayType);
        if (rowLength != 0) {
            p->rowLength = static_cast<uint16_t>(rowLength);
            p->rows = static_cast<int16_t>(p->sizeOut / static_cast<uint32_t>(rowLength));
        }
        setDescription(p, description);
        applyRedirectionInfoToProperty(e->localName, p, redirection);
        return propertyNumberOfId(p->id);
    }

    auto* p = static_cast<PropertyListStruct*>(std::calloc(1, sizeof(PropertyListStruct)));
    if (p == nullptr) return -cc::out_of_server_memory;
    // Shorter names are stored whole. The comparisons also stop at kNameSize, so a longer name
    // still finds its shortened record.
    if (len > kNameSize) feclogEx(kLogWarn, "property %s truncated to %d characters", property, kNameSize);
    fillField(p->name, kNameSize, property);
    if (const char* alias = getAliasFromTable(property)) fillField(p->alias, kNameSize, alias);
    // A further variant of a known name takes over its id, so callers see one property. A new name
    // uses the caller's id, or the present number of properties when that is negative.
    p->id = knownId >= 0 ? knownId : makePropertyId(property, id >= 0 ? id : e->numProperties);
    // Both sides start without a format, and a side for which no type is given stays so.
    p->formatOut = static_cast<int16_t>(kNullFormat);
    p->formatIn = static_cast<int16_t>(kNullFormat);
    if (output != nullptr) {
        p->sizeOut = static_cast<uint32_t>(sizeOut > 0 ? sizeOut : 0);
        p->formatOut = static_cast<int16_t>(formatOut);
        int type = arrayType;
        if (!(type & AT_DOUBLE)) {
            if ((type & AT_CHANNEL) && p->sizeOut > 0) {
                // One channel per element; the names of its own device list,
                // when it gets one, replace the count.
                p->numDeviceNames = static_cast<int32_t>(p->sizeOut);
                if ((access & kMarkSaveRestore) && static_cast<int>(p->sizeOut) < e->numDevices)
                    feclogEx(kLogWarn,
                             "%.6s: Save-and-Restore for property %.64s will honor %d channel(s) rather than all %d "
                             "devices due to registration",
                             e->localName, p->name, static_cast<int>(p->sizeOut), static_cast<int>(e->numDevices));
            }
            // The array type follows the size unless it is a double array. Type 0 with 10 elements
            // becomes AT_SINGLE, and type 0 with one element becomes AT_SCALAR without a message.
            // A size of 0 leaves the type as given.
            if (p->sizeOut > 1) {
                type |= AT_SINGLE;
            } else if (p->sizeOut == 1 && !(type & AT_SCALAR)) {
                if (type != 0)
                    feclogEx(kLogWarn, "%.6s: Changing array type for property %.64s from %s to SCALAR due to output size = 1",
                             e->localName, p->name, GetArrayTypeAsString(type));
                type = AT_SCALAR;
            }
        }
        p->arrayType = static_cast<int16_t>(type);
        if (output->tag[0] != 0) std::memcpy(p->tagOut, output->tag, 16);
        // A double array is split into rows: 1024 elements with a row length of 256 give 4 rows.
        // Other outputs are one row, 100 elements giving length 100 and 1 row. The row length has
        // 16 bits, so above 65535 elements both values are set to 0.
        if (rowLength != 0 && (type & AT_DOUBLE)) {
            p->rowLength = static_cast<uint16_t>(rowLength);
            p->rows = static_cast<int16_t>(p->sizeOut / static_cast<uint32_t>(rowLength));
        } else if (p->sizeOut > 65535) {
            p->rowLength = 0;
            p->rows = 0;
        } else {
            p->rowLength = static_cast<uint16_t>(p->sizeOut);
            p->rows = 1;
        }
    } else {
        p->arrayType = static_cast<int16_t>(arrayType);
    }
    if (input != nullptr) {
        p->sizeIn = static_cast<uint32_t>(sizeIn > 0 ? sizeIn : 0);
        p->formatIn = static_cast<int16_t>(formatIn);
        if (input->tag[0] != 0) std::memcpy(p->tagIn, input->tag, 16);
    }
    // 1 means that the property can also be read in the ordinary way, 2 that XREAD stands without
    // READ.
    if (access & ACC_XREAD) p->xread = (access & ACC_READ) ? 1 : 2;
    if (access & ACC_FORCEOUTPUT) p->forceOutput = 1;
    p->access = static_cast<uint16_t>(access & ~kAccessMarks);
    p->marks = static_cast<uint16_t>(access & (kMarkHistory | kMarkSaveRestore));
    setDescription(p, description);
    applyRedirectionInfoToProperty(e->localName, p, redirection);
    // Applied after the description, so units given as arguments replace those parsed from its
    // text.
    if (units != nullptr) p->units = *units;
    if (xUnits != nullptr) p->xUnits = *xUnits;
    // The record is linked when it is complete and before the hooks run, so a hook that looks the
    // property up finds it. The newest record stands first in its bucket.
    p->next = e->properties[bucket];
    e->properties[bucket] = p;
    ++e->numProperties;
    hooks::configureNewProperty(e, p);
    if (p->marks & kMarkHistory) hooks::registerHistoryMark(e, p);
    if (p->marks & kMarkSaveRestore) hooks::registerSaveRestoreMark(e, p);
    return propertyNumberOfId(p->id);
}

int RegisterPropertyInformation(const char* module, const char* property, const DTYPE* output, const DTYPE* input,
                                int access, int arrayType, int rowLength, const char* description, int id,
                                const char* redirection)
{
    return RegisterPropertyInformationEx(module, property, output, input, access, arrayType, rowLength, description,
                                         nullptr, nullptr, id, redirection);
}

// One size and format serve both directions, and the input side exists only with write access. A
// read-only property is therefore registered without an input.
int RegisterPropertyEx(const char* module, const char* property, int size, int format, int access,
                       const char* description, int id)
{
    DTYPE out{};
    out.elementCount = size;
    out.format = static_cast<int16_t>(format);
    DTYPE in = out;
    return RegisterPropertyInformationEx(module, property, &out, (access & ACC_WRITE) ? &in : nullptr, access, 0, 0,
                                         description, nullptr, nullptr, id, nullptr);
}

// The id of -1 asks for a number derived from the count of properties.
int RegisterProperty(const char* module, const char* property, int size, int format, int access,
                     const char* description)
{
    return RegisterPropertyEx(module, property, size, format, access, description, -1);
}

// Sets the handler on each live record of the name, so variants with other sizes or formats share
// it. Removed records are passed over, and if no other is left the result is nonexistent_property.
int AssignPropertyHandlerEx(const char* module, const char* property, PropertyHandler handler, void* handlerData)
{
    ExportListEntry* e = getExportListItem(module);
    int rc = cc::nonexistent_property;
    if (e == nullptr) {
        rc = cc::nonexistent_element;
    } else if (property != nullptr) {
        const int bucket = propertyBucket(property);
        for (PropertyListStruct* p = e->properties[bucket]; p != nullptr; p = p->next) {
            if (p->removed || strnicmp(p->name, property, kNameSize) != 0) continue;
            p->handler = handler;
            p->handlerData = handlerData;
            rc = 0;
        }
        // This mark is also a condition for giving a property its own device list.
        if (handler != nullptr || e->eqmFunction != nullptr) e->hasEqmFunction = 1;
    }
    feclog("AssignPropertyHandler (eqm %.6s prop %.64s) : %.32s", detail::moduleOrDefault(module),
           property ? property : "(null)", cc2str(rc));
    return rc;
}

int AssignPropertyHandler(const char* module, const char* property, PropertyHandler handler)
{
    return AssignPropertyHandlerEx(module, property, handler, nullptr);
}

// Turns the signed result of the registration into a plain completion code: 0 for success, so the
// property number is not passed on. If assigning the handler fails, the property stays registered.
int RegisterPropertyAndHandlerEx(const char* module, PropertyHandler handler, const char* property,
                                 const DTYPE* output, const DTYPE* input, int access, int arrayType, int rowLength,
                                 const char* description, const UnitsRecord* units, const UnitsRecord* xUnits, int id,
                                 void* handlerData)
{
    const int n = RegisterPropertyInformationEx(module, property, output, input, access, arrayType, rowLength,
                                                description, units, xUnits, id, nullptr);
    if (n < 0) {
        feclogEx(kLogError, "RegisterPropertyAndHandler: RegisterProperty %.64s failed : %.32s",
                 property ? property : "(null)", cc2str(-n));
        return -n;
    }
    const int rc = AssignPropertyHandlerEx(module, property, handler, handlerData);
    if (rc != 0)
        feclogEx(kLogError, "RegisterPropertyAndHandler : AssignPropertyHandler(%s,%s) failed : %.32s",
                 detail::moduleOrDefault(module), property, cc2str(rc));
    return rc;
}

int RegisterPropertyAndHandler(const char* module, PropertyHandler handler, const char* property,
                               const DTYPE* output, const DTYPE* input, int access, int arrayType, int rowLength,
                               const char* description, const UnitsRecord* units, const UnitsRecord* xUnits, int id)
{
    return RegisterPropertyAndHandlerEx(module, handler, property, output, input, access, arrayType, rowLength,
                                        description, units, xUnits, id, nullptr);
}

// The module's properties now come from the function, so the given count replaces the one kept by
// registrations. The lookup cache is cleared because its answers may come from before the change.
int RegisterPropertyQueryFunction(const char* module, PropertyQueryFunction function, int numProperties)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    e->queryFunction = function;
    e->numProperties = static_cast<int16_t>(numProperties);
    clearPropertyLookupCache();
    return 0;
}

// Sets a second, separate function slot. Either slot makes RemoveProperty refuse the module.
int RegisterXPropertyQueryFunction(const char* module, PropertyQueryFunction function, int numProperties)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    e->legacyQueryFunction = function;
    e->numProperties = static_cast<int16_t>(numProperties);
    clearPropertyLookupCache();
    return 0;
}

// Marks the records of the name and keeps their memory, so pointers held elsewhere stay valid and
// a later registration revives them with the same id. A name that is not registered also gives 0.
int RemoveProperty(const char* module, const char* property)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (e->queryFunction != nullptr || e->legacyQueryFunction != nullptr) return cc::command_not_accepted;
    if (property == nullptr) return 0;
    const int bucket = propertyBucket(property);
    for (PropertyListStruct* p = e->properties[bucket]; p != nullptr; p = p->next)
        if (strnicmp(p->name, property, kNameSize) == 0) p->removed = 1;
    clearPropertyLookupCache();
    return 0;
}

// Puts a name into a slot and keeps names unique within the module. If PUMP is in slot 3 and is
// registered for slot 5, slot 3 is renamed "#3" and slot 5 becomes PUMP. The number must be below
// the capacity.
int RegisterDeviceName(const char* module, const char* name, int number)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (name == nullptr) return cc::parameter_error;
    if (!detail::validItemName(name)) return cc::invalid_name;
    if (number < 0 || number >= e->deviceCapacity) return cc::out_of_range;
    if (detail::ensureDeviceArray(e) != 0) return cc::out_of_server_memory;
    if (std::strlen(name) > kNameSize) feclogEx(kLogWarn, "device name %s truncated to %d characters", name, kNameSize);
    char cut[kNameSize + 1] = {};
    std::strncpy(cut, name, kNameSize);
    strtrm(cut);
    if (cut[0] != '#') {
        const int k = detail::deviceIndexByName(e, cut);
        // The name is already in its place: this just takes back a removal mark, and the
        // configuration hook is not called again.
        if (k == number) {
            e->devices[k].reserved = 0;
            return 0;
        }
        if (k >= 0) {
            unhashDevice(e, k);
            std::snprintf(e->devices[k].name, kNameSize, "#%d", k);
        }
    }
    // The slot's former name must leave the hash before it is overwritten, since its bucket can be
    // found from that name alone.
    unhashDevice(e, number);
    fillField(e->devices[number].name, kNameSize, cut);
    // Naming device 0 is what marks the module as having device names.
    if (number == 0 && cut[0] != 0) e->hasDeviceNames = 1;
    e->devices[number].reserved = 0;
    e->devices[number].number = number;
    e->devices[number].region = static_cast<uint32_t>(e->defaultRegionCode);
    if (e->deviceCapacity > kDeviceHashThreshold) {
        if (e->deviceHash == nullptr) makeEqpDevicesHashTable(e);
        detail::hashDevice(e, number);
    }
    hooks::configureNewDevice(e, number);
    return 0;
}

// Empties the slot but keeps it, so the numbers of the other devices do not shift. Device 4
// becomes "reserved#4" until RegisterDeviceName gives the slot a name again.
int RemoveDevice(const char* module, const char* name)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (e->devices == nullptr) return cc::not_initialized;
    if (WaitForMutex(hSystemKernelMutex, 3 * gSystemTick) != 0) return cc::semaphore_blocked;
    // Named as everywhere else: by its name or as "#<number>".
    const int n = name != nullptr ? GetValidDeviceNumber(e->localName, name, nullptr, 0) : -1;
    if (n < 0 || n >= e->numDevices) {
        ReleaseSystemMutex(hSystemKernelMutex);
        return cc::out_of_range;
    }
    // Taken after the kernel mutex and released before it. Code that needs both must keep this
    // order, or two threads can block each other.
    if (WaitForMutex(hAlmTblMutex, -1) != 0) {
        ReleaseSystemMutex(hSystemKernelMutex);
        return cc::mutex_error;
    }
    unhashDevice(e, n);
    DeviceListEntry& d = e->devices[n];
    std::snprintf(d.name, kNameSize, "reserved#%d", n);
    d.reserved = 1;
    std::free(d.description);
    std::free(d.redirection);
    std::free(d.location);
    d.description = d.redirection = d.location = nullptr;
    // The contents of the list go first, then the record that holds them.
    if (d.acl != nullptr) freeAccessList(*d.acl);
    std::free(d.acl);
    d.acl = nullptr;
    std::free(d.group);
    d.group = nullptr;
    hooks::freeDeviceAlarms(e, n);
    // Goes through the helper because other devices may share the list; freeing it directly would
    // leave them with a dangling pointer.
    detail::setDevicePropertyList(e, n, nullptr);
    ReleaseSystemMutex(hAlmTblMutex);
    ReleaseSystemMutex(hSystemKernelMutex);
    return 0;
}

// Capacity can grow but not shrink: an equal or smaller value returns already_assigned, and the
// limit is 32767. The number of devices in use is not changed.
int SetSizeDeviceCapacity(const char* module, int capacity)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || capacity == 0) return cc::parameter_error;
    if (e->deviceCapacity == 0) return cc::not_initialized;
    if (capacity <= e->deviceCapacity) return cc::already_assigned;
    if (capacity > 32767) return cc::out_of_range;
    // Without an array there is nothing to move, and the new value is used when the array is made.
    if (e->devices == nullptr) {
        e->deviceCapacity = static_cast<int16_t>(capacity);
        return 0;
    }
    const int old = e->deviceCapacity;
    // The block may move, which leaves the name pointer of each entry stale until it is set again
    // below.
    auto* block = static_cast<char*>(std::realloc(e->deviceNameBlock, static_cast<size_t>(capacity) * kNameSize));
    if (block == nullptr) {
        feclogEx(kLogError, "could not increase device capacity: %.32s", cc2str(cc::out_of_server_memory));
        return cc::out_of_server_memory;
    }
    e->deviceNameBlock = block;
    auto* devices = static_cast<DeviceListEntry*>(std::realloc(e->devices, static_cast<size_t>(capacity) * sizeof(DeviceListEntry)));
    if (devices == nullptr) {
        // The larger name block is already in place and the old one may be gone, so the old
        // entries must point into the new block even though the call fails. Capacity stays at its
        // old value.
        for (int i = 0; i < old; ++i) e->devices[i].name = block + static_cast<size_t>(i) * kNameSize;
        feclogEx(kLogError, "could not increase device capacity: %.32s", cc2str(cc::out_of_server_memory));
        return cc::out_of_server_memory;
    }
    e->devices = devices;
    // Only the part behind the old slots is cleared, as realloc leaves added memory with undefined
    // contents.
    std::memset(block + static_cast<size_t>(old) * kNameSize, 0, static_cast<size_t>(capacity - old) * kNameSize);
    std::memset(static_cast<void*>(devices + old), 0, static_cast<size_t>(capacity - old) * sizeof(DeviceListEntry));
    for (int i = 0; i < capacity; ++i) {
        devices[i].name = block + static_cast<size_t>(i) * kNameSize;
        // New slots take their index as their number, like a new array.
        if (i >= old) devices[i].number = i;
    }
    // Raised at the end, when the new slots have names and numbers.
    e->deviceCapacity = static_cast<int16_t>(capacity);
    if (capacity > kDeviceHashThreshold) makeEqpDevicesHashTable(e);
    return 0;
}

int AssignNumDevices(const char* module, int number)
{
    ExportListEntry* e = nullptr;
    // The list is searched directly, so a null module finds nothing and is refused.
    if (module != nullptr)
        for (ExportListEntry* x = ExportList.load(std::memory_order_acquire); x != nullptr && e == nullptr; x = x->next)
            if (detail::sameModule(x->localName, module)) e = x;
    if (e == nullptr) return cc::nonexistent_element;
    if (number < 0 || number >= e->deviceCapacity) return cc::out_of_range;
    e->numDevices = static_cast<int16_t>(number);
    rebuildDeviceHash(e);
    // The group's members are counted by the group name server.
    if (e->groupName[0] != 0) hooks::joinEquipmentGroup(e);
    return 0;
}

// Gives a property its own device names. They come as one flat block of count fields of kNameSize
// bytes, not as an array of pointers. The module must have an equipment function or handler mark.
// With keepAssigned, a list that is already there stays and the call still succeeds.
int detail::assignPropertyDeviceList(const char* module, const char* property, const char* names, int count,
                                     bool keepAssigned)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || count <= 0 || names == nullptr || !e->hasEqmFunction) return cc::parameter_error;
    if (property == nullptr) return cc::illegal_property;
    if (std::strlen(property) > 60) return cc::string_too_long;
    std::vector<char> block(static_cast<size_t>(count) * kNameSize);
    for (int i = 0; i < count; ++i) {
        // A field may be filled to its last byte without a terminator; the extra byte here ends
        // the text for trimming.
        char name[kNameSize + 1] = {};
        std::memcpy(name, names + static_cast<size_t>(i) * kNameSize, kNameSize);
        fillField(block.data() + static_cast<size_t>(i) * kNameSize, kNameSize, strtrm(name));
    }
    const int bucket = propertyBucket(property);
    {
        // Search, test and replacement happen under one lock, so no other holder of it can assign
        // a list between the test for an existing one and the change.
        const std::lock_guard<std::recursive_mutex> lists(detail::deviceListsMutex());
        PropertyListStruct* first = nullptr;
        for (PropertyListStruct* p = e->properties[bucket]; p != nullptr && first == nullptr; p = p->next)
            if (!p->removed && strnicmp(p->name, property, kNameSize) == 0) first = p;
        if (first == nullptr) return cc::illegal_property;
        if (keepAssigned && first->deviceNames != nullptr && first->numDeviceNames > 0) return 0;
        if (detail::setPropertyDeviceNames(e, property, block.data(), count) < 0) return cc::out_of_server_memory;
        e->hasDeviceListsFromProperties = 1;
    }
    clearPropertyLookupCache();
    // A save-and-restore buffer was sized for the old devices: it is made
    // again for the new ones and filled from the settings file. Marked
    // without the list lock: the mark takes the save-and-restore lock, under
    // which device lists are read.
    for (PropertyListStruct* p = e->properties[bucket]; p != nullptr; p = p->next) {
        if (strnicmp(p->name, property, kNameSize) != 0 || p->saveRestoreBuffer == nullptr) continue;
        std::free(p->saveRestoreBuffer);
        p->saveRestoreBuffer = nullptr;
        p->saveRestoreCount = 0;
        hooks::registerSaveRestoreMark(e, p);
    }
    return 0;
}

// Replaces a list the property already has.
int AssignDeviceListToProperty(const char* module, const char* property, const char* names, int count)
{
    return detail::assignPropertyDeviceList(module, property, names, count, false);
}

int resetPropertyDeviceList(const char* module, const char* property)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || !e->hasEqmFunction) return cc::nonexistent_element;
    if (!e->hasDeviceListsFromProperties) return cc::not_applicable;
    if (property == nullptr) return cc::illegal_property;
    if (std::strlen(property) > 60) return 54;
    // The block is kept until the module is freed: a name read from it may
    // still be in use on another thread.
    const bool found = detail::setPropertyDeviceNames(e, property, nullptr, 0) > 0;
    clearPropertyLookupCache();
    return found ? 0 : cc::illegal_property;
}

// Resolves the device to its slot and leaves the rest to assignPropertyListAt. The module's device
// array must exist, and the slot must lie within both the number of devices and the capacity.
int AssignPropertyList(const char* module, const char* device, const char* listName, int count, const char* names)
{
    if (module == nullptr || device == nullptr || listName == nullptr || names == nullptr) return cc::parameter_error;
    if (count < 1) return cc::illegal_data_size;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (e->devices == nullptr || e->numDevices == 0) return cc::code_failure;
    const int n = GetValidDeviceNumber(module, device, nullptr, 0);
    if (n < 0 || n >= e->numDevices || n >= e->deviceCapacity) return cc::device_not_connected;
    return detail::assignPropertyListAt(e, n, listName, count, names);
}

// Lists are shared by name. The devices before n are searched, and on a match the given names are
// not read: if MOTORS with 3 names is on device 0 and comes for device 2 with 4, the difference is
// logged and device 2 gets the list of 3. Otherwise the names are copied and the caller keeps its
// own block.
int detail::assignPropertyListAt(ExportListEntry* e, int n, const char* listName, int count, const char* names)
{
    for (int i = 0; i < n; ++i) {
        DevicePropertyList* other = e->devices[i].propertyList;
        if (other == nullptr || strnicmp(other->name, listName, kNameSize) != 0) continue;
        if (other->count != static_cast<uint32_t>(count))
            feclogEx(kLogError, "attempt to assign known property list %.64s to %.64s with inconsistent list size (%d vs. %d)",
                     listName, e->devices[n].name != nullptr ? e->devices[n].name : "", count, static_cast<int>(other->count));
        setDevicePropertyList(e, n, other);
        e->hasDevicePropertyLists = 1;
        return 0;
    }
    auto* list = static_cast<DevicePropertyList*>(std::calloc(1, sizeof(DevicePropertyList)));
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(count) * kNameSize));
    if (list == nullptr || copy == nullptr) {
        std::free(list);
        std::free(copy);
        return cc::out_of_server_memory;
    }
    std::memcpy(copy, names, static_cast<size_t>(count) * kNameSize);
    list->names = copy;
    list->count = static_cast<uint32_t>(count);
    fillField(list->name, kNameSize, listName);
    // The helper also drops the list this device had before and frees it if no other device holds
    // it.
    setDevicePropertyList(e, n, list);
    e->hasDevicePropertyLists = 1;
    return 0;
}

// Stops the module, unlinks it and then frees it, in that order. If its background thread does not
// end, the entry stays linked and a later call can try again, though its exit function may already
// have run.
int RemoveEquipmentModule(const char* localName)
{
    if (localName == nullptr) return cc::nonexistent_element;
    ExportListEntry* e = getExportListItem(localName);
    if (e == nullptr) return cc::nonexistent_element;
    if (WaitForMutex(hSystemServerMutex, 3 * gSystemTick) != 0) return cc::semaphore_blocked;
    // A background call that does not end keeps the module's memory.
    if (!exitEquipmentModule(e)) {
        ReleaseSystemMutex(hSystemServerMutex);
        return cc::semaphore_blocked;
    }
    // Unlink: the head is swapped atomically, inner links under the mutex.
    ExportListEntry* head = ExportList.load(std::memory_order_acquire);
    if (head == e) {
        ExportList.store(e->next, std::memory_order_release);
    } else {
        for (ExportListEntry* x = head; x != nullptr; x = x->next)
            if (x->next == e) {
                x->next = e->next;
                break;
            }
    }
    // Cached lookups may point into the module, so they go before its memory does.
    clearPropertyLookupCache();
    ReleaseSystemMutex(hSystemServerMutex);
    // A thread that reached the entry before it was unlinked gets one tick to leave it. The wait
    // comes after the mutex is released, so that others are not held up.
    _SystemDelay(gSystemTick);
    detail::freeModule(e);
    return 0;
}

namespace {
constexpr int kUdpPort = 9003;
constexpr int kTcpPort = 8503;
constexpr int kMulticastPort = 9503;
} // namespace

// The application's die function is told first. If consumeDieAnotherDay() reports true the process
// goes on and this function returns, so callers must have a result ready for that case.
void abortForInvalidPortOffset(const char* text)
{
    dbglog("%s", text);
    feclogEx(kLogFatal, "%s", text);
    if (DieFunction die = GetDieFunction(); die != nullptr) die(text);
    if (consumeDieAnotherDay()) return;
    std::fprintf(stderr, "%s\n", text);
    feclogEx(kLogFatal, "Aborting server process! (fix this problem and try again!)");
    std::exit(1);
}

// The multicast port does not move with the offset, so two offsets would land on it: 500, as 9003
// + 500 is 9503, and 1000, as 8503 + 1000 is 9503. They become 501 and 1001. An offset from 55501
// up ends the process, or comes back unchanged if the abort was called off.
int validatePortOffset(int offset)
{
    if (offset >= 55501) {
        char text[64];
        std::snprintf(text, sizeof text, "invalid port offset %d !", offset);
        abortForInvalidPortOffset(text);
        return offset;
    }
    for (const int port : {kUdpPort, kTcpPort}) {
        if (port + offset != kMulticastPort) continue;
        const int corrected = offset + 1;
        feclogEx(kLogWarn, "port offset %d collides with multicast port, corrected to %d", offset, corrected);
        offset = corrected;
    }
    return offset;
}

// Sets the server's identity once. Call it before registering modules, because the context and
// subsystem set here are the defaults they take. A second call changes nothing: it gives 0 for the
// same name, compared without case, and not_allowed for another.
int RegisterFecInformation(const char* fecName, const char* subsystem, const char* context,
                           const char* description, const char* location, const char* hardware,
                           const char* responsible, int portOffset)
{
    StartServerServices();
    if (fecName == nullptr) return cc::parameter_error;
    if (gFecNameRegistered.load()) {
        feclogEx(kLogError, "FEC Name %.16s already registered for this server", gFecName);
        return strnicmp(gFecName, fecName, 16) == 0 ? 0 : cc::not_allowed;
    }
    if (!detail::validExportName(fecName, 16)) return cc::invalid_name;
    if (strnicmp(fecName, "ENS", 16) == 0) isEquipmentNameServer(1);
    if (strnicmp(fecName, "GENS", 16) == 0) isGroupNameServer(1);
    SetFecName(fecName);
    gFecInfo = FecInfo{};
    fillField(gFecInfo.version, sizeof gFecInfo.version, GetSystemVersionString());
    std::strcpy(gFecInfo.os, "MACOS");
    fillText(gFecInfo.description, sizeof gFecInfo.description, description);
    fillText(gFecInfo.location, sizeof gFecInfo.location, location);
    fillText(gFecInfo.hardware, sizeof gFecInfo.hardware, hardware);
    fillText(gFecInfo.responsible, sizeof gFecInfo.responsible, responsible);
    char owner[32] = {};
    SetVarimUserName(whoami(owner));
    fillText(gUserName, sizeof gUserName, gFecName);
    SetUserType("FEC");
    // Negative offsets count as 0 before the check.
    gPortOffset = validatePortOffset(portOffset > 0 ? portOffset : 0);
    // An empty context or subsystem leaves the present default in place instead of clearing it.
    if (context != nullptr && context[0] != 0) fillText(gDeviceContext, sizeof gDeviceContext, context);
    if (subsystem != nullptr && subsystem[0] != 0) fillText(gDeviceSubSystem, sizeof gDeviceSubSystem, subsystem);
    // Set when the fields above are filled. From here on RegisterExport no longer asks the
    // configuration for the server's name.
    gFecNameRegistered = 1;
    feclog("FEC Name %.16s registered from API", gFecName);
    return 0;
}

namespace {
// Takes the subsystem from brackets in the description: "[VAC] pump server" gives VAC, cut at 16
// characters. Without a complete pair of brackets it stays empty and the default subsystem is
// kept. The description itself is passed on whole, brackets included.
int registerFecName(const char* fecName, const char* description, const char* location, const char* hardware,
                    const char* responsible, int portOffset, const char* context)
{
    char subsystem[17] = {};
    if (description != nullptr) {
        const char* open = std::strchr(description, '[');
        const char* close = open != nullptr ? std::strchr(open, ']') : nullptr;
        if (close != nullptr) {
            const size_t n = static_cast<size_t>(close - open - 1);
            std::memcpy(subsystem, open + 1, n < 16 ? n : 16);
        }
    }
    return RegisterFecInformation(fecName, subsystem, context, description, location, hardware, responsible,
                                  portOffset);
}
} // namespace

// The unnamed third argument is accepted and ignored; the subsystem comes from the description.
int RegisterFecName(const char* fecName, const char* description, const char*, const char* location,
                    const char* hardware, const char* responsible, int portOffset)
{
    return registerFecName(fecName, description, location, hardware, responsible, portOffset, nullptr);
}

int RegisterFecNameEx(const char* fecName, const char* description, const char*, const char* location,
                      const char* hardware, const char* responsible, int portOffset, const char* context)
{
    return registerFecName(fecName, description, location, hardware, responsible, portOffset, context);
}

void SetAppDate(int64_t seconds) { appmktime = seconds; }
int64_t GetAppDate() { return appmktime; }

// Minor is padded to two digits and build to four: 2, 3, 45 gives "2.03.0045".
void SetAppVersion(int major, int minor, int build)
{
    std::snprintf(appmkversion, sizeof appmkversion, "%d.%02d.%04d", major, minor, build);
}

const char* GetAppVersion() { return appmkversion; }

// Moves the baseline to now, while the start time and the call counter stay as they are.
int ResetServerBaseline(const char* module)
{
    if (module == nullptr) return cc::parameter_error;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    e->baselineTime = nowSeconds();
    return 0;
}

// An unknown module gives a negative code, so a caller must test the sign before using the count.
int GetNumCalls(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    return e != nullptr ? e->callCounter.load() : -cc::nonexistent_element;
}

} // namespace kosp::server
