/*
 * Gives the builders their NumPy arrays and texts. An array is either allocated by NumPy for the
 * caller to fill, or laid over bytes a reply already holds, with a capsule as its base object. The
 * capsule's destructor then releases those bytes once no array refers to them. Stored texts are
 * cut at their first zero before decoding, and result_taking ends a build by consuming its two
 * parts.
 */
#include "pyvarim/numpy_util.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "pyvarim/builder.h"
#include "pyvarim/call.h"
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

PyObject* pyvarim::array_over_reply(int dimensions, const npy_intp* extents, NPY_TYPES type, const void* elements,
                                    std::size_t bytes)
{
    // Below this a copy costs less than the fresh storage the reply then
    // needs for the next read.
    constexpr std::size_t minimum = std::size_t{256} << 10;
    const std::size_t element_size = static_cast<std::size_t>(PyArray_DescrFromType(type)->elsize);
    // The bound is 262144 bytes, so 32768 doubles qualify and 32767 do not. The zero test has to
    // come before the modulo, which would otherwise divide by zero.
    if (bytes < minimum || element_size == 0 || reinterpret_cast<std::uintptr_t>(elements) % element_size != 0)
        return nullptr;
    PyObject* owner = nullptr;
    // From here the storage belongs to this function until a capsule holds it, so a failed
    // PyCapsule_New must free it by hand.
    if (char* storage = take_donated_storage(elements, bytes)) {
        owner = PyCapsule_New(storage, nullptr, [](PyObject* capsule) {
            delete[] static_cast<char*>(PyCapsule_GetPointer(capsule, nullptr));
        });
        if (owner == nullptr) {
            delete[] storage;
            return nullptr;
        }
    } else if (std::shared_ptr<void> kept = share_donated_memory(elements, bytes)) {
        // The received message itself, freed with the last array over it.
        auto* holder = new (std::nothrow) std::shared_ptr<void>(std::move(kept));
        if (holder == nullptr)
            return PyErr_NoMemory();
        owner = PyCapsule_New(holder, nullptr, [](PyObject* capsule) {
            delete static_cast<std::shared_ptr<void>*>(PyCapsule_GetPointer(capsule, nullptr));
        });
        if (owner == nullptr) {
            delete holder;
            return nullptr;
        }
    } else {
        return nullptr;
    }
    // NumPy does not own memory passed in this way; only the base object set below keeps it alive.
    PyObject* array = PyArray_New(&PyArray_Type, dimensions, const_cast<npy_intp*>(extents), type, nullptr,
                                  const_cast<void*>(elements), 0, NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) {
        // Dropping the only reference runs the capsule's destructor, which releases the memory.
        Py_DECREF(owner);
        return nullptr;
    }
    // Takes the owner's reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) != 0)
        Py_CLEAR(array);
    return array;
}

PyObject* pyvarim::stored_text(const char* text, std::uint64_t count, std::size_t max_bytes)
{
    if (text == nullptr)
        Py_RETURN_NONE;
    // The search stops after count bytes, so an unterminated text is taken whole: with count 8,
    // "abc" and a zero give n = 3, eight letters give n = 8.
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
