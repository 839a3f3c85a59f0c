#include "varim/values/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using varim::Timestamp;

// A heap copy of a text without terminating zero, so that AddressSanitizer
// reports any read beyond it.
std::unique_ptr<char[]> unterminated(const std::string& s)
{
    std::unique_ptr<char[]> p(new char[s.size() == 0 ? 1 : s.size()]);
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// A heap copy of a zero-terminated text of exactly its own size.
std::unique_ptr<char[]> exact_c_string(const std::string& s)
{
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

// ------------------------------------------------------------ Timestamp

TEST(Timestamp, SplitsIntoSecondsAndMicrosecondsTowardZero)
{
    const Timestamp t = Timestamp(0) + std::chrono::microseconds(1500000);
    EXPECT_EQ(t.to_time_t(), 1);
    EXPECT_EQ(t.get_seconds_and_microseconds_since_epoch(), (std::pair<std::int64_t, int>(1, 500000)));

    const Timestamp negative = Timestamp::from_microseconds(-1500000);
    EXPECT_EQ(negative.to_time_t(), -1);
    EXPECT_EQ(negative.get_seconds_and_microseconds_since_epoch(),
              (std::pair<std::int64_t, int>(-1, -500000)));

    EXPECT_EQ(Timestamp(7).microseconds_since_epoch(), 7000000);
    EXPECT_EQ(Timestamp(3) - Timestamp(1), std::chrono::seconds(2));
    EXPECT_LT(Timestamp(1), Timestamp(2));
}

TEST(Timestamp, FarSecondsWrapInsteadOfOverflowing)
{
    // Beyond +-9.2e12 seconds the microseconds do not fit 64 bits; the
    // count wraps as seconds * 1000000 modulo 2^64 (the image time stamps do
    // the same), and near seconds are exact.
    const std::int64_t far = std::numeric_limits<std::int64_t>::max() / 1000000 + 1;
    for (const std::int64_t s : {far, -far, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(s);
        const auto wrapped = static_cast<std::int64_t>(static_cast<std::uint64_t>(s) * 1000000u);
        EXPECT_EQ(Timestamp(static_cast<std::time_t>(s)).microseconds_since_epoch(), wrapped);
    }
    EXPECT_EQ(Timestamp(far - 1).microseconds_since_epoch(), (far - 1) * 1000000);
    EXPECT_EQ(Timestamp(-(far - 1)).microseconds_since_epoch(), -(far - 1) * 1000000);
}

TEST(Timestamp, StreamsAsNanoseconds)
{
    std::ostringstream os;
    os << Timestamp(2) << ' ' << Timestamp::from_microseconds(-3) << ' ' << varim::EventId(-42);
    EXPECT_EQ(os.str(), "2000000000 -3000 -42");
}

TEST(Timestamp, NowFollowsTheSystemClock)
{
    const auto before = std::time(nullptr);
    const Timestamp now = Timestamp::now();
    const auto after = std::time(nullptr);
    // time() reads the coarse clock, which may lag the precise one by a
    // tick: allow that one second at the upper end.
    EXPECT_GE(now.to_time_t(), before);
    EXPECT_LE(now.to_time_t(), after + 1);
}

TEST(EventId, HoldsAndComparesItsNumber)
{
    EXPECT_EQ(varim::EventId(5).value(), 5);
    EXPECT_EQ(varim::EventId(), varim::EventId(0));
    EXPECT_NE(varim::EventId(1), varim::EventId(2));
    static_assert(sizeof(varim::EventId) == 8 && sizeof(Timestamp) == 8);
}

// ----------------------------------------------------------- VARIMregexp

struct PatternCase {
    const char* pattern;
    const char* text;
    int found;
};

TEST(VARIMregexp, MatchesByTheStarModes)
{
    const PatternCase cases[] = {
        {"*", "", 1},          {"*", "anything at all", 1},
        {"", "", 1},           {"", "a", 0},
        {"ab", "ab", 1},       {"ab", "abc", 0},       {"ab", "a", 0},
        {"a*b", "a*b", 1},     {"a*b", "axb", 0},
        {"*ab", "xaby", 1},    {"*ab", "ab", 1},       {"*ab", "x ab", 0},
        {"*bc", "abc def", 1}, {"*bc", "ab bc", 0},    {"*bc", "b", 0},
        {"ab*", "abc", 1},     {"ab*", "ab", 1},       {"ab*", "a", 0},
        {"ab*cd*", "abxx", 1}, {"ab*cd*", "axcd", 0},
        {"**", "a*b", 1},      {"**", "ab", 0},
    };
    for (const auto& c : cases) {
        const auto pattern = exact_c_string(c.pattern);
        const auto text = exact_c_string(c.text);
        EXPECT_EQ(VARIMregexp(pattern.get()).find(text.get()), c.found)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
    }
}

TEST(VARIMregexp, EmptyPatternReadsNothingOutsideItself)
{
    // The pattern is the only byte of its allocation: looking at the
    // character before it would be a heap underflow.
    const auto empty = exact_c_string("");
    const VARIMregexp re(empty.get());
    EXPECT_EQ(re.find(""), 1);
    EXPECT_EQ(re.find("x"), 0);
    EXPECT_EQ(re.find(nullptr), 0);
}

TEST(VARIMregexp, LongPatternsAreCutTo79Characters)
{
    const std::string long_prefix(100, 'a');
    // The 79th character is an 'a', so there is no trailing-star mode:
    // only the first 79 characters are compared.
    EXPECT_EQ(VARIMregexp((long_prefix + "*").c_str()).find(std::string(79, 'a').c_str()), 1);
    // A star as 79th character makes a begins-with pattern.
    const std::string star_at_79 = std::string(78, 'b') + "*" + std::string(10, 'c');
    EXPECT_EQ(VARIMregexp(star_at_79.c_str()).find((std::string(78, 'b') + "zz").c_str()), 1);
    // A leading star keeps at most 78 characters to search for.
    const std::string contains = "*" + std::string(90, 'd');
    EXPECT_EQ(VARIMregexp(contains.c_str()).find(("x" + std::string(78, 'd')).c_str()), 1);
}

TEST(VARIMregexp, StarComparisonsWhateverTheMode)
{
    const VARIMregexp begins("bc*");
    EXPECT_EQ(begins.starcmpbeg("abc"), 1);
    EXPECT_EQ(begins.starcmpbeg("a bc"), 0);
    EXPECT_EQ(begins.starcmpend("bcd"), 1);
    EXPECT_EQ(begins.starcmpend("abc"), 0);
    const VARIMregexp contains("*bc");
    EXPECT_EQ(contains.starcmpend("bcd"), 1);
    EXPECT_EQ(contains.starcmpend("abc"), 0);
    // Without a star mode nothing is compared by these two.
    EXPECT_EQ(VARIMregexp("bc").starcmpend("xyz"), 1);
    const VARIMregexp null_pattern(nullptr);
    EXPECT_EQ(null_pattern.find(""), 1);
    EXPECT_EQ(null_pattern.find("a"), 0);
}

// --------------------------------------------------------- texts, copies

TEST(CStrings, CompareOverTheirCount)
{
    EXPECT_TRUE(varim::are_c_strings_equal(nullptr, 0, nullptr, 5));
    EXPECT_FALSE(varim::are_c_strings_equal("ab", 2, nullptr, 2));
    EXPECT_FALSE(varim::are_c_strings_equal(nullptr, 2, "ab", 2));
    EXPECT_TRUE(varim::are_c_strings_equal("abc", 2, "abd", 2));
    EXPECT_FALSE(varim::are_c_strings_equal("abc", 2, "abc", 3));
    EXPECT_TRUE(varim::are_c_strings_equal("ab\0x", 4, "ab\0y", 4));
    EXPECT_TRUE(varim::are_c_strings_equal("", 0, "x", 0));

    // Counted, unterminated texts are read only over their count.
    const auto a = unterminated("abcd");
    const auto b = unterminated("abcd");
    EXPECT_TRUE(varim::are_c_strings_equal(a.get(), 4, b.get(), 4));
}

TEST(CStrings, SafeStringStopsAtZeroOrSize)
{
    EXPECT_EQ(varim::safe_string("ab\0cd", 5), "ab");
    const auto buffer = unterminated("abcde");
    EXPECT_EQ(varim::safe_string(buffer.get(), 3), "abc");
    EXPECT_EQ(varim::safe_string(buffer.get(), 5), "abcde");
    EXPECT_EQ(varim::safe_string(nullptr, 10), "");
    EXPECT_EQ(varim::safe_string_view(buffer.get(), 2), tovik::string_view("ab"));
    EXPECT_EQ(varim::safe_string_view(buffer.get(), 2).data(), buffer.get());
    EXPECT_TRUE(varim::safe_string_view(nullptr, 3).empty());
}

TEST(CopyHelpers, AllocateAndCopyOwnedBlocks)
{
    const std::vector<float> values{1.5f, -2.0f, 3.25f};
    float* out = nullptr;
    unsigned int count = 99;
    varim::allocate_and_copy_array(values, out, count);
    ASSERT_EQ(count, 3u);
    EXPECT_THAT(std::vector<float>(out, out + count), ::testing::ElementsAre(1.5f, -2.0f, 3.25f));
    delete[] out;

    varim::allocate_and_copy_array({}, out, count);
    EXPECT_EQ(count, 0u);
    delete[] out;

    const auto text = unterminated("hello world");
    char* s = nullptr;
    unsigned int length = 0;
    varim::allocate_and_copy_string(tovik::string_view(text.get(), 5), s, length);
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(s, "hello");
    delete[] s;

    varim::allocate_and_copy_string("", s, length);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(s, "");
    delete[] s;
}

// ------------------------------------------------------ signals, threads

sigset_t current_mask()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

bool blocked(const sigset_t& mask, int sig)
{
    return sigismember(&mask, sig) == 1;
}

const int unhandled[] = {SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGURG, SIGUSR1, SIGUSR2};

TEST(Signals, BlockUnhandledSignalsInTheCallingThreadOnly)
{
    bool all_blocked = false;
    int result = -1;
    std::thread t([&] {
        result = varim::block_unhandled_signals();
        const sigset_t mask = current_mask();
        all_blocked = true;
        for (int sig : unhandled)
            all_blocked = all_blocked && blocked(mask, sig);
    });
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(all_blocked);
    EXPECT_FALSE(blocked(current_mask(), SIGUSR1));
}

TEST(Signals, RunWithBlockedSignalsBlocksInsideAndForStartedThreads)
{
    ASSERT_FALSE(blocked(current_mask(), SIGTERM));
    bool inside = false;
    bool in_child = false;
    const int rc = varim::run_with_blocked_signals([&] {
        inside = blocked(current_mask(), SIGTERM) && blocked(current_mask(), SIGPIPE);
        std::thread child([&] { in_child = blocked(current_mask(), SIGUSR2); });
        child.join();
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(inside);
    EXPECT_TRUE(in_child);
    EXPECT_FALSE(blocked(current_mask(), SIGTERM));
}

TEST(Signals, RunWithBlockedSignalsRestoresTheMaskWhenTheFunctionThrows)
{
    const sigset_t before = current_mask();
    ASSERT_FALSE(blocked(before, SIGINT));
    EXPECT_THROW(varim::run_with_blocked_signals([] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    const sigset_t after = current_mask();
    for (int sig : unhandled)
        EXPECT_FALSE(blocked(after, sig)) << "signal " << sig;

    EXPECT_THROW(varim::run_with_blocked_signals(std::function<void()>()), std::bad_function_call);
    EXPECT_FALSE(blocked(current_mask(), SIGINT));
}

std::string thread_name()
{
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Threads, SetThreadNameNamesTheCallingThread)
{
    std::string short_name, long_name;
    int short_rc = -1, long_rc = -1;
    std::thread t([&] {
        short_rc = varim::set_thread_name("clnt_dev");
        short_name = thread_name();
        long_rc = varim::set_thread_name("a_rather_long_thread_name");
        long_name = thread_name();
    });
    t.join();
    EXPECT_EQ(short_rc, 0);
    EXPECT_EQ(short_name, "clnt_dev");
    EXPECT_EQ(long_rc, 0);
    EXPECT_EQ(long_name, "a_rather_long_t");
}

TEST(Host, GetHostnameIsTheMachineName)
{
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(varim::get_hostname(), name);
    EXPECT_FALSE(varim::get_hostname().empty());
}

// ------------------------------------------------------------ local time

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            saved_tz_ = tz;
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(LocalTime, FormatsTheWholeSecond)
{
    use_zone("UTC0");
    EXPECT_EQ(varim::format_localtime(0L, "%Y-%m-%dT%H:%M:%S"), "1970-01-01T00:00:00");
    EXPECT_EQ(varim::format_localtime(Timestamp::from_microseconds(86400999999), "%d %H:%M:%S"),
              "02 00:00:00");
    use_zone("CET-1");
    EXPECT_EQ(varim::format_localtime(0L, "%H"), "01");
}

TEST_F(LocalTime, GrowsTheBufferForLongOutput)
{
    use_zone("UTC0");
    // Each %c gives 24 characters from 2 of format.
    std::string format;
    for (int i = 0; i < 50; ++i)
        format += "%c";
    const std::string out = varim::format_localtime(0L, format.c_str());
    EXPECT_EQ(out.size(), 50u * 24u);
    EXPECT_EQ(out.substr(0, 24), "Thu Jan  1 00:00:00 1970");
}

TEST_F(LocalTime, EmptyFormatsAndEmptyResultsGiveTheEmptyString)
{
    EXPECT_EQ(varim::format_localtime(0L, ""), "");
    EXPECT_EQ(varim::format_localtime(0L, nullptr), "");
    // A zone without abbreviation: "%Z" produces nothing at any size.
    use_zone("<>0");
    EXPECT_EQ(varim::format_localtime(0L, "%Z"), "");
}

// --------------------------------------------------------------- parsers

template <typename T>
std::string show(const tovik::optional<T>& v)
{
    return v ? std::to_string(*v) : std::string("none");
}

TEST(Parsers, DecimalOrHexadecimalInt)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "none"},           {"0", "0"},
        {"007", "7"},           {"2147483647", "2147483647"},
        {"2147483648", "none"}, {"-2147483648", "-2147483648"},
        {"-2147483649", "none"}, {"-0", "0"},
        {"-", "none"},          {"+1", "none"},
        {" 1", "none"},         {"1 ", "none"},
        {"12a", "none"},        {"99999999999999999999999", "none"},
        {"0x", "none"},         {"0x10", "16"},
        {"0X1F", "31"},         {"0x7fffffff", "2147483647"},
        {"0xffffffff", "none"}, {"0x1g", "1"},
        {"0x-1", "-1"},         {"0x 1f", "31"},
        {"0xg", "none"},        {"0x-", "none"},
    };
    for (const auto& [text, want] : cases) {
        const std::string s = text;
        const auto buffer = unterminated(s);
        EXPECT_EQ(show(varim::parse_decimal_or_hexadecimal_int(tovik::string_view(buffer.get(), s.size()))),
                  want)
            << "text '" << text << "'";
    }
}

TEST(Parsers, DecimalOrHexadecimalUlong)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "none"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "none"},
        {"99999999999999999999", "none"},
        {"-1", "none"},
        {"+1", "none"},
        {" 1", "none"},
        {"0x", "none"},
        {"0x15b3", "5555"},
        {"0xffffffffffffffff", "18446744073709551615"},
        {"0x10000000000000000", "none"},
        {"0x-1", "18446744073709551615"},
        {"0xz", "none"},
    };
    for (const auto& [text, want] : cases) {
        const std::string s = text;
        const auto buffer = unterminated(s);
        EXPECT_EQ(show(varim::parse_decimal_or_hexadecimal_ulong(tovik::string_view(buffer.get(), s.size()))),
                  want)
            << "text '" << text << "'";
    }
}

TEST(Parsers, NumbersAreReadOnlyWithinTheView)
{
    // The digits after the view must not count.
    const char text[] = "0x1fff";
    EXPECT_EQ(varim::parse_decimal_or_hexadecimal_int(tovik::string_view(text, 4)), tovik::optional<int>(31));
    EXPECT_EQ(varim::parse_decimal_or_hexadecimal_ulong(tovik::string_view(text, 3)),
              tovik::optional<unsigned long>(1));
    const char decimal[] = "12345";
    EXPECT_EQ(varim::parse_decimal_or_hexadecimal_int(tovik::string_view(decimal, 2)), tovik::optional<int>(12));
}

struct HostCase {
    std::string text;
    std::string host;
    tovik::optional<unsigned int> number;
};

TEST(Parsers, HostnameAndNumber)
{
    using N = tovik::optional<unsigned int>;
    const HostCase cases[] = {
        {"srv1", "srv1", N()},
        {"srv1:5555", "srv1", N(5555)},
        {"srv1:0x15b3", "srv1", N(5555)},
        {"srv1:0", "srv1", N(0)},
        {"srv1:4294967295", "srv1", N(4294967295u)},
        {"srv1:4294967296", "", N()},
        {"srv1:18446744073709551616", "", N()},
        {"srv1:99999999999", "", N()},
        {"srv1:0x100000000", "", N()},
        {"srv1:0x-1", "", N()},
        {"srv1:-1", "", N()},
        {"srv1:80x", "", N()},
        {"srv1: 80", "", N()},
        {"srv1:", "", N()},
        {":80", "", N()},
        {"", "", N()},
        {"::1", "::1", N()},
        {"fe80::1", "fe80::1", N()},
        {"a:b:c", "a:b:c", N()},
        {"x:y:z", "", N()},
        {"[::1]:8080", "::1", N(8080)},
        {"[fe80::1]:0x1F90", "fe80::1", N(8080)},
        {"[::1]:4294967295", "::1", N(4294967295u)},
        {"[::1]:4294967296", "", N()},
        {"[::1]:12345678901", "", N()},
        {"[::1]:0x123456789", "", N()},
        {"[::1]", "", N()},
        {"[::1]:", "", N()},
        {"[::g]:80", "", N()},
        {"[]:80", "[]", N(80)},
        {"[]::80", "", N()},
        {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3:4", "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3:4", N()},
        {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3:4:5", "", N()},
        {std::string(5000, ':'), "", N()},
        {"[" + std::string(3000, 'a') + "::1]:80", "", N()},
    };
    for (const auto& c : cases) {
        const auto buffer = unterminated(c.text);
        const auto result = varim::parse_hostname_and_number(tovik::string_view(buffer.get(), c.text.size()));
        EXPECT_EQ(result.hostname, c.host) << "text '" << c.text << "'";
        EXPECT_EQ(result.number, c.number) << "text '" << c.text << "'";
    }
}

TEST(Parsers, HostnameParsingFromSeveralThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                const auto r = varim::parse_hostname_and_number("[fe80::1]:5555");
                if (r.hostname != "fe80::1" || r.number != tovik::optional<unsigned int>(5555))
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// -------------------------------------------------------------- log line

class LogLine : public ::testing::Test {
protected:
    void SetUp() override { saved_ = VARIM_debug.load(); }
    void TearDown() override { VARIM_debug.store(saved_); }

    template <typename F>
    static std::string capture(F&& write)
    {
        ::testing::internal::CaptureStderr();
        write();
        return ::testing::internal::GetCapturedStderr();
    }

    // Splits a captured line into its time text and the rest, checking
    // that the time is the local time of the call.
    static std::string after_time(const std::string& line, std::time_t before, std::time_t after)
    {
        // "YYYY-mm-ddTHH:MM:SS" and a blank.
        const std::string form = "dddd-dd-ddTdd:dd:dd ";
        EXPECT_GE(line.size(), form.size()) << line;
        if (line.size() < form.size())
            return {};
        for (std::size_t i = 0; i < form.size(); ++i) {
            const bool ok = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
            EXPECT_TRUE(ok) << "position " << i << " of " << line;
        }
        const std::string time_text = line.substr(0, 19);
        EXPECT_TRUE(time_text == varim::format_localtime(static_cast<long>(before), "%Y-%m-%dT%H:%M:%S") ||
                    time_text == varim::format_localtime(static_cast<long>(after), "%Y-%m-%dT%H:%M:%S"))
            << time_text;
        return line.substr(19);
    }

private:
    std::uint32_t saved_ = 0;
};

TEST_F(LogLine, MatchesTheLineFormByteForByte)
{
    struct Case {
        std::string tag;
        std::string shown;
    };
    const Case cases[] = {
        {"SIGPIPE", "SIGPIPE             "},
        {"", "                    "},
        {"exactly_twenty_chars", "exactly_twenty_chars"},
        {"twenty_one_characters", "twenty_one_charac..."},
        {"a much longer tag than that", "a much longer tag..."},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.shown.size(), 20u);
        const auto before = std::time(nullptr);
        const std::string out =
            capture([&] { varim::printtostderr(c.tag, "Received and ignored SIGPIPE signal", 0x80000000u); });
        const auto after = std::time(nullptr);
        EXPECT_EQ(after_time(out, before, after), " " + c.shown + " Received and ignored SIGPIPE signal\n");
    }
}

TEST_F(LogLine, WrittenOnlyWhenTheLevelPassesTheMask)
{
    VARIM_debug = 0;
    EXPECT_EQ(capture([] { varim::printtostderr("T", "m", 1); }), "");
    EXPECT_EQ(capture([] { varim::printtostderr("T", "m", 0); }), "");
    EXPECT_NE(capture([] { varim::printtostderr("T", "m", 0x80000000u); }), "");
    VARIM_debug = 3;
    EXPECT_NE(capture([] { varim::printtostderr("T", "m", 1); }), "");
    EXPECT_NE(capture([] { varim::printtostderr("T", "m", 6); }), "");
    EXPECT_EQ(capture([] { varim::printtostderr("T", "m", 4); }), "");
    VARIM_debug = 0x80000000u;
    EXPECT_NE(capture([] { varim::printtostderr("T", "m", 0x80000001u); }), "");
}

TEST_F(LogLine, PrintfFormsFormatAndCut)
{
    VARIM_debug = 0;
    const auto before = std::time(nullptr);
    std::string out = capture([] { varim::printftostderr("RPC", "port %d of %s", 5555, "srv1"); });
    auto after = std::time(nullptr);
    EXPECT_EQ(after_time(out, before, after), " RPC                  port 5555 of srv1\n");

    EXPECT_EQ(capture([] { varim::printftostderr("RPC", 2, "hidden %d", 1); }), "");
    VARIM_debug = 2;
    out = capture([] { varim::printftostderr("RPC", 2, "shown %d", 1); });
    after = std::time(nullptr);
    EXPECT_EQ(after_time(out, before, after), " RPC                  shown 1\n");

    const std::string long_message(2000, 'x');
    out = capture([&] { varim::printftostderr("LONG", "%s", long_message.c_str()); });
    after = std::time(nullptr);
    EXPECT_EQ(after_time(out, before, after), " LONG                 " + std::string(1023, 'x') + "\n");
}

TEST_F(LogLine, DebugMaskIsARelaxedAtomicWordOfTheLibrary)
{
    // Exported with the layout of a plain 32-bit word, so that a host
    // program may write it while library threads read it.
    static_assert(std::is_same_v<decltype(VARIM_debug), std::atomic<std::uint32_t>>);
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    static_assert(sizeof(VARIM_debug) == 4);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint32_t i = 0; !stop; ++i)
            VARIM_debug.store((i & 1) ? 0x40000000u : 0u, std::memory_order_relaxed);
    });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2000; ++i)
        varim::printtostderr("RACE", "x", 0x40000000u);
    const std::string out = ::testing::internal::GetCapturedStderr();
    stop = true;
    writer.join();
    // Every line that was written is whole.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_EQ(line.size(), 19u + 1u + 20u + 1u + 1u) << line;
}

}  // namespace
