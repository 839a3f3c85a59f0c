/*
 * Provides helpers for star patterns, C texts, signal masks, local time, number and address
 * parsing, and log lines. Parsing is layered: parse_hostname_and_number splits the text and passes
 * the number to parse_decimal_or_hexadecimal_ulong, which uses parse_digits for decimals; text
 * that does not parse gives an empty result, not an exception. Both printftostderr forms render
 * through format_message and hand over to printtostderr, which filters by VARIM_debug and takes
 * its time stamp from format_localtime.
 */
#include "varim/values/utils.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
// GCC 12 reports false maybe-uninitialized warnings inside <regex>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <stdexcept>

// Mask of enabled log level bits; at 0, printtostderr writes just the messages that carry a
// log_always bit.
std::atomic<std::uint32_t> VARIM_debug{0};

// ------------------------------------------------------------ VARIMregexp

VARIMregexp::VARIMregexp(const char* pattern)
{
    if (pattern == nullptr)
        return;

    // At most 79 characters are taken, which leaves a byte for the zero that strcmp in find needs.
    // The memcpy calls below do not write that zero, so pattern_ has to be zeroed before this body
    // runs.
    constexpr std::size_t max_chars = sizeof(pattern_) - 1;  // 79
    const std::size_t limit = strnlen(pattern, max_chars);
    limit_ = limit;

    if (limit > 0 && pattern[0] == '*') {
        star_ = '*';
        mode_ = mode_contains;
        if (limit == 1) {
            pattern_[0] = '*';
            match_length_ = 0;
        } else {
            std::memcpy(pattern_, pattern + 1, limit - 1);
            match_length_ = limit - 1;
        }
    } else if (limit > 0 && pattern[limit - 1] == '*') {
        // Only the text before the first star counts: "ab*cd*" is "ab".
        star_ = '*';
        mode_ = mode_begins_with;
        const void* first_star = std::memchr(pattern, '*', limit);
        const std::size_t n = static_cast<const char*>(first_star) - pattern;
        std::memcpy(pattern_, pattern, n);
        match_length_ = n;
    } else {
        // The empty pattern stays the empty text.
        std::memcpy(pattern_, pattern, limit);
    }
}

int VARIMregexp::find(const char* text) const
{
    if (text == nullptr)
        return 0;
    if (mode_ == mode_none)
        return std::strcmp(text, pattern_) == 0 ? 1 : 0;
    // Only the lone "*" gets here with length 0, since the other star forms keep at least one
    // character; it matches the empty text too.
    if (match_length_ == 0)
        return 1;
    if (mode_ == mode_begins_with)
        return starcmpend(text);
    return starcmpbeg(text);
}

// Tries each start position before the first blank. A match may run across that blank, so the
// pattern "*b c" is found in "ab c" but not in "a b c".
int VARIMregexp::starcmpbeg(const char* text) const
{
    if (text == nullptr)
        return 0;
    if (match_length_ == 0)
        return 1;
    // strncmp stops at the text's zero, so no position reads past it.
    for (const char* p = text; *p != '\0' && *p != ' '; ++p)
        if (std::strncmp(p, pattern_, match_length_) == 0)
            return 1;
    return 0;
}

int VARIMregexp::starcmpend(const char* text) const
{
    if (text == nullptr)
        return 0;
    return std::strncmp(text, pattern_, match_length_) == 0 ? 1 : 0;
}

namespace varim {

// ------------------------------------------------------- texts and copies

void allocate_and_copy_array(tovik::span<const float> values, float*& out, unsigned int& count)
{
    const auto n = static_cast<unsigned int>(values.size());
    // The caller owns the copy and frees it with delete[], even for count 0, where new still gives
    // a non-null pointer. The outputs are set last, so a throwing new leaves them untouched.
    float* copy = new float[n];
    if (n != 0)
        std::memcpy(copy, values.data(), n * sizeof(float));
    out = copy;
    count = n;
}

void allocate_and_copy_string(tovik::string_view text, char*& out, unsigned int& length)
{
    const auto n = static_cast<unsigned int>(text.size());
    char* copy = new char[static_cast<std::size_t>(n) + 1];
    if (n != 0)
        std::memcpy(copy, text.data(), n);
    copy[n] = '\0';
    out = copy;
    length = n;
}

bool are_c_strings_equal(const char* a, unsigned long a_length, const char* b,
                         unsigned long b_length) noexcept
{
    if (a == nullptr || b == nullptr)
        return a == nullptr && b == nullptr;
    if (a_length != b_length)
        return false;
    // strncmp stops at a zero common to both texts, so bytes behind it are not compared.
    return std::strncmp(a, b, a_length) == 0;
}

std::string safe_string(const char* buffer, unsigned long size)
{
    const tovik::string_view view = safe_string_view(buffer, size);
    return std::string(view.data(), view.size());
}

tovik::string_view safe_string_view(const char* buffer, unsigned long size) noexcept
{
    if (buffer == nullptr)
        return {};
    // The 4 bytes "ab\0x" give "ab"; a buffer without a zero is taken whole. The view points into
    // buffer and must not outlive it.
    const void* zero = std::memchr(buffer, '\0', size);
    const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer)
                               : static_cast<std::size_t>(size);
    return tovik::string_view(buffer, n);
}

// ------------------------------------------------------- signals, threads

namespace {

sigset_t unhandled_signals() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGURG, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    return set;
}

}  // namespace

int block_unhandled_signals() noexcept
{
    const sigset_t set = unhandled_signals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_with_blocked_signals(std::function<void()> function)
{
    if (!function)
        throw std::bad_function_call();

    const sigset_t set = unhandled_signals();
    sigset_t saved;
    // The whole old mask is saved and put back, rather than the set unblocked, so signals the
    // caller had already blocked stay blocked. Threads started by function inherit the blocked
    // mask and keep it.
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    try {
        function();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        throw;
    }
    return pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

int set_thread_name(const std::string& name)
{
    // Linux keeps 15 characters and refuses longer names outright.
    char cut[16] = {};
    name.copy(cut, sizeof cut - 1);
    return pthread_setname_np(pthread_self(), cut);
}

std::string get_hostname()
{
    char buffer[256];
    if (gethostname(buffer, sizeof buffer) != 0)
        return {};
    // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to
    // zero.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// ------------------------------------------------------------------- time

std::string format_localtime(Timestamp time, const char* format)
{
    return format_localtime(static_cast<long>(time.to_time_t()), format);
}

std::string format_localtime(long seconds, const char* format)
{
    if (format == nullptr || *format == '\0')
        return {};

    const std::time_t t = seconds;
    std::tm local;
    if (localtime_r(&t, &local) == nullptr)
        return {};

    // strftime gives 0 both for a too small buffer and for an empty
    // result, so the buffer grows up to a bound and then gives up.
    const std::size_t format_length = std::strlen(format);
    const std::size_t max_size = std::max<std::size_t>(65536, 16 * (format_length + 4));
    std::string out;
    // The first size often suffices: "%Y-%m-%dT%H:%M:%S" has 17 characters, and the buffer of 21
    // holds its 19 characters and the zero. Later rounds double the size, and the min makes the
    // last one land exactly on max_size.
    for (std::size_t size = format_length + 4;; size = std::min(2 * size, max_size)) {
        out.resize(size);
        const std::size_t n = std::strftime(out.data(), out.size(), format, &local);
        if (n != 0) {
            out.resize(n);
            return out;
        }
        if (size >= max_size)
            return {};
    }
}

// ---------------------------------------------------------------- parsing

namespace {

bool has_hex_prefix(tovik::string_view text) noexcept
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Decimal digits only, at least one, accumulated with overflow detection.
tovik::optional<std::uint64_t> parse_digits(tovik::string_view digits, std::uint64_t max) noexcept
{
    if (digits.empty())
        return {};
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return {};
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + d > max without forming it. With max 2147483647 and value 214748364,
        // d = 7 gives the bound 214748364 and passes, while d = 8 gives 214748363 and is refused.
        // max must be at least 9, or max - d could wrap.
        if (value > (max - d) / 10)
            return {};
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

tovik::optional<int> parse_decimal_or_hexadecimal_int(tovik::string_view text)
{
    if (text.empty())
        return {};

    if (text.size() >= 3 && has_hex_prefix(text)) {
        // Owned copy: the view need not be zero-terminated.
        const std::string rest(text.data() + 2, text.size() - 2);
        try {
            // stoi throws above 0x7fffffff, so 0xffffffff is refused rather than read as -1.
            return std::stoi(rest, nullptr, 16);
        } catch (const std::logic_error&) {  // invalid_argument, out_of_range
            return {};
        }
    }

    if (text[0] == '-') {
        constexpr std::uint64_t magnitude_of_min = 2147483648u;
        const auto magnitude = parse_digits(text.substr(1), magnitude_of_min);
        if (!magnitude)
            return {};
        // Negated in 64 bits because the magnitude 2147483648 does not fit an int, while its
        // negative is the smallest int.
        return static_cast<int>(-static_cast<std::int64_t>(*magnitude));
    }

    const auto value = parse_digits(text, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
    if (!value)
        return {};
    return static_cast<int>(*value);
}

tovik::optional<unsigned long> parse_decimal_or_hexadecimal_ulong(tovik::string_view text)
{
    if (text.empty())
        return {};

    if (text.size() >= 3 && has_hex_prefix(text)) {
        const std::string rest(text.data() + 2, text.size() - 2);
        try {
            return std::stoul(rest, nullptr, 16);
        } catch (const std::logic_error&) {
            return {};
        }
    }

    // There is no sign branch here: "-1" fails on its first character instead of wrapping to a
    // large number.
    const auto value = parse_digits(text, std::numeric_limits<std::uint64_t>::max());
    if (!value)
        return {};
    return static_cast<unsigned long>(*value);
}

HostnameAndNumber parse_hostname_and_number(tovik::string_view text)
{
    std::size_t colons = 0;
    for (char c : text)
        if (c == ':')
            ++colons;

    // The colon count picks the form. None means a bare host, one means host and number, as in
    // "node:0x10" with 16. More are accepted just for IPv6, where a number needs brackets:
    // "[::1]:8080" gives "::1" and 8080, while "::1" is all host.
    if (colons == 0)
        return {std::string(text.data(), text.size()), {}};

    std::string host;
    tovik::string_view number_text;
    if (colons == 1) {
        const std::size_t at = text.find(':');
        host.assign(text.data(), at);
        number_text = text.substr(at + 1);
    } else {
        // Built once, on first use. The patterns check characters and length, not whether the
        // address is well-formed.
        static const std::regex bare_ipv6("[0-9a-fA-F:]{3,39}");
        static const std::regex bracketed_ipv6(
            "\\[([0-9a-fA-F:]{3,39})\\]:(\\d{1,10}|0[xX][0-9a-fA-F]{1,8})");

        // No match can be longer than 1 + 39 + 2 + 10 characters; longer
        // texts are refused without running the matcher over them.
        if (text.size() > 52)
            return {};
        const char* begin = text.data();
        const char* end = begin + text.size();
        if (std::regex_match(begin, end, bare_ipv6))
            return {std::string(begin, end), {}};
        std::cmatch groups;
        if (!std::regex_match(begin, end, groups, bracketed_ipv6))
            return {};
        host = groups[1].str();
        number_text = tovik::string_view(groups[2].first,
                                         static_cast<std::size_t>(groups[2].length()));
    }

    if (host.empty())
        return {};
    // A missing or malformed number rejects the whole text, so "node:" does not fall back to the
    // host alone. Ten digits can exceed 32 bits, hence the range check: 4294967296 is refused.
    const auto number = parse_decimal_or_hexadecimal_ulong(number_text);
    if (!number || *number > std::numeric_limits<std::uint32_t>::max())
        return {};
    return {std::move(host), static_cast<unsigned int>(*number)};
}

// --------------------------------------------------------------- log line

void printtostderr(const std::string& tag, const std::string& message, unsigned int level)
{
    if ((level & log_always) == 0 && (level & VARIM_debug.load(std::memory_order_relaxed)) == 0)
        return;

    constexpr std::size_t tag_width = 20;
    std::string line = format_localtime(static_cast<long>(std::time(nullptr)), "%Y-%m-%dT%H:%M:%S");
    line += ' ';
    // The tag fills exactly 20 characters so that messages line up; a longer one keeps its first
    // 17 and gets three dots.
    if (tag.size() <= tag_width) {
        line += tag;
        line.append(tag_width - tag.size(), ' ');
    } else {
        line.append(tag, 0, tag_width - 3);
        line += "...";
    }
    line += ' ';
    line += message;
    line += '\n';
    // One write, so that lines of several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

std::string format_message(const char* format, va_list args)
{
    char buffer[1024];
    // The preset zero gives an empty message for a null format, where vsnprintf is not called.
    // Longer messages are cut to 1023 characters.
    buffer[0] = '\0';
    if (format != nullptr)
        std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

void printftostderr(const std::string& tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string message = format_message(format, args);
    va_end(args);
    printtostderr(tag, message, log_always);
}

void printftostderr(const std::string& tag, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Formatting comes before printtostderr looks at level, so a message that is masked out still
    // costs its formatting and needs arguments that fit the format.
    const std::string message = format_message(format, args);
    va_end(args);
    printtostderr(tag, message, static_cast<unsigned int>(level));
}

}  // namespace varim
