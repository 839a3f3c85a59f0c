#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "kosp/client/address_tables.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/config/failover.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

namespace {

// The export registration runs beside the server pass: finding a name
// server and registering with it may take seconds (each call waits up to
// 500 ms, the search of the network longer), and the pass must go on
// taking in and answering requests meanwhile. One attempt at a time; the
// pass starts the next one while exports are left unregistered.
std::mutex gRegistrationLock;
std::thread gRegistration;
std::atomic<bool> gRegistrationRunning{false};
// Re-export requests so far: one that comes while an attempt runs must not
// be lost to that attempt's "all registered" at its end.
std::atomic<unsigned> gReRegistrations{0};

void startExportRegistration()
{
    if (ExportsRegistered.load() || gRegistrationRunning.load() || ServerExitCondition.load() != 0) return;
    gServerCycleState.store(17);
    std::lock_guard<std::mutex> lock(gRegistrationLock);
    if (gRegistrationRunning.load()) return;
    if (gRegistration.joinable()) gRegistration.join();
    gRegistrationRunning.store(true);
    const timeval passTime = thisCycleTime;
    try {
        const unsigned asked = gReRegistrations.load();
        gRegistration = std::thread([passTime, asked] {
            SetThreadName("SrvRegister");
            timeval time = passTime;
            sndRegisteredExports(&time);
            if (gReRegistrations.load() != asked) ExportsRegistered.store(0);
            gRegistrationRunning.store(false);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the pass registers itself, as before.
        gRegistrationRunning.store(false);
        timeval time = passTime;
        sndRegisteredExports(&time);
    }
}

void joinExportRegistration()
{
    std::lock_guard<std::mutex> lock(gRegistrationLock);
    if (gRegistration.joinable()) gRegistration.join();
}

} // namespace

void requestReRegistration(ExportListEntry* e)
{
    if (e != nullptr) e->registrationState = 0;
    gReRegistrations.fetch_add(1);
    ExportsRegistered.store(0);
}

namespace detail {
void resetIdentity();
void resetEnsRegistration();

void resetServerIdentity()
{
    joinExportRegistration();
    resetIdentity();
    resetEnsRegistration();
    resetFailover();
}
} // namespace detail

void installServerIdentity()
{
    hooks::getFecInfoList.install([] { getFecInfoList(); });
    hooks::getFecName.install([] { getFecName(); });
    hooks::setFailoverConfig.install([](ExportListEntry* e) { setFailoverConfigInExportList(e, nullptr, nullptr); });
    hooks::failoverConfigOfExports.install(setFailoverConfigInExportList);
    hooks::startFailoverMonitor.install([](ExportListEntry* e) {
        if (e != nullptr && e->failoverRole == 2) startFailoverMonitor(e->localName);
    });
    // A module registered late is announced by the next attempt, also
    // when an attempt runs now.
    hooks::exportsChanged.install([] { requestReRegistration(nullptr); });
    hooks::serverExportRegistration.install(startExportRegistration);
    hooks::stopServerSideWork.install(joinExportRegistration);
    hooks::serverFailoverPass.install([] { checkFailoverStatus(thisCycleTime.tv_sec); });
    hooks::currentFailoverState.install(GetCurrentFailoverState);
    hooks::fecRegistered.install([] { return gEnsAccepted.load(); });
    hooks::usesXmlConfiguration.install([] { return isUsingXMLFecDatabase.load(); });
    hooks::joinEquipmentGroup.install(joinEnsGroup);
    hooks::fecInfoList.install([]() -> void* { return getFecInfoList(); });
    hooks::forgetFecInfoList.install(forgetFecInfoList);
    hooks::isNameServer.install([] {
        if (gIsEquipmentNameServer.load() || gIsGroupNameServer.load()) return 1;
        for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
            if (std::strncmp(e->localName, "ENSEQM", 6) == 0 || std::strncmp(e->localName, "GRPEQM", 6) == 0)
                return 1;
        return 0;
    });
}

} // namespace kosp::server
