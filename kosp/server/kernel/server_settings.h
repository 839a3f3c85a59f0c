#pragma once
// The server's tunables that are plain words: kept here, in the kernel, so
// that every layer of the server reads them; the setters and getters with
// their bounds and logs are the settings interface of the configuration
// library (kosp/server/config/settings.h). Each starts at its default.
#include <atomic>
#include <cstdint>

namespace kosp::server {

// While set, the server pass only takes in requests.
extern std::atomic<int> gServerCycleIdle;
// Milliseconds between scheduler calls of the pass; 0: every pass past the
// cycle dead-band.
extern std::atomic<int> gSchedulerInterval;
// A request may be an element of a multi-channel array (1).
extern std::atomic<int> gEnforceMcaAccess;
extern std::atomic<int> enforceMcaAcquisition;
// A meta-property name that is also a registered property is refused (0).
extern std::atomic<int> gRejectOverloadedMetaProperties;
// 16-KB blocks a delivery sends over TCP in one burst; 0: no limit.
extern std::atomic<int> gTcpBurstLimit;
// The largest transfer the server accepts; -1 (read unsigned): none.
extern std::atomic<int> gTransportCeiling;
// Renewal length of subscriptions (60..32767); the multiplier is
// gSubRenewalMultiplier (kernel.h).
extern std::atomic<int> gSubRenewalLength;
// The cycle dead-band was set by the application and is not derived from
// the minimum polling interval at start-up.
extern std::atomic<int> gCycleDeadbandFixed;
extern std::atomic<int> gVerboseCommands;
// Write calls are recorded in commands.log (1); apart from the COMMAND
// lines of fec.log, which putCommandsInFeclog switches.
extern std::atomic<int> putCommandsInCmdlog;
extern std::atomic<int> nDataOutBuffers;
// The configuration is given in code: configuration files are not read.
extern std::atomic<int> gKospConfigurationCoded;
// Registering a property larger than the work area enlarges it (1).
extern std::atomic<int> gAutoAdjustWorkAreaSize;
// Remote administration through the stock properties (all 0).
extern std::atomic<int> gAllowRemoteExit;
extern std::atomic<int> gAllowRemoteInit;
extern std::atomic<int> gAllowRemoteReset;
// Where users and networks files are looked for when a module does not
// say (0: found per module; 2: the module's own directory).
extern std::atomic<int> gUsersScanFlag;
extern std::atomic<int> gNetsScanFlag;
// The user type of network-globals packets (8 characters, not always
// terminated).
extern char gGlbType[8];

// Pass statistics of the server cycle, shown by the statistics listing.
extern std::atomic<int> gCycleCounts;
extern std::atomic<int> gMaxCycleCounts;
extern std::atomic<int> AveBusyTime;
// CPU time of the process in the last such second, in percent of one core.
extern std::atomic<int> gCpuUsage;

// The settings that the runtime's hooks reach; the server kernel installs
// them.
void SetServerCycleIdle(int on);
int GetServerCycleIdle();
// Remote exit, init and reset together; the getter ORs them.
void SetAllowRemoteManagement(int on);
int GetAllowedRemoteManagement();
// The dead-band and the minimum polling interval (10..1000 ms) keep the
// interval at or above the dead-band.
void SetSystemCycleDeadband(int milliseconds);
int GetSystemCycleDeadband();
void SetMinimumAllowedPollingInterval(int milliseconds);
int GetMinimumAllowedPollingInterval();

namespace detail {
void resetServerSettings();
void installServerSettingsHooks();
}

} // namespace kosp::server
