/*
 * Checks how texts holding a date, a time or a plain number turn into seconds since 1970, kept as
 * a double. The texts name no zone and are read as local time, while utc() supplies the expected
 * values, so the two agree as long as the process runs in UTC. One test changes the zone through
 * TZ and puts it back for that reason.
 */
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/time_strings.h"

#include <cstdlib>
#include <ctime>

using kosp::test::currentYear;
using kosp::test::utc;

namespace {

using TimeStrings = kosp::test::RuntimeTest;

TEST_F(TimeStrings, KospTimeTexts)
{
    // Two-digit years split at 50: 49 gives 2049 and 50 gives 1950. Month 0 counts as December of
    // the same year, and a lone number after the date is the hour. 123.5 stays a count of seconds,
    // although 24.12 further down is a day and a month.
    const struct {
        const char* text;
        double seconds;
    } rows[] = {
        {"1700000000.5", 1700000000.5},
        {"1700000000", 1700000000},
        {"123.5", 123.5},
        {"", 0},
        {"24.12.23 18:30", utc(2023, 12, 24, 18, 30)},
        {"24.12.2023_18:30:15.25", utc(2023, 12, 24, 18, 30, 15) + 0.25},
        {"24.12.2023 18:30:15.125", utc(2023, 12, 24, 18, 30, 15) + 0.125},
        {"24.12.75", utc(1975, 12, 24)},
        {"1.0.2024", utc(2024, 12, 1)},
        {"01.02.1999 7", utc(1999, 2, 1, 7)},
        {"24.12.49", utc(2049, 12, 24)},
        {"24.12.50", utc(1950, 12, 24)},
    };
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(parseKospTimeString(r.text), r.seconds) << r.text;

    const int year = currentYear();
    const double christmas = parseKospTimeString("24.12");
    time_t t = static_cast<time_t>(christmas);
    tm cal{};
    gmtime_r(&t, &cal);
    EXPECT_EQ(cal.tm_year + 1900, year);
    EXPECT_EQ(cal.tm_mon, 11);
    EXPECT_EQ(cal.tm_mday, 24);
    EXPECT_EQ(parseKospTimeString("24.12 18:30"), christmas + 18 * 3600 + 30 * 60);

    for (const char* now : {"now", "NOW", "yesterday", "12:30"}) {
        const double before = static_cast<double>(time(nullptr));
        const double got = parseKospTimeString(now);
        // The clock is read on both sides, so the check holds when a second passes in between. It
        // relies on whole seconds: a fraction could lie above the later reading.
        EXPECT_GE(got, before) << now;
        EXPECT_LE(got, static_cast<double>(time(nullptr))) << now;
        EXPECT_EQ(got, static_cast<double>(static_cast<long long>(got))) << "whole seconds";
    }
}

TEST_F(TimeStrings, CalendarTexts)
{
    EXPECT_EQ(parseCtimeStr("Sun Dec 24 18:30:00 2023"), utc(2023, 12, 24, 18, 30));
    EXPECT_EQ(parseCtimeStr("Mon Jan  1 00:00:01 2024\n"), utc(2024, 1, 1, 0, 0, 1)) << "as ctime writes it";
    EXPECT_EQ(parseCtimeStr("Mon Jan  1 00:00:01 2024"), utc(2024, 1, 1, 0, 0, 1));
    EXPECT_EQ(parseCtimeStr("Sun 24 18:30:00 2023"), 0);
    EXPECT_EQ(parseCtimeStr(nullptr), 0);

    EXPECT_EQ(parseCDateAndTimeStr("Dec 24 2023", "18:30:05"), utc(2023, 12, 24, 18, 30, 5));
    EXPECT_EQ(parseCDateAndTimeStr("Dec 24 2023", ""), 0);
    EXPECT_EQ(parseCDateAndTimeStr("Dec 24 2023", nullptr), 0);
    EXPECT_EQ(parseCDateAndTimeStr("24 2023", "18:30:05"), 0);
    // The first month in calendar order wins, wherever it stands.
    EXPECT_EQ(parseCDateAndTimeStr("Mar 02 2023 Feb", "00:00:00"), parseCDateAndTimeStr("Feb", "00:00:00"));
}

// The results are dropped, as getting through is the point: -2147483648 is the smallest 32-bit
// int, and taking one off for a zero-based month would overflow.
TEST_F(TimeStrings, HugeFieldsDoNotOverflow)
{
    // Any text a client sends must parse without undefined behaviour.
    for (const char* text : {"1.-99999999999", "1.-2147483648", "99999999999.99999999999.99999999999 99:99:99"})
        (void)parseKospTimeString(text);
}

TEST_F(TimeStrings, LocalTimeOfTheZone)
{
    // CET is one hour ahead of UTC and CEST two, from the last Sunday of March to the last of
    // October, so 18:30 means 17:30 UTC in December and 16:30 in June.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_DOUBLE_EQ(parseKospTimeString("24.12.23 18:30"), utc(2023, 12, 24, 17, 30));
    EXPECT_DOUBLE_EQ(parseKospTimeString("24.06.23 18:30"), utc(2023, 6, 24, 16, 30));
    EXPECT_EQ(parseCtimeStr("Sat Jun 24 18:30:00 2023"), utc(2023, 6, 24, 16, 30));
    setenv("TZ", "UTC", 1);
    tzset();
}

} // namespace
