/*
 * Keeps a per-thread chain of interrupt checks, linked through outer_, of which the innermost is
 * the one polled.
 */
#include "varim/values/interrupt.h"

namespace varim {

namespace {
thread_local InterruptCheck* installed = nullptr;
}  // namespace

InterruptCheck::InterruptCheck(Function check, void* context) noexcept
    : check_(check), context_(context), outer_(installed)
{
    installed = this;
}

// Checks must end in reverse order of construction, on the constructing thread.
InterruptCheck::~InterruptCheck() { installed = outer_; }

bool has_interrupt_check() noexcept { return installed != nullptr; }

bool call_interrupted()
{
    InterruptCheck* check = installed;
    if (check == nullptr) return false;
    if (!check->fired_) check->fired_ = check->check_(check->context_);
    return check->fired_;
}

}  // namespace varim
