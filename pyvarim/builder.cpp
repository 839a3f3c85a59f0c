/*
 * Converts between Python objects and EqData values when properties are read and written.
 * py_object_builder finds a builder by the reply's type code and runs it through dispatch, which
 * turns C++ exceptions into Python ones. Builders draw on the helpers here to check input, convert
 * numbers, send a value with set and wrap a result in a dictionary. Failures travel as the pending
 * Python exception; the number converters return an ordinary 0 or -1 beside it, so callers must
 * test PyErr_Occurred before using such a result.
 */
#include "pyvarim/builder.h"

#include "pyvarim/numpy_util.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "pyvarim/call.h"
#include "pyvarim/exceptions.h"
#include "varim/transport/eq_call.h"

using varim::EqAdr;
using varim::EqData;

// ------------------------------------------------------------------ base

PyObject* abstract_base_builder::read(EqAdr*, EqData*, EqData* reply, PyObject*) const
{
    // A builder without a read of its own ends here, with an exception that names the reply's
    // type.
    py_varim_exception::set_type_not_supported_yet(EqData::type_string(reply->type()));
    return nullptr;
}

PyObject* abstract_base_builder::write(EqAdr*, EqData*, EqData* reply, PyObject*, bool) const
{
    py_varim_exception::set_type_not_supported_yet(EqData::type_string(reply->type()));
    return nullptr;
}

// Returns -1 with an exception pending on failure. The callback must raise the one for a value
// that is no sequence; PySequence_Size raises its own when the object's length call fails.
Py_ssize_t pyvarim::sequence_length(PyObject* value, void (*not_a_sequence)())
{
    if (!PySequence_Check(value)) {
        not_a_sequence();
        return -1;
    }
    return PySequence_Size(value);
}

// Accepts 1 up to reply->length() values, so 3 values for a property of 10 pass. With
// allow_resizing the upper bound falls away, but an empty sequence is still refused.
bool abstract_base_builder::is_array_input_valid(PyObject* value, const EqData* reply, bool allow_resizing)
{
    const Py_ssize_t n = pyvarim::sequence_length(value, py_varim_exception::set_wrong_input_data_format);
    if (n < 0)
        return false;
    if (n == 0) {
        py_varim_exception::set_wrong_input_data_size("an empty sequence holds no value to write");
        return false;
    }
    if (!allow_resizing && n > reply->length()) {
        py_varim_exception::set_wrong_input_data_size(
            std::to_string(n) + " values for a property of " + std::to_string(reply->length()) +
            "; write(..., allow_resizing=True) lets it grow");
        return false;
    }
    return true;
}

// Unlike is_array_input_valid, this wants the exact count: too few values fail as well as too
// many, and an empty sequence passes only when n is 0.
bool abstract_base_builder::is_array_input_size_valid(PyObject* value, long n)
{
    const Py_ssize_t size = pyvarim::sequence_length(value, py_varim_exception::set_wrong_input_data_format);
    if (size < 0)
        return false;
    if (size != n) {
        py_varim_exception::set_wrong_input_data_size("exactly " + std::to_string(n) + " values are needed, not " +
                                                      std::to_string(size));
        return false;
    }
    return true;
}

// The exact type check also refuses subclasses of str, NumPy's str_ among them.
bool abstract_base_builder::is_string_valid(PyObject* value)
{
    if (PyUnicode_CheckExact(value))
        return true;
    PyErr_Format(PyExc_TypeError, "must be str, not %s", Py_TYPE(value)->tp_name);
    return false;
}

// The returned pointer is the UTF-8 buffer cached inside the str object: it must not be freed and
// is valid only while value is alive. size must not be null, because the zero-byte search reads
// it.
const char* abstract_base_builder::py_text(PyObject* value, Py_ssize_t* size)
{
    if (!is_string_valid(value))
        return nullptr;
    const char* text = PyUnicode_AsUTF8AndSize(value, size);  // UnicodeEncodeError for lone surrogates
    if (text == nullptr)
        return nullptr;
    // The server keeps a text up to its first zero byte: the rest would be
    // lost without a word.
    if (std::memchr(text, 0, static_cast<std::size_t>(*size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

// Subclasses of ndarray, such as masked arrays, are refused along with zero-dimensional arrays, so
// code after this check can rely on at least one dimension.
bool abstract_base_builder::is_input_valid_numpy_array(PyObject* value)
{
    if (Py_TYPE(value) == &PyArray_Type && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) != 0)
        return true;
    py_varim_exception::set_invalid_input_numpy_array();
    return false;
}

bool abstract_base_builder::is_valid_numpy_array_shape(const std::vector<std::int64_t>& a,
                                                       const std::vector<std::int64_t>& b)
{
    // Rank counts as well as extents: {3, 1} does not match {3}.
    if (a == b)
        return true;
    py_varim_exception::set_invalid_numpy_array_shape();
    return false;
}

// Covers NumPy scalars such as float32, which do not derive from Python's float.
bool abstract_base_builder::is_float_like(PyObject* value)
{
    return PyFloat_Check(value) || PyArray_IsScalar(value, Floating);
}

// The exact check keeps Python's bool out, since bool is a subclass of int and would otherwise
// pass as an integer.
bool abstract_base_builder::is_integer_like(PyObject* value)
{
    return PyLong_CheckExact(value) || PyArray_IsScalar(value, Integer);
}

bool abstract_base_builder::is_bool_like(PyObject* value)
{
    return PyBool_Check(value) || PyArray_IsScalar(value, Bool);
}

namespace {

// The integers `bits` bits hold, as a signed or as an unsigned number.
long long lowest_of(int bits) { return bits >= 64 ? std::numeric_limits<long long>::min() : -(1LL << (bits - 1)); }
// 64 bits are a separate case in both functions because shifting a 64-bit value by 64 is
// undefined. For 8 bits they give -128 and 255.
unsigned long long highest_of(int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

void set_does_not_fit(PyObject* value, int bits, bool is_signed = true)
{
    PyErr_Format(PyExc_OverflowError, "%R does not fit in %d bits (%lld to %llu)", value, bits,
                 is_signed ? lowest_of(bits) : 0LL, highest_of(bits));
}

}  // namespace

// Returns the low bits of an integer that fits either the signed or the unsigned range. With 8
// bits, 200 gives 0xC8 and -1 gives 0xFF, while 256 and -129 raise OverflowError. The caller
// chooses the signedness when it interprets the pattern. An error returns 0, which is also a valid
// pattern.
unsigned long long abstract_base_builder::py_integer_bits(PyObject* value, int bits)
{
    // NumPy's bool has no index; it is the 0 or 1 a Python bool is.
    if (PyArray_IsScalar(value, Bool))
        return PyObject_IsTrue(value) == 1 ? 1 : 0;
    // Floats have no index, so they raise TypeError here instead of being cut to an integer.
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr)
        return 0;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    unsigned long long bits_of = static_cast<unsigned long long>(v);
    bool fits = overflow == 0 && v >= lowest_of(bits) && (v < 0 || static_cast<unsigned long long>(v) <= highest_of(bits));
    // Values from 2^63 to 2^64 - 1 overflow long long but still fit 64 unsigned bits, so they get
    // a second conversion. Its error is cleared because set_does_not_fit raises the message with
    // the range.
    if (overflow > 0 && bits >= 64) {
        bits_of = PyLong_AsUnsignedLongLong(index);
        fits = PyErr_Occurred() == nullptr;
        PyErr_Clear();
    }
    Py_DECREF(index);
    if (!fits) {
        set_does_not_fit(value, bits);
        return 0;
    }
    return bits >= 64 ? bits_of : bits_of & highest_of(bits);
}

namespace {

// The float's value truncated toward zero; false with the error raised for
// what is no float and for NaN.
bool truncated_float(PyObject* value, double* truncated)
{
    // -1.0 is also a valid value, so only a pending exception tells failure apart.
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred() != nullptr)
        return false;
    if (std::isnan(d)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        return false;
    }
    *truncated = std::trunc(d);
    return true;
}

}  // namespace

// The float counterpart of py_integer_bits, which cuts the fraction before the range check. With 8
// bits, 255.9 gives 255 and 256.0 is refused. When is_signed is false the lower bound is 0, yet
// -0.5 still passes because it truncates to zero. Infinities fail the range check.
unsigned long long abstract_base_builder::py_float_bits(PyObject* value, int bits, bool is_signed)
{
    double t = 0;
    if (!truncated_float(value, &t))
        return 0;
    // Both bounds are exact doubles: -2^(bits-1) (or 0) and 2^bits.
    if (t < (is_signed ? std::ldexp(-1.0, bits - 1) : 0.0) || t >= std::ldexp(1.0, bits)) {
        set_does_not_fit(value, bits, is_signed);
        return 0;
    }
    // A negative double goes through long long first, since converting it straight to an unsigned
    // type is undefined.
    const unsigned long long pattern =
        t < 0 ? static_cast<unsigned long long>(static_cast<long long>(t)) : static_cast<unsigned long long>(t);
    return bits >= 64 ? pattern : pattern & highest_of(bits);
}

// Accepts the full unsigned range too, so 2^64 - 1 comes back as -1. A result of -1 is therefore
// no proof of an error.
long long abstract_base_builder::py_long_as_int64(PyObject* value)
{
    const unsigned long long bits = py_integer_bits(value, 64);
    return PyErr_Occurred() != nullptr ? -1 : static_cast<long long>(bits);
}

// Stricter than py_long_as_int64: anything above 2^63 - 1 raises OverflowError.
long long abstract_base_builder::py_long_as_long_long(PyObject* value)
{
    return PyLong_AsLongLong(value);
}

double abstract_base_builder::py_as_double(PyObject* value)
{
    // NumPy's complex scalars convert to their real part with only a
    // warning; a value with an imaginary part is no real number.
    if (PyComplex_Check(value) || PyArray_IsScalar(value, ComplexFloating)) {
        PyErr_Format(PyExc_TypeError, "must be a real number, not %s", Py_TYPE(value)->tp_name);
        return -1.0;
    }
    const double d = PyFloat_AsDouble(value);
    // A number wider than a double (NumPy's long double, a Decimal) becomes
    // an infinity without a word when it is too large; only a true infinity
    // may go out as one.
    if (std::isinf(d) && !PyFloat_Check(value)) {
        PyObject* converted = PyFloat_FromDouble(d);
        const int same = converted == nullptr ? -1 : PyObject_RichCompareBool(value, converted, Py_EQ);
        Py_XDECREF(converted);
        if (same < 0)
            return -1.0;
        if (same == 0) {
            PyErr_Format(PyExc_OverflowError, "%R does not fit in a double (magnitude at most 1.7976931348623157e+308)",
                         value);
            return -1.0;
        }
    }
    return d;
}

float abstract_base_builder::py_as_float(PyObject* value)
{
    // py_as_double brings its refusal of complex numbers and oversized values along; only the
    // narrower float range is left to check.
    const double d = py_as_double(value);
    if (d == -1.0 && PyErr_Occurred() != nullptr)
        return 0;
    // Infinities and NaN stay what they are; a finite number that would
    // round to an infinity (half a float step past the largest float, or
    // more) is refused.
    if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp127) {
        PyErr_Format(PyExc_OverflowError, "%R does not fit in a float (magnitude at most 3.4028235e+38)", value);
        return 0;
    }
    return static_cast<float>(d);
}

// Truncates first, then requires low <= t < high_exclusive. The upper bound is exclusive because a
// limit such as 2^63 - 1 has no exact double, whereas 2^63 has.
long long abstract_base_builder::float_as_integer(PyObject* value, double low, double high_exclusive)
{
    double t = 0;
    if (!truncated_float(value, &t))
        return 0;
    if (t < low || t >= high_exclusive) {
        PyErr_Format(PyExc_OverflowError, "float %R out of range of the target integer type", value);
        return 0;
    }
    return static_cast<long long>(t);
}

// Reads the first four items of a sequence, each an integer or a float, and stops at the first
// error; a sequence that is too short raises IndexError. After an error the returned TTII is only
// partly filled, so the pending exception has to be checked before it is used.
TTII abstract_base_builder::get_ttii_from(PyObject* parameters)
{
    long long items[4] = {};
    for (Py_ssize_t i = 0; i < 4 && PyErr_Occurred() == nullptr; ++i) {
        PyObject* item = PySequence_GetItem(parameters, i);
        if (item == nullptr)
            break;
        items[i] = is_float_like(item) ? float_as_integer(item, -0x1p63, 0x1p63) : PyLong_AsLongLong(item);
        Py_DECREF(item);
    }
    // The last two fields keep the low 32 bits, so 4294967295 arrives as -1.
    return TTII{items[0], items[1], static_cast<std::int32_t>(static_cast<std::uint32_t>(items[2])),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(items[3]))};
}

PyObject* abstract_base_builder::set(EqAdr* address, EqData* request, EqData* reply)
{
    // Converters report failure only through the pending exception, so this test keeps their
    // placeholder 0 or -1 from being sent to the server.
    if (PyErr_Occurred() != nullptr)
        return nullptr;
    if (!pyvarim::call_released(*reply, [&](varim::EqCall& call) { return call.set(address, request, reply); }))
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------- result dictionaries

template <typename T>
PyObject* abstract_base_builder::build_read(const char* format, const EqData& value, T data, PyObject* miscellaneous)
{
    // Builds the result dictionary from a layout completed with the format of the data: "O" gives
    // "{sOsssdsLsO}", one key and value pair per entry. The format must match T after the
    // promotions of variadic arguments, where float becomes double and short becomes int. Objects
    // passed as "O" gain a reference, so the caller still owns and must release its own.
    const auto [seconds, microseconds] = value.get_timestamp().get_seconds_and_microseconds_since_epoch();
    const double timestamp = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000.0;
    char layout[32];
    std::snprintf(layout, sizeof layout, "{s%ssssdsLsO}", format);
    return Py_BuildValue(layout, DATA, data, TYPE, EqData::type_string(value.type()), TIMESTAMP, timestamp,
                         MACROPULSE, static_cast<long long>(value.mpnum()), MISCELLANEOUS, miscellaneous);
}

// The template body is visible only in this source file, so other files can link only against the
// types instantiated here. A new data type needs its own line.
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, const PyObject*, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, PyObject*, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, double, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, float, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, int, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, long long, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, short, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, unsigned int, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, unsigned long long, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, unsigned short, PyObject*);
template PyObject* abstract_base_builder::build_read(const char*, const EqData&, const char*, PyObject*);

// Returns a new one-dimensional array. It first tries array_over_reply; a null from there without
// an exception means falling back to an array with a copy of the elements. element_size must match
// the item size of type, as it sets how many bytes are copied.
PyObject* pyvarim::new_array(NPY_TYPES type, npy_intp n, const void* elements, std::size_t element_size)
{
    if (n > 0 && elements != nullptr) {
        PyObject* over = array_over_reply(1, &n, type, elements, static_cast<std::size_t>(n) * element_size);
        if (over != nullptr || PyErr_Occurred() != nullptr)
            return over;
    }
    PyObject* array = PyArray_New(&PyArray_Type, 1, &n, type, nullptr, nullptr, 0, 0, nullptr);
    if (array != nullptr && n > 0 && elements != nullptr)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), elements,
                    static_cast<std::size_t>(n) * element_size);
    return array;
}

// Wraps a numeric array in the result dictionary with an empty miscellaneous entry. The dictionary
// takes its own reference to the array, so the one held here is dropped on success and failure
// alike.
template <typename T>
PyObject* abstract_base_builder::build_read(NPY_TYPES type, const EqData& value, const T* elements)
{
    PyObject* array = pyvarim::new_array(type, value.array_length(), elements, sizeof(T));
    if (array == nullptr)
        return nullptr;
    pyvarim::new_dict miscellaneous;
    PyObject* result = miscellaneous ? build_read("O", value, array, miscellaneous.get()) : nullptr;
    Py_DECREF(array);
    return result;
}

template PyObject* abstract_base_builder::build_read(NPY_TYPES, const EqData&, const long long*);
template PyObject* abstract_base_builder::build_read(NPY_TYPES, const EqData&, const int*);
template PyObject* abstract_base_builder::build_read(NPY_TYPES, const EqData&, const unsigned short*);

// -------------------------------------------------------------- registry

std::vector<std::unique_ptr<abstract_base_builder>>& py_object_builder::owned()
{
    // A static inside the function exists from the first call on, so it can be used even while
    // statics of other source files are still being initialised. The same holds for shared().
    static std::vector<std::unique_ptr<abstract_base_builder>> builders;
    return builders;
}

std::unordered_map<int, abstract_base_builder*>& py_object_builder::shared()
{
    // These are plain pointers that own nothing: each builder has to outlive its entry here.
    static std::unordered_map<int, abstract_base_builder*> by_code = [] {
        std::unordered_map<int, abstract_base_builder*> map;
        map.max_load_factor(1.0f);
        return map;
    }();
    return by_code;
}

// Throws std::out_of_range for a code without a builder; dispatch relies on this to report an
// unsupported type.
const abstract_base_builder& py_object_builder::at(int code)
{
    return *shared().at(code);
}

// Returns the reply's strings as a new list, empty when the reply has length 0.
PyObject* py_object_builder::names(const EqData& reply)
{
    const int n = reply.length();
    PyObject* list = PyList_New(n);
    if (list == nullptr)
        return nullptr;
    char buffer[128];
    for (int i = 0; i < n; ++i) {
        reply.get_string_arg(i, buffer, sizeof buffer);
        PyObject* name = pyvarim::text_from_bytes(buffer, 79);
        if (name == nullptr) {
            // Slots not yet filled are null, which the list's destructor accepts, so this also
            // frees the names stored so far.
            Py_DECREF(list);
            return nullptr;
        }
        // This hands over the reference to name, so there is no release after it.
        PyList_SET_ITEM(list, i, name);
    }
    return list;
}

namespace {

// Runs one builder operation; a code without builder and an index the value
// model refuses both mean the type is not supported. No C++ exception
// leaves.
template <typename Operation>
PyObject* dispatch(int code, Operation operation)
{
    try {
        // A null returned by the builder passes through unchanged, together with the exception it
        // raised.
        return operation(py_object_builder::at(code));
    } catch (const std::out_of_range&) {
        py_varim_exception::set_type_not_supported_yet(EqData::type_string(code));
    } catch (...) {
        pyvarim::set_from_current_exception();
    }
    return nullptr;
}

}  // namespace

PyObject* py_object_builder::read(const EqData& reply)
{
    // This form needs nothing but the reply; the overload below also hands the builder the
    // address, the request and the caller's parameters.
    return dispatch(reply.type(), [&](const abstract_base_builder& b) { return b.read(reply); });
}

PyObject* py_object_builder::read(EqAdr* address, EqData* request, EqData* reply, PyObject* parameters)
{
    return dispatch(reply->type(),
                    [&](const abstract_base_builder& b) { return b.read(address, request, reply, parameters); });
}

PyObject* py_object_builder::write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                                   bool allow_resizing)
{
    // A null result covers both a builder's refusal and an exception caught by dispatch, so either
    // one gets the prefix below.
    PyObject* result = dispatch(reply->type(), [&](const abstract_base_builder& b) {
        return b.write(address, request, reply, value, allow_resizing);
    });
    // A value the property cannot take: say which property and which type.
    if (result == nullptr)
        pyvarim::prefix_pending_error("write to " + address->show_adr() + " (" + EqData::type_string(reply->type()) +
                                      ")");
    return result;
}
