// Releasing the interpreter lock around a call of the client library, and
// the guard of every module function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

// Runs `call` on a new EqCall (the module makes one per call of the
// client library) with the interpreter lock released. False, with
// VarimException raised from the reply, when the call failed.
template <typename Call>
bool call_released(const varim::EqData& reply, Call call)
{
    int status = 0;
    {
        without_gil released;
        varim::EqCall eq_call;
        status = call(eq_call);
    }
    if (status == 0)
        return true;
    varim_exception::set_from(reply);
    return false;
}

}  // namespace pyvarim
