#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <utility>

namespace varim {

// A point of the system clock with microsecond resolution: one signed
// 64-bit count of microseconds since 1970-01-01 00:00:00 UTC.
class Timestamp {
public:
    using clock = std::chrono::system_clock;
    using duration = std::chrono::microseconds;
    using rep = duration::rep;
    using time_point = std::chrono::time_point<clock, duration>;

    // The epoch.
    constexpr Timestamp() noexcept = default;

    // The start of that whole second. Seconds beyond +-9.2e12 do not fit
    // the count: they wrap (modulo 2^64) instead of overflowing.
    constexpr explicit Timestamp(std::time_t seconds) noexcept
        : tp_(duration(static_cast<rep>(static_cast<std::uint64_t>(seconds) * 1000000u)))
    {}

    constexpr Timestamp(time_point tp) noexcept : tp_(tp) {}

    static Timestamp now() noexcept
    {
        return Timestamp(std::chrono::time_point_cast<duration>(clock::now()));
    }

    static constexpr Timestamp from_microseconds(std::int64_t us) noexcept
    {
        return Timestamp(time_point(duration(us)));
    }

    constexpr std::int64_t microseconds_since_epoch() const noexcept
    {
        return tp_.time_since_epoch().count();
    }

    constexpr duration time_since_epoch() const noexcept { return tp_.time_since_epoch(); }

    constexpr time_point get_time_point() const noexcept { return tp_; }

    // Whole seconds, truncated toward zero.
    constexpr std::time_t to_time_t() const noexcept
    {
        return static_cast<std::time_t>(microseconds_since_epoch() / 1000000);
    }

    // Whole seconds (toward zero) and the remaining microseconds, which
    // carry the sign of the count.
    constexpr std::pair<std::int64_t, int> get_seconds_and_microseconds_since_epoch() const noexcept
    {
        const std::int64_t count = microseconds_since_epoch();
        const std::int64_t s = count / 1000000;
        return {s, static_cast<int>(count - s * 1000000)};
    }

    template <typename Rep, typename Period>
    constexpr Timestamp& operator+=(std::chrono::duration<Rep, Period> d) noexcept
    {
        tp_ += std::chrono::duration_cast<duration>(d);
        return *this;
    }

    template <typename Rep, typename Period>
    constexpr Timestamp& operator-=(std::chrono::duration<Rep, Period> d) noexcept
    {
        tp_ -= std::chrono::duration_cast<duration>(d);
        return *this;
    }

    template <typename Rep, typename Period>
    friend constexpr Timestamp operator+(Timestamp t, std::chrono::duration<Rep, Period> d) noexcept
    {
        return t += d;
    }

    template <typename Rep, typename Period>
    friend constexpr Timestamp operator-(Timestamp t, std::chrono::duration<Rep, Period> d) noexcept
    {
        return t -= d;
    }

    friend constexpr duration operator-(Timestamp a, Timestamp b) noexcept { return a.tp_ - b.tp_; }

    friend constexpr bool operator==(Timestamp a, Timestamp b) noexcept = default;
    friend constexpr auto operator<=>(Timestamp a, Timestamp b) noexcept = default;

private:
    time_point tp_{};
};

// Writes the time stamp as nanoseconds since the epoch, a plain signed
// decimal number.
std::ostream& operator<<(std::ostream& os, Timestamp t);

// The event (macropulse) number a value belongs to.
class EventId {
public:
    constexpr EventId() noexcept = default;
    constexpr explicit EventId(std::int64_t number) noexcept : number_(number) {}

    constexpr std::int64_t value() const noexcept { return number_; }

    friend constexpr bool operator==(EventId a, EventId b) noexcept = default;
    friend constexpr auto operator<=>(EventId a, EventId b) noexcept = default;

private:
    std::int64_t number_ = 0;
};

// Writes the event number as a signed decimal number.
std::ostream& operator<<(std::ostream& os, EventId id);

}  // namespace varim
