// The one dispatch: a value to the writer of its kind, exact types first.
#pragma once

#include "encoder.h"

namespace sorvel_encoder {

inline bool Encoder::value(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return string(o, false);
    if (t == &PyLong_Type) return integer(o);
    if (t == &PyFloat_Type) return real(float_value(o));
    if (t == &PyDict_Type) return dict(o);
    if (t == &PyList_Type) return list(o, o);
    if (o == Py_True) return literal("true", 4);
    if (o == Py_False) return literal("false", 5);
    if (o == Py_None) return literal("null", 4);
    if (t == &PyTuple_Type) return tuple(o);
    return other(o);
}

inline bool Encoder::literal(const char* s, std::size_t n) {
    if (!out_.reserve(n)) return false;
    out_.put(s, n);
    return true;
}

}  // namespace sorvel_encoder
