// Small helpers shared by the builders of compound values: new NumPy arrays
// that the caller fills in place, and stored texts as Python objects.
#pragma once

#include "pyvarim/numpy_api.h"

#include <cstdint>
#include <initializer_list>

namespace numpy_util {

// A new C-ordered array of `type` with the given extents, its elements not
// yet written; null with the Python error set.
PyObject* new_array(std::initializer_list<npy_intp> extents, NPY_TYPES type);
PyObject* new_array(int dimensions, const npy_intp* extents, NPY_TYPES type);

// The element storage of an array made by new_array.
template <typename T = unsigned char>
T* data(PyObject* array)
{
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

}  // namespace numpy_util

namespace varim {
class EqData;
}

namespace pyvarim {

// A C-ordered array of `type` with the given extents over the `bytes` bytes
// at `elements`, which lie in the storage of a reply under a
// storage_donor: the array takes that storage over and frees it, or shares
// the received message the reply keeps and lets go of it when freed. Null
// without an error when the block is small, misaligned or not the donor's
// (the caller then copies into a new array); null with the error set when
// the array could not be made (the storage is gone: no copy then).
PyObject* array_over_reply(int dimensions, const npy_intp* extents, NPY_TYPES type, const void* elements,
                           std::size_t bytes);

// The result dictionary of `value` with "data" and "miscellaneous" handed
// over: both references are released. Either may be null after a failed
// build, which then gives null with its error kept.
PyObject* result_taking(const varim::EqData& value, PyObject* data, PyObject* miscellaneous);

// A new list of n items made by `item(i)` (a new reference, or null with
// the error set, which drops the list).
template <typename Item>
PyObject* list_of(int n, Item item)
{
    PyObject* list = PyList_New(n > 0 ? n : 0);
    for (int i = 0; list != nullptr && i < n; ++i) {
        PyObject* made = item(i);
        if (made == nullptr)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, i, made);
    }
    return list;
}

// A text stored in a bounded area of a record (`count` bytes at most, up
// to its first zero, at most `max_bytes`) as a new str; None for a missing
// text.
PyObject* stored_text(const char* text, std::uint64_t count, std::size_t max_bytes = 79);

}  // namespace pyvarim
