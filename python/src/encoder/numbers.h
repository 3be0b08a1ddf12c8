// ints and floats: 64-bit integers as their digits, larger ones checked
// against the library's reading rule, floats as a text the library reads
// back exactly.
#pragma once

#include <charconv>
#include <cmath>

#include "encoder.h"
#include "json/reader_grammar.h"
#include "kept_double.h"
#include "text/double_text.h"

namespace sorvel_encoder {

inline bool Encoder::integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) return false;
        if (!out_.reserve(24)) return false;
        char* p = out_.cur();
        out_.set(std::to_chars(p, p + 24, v).ptr);
        return true;
    }
    return big_integer(o);
}

// Past 64 bits the library reads an integer's digits as a double, by
// its own reading rule: one whose double would be infinite is refused
// here, by the same rule, with its place. Python's limit on the digits
// of an int's text lies far beyond that, so an int str() refuses is
// refused the same way.
bool Encoder::big_integer(PyObject* o) {
    PyObject* text = int_repr(o);
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
        return out_of_range();
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (s == nullptr) {
        Py_DECREF(text);
        return false;
    }
    namespace grammar = sorvel::json::grammar;
    const auto* digits = reinterpret_cast<const grammar::Byte*>(s);
    grammar::NumberText number;
    grammar::Code code;
    const grammar::Byte* at = nullptr;
    double d;
    if (grammar::scan_number(digits, digits + n, number, code, at) == nullptr ||
        (!number.integer && !grammar::number_to_double(number, d))) {
        Py_DECREF(text);
        return out_of_range();
    }
    return ascii_of(text);
}

inline bool Encoder::out_of_range() {
    return refuse(
        "integer out of range at %U: past 64 bits an integer becomes a double, and this one is beyond "
        "the largest (about 1.8e308)");
}

// Appends an ASCII str (a repr) and drops the reference.
inline bool Encoder::ascii_of(PyObject* text) {
    if (text == nullptr) return false;
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    const bool ok = s != nullptr && out_.reserve(static_cast<std::size_t>(n));
    if (ok) out_.put(s, static_cast<std::size_t>(n));
    Py_DECREF(text);
    return ok;
}

inline bool Encoder::real(double x) {
    if (!std::isfinite(x)) {
        return refuse("float %s at %U: JSON has no NaN or infinity",
                      std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf"));
    }
    if (!out_.reserve(sorvel::text::DOUBLE_TEXT_MAX)) return false;
    const bool negative = std::signbit(x);
    if (x == 0) {
        out_.set(sorvel::text::write_zero_double_text(out_.cur(), negative));
        return true;
    }
    out_.set(sorvel_encoder::write_kept_double(out_.cur(), x));
    return true;
}

}  // namespace sorvel_encoder
