/*
 * Checks timestamps, kept as double seconds since 1970, on their way to text and back, together
 * with the daylight-saving rules. Much of this works on shared state: the current stamp, the
 * offset added to the clock, the two zone names, and a text buffer for callers that bring none.
 * Zone names come from environment variables and are taken over by fixLocalTimeSettings(), so a
 * test sets the variables first and calls it afterwards. The fixture removes the variables when a
 * test ends.
 */
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/timestamps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kosp::detail {
int europeanDaylightRule(const tm& cal);
}

namespace {

class TimestampsTest : public kosp::test::RuntimeTest {
protected:
    void TearDown() override
    {
        // Both spellings must go, since a KOSP_ name left behind would win over a plain one set by
        // a later test.
        for (const char* v : {"KOSP_STD_TIME_STR", "KOSP_DST_TIME_STR", "STD_TIME_STR", "DST_TIME_STR"}) unsetenv(v);
        RuntimeTest::TearDown();
    }
};

using kosp::test::currentYear;
using kosp::test::utc;

TEST_F(TimestampsTest, TimeTexts)
{
    char buffer[64];
    EXPECT_STREQ(GetDataTimeStringEx(0, buffer, 0.5), "01.01.70 00:00:00.500 CET");
    EXPECT_STREQ(GetDataTimeStringEx(0, buffer, 1.25), "01.01.70 00:00:01.250 CET");
    // Milliseconds are cut, not rounded: 1.9999 shows .999 and does not carry into the next
    // second.
    EXPECT_STREQ(GetDataTimeStringEx(0, buffer, 1.9999), "01.01.70 00:00:01.999 CET");
    EXPECT_STREQ(GetDataTimeStringEx(1, buffer, 0.5), "Thu Jan  1 00:00:00.500 CET 1970");
    EXPECT_STREQ(GetDataTimeStringEx(0, buffer, utc(2024, 3, 5, 10, 0, 0) + 0.25), "05.03.24 10:00:00.250 CET");
    // Every millisecond shows as itself, whether the stamp was made from
    // whole milliseconds or from a clock's microseconds just below the next.
    const int64_t second = static_cast<int64_t>(utc(2024, 3, 5, 10, 0, 0));
    // Doubles near 1.7e9 lie about 2.4e-7 apart, so a stamp meant as .007 can be stored just below
    // it, and plain truncation would then show .006. An allowance for that must stay under a
    // microsecond, or the 7999 microseconds tried below for ms = 7 would show as .008.
    for (int ms = 0; ms < 1000; ++ms) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "05.03.24 10:00:00.%03d CET", ms);
        EXPECT_STREQ(GetDataTimeStringEx(0, buffer, PutDataTimeStamp(second, ms, 0)), expected);
        EXPECT_STREQ(GetDataTimeStringEx(0, buffer, PutDataTimeStampU(second, ms * 1000 + 999, 0)), expected);
    }
    EXPECT_STREQ(GetDataTimeStringEx(0, buffer, NAN), "invalid time");
    EXPECT_STREQ(GetDataTimeStringEx(0, buffer, 1e300), "invalid time");
    // Without a buffer the thread's own one is used, also by GetDataTimeString.
    char* shared = GetDataTimeStringEx(0, nullptr, 0.5);
    // This compares addresses, not texts: the second call has overwritten what the first one
    // wrote.
    EXPECT_EQ(GetDataTimeString(0, 1.0), shared);
    EXPECT_STREQ(shared, "01.01.70 00:00:01.000 CET");
}

TEST_F(TimestampsTest, ZoneNamesFromTheEnvironment)
{
    setenv("KOSP_STD_TIME_STR", "UTC", 1);
    setenv("DST_TIME_STR", "UTC", 1);
    EXPECT_EQ(fixLocalTimeSettings(), 0);
    char buffer[64];
    EXPECT_STREQ(GetDataTimeStringEx(0, buffer, utc(2024, 7, 15)), "15.07.24 00:00:00.000 UTC");
    // With the same name for both halves of the year there is no daylight time, even in July.
    EXPECT_EQ(findDaylight(static_cast<time_t>(utc(2024, 7, 15))), 0);

    // DST_TIME_STR is still set to UTC here, so this also shows that the KOSP_ name takes
    // precedence.
    setenv("KOSP_DST_TIME_STR", "UTCDST", 1);
    EXPECT_NE(fixLocalTimeSettings(), 0);
    EXPECT_STREQ(ltzname[1], "UTCDST");
}

TEST_F(TimestampsTest, DaylightRules)
{
    // The system knows that UTC has no daylight-saving time.
    EXPECT_EQ(METFindDaylight(static_cast<time_t>(utc(2024, 7, 15))), 0);
    EXPECT_EQ(NoDstFindDaylight(0), 0);

    // The fallback rule, for times whose state the system does not know.
    auto rule = [](int year, int month, int day, int hour) {
        const double t = utc(year, month, day, hour);
        const auto secs = static_cast<time_t>(t);
        tm cal{};
        gmtime_r(&secs, &cal);
        // gmtime_r sets tm_isdst to 0, which would claim that standard time is known; -1 marks the
        // state as unknown.
        cal.tm_isdst = -1;
        return kosp::detail::europeanDaylightRule(cal);
    };
    // 2024: last Sunday of March is the 31st, of October the 27th.
    EXPECT_EQ(rule(2024, 3, 31, 1), 0);
    // The change falls at 02:00 of the given clock in both months: hour 1 still has the old state,
    // hour 2 has the new one.
    EXPECT_EQ(rule(2024, 3, 31, 2), 1);
    EXPECT_EQ(rule(2024, 3, 30, 12), 0);
    EXPECT_EQ(rule(2024, 7, 15, 12), 1);
    EXPECT_EQ(rule(2024, 1, 15, 12), 0);
    EXPECT_EQ(rule(2024, 10, 27, 1), 1);
    EXPECT_EQ(rule(2024, 10, 27, 2), 0);
    EXPECT_EQ(rule(2024, 10, 28, 12), 0);
    EXPECT_EQ(rule(2024, 10, 26, 12), 1);
    // 2025: March 30 is the last Sunday; March 25 (a Tuesday) is before it.
    EXPECT_EQ(rule(2025, 3, 25, 12), 0);
    EXPECT_EQ(rule(2025, 3, 31, 0), 1);
}

TEST_F(TimestampsTest, StampsAndTheirParts)
{
    // The last argument is an offset in seconds, so this is 100 + 0.250 + 0.5.
    EXPECT_DOUBLE_EQ(PutDataTimeStamp(100, 250, 0.5), 100.75);
    EXPECT_DOUBLE_EQ(PutDataTimeStampU(100, 250000, 0), 100.25);
    SetDataTimeStamp(1234.5678);
    EXPECT_DOUBLE_EQ(GetDataTimeStamp(), 1234.5678);
    EXPECT_DOUBLE_EQ(gServerDataTimeStamp.load(), 1234.5678);
    const DataTimeval* tv = GetDataTimeStampAsTimeval();
    EXPECT_EQ(tv->tv_sec, 1234);
    // The microseconds are cut to whole milliseconds: .5678 gives 567000, not 567800.
    EXPECT_EQ(tv->tv_usec, 567000);
    // The milliseconds of a stamp made from whole milliseconds, or from a
    // clock's microseconds just below the next one.
    const int64_t second = static_cast<int64_t>(utc(2024, 3, 5, 10, 0, 0));
    for (int ms = 0; ms < 1000; ++ms) {
        SetDataTimeStamp(PutDataTimeStamp(second, ms, 0));
        EXPECT_EQ(GetDataTimeStampAsTimeval()->tv_usec, ms * 1000);
        SetDataTimeStamp(PutDataTimeStampU(second, ms * 1000 + 999, 0));
        EXPECT_EQ(GetDataTimeStampAsTimeval()->tv_usec, ms * 1000);
        EXPECT_EQ(GetDataTimeStampAsTimeval()->tv_sec, second);
    }

    gDataTimeStampOffset = 1000.0;
    const double now = static_cast<double>(time(nullptr));
    EXPECT_NEAR(makeDataTimeStamp(), now + 1000.0, 5.0);
}

TEST_F(TimestampsTest, ReadingTimeTexts)
{
    gDataTimeStampOffset = 1000.0;
    const double now = static_cast<double>(time(nullptr));
    EXPECT_NEAR(GetTimeStampFromString("now"), now + 1000.0, 5.0);
    EXPECT_NEAR(GetTimeStampFromString(" NOW "), now + 1000.0, 5.0);
    // NOW2 leaves out the offset of 1000 seconds and has no fraction, unlike NOW.
    const double whole = GetTimeStampFromString("NOW2");
    EXPECT_NEAR(whole, now, 5.0);
    EXPECT_EQ(whole, std::floor(whole));
    // These four digits give the current time, while the five of 12345 below are taken as seconds.
    EXPECT_NEAR(GetTimeStampFromString("1234"), now, 5.0);

    EXPECT_DOUBLE_EQ(GetTimeStampFromString("123456.5"), 123456.5);
    EXPECT_DOUBLE_EQ(GetTimeStampFromString("12345"), 12345.0);
    // This is read as day 86400 of month 5, hence the first of May plus 86399 days, whereas
    // 123456.5 above is a number of seconds.
    EXPECT_DOUBLE_EQ(GetTimeStampFromString("86400.5"), utc(currentYear(), 5, 1) + 86399 * 86400.0);
    EXPECT_EQ(GetTimeStampFromString(""), 0.0);
    EXPECT_EQ(GetTimeStampFromString("   "), 0.0);

    struct Case { const char* text; double expected; };
    // Two-digit years split at 70 here, with 69 as 2069 and 70 as 1970, whereas
    // parseKospTimeString splits at 50. Month 00 is December, and a trailing zone name does not
    // shift the time.
    const Case cases[] = {
        {"05.03.24", utc(2024, 3, 5)},
        {"05.03.69_10:00", utc(2069, 3, 5, 10)},
        {"05.03.70", utc(1970, 3, 5)},
        {"05.03.2024 10:00:00.500", utc(2024, 3, 5, 10) + 0.5},
        {"05.03", utc(currentYear(), 3, 5)},
        {"05.12.24 1", utc(2024, 12, 5, 1)},
        {"31.00.24", utc(2024, 12, 31)},
        {"05.03.24 10:00:00.250 CET", utc(2024, 3, 5, 10) + 0.25},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(GetTimeStampFromString(c.text), c.expected) << c.text;

    // The standard form reads back to the same millisecond.
    char buffer[64];
    const double stamp = utc(2031, 11, 20, 23, 59, 58) + 0.123;
    // The tolerance is far below a millisecond yet above the spacing of doubles of this size, as
    // the sum and the parsed text may round differently.
    EXPECT_NEAR(GetTimeStampFromString(GetDataTimeStringEx(0, buffer, stamp)), stamp, 1e-6);
}

} // namespace
