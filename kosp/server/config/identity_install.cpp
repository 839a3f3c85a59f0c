#include <strings.h>

#include <cstring>

#include "kosp/client/address_tables.h"
#include "kosp/runtime/hooks.h"
#include "kosp/server/config/failover.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

namespace detail {
void resetIdentity();
void resetEnsRegistration();

void resetServerIdentity()
{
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
    hooks::exportsChanged.install([] { ExportsRegistered.store(0); });
    hooks::serverExportRegistration.install([] {
        if (!ExportsRegistered.load()) sndRegisteredExports(&thisCycleTime);
    });
    hooks::serverFailoverPass.install([] { checkFailoverStatus(thisCycleTime.tv_sec); });
    hooks::currentFailoverState.install(GetCurrentFailoverState);
    hooks::fecRegistered.install([] { return gEnsAccepted.load(); });
    hooks::usesXmlConfiguration.install([] { return isUsingXMLFecDatabase.load(); });
    hooks::joinEquipmentGroup.install(joinEnsGroup);
    hooks::fecInfoList.install([]() -> void* { return getFecInfoList(); });
    hooks::isNameServer.install([] {
        if (gIsEquipmentNameServer.load() || gIsGroupNameServer.load()) return 1;
        for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
            if (std::strncmp(e->localName, "ENSEQM", 6) == 0 || std::strncmp(e->localName, "GRPEQM", 6) == 0)
                return 1;
        return 0;
    });
}

} // namespace kosp::server
