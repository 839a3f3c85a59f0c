// Builders of the plain data types: scalars, NULL, texts, plain numeric
// arrays and byte arrays.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "pyvarim/builder.h"
#include "pyvarim/exceptions.h"

using varim::EqAdr;
using varim::EqData;

namespace {

// Element conversions of the write side. Each leaves a Python error
// pending on failure.

// An integer that T's width holds as a signed or an unsigned number, bit
// for bit; anything wider is refused, never cut.
template <typename T>
T integer_of(PyObject* item)
{
    constexpr int bits = static_cast<int>(sizeof(T) * 8);
    // The detour through the unsigned type of T's width keeps the bit pattern, so 65535 for a
    // short has the bits 0xFFFF and arrives as -1. After a failure the returned number means
    // nothing; callers must look at the pending Python error.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(abstract_base_builder::py_integer_bits(item, bits)));
}

// A scalar target also takes a float, truncated toward zero.
template <typename T>
T scalar_integer_of(PyObject* value)
{
    constexpr int bits = static_cast<int>(sizeof(T) * 8);
    // Only the scalar builders come through here. The array builders call integer_of directly and
    // so never try the float conversion.
    if (!abstract_base_builder::is_float_like(value))
        return integer_of<T>(value);
    // Unlike the integer path, this one passes on whether T is signed, because the bits of a
    // negative float depend on it.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(
        abstract_base_builder::py_float_bits(value, bits, std::is_signed_v<T>)));
}

// Serves both float_builder and, as a template argument, the float array builder.
float as_float(PyObject* item) { return abstract_base_builder::py_as_float(item); }

// ----------------------------------------------------------------- scalars

// The scalar builders differ in their C++ type, their value format and
// how a Python value becomes that type.
template <typename T>
class scalar_builder : public abstract_base_builder {
public:
    explicit scalar_builder(const char* format) : format_(format) {}

    PyObject* read(const EqData& reply) const override
    {
        pyvarim::new_dict miscellaneous;
        // A dictionary that could not be made ends the read with null. Scalars have nothing to
        // report beside their value, so it stays empty.
        return miscellaneous ? build_read(format_, reply, reply.get_value<T>(), miscellaneous.get()) : nullptr;
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool) const override
    {
        // The result is a bare T with no value to spare for "failed", since -1 or 0 may be what
        // the caller wants to write. The pending Python error is therefore the only sign of
        // failure, and it is checked before the request is touched.
        const T converted = convert(value);
        if (PyErr_Occurred() != nullptr)
            return nullptr;
        request->set(converted);
        return set(address, request, reply);
    }

protected:
    // Returns the value as T, or any T at all with a Python error pending. An override that fails
    // without setting an error would get its result written.
    virtual T convert(PyObject* value) const = 0;

private:
    // Must fit T, such as "h" for short or "K" for unsigned long long, because the value goes to
    // build_read beside it. Only the pointer is kept, so the string has to outlive the builder, as
    // the literals used at registration do.
    const char* format_;
};

// The integer scalars: INT (BOOL too), SHORT, LONG and their unsigned kin.
template <typename T>
class integral_builder final : public scalar_builder<T> {
public:
    explicit integral_builder(const char* format) : scalar_builder<T>(format) {}
    T convert(PyObject* value) const override { return scalar_integer_of<T>(value); }
};

using integer_builder = integral_builder<int>;
using short_builder = integral_builder<short>;
using long_builder = integral_builder<long long>;
using unsigned_short_builder = integral_builder<unsigned short>;
using unsigned_integer_builder = integral_builder<unsigned int>;
using unsigned_long_builder = integral_builder<unsigned long long>;

class float_builder final : public scalar_builder<float> {
public:
    float_builder() : scalar_builder("f") {}
    float convert(PyObject* value) const override { return as_float(value); }
};

class double_builder final : public scalar_builder<double> {
public:
    double_builder() : scalar_builder("d") {}
    double convert(PyObject* value) const override { return py_as_double(value); }
};

// ------------------------------------------------------------- NULL, texts

// Reads as None. A write is refused like that of an unknown type: there is
// no type to convert the value into.
class null_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        pyvarim::new_dict miscellaneous;
        return miscellaneous ? build_read("O", reply, Py_None, miscellaneous.get()) : nullptr;
    }
};

class string_builder final : public abstract_base_builder {
public:
    explicit string_builder(long long max_length) : max_length_(max_length) {}

    PyObject* read(const EqData& reply) const override
    {
        pyvarim::new_dict miscellaneous;
        if (!miscellaneous)
            return nullptr;
        // A missing text reads as None, which keeps it apart from an empty one: that goes on to
        // the decoding and becomes an empty str.
        if (reply.get_char_array() == nullptr)
            return build_read("O", reply, Py_None, miscellaneous.get());
        const tovik::string_view view = reply.get_string_view();
        // The null errors argument means strict decoding, so bytes that are not valid UTF-8 fail
        // the read with an exception instead of being replaced.
        PyObject* text = PyUnicode_DecodeUTF8(view.data(), static_cast<Py_ssize_t>(view.size()), nullptr);
        if (text == nullptr)
            return nullptr;
        PyObject* result = build_read("O", reply, text, miscellaneous.get());
        // The reference made by the decoding is still held here and is dropped whether or not the
        // result could be built.
        Py_DECREF(text);
        return result;
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool) const override
    {
        Py_ssize_t size = 0;
        const char* text = py_text(value, &size);
        if (text == nullptr)
            return nullptr;
        // The limit counts the bytes the text takes on the wire.
        if (size >= max_length_) {
            // Characters outside ASCII take several bytes: 40 times "é" is 80 bytes and is refused
            // for DATA_STRING, although it has only 40 characters.
            py_varim_exception::set_wrong_input_data_size(std::to_string(size) + " bytes in UTF-8; " +
                                                          EqData::type_string(reply->type()) + " holds at most " +
                                                          std::to_string(max_length_ - 1));
            return nullptr;
        }
        // The type comes from the reply, so the reply must carry the target's type before write is
        // called. A string_view says nothing about XML, hence the separate setter.
        if (reply->type() == DATA_XML)
            request->set_xml(std::string(text, static_cast<std::size_t>(size)));
        else
            request->set(tovik::string_view(text, static_cast<std::size_t>(size)));
        return set(address, request, reply);
    }

private:
    // Exclusive bound in bytes: 80 admits texts of up to 79 bytes, the number the error message
    // names.
    long long max_length_;
};

// ------------------------------------------------------------ plain arrays

// The element block of a reply copied by the element's width.
template <std::size_t Width>
using width_type = std::conditional_t<
    Width == 8, long long, std::conditional_t<Width == 4, int, std::conditional_t<Width == 2, unsigned short, void>>>;

// Elements: the getter of the reply's element block.
template <typename T, NPY_TYPES NumpyType, auto Elements, T (*Convert)(PyObject*)>
class plain_array_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        using W = width_type<sizeof(T)>;
        // The cast changes only the pointer's type, not the bits; NumpyType says how they are to
        // be read. A float block thus travels as int with NPY_FLOAT32, and float and int arrays
        // share one pointer type.
        return build_read(NumpyType, reply, reinterpret_cast<const W*>((reply.*Elements)()));
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                    bool allow_resizing) const override
    {
        if (!is_array_input_valid(value, reply, allow_resizing))
            return nullptr;
        // The item's own code may change the sequence; its length is taken
        // anew for every element.
        for (Py_ssize_t i = 0; i < PySequence_Size(value); ++i) {
            PyObject* item = PySequence_GetItem(value, i);
            if (item == nullptr)
                return nullptr;
            const T converted = Convert(item);
            // Released before the error check, so that success and failure both give the item back
            // exactly once.
            Py_DECREF(item);
            if (PyErr_Occurred() != nullptr) {
                pyvarim::prefix_pending_error("element " + std::to_string(i));
                return nullptr;
            }
            try {
                // Elements go in one at a time by index. If index i is the first one refused, i
                // elements are already stored, so i is also the maximum to report: a refusal at
                // index 1000 reads "holds at most 1000 elements".
                request->set(converted, static_cast<int>(i));
            } catch (const std::out_of_range&) {
                // The type's own maximum, which resizing cannot pass.
                py_varim_exception::set_wrong_input_data_size(std::string(EqData::type_string(request->type())) +
                                                              " holds at most " + std::to_string(i) + " elements");
                return nullptr;
            }
        }
        // Reached only after the loop has ended without a failed conversion, so one bad item means
        // that set is not called at all.
        return set(address, request, reply);
    }
};

// Gives the double array builder a plain function of the signature its Convert parameter asks for.
double as_double(PyObject* item) { return abstract_base_builder::py_as_double(item); }

using integer_array_builder = plain_array_builder<int, NPY_INT32, &EqData::get_int_array, integer_of<int>>;
using float_array_builder = plain_array_builder<float, NPY_FLOAT32, &EqData::get_float_array, as_float>;
using double_array_builder = plain_array_builder<double, NPY_FLOAT64, &EqData::get_double_array, as_double>;
using short_array_builder = plain_array_builder<short, NPY_INT16, &EqData::get_short_array, integer_of<short>>;
using long_array_builder = plain_array_builder<long long, NPY_INT64, &EqData::get_long_array, integer_of<long long>>;
using unsigned_short_array_builder =
    plain_array_builder<unsigned short, NPY_UINT16, &EqData::get_ushort_array, integer_of<unsigned short>>;
using unsigned_integer_array_builder =
    plain_array_builder<unsigned int, NPY_UINT32, &EqData::get_uint_array, integer_of<unsigned int>>;
using unsigned_long_array_builder =
    plain_array_builder<unsigned long long, NPY_UINT64, &EqData::get_ulong_array, integer_of<unsigned long long>>;

// Handles byte blocks, which carry five numbers beside their elements; a read reports these under
// "miscellaneous". A write gathers the whole block first, since set_byte takes it in one call and
// not by element like plain_array_builder.
class byte_array_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        int x_dim = 0, y_dim = 0, event = 0, timestamp = 0, option = 0;
        unsigned char* bytes = nullptr;
        reply.get_byte(&x_dim, &y_dim, &event, &timestamp, &option, &bytes);
        // The element count comes from array_length, not from x_dim times y_dim, which are only
        // passed on to the caller.
        PyObject* array = pyvarim::new_array(NPY_UINT8, reply.array_length(), bytes, 1);
        if (array == nullptr)
            return nullptr;
        PyObject* miscellaneous = Py_BuildValue("{sisisisisi}", "x_dim", x_dim, "y_dim", y_dim, "event", event,
                                                "timestamp", timestamp, "option", option);
        // If the dictionary failed, its error stays pending and the array is still released below.
        PyObject* result = miscellaneous == nullptr ? nullptr : build_read("O", reply, array, miscellaneous);
        Py_XDECREF(miscellaneous);
        Py_DECREF(array);
        return result;
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                    bool allow_resizing) const override
    {
        if (!is_array_input_valid(value, reply, allow_resizing))
            return nullptr;
        // The length is taken once, because the buffer is sized by it. If an item's own code
        // shrinks a list during the loop, PySequence_GetItem fails at the first missing index;
        // items added meanwhile are left out.
        const Py_ssize_t n = PySequence_Size(value);
        // Without this test a length of -1 would turn into an enormous vector size.
        // PySequence_Size has already set the error.
        if (n < 0)
            return nullptr;
        std::vector<unsigned char> buffer(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_GetItem(value, i);
            if (item == nullptr)
                return nullptr;
            // Eight bits are taken as signed or unsigned, so -1 is stored as 255 while 300 is
            // refused. A failed conversion may leave a meaningless byte here, but the buffer is
            // then dropped unused.
            buffer[static_cast<std::size_t>(i)] = integer_of<unsigned char>(item);
            Py_DECREF(item);
            if (PyErr_Occurred() != nullptr) {
                pyvarim::prefix_pending_error("element " + std::to_string(i));
                return nullptr;
            }
        }
        request->set_byte(static_cast<unsigned long>(n), buffer.data());
        return set(address, request, reply);
    }
};

// The constant exists for its initialiser, which enters the builders by data type when the library
// is loaded. What follows the braces goes to the builder's constructor: a value format for the
// integer scalars, a length bound for the texts.
const bool registered = [] {
    py_object_builder::add<null_builder>({DATA_NULL});
    // The letter has to match the C type behind the alias, here int; booleans are read and written
    // as int too.
    py_object_builder::add<integer_builder>({DATA_INT, DATA_BOOL}, "i");
    py_object_builder::add<float_builder>({DATA_FLOAT});
    py_object_builder::add<double_builder>({DATA_DOUBLE});
    py_object_builder::add<short_builder>({DATA_SHORT}, "h");
    py_object_builder::add<long_builder>({DATA_LONG}, "L");
    py_object_builder::add<unsigned_short_builder>({DATA_USHORT}, "H");
    py_object_builder::add<unsigned_integer_builder>({DATA_UINT}, "I");
    py_object_builder::add<unsigned_long_builder>({DATA_ULONG}, "K");
    py_object_builder::add<string_builder>({DATA_STRING}, 80LL);
    // 0x800000 is 8388608, so a DATA_TEXT holds up to 8388607 bytes; the XML bound below is twice
    // as large.
    py_object_builder::add<string_builder>({DATA_TEXT}, 0x800000LL);
    py_object_builder::add<string_builder>({DATA_XML}, 0x1000000LL);
    // Boolean arrays share the int builder and so read as NPY_INT32 elements, not as NumPy's bool.
    py_object_builder::add<integer_array_builder>({DATA_A_INT, DATA_A_BOOL});
    py_object_builder::add<float_array_builder>({DATA_A_FLOAT});
    py_object_builder::add<double_array_builder>({DATA_A_DOUBLE});
    py_object_builder::add<short_array_builder>({DATA_A_SHORT});
    py_object_builder::add<long_array_builder>({DATA_A_LONG});
    py_object_builder::add<unsigned_short_array_builder>({DATA_A_USHORT});
    py_object_builder::add<unsigned_integer_array_builder>({DATA_A_UINT});
    py_object_builder::add<unsigned_long_array_builder>({DATA_A_ULONG});
    py_object_builder::add<byte_array_builder>({DATA_A_BYTE});
    return true;
}();

}  // namespace
