#include "pyvarim/exceptions.h"

#include <exception>
#include <new>
#include <string>

#include "varim/values/eq_data.h"

PyObject* varim_exception::EXCEPTION = nullptr;
PyObject* py_varim_exception::EXCEPTION = nullptr;

namespace pyvarim {

PyObject* text_from_bytes(std::string_view text, std::size_t max_bytes)
{
    std::size_t n = text.size();
    if (n > max_bytes) {
        // A character that straddles the cut is dropped whole.
        n = max_bytes;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(n), "replace");
}

void set_from_current_exception()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace pyvarim

void varim_exception::set_from(const varim::EqData& reply)
{
    // Room for more than the 79 characters kept, so that a character cut by
    // the limit can be recognised.
    char buffer[128];
    reply.get_string(buffer, sizeof buffer);
    PyObject* message = pyvarim::text_from_bytes(buffer, 79);
    if (message == nullptr)
        return;
    PyObject* argument = Py_BuildValue("{s:i,s:N}", "code", reply.error(), "message", message);
    if (argument == nullptr)
        return;
    PyErr_SetObject(EXCEPTION, argument);
    Py_DECREF(argument);
}

void py_varim_exception::set(const char* text)
{
    PyErr_SetString(EXCEPTION, text);
}

void py_varim_exception::set_type_not_supported_yet(const char* type_name)
{
    set((std::string(type_name) + " " + TYPE_NOT_SUPPORTED_YET).c_str());
}

void py_varim_exception::set_macropulse_mismatch(long long difference)
{
    set((std::string(MACROPULSE_MISMATCH) + ": (returned - requested) = " + std::to_string(difference)).c_str());
}
