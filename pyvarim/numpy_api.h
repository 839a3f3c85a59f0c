// NumPy's array interface for every file of the module. The table of
// interface functions lives in one process-wide pointer, PYVARIM_ARRAY_API,
// defined in module.cpp (which includes this header with
// PYVARIM_DEFINE_ARRAY_API) and filled by the module's init function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL PYVARIM_ARRAY_API
#ifndef PYVARIM_DEFINE_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
