// Arrays: lists, tuples and their subclasses.
#pragma once

#include "encoder.h"

namespace sorvel_encoder {

// `container` is what the place and the cycle check name.
bool Encoder::list(PyObject* container, PyObject* o) {
    if (!enter(container, false) || !out_.reserve(2)) return false;
    Frame& f = frames_[depth_ - 1];
    out_.put('[');
    // The list may change while a default= function runs: its size is
    // read again for every item, and each item is held while it is written.
    for (Py_ssize_t i = 0; i < list_size(o); ++i) {
        if (i != 0) {
            if (!out_.reserve(1)) return false;
            out_.put(',');
        }
        f.index = i;
        PyObject* item = list_item(o, i);
        Py_INCREF(item);
        const bool ok = value(item);
        Py_DECREF(item);
        if (!ok) return false;
    }
    if (!out_.reserve(1)) return false;
    out_.put(']');
    leave();
    return true;
}

bool Encoder::tuple(PyObject* o) {
    if (!enter(o, false) || !out_.reserve(2)) return false;
    Frame& f = frames_[depth_ - 1];
    out_.put('[');
    const Py_ssize_t n = tuple_size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i != 0) {
            if (!out_.reserve(1)) return false;
            out_.put(',');
        }
        f.index = i;
        if (!value(tuple_item(o, i))) return false;
    }
    if (!out_.reserve(1)) return false;
    out_.put(']');
    leave();
    return true;
}

// A list or tuple subclass: its items as its iteration gives them, as
// json.dumps takes them (an overridden __iter__ is followed).
bool Encoder::iterated(PyObject* o) {
    PyObject* items = PySequence_List(o);
    if (items == nullptr) return false;
    const bool ok = list(o, items);
    Py_DECREF(items);
    return ok;
}

}  // namespace sorvel_encoder
