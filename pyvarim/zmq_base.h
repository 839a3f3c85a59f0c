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
inline constexpr const char* DOC =
    "Function to subscribe to the data that up to 64 channels publish over ZeroMQ; returns the number of "
    "channels, or with checkonly their port, data version and error.";

PyObject* FUNCTION(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace pyvarim_connect

namespace pyvarim_getdata {

inline constexpr const char* NAME = "getdata";
inline constexpr const char* DOC =
    "Function to get the oldest complete (or superseded) event of the connected channels as a list of "
    "read dictionaries with their channel \"name\", or None.";

PyObject* FUNCTION(PyObject* self, PyObject* unused);

}  // namespace pyvarim_getdata

namespace pyvarim_disconnect {

inline constexpr const char* NAME = "disconnect";
inline constexpr const char* DOC = "Function to stop receiving from the connected channels.";

PyObject* FUNCTION(PyObject* self, PyObject* unused);

}  // namespace pyvarim_disconnect
