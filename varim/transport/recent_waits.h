#pragma once
// Whether the recent waits of one side of a hand-over ended within the spin
// budget: the last eight outcomes as bits, 1 for a short one. The side
// spins while most of them were short and sleeps at once otherwise; a wait
// noted while the side slept still counts, so spinning comes back with
// short waits. Written by one thread; read by any.
#include <atomic>
#include <cstdint>

namespace varim::detail {

class RecentWaits {
public:
    void note(bool short_wait) noexcept
    {
        bits_.store(((bits_.load(std::memory_order_relaxed) << 1) | (short_wait ? 1u : 0u)) & 0xffu,
                    std::memory_order_relaxed);
    }
    // Six of the last eight: one slow call now and then (a scheduling
    // hiccup) does not stop the spin; calls slower than the budget do.
    bool worth_spinning() const noexcept { return __builtin_popcount(bits_.load(std::memory_order_relaxed)) >= 6; }

private:
    std::atomic<std::uint32_t> bits_{0xffu};
};

}  // namespace varim::detail
