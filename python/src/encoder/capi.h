// What the encoder needs of the C API, and the few Python objects it keeps.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace sorvel_encoder {

// What the encoder needs of the C API, in one place: the macros of the full
// API, or the functions of the limited API when the module is built for it
// (one abi3 module for every Python from that version on).
#ifdef Py_LIMITED_API
inline Py_ssize_t list_size(PyObject* o) { return PyList_Size(o); }
inline PyObject* list_item(PyObject* o, Py_ssize_t i) { return PyList_GetItem(o, i); }
inline Py_ssize_t tuple_size(PyObject* o) { return PyTuple_Size(o); }
inline PyObject* tuple_item(PyObject* o, Py_ssize_t i) { return PyTuple_GetItem(o, i); }
inline Py_ssize_t dict_size(PyObject* o) { return PyDict_Size(o); }
inline double float_value(PyObject* o) { return PyFloat_AsDouble(o); }
inline PyObject* call_one(PyObject* f, PyObject* a) { return PyObject_CallFunctionObjArgs(f, a, nullptr); }
#else
inline Py_ssize_t list_size(PyObject* o) { return PyList_GET_SIZE(o); }
inline PyObject* list_item(PyObject* o, Py_ssize_t i) { return PyList_GET_ITEM(o, i); }
inline Py_ssize_t tuple_size(PyObject* o) { return PyTuple_GET_SIZE(o); }
inline PyObject* tuple_item(PyObject* o, Py_ssize_t i) { return PyTuple_GET_ITEM(o, i); }
inline Py_ssize_t dict_size(PyObject* o) { return PyDict_GET_SIZE(o); }
inline double float_value(PyObject* o) { return PyFloat_AS_DOUBLE(o); }
#if PY_VERSION_HEX >= 0x03090000
inline PyObject* call_one(PyObject* f, PyObject* a) { return PyObject_CallOneArg(f, a); }
#else
inline PyObject* call_one(PyObject* f, PyObject* a) { return PyObject_CallFunctionObjArgs(f, a, nullptr); }
#endif
#endif

// int.__repr__ and float.__repr__ themselves, as json.dumps uses them for
// subclasses whatever those override.
inline PyObject* g_int_repr = nullptr;
inline PyObject* g_float_repr = nullptr;

inline PyObject* int_repr(PyObject* o) { return call_one(g_int_repr, o); }
inline PyObject* float_repr(PyObject* o) { return call_one(g_float_repr, o); }

// type(o).__name__, for messages.
inline PyObject* type_name(PyObject* o) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
}

using EventFn = int32_t (*)(const char*, uint64_t, int32_t*);

inline EventFn g_event = nullptr;
inline PyObject* g_invalid_event = nullptr;  // the package's InvalidEvent class

}  // namespace sorvel_encoder
