/*
 * Takes time stamps from the wall clock, keeps the current ones in process-wide atomics, and turns
 * stamps into texts and texts back into stamps; it also holds the daylight rules behind the zone
 * names and a few waits. A stamp is a double of seconds, made from the clock plus a shared offset.
 * Text output picks its zone name through findDaylightHook, which fixLocalTimeSettings may switch
 * to a rule without daylight saving, so that call belongs before the first text. The waits measure
 * on the monotonic clock, so setting the wall clock neither stretches nor shortens them.
 */
#include "kosp/runtime/timestamps.h"

#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <sched.h>

std::atomic<double> gDataTimeStampOffset{0.0};
std::atomic<double> gDataTimeStamp{0.0};
std::atomic<double> gServerDataTimeStamp{0.0};
std::atomic<DaylightRule> findDaylightHook{METFindDaylight};
char ltzname[2][32] = {"CET", "CDT"};

double wallClockNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The integer division drops what lies below a microsecond. A double near 1.7e9 resolves about
    // a quarter of a microsecond, so finer digits would be lost anyway.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

namespace {

constexpr size_t kTimeTextSize = 64;

timespec monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

long long elapsedMicros(const timespec& since)
{
    const timespec now = monotonicNow();
    // The nanosecond difference may be negative and then corrects the seconds: from 1.9 s to 2.1 s
    // gives 1000000 - 800000 = 200000.
    return (now.tv_sec - since.tv_sec) * 1000000LL + (now.tv_nsec - since.tv_nsec) / 1000;
}

const char* zoneName(time_t seconds)
{
    // Loaded once, so the null test and the call see the same pointer even if another thread swaps
    // the hook. Without a rule the standard name is used.
    const DaylightRule rule = findDaylightHook.load(std::memory_order_acquire);
    const int index = (rule != nullptr && rule(seconds) != 0) ? 1 : 0;
    return ltzname[index];
}

// The whole milliseconds of a stamp past its whole seconds, truncated. Half
// a microsecond of allowance keeps a stamp made from whole milliseconds
// (s + 0.123) from showing one less through rounding, and is less than a
// clock stamp's last microsecond (s + 0.122999 shows 122).
int truncatedMillis(double stamp, double whole)
{
    // A fraction of 0.9999996 gives 999.9996 + 0.0005, just over 1000; the clamp holds it at 999
    // so that the field stays three digits wide.
    return std::clamp(static_cast<int>((stamp - whole) * 1000.0 + 5e-4), 0, 999);
}

// Reads a decimal number of at most 9 digits (so that it fits any int
// field); stops at the first other character.
long readNumber(const char* p, const char** end)
{
    long v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits past the ninth are consumed but not added, so the caller still continues at the
        // separator behind the number.
        if (digits < 9) v = v * 10 + (*p - '0');
        ++digits;
        ++p;
    }
    if (end) *end = p;
    return v;
}

// Tells a count of seconds from a date by where the point stands. "24.12.2023" has points at
// positions 2 and 5, so a number may have its single point at position 6 at the earliest, as in
// "1700000000.25".
bool isNumberForm(const char* t, size_t len)
{
    if (len < 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if (t[i] == '.') return false;
    if (len > 5 && t[5] == '.') return false;
    int points = 0;
    for (size_t i = 0; i < len; ++i) {
        if (t[i] == '.') {
            if (i < 6 || ++points > 1) return false;
        } else if (t[i] < '0' || t[i] > '9') {
            return false;
        }
    }
    return true;
}

double readDateForm(const char* t)
{
    const char* p;
    const long day = readNumber(t, &p);
    if (*p == '.') ++p;
    long month = readNumber(p, &p);
    long year = -1;
    if (*p == '.') year = readNumber(p + 1, &p);

    // An underscore anywhere takes precedence; a blank counts only behind the date. Without
    // either, the time of day stays 00:00:00.
    const char* timePart = std::strchr(t, '_');
    if (timePart == nullptr) timePart = std::strchr(p, ' ');
    long hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (timePart != nullptr) {
        const char* q = timePart + 1;
        while (*q == ' ') ++q;
        hours = readNumber(q, &q);
        if (*q == ':') {
            minutes = readNumber(q + 1, &q);
            if (*q == ':') {
                seconds = readNumber(q + 1, &q);
                if (*q == '.') millis = readNumber(q + 1, &q);
            }
        }
    }

    tm cal{};
    const time_t now = time(nullptr);
    localtime_r(&now, &cal);
    // A missing year is the current one; 23 becomes 2023, 99 becomes 1999, and from 1901 on the
    // number is the full year.
    if (year < 0) year = cal.tm_year + 1900;
    else if (year < 70) year += 2000;
    else if (year <= 1900) year += 1900;
    // December gives 12 % 12 = 0 and is mapped to 11 below; the other months become month - 1, as
    // tm counts from 0.
    month %= 12;
    cal.tm_mday = static_cast<int>(day);
    cal.tm_mon = month == 0 ? 11 : static_cast<int>(month) - 1;
    cal.tm_year = static_cast<int>(year) - 1900;
    cal.tm_hour = static_cast<int>(hours);
    cal.tm_min = static_cast<int>(minutes);
    cal.tm_sec = static_cast<int>(seconds);
    // Lets mktime decide on daylight saving for the given date; the flag left from the present
    // moment could shift the result by an hour.
    cal.tm_isdst = -1;
    const time_t secs = mktime(&cal);
    return static_cast<double>(secs) + static_cast<double>(millis) / 1000.0;
}

} // namespace

double GetDataTimeStampOffset() { return gDataTimeStampOffset.load(std::memory_order_relaxed); }

double makeDataTimeStamp() { return wallClockNow() + GetDataTimeStampOffset(); }

double MakeDataTimeStamp() { return makeDataTimeStamp(); }

// Only composes a stamp from its parts: the stored stamps stay as they are, and the offset added
// is the caller's, not gDataTimeStampOffset.
double PutDataTimeStamp(int64_t seconds, int milliseconds, double offset)
{
    return static_cast<double>(seconds) + milliseconds / 1000.0 + offset;
}

double PutDataTimeStampU(int64_t seconds, int microseconds, double offset)
{
    return static_cast<double>(seconds) + microseconds / 1e6 + offset;
}

double GetDataTimeStamp() { return gDataTimeStamp.load(std::memory_order_relaxed); }

double getDataTimeStamp() { return GetDataTimeStamp(); }

// Sets both stamps to the same value. The two stores are separate, so another thread may briefly
// see one new and one old.
void SetDataTimeStamp(double stamp)
{
    gServerDataTimeStamp.store(stamp, std::memory_order_relaxed);
    gDataTimeStamp.store(stamp, std::memory_order_relaxed);
}

DataTimeval* GetDataTimeStampAsTimeval()
{
    thread_local DataTimeval record;
    const double stamp = GetDataTimeStamp();
    const double whole = std::trunc(stamp);
    record.tv_sec = static_cast<int64_t>(whole);
    // Both fields carry the sign of the stamp: -1.25 gives -1 and -250000, which add up to the
    // stamp again. The microseconds are whole milliseconds times 1000.
    record.tv_usec = (stamp < 0 ? -truncatedMillis(-stamp, -whole) : truncatedMillis(stamp, whole)) * 1000;
    return &record;
}

char* GetDataTimeStringEx(int form, char* buffer, double stamp)
{
    thread_local char shared[kTimeTextSize];
    char* out = buffer != nullptr ? buffer : shared;
    // Casting a double outside the range of time_t is undefined, so NaN, infinities and huge
    // values are turned away before the cast.
    if (!std::isfinite(stamp) || std::fabs(stamp) > 1e15) {
        std::snprintf(out, kTimeTextSize, "invalid time");
        return out;
    }
    const double whole = std::trunc(stamp);
    const auto seconds = static_cast<time_t>(whole);
    const int millis = truncatedMillis(stamp, whole);
    const char* zone = zoneName(seconds);
    tm cal{};
    if (form == 0) {
        if (localtime_r(&seconds, &cal) == nullptr) {
            std::snprintf(out, kTimeTextSize, "invalid time");
            return out;
        }
        // Fields of two digits (the year's may carry a sign) and three for
        // the milliseconds; the zone name takes what they leave.
        auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
        // Date, time and blanks take 22 characters, 23 with a signed year; 40 of the zone name and
        // the closing zero make exactly 64.
        std::snprintf(out, kTimeTextSize, "%02u.%02u.%02d %02u:%02u:%02u.%03u %.40s", two(cal.tm_mday),
                      two(cal.tm_mon + 1), cal.tm_year % 100, two(cal.tm_hour), two(cal.tm_min), two(cal.tm_sec),
                      static_cast<unsigned>(millis) % 1000u, zone);
        return out;
    }
    // The calendar names are the C library's own English ones whatever
    // LC_TIME an application sets: the text is read back and logged.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (localtime_r(&seconds, &cal) == nullptr || cal.tm_wday < 0 || cal.tm_wday > 6 || cal.tm_mon < 0 ||
        cal.tm_mon > 11) {
        std::snprintf(out, kTimeTextSize, "invalid time");
        return out;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2u %02u:%02u:%02u", kDays[cal.tm_wday], kMonths[cal.tm_mon],
                  static_cast<unsigned>(cal.tm_mday) % 100u, static_cast<unsigned>(cal.tm_hour) % 100u,
                  static_cast<unsigned>(cal.tm_min) % 100u, static_cast<unsigned>(cal.tm_sec) % 100u);
    // The text is 19 characters long; with the milliseconds, 20 of the zone name and the
    // separators that makes 45, leaving ample room for the year.
    std::snprintf(out, kTimeTextSize, "%.20s.%03d %.20s %d", text, millis, zone, cal.tm_year + 1900);
    return out;
}

char* GetDataTimeString(int form, double stamp) { return GetDataTimeStringEx(form, nullptr, stamp); }

double GetTimeStampFromString(const char* text)
{
    if (text == nullptr) return 0.0;
    // Trimming and upper-casing work in place, so they get a copy and the caller's text stays
    // unchanged. Upper case also lets "now" match.
    char t[256];
    std::snprintf(t, sizeof t, "%s", text);
    strtrm(t);
    if (t[0] == 0) return 0.0;
    strupr(t);
    if (std::strcmp(t, "NOW") == 0) return makeDataTimeStamp();
    const size_t len = std::strlen(t);
    // The order of the tests matters: plain digits have no point either and would otherwise be
    // taken for the present by the next line.
    if (isNumberForm(t, len)) return std::strtod(t, nullptr);
    if (std::strchr(t, '.') == nullptr) return static_cast<double>(time(nullptr));
    return readDateForm(t);
}

// Takes the zone names from the environment, the KOSP_ variables first, and keeps the present name
// where neither is set. Equal names mean a zone without daylight saving and install that rule;
// different names leave the hook alone. Returns the comparison of the names, 0 when equal. The
// names are plain arrays, so no other thread may be making time texts meanwhile.
int fixLocalTimeSettings()
{
    const char* std_name = std::getenv("KOSP_STD_TIME_STR");
    if (std_name == nullptr) std_name = std::getenv("STD_TIME_STR");
    const char* dst_name = std::getenv("KOSP_DST_TIME_STR");
    if (dst_name == nullptr) dst_name = std::getenv("DST_TIME_STR");
    if (std_name != nullptr) std::snprintf(ltzname[0], sizeof ltzname[0], "%s", std_name);
    if (dst_name != nullptr) std::snprintf(ltzname[1], sizeof ltzname[1], "%s", dst_name);
    const int cmp = std::strcmp(ltzname[0], ltzname[1]);
    if (cmp == 0) findDaylightHook.store(NoDstFindDaylight, std::memory_order_release);
    return cmp;
}

namespace kosp::detail {
// The central European rule, for times whose daylight state the system does
// not know.
int europeanDaylightRule(const tm& cal)
{
    // True from the month's last Sunday on, for months of 31 days. Monday the 27th: 27 - 25 = 2 >=
    // 1, as Sunday was the 26th. Tuesday the 26th: 1 < 2, as the last Sunday is still to come on
    // the 31st.
    const bool lastSundayCome = cal.tm_mday >= 25 && cal.tm_mday - 25 >= cal.tm_wday;
    const bool onLastSunday = lastSundayCome && cal.tm_wday == 0;
    switch (cal.tm_mon) {
    case 2: // March: from 02:00 of the last Sunday
        if (!lastSundayCome) return 0;
        return (!onLastSunday || cal.tm_hour >= 2) ? 1 : 0;
    case 9: // October: until 02:00 of the last Sunday
        if (!lastSundayCome) return 1;
        return (onLastSunday && cal.tm_hour < 2) ? 1 : 0;
    default:
        return (cal.tm_mon >= 3 && cal.tm_mon <= 8) ? 1 : 0;
    }
}
} // namespace kosp::detail

// The system's answer wins when it has one; only a negative tm_isdst, meaning unknown, falls
// through to the European rule.
int METFindDaylight(time_t seconds)
{
    tm cal{};
    if (localtime_r(&seconds, &cal) == nullptr) return 0;
    if (cal.tm_isdst > 0) return 1;
    if (cal.tm_isdst == 0) return 0;
    return kosp::detail::europeanDaylightRule(cal);
}

int NoDstFindDaylight(time_t) { return 0; }

int findDaylight(time_t seconds)
{
    const DaylightRule rule = findDaylightHook.load(std::memory_order_acquire);
    return rule != nullptr ? rule(seconds) : 0;
}

int getClockTickMilliseconds() { return 10; }

void hardDelay(int milliseconds)
{
    const timespec start = monotonicNow();
    // Widened before multiplying, since an int would overflow beyond 2147483 ms. The loop keeps
    // the processor busy for the whole delay.
    const long long limit = static_cast<long long>(milliseconds) * 1000;
    while (elapsedMicros(start) < limit) {
    }
}

int microsleep(int microseconds)
{
    if (microseconds <= 0) return 0;
    // Waits of up to 50 microseconds poll the clock instead of sleeping, yielding the processor
    // from 5 on, and return the time really waited, which may exceed the request.
    if (microseconds < 51) {
        const timespec start = monotonicNow();
        long long waited;
        while ((waited = elapsedMicros(start)) < microseconds)
            if (microseconds >= 5) sched_yield();
        return static_cast<int>(waited);
    }
    const timespec ts{microseconds / 1000000, static_cast<long>(microseconds % 1000000) * 1000};
    // Unlike millisleep, this does not resume after a signal: an interrupted sleep returns -1.
    return clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr) == 0 ? microseconds : -1;
}

int millisleep(int milliseconds)
{
    if (milliseconds <= 0) return 0;
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
    int rc;
    // An interrupted sleep writes the remaining time back into ts, so the repeat waits only for
    // the rest. The call returns its error number directly rather than through errno.
    while ((rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts)) == EINTR) {
    }
    return rc;
}

void YieldThread() { sched_yield(); }

namespace kosp::detail {
// Restores the values the globals start with, the rule and zone names included, so
// fixLocalTimeSettings has to run again for names from the environment.
void resetTimestamps()
{
    gDataTimeStampOffset.store(0.0);
    gDataTimeStamp.store(0.0);
    gServerDataTimeStamp.store(0.0);
    findDaylightHook.store(METFindDaylight);
    std::snprintf(ltzname[0], sizeof ltzname[0], "CET");
    std::snprintf(ltzname[1], sizeof ltzname[1], "CDT");
}
} // namespace kosp::detail
