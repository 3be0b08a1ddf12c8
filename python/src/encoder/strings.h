// The text of a str.
#pragma once

#include "encoder.h"
#include "strings_text.h"

namespace sorvel_encoder {

// The text of a str (or a str subclass's content), escaped and in UTF-8.
inline bool Encoder::string(PyObject* o, bool is_key) {
#ifdef Py_LIMITED_API
    Py_ssize_t n;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
    if (utf8 == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();
        const Py_ssize_t length = PyUnicode_GetLength(o);
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_ReadChar(o, i);
            if (c >= 0xD800 && c <= 0xDFFF) return lone_surrogate(is_key, c, i);
        }
        return false;
    }
    if (!out_.reserve(6 * static_cast<std::size_t>(n) + 2)) return false;
    char* p = out_.cur();
    *p++ = '"';
    p = put_utf8(p, reinterpret_cast<const unsigned char*>(utf8), static_cast<std::size_t>(n));
#else
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // A string that already keeps its UTF-8 form (Python made it for an
    // earlier caller) is copied from that; none is made here, as it
    // would stay in the string for its lifetime.
    if (!PyUnicode_IS_ASCII(o) && PyUnicode_IS_COMPACT(o)) {
        const PyCompactUnicodeObject* c = reinterpret_cast<const PyCompactUnicodeObject*>(o);
        if (c->utf8 != nullptr) {
            const std::size_t m = static_cast<std::size_t>(c->utf8_length);
            if (!out_.reserve(6 * m + 2)) return false;
            char* p = out_.cur();
            *p++ = '"';
            p = put_utf8(p, reinterpret_cast<const unsigned char*>(c->utf8), m);
            *p++ = '"';
            out_.set(p);
            return true;
        }
    }
    // The writers may store a word past the text's last byte.
    if (!out_.reserve(6 * static_cast<std::size_t>(n) + 2 + 8)) return false;
    char* p = out_.cur();
    *p++ = '"';
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    if (PyUnicode_IS_ASCII(o)) {
        p = put_ascii(p, static_cast<const unsigned char*>(data), static_cast<std::size_t>(n));
    } else if (kind == PyUnicode_1BYTE_KIND) {
        p = put_latin1(p, static_cast<const unsigned char*>(data), static_cast<std::size_t>(n));
    } else {
        std::size_t bad = 0;
        p = kind == PyUnicode_2BYTE_KIND
                ? put_wide(p, static_cast<const Py_UCS2*>(data), static_cast<std::size_t>(n), &bad)
                : put_wide(p, static_cast<const Py_UCS4*>(data), static_cast<std::size_t>(n), &bad);
        if (p == nullptr) {
            const Py_ssize_t i = static_cast<Py_ssize_t>(bad);
            return lone_surrogate(is_key, PyUnicode_READ(kind, data, i), i);
        }
    }
#endif
    *p++ = '"';
    out_.set(p);
    return true;
}

}  // namespace sorvel_encoder
