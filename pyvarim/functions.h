// The synchronous module functions names, read and write. Each namespace
// holds the function's name, doc text, entry point, argument parsing and
// checks, and its worker.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace varim {
class EqData;
}

namespace pyvarim_names {

inline constexpr const char* NAME = "names";
inline constexpr const char* DOC = "Function to query names from a given VARIM address domain.";

PyObject* FUNCTION(PyObject* self, PyObject* args);
bool parse(PyObject* args, const char** address);
PyObject* names(const char* address);

}  // namespace pyvarim_names

namespace pyvarim_read {

inline constexpr const char* NAME = "read";
inline constexpr const char* DOC = "Function to read data from a given VARIM address.";

PyObject* FUNCTION(PyObject* self, PyObject* args, PyObject* kwargs);
bool parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** parameters, PyObject** macropulse,
           PyObject** ignore_macropulse_mismatch);
bool is_parameters_valid(PyObject* parameters);
bool is_macropulse_valid(PyObject* macropulse);
bool is_ignore_macropulse_mismatch_valid(PyObject* ignore_macropulse_mismatch);
// Fills the request from the read parameters or the macropulse; true when
// it did. An integer that does not fit leaves an OverflowError pending.
bool configure_readout(varim::EqData* input, PyObject* parameters, PyObject* macropulse);
bool is_history_data_type(int code);
bool is_readout_configuration_valid(const varim::EqData& reply, PyObject* parameters, PyObject* macropulse);
PyObject* read(const char* address, PyObject* parameters, PyObject* macropulse, PyObject* ignore_macropulse_mismatch);

}  // namespace pyvarim_read

namespace pyvarim_write {

inline constexpr const char* NAME = "write";
inline constexpr const char* DOC = "Function to write data to a given VARIM address.";

PyObject* FUNCTION(PyObject* self, PyObject* args, PyObject* kwargs);
bool parse(PyObject* args, const char** address, PyObject* kwargs, PyObject** data, PyObject** allow_resizing);
bool is_allow_resizing_valid(PyObject* allow_resizing);
// The resizing permission travels with this call only.
PyObject* write(const char* address, PyObject* data, bool allow_resizing);

}  // namespace pyvarim_write
