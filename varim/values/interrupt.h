// Waits that a caller can cut short. A caller that can be interrupted while
// it waits (the Python module, for Ctrl-C) installs a check on its own
// thread for the duration of one call; the library's long waits on that
// thread poll it and end as a time-out would when it says so, and the late
// answer is dropped like that of a timed-out call. Threads without a check
// (all of the library's own) wait exactly as before.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace varim {

class InterruptCheck {
public:
    // Called with `context`; true ends the call. It may run any code of
    // the caller's, so it is never called with a lock of the library held.
    using Function = bool (*)(void* context);

    // Installs the check for the calling thread until destroyed.
    InterruptCheck(Function check, void* context) noexcept;
    ~InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

private:
    Function check_;
    void* context_;
    bool fired_ = false;
    InterruptCheck* outer_;

    friend bool call_interrupted();
};

// Whether the calling thread has a check installed.
bool has_interrupt_check() noexcept;

// Polls the calling thread's check: true once it has fired (it stays true
// for the rest of the call); false without a check.
bool call_interrupted();

// How often a waiting call polls its check.
inline constexpr std::chrono::milliseconds interrupt_poll{50};

// `cv.wait_until(lock, deadline, ready)`, also ending when the thread's call
// is interrupted: ready() at the end. The check runs with `lock` released.
template <typename Clock, typename Duration, typename Ready>
bool wait_until_interruptible(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                              const std::chrono::time_point<Clock, Duration>& deadline, Ready ready)
{
    if (!has_interrupt_check()) return cv.wait_until(lock, deadline, ready);
    while (!ready()) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto until = std::min<std::chrono::time_point<Clock, Duration>>(
            deadline, std::chrono::time_point_cast<Duration>(now + interrupt_poll));
        if (cv.wait_until(lock, until, ready)) return true;
        lock.unlock();
        const bool stop = call_interrupted();
        lock.lock();
        if (stop) return ready();
    }
    return true;
}

}  // namespace varim
