#include "varim/naming/monitor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <thread>
#include <vector>

#include "varim/values/utils.h"

namespace varim {

namespace {

// How many MonitorEndsElsewhere scopes the thread is in.
thread_local int ends_elsewhere = 0;

// Ends the monitors that marked threads let go of, on a thread of its own.
// Made once and never destroyed: a monitor may still be handed over while
// the process ends.
class MonitorReaper {
public:
    static MonitorReaper& instance()
    {
        static MonitorReaper* reaper = new MonitorReaper;
        return *reaper;
    }

    // false when the monitor could not be handed over (no memory, no
    // thread): the caller ends it.
    bool take(Monitor* monitor) noexcept
    {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.reserve(queue_.size() + 1);
            if (!started_) {
                std::thread(&MonitorReaper::run, this).detach();
                started_ = true;
            }
            queue_.emplace_back(monitor);
            ++unended_;
            work_.notify_one();
            return true;
        } catch (...) {
            return false;
        }
    }

    void await()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return unended_ == 0; });
    }

private:
    void run()
    {
        set_thread_name("clnt_reap");
        block_unhandled_signals();
        std::vector<std::unique_ptr<Monitor>> batch;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // An idle reaper ends, so that a process whose connections are
            // all gone is left with none of the library's threads; the next
            // hand-over starts a new one.
            if (!work_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !queue_.empty(); })) {
                started_ = false;
                return;
            }
            batch.swap(queue_);
            lock.unlock();
            const std::size_t ended = batch.size();
            batch.clear();
            lock.lock();
            unended_ -= ended;
            if (unended_ == 0) ended_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::vector<std::unique_ptr<Monitor>> queue_;
    std::size_t unended_ = 0;  // handed over and not yet ended
    bool started_ = false;
};

struct EndMonitor {
    void operator()(Monitor* monitor) const noexcept
    {
        if (ends_elsewhere > 0 && MonitorReaper::instance().take(monitor)) return;
        delete monitor;
    }
};

}  // namespace

void Monitor::run_callback(EqData* value) {
    if (!callback) return;
    callback(value, user_data);
    last_use = Timestamp::now();
}

std::shared_ptr<Monitor> make_monitor() { return std::shared_ptr<Monitor>(new Monitor, EndMonitor{}); }

MonitorEndsElsewhere::MonitorEndsElsewhere() { ++ends_elsewhere; }

MonitorEndsElsewhere::~MonitorEndsElsewhere() { --ends_elsewhere; }

void await_monitor_ends() { MonitorReaper::instance().await(); }

}  // namespace varim
