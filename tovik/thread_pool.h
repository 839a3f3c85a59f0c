// A fixed set of worker threads that run named tasks, each not before its
// start time. The pending queue has a fixed capacity; adding to a full queue
// fails at once. Tasks can be waited for through their handle, asked for
// their state, or cancelled while still pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovik {

enum class TaskState { pending = 0, running = 1, complete = 2 };

class ThreadPool;

namespace detail {

// The pool behind a handle's weak reference; throws std::logic_error when
// the pool no longer exists.
std::shared_ptr<ThreadPool> lock_pool_or_throw(const std::weak_ptr<ThreadPool>& pool);

}  // namespace detail

class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  using TaskId = std::uint64_t;
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

  static constexpr std::uint64_t max_threads = 10000;
  static constexpr std::uint64_t max_capacity = 10000000;

  // The abstract base of all tasks: a name and the call with the pool.
  class NamedTask {
   public:
    explicit NamedTask(std::string name) : name_(std::move(name)) {}
    virtual ~NamedTask() = default;
    virtual void operator()(ThreadPool& pool) = 0;
    const std::string& name() const noexcept { return name_; }

   private:
    std::string name_;
  };

  // F is a std::packaged_task taking the pool.
  template <class F>
  class NamedTaskImpl final : public NamedTask {
   public:
    NamedTaskImpl(F task, std::string name) : NamedTask(std::move(name)), task_(std::move(task)) {}
    void operator()(ThreadPool& pool) override { task_(pool); }

   private:
    F task_;
  };

  struct Task {
    TaskId id;
    std::unique_ptr<NamedTask> task;
    TimePoint start_time;
  };

  // What add_task returns: the future of the task's result, its id and a
  // weak reference to the pool. Dropping a handle neither cancels nor waits.
  template <class T>
  class TaskHandle {
   public:
    TaskHandle(std::future<T> future, TaskId id, std::weak_ptr<ThreadPool> pool)
        : future_(std::move(future)), id_(id), pool_(std::move(pool)) {}

    TaskId get_id() const noexcept { return id_; }

    // Waits for the task and returns its result, or rethrows what its
    // callable threw. Afterwards the handle holds no future.
    T get_result() {
      if (!future_.valid()) throw std::logic_error("Canceled task has no result");
      std::future<T> future = std::move(future_);
      return future.get();
    }

    // Gives up the result, then removes the task from the pending queue if it
    // is still there. Returns whether it was removed.
    bool cancel() {
      future_ = std::future<T>();
      return detail::lock_pool_or_throw(pool_)->cancel_pending_task(id_);
    }

   private:
    std::future<T> future_;
    TaskId id_;
    std::weak_ptr<ThreadPool> pool_;
  };

  // The only way to create a pool: 1 to 10000 threads, a capacity of 1 to
  // 10000000 pending tasks.
  static std::shared_ptr<ThreadPool> make_shared(std::uint64_t threads, std::uint64_t capacity);

  ThreadPool(PrivateTag, std::uint64_t threads, std::uint64_t capacity);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Lets the running tasks finish, joins the workers; pending tasks never
  // run.
  ~ThreadPool();

  // Queues a callable that takes no argument or the pool by reference; it
  // runs not before start (rounded up to whole microseconds). Throws
  // std::runtime_error when the pending queue is full.
  template <class F, class Duration>
  auto add_task(F&& callable, std::chrono::time_point<Clock, Duration> start, std::string name) {
    using Fn = std::decay_t<F>;
    constexpr bool takes_pool = std::is_invocable_v<Fn&, ThreadPool&>;
    static_assert(takes_pool || std::is_invocable_v<Fn&>, "a task takes no argument or the pool by reference");
    using R = typename std::conditional_t<takes_pool, std::invoke_result<Fn&, ThreadPool&>,
                                          std::invoke_result<Fn&>>::type;
    using Packaged = std::packaged_task<R(ThreadPool&)>;

    const TimePoint start_time = std::chrono::ceil<std::chrono::microseconds>(start);
    std::unique_lock lock(mutex_);
    throw_if_full_i();
    Packaged packaged;
    if constexpr (takes_pool)
      packaged = Packaged(std::forward<F>(callable));
    else
      packaged = Packaged([fn = Fn(std::forward<F>(callable))](ThreadPool&) mutable -> R { return fn(); });
    std::future<R> future = packaged.get_future();
    auto task = std::make_unique<NamedTaskImpl<Packaged>>(std::move(packaged), std::move(name));
    std::weak_ptr<ThreadPool> self = weak_from_this();
    const TaskId id = next_task_id_;
    pending_.push_back(Task{id, std::move(task), start_time});
    ++next_task_id_;
    lock.unlock();
    cv_.notify_one();
    return TaskHandle<R>(std::move(future), id, std::move(self));
  }

  // true if a pending task with this id was removed.
  bool cancel_pending_task(TaskId id);
  // Removes all pending tasks; returns how many there were.
  std::size_t cancel_pending_tasks();

  std::size_t count_pending() const;
  std::size_t count_threads() const noexcept { return threads_.size(); }
  std::vector<std::string> get_pending_task_names() const;
  std::vector<std::string> get_running_task_names() const;
  bool is_full() const;
  bool is_idle() const;
  TaskState get_task_state(TaskId id) const;
  bool is_shutdown_requested() const;

 private:
  // For callers that hold the mutex.
  bool is_full_i() const noexcept { return pending_.size() >= capacity_; }
  void throw_if_full_i() const;

  void worker_loop();
  void stop_and_join() noexcept;

  std::uint64_t capacity_;
  std::vector<std::thread> threads_;
  std::condition_variable cv_;
  mutable std::mutex mutex_;
  std::vector<Task> pending_;
  std::vector<TaskId> running_ids_;
  std::vector<std::string> running_names_;
  TaskId next_task_id_ = 0;
  bool shutdown_requested_ = false;
};

}  // namespace tovik
