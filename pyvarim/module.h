// The extension module's identity and its entry point.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pyvarim {

inline constexpr const char* NAME = "pyvarim";
inline constexpr const char* DOC = "Python bindings to the VARIM client and ZeroMQ API (C/C++).";
inline constexpr const char* VERSION_ATTRIBUTE = "__version__";
inline constexpr const char* VERSION = "3.3.1";
inline constexpr const char* LIBNO_ATTRIBUTE = "__LIBNO__";
inline constexpr const char* LIBNO = "24.12.1";

// The module object, set by the init function.
extern PyObject* MODULE;

// Creates the exception type "pyvarim.<name>" derived from Exception,
// stores it in *slot and adds it to the module; the result of adding it
// (0 on success).
int add_custom_exception(const char* name, const char* doc, PyObject** slot);

// Imports NumPy's array interface into PYVARIM_ARRAY_API; 0 on success,
// -1 with a Python error set.
int import_numpy_array_api();

}  // namespace pyvarim

extern "C" PyMODINIT_FUNC PyInit_pyvarim(void);
