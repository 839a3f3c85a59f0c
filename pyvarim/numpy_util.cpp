#include "pyvarim/numpy_util.h"

#include <cstring>
#include <string_view>

#include "pyvarim/builder.h"
#include "pyvarim/exceptions.h"

PyObject* numpy_util::new_array(int dimensions, const npy_intp* extents, NPY_TYPES type)
{
    return PyArray_New(&PyArray_Type, dimensions, const_cast<npy_intp*>(extents), type, nullptr, nullptr, 0, 0,
                       nullptr);
}

PyObject* numpy_util::new_array(std::initializer_list<npy_intp> extents, NPY_TYPES type)
{
    return new_array(static_cast<int>(extents.size()), extents.begin(), type);
}

PyObject* pyvarim::stored_text(const char* text, std::uint64_t count, std::size_t max_bytes)
{
    if (text == nullptr)
        Py_RETURN_NONE;
    const void* zero = std::memchr(text, '\0', count);
    const std::size_t n = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - text)
                                          : static_cast<std::size_t>(count);
    return text_from_bytes(std::string_view(text, n), max_bytes);
}

PyObject* pyvarim::result_taking(const varim::EqData& value, PyObject* data, PyObject* miscellaneous)
{
    PyObject* result = data != nullptr && miscellaneous != nullptr
                           ? abstract_base_builder::build_read("O", value, data, miscellaneous)
                           : nullptr;
    Py_XDECREF(data);
    Py_XDECREF(miscellaneous);
    return result;
}
