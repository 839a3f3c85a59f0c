// Builders convert between one data type of the value model and Python
// objects: a read turns a reply into the result dictionary, a write fills
// a request from a Python value and sends it. The registry maps each
// data-type code to its builder and dispatches to it.
#pragma once

#include "pyvarim/numpy_api.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"

class abstract_base_builder {
public:
    // Keys of the result dictionary.
    static constexpr const char* DATA = "data";
    static constexpr const char* TYPE = "type";
    static constexpr const char* TIMESTAMP = "timestamp";
    static constexpr const char* MACROPULSE = "macropulse";
    static constexpr const char* MISCELLANEOUS = "miscellaneous";

    virtual ~abstract_base_builder() = default;

    // The reply as the result dictionary.
    virtual PyObject* read(const varim::EqData& reply) const = 0;

    // The paged read of history data; here "type not supported yet".
    virtual PyObject* read(varim::EqAdr* address, varim::EqData* request, varim::EqData* reply,
                           PyObject* parameters) const;

    // Fills the request from `value` and sends it; here "type not
    // supported yet". `reply` holds the property's current value. The
    // resizing permission belongs to this one call.
    virtual PyObject* write(varim::EqAdr* address, varim::EqData* request, varim::EqData* reply, PyObject* value,
                            bool allow_resizing) const;

    // --- Shared input checks (each raises its error when it returns false)

    // A non-empty sequence, not longer than the reply's length unless
    // resizing is allowed.
    static bool is_array_input_valid(PyObject* value, const varim::EqData* reply, bool allow_resizing);
    // A sequence of exactly n items.
    static bool is_array_input_size_valid(PyObject* value, long n);
    // Exactly a str, else TypeError "must be str, not <type>".
    static bool is_string_valid(PyObject* value);
    // A str's text in UTF-8 and its size in bytes; null with the error
    // raised for what is no str, a lone surrogate or a text holding a zero
    // byte (ValueError: a server would cut the text there).
    static const char* py_text(PyObject* value, Py_ssize_t* size);
    // Exactly a NumPy array of at least one dimension.
    static bool is_input_valid_numpy_array(PyObject* value);
    static bool is_valid_numpy_array_shape(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

    // --- Conversions of Python numbers. Each leaves a Python error pending
    // when the value cannot be converted; callers test PyErr_Occurred.
    // NumPy scalars count as the Python number of the same kind.

    // An integer reduced modulo 2^64 into the signed range; OverflowError
    // for an integer needing more than 64 bits.
    static long long py_long_as_int64(PyObject* value);
    // An integer of the signed 64-bit range (the interpreter's long
    // conversion).
    static long long py_long_as_long_long(PyObject* value);
    // An integer (int, bool, NumPy integer or bool scalar, anything with an
    // index) that `bits` bits hold as a signed or as an unsigned number, as
    // its low `bits` bits; OverflowError, naming the range, for any other.
    // A value is never changed into another one: 65535 into 16 bits is the
    // pattern of -1, 65536 is refused.
    static unsigned long long py_integer_bits(PyObject* value, int bits);
    // A float (or NumPy floating scalar) truncated toward zero, then held
    // to the same range, from 0 up for an unsigned target (a negative
    // float is no mask); ValueError for NaN.
    static unsigned long long py_float_bits(PyObject* value, int bits, bool is_signed);
    // A float or a NumPy floating scalar: what an integer target truncates.
    static bool is_float_like(PyObject* value);
    // Exactly an int (no bool, no subclass) or a NumPy integer scalar.
    static bool is_integer_like(PyObject* value);
    // A bool or a NumPy bool scalar.
    static bool is_bool_like(PyObject* value);
    // The interpreter's float conversion; TypeError for a complex number
    // (its imaginary part would be dropped).
    static double py_as_double(PyObject* value);
    // The float conversion rounded to single precision; OverflowError for
    // a finite number beyond the float range.
    static float py_as_float(PyObject* value);
    // A float-like value truncated toward zero, which must lie in
    // [low, high_exclusive) (both bounds exact doubles): ValueError for NaN,
    // OverflowError outside.
    static long long float_as_integer(PyObject* value, double low, double high_exclusive);

    // The four read parameters that the read function has checked (two
    // times, each an int or a float cut toward zero, then two ints, of
    // which the low 32 bits are kept) as the request of a history page. A
    // number beyond 64 bits leaves OverflowError pending.
    static TTII get_ttii_from(PyObject* parameters);

    // The last step of every write: sends the request unless a Python
    // error is pending; None, or null with the error raised.
    static PyObject* set(varim::EqAdr* address, varim::EqData* request, varim::EqData* reply);

    // The write of a multi-dimensional array: `value`, exactly a NumPy
    // array of the record's shape (any numeric element type, any order),
    // cast to `type` and copied row-major into `copy`, the request's copy
    // of the record; then the set step.
    template <typename T, typename Record>
    static PyObject* build_write(varim::EqAdr* address, varim::EqData* request, varim::EqData* reply,
                                 PyObject* value, NPY_TYPES type, const Record& record, Record& copy);

    // --- Result dictionaries

    // {"data": <data by format>, "type", "timestamp", "macropulse",
    // "miscellaneous": <object>}. The caller keeps its references.
    template <typename T>
    static PyObject* build_read(const char* format, const varim::EqData& value, T data, PyObject* miscellaneous);

    // The result of a plain array: a new one-dimensional array of
    // value.array_length() elements of `type`, copied from `elements`.
    template <typename T>
    static PyObject* build_read(NPY_TYPES type, const varim::EqData& value, const T* elements);
};

namespace pyvarim {

// The length of a sequence; -1 with an error raised for anything else
// (by `not_a_sequence`, when it is no sequence).
Py_ssize_t sequence_length(PyObject* value, void (*not_a_sequence)());

// A new one-dimensional NumPy array of n elements of `type`, whose
// element_size * n bytes are copied from `elements` (nothing for n 0).
PyObject* new_array(NPY_TYPES type, npy_intp n, const void* elements, std::size_t element_size);

// A new empty dictionary for "miscellaneous", released when it goes out of
// scope (build_read takes its own reference).
class new_dict {
public:
    new_dict() : dict_(PyDict_New()) {}
    ~new_dict() { Py_XDECREF(dict_); }
    new_dict(const new_dict&) = delete;
    new_dict& operator=(const new_dict&) = delete;
    PyObject* get() const { return dict_; }
    explicit operator bool() const { return dict_ != nullptr; }

private:
    PyObject* dict_;
};

}  // namespace pyvarim

// The registry of builders by data-type code.
class py_object_builder {
public:
    // Registers one builder, owned by the registry, under each of `codes`
    // (one instance may serve several codes). Called by the load-time
    // initialiser of the file that defines the builder, before the init
    // function runs; the registry never changes afterwards. Returns true.
    template <typename Builder, typename... Args>
    static bool add(std::initializer_list<int> codes, Args&&... args)
    {
        abstract_base_builder* builder =
            owned().emplace_back(std::make_unique<Builder>(std::forward<Args>(args)...)).get();
        for (int code : codes)
            shared()[code] = builder;
        return true;
    }

    // A list of the reply's names (at most 79 characters each).
    static PyObject* names(const varim::EqData& reply);
    // Dispatch to the builder of the reply's data type.
    static PyObject* read(const varim::EqData& reply);
    static PyObject* read(varim::EqAdr* address, varim::EqData* request, varim::EqData* reply, PyObject* parameters);
    static PyObject* write(varim::EqAdr* address, varim::EqData* request, varim::EqData* reply, PyObject* value,
                           bool allow_resizing);

    // The builder of a code; throws std::out_of_range when none is registered.
    static const abstract_base_builder& at(int code);

private:
    static std::vector<std::unique_ptr<abstract_base_builder>>& owned();
    static std::unordered_map<int, abstract_base_builder*>& shared();
};
