// A scope guard: calls its callable when it goes out of scope, unless it was
// dismissed. The callable must not throw.
#pragma once

#include <type_traits>
#include <utility>

namespace tovik {

template <class F>
class FinalAction {
 public:
  explicit FinalAction(F action) noexcept(std::is_nothrow_move_constructible_v<F>)
      : action_(std::move(action)), active_(true) {}

  FinalAction(FinalAction&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : action_(std::move(other.action_)), active_(std::exchange(other.active_, false)) {}

  FinalAction(const FinalAction&) = delete;
  FinalAction& operator=(const FinalAction&) = delete;
  FinalAction& operator=(FinalAction&&) = delete;

  ~FinalAction() {
    if (active_) action_();
  }

  // The callable will not be called.
  void dismiss() noexcept { active_ = false; }

 private:
  F action_;
  bool active_;
};

template <class F>
FinalAction(F) -> FinalAction<F>;

template <class F>
[[nodiscard]] FinalAction<std::decay_t<F>> finally(F&& action) {
  return FinalAction<std::decay_t<F>>(std::forward<F>(action));
}

}  // namespace tovik
