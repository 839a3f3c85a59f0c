/*
 * Turns date and time texts into seconds since the epoch, reading the fields as local time. Two
 * parsers take texts with an English month name and read the other fields at fixed offsets from
 * it; the third takes plain seconds, "now" or a dotted day.month.year date with an optional clock
 * time. They share the helpers that read a number and hand the calendar fields to mktime, and they
 * keep no state between calls.
 */
#include "kosp/runtime/time_strings.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kTextMax = 127;

// The month (0 .. 11) whose name occurs in text and where, or -1.
int find_month(const char* text, const char** at)
{
    for (int m = 0; m < 12; ++m)
        if (const char* p = std::strstr(text, kMonths[m])) {
            *at = p;
            return m;
        }
    return -1;
}

int clamp_int(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

// The decimal number at text + offset (blanks and a sign allowed in front),
// 0 when the text is shorter; kept within int.
int number_at(const char* text, size_t offset)
{
    // Without this check, a short text would be read past its terminator.
    if (offset >= std::strlen(text)) return 0;
    return clamp_int(std::strtol(text + offset, nullptr, 10));
}

time_t local_seconds(int year, int month, int day, int hour, int minute, int second)
{
    tm cal{};
    // Widened before the subtraction, since a year near INT_MIN would overflow an int.
    cal.tm_year = clamp_int(static_cast<long long>(year) - 1900);
    cal.tm_mon = month;
    cal.tm_mday = day;
    cal.tm_hour = hour;
    cal.tm_min = minute;
    cal.tm_sec = second;
    // A negative value lets mktime decide whether daylight saving time applies on that date.
    cal.tm_isdst = -1;
    return mktime(&cal);
}

// Digits with at most one "." are seconds, except a day and a month of one
// or two digits each ("24.12"), which are a date.
bool is_plain_number(const char* text)
{
    const char* dot = std::strchr(text, '.');
    // "24.12" is refused here as a date, while "100.5" and "24.125" go on to count as seconds. An
    // empty text passes the whole test and later converts to 0.
    if (dot != nullptr && dot - text >= 1 && dot - text <= 2) {
        const size_t after = std::strlen(dot + 1);
        if (after >= 1 && after <= 2) return false;
    }
    int dots = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '.') {
            if (++dots > 1) return false;
        } else if (!std::isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

} // namespace

time_t parseCtimeStr(const char* text)
{
    if (text == nullptr) return 0;
    const char* at = nullptr;
    const int month = find_month(text, &at);
    if (month < 0) return 0;
    const size_t length = std::strlen(text);
    // The year is found from the end: in "Thu Jan  1 00:00:00 1970" with its newline, offset 20 is
    // the "1" of the year; without the newline, offset 19 is the blank before it, which number_at
    // skips.
    const int year = number_at(text, length > 5 ? length - 5 : 0);
    return local_seconds(year, month, number_at(at, 3), number_at(at, 7), number_at(at, 10), number_at(at, 13));
}

time_t parseCDateAndTimeStr(const char* date, const char* time)
{
    if (date == nullptr) return 0;
    const char* at = nullptr;
    const int month = find_month(date, &at);
    if (month < 0 || time == nullptr || time[0] == 0) return 0;
    // With "Jan  1 2024" and "10:30:15", day and year stand 3 and 7 characters after the month's
    // start, and the clock fields at 0, 3 and 6.
    return local_seconds(number_at(at, 7), month, number_at(at, 3), number_at(time, 0), number_at(time, 3),
                         number_at(time, 6));
}

double parseKospTimeString(const char* text)
{
    if (text == nullptr) text = "";
    char upper[kTextMax + 1];
    size_t n = 0;
    // Upper case makes "now" match in any spelling; text beyond 127 characters is dropped.
    for (; n < kTextMax && text[n] != 0; ++n) upper[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[n])));
    upper[n] = 0;

    if (is_plain_number(upper)) return std::strtod(upper, nullptr);
    if (std::strcmp(upper, "NOW") == 0 || std::strchr(upper, '.') == nullptr)
        return static_cast<double>(::time(nullptr));

    // The date ends where its time begins: at the first blank, else at the
    // first "_".
    char* clock = std::strchr(upper, ' ');
    if (clock == nullptr) clock = std::strchr(upper, '_');
    // Cutting the text here keeps the dot of a fractional second from being taken for a date
    // separator.
    if (clock != nullptr) *clock++ = 0;

    const int day = number_at(upper, 0);
    int month = 0;
    long long year = 0;
    bool has_year = false;
    if (char* first = std::strchr(upper, '.')) {
        month = number_at(first, 1);
        if (char* second = std::strchr(first + 1, '.')) {
            year = number_at(second, 1);
            has_year = true;
        }
    }
    if (!has_year) {
        const time_t now = ::time(nullptr);
        tm today{};
        localtime_r(&now, &today);
        year = today.tm_year + 1900LL;
    } else if (year < 50) {
        year += 2000;
    } else if (year <= 1900) {
        year += 1900;
    }
    // Month 0 stands for December; the step down saturates, so a hostile
    // month text cannot overflow.
    month = month == 0 ? 11 : month == INT_MIN ? INT_MIN : month - 1;

    int hour = 0;
    int minute = 0;
    int second = 0;
    double fraction = 0;
    if (clock != nullptr) {
        hour = number_at(clock, 0);
        if (char* c1 = std::strchr(clock, ':')) {
            minute = number_at(c1, 1);
            if (char* c2 = std::strchr(c1 + 1, ':')) {
                second = number_at(c2, 1);
                if (char* dot = std::strchr(c2 + 1, '.')) {
                    double scale = 0.1;
                    // For "15.25" this adds 2 * 0.1 and 5 * 0.01, giving 0.25.
                    for (const char* d = dot + 1; std::isdigit(static_cast<unsigned char>(*d)); ++d, scale /= 10)
                        fraction += (*d - '0') * scale;
                }
            }
        }
    }
    double seconds = static_cast<double>(local_seconds(clamp_int(year), month, day, hour, minute, second));
    // Added after the conversion because mktime works in whole seconds.
    if (fraction > 0) seconds += fraction;
    return seconds;
}
