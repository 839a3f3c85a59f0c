#pragma once
// The local alarm server: every kosp server keeps the alarms of its
// equipment modules itself. Applications, the watch table and the client's
// link and file errors raise alarms per device; the survey terminates,
// renews, removes and collapses them; clients (a central alarm server
// among them) read them through the alarm stock properties.
//
// The alarm lists, the modules' alarm fields and the watch list are guarded
// by hAlmTblMutex. Device numbers index the module's device array.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/time.h>

#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/alarm_settings.h"

#include "kosp/services/alarms/alarm_records.h"

namespace kosp::server {
struct ExportListEntry;
struct ContractListEntry;
}

namespace kosp::alarms {

using server::AlarmDefinition;
using server::AlmTblEntry;
using server::ExportListEntry;

// Holds hAlmTblMutex for a scope when it could be had within ticks system
// ticks (code 0), else holds nothing (the wait's code).
struct AlmLock {
    int code;
    explicit AlmLock(int ticks) : code(WaitForMutex(hAlmTblMutex, ticks * gSystemTick)) {}
    ~AlmLock()
    {
        if (code == 0) ReleaseSystemMutex(hAlmTblMutex);
    }
    AlmLock(const AlmLock&) = delete;
    AlmLock& operator=(const AlmLock&) = delete;
};

// A text field that may fill its n characters, as a string.
inline std::string fieldText(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

// --- Settings (process-wide; the debug level almdbg and the oscillation and
// collapse windows are the runtime's, as every process's console shows them) ---
extern std::atomic<int> AlarmWindow;              // s, the new-alarm window
extern std::atomic<int> AlarmInstantWindow;       // s, the transient window
extern std::atomic<int> AlarmDataChangeWindow;    // s
extern std::atomic<int> TerminationWindow;        // s
extern std::atomic<int> AlarmHeartbeat;           // s
extern std::atomic<int> MaxNumberAlarms;          // per module
extern std::atomic<int> gAlarmSurveyInterval;     // ms
extern std::atomic<int> gAllowOfflineAlarms;
extern std::atomic<int> gIsCentralAlarmServer;
extern std::atomic<int> gRequireReadFromCAS;
extern std::atomic<int> AlarmServerInitialized;
extern std::atomic<int> AlarmTestState;

void SetNewAlarmWindow(int seconds);
int GetNewAlarmWindow();
void SetAlarmDataChangeWindow(int seconds);
int GetAlarmDataChangeWindow();
void SetAlarmTerminationWindow(int seconds);   // taken from 5 to 3600
int GetAlarmTerminationWindow();
void SetAlarmHeartbeat(int seconds);
int GetAlarmHeartbeat();
void SetAlarmTableMaximumSize(int alarms);
int GetAlarmTableMaximumSize();
int SetAlarmSurveyInterval(int ms);            // at least the system tick, else 37
int GetAlarmSurveyInterval();
void SetDelayAlarmSurvey(int seconds);
void SetAMSCapacity(int records);
void SetAllowOfflineAlarms(int allow);
int GetAllowOfflineAlarms();
void isCentralAlarmServer(int flag);
void SetAvailableMemoryThreshold(long long bytes);
int SetFreeBlocksAlarmThreshold(const char* path, int blocks);   // 77 for an eleventh path

// The clock of the alarm server (tests inject one); null restores the
// system clock. The free blocks of a path, likewise.
void setAlarmClock(timeval (*clock)());
timeval alarmNow();
void setFreeBlocksReader(unsigned long (*reader)(const char* path));

// --- Raising and clearing ---
int SetAlarm(const char* module, int device, uint32_t codeWord, const void* data);
int SetAlarmEx(const char* module, int device, uint32_t codeWord, const void* data, int flags);
int SetAlarmEx2(const char* module, int device, uint32_t codeWord, const char* tag, const void* data, int flags);
int SetDeviceAlarm(const char* module, const char* device, uint32_t codeWord, const void* data, int flags);
int SetDeviceAlarmEx(const char* module, const char* device, uint32_t codeWord, const char* tag, const void* data,
                     int flags);
// The caller holds hAlmTblMutex.
int SetAlarmByDeviceNumber(const char* module, int device, uint32_t codeWord, const void* data, int flags,
                           const timeval* time);
int _setAlarm(const char* module, int device, uint32_t codeWord, const char* tag, const void* data, int flags,
              AlmWatchEntry* watch, const timeval* time);
void ClearAlarm(const char* module, int device);
void ClearDeviceAlarm(const char* module, const char* device);
void RemoveAlarm(const char* module, int device, uint32_t codeWord);
void RemoveDeviceAlarm(const char* module, const char* device, uint32_t codeWord);
int RemoveAllAlarms(const char* module);
int GetAlarm(const char* module, const char* device, ALMSStruct* record);

// Counting: the number of alarms, with the latest time, highest severity
// and how many alarms have each (any out pointer may be null).
int numAlarmsEx(const char* module, int device, uint32_t* latest, int* severity, int* numLatest, int* numSeverity);
int GetNumAlarms(const char* module, int device, uint32_t* latest, int* severity, int* numLatest, int* numSeverity);
int numAlarms(const char* module, uint32_t* latest, int* severity);
int verifyDeviceNr(const ExportListEntry* module, int device);
void RefreshMRT(uint32_t time, ExportListEntry* module);
void RefreshHSV(int severity, ExportListEntry* module);
// Kept for applications written against the full alarm interface: severities
// come from the definitions, so these do nothing and answer 0.
int RegisterSeverity();
int enforceAlarm();
int prepOutgoingAlarmData();

// --- Server functions ---
void initAlarmServer();
int SurveyAlarms(const timeval& now);
void checkFreeBlocks();
void checkAvailMemBytes();
void checkFileErrorAlarms();
void touchActiveAlarms(ExportListEntry* module);
void updateCollapsedAlarmMessage(ExportListEntry* module, const timeval& now);
int collapseActive(const ExportListEntry* module);   // readers get the collapsed record
extern std::atomic<int> gCollapsePending;
void rmvAlarmsFromCAS(ExportListEntry* module);
void clearCASAlarmList();
int isCASInUserList(const ExportListEntry* module);
// The contract an alarm stock handler serves on this thread (its callers are
// the ones isCASInUserList looks at), or null.
extern thread_local server::ContractListEntry* tAlarmContract;
void dumpAlmManifest(int which, int debug);

// The process-wide state back to its start (alarms, definitions, watch
// entries and settings freed or reset).
void resetAlarmServer();

// Installs the alarm server into the server's hooks, the alarm stock
// handlers and the console rows. Once, before the server starts.
void installAlarmServer();

} // namespace kosp::alarms
