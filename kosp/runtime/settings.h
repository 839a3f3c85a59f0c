#pragma once

#include <atomic>
#include <cstddef>

// Process-wide settings of the kosp runtime: reactions to fatal conditions,
// time-zone names and daylight rule, delays, the process's user name, the
// server's tunables and the environment that sets them once.
// Settings are single words; setters store them, getters read them, from any
// thread.

// --- fatal conditions ---
extern std::atomic<int> gCatchConsoleBreak;
extern std::atomic<int> gDieOnAddrInUse;
extern std::atomic<int> gDieOnSocketErrors;
extern std::atomic<int> gDieOnFecIsAlias;
extern std::atomic<int> gDieAnotherDay;
using DieFunction = void (*)(const char* reason);

void SetCatchConsoleBreak(int value);
int GetCatchConsoleBreak();
void SetDieOnAddressInUse(int value);
int GetDieOnAddressInUse();
void SetDieOnSocketError(int value);
int GetDieOnSocketError();
void SetDieOnFecIsAlias(int value);
int GetDieOnFecIsAlias();
void SetDieAnotherDay(int value);
// Uses up the die-another-day mark: 1 when it was set (and is now cleared).
int consumeDieAnotherDay();
void SetDieFunction(DieFunction function);
DieFunction GetDieFunction();

// --- process kind ---
extern std::atomic<int> gIsRunningAsServer;
void SetRunAsServer();

// --- user ---
extern char gUserName[17];
// The login name (upper case, "UNKNOWN" when none is found); copies the
// caller name (gUserName) into buffer when one is given (16 characters).
const char* whoami(char* buffer);
// The caller name as it stands (16 characters, zero-padded), copied under
// the lock whoami fills it under: for a thread that sends it meanwhile.
void copyUserName(char* buffer);
// 0, or 20 for a null name (the name in force stays).
int SetSystemUserName(const char* name);
const char* GetSystemUserName();

const char* getTimeServerHost();
// A configured time-server host (set by the time synchronisation), or null.
extern std::atomic<const char*> TimeServerHostPtr;

// --- server tunables ---
int SetWorkAreaSize(unsigned int size);
int setWorkAreaSize(unsigned int size);
int GetWorkAreaSize();
// The server's work area was reallocated to bytes: the transport size
// follows it (also after the server started).
void adoptWorkAreaSize(int bytes);
void SetBurstLimit(int packets);
int GetBurstLimit();
void SetCycleDelay(int milliseconds);
int GetCycleDelay();
void SetCycleMicroDelay(int microseconds);
int GetCycleMicroDelay();
void SetFeclogDepth(int depth);
int GetFeclogDepth();
void SetPutCommandsInFeclog(int value);
int GetPutCommandsInFeclog();
extern std::atomic<int> useGlobalSynchronization;
int SetUseGlobalSynchronization(int value);
int GetUseGlobalSynchronization();
void SetSystemLogging(int on);
int GetSystemLogging();
void SetSystemUseDataProtection(int value);
int GetSystemUseDataProtection();
void SetSystemRequireAcknowledgments(int value);
int GetSystemRequireAcknowledgments();
void SetSystemDataStamp(int stamp);
int MakeSystemDataStamp();
void SetSystemSchedulePropertyLazy(int value);
int GetSystemSchedulePropertyLazy();
void SetLogFileAllowScan(int level);
int GetLogFileAllowScan();
// Module-less database files are not used while set.
extern std::atomic<int> ignoreCommonDbFiles;

// Read-only views of the server's state.
int IsServerRunning();
int GetContractId(const char* module);
int GetLastContractId();
int GetLastContractTableId();
int GetContractAccessRate(int index);
int KospLoadedDynamically();

// Reads the environment once per process.
void fixFecRepository();
