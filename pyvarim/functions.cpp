/*
 * Implements the three synchronous calls: each entry point parses its arguments, runs the library
 * call with the interpreter lock released, and has the builder turn the reply into a Python
 * object. Failure travels as false or null with a Python error pending, so each step must stop the
 * ones behind it. Reading also encodes an optional request and compares the returned macropulse
 * with the requested one. Writing starts with a get, because the conversion depends on what the
 * address currently holds.
 */
#include "pyvarim/functions.h"

#include "pyvarim/builder.h"
#include "pyvarim/call.h"
#include "pyvarim/exceptions.h"
#include "varim/transport/eq_call.h"

using varim::EqAdr;
using varim::EqData;

using pyvarim::guarded;

namespace {

enum class call_kind { get, names };

// One call of the client library with the interpreter lock released;
// false with the Python error raised when it failed.
bool call_library(call_kind kind, EqAdr* address, EqData* input, EqData* reply)
{
    // The lambda runs without the interpreter lock, so it must not touch Python objects. A names
    // call does not use `input`, which may then be null.
    return pyvarim::call_released(*reply, [&](varim::EqCall& call) {
        return kind == call_kind::get ? call.get(address, input, reply) : call.names(address, reply);
    });
}

}  // namespace

// ------------------------------------------------------------------ names

namespace pyvarim_names {

PyObject* FUNCTION(PyObject*, PyObject* args)
{
    return guarded([&]() -> PyObject* {
        const char* address = nullptr;
        if (!parse(args, &address))
            return nullptr;
        return names(address);
    });
}

bool parse(PyObject* args, const char** address)
{
    // "s" yields a pointer into the str object's own UTF-8 buffer, valid only while `args` keeps
    // that object alive. Texts with embedded null characters are refused.
    return PyArg_ParseTuple(args, "s", address) != 0;
}

PyObject* names(const char* address)
{
    EqAdr adr(address);
    EqData reply;
    if (!call_library(call_kind::names, &adr, nullptr, &reply))
        return nullptr;
    return py_object_builder::names(reply);
}

}  // namespace pyvarim_names

// ------------------------------------------------------------------- read

namespace pyvarim_read {

PyObject* FUNCTION(PyObject*, PyObject* args, PyObject* kwargs)
{
    return guarded([&]() -> PyObject* {
        // The optional arguments must start as null: the parser leaves an omitted one untouched,
        // and null is what later code takes for "not given".
        const char* address = nullptr;
        PyObject* parameters = nullptr;
        PyObject* macropulse = nullptr;
        PyObject* ignore = nullptr;
        if (!parse(args, &address, kwargs, &parameters, &macropulse, &ignore))
            return nullptr;
        return read(address, parameters, macropulse, ignore);
    });
}

bool parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** parameters, PyObject** macropulse,
           PyObject** ignore_macropulse_mismatch)
{
    static const char* keywords[] = {"address", "parameters", "macropulse", "ignore_macropulse_mismatch", nullptr};
    // The keyword order must match the order of the output pointers. The objects stored are
    // borrowed references, so nobody releases them.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|OOO", const_cast<char**>(keywords), address, parameters,
                                     macropulse, ignore_macropulse_mismatch))
        return false;
    // Only omitted arguments skip their check; an explicit None is not null and is checked like
    // any other object. The first failing check ends the chain with its error set.
    return (*parameters == nullptr || is_parameters_valid(*parameters)) &&
           (*macropulse == nullptr || is_macropulse_valid(*macropulse)) &&
           (*ignore_macropulse_mismatch == nullptr || is_ignore_macropulse_mismatch_valid(*ignore_macropulse_mismatch));
}

bool is_parameters_valid(PyObject* parameters)
{
    // A negative length means that the error is already set.
    const Py_ssize_t n = pyvarim::sequence_length(parameters, py_varim_exception::set_wrong_parameters_format);
    if (n < 0)
        return false;
    if (n != 4) {
        py_varim_exception::set_wrong_parameters_size();
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* item = PySequence_GetItem(parameters, i);
        if (item == nullptr)
            return false;
        // The first two items may also be floats, the last two must be integers: (1.5, 2, 3, 4)
        // passes, (1, 2, 3.0, 4) does not. Only types are checked here; an integer's range shows
        // up when the request is filled.
        const bool valid = abstract_base_builder::is_integer_like(item) ||
                           (i < 2 && (PyFloat_CheckExact(item) || PyArray_IsScalar(item, Floating)));
        Py_DECREF(item);
        if (!valid) {
            py_varim_exception::set_wrong_parameters_type();
            return false;
        }
    }
    return true;
}

bool is_macropulse_valid(PyObject* macropulse)
{
    if (abstract_base_builder::is_integer_like(macropulse))
        return true;
    py_varim_exception::set_wrong_macropulse_type();
    return false;
}

bool is_ignore_macropulse_mismatch_valid(PyObject* ignore_macropulse_mismatch)
{
    if (abstract_base_builder::is_bool_like(ignore_macropulse_mismatch))
        return true;
    py_varim_exception::set_wrong_ignore_macropulse_mismatch_type();
    return false;
}

namespace {

// A read parameter as the request's 32-bit integer: a float truncated
// toward zero, an int cut to its low 32 bits.
int parameter_as_int32(PyObject* item)
{
    if (abstract_base_builder::is_float_like(item))
        return static_cast<int>(abstract_base_builder::float_as_integer(item, -2147483648.0, 2147483648.0));
    // The cast through unsigned keeps the low 32 bits, so 4294967295 becomes -1. An int beyond 64
    // bits gives -1 with an OverflowError pending.
    return static_cast<int>(static_cast<unsigned int>(PyLong_AsLongLong(item)));
}

}  // namespace

bool configure_readout(EqData* input, PyObject* parameters, PyObject* macropulse)
{
    // Parameters take precedence: when both are given, the macropulse does not enter the request.
    if (parameters != nullptr) {
        int items[4] = {};
        // Stops at the first pending error, leaving the remaining items zero. The function still
        // returns true then, so the caller has to look at the pending error and not at the result.
        for (Py_ssize_t i = 0; i < 4 && PyErr_Occurred() == nullptr; ++i) {
            PyObject* item = PySequence_GetItem(parameters, i);
            if (item == nullptr)
                break;
            items[i] = parameter_as_int32(item);
            Py_DECREF(item);
        }
        input->set(items[0], items[1], items[2], items[3]);
        return true;
    }
    if (macropulse != nullptr) {
        const long long number = PyLong_AsLongLong(macropulse);
        // The macropulse takes the first of the four places, the one that the first read parameter
        // fills otherwise; the other three are -1.
        input->set(static_cast<int>(static_cast<unsigned int>(number)), -1, -1, -1);
        return true;
    }
    return false;
}

bool is_history_data_type(int code)
{
    // Codes below 1000 wrap to large unsigned offsets and fail the range test, which also keeps
    // the shift within the mask's width. The mask has bits 0 to 20 set except 11, 12 and 16, so
    // 1000 to 1020 match apart from 1011, 1012 and 1016.
    const unsigned int offset = static_cast<unsigned int>(code) - 1000u;
    return offset <= 20 && ((0x1EE7FFu >> offset) & 1u) != 0;
}

bool is_readout_configuration_valid(const EqData& reply, PyObject* parameters, PyObject* macropulse)
{
    // Stays -1, meaning nothing to compare, when neither argument is given or when the first
    // parameter is a float. Negative requests are accepted with any returned number as well.
    long long requested = -1;
    if (parameters != nullptr) {
        PyObject* first = PySequence_GetItem(parameters, 0);
        if (first == nullptr)
            return false;
        if (abstract_base_builder::is_integer_like(first))
            requested = PyLong_AsLongLong(first);
        Py_DECREF(first);
    } else if (macropulse != nullptr) {
        requested = PyLong_AsLongLong(macropulse);
    }
    if (requested < 0)
        return true;
    // Subtracting as unsigned avoids signed overflow. A request for 1000 answered with 1002 gives
    // 2, the difference shown in the error text.
    const long long difference = static_cast<long long>(static_cast<unsigned long long>(reply.mpnum()) -
                                                        static_cast<unsigned long long>(requested));
    if (difference == 0)
        return true;
    py_varim_exception::set_macropulse_mismatch(difference);
    return false;
}

PyObject* read(const char* address, PyObject* parameters, PyObject* macropulse, PyObject* ignore_macropulse_mismatch)
{
    EqAdr adr(address);
    pyvarim::call_values values;
    EqData& input = values.input();
    EqData& reply = values.reply();
    const bool configured = configure_readout(&input, parameters, macropulse);
    // Must come before the library call: an integer that did not fit shows only as a pending
    // error, and the request would go out with a wrong number.
    if (PyErr_Occurred() != nullptr)
        return nullptr;
    if (!call_library(call_kind::get, &adr, &input, &reply))
        return nullptr;
    // For history types the builder gets the address and request along with the reply, and the
    // macropulse comparison is skipped.
    if (parameters != nullptr && is_history_data_type(reply.type()))
        return py_object_builder::read(&adr, &input, &reply, parameters);
    // The validity check stands last because it raises the mismatch error; it must not run when
    // there was no request or the caller chose to ignore mismatches.
    if (!configured || (ignore_macropulse_mismatch != nullptr && PyObject_IsTrue(ignore_macropulse_mismatch) == 1) ||
        is_readout_configuration_valid(reply, parameters, macropulse)) {
        // A large array takes the reply's storage over instead of a copy.
        const pyvarim::storage_donor donor(reply);
        return py_object_builder::read(reply);
    }
    // Reached only after the validity check failed, with its error pending.
    return nullptr;
}

}  // namespace pyvarim_read

// ------------------------------------------------------------------ write

namespace pyvarim_write {

PyObject* FUNCTION(PyObject*, PyObject* args, PyObject* kwargs)
{
    return guarded([&]() -> PyObject* {
        const char* address = nullptr;
        PyObject* data = nullptr;
        PyObject* allow_resizing = nullptr;
        if (!parse(args, &address, kwargs, &data, &allow_resizing))
            return nullptr;
        // An omitted permission counts as false.
        return write(address, data, allow_resizing != nullptr && PyObject_IsTrue(allow_resizing) == 1);
    });
}

bool parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** data, PyObject** allow_resizing)
{
    static const char* keywords[] = {"address", "data", "allow_resizing", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|O", const_cast<char**>(keywords), address, data,
                                     allow_resizing))
        return false;
    return *allow_resizing == nullptr || is_allow_resizing_valid(*allow_resizing);
}

bool is_allow_resizing_valid(PyObject* allow_resizing)
{
    if (abstract_base_builder::is_bool_like(allow_resizing))
        return true;
    py_varim_exception::set_wrong_allow_resizing_type();
    return false;
}

PyObject* write(const char* address, PyObject* data, bool allow_resizing)
{
    // The get uses an empty request. If it fails, the call ends here with the error set and the
    // builder never sees `data`.
    EqAdr adr(address);
    EqData input;
    EqData reply;
    // The property's current type, size and value decide the conversion.
    if (!call_library(call_kind::get, &adr, &input, &reply))
        return nullptr;
    return py_object_builder::write(&adr, &input, &reply, data, allow_resizing);
}

}  // namespace pyvarim_write
