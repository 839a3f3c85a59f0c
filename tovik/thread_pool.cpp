/*
 * Runs queued tasks on worker threads that share one mutex, one condition variable, the pending
 * queue and the running lists. A worker takes the first due task from the queue, records it as
 * running, calls it with the mutex released and then clears the record. With nothing due it sleeps
 * until the earliest start time or a notification. Queries and cancellation take the same mutex,
 * so they find a task pending or running with no gap between. Shutdown sets a flag, wakes the
 * sleepers and joins the threads, leaving queued tasks unrun.
 */
#include "tovik/thread_pool.h"

#include <signal.h>

#include <algorithm>

#include "tovik/string_utils.h"

namespace tovik {

namespace detail {

// The returned pointer shares ownership, so the pool cannot disappear while the caller is using
// it.
std::shared_ptr<ThreadPool> lock_pool_or_throw(const std::weak_ptr<ThreadPool>& pool) {
  auto locked = pool.lock();
  if (!locked) throw std::logic_error("Associated thread pool does not exist anymore");
  return locked;
}

}  // namespace detail

namespace {

// Signals that belong to the process's main thread, never to a worker.
sigset_t worker_blocked_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGURG, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

// Blocks the worker signals in the calling thread for its lifetime, so that
// threads started meanwhile inherit the blocked set from their first
// instruction on.
class BlockedSignalsScope {
 public:
  BlockedSignalsScope() noexcept {
    const sigset_t set = worker_blocked_signals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignalsScope() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignalsScope(const BlockedSignalsScope&) = delete;
  BlockedSignalsScope& operator=(const BlockedSignalsScope&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

// The constructor is public for std::make_shared, but its tag type is private, so outside code has
// to come through here and its range checks.
std::shared_ptr<ThreadPool> ThreadPool::make_shared(std::uint64_t threads, std::uint64_t capacity) {
  if (threads < 1 || threads > max_threads)
    throw std::invalid_argument(cat("Illegal number of threads for thread pool: ", threads));
  if (capacity < 1 || capacity > max_capacity)
    throw std::invalid_argument(cat("Illegal capacity for thread pool: ", capacity));
  return std::make_shared<ThreadPool>(PrivateTag{}, threads, capacity);
}

ThreadPool::ThreadPool(PrivateTag, std::uint64_t threads, std::uint64_t capacity) : capacity_(capacity) {
  threads_.reserve(threads);
  // Stays in force on the error path too; the caller's own signal mask returns when the
  // constructor is left.
  BlockedSignalsScope blocked;
  try {
    for (std::uint64_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    // A thread could not be started: stop the ones that run before the
    // error leaves the constructor.
    stop_and_join();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() noexcept {
  {
    // Setting the flag under the mutex keeps it from falling between a worker's test and its wait.
    // The notification would then be lost and join() would hang.
    std::lock_guard lock(mutex_);
    shutdown_requested_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadPool::throw_if_full_i() const {
  if (is_full_i())
    throw std::runtime_error(cat("Cannot add task: Pending queue has reached capacity (", pending_.size(), ")"));
}

void ThreadPool::worker_loop() {
  const sigset_t set = worker_blocked_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_lock lock(mutex_);
  while (!shutdown_requested_) {
    if (pending_.empty()) {
      // A spurious wakeup does no harm, since the loop tests the flag and the queue again.
      cv_.wait(lock);
      continue;
    }
    const TimePoint now = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
    // Queue order decides among due tasks, not start time: at 12:10, a task queued first for 12:05
    // runs before one queued later for 12:00.
    auto due = std::find_if(pending_.begin(), pending_.end(), [&](const Task& t) { return t.start_time <= now; });
    if (due == pending_.end()) {
      // Only future tasks: sleep until the earliest of them is due (the
      // first in queue order among equal start times) or something changes.
      const auto earliest = std::min_element(pending_.begin(), pending_.end(), [](const Task& a, const Task& b) {
        return a.start_time < b.start_time;
      });
      // Copied out because the queue may change, and its elements move, while the wait has
      // released the mutex.
      const TimePoint deadline = earliest->start_time;
      if (Clock::now() < deadline) cv_.wait_until(lock, deadline);
      continue;
    }

    Task task = std::move(*due);
    pending_.erase(due);
    running_ids_.push_back(task.id);
    // The two running lists are parallel: the same index must refer to the same task.
    running_names_.push_back(task.task->name());
    lock.unlock();
    try {
      (*task.task)(*this);
    } catch (...) {
      // The callable's own exceptions already reached its future.
    }
    // The future became ready during the call, so a caller that already has the result may briefly
    // still see the task as running.
    lock.lock();
    const auto it = std::find(running_ids_.begin(), running_ids_.end(), task.id);
    if (it != running_ids_.end()) {
      // Goes first because the position is computed from it, which the next erase invalidates.
      running_names_.erase(running_names_.begin() + (it - running_ids_.begin()));
      running_ids_.erase(it);
    }
    task.task.reset();  // destroyed while the mutex is held
  }
}

bool ThreadPool::cancel_pending_task(TaskId id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Task& t) { return t.id == id; });
  if (it == pending_.end()) return false;
  // Destroys the uncalled task, so a future still attached to it reports a broken promise.
  pending_.erase(it);
  return true;
}

std::size_t ThreadPool::cancel_pending_tasks() {
  std::lock_guard lock(mutex_);
  const std::size_t n = pending_.size();
  pending_.clear();
  return n;
}

std::size_t ThreadPool::count_pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<std::string> ThreadPool::get_pending_task_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(pending_.size());
  for (const auto& t : pending_) names.push_back(t.task->name());
  return names;
}

std::vector<std::string> ThreadPool::get_running_task_names() const {
  std::lock_guard lock(mutex_);
  return running_names_;
}

bool ThreadPool::is_full() const {
  std::lock_guard lock(mutex_);
  return is_full_i();
}

bool ThreadPool::is_idle() const {
  std::lock_guard lock(mutex_);
  // A task waiting for a later start time also keeps the pool from being idle.
  return pending_.empty() && running_ids_.empty();
}

TaskState ThreadPool::get_task_state(TaskId id) const {
  std::lock_guard lock(mutex_);
  if (std::find(running_ids_.begin(), running_ids_.end(), id) != running_ids_.end()) return TaskState::running;
  if (std::any_of(pending_.begin(), pending_.end(), [&](const Task& t) { return t.id == id; }))
    return TaskState::pending;
  // An id found in neither list counts as complete, and that includes cancelled tasks.
  return TaskState::complete;
}

bool ThreadPool::is_shutdown_requested() const {
  std::lock_guard lock(mutex_);
  return shutdown_requested_;
}

}  // namespace tovik
