// The multi-channel interface: connect subscribes to the data messages
// that up to 64 channels publish, one receiver thread per channel; getdata
// hands out their values grouped by event number; disconnect stops
// everything. connect with checkonly only asks each channel for its
// publication port and data version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pyvarim_connect {

inline constexpr const char* NAME = "connect";
inline constexpr const char* DOC = "Function to connect to given ZeroMQ VARIM addresses.";

PyObject* FUNCTION(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace pyvarim_connect

namespace pyvarim_getdata {

inline constexpr const char* NAME = "getdata";
inline constexpr const char* DOC = "Function to get data from connected ZeroMQ VARIM addresses.";

PyObject* FUNCTION(PyObject* self, PyObject* unused);

}  // namespace pyvarim_getdata

namespace pyvarim_disconnect {

inline constexpr const char* NAME = "disconnect";
inline constexpr const char* DOC = "Function to disconnect from connected ZeroMQ VARIM addresses.";

PyObject* FUNCTION(PyObject* self, PyObject* unused);

}  // namespace pyvarim_disconnect
