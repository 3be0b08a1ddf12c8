// sorvel._encoder: turns a Python value into the event's compact JSON text in
// one pass over the objects, and hands it to the loaded library's
// sorvel_event. The text is what the library's own writer would produce
// (keys in ascending UTF-8 byte order, the writer's escapes and double
// layout), so the library takes its fastest path over it.
//
// The unit is compiled whole: each kind's writer lives in a header of its own
// beside this file, and every one of them inlines where the dispatch calls it.
#include "capi.h"  // first: Python.h before any standard header

#include "buffer.h"
#include "dispatch.h"
#include "encoder.h"
#include "mappings.h"
#include "numbers.h"
#include "others.h"
#include "places.h"
#include "sequences.h"
#include "strings.h"

namespace {

using namespace sorvel_encoder;

// Events encoded inside one another on this thread: a conversion (default=,
// an items(), an isoformat()) that records an event itself. Each can hold its
// own 127 levels of C stack, so their number has a bound of its own, whatever
// Python's recursion limit and the thread's stack size.
thread_local int t_nested = 0;
constexpr int kMaxNested = 16;

bool encode_into(Buffer& out, PyObject* value, PyObject* default_fn) {
    if (t_nested == kMaxNested) {
        PyErr_Format(
            PyExc_RecursionError,
            "maximum recursion depth exceeded while encoding an event: %d events recorded inside one "
            "another's conversions",
            kMaxNested);
        return false;
    }
    ++t_nested;
    const bool ok = Encoder(out, default_fn).value(value);
    --t_nested;
    return ok;
}

bool unpack(PyObject* const* args, Py_ssize_t nargs, const char* name, PyObject** default_fn) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes a value and an optional default function", name);
        return false;
    }
    *default_fn = nargs == 2 ? args[1] : nullptr;
    return true;
}

PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* default_fn;
    if (!unpack(args, nargs, "encode", &default_fn)) return nullptr;
    Buffer out;
    if (!encode_into(out, args[0], default_fn)) return nullptr;
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* event(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* default_fn;
    if (!unpack(args, nargs, "event", &default_fn)) return nullptr;
    const EventFn fn = g_event;
    if (fn == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "sorvel._encoder.init() was not called");
        return nullptr;
    }
    Buffer out;
    if (!encode_into(out, args[0], default_fn)) return nullptr;
    int32_t rc;
    Py_BEGIN_ALLOW_THREADS rc = fn(out.data(), out.size(), nullptr);
    Py_END_ALLOW_THREADS return PyLong_FromLong(rc);
}

PyObject* init(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError,
                        "init() takes the address of sorvel_event and the InvalidEvent class");
        return nullptr;
    }
    // None leaves the library's function as it is: the package names its
    // exception class at import, before any library is loaded.
    void* address = args[0] == Py_None ? nullptr : PyLong_AsVoidPtr(args[0]);
    if (address == nullptr && args[0] != Py_None) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the address of sorvel_event is null");
        return nullptr;
    }
    if (!PyType_Check(args[1]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[1]),
                                                    reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        PyErr_SetString(PyExc_TypeError, "init() needs an exception class");
        return nullptr;
    }
    Py_INCREF(args[1]);
    PyObject* previous = g_invalid_event;
    g_invalid_event = args[1];
    Py_XDECREF(previous);
    if (address != nullptr) g_event = reinterpret_cast<EventFn>(address);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(event)), METH_FASTCALL,
     "event(value, default=None) -> status\n\nEncodes the value and records it with sorvel_event (the GIL "
     "released "
     "around that call only); returns the library's status."},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)), METH_FASTCALL,
     "encode(value, default=None) -> bytes\n\nThe event text event() would hand the library."},
    {"init", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)), METH_FASTCALL,
     "init(address, invalid_event)\n\nThe address of the loaded library's sorvel_event, and the class of the "
     "exceptions for refused values."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "sorvel._encoder",
    "The native encoder of sorvel events.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The build hides every symbol; before 3.9 PyMODINIT_FUNC does not mark the
// entry point as exported, so it is marked here.
#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__encoder(void) {
#else
PyMODINIT_FUNC PyInit__encoder(void) {
#endif
    g_int_repr = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "__repr__");
    g_float_repr = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyFloat_Type), "__repr__");
    if (g_int_repr == nullptr || g_float_repr == nullptr) return nullptr;
    return PyModule_Create(&kModule);
}
