// Debug-build precondition checks of the vocabulary types. A failed check
// names the operation and the condition that did not hold, then aborts;
// release builds (NDEBUG) check nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tovik::detail {

[[noreturn]] inline void debug_assert_failed(const char* type, const char* operation,
                                             const char* condition) noexcept {
  std::fprintf(stderr, "%s::%s: precondition %s failed\n", type, operation, condition);
  std::abort();
}

}  // namespace tovik::detail

#ifdef NDEBUG
#define TOVIK_DEBUG_ASSERT(cond, type, operation) ((void)0)
#else
#define TOVIK_DEBUG_ASSERT(cond, type, operation) \
  ((cond) ? (void)0 : ::tovik::detail::debug_assert_failed(type, operation, #cond))
#endif
