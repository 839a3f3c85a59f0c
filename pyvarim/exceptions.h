// The module's two exception types and their raisers. Every raiser leaves
// the exception set; its caller returns null to the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace varim {
class EqData;
}

namespace pyvarim {

// A text from the control system (at most `max_bytes` bytes of it) as a
// new str: cut at a character boundary, invalid bytes replaced.
PyObject* text_from_bytes(std::string_view text, std::size_t max_bytes);

// Puts `prefix` and ": " ahead of the text of a pending TypeError,
// OverflowError or ValueError (exactly these; others, and the module's own
// exceptions, stay as they are), so that a conversion error says where it
// happened.
void prefix_pending_error(const std::string& prefix);

// Raises the Python error for a C++ exception caught at the module's edge:
// MemoryError for std::bad_alloc, RuntimeError with the exception's text
// otherwise. Call only from inside a catch block.
void set_from_current_exception();

}  // namespace pyvarim

// An error reported by the control system: {"code": int, "message": str}.
class varim_exception {
public:
    static constexpr const char* NAME = "VarimException";
    static constexpr const char* DOC =
        "Custom VARIM exception with dict_keys(['code', 'message']) in its first argument.";
    static PyObject* EXCEPTION;

    // The reply's error code and at most 79 characters of its text.
    static void set_from(const varim::EqData& reply);
};

// A wrong argument, an unconvertible value or an unhandled data type.
class py_varim_exception {
public:
    static constexpr const char* NAME = "PyVarimException";
    static constexpr const char* DOC = "Custom pyvarim exception with specific message in its first argument.";
    static PyObject* EXCEPTION;

    static constexpr const char* WRONG_PARAMETERS_FORMAT = "wrong parameters format";
    static constexpr const char* WRONG_PARAMETERS_SIZE = "wrong parameters size";
    static constexpr const char* WRONG_PARAMETERS_TYPE = "wrong parameters type";
    static constexpr const char* WRONG_MACROPULSE_TYPE = "wrong macropulse type";
    static constexpr const char* WRONG_IGNORE_MACROPULSE_MISMATCH_TYPE = "wrong ignore_macropulse_mismatch type";
    static constexpr const char* WRONG_ALLOW_RESIZING_TYPE = "wrong allow_resizing type";
    static constexpr const char* TYPE_NOT_SUPPORTED_YET = "type not supported yet";
    static constexpr const char* WRONG_INPUT_DATA_FORMAT = "wrong input data format";
    static constexpr const char* WRONG_INPUT_DATA_SIZE = "wrong input data size";
    static constexpr const char* MACROPULSE_MISMATCH = "macropulse mismatch";
    static constexpr const char* INVALID_IMAGE_DATA = "invalid image data";
    static constexpr const char* INVALID_INPUT_NUMPY_ARRAY = "invalid input numpy array";
    static constexpr const char* INVALID_NUMPY_ARRAY_SHAPE = "invalid numpy array shape";

    static void set(const char* text);

    static void set_wrong_parameters_format() { set(WRONG_PARAMETERS_FORMAT); }
    static void set_wrong_parameters_size() { set(WRONG_PARAMETERS_SIZE); }
    static void set_wrong_parameters_type() { set(WRONG_PARAMETERS_TYPE); }
    static void set_wrong_macropulse_type() { set(WRONG_MACROPULSE_TYPE); }
    static void set_wrong_ignore_macropulse_mismatch_type() { set(WRONG_IGNORE_MACROPULSE_MISMATCH_TYPE); }
    static void set_wrong_allow_resizing_type() { set(WRONG_ALLOW_RESIZING_TYPE); }
    static void set_wrong_input_data_format() { set(WRONG_INPUT_DATA_FORMAT); }
    static void set_wrong_input_data_size() { set(WRONG_INPUT_DATA_SIZE); }
    // "wrong input data size: <what the limit is>".
    static void set_wrong_input_data_size(const std::string& limit);
    static void set_invalid_image_data() { set(INVALID_IMAGE_DATA); }
    static void set_invalid_input_numpy_array() { set(INVALID_INPUT_NUMPY_ARRAY); }
    static void set_invalid_numpy_array_shape() { set(INVALID_NUMPY_ARRAY_SHAPE); }

    // "<type name> type not supported yet".
    static void set_type_not_supported_yet(const char* type_name);
    // "macropulse mismatch: (returned - requested) = <difference>".
    static void set_macropulse_mismatch(long long difference);
};
