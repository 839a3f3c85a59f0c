// A pool whose worker threads cannot all be started. pthread_create is
// replaced for this test program only: it can be told to fail from the n-th
// call on, and it counts the threads it started that are still alive.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "tovik/thread_pool.h"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> calls_until_failure{-1};  // -1: never fail
std::atomic<int> alive{0};
std::atomic<bool> counting{false};

CreateFn real_pthread_create() {
  // Under AddressSanitizer the sanitizer's own wrapper must still see the
  // thread; otherwise take the next definition (the C library's).
  static const CreateFn fn = [] {
    if (void* p = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create")) return reinterpret_cast<CreateFn>(p);
    return reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  }();
  return fn;
}

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* counted_start(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  void* result = start.routine(start.arg);
  --alive;
  return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  if (!counting) return real_pthread_create()(thread, attr, routine, arg);
  if (calls_until_failure == 0) return EAGAIN;
  if (calls_until_failure > 0) --calls_until_failure;
  auto* start = new Start{routine, arg};
  ++alive;
  const int rc = real_pthread_create()(thread, attr, counted_start, start);
  if (rc != 0) {
    --alive;
    delete start;
  }
  return rc;
}

namespace {

TEST(ThreadPoolStart, FailedThreadStartStopsTheStartedOnes) {
  alive = 0;
  calls_until_failure = 3;
  counting = true;
  try {
    auto pool = tovik::ThreadPool::make_shared(5, 10);
    ADD_FAILURE() << "pool built although a thread could not start";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
  }
  counting = false;
  calls_until_failure = -1;
  // The three started workers were stopped and joined before the error left
  // the constructor.
  EXPECT_EQ(alive.load(), 0);

  auto pool = tovik::ThreadPool::make_shared(2, 10);  // later pools are unaffected
  EXPECT_EQ(pool->add_task([] { return 1; }, tovik::ThreadPool::TimePoint{}, "").get_result(), 1);
}

TEST(ThreadPoolStart, FirstThreadFailing) {
  calls_until_failure = 0;
  counting = true;
  EXPECT_THROW(tovik::ThreadPool::make_shared(1, 1), std::system_error);
  counting = false;
  calls_until_failure = -1;
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
