#include "pyvarim/call.h"

#include <unistd.h>

namespace pyvarim {

namespace {

// The thread's spare values; empty while a call of the thread holds them.
thread_local std::unique_ptr<call_values::pair> spare_values;

thread_local varim::EqData* donor = nullptr;

}  // namespace

void take_back(PyThreadState* state, std::unique_lock<std::mutex>* held) noexcept
{
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Nothing but that unwinding comes out of the call (caught as
        // abi::__forced_unwind it binds a null reference). It must not be
        // ended, which aborts: the thread stays here instead, as later
        // interpreters keep such threads themselves.
        if (held != nullptr && held->owns_lock())
            held->unlock();
        for (;;)
            ::pause();
    }
}

varim::EqCall& thread_call()
{
    thread_local varim::EqCall call;
    return call;
}

call_values::call_values()
    : pair_(spare_values != nullptr ? std::move(spare_values) : std::make_unique<pair>())
{
}

call_values::~call_values()
{
    // Cleared for the next call; the buffers stay.
    pair_->input.init();
    pair_->reply.init();
    if (spare_values == nullptr) spare_values = std::move(pair_);
}

storage_donor::storage_donor(varim::EqData& reply) noexcept : previous_(donor)
{
    donor = &reply;
}

storage_donor::~storage_donor()
{
    donor = previous_;
}

char* take_donated_storage(const void* elements, std::size_t bytes) noexcept
{
    if (donor == nullptr)
        return nullptr;
    char* storage = donor->hand_over_buffer(elements, bytes);
    if (storage != nullptr)
        donor = nullptr;  // one array per reply
    return storage;
}

std::shared_ptr<void> share_donated_memory(const void* elements, std::size_t bytes) noexcept
{
    if (donor == nullptr)
        return nullptr;
    std::shared_ptr<void> owner = donor->kept_owner(elements, bytes);
    if (owner != nullptr)
        donor = nullptr;
    return owner;
}

}  // namespace pyvarim
