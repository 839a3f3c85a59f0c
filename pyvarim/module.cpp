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

PyMethodDef pyvarim_functions[] = {
    {pyvarim_names::NAME, pyvarim_names::FUNCTION, METH_VARARGS, pyvarim_names::DOC},
    {pyvarim_read::NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyvarim_read::FUNCTION)),
     METH_VARARGS | METH_KEYWORDS, pyvarim_read::DOC},
    {pyvarim_write::NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyvarim_write::FUNCTION)),
     METH_VARARGS | METH_KEYWORDS, pyvarim_write::DOC},
    {pyvarim_connect::NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pyvarim_connect::FUNCTION)),
     METH_VARARGS | METH_KEYWORDS, pyvarim_connect::DOC},
    {pyvarim_getdata::NAME, pyvarim_getdata::FUNCTION, METH_NOARGS, pyvarim_getdata::DOC},
    {pyvarim_disconnect::NAME, pyvarim_disconnect::FUNCTION, METH_NOARGS, pyvarim_disconnect::DOC},
    {nullptr, nullptr, 0, nullptr},
};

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
        add_custom_exception(py_varim_exception::NAME, py_varim_exception::DOC, &py_varim_exception::EXCEPTION) != 0) {
        Py_CLEAR(MODULE);
        return nullptr;
    }
    return MODULE;
}
