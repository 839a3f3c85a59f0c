#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tovik/optional"
#include "tovik/span.h"
#include "tovik/string_view.h"
#include "varim/values/timestamp.h"

// The debug mask of the library's log lines, 0 at start. A host program
// sets it to switch on the lines of chosen levels; library threads only
// read it.
extern std::atomic<std::uint32_t> VARIM_debug;

// A wildcard name pattern: "*" matches every text, "*abc" texts that
// contain "abc" before their first blank, "abc*" texts that begin with
// "abc", and a pattern without such a star only the same text.
class VARIMregexp {
public:
    explicit VARIMregexp(const char* pattern);

    // 1 when the text matches the pattern, else 0.
    int find(const char* text) const;
    // 1 when the pattern's compared characters occur in the text before
    // its first blank.
    int starcmpbeg(const char* text) const;
    // 1 when the text begins with the pattern's compared characters.
    int starcmpend(const char* text) const;

private:
    static constexpr unsigned char mode_none = 0;
    static constexpr unsigned char mode_contains = 10;
    static constexpr unsigned char mode_begins_with = 11;

    char pattern_[80] = {};
    std::uint64_t limit_ = 0;
    std::uint64_t match_length_ = 0;
    char star_ = 0;
    unsigned char mode_ = mode_none;
};

namespace varim {

using ::VARIM_debug;

// Log levels with this bit are written whatever the debug mask says.
inline constexpr unsigned int log_always = 0x80000000u;

// count = number of values; out = a new[] copy owned by the caller.
void allocate_and_copy_array(tovik::span<const float> values, float*& out, unsigned int& count);

// length = text length; out = a new[] zero-terminated copy owned by the
// caller.
void allocate_and_copy_string(tovik::string_view text, char*& out, unsigned int& length);

// Bounded texts: equal when both pointers are null, or when neither is,
// the lengths agree and the texts agree over that length up to a zero.
bool are_c_strings_equal(const char* a, unsigned long a_length, const char* b,
                         unsigned long b_length) noexcept;

// The characters of a buffer before its first zero byte, at most size.
std::string safe_string(const char* buffer, unsigned long size);
tovik::string_view safe_string_view(const char* buffer, unsigned long size) noexcept;

// Blocks SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGURG, SIGUSR1 and SIGUSR2 in
// the calling thread; returns 0 or the platform's error number.
int block_unhandled_signals() noexcept;

// Runs the function with those signals blocked (threads it starts inherit
// that mask) and restores the caller's mask afterwards, also when the
// function throws. Returns the result of restoring the mask.
int run_with_blocked_signals(std::function<void()> function);

// Names the calling thread. The platform keeps at most 15 characters, so a
// longer name is cut. Returns 0 or the platform's error number.
int set_thread_name(const std::string& name);

// The machine's host name (at most 255 characters), empty on failure.
std::string get_hostname();

// The local time of a whole second, formatted by strftime; empty for a
// null or empty format, a failed conversion or a format that produces
// nothing.
std::string format_localtime(Timestamp time, const char* format);
std::string format_localtime(long seconds, const char* format);

// Decimal digits ("-" allowed before them) or "0x" and hexadecimal digits;
// no value for anything else or a number outside int.
tovik::optional<int> parse_decimal_or_hexadecimal_int(tovik::string_view text);

// Decimal digits or "0x" and hexadecimal digits; no value for anything
// else or a number beyond 64 bits.
tovik::optional<unsigned long> parse_decimal_or_hexadecimal_ulong(tovik::string_view text);

struct HostnameAndNumber {
    std::string hostname;
    tovik::optional<unsigned int> number;

    friend bool operator==(const HostnameAndNumber&, const HostnameAndNumber&) = default;
};

// Splits "host", "host:port", a bare IPv6 address or "[ipv6]:port". A text
// that cannot be split gives an empty host name and no number.
HostnameAndNumber parse_hostname_and_number(tovik::string_view text);

// Writes "<local time> <tag padded to 20> <message>" to standard error when
// the level has bit 31 set or shares a bit with VARIM_debug.
void printtostderr(const std::string& tag, const std::string& message, unsigned int level);

// printf-style forms (message cut to 1023 characters); the first always
// writes.
void printftostderr(const std::string& tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void printftostderr(const std::string& tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace varim
