// Releasing the interpreter lock around a call of the client library, and
// the guard of every module function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include "pyvarim/exceptions.h"
#include "varim/transport/eq_call.h"
#include "varim/values/interrupt.h"

namespace pyvarim {

// Runs a module function's body; no C++ exception reaches the interpreter.
template <typename Body>
PyObject* guarded(Body body)
{
    try {
        return body();
    } catch (...) {
        set_from_current_exception();
        return nullptr;
    }
}

// Takes the interpreter lock back. An interpreter that is shutting down
// ends any other thread that asks for its lock (a daemon thread whose call
// returned late) by unwinding that thread's stack, which our noexcept frames
// would turn into std::terminate. Such a thread lets go of `held` (when
// given) and sleeps here until the process ends.
void take_back(PyThreadState* state, std::unique_lock<std::mutex>* held = nullptr) noexcept;

// Releases the interpreter lock for its lifetime; no Python object may be
// touched meanwhile. Taken back also when the call throws. A thread that
// the shutting-down interpreter stops lets go of `held` first.
class without_gil {
public:
    explicit without_gil(std::unique_lock<std::mutex>* held = nullptr) noexcept
        : state_(PyEval_SaveThread()), held_(held)
    {
    }
    ~without_gil() { take_back(state_, held_); }
    without_gil(const without_gil&) = delete;
    without_gil& operator=(const without_gil&) = delete;

private:
    PyThreadState* state_;
    std::unique_lock<std::mutex>* held_;
};

// Releases the interpreter lock for one call of the client library and
// lets a pending Ctrl-C end the call's waits: each poll of the library
// takes the lock back briefly to run the interpreter's signal handlers.
// Their error (KeyboardInterrupt) stays raised for the caller, and the
// call ends as a timed-out one would.
// Only the main thread polls: the interpreter runs signal handlers there
// alone, and another thread taking the lock back could meet an interpreter
// that is shutting down and ends the thread on the spot.
class interruptible_call {
public:
    interruptible_call() noexcept : state_(PyEval_SaveThread())
    {
        if (gettid() == getpid())
            check_.emplace(&poll, this);
    }
    ~interruptible_call()
    {
        check_.reset();
        take_back(state_);
    }
    interruptible_call(const interruptible_call&) = delete;
    interruptible_call& operator=(const interruptible_call&) = delete;

private:
    static bool poll(void* context)
    {
        auto* self = static_cast<interruptible_call*>(context);
        take_back(self->state_);
        const bool raised = PyErr_CheckSignals() != 0;
        self->state_ = PyEval_SaveThread();
        return raised;
    }

    PyThreadState* state_;
    std::optional<varim::InterruptCheck> check_;
};

// The calling thread's EqCall, made on its first call.
varim::EqCall& thread_call();

// The input and reply values of one call, kept per thread: the reply's
// storage goes to the connection with each call and comes back with the
// next reply, so a read of the size of the last one finds its memory
// already mapped. A call made while another one of the same thread still
// holds the values (a builder that reads again) gets values of its own.
class call_values {
public:
    call_values();
    ~call_values();
    call_values(const call_values&) = delete;
    call_values& operator=(const call_values&) = delete;

    varim::EqData& input() noexcept { return pair_->input; }
    varim::EqData& reply() noexcept { return pair_->reply; }

    struct pair {
        varim::EqData input;
        varim::EqData reply;
    };

private:
    std::unique_ptr<pair> pair_;
};

// While one lives, a large array that a builder makes from the reply's
// storage takes that storage over instead of a copy of it
// (array_over_reply): the reply must then only be read until it is
// cleared. Builders that make several arrays, or drop an array while
// still reading the reply, are never run under a donor.
class storage_donor {
public:
    explicit storage_donor(varim::EqData& reply) noexcept;
    ~storage_donor();
    storage_donor(const storage_donor&) = delete;
    storage_donor& operator=(const storage_donor&) = delete;

private:
    varim::EqData* previous_;
};

// The storage of the current donor's reply when it holds the `bytes` bytes
// at `elements`, handed over to the caller (delete[]); null otherwise.
char* take_donated_storage(const void* elements, std::size_t bytes) noexcept;

// The owner of the memory the current donor's reply keeps (a received
// message) when it holds the `bytes` bytes at `elements`; null otherwise.
std::shared_ptr<void> share_donated_memory(const void* elements, std::size_t bytes) noexcept;

// Runs `call` on the thread's EqCall with the interpreter lock released.
// False, with VarimException raised from the reply (or the interruption's
// error kept), when the call failed.
template <typename Call>
bool call_released(const varim::EqData& reply, Call call)
{
    int status = 0;
    {
        interruptible_call released;
        status = call(thread_call());
    }
    if (PyErr_Occurred() != nullptr)
        return false;
    if (status == 0)
        return true;
    varim_exception::set_from(reply);
    return false;
}

}  // namespace pyvarim
