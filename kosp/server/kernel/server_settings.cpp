/*
 * Holds the server's tunable values as process-wide atomics, so that threads can read and change
 * them without a lock. The dead-band and the minimum polling interval are coupled: setting one may
 * move the other, which keeps the dead-band from exceeding the interval. The idle,
 * remote-management and polling setters are installed as hooks while the program loads, and a
 * separate reset puts the defaults back.
 */
#include "kosp/server/kernel/server_settings.h"

#include <algorithm>
#include <cstring>

#include "kosp/net/server_transport.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"

namespace kosp::server {

std::atomic<int> gServerCycleIdle{0};
std::atomic<int> gSchedulerInterval{0};
std::atomic<int> gEnforceMcaAccess{1};
std::atomic<int> enforceMcaAcquisition{0};
std::atomic<int> gRejectOverloadedMetaProperties{0};
std::atomic<int> gTcpBurstLimit{0};
std::atomic<int> gTransportCeiling{-1};
std::atomic<int> gSubRenewalLength{60};
std::atomic<int> gCycleDeadbandFixed{0};
std::atomic<int> gVerboseCommands{0};
std::atomic<int> putCommandsInCmdlog{1};
std::atomic<int> nDataOutBuffers{2};
std::atomic<int> gKospConfigurationCoded{0};
std::atomic<int> gAutoAdjustWorkAreaSize{1};
std::atomic<int> gAllowRemoteExit{0};
std::atomic<int> gAllowRemoteInit{0};
std::atomic<int> gAllowRemoteReset{0};
std::atomic<int> gUsersScanFlag{0};
std::atomic<int> gNetsScanFlag{0};
char gGlbType[8] = "";
std::atomic<int> gCycleCounts{0};
std::atomic<int> gMaxCycleCounts{1};
std::atomic<int> AveBusyTime{0};
std::atomic<int> gCpuUsage{0};

namespace {
constexpr int kMinPollingInterval = 10;
constexpr int kMaxPollingInterval = 1000;
} // namespace

void SetServerCycleIdle(int on) { gServerCycleIdle.store(on); }
int GetServerCycleIdle() { return gServerCycleIdle.load(); }

void SetAllowRemoteManagement(int on)
{
    gAllowRemoteExit.store(on);
    gAllowRemoteInit.store(on);
    gAllowRemoteReset.store(on);
}
// The three switches are separate words and can differ; the result is non-zero as soon as one is
// set and does not tell which.
int GetAllowedRemoteManagement() { return gAllowRemoteExit.load() | gAllowRemoteInit.load() | gAllowRemoteReset.load(); }

// A dead-band above the minimum polling interval pulls the interval up: with a minimum of 20, a
// dead-band of 50 raises the minimum to 50. A smaller dead-band leaves the minimum alone. The
// minimum is stored in 16 bits, hence the cap at 32767.
void SetSystemCycleDeadband(int milliseconds)
{
    feclog("set system cycle deadband from %d to %d", gSystemCycleDeadband.load(), milliseconds);
    gSystemCycleDeadband.store(milliseconds);
    gCycleDeadbandFixed.store(1);
    if (MinPollingRate.load() < milliseconds) {
        feclog("adjust minimum allowed polling interval from %d to %d", MinPollingRate.load(), milliseconds);
        MinPollingRate.store(static_cast<int16_t>(std::min(milliseconds, 32767)));
    }
}
int GetSystemCycleDeadband() { return gSystemCycleDeadband.load(); }

void SetMinimumAllowedPollingInterval(int milliseconds)
{
    // Clamped first, so that the value stored, logged and compared below is the same: 5 becomes 10
    // and 5000 becomes 1000.
    milliseconds = std::clamp(milliseconds, kMinPollingInterval, kMaxPollingInterval);
    MinPollingRate.store(static_cast<int16_t>(milliseconds));
    feclog("minimum allowed polling interval set to %d", milliseconds);
    // The counterpart of the adjustment in SetSystemCycleDeadband: with a dead-band of 50, a new
    // minimum of 20 lowers the dead-band to 20 and marks it as fixed.
    if (gSystemCycleDeadband.load() > milliseconds) {
        feclog("adjust system cycle deadband from %d to %d", gSystemCycleDeadband.load(), milliseconds);
        gSystemCycleDeadband.store(milliseconds);
        gCycleDeadbandFixed.store(1);
    }
}
int GetMinimumAllowedPollingInterval() { return static_cast<uint16_t>(MinPollingRate.load()); }

namespace detail {
void installServerSettingsHooks()
{
    hooks::serverCycleIdle.install([] { return gServerCycleIdle.load(); });
    hooks::setServerCycleIdle.install(SetServerCycleIdle);
    hooks::setMinimumAllowedPollingInterval.install(SetMinimumAllowedPollingInterval);
    hooks::setAllowRemoteManagement.install(SetAllowRemoteManagement);
}
} // namespace detail

namespace {
// At load: a server registers its modules, and reads its environment with
// the first registration, before it starts.
[[maybe_unused]] const bool gSettingsHooksInstalled = (detail::installServerSettingsHooks(), true);
} // namespace

namespace detail {

// Repeats the initial values of the definitions above, so a default has to be changed in both
// places. The dead-band and the minimum polling interval are not touched, and the hooks stay
// installed.
void resetServerSettings()
{
    gServerCycleIdle = 0;
    gSchedulerInterval = 0;
    gEnforceMcaAccess = 1;
    enforceMcaAcquisition = 0;
    gRejectOverloadedMetaProperties = 0;
    gTcpBurstLimit = 0;
    gTransportCeiling = -1;
    gSubRenewalLength = 60;
    gCycleDeadbandFixed = 0;
    gVerboseCommands = 0;
    putCommandsInCmdlog = 1;
    nDataOutBuffers = 2;
    gKospConfigurationCoded = 0;
    gAutoAdjustWorkAreaSize = 1;
    gAllowRemoteExit = gAllowRemoteInit = gAllowRemoteReset = 0;
    gUsersScanFlag = gNetsScanFlag = 0;
    std::memset(gGlbType, 0, sizeof gGlbType);
    gCycleCounts = 0;
    gMaxCycleCounts = 1;
    AveBusyTime = 0;
    gCpuUsage = 0;
}
} // namespace detail

} // namespace kosp::server
