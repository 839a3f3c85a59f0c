// The builder of STRUCTURE values: one dictionary {"name", "type", "data"}
// per field, numeric fields as NumPy arrays, texts and nested structures
// as lists. Read only.
#include <cstring>
#include <string>

#include "pyvarim/builder.h"
#include "pyvarim/exceptions.h"
#include "pyvarim/numpy_util.h"
#include "tovik/string_utils.h"
#include "varim/structured/field.h"
#include "varim/structured/structure.h"

using varim::EqData;
using varim::Field;

namespace {

constexpr const char* FAILED_TO_CONVERT_FIELD = "Failed to convert field";

static_assert(sizeof(varim::Timestamp) == 8 && sizeof(varim::EventId) == 8 && sizeof(bool) == 1,
              "time stamps, event numbers and booleans are copied as their int64 and int8 storage");

// The field's values copied as they are stored into a new one-dimensional
// array; an empty field gives an empty array.
template <typename T>
PyObject* field_to_numpy_array(const Field& field, NPY_TYPES type)
{
    const tovik::span<const T> values = field.span<T>();
    const npy_intp n = static_cast<npy_intp>(values.size());
    PyObject* array = numpy_util::new_array({n}, type);
    if (array != nullptr && n != 0)
        std::memcpy(numpy_util::data(array), values.data(), values.size() * sizeof(T));
    return array;
}

// A text element up to its first zero.
template <typename Text>
PyObject* text_object(const Text& text)
{
    const void* zero = std::memchr(text.data(), '\0', text.size());
    const std::size_t n = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - text.data())
                                          : text.size();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(n), "replace");
}

template <typename Text>
PyObject* text_list(const Field& field)
{
    const tovik::span<const Text> texts = field.span<Text>();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
    for (std::size_t i = 0; list != nullptr && i < texts.size(); ++i) {
        PyObject* text = text_object(texts[i]);
        if (text == nullptr)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
    }
    return list;
}

PyObject* get_dictionary_for_field(const Field& field);

// A list of the dictionaries of `fields`; null with "Failed to convert
// field" when one of them fails.
PyObject* field_list(tovik::span<const Field> fields)
{
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(fields.size()));
    if (list == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PyObject* dictionary = get_dictionary_for_field(fields[i]);
        if (dictionary == nullptr) {
            Py_DECREF(list);
            PyErr_Clear();
            py_varim_exception::set(FAILED_TO_CONVERT_FIELD);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), dictionary);
    }
    return list;
}

PyObject* field_value(const Field& field)
{
    using Id = Field::TypeId;
    switch (field.get_type_id()) {
    case Id::boolean: return field_to_numpy_array<bool>(field, NPY_INT8);
    case Id::int8: return field_to_numpy_array<signed char>(field, NPY_INT8);
    case Id::uint8: return field_to_numpy_array<unsigned char>(field, NPY_UINT8);
    case Id::int16: return field_to_numpy_array<short>(field, NPY_INT16);
    case Id::uint16: return field_to_numpy_array<unsigned short>(field, NPY_UINT16);
    case Id::int32: return field_to_numpy_array<int>(field, NPY_INT32);
    case Id::uint32: return field_to_numpy_array<unsigned int>(field, NPY_UINT32);
    case Id::int64: return field_to_numpy_array<long long>(field, NPY_INT64);
    case Id::uint64: return field_to_numpy_array<unsigned long long>(field, NPY_UINT64);
    case Id::float32: return field_to_numpy_array<float>(field, NPY_FLOAT32);
    case Id::float64: return field_to_numpy_array<double>(field, NPY_FLOAT64);
    case Id::timestamp: return field_to_numpy_array<varim::Timestamp>(field, NPY_INT64);
    case Id::event_id: return field_to_numpy_array<varim::EventId>(field, NPY_INT64);
    case Id::string: return text_list<std::string>(field);
    case Id::string_view: return text_list<tovik::string_view>(field);
    case Id::field: return field_list(field.span<Field>());
    }
    py_varim_exception::set(FAILED_TO_CONVERT_FIELD);
    return nullptr;
}

// {"name", "type", "data"} of one field, or null with the error set.
PyObject* get_dictionary_for_field(const Field& field)
{
    PyObject* data = nullptr;
    try {
        data = field_value(field);
    } catch (const varim::Error&) {  // a field whose storage does not match its type
        py_varim_exception::set(FAILED_TO_CONVERT_FIELD);
    }
    if (data == nullptr)
        return nullptr;
    const std::string& name = field.get_name();
    const std::string type = tovik::uppercase_ascii(varim::to_string(field.get_type_id()));
    PyObject* dictionary =
        Py_BuildValue("{sNsssO}", "name", PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                                               "replace"),
                      "type", type.c_str(), "data", data);
    Py_DECREF(data);
    return dictionary;
}

class structure_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        // A malformed structure is an error of the structure layer,
        // reported as a failed conversion.
        varim::Structure structure;
        try {
            structure = reply.get_structure(varim::Owning::yes);
        } catch (const varim::Error&) {
            py_varim_exception::set(FAILED_TO_CONVERT_FIELD);
            return nullptr;
        }
        PyObject* data = field_list(tovik::span<const Field>(structure.data(), structure.size()));
        if (data == nullptr)
            return nullptr;
        return pyvarim::result_taking(reply, data, PyDict_New());
    }
};

const bool registered = py_object_builder::add<structure_builder>({DATA_STRUCTURE});

}  // namespace
