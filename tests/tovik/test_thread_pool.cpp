/*
 * Tests the thread pool from its construction limits to its destruction: order and capacity of the
 * queue, start times, cancellation, exceptions and the signal mask of its workers. Several tests
 * use a pool with one worker and a Gate. Once occupy() returns, that worker is held inside the
 * gate task, so tasks added next stay pending and can be counted or cancelled without a race;
 * release() lets the queue run, and get_result() on the handles waits for it. Destruction finishes
 * running tasks and drops pending ones, whose handles then report a broken promise.
 */
#include "tovik/thread_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovik::TaskState;
using tovik::ThreadPool;
using namespace std::chrono_literals;

const ThreadPool::TimePoint due_now{};  // the clock's epoch is always due

// Holds the only worker of a pool busy until released, so that the tasks
// added meanwhile stay pending.
class Gate {
 public:
  // Adds the blocking task and waits until a worker runs it.
  ThreadPool::TaskHandle<void> occupy(ThreadPool& pool) {
    // The task holds its own copies of the shared pointer and the shared future, so it does not
    // depend on the Gate object still being there when it wakes.
    auto handle = pool.add_task([started = started_, released = released_future_]() mutable {
      started->set_value();
      released.wait();
    }, due_now, "gate");
    // Without this wait the gate task might itself still be pending, and counts or cancellations
    // made by the test would include it.
    started_future_.wait();
    return handle;
  }
  // A promise can be set only once, so a Gate serves for one occupy() and one release().
  void release() { released_.set_value(); }

 private:
  // Members are initialised in the order of declaration, so each promise has to stand before the
  // future taken from it.
  std::shared_ptr<std::promise<void>> started_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> started_future_ = started_->get_future().share();
  // Destroying this promise unset also makes the future ready. A test that ends early thus still
  // frees its worker, as the tests declare the pool before the gate and so destroy it afterwards.
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
};

template <class F>
void expect_message(F&& f, const std::string& message) {
  // The text is compared in full, so a changed wording fails as well as a missing exception.
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Allowed are 1 to 10000 threads and a capacity of 1 to 10000000; the values just outside are
// refused with a message naming the number.
TEST(ThreadPool, ConstructionLimits) {
  expect_message([] { ThreadPool::make_shared(0, 1); }, "Illegal number of threads for thread pool: 0");
  expect_message([] { ThreadPool::make_shared(10001, 1); }, "Illegal number of threads for thread pool: 10001");
  expect_message([] { ThreadPool::make_shared(1, 0); }, "Illegal capacity for thread pool: 0");
  expect_message([] { ThreadPool::make_shared(1, 10000001); }, "Illegal capacity for thread pool: 10000001");
  // The thread count is checked first.
  expect_message([] { ThreadPool::make_shared(0, 0); }, "Illegal number of threads for thread pool: 0");
  EXPECT_THROW(ThreadPool::make_shared(0, 1), std::invalid_argument);

  auto pool = ThreadPool::make_shared(3, 10000000);
  EXPECT_EQ(pool->count_threads(), 3u);
  EXPECT_TRUE(pool->is_idle());
  EXPECT_FALSE(pool->is_shutdown_requested());
}

// 10,000 threads take a minute and more under the sanitizers on a busy
// machine: a test of the long run alone (ctest -C long), which sets
// TOVIK_TEST_LARGEST_POOL.
TEST(ThreadPool, LargestPoolStartsAndStops) {
  if (std::getenv("TOVIK_TEST_LARGEST_POOL") == nullptr) GTEST_SKIP() << "only with ctest -C long";
  auto pool = ThreadPool::make_shared(10000, 10000000);
  EXPECT_EQ(pool->count_threads(), 10000u);
  EXPECT_EQ(pool->add_task([] { return 5; }, due_now, "").get_result(), 5);
}

TEST(ThreadPool, FullQueueRefusesWithoutConsumingAnId) {
  auto pool = ThreadPool::make_shared(1, 2);
  Gate gate;
  auto g = gate.occupy(*pool);
  EXPECT_EQ(g.get_id(), 0u);
  // The running gate task takes no place in the queue, so a capacity of 2 still has room for both
  // of these.
  auto t1 = pool->add_task([] {}, due_now, "one");
  auto t2 = pool->add_task([] {}, due_now, "two");
  EXPECT_EQ(t1.get_id(), 1u);
  EXPECT_EQ(t2.get_id(), 2u);
  EXPECT_TRUE(pool->is_full());

  try {
    // A full queue throws at once instead of waiting for room.
    pool->add_task([] {}, due_now, "three");
    FAIL() << "a full queue took a task";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot add task: Pending queue has reached capacity (2)");
  }
  EXPECT_EQ(pool->count_pending(), 2u);
  EXPECT_EQ(pool->get_pending_task_names(), (std::vector<std::string>{"one", "two"}));

  // Cancelling frees the place immediately, while the worker is still held.
  EXPECT_TRUE(t1.cancel());
  auto t3 = pool->add_task([] {}, due_now, "three");
  EXPECT_EQ(t3.get_id(), 3u);  // the refused call took no id
  gate.release();
  t2.get_result();
  t3.get_result();
}

TEST(ThreadPool, StartTimeIsHonoured) {
  auto pool = ThreadPool::make_shared(1, 10);
  const auto start = ThreadPool::Clock::now() + 100ms;
  // Hands the time from the worker to the test without a data race.
  std::promise<ThreadPool::Clock::time_point> ran;
  auto ran_at = ran.get_future();
  auto handle = pool->add_task([&] { ran.set_value(ThreadPool::Clock::now()); }, start, "later");
  EXPECT_EQ(pool->get_task_state(handle.get_id()), TaskState::pending);
  // Nothing else wakes the worker: it must wake by itself at the start time.
  ASSERT_EQ(ran_at.wait_for(10s), std::future_status::ready);
  // Only the lower bound is exact: a busy machine may run the task late, but it must not run
  // early.
  EXPECT_GE(ran_at.get(), start);
  handle.get_result();
}

TEST(ThreadPool, LaterTaskWithEarlierStartRunsFirstOnlyWhileTheOtherIsNotDue) {
  auto pool = ThreadPool::make_shared(1, 10);
  std::vector<std::string> order;  // written by the single worker only
  auto record = [&](std::string name) { return [&order, name] { order.push_back(name); }; };

  {
    Gate gate;
    auto g = gate.occupy(*pool);
    // Both due: queue order, whatever their start times.
    auto a = pool->add_task(record("A"), ThreadPool::Clock::now() - 1s, "A");
    auto b = pool->add_task(record("B"), due_now, "B");
    gate.release();
    // Waiting for both results makes the worker's writes complete and visible, so the vector can
    // be read without a lock.
    b.get_result();
    a.get_result();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));

  order.clear();
  {
    Gate gate;
    auto g = gate.occupy(*pool);
    // The 300 ms must outlast the next add and the release, so that C is not yet due when the
    // worker picks its next task and D overtakes it.
    auto c = pool->add_task(record("C"), ThreadPool::Clock::now() + 300ms, "C");
    auto d = pool->add_task(record("D"), due_now, "D");
    gate.release();
    c.get_result();
    d.get_result();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"D", "C"}));
}

TEST(ThreadPool, CancelPendingButNeverRunning) {
  auto pool = ThreadPool::make_shared(1, 10);
  Gate gate;
  auto g = gate.occupy(*pool);
  EXPECT_EQ(pool->get_task_state(g.get_id()), TaskState::running);
  EXPECT_EQ(pool->get_running_task_names(), std::vector<std::string>{"gate"});
  EXPECT_FALSE(pool->is_idle());

  std::atomic<bool> ran{false};
  auto pending = pool->add_task([&] { ran = true; }, due_now, "pending");
  EXPECT_EQ(pool->get_task_state(pending.get_id()), TaskState::pending);
  EXPECT_TRUE(pending.cancel());
  // The state complete means no more than neither pending nor running: it covers cancelled tasks
  // and, further down, an id that was never given out.
  EXPECT_EQ(pool->get_task_state(pending.get_id()), TaskState::complete);
  // Cancelling through the handle also gives up its result, hence this message and not a broken
  // promise.
  expect_message([&] { pending.get_result(); }, "Canceled task has no result");
  EXPECT_FALSE(pending.cancel());  // already gone

  // The running task is not interrupted and still delivers its result.
  EXPECT_FALSE(pool->cancel_pending_task(g.get_id()));
  gate.release();
  g.get_result();
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool->get_task_state(12345), TaskState::complete);  // never issued
}

TEST(ThreadPool, CancelAllPendingBreaksTheirPromises) {
  auto pool = ThreadPool::make_shared(1, 10);
  Gate gate;
  auto g = gate.occupy(*pool);
  auto a = pool->add_task([] { return 1; }, due_now, "a");
  auto b = pool->add_task([] { return 2; }, due_now, "b");
  // The running gate task is not counted. The handles are not told of this cancellation, so
  // get_result() finds the broken promise of the dropped task.
  EXPECT_EQ(pool->cancel_pending_tasks(), 2u);
  EXPECT_EQ(pool->count_pending(), 0u);
  try {
    a.get_result();
    FAIL() << "result of a cancelled task";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  gate.release();
}

TEST(ThreadPool, ExceptionsReachTheHandleAndTheWorkerGoesOn) {
  auto pool = ThreadPool::make_shared(1, 10);
  auto failing = pool->add_task([]() -> int { throw std::out_of_range("boom"); }, due_now, "fail");
  EXPECT_THROW(failing.get_result(), std::out_of_range);
  // A handle delivers its outcome once, and an exception counts as one; afterwards it has nothing
  // left to give.
  expect_message([&] { failing.get_result(); }, "Canceled task has no result");
  // A task may take the pool as its parameter. That it runs at all shows that the only worker
  // survived the exception.
  auto next = pool->add_task([](ThreadPool& p) { return p.count_threads(); }, due_now, "with pool");
  EXPECT_EQ(next.get_result(), 1u);
}

TEST(ThreadPool, DestructionFinishesTheRunningTaskOnly) {
  auto pool = ThreadPool::make_shared(1, 10);
  std::atomic<bool> gate_done{false};
  // The loop below waits until the task is running; if it were still pending, destroying the pool
  // would drop it.
  auto g = pool->add_task([&] { std::this_thread::sleep_for(100ms); gate_done = true; }, due_now, "slow");
  while (pool->get_task_state(g.get_id()) != TaskState::running) std::this_thread::yield();
  std::atomic<bool> pending_ran{false};
  auto pending = pool->add_task([&] { pending_ran = true; }, due_now, "pending");

  pool.reset();  // waits for the running task, drops the pending one
  EXPECT_TRUE(gate_done);
  EXPECT_FALSE(pending_ran);
  // The result lies in the state shared with the handle, so it outlives the pool.
  g.get_result();
  EXPECT_THROW(pending.get_result(), std::future_error);

  // The temporary pool dies at the end of this statement and does not wait the hour for its task.
  auto orphan = ThreadPool::make_shared(1, 1)->add_task([] {}, ThreadPool::Clock::now() + 1h, "orphan");
  expect_message([&] { orphan.cancel(); }, "Associated thread pool does not exist anymore");
  // The failed cancel has given up the result as well; without it, a dropped task reports a broken
  // promise, as above.
  expect_message([&] { orphan.get_result(); }, "Canceled task has no result");
}

const int worker_signals[] = {SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGURG, SIGUSR1, SIGUSR2};

// A new thread inherits the signal mask of its creator. Both sides are checked: the workers must
// block the listed signals, and the creating thread must have the same mask as before.
TEST(ThreadPool, WorkersBlockTheProcessSignals) {
  sigset_t before;
  // With a null set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  auto pool = ThreadPool::make_shared(2, 10);
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int sig : worker_signals)
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "creator's mask changed for " << sig;

  // The mask belongs to a thread, so it has to be read inside a task; the findings are returned
  // and judged in the test's own thread.
  auto blocked = pool->add_task([] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::vector<int> missing;
    for (int sig : worker_signals)
      if (sigismember(&mask, sig) != 1) missing.push_back(sig);
    const bool others_open = sigismember(&mask, SIGHUP) == 0 && sigismember(&mask, SIGCHLD) == 0;
    return std::make_pair(missing, others_open);
  }, due_now, "mask");
  const auto [missing, others_open] = blocked.get_result();
  EXPECT_TRUE(missing.empty());
  EXPECT_TRUE(others_open);
}

TEST(ThreadPool, TasksRunConcurrentlyOnSeveralWorkers) {
  auto pool = ThreadPool::make_shared(4, 100);
  std::atomic<int> inside{0};
  std::promise<void> all_in;
  auto all_in_future = all_in.get_future().share();
  std::vector<ThreadPool::TaskHandle<void>> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(pool->add_task([&] {
      // Each task waits until all four are inside, so with fewer than four running at once none
      // could finish. The atomic increment returns 4 to one task only, which keeps the promise
      // from being set twice.
      if (++inside == 4) all_in.set_value();
      all_in_future.wait();
    }, due_now, "t" + std::to_string(i)));
  }
  ASSERT_EQ(all_in_future.wait_for(10s), std::future_status::ready);
  // A result may arrive shortly before its worker counts as idle, so the loop below waits for that
  // before the names are checked.
  for (auto& h : handles) h.get_result();
  while (!pool->is_idle()) std::this_thread::yield();
  EXPECT_TRUE(pool->get_running_task_names().empty());
}

}  // namespace
