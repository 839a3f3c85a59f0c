// Builders of the multi-dimensional arrays MDA_FLOAT and MDA_DOUBLE: read as
// a NumPy array of the value's own shape, written back from a NumPy array
// of exactly that shape.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "pyvarim/builder.h"
#include "pyvarim/exceptions.h"
#include "pyvarim/numpy_util.h"

using varim::EqAdr;
using varim::EqData;

namespace {

// The record's extents, when they describe elements the record holds: at
// most six dimensions, none negative, and no more elements (counted in 64
// bits) than its data holds. A value from outside may claim anything.
template <typename Record>
std::optional<std::vector<std::int64_t>> held_extents(const Record& record)
{
    const int n = record.dimension_count;
    if (n < 0 || n > varim::mda_max_dimensions)
        return std::nullopt;
    std::vector<std::int64_t> extents(record.dimensions, record.dimensions + n);
    for (const std::int64_t e : extents)
        if (e < 0)
            return std::nullopt;
    // An extent 0 makes no elements; otherwise the product only grows and
    // the count stops once it passes what is held, before it could wrap.
    if (std::find(extents.begin(), extents.end(), 0) != extents.end())
        return extents;
    const std::uint64_t held = record.data.val != nullptr ? record.data.len : 0;
    std::uint64_t product = 1;
    for (const std::int64_t e : extents) {
        product *= static_cast<std::uint64_t>(e);
        if (product > held)
            return std::nullopt;
    }
    return extents;
}

std::uint64_t element_count(const std::vector<std::int64_t>& extents)
{
    std::uint64_t product = 1;
    for (const std::int64_t e : extents)
        product *= static_cast<std::uint64_t>(e);
    return product;
}

// The smallest magnitude that rounds to an infinity in T: the largest
// finite T plus half its last step.
template <typename T>
long double rounds_to_infinity()
{
    constexpr int digits = std::numeric_limits<T>::digits;
    constexpr int max_exponent = std::numeric_limits<T>::max_exponent;
    return std::ldexp(static_cast<long double>((1ULL << (digits + 1)) - 1), max_exponent - digits - 1);
}

// The flat index (row-major) of the first element whose finite value lies
// beyond the range of T, which the cast would turn into an infinity; -1
// when there is none, -2 with the Python error set. Checked before the cast,
// so that NumPy does not warn of the overflow it would make. Element types
// that T holds whole (integers, narrower floats) need no look.
template <typename T>
npy_intp first_overflowing(PyArrayObject* source)
{
    const int given = PyArray_TYPE(source);
    if (PyTypeNum_ISBOOL(given) || PyTypeNum_ISINTEGER(given) || given == NPY_HALF || given == NPY_FLOAT ||
        (given == NPY_DOUBLE && sizeof(T) == sizeof(double)))
        return -1;
    // Doubles are looked at where they lie; any other type (long double,
    // objects, texts) in the widest floating type.
    const int wide = given == NPY_DOUBLE ? NPY_DOUBLE : NPY_LONGDOUBLE;
    PyObject* values = PyArray_FROM_OTF(reinterpret_cast<PyObject*>(source), wide,
                                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST);
    if (values == nullptr)
        return -2;
    const long double limit = rounds_to_infinity<T>();
    auto* array = reinterpret_cast<PyArrayObject*>(values);
    const npy_intp n = PyArray_SIZE(array);
    npy_intp found = -1;
    const auto beyond = [&](long double v) { return std::isfinite(v) && std::fabs(v) >= limit; };
    for (npy_intp i = 0; i < n && found == -1; ++i) {
        const long double v = wide == NPY_DOUBLE ? static_cast<const double*>(PyArray_DATA(array))[i]
                                                 : static_cast<const long double*>(PyArray_DATA(array))[i];
        if (beyond(v))
            found = i;
    }
    Py_DECREF(values);
    return found;
}

// OverflowError naming the source element at a flat row-major index, as a
// scalar write of that number would.
template <typename T>
void set_element_overflow(PyArrayObject* source, npy_intp flat)
{
    const int nd = PyArray_NDIM(source);
    std::vector<npy_intp> index(static_cast<std::size_t>(nd));
    for (int d = nd - 1; d >= 0; --d) {
        const npy_intp extent = PyArray_DIM(source, d);
        index[static_cast<std::size_t>(d)] = flat % extent;
        flat /= extent;
    }
    PyObject* element = PyArray_GETITEM(source, static_cast<const char*>(PyArray_GetPtr(source, index.data())));
    if (element == nullptr)
        return;
    if constexpr (std::is_same_v<T, float>)
        PyErr_Format(PyExc_OverflowError, "%R does not fit in a float (magnitude at most 3.4028235e+38)", element);
    else
        PyErr_Format(PyExc_OverflowError, "%R does not fit in a double (magnitude at most 1.7976931348623157e+308)",
                     element);
    Py_DECREF(element);
}

}  // namespace

namespace numpy_util {

// A new array of the record's shape holding a copy of its elements; no
// dimensions make a zero-dimensional array of one element.
template <typename T, typename Record>
PyObject* convert_md(const T* data, const Record& record, NPY_TYPES type)
{
    const auto extents = held_extents(record);
    if (!extents) {
        py_varim_exception::set_invalid_numpy_array_shape();
        return nullptr;
    }
    const std::vector<npy_intp> shape(extents->begin(), extents->end());
    PyObject* array = new_array(static_cast<int>(shape.size()), shape.data(), type);
    if (array != nullptr) {
        const std::uint64_t n = element_count(*extents);
        if (n != 0)
            std::memcpy(numpy_util::data(array), data, n * sizeof(T));
    }
    return array;
}

}  // namespace numpy_util

template <typename T, typename Record>
PyObject* abstract_base_builder::build_write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                                             NPY_TYPES type, const Record& record, Record& copy)
{
    if (!is_input_valid_numpy_array(value))
        return nullptr;
    // NumPy's cast would keep only the real parts, with just a warning.
    if (PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(value))) {
        PyErr_Format(PyExc_TypeError, "must be an array of real numbers, not of %s",
                     PyArray_DESCR(reinterpret_cast<PyArrayObject*>(value))->typeobj->tp_name);
        return nullptr;
    }
    // A finite number the element type cannot hold would go out as an
    // infinity: refused, as a scalar write refuses it.
    const npy_intp overflowing = first_overflowing<T>(reinterpret_cast<PyArrayObject*>(value));
    if (overflowing != -1) {
        if (overflowing >= 0)
            set_element_overflow<T>(reinterpret_cast<PyArrayObject*>(value), overflowing);
        return nullptr;
    }
    // Any numeric element type and any memory order: NumPy's cast gives the
    // elements in row-major order. A cast it refuses keeps its own error.
    PyObject* cast =
        PyArray_CastToType(reinterpret_cast<PyArrayObject*>(value), PyArray_DescrFromType(type), 0);
    if (cast == nullptr)
        return nullptr;
    auto* cast_array = reinterpret_cast<PyArrayObject*>(cast);
    const std::vector<std::int64_t> given(PyArray_DIMS(cast_array), PyArray_DIMS(cast_array) + PyArray_NDIM(cast_array));

    // The copy sent keeps the property's comment and extents; both it and
    // the current value must hold the elements the extents claim.
    const auto extents = held_extents(record);
    const auto room = held_extents(copy);
    if (!extents || !room || *extents != *room) {
        Py_DECREF(cast);
        py_varim_exception::set_invalid_numpy_array_shape();
        return nullptr;
    }
    if (!is_valid_numpy_array_shape(given, *extents)) {
        Py_DECREF(cast);
        return nullptr;
    }
    const std::uint64_t n = element_count(*extents);
    if (n != 0)
        std::memcpy(copy.data.val, PyArray_DATA(cast_array), n * sizeof(T));
    Py_DECREF(cast);
    return set(address, request, reply);
}

namespace {

// Record: MDA_FLOAT or MDA_DOUBLE; Getter: its accessor of EqData.
template <typename T, typename Record, Record* (EqData::*Getter)() const noexcept, NPY_TYPES NumpyType>
class md_array_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        const Record* record = (reply.*Getter)();
        if (record == nullptr) {
            py_varim_exception::set_invalid_numpy_array_shape();
            return nullptr;
        }
        PyObject* array = numpy_util::convert_md(record->data.val, *record, NumpyType);
        if (array == nullptr)
            return nullptr;
        PyObject* miscellaneous =
            Py_BuildValue("{sN}", "comment", pyvarim::stored_text(record->comment.val, record->comment.len));
        return pyvarim::result_taking(reply, array, miscellaneous);
    }

    // The written array must have the property's current shape; resizing
    // plays no part.
    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool) const override
    {
        request->copy_from(reply);
        const Record* record = (reply->*Getter)();
        Record* copy = (request->*Getter)();
        if (record == nullptr || copy == nullptr) {
            py_varim_exception::set_invalid_numpy_array_shape();
            return nullptr;
        }
        return build_write<T>(address, request, reply, value, NumpyType, *record, *copy);
    }
};

using float_md_array_builder = md_array_builder<float, MDA_FLOAT, &EqData::get_mda, NPY_FLOAT32>;
using double_md_array_builder = md_array_builder<double, MDA_DOUBLE, &EqData::get_mdad, NPY_FLOAT64>;

const bool registered = [] {
    py_object_builder::add<float_md_array_builder>({DATA_MDA_FLOAT});
    py_object_builder::add<double_md_array_builder>({DATA_MDA_DOUBLE});
    return true;
}();

}  // namespace
