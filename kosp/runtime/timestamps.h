#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// Data time stamps (seconds since 1970 as a double, the fraction carrying
// the sub-second part), time texts, the time-zone names and daylight rule of
// those texts, and the runtime's delays.

// Seconds added to every stamp taken from the clock.
extern std::atomic<double> gDataTimeStampOffset;
double GetDataTimeStampOffset();
// The stamp of the value being delivered (client) and of the data being
// produced (server).
extern std::atomic<double> gDataTimeStamp;
extern std::atomic<double> gServerDataTimeStamp;

// The present on the wall clock, with its microseconds, without the offset.
double wallClockNow();
double makeDataTimeStamp();
double MakeDataTimeStamp();
double PutDataTimeStamp(int64_t seconds, int milliseconds, double offset);
double PutDataTimeStampU(int64_t seconds, int microseconds, double offset);
double GetDataTimeStamp();
double getDataTimeStamp();
void SetDataTimeStamp(double stamp);

struct DataTimeval {
    int64_t tv_sec;
    int32_t tv_usec;
};
// Filled from gDataTimeStamp; one record per thread, overwritten by the
// thread's next call.
DataTimeval* GetDataTimeStampAsTimeval();

// Time text: form 0 "dd.mm.yy hh:mm:ss.mmm ZONE", other forms the calendar
// form "Www Mmm dd hh:mm:ss.mmm ZONE yyyy". buffer holds 64 characters; a
// null buffer means the calling thread's own buffer, which GetDataTimeString
// also uses.
char* GetDataTimeStringEx(int form, char* buffer, double stamp);
char* GetDataTimeString(int form, double stamp);

// Reads a time text, a number of seconds or "NOW" back into a stamp.
double GetTimeStampFromString(const char* text);

// --- time zone ---
using DaylightRule = int (*)(time_t seconds);
extern std::atomic<DaylightRule> findDaylightHook;
// Names of standard (0) and daylight-saving (1) time in time texts.
extern char ltzname[2][32];

int fixLocalTimeSettings();
int METFindDaylight(time_t seconds);
int NoDstFindDaylight(time_t seconds);
int findDaylight(time_t seconds);

// --- delays (monotonic clock) ---
int getClockTickMilliseconds();
void hardDelay(int milliseconds);
int microsleep(int microseconds);
int millisleep(int milliseconds);
void YieldThread();
