#pragma once
// Time synchronisation and machine triggers, riding on network globals (or
// on a link to the site time server):
// - global synchronisation follows the globals keyword "SYSTIME" and
//   corrects gDataTimeStampOffset, which every data time stamp carries;
// - time synchronisation polls the time server for "SYSTIME" every 5 s and
//   feeds the same correction;
// - the cycle trigger follows a machine cycle number, calls the registered
//   trigger functions on each new number, derives the system data stamp and
//   schedules registered properties;
// - a state trigger follows a context's declared state and calls the
//   state-change callbacks of the process's modules when it changes.
#include <sys/time.h>

#include <atomic>
#include <cstdint>

// The last "SYSTIME" value: the buffer of the subscription and of the time
// server link.
extern double gSyncTimestamp;
extern std::atomic<int> gCycleNumber;
extern std::atomic<int> gCycleOffset;
extern std::atomic<int> gSystemDataStampRb;
extern std::atomic<int> gSystemDataStampDly;
extern std::atomic<int> isUsingCycleTrigger;
// Set when the process is not to use the central services (a server running
// stand-alone): the cycle trigger then does nothing.
extern std::atomic<int> gIgnoreCentralServices;

using CycleTriggerFunction = void (*)(int cycle, int code, void* userData);

int SystemStartGlobalSynchronization();
void cbGlobalSynchronization(int id, int code);
void setDataTimeStampOffset(double offset);
int SystemStartTimeSynchronization();
void cbTimeSynchronization(int lid, int code);
int SystemGetSiteTimestamp(double* stamp);
// The largest correction applied (seconds; default 30 days); larger ones
// are taken for a wrong clock and ignored. Values of 0 or less are ignored.
double GetMaximumTimeCorrection();
void SetMaximumTimeCorrection(double seconds);
// Whether "SYSTIME" from any sender may correct the offset while the
// context's globals server is not known (default 1). With the server known,
// only its packets count.
int GetSyncFromAnySender();
void SetSyncFromAnySender(int allowed);

int RegisterCycleTriggerFunction(CycleTriggerFunction function, const char* eqm, const char* property, void* userData);
int UnregisterCycleTriggerFunction(CycleTriggerFunction function, void* userData);
int SetSystemStampOffset(int offset);
int GetSystemStampOffset();
int SetSystemStampDelay(int milliseconds);
int GetSystemStampDelay();
int applySystemDataStamp();
// A delayed system data stamp applies once its delay has passed (the server
// calls this every pass).
void checkDelayedSystemDataStamp(const timeval* now);
void cbCycleTrigger(int id, int code);
int assertTriggerKeyExists(const char* role, const char* key);
int SystemStartCycleTrigger();
int SystemStartStateTrigger(const char* context, const char* keyword);

// Start-up steps and console rows.
void installTriggerHooks();

namespace kosp::client::detail {
void resetTriggerState();
// One "SYSTIME" sample: local is the data time stamp at its arrival (with
// the current offset), server the time server's value. Runs the correction
// step; the correction applied, or 0.
double addSynchronizationSample(double local, double server);
// Samples taken since the start (tests).
int synchronizationSamples();
}
