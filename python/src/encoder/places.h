// Nesting and the places named in errors: the frames on the way from the
// root, cycles, and the exceptions raised with their place.
#pragma once

#include <cstdio>

#include "encoder.h"

namespace sorvel_encoder {

// Opens a container: one level of the reader's budget. At the limit, a
// container already open on the way is a cycle; otherwise it is depth.
// Each level also counts against Python's recursion limit, as json.dumps
// counts it, so that events recorded from inside conversions end in
// RecursionError rather than at the end of the C stack.
inline bool Encoder::enter(PyObject* container, bool is_object) {
    if (depth_ == kMaxDepth) {
        // The place where a container first comes back inside itself.
        for (int k = 1; k <= depth_; ++k) {
            PyObject* c = k < depth_ ? frames_[k].container : container;
            for (int j = 0; j < k; ++j) {
                if (frames_[j].container == c) {
                    depth_ = k;
                    return refuse("circular reference at %U: the value contains itself");
                }
            }
        }
        return refuse("nesting deeper than %d arrays and objects at %U", kMaxDepth);
    }
    if (Py_EnterRecursiveCall(" while encoding an event")) return false;
    ++counted_;
    frames_[depth_] = Frame{container, nullptr, 0, is_object};
    ++depth_;
    return true;
}

inline void Encoder::leave() {
    --depth_;
    --counted_;
    Py_LeaveRecursiveCall();
}

// The place of the value being written: $, then .name or ['key'] for
// object members and [i] for array items.
inline PyObject* Encoder::place() {
    PyObject* parts = PyList_New(0);
    if (parts == nullptr) return nullptr;
    bool ok = true;
    auto add = [&](PyObject* s) {
        ok = ok && s != nullptr && PyList_Append(parts, s) == 0;
        Py_XDECREF(s);
    };
    add(PyUnicode_FromString("$"));
    for (int i = 0; i < depth_ && ok; ++i) {
        const Frame& f = frames_[i];
        if (!f.is_object) {
            add(PyUnicode_FromFormat("[%zd]", f.index));
        } else if (f.key == nullptr) {
            break;  // the object itself, before its members
        } else if (is_ascii_identifier(f.key)) {
            add(PyUnicode_FromFormat(".%U", f.key));
        } else {
            add(PyUnicode_FromFormat("[%R]", f.key));
        }
    }
    PyObject* text = nullptr;
    if (ok) {
        PyObject* empty = PyUnicode_FromString("");
        if (empty != nullptr) text = PyUnicode_Join(empty, parts);
        Py_XDECREF(empty);
    }
    Py_DECREF(parts);
    return text;
}

// Raises `type` with the message; the place fills the format's %U.
template <class... Args>
inline bool Encoder::raise(PyObject* type, const char* format, Args... args) {
    PyObject* where = place();
    if (where == nullptr) return false;
    PyObject* message = PyUnicode_FromFormat(format, args..., where);
    Py_DECREF(where);
    if (message == nullptr) return false;
    PyObject* error = call_one(type, message);
    Py_DECREF(message);
    if (error == nullptr) return false;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return false;
}

template <class... Args>
inline bool Encoder::refuse(const char* format, Args... args) {
    return raise(g_invalid_event != nullptr ? g_invalid_event : PyExc_ValueError, format, args...);
}

// TypeError naming the value's type (the format's first %U).
inline bool Encoder::type_error(PyObject* o, const char* format) {
    PyObject* name = type_name(o);
    if (name == nullptr) return false;
    raise(PyExc_TypeError, format, name);
    Py_DECREF(name);
    return false;
}

inline bool Encoder::is_ascii_identifier(PyObject* key) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    return n == PyUnicode_GetLength(key) && PyUnicode_IsIdentifier(key) == 1;
}

inline bool Encoder::lone_surrogate(bool is_key, Py_UCS4 c, Py_ssize_t i) {
    char code[8];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return refuse("%s holds a lone surrogate (%s, character %zd) at %U", is_key ? "key" : "string", code, i);
}

}  // namespace sorvel_encoder
