// The module's entry: the method table, the module definition and the init
// function, which imports NumPy's array interface, creates the module with
// its version attributes and its two exception types.
#define PYVARIM_DEFINE_ARRAY_API
#include "pyvarim/numpy_api.h"

#include "pyvarim/exceptions.h"
#include "pyvarim/functions.h"
#include "pyvarim/module.h"
#include "pyvarim/zmq_base.h"

#include <string>

namespace varim {
extern const bool private_area_init_done;
}  // namespace varim

namespace {
// Referring to it links the initialiser that builds the client library's
// process-wide state when the module is loaded.
[[gnu::used]] const bool* const client_state_at_load = &varim::private_area_init_done;
}  // namespace

namespace pyvarim {

PyObject* MODULE = nullptr;

namespace {

// The lowest interface feature version the module works with (NumPy 1.20).
constexpr unsigned int minimum_feature_version = 14;

// The highest ABI version the module's headers can serve: NumPy 2 headers
// build for both ABIs, older headers for their own ABI only.
constexpr unsigned int abi_bound = NPY_ABI_VERSION;
constexpr bool abi_accepts(unsigned int running)
{
    return abi_bound >= 0x2000000u ? running <= abi_bound : running == abi_bound;
}

int import_array_table()
{
    PyObject* numpy = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (numpy == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        // NumPy before 2.0.
        PyErr_Clear();
        numpy = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (numpy == nullptr)
        return -1;
    PyObject* capsule = PyObject_GetAttrString(numpy, "_ARRAY_API");
    Py_DECREF(numpy);
    if (capsule == nullptr)
        return -1;
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(capsule);
        return -1;
    }
    PYVARIM_ARRAY_API = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
    if (PYVARIM_ARRAY_API == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    const unsigned int abi = PyArray_GetNDArrayCVersion();
    if (!abi_accepts(abi)) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     abi_bound, abi);
        return -1;
    }
    const unsigned int feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < minimum_feature_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy 1.20) but the running NumPy has "
                     "C-API version 0x%x. Check the section C-API incompatibility at the Troubleshooting "
                     "ImportError section at "
                     "https://numpy.org/devdocs/user/troubleshooting-importerror.html#c-api-incompatibility for "
                     "indications on how to solve this problem.",
                     minimum_feature_version, feature);
        return -1;
    }
    const int endianness = PyArray_GetEndianness();
    if (endianness == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
    if (endianness != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different endianness at runtime");
        return -1;
    }
    return 0;
}

// help() and inspect show the parameters from a text signature put ahead
// of each doc text; __doc__ stays the doc text alone. An optional argument
// shows `...`: it is either given a value of its type or left out (None is
// not "left out").
std::string documented(const char* signature, const char* doc)
{
    return std::string(signature) + "\n--\n\n" + doc;
}

const std::string names_doc = documented("names($module, address, /)", pyvarim_names::DOC);
const std::string read_doc = documented(
    "read($module, /, address, parameters=..., macropulse=..., ignore_macropulse_mismatch=False)", pyvarim_read::DOC);
const std::string write_doc = documented("write($module, /, address, data, allow_resizing=False)", pyvarim_write::DOC);
const std::string connect_doc = documented(
    "connect($module, /, chans, cycles=100, bufs=8, debug=0, keep=0, checkonly=0)", pyvarim_connect::DOC);
const std::string getdata_doc = documented("getdata($module, /)", pyvarim_getdata::DOC);
const std::string disconnect_doc = documented("disconnect($module, /)", pyvarim_disconnect::DOC);

PyMethodDef pyvarim_functions[] = {
    {pyvarim_names::NAME, pyvarim_names::FUNCTION, METH_VARARGS, names_doc.c_str()},
    {pyvarim_read::NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyvarim_read::FUNCTION)),
     METH_VARARGS | METH_KEYWORDS, read_doc.c_str()},
    {pyvarim_write::NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyvarim_write::FUNCTION)),
     METH_VARARGS | METH_KEYWORDS, write_doc.c_str()},
    {pyvarim_connect::NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyvarim_connect::FUNCTION)),
     METH_VARARGS | METH_KEYWORDS, connect_doc.c_str()},
    {pyvarim_getdata::NAME, pyvarim_getdata::FUNCTION, METH_NOARGS, getdata_doc.c_str()},
    {pyvarim_disconnect::NAME, pyvarim_disconnect::FUNCTION, METH_NOARGS, disconnect_doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

// str() of a VarimException: "code 119: no ens entry for ...". Its first
// argument stays the dictionary; anything else prints as usual.
PyObject* varim_exception_str(PyObject*, PyObject* self)
{
    PyObject* args = PyObject_GetAttrString(self, "args");
    if (args == nullptr)
        return nullptr;
    PyObject* result = nullptr;
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 && PyDict_Check(PyTuple_GET_ITEM(args, 0))) {
        PyObject* dict = PyTuple_GET_ITEM(args, 0);
        PyObject* code = PyDict_GetItemString(dict, "code");
        PyObject* message = PyDict_GetItemString(dict, "message");
        if (code != nullptr && message != nullptr)
            result = PyUnicode_FromFormat("code %S: %S", code, message);
    }
    if (result == nullptr && !PyErr_Occurred())
        result = PyObject_CallMethod(PyExc_Exception, "__str__", "O", self);
    Py_DECREF(args);
    return result;
}

PyMethodDef varim_exception_str_method = {"__str__", varim_exception_str, METH_O, nullptr};

int add_varim_exception_str()
{
    PyObject* function = PyCFunction_New(&varim_exception_str_method, nullptr);
    if (function == nullptr)
        return -1;
    // Bound to the exception like a method defined in Python.
    PyObject* method = PyInstanceMethod_New(function);
    Py_DECREF(function);
    if (method == nullptr)
        return -1;
    const int set = PyObject_SetAttrString(varim_exception::EXCEPTION, "__str__", method);
    Py_DECREF(method);
    return set;
}

PyModuleDef pyvarim_definition = {
    PyModuleDef_HEAD_INIT, NAME, DOC, -1, pyvarim_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

int import_numpy_array_api()
{
    if (import_array_table() == 0)
        return 0;
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return -1;
}

int add_custom_exception(const char* name, const char* doc, PyObject** slot)
{
    const std::string qualified = std::string(NAME) + "." + name;
    *slot = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, PyExc_Exception, nullptr);
    if (*slot == nullptr)
        return -1;
    // The module's attribute holds the reference; the slot is a plain
    // pointer to the same object.
    const int added = PyModule_AddObjectRef(MODULE, name, *slot);
    Py_DECREF(*slot);
    return added;
}

}  // namespace pyvarim

extern "C" PyMODINIT_FUNC PyInit_pyvarim(void)
{
    using namespace pyvarim;
    if (import_numpy_array_api() != 0)
        return nullptr;
    MODULE = PyModule_Create2(&pyvarim_definition, PYTHON_API_VERSION);
    if (MODULE == nullptr)
        return nullptr;
    if (PyModule_AddStringConstant(MODULE, VERSION_ATTRIBUTE, VERSION) != 0 ||
        PyModule_AddStringConstant(MODULE, LIBNO_ATTRIBUTE, LIBNO) != 0 ||
        add_custom_exception(varim_exception::NAME, varim_exception::DOC, &varim_exception::EXCEPTION) != 0 ||
        add_varim_exception_str() != 0 ||
        add_custom_exception(py_varim_exception::NAME, py_varim_exception::DOC, &py_varim_exception::EXCEPTION) != 0) {
        Py_CLEAR(MODULE);
        return nullptr;
    }
    return MODULE;
}
