#include "kosp/server/kernel/scheduling.h"

#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"

#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kosp::server;

namespace {

struct Scheduled {
    std::string property;
    std::string device; // empty: all devices
};

std::vector<Scheduled> parseList(const char* list)
{
    std::vector<Scheduled> out;
    const std::string text(list, strnlen(list, 4096));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(",|", start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        Scheduled s;
        if (const size_t lt = item.find('<'); lt != std::string::npos) {
            const size_t gt = item.find('>', lt + 1);
            s.device = item.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
            if (s.device.find('*') != std::string::npos) s.device.clear();
            item.resize(lt);
        }
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t\r\n") + 1);
        s.property = item;
        if (!s.property.empty()) out.push_back(s);
        start = end + 1;
    }
    return out;
}

// Marks the due contracts of one property; whether any was. With
// kSchedContractsOnly, mode is the transfer mode their consumers take. The
// table's mutex is held for the walk only. The device is resolved before:
// that may call the module, whose handler may wait for a thread that waits
// for the table. The caller may hold no kernel lock, and taking it here could
// wait for a handler that schedules: the mark is an atomic the scheduler
// takes. What the scheduler changes under that lock (the contract's state,
// flags and consumers) is left to it: it drops the mark of a contract that is
// not to be served.
bool markContracts(const ExportListEntry* module, const Scheduled& s, int flags, uint16_t mode)
{
    bool marked = false;
    const DeviceMatch device(module->localName, s.property.c_str(), s.device.c_str());
    InitSystemMutexSet();
    if (WaitForMutex(hContractTableMutex, -1) != 0) return false;
    const int n = ncontracts.load();
    for (int i = 0; i < n && ContractList != nullptr; ++i) {
        ContractListEntry* c = ContractList[i];
        if (c == nullptr || strncasecmp(c->c.eqm, module->localName, 8) != 0) continue;
        if (!device.matches(c->c.device)) continue;
        if (strncasecmp(c->c.property, s.property.c_str(), 64) != 0) continue;
        if (flags & kSchedContractsOnly) c->dueMode.store(mode);
        c->dueNow.store(true);
        marked = true;
    }
    ReleaseSystemMutex(hContractTableMutex);
    return marked;
}

} // namespace

int _SystemSchedulePropertyEx(const char* moduleName, const char* list, int flags)
{
    if (moduleName == nullptr || list == nullptr) return 20;
    ExportListEntry* module = GetExportListItem(moduleName);
    if (module == nullptr) return 86;
    if (ServerWaiting.load() != 0 || module->thread.initialized.load() == 0) return 152;
    if (module->thread.idle.load() != 0) return 163;
    // The transfer mode comes from the flags as asked, before they are
    // narrowed to contracts.
    const auto mode = static_cast<uint16_t>(0x1000 | (flags & 0xfff));
    if (flags & kSchedContractsOnly) flags = (flags & ~(kSchedHistory | kSchedAlarms)) | kSchedContracts;

    bool contracts = false, history = false, watches = false, separate = false;
    for (const Scheduled& s : parseList(list)) {
        const char* device = s.device.empty() ? nullptr : s.device.c_str();
        PropertyListStruct* p = GetPropertyListStruct(moduleName, s.property.c_str(), device);
        if (p == nullptr) {
            if (kospDebug.load() > 1 || errorDebug.load() != 0)
                dbglog("scheduled property %.64s not found !", s.property.c_str());
        } else if (p->separateThread != 0) {
            separate = true;
        }
        if (flags & kSchedContracts) contracts = markContracts(module, s, flags, mode) || contracts;
        if (flags & kSchedHistory)
            history = kosp::hooks::scheduleHistory(kosp::hooks::kScheduleMark, moduleName, s.property.c_str(), device) > 0 ||
                      history;
        if (flags & kSchedAlarms)
            watches = kosp::hooks::scheduleAlarmWatch(kosp::hooks::kScheduleMark, moduleName, s.property.c_str(), device) > 0 ||
                      watches;
    }

    if (GetSystemSchedulePropertyLazy() != 0) {
        // The scheduler thread does the work.
        if (contracts && hSchedulerSemaphore.load() != 0) ReleaseSystemSemaphore(hSchedulerSemaphore.load());
        if (history) kosp::hooks::scheduleHistory(kosp::hooks::kScheduleFlag, moduleName, nullptr, nullptr);
        return 0;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    if (contracts) doScheduler(&now, gSystemTick, 2, nullptr, nullptr);
    if (!separate) {
        if (history) kosp::hooks::scheduleHistory(kosp::hooks::kScheduleRun, moduleName, nullptr, nullptr);
        if (watches) kosp::hooks::scheduleAlarmWatch(kosp::hooks::kScheduleRun, moduleName, nullptr, nullptr);
    }
    return 0;
}

int _SystemScheduleProperty(const char* module, const char* list)
{
    return _SystemSchedulePropertyEx(module, list, kSchedDefault);
}

int _SystemFireEvent(const char* module, const char* list)
{
    return _SystemSchedulePropertyEx(module, list, kSchedDefault);
}

int ResetMultiChannelProperty(const char* moduleName, const char* list)
{
    if (moduleName == nullptr || list == nullptr) return 20;
    ExportListEntry* module = GetExportListItem(moduleName);
    if (module == nullptr) return 86;
    timeval now{};
    gettimeofday(&now, nullptr);
    for (const Scheduled& s : parseList(list)) {
        msglog(0, "set mca property reset valid floor for %.8s %.64s", moduleName, s.property.c_str());
        for (PropertyListStruct* bucket : module->properties) {
            for (PropertyListStruct* p = bucket; p != nullptr; p = p->next) {
                if (strncasecmp(p->name, s.property.c_str(), 64) == 0) p->mcaValidFloor = static_cast<double>(now.tv_sec);
            }
        }
    }
    // The floors are reset; a server or module not ready to schedule now
    // serves the contracts at their next due time.
    _SystemSchedulePropertyEx(moduleName, list, 0x80AB);
    return 0;
}
