#pragma once
// The server's settings: a setter and a getter for each tunable with its
// bounds, the settings of one equipment module, the system attributes that
// reach a selection of the settings by name, and what the server reports of
// its own process. Settings are meant to be made before the server starts
// or from the thread that owns it. The settings that the runtime reaches
// through its hooks (cycle idling, polling interval and dead-band, remote
// management) are the kernel's (server_settings.h).
#include <cstdint>

#include "kosp/server/kernel/server_settings.h"

namespace kosp::server {

void SetPutCommandsInCmdlog(int on);
int GetPutCommandsInCmdlog();
// On also records commands in commands.log.
void SetVerboseCommandsInCmdLog(int on);
int GetVerboseCommandsInCmdLog();
// The user type (at most 8 characters) of network-globals packets.
void SetGlobalsType(const char* type);
const char* GetGlobalsType();
void SetUseCycleTrigger(int on);
int GetUseCycleTrigger();
// The largest transfer accepted; before start-up a value above the work
// area enlarges it. Never below the work area.
void SetServerTransportCeiling(int bytes);
int GetServerTransportCeiling();
void SetTcpBurstLimit(int blocks);
int GetTcpBurstLimit();
// Always 2.
int SetNumberDataOutputBuffers(int buffers);
int GetNumberDataOutputBuffers();
// Entries of the network-globals table made at start-up (negative ignored);
// the getter gives the table's capacity.
void SetGCastTableCapacity(int entries);
int GetGCastTableCapacity();
void SetRejectOverloadedMetaProperties(int on);
int GetRejectOverloadedMetaProperties();
void SetEnforceMultiChannelAccess(int on);
int GetEnforceMultiChannelAccess();
void SetSchedulerInterval(int milliseconds);
int GetSchedulerInterval();
// 60..32767; the multiplier follows (at most 500), and a shorter length
// lowers the renewals that subscribers have left.
void SetSystemSubscriptionRenewalLength(int length);
int GetSystemSubscriptionRenewalLength();
// Lowers every subscriber's remaining renewals to the current length.
void resetLinkCounters();
void SetConfigurationCoded(int on);
int GetConfigurationCoded();
void SetInitializeIdle(int on);
// Refused with 135 once the process has started.
int SetStandAlone(int on);
int IsStandAlone();
void SetAutoAdjustWorkAreaSize(int on);
void SetEnforceMcaAcquisition(int on);
int GetEnforceMcaAcquisition();
void SetSystemSynchronizeContracts(int on);
int GetSystemSynchronizeContracts();
void SetRetardSingleContractRemoval(int on);
int GetRetardSingleContractRemoval();
void SetAllowBackgroundTaskReentrancy(int on);
int GetAllowBackgroundTaskReentrancy();

// Settings of one module (local name, 6 characters, exact; null: "INTEQM").
// The getters return a buffer of the calling thread, overwritten by its
// next call; without such a module the process-wide values are used.
const char* GetExportedContext(const char* module);
void SetExportedContext(const char* module, const char* context);
const char* GetExportedSubSystem(const char* module);
void SetExportedSubSystem(const char* module, const char* subsystem);
const char* GetExportedFecName();
// 0 when a region rule of the module names the region; else the default
// region becomes 255 and a nonzero value is returned.
int SetDefaultDeviceRegion(const char* module, const char* region);
int GetDefaultDeviceRegion(const char* module);
int SetScanForUsersFiles(const char* module);
int SetScanForNetsFiles(const char* module);
// The module's networks as 64-character texts ("a.b.c.d" or "a.b.c.d/n"):
// up to *count written, *count set to how many the module has. 86 without
// such a module, 20 for a missing buffer or count below 1.
int GetRegisteredNetworks(const char* module, char* networks, int* count);
int AppendRegisteredUserList();

// System attributes.
struct SystemAttributeRecord {
    char name[64];
    int32_t format;
};
inline constexpr int nSystemAttributes = 19;
int GetSystemAttributeList(SystemAttributeRecord* records, int* count);
// value is read in format (double, INT16, INT32, UINT32, float, UINT16).
int SetSystemAttribute(const char* name, const void* value, int format);
// buffer receives the value in format; only a value of the same kind
// (integer, floating point, text) is delivered, else 0.
int GetSystemAttribute(const char* name, void* buffer, int format);

// The process.
const char* SystemGetStartupDirectory();
int SystemGetProcessId();
// The command line, arguments joined by blanks, at most 254 characters with
// the line end; null when it cannot be read.
const char* SystemGetStartupCommand();
// Installed memory in bytes, at most 4294967295.
int64_t getAvailableMemoryBytes();
// Entries of directory whose names contain pattern (leading "*" skipped,
// cut at the next "*"): with names, the first count as 64-character texts.
// Returns the number of matches.
int getFilesOfType(const char* directory, const char* pattern, char* names, int count);
int hasFilesOfType(const char* directory, const char* pattern);

} // namespace kosp::server
