/*
 * Turns failures and texts into Python objects and pending exceptions. Control system replies
 * become a dict of code and message, C++ exceptions become MemoryError or RuntimeError, and fixed
 * texts go out through one common setter. Message text passes through the boundary-aware decoder
 * first, so a length limit does not leave half a character at the end. All of it touches
 * interpreter state, so the caller must hold the interpreter lock.
 */
#include "pyvarim/exceptions.h"

#include <exception>
#include <new>
#include <string>

#include "varim/values/eq_data.h"

PyObject* varim_exception::EXCEPTION = nullptr;
PyObject* py_varim_exception::EXCEPTION = nullptr;

namespace pyvarim {

namespace {

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// starts none.
std::size_t utf8_sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF, so
    // neither counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

}  // namespace

PyObject* text_from_bytes(std::string_view text, std::size_t max_bytes)
{
    std::size_t n = text.size();
    if (n >= max_bytes) {
        // The text is at the limit, here or where it was stored: a
        // character that the cut split is dropped whole.
        n = max_bytes;
        std::size_t lead = n;
        // Steps back over continuation bytes (10xxxxxx), at most four, to find the byte that leads
        // the last character. With a limit of 79 and a three-byte character starting at index 77,
        // `lead` stops at 78; only 2 of the 3 bytes fit, so `n` becomes 77.
        while (lead > 0 && n - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
            --lead;
        if (lead > 0) {
            const std::size_t need = utf8_sequence_length(static_cast<unsigned char>(text[lead - 1]));
            if (need > 1 && n - (lead - 1) < need)
                n = lead - 1;
        }
    }
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(n), "replace");
}

void prefix_pending_error(const std::string& prefix)
{
    if (!PyErr_Occurred())
        return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Compared by identity, so subclasses such as UnicodeDecodeError are restored unchanged. The
    // fetch cleared the error and handed over three references, which the restore takes back.
    if (type != PyExc_TypeError && type != PyExc_OverflowError && type != PyExc_ValueError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    // A failing str() raises an error of its own, which is cleared so that the original one
    // survives.
    if (text == nullptr) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    PyErr_Format(type, "%s: %U", prefix.c_str(), text);
    Py_DECREF(text);
    Py_DECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

void set_from_current_exception()
{
    try {
        // Rethrows the exception being handled so that its type can select the handler; outside a
        // catch block this would terminate the process.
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
    // "N" passes the reference to `message` into the dict, so it is not released here.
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

void py_varim_exception::set_wrong_input_data_size(const std::string& limit)
{
    set((std::string(WRONG_INPUT_DATA_SIZE) + ": " + limit).c_str());
}

void py_varim_exception::set_type_not_supported_yet(const char* type_name)
{
    set((std::string(type_name) + " " + TYPE_NOT_SUPPORTED_YET).c_str());
}

void py_varim_exception::set_macropulse_mismatch(long long difference)
{
    set((std::string(MACROPULSE_MISMATCH) + ": (returned - requested) = " + std::to_string(difference)).c_str());
}
