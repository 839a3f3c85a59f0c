// Releasing the interpreter lock around a call of the client library, and
// the guard of every module function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "pyvarim/exceptions.h"
#include "varim/transport/eq_call.h"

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

// Releases the interpreter lock for its lifetime; no Python object may be
// touched meanwhile. Taken back also when the call throws.
class without_gil {
public:
    without_gil() noexcept : state_(PyEval_SaveThread()) {}
    ~without_gil() { PyEval_RestoreThread(state_); }
    without_gil(const without_gil&) = delete;
    without_gil& operator=(const without_gil&) = delete;

private:
    PyThreadState* state_;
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

// Runs `call` on the thread's EqCall with the interpreter lock released.
// False, with VarimException raised from the reply, when the call failed.
template <typename Call>
bool call_released(const varim::EqData& reply, Call call)
{
    int status = 0;
    {
        without_gil released;
        status = call(thread_call());
    }
    if (status == 0)
        return true;
    varim_exception::set_from(reply);
    return false;
}

}  // namespace pyvarim
