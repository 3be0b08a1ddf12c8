// Objects: members gathered from a dict, a mapping's items() or a
// dataclass, written in key order with the last of equal keys winning.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "encoder.h"
#include "json/key_order.h"
#include "text/utf8.h"

namespace sorvel_encoder {

// The key as json.dumps converts it: str as it is; float, int, True,
// False and None as their JSON text; anything else is refused. Returns
// a new reference.
inline PyObject* Encoder::key_of(PyObject* k) {
    if (PyUnicode_Check(k)) {
        Py_INCREF(k);
        return k;
    }
    if (k == Py_True) return PyUnicode_FromStringAndSize("true", 4);
    if (k == Py_False) return PyUnicode_FromStringAndSize("false", 5);
    if (k == Py_None) return PyUnicode_FromStringAndSize("null", 4);
    if (PyFloat_Check(k)) {
        const double x = float_value(k);
        if (!std::isfinite(x)) {
            refuse("float key %s at %U: JSON has no NaN or infinity",
                   std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf"));
            return nullptr;
        }
        return float_repr(k);
    }
    if (PyLong_Check(k)) {
        PyObject* text = int_repr(k);
        // Past Python's limit on the digits of an int's text.
        if (text == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            refuse("integer key at %U has more digits than Python converts to text");
        }
        return text;
    }
    type_error(k, "keys must be str, int, float, bool or None, not %U at %U");
    return nullptr;
}

inline bool Encoder::dict(PyObject* o) {
    return depth_ < kInlineDepth ? dict_with<kInlineMembers>(o) : dict_with<0>(o);
}

template <std::size_t N>
bool Encoder::dict_with(PyObject* o) {
    if (!enter(o, true)) return false;
    Members<N> members;
    if (!members.reserve(static_cast<std::size_t>(dict_size(o)))) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
        PyObject* key = key_of(k);
        if (key == nullptr) return false;
        Py_INCREF(v);
        if (!members.push(key, v)) return false;
    }
    return object(members.begin(), members.size());
}

// A mapping other than a dict, or a dict subclass: the members its
// items() gives. An empty dict subclass is {} whatever its items() says,
// as json.dumps writes it.
bool Encoder::mapping(PyObject* o) {
    if (PyDict_Check(o) && dict_size(o) == 0) {
        if (!enter(o, true) || !open_object()) return false;
        return close_object();
    }
    PyObject* items = PyMapping_Items(o);
    if (items == nullptr) return false;
    const bool ok = pairs(o, items);
    Py_DECREF(items);
    return ok;
}

inline bool Encoder::pairs(PyObject* container, PyObject* items) {
    return depth_ < kInlineDepth ? pairs_with<kInlineMembers>(container, items)
                                 : pairs_with<0>(container, items);
}

// Members from a sequence of (key, value) pairs: items() of a mapping.
template <std::size_t N>
bool Encoder::pairs_with(PyObject* container, PyObject* items) {
    if (!enter(container, true)) return false;
    Members<N> members;
    PyObject* it = PyObject_GetIter(items);
    if (it == nullptr) return false;
    while (PyObject* pair = PyIter_Next(it)) {
        PyObject *k = nullptr, *v = nullptr;
        if (PyTuple_Check(pair) && tuple_size(pair) == 2) {
            k = tuple_item(pair, 0);
            v = tuple_item(pair, 1);
        } else {
            PyErr_SetString(PyExc_TypeError, "items() gave something other than a (key, value) pair");
        }
        PyObject* key = k != nullptr ? key_of(k) : nullptr;
        if (key == nullptr) {
            Py_DECREF(pair);
            Py_DECREF(it);
            return false;
        }
        Py_INCREF(v);
        Py_DECREF(pair);
        if (!members.push(key, v)) {
            Py_DECREF(it);
            return false;
        }
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return false;
    return object(members.begin(), members.size());
}

// The UTF-8 bytes of each member's key, for ordering: the str's own for an
// ASCII str, the UTF-8 form Python keeps in the str when it has made one,
// else a copy in the encoder's scratch. No UTF-8 form is made in the str:
// it would stay there for the str's lifetime. A lone surrogate, refused when
// the key is written, is ordered by its three-byte form, which keeps code
// point order.
bool Encoder::key_texts(Member* const first, const std::size_t n) {
    using sorvel::text::encode_utf8;
    std::size_t scratch = 0;
    for (Member* m = first; m < first + n; ++m) {
#ifdef Py_LIMITED_API
        Py_ssize_t size;
        m->text = PyUnicode_AsUTF8AndSize(m->key, &size);
        if (m->text == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
            PyErr_Clear();
            scratch += 4 * static_cast<std::size_t>(PyUnicode_GetLength(m->key));
        }
        m->size = static_cast<std::size_t>(size);
#else
        PyObject* k = m->key;
        if (PyUnicode_IS_COMPACT_ASCII(k)) {
            m->text = static_cast<const char*>(PyUnicode_DATA(k));
            m->size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k));
            continue;
        }
        const PyCompactUnicodeObject* c = reinterpret_cast<const PyCompactUnicodeObject*>(k);
        if (PyUnicode_IS_COMPACT(k) && c->utf8 != nullptr) {
            m->text = c->utf8;
            m->size = static_cast<std::size_t>(c->utf8_length);
            continue;
        }
        m->text = nullptr;
        scratch += 4 * static_cast<std::size_t>(PyUnicode_GET_LENGTH(k));
#endif
    }
    if (scratch == 0) return true;
    // Room for all first, so that no copy moves once its place is taken.
    keys_.cut(0);
    if (!keys_.reserve(scratch)) return false;
    for (Member* m = first; m < first + n; ++m) {
        if (m->text != nullptr) continue;
        char* const start = keys_.cur();
        char* o = start;
#ifdef Py_LIMITED_API
        const Py_ssize_t length = PyUnicode_GetLength(m->key);
        for (Py_ssize_t i = 0; i < length; ++i)
            o = encode_utf8(o, PyUnicode_ReadChar(m->key, i));
#else
        const int kind = PyUnicode_KIND(m->key);
        const void* data = PyUnicode_DATA(m->key);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(m->key);
        for (Py_ssize_t i = 0; i < length; ++i)
            o = encode_utf8(o, PyUnicode_READ(kind, data, i));
#endif
        m->text = start;
        m->size = static_cast<std::size_t>(o - start);
        keys_.set(o);
    }
    return true;
}

// Writes the members in key order, the last of equal keys winning, as the
// library's reader keeps them: the library's one member sort orders them,
// and of equal keys the last comes last. A member overwritten by an equal
// key is still written, and then cut, so that it is refused, or its
// default= called, as when it stands alone (json.dumps writes both).
bool Encoder::object(Member* const first, const std::size_t n) {
    namespace key_order = sorvel::json::key_order;
    // Objects with the same key objects in the same order (the records of a
    // batch, an event recorded again) are written in the order found for
    // the first of them. Only objects without equal keys are kept.
    OrderCache* cache = n >= 2 && n <= OrderCache::kSize ? &order_cache_for(first, n) : nullptr;
    uint8_t written_order[OrderCache::kSize];
    if (cache != nullptr && cache->holds(first, n)) {
        std::memcpy(written_order, cache->order, n);
        if (!open_object()) return false;
        for (std::size_t j = 0; j < n; ++j) {
            if (!member(first[written_order[j]], j != 0)) return false;
        }
        return close_object();
    }
    if (!key_texts(first, n)) return false;
    // The sorted entries, whether each is overwritten by the next, and the
    // sort's scratch for many members. The scratch is sized here, where a
    // failure can be reported: the sort itself cannot fail.
    key_order::KeyEntry inline_order[kInlineMembers];
    bool inline_dropped[kInlineMembers];
    key_order::KeyEntry* order = inline_order;
    bool* dropped = inline_dropped;
    struct Spare {
        key_order::KeyEntry* entries = nullptr;
        void resize(std::size_t) {}
        key_order::KeyEntry* data() { return entries; }
        ~Spare() { PyMem_Free(entries); }
    } spare;
    if (n > kInlineMembers) {
        spare.entries = static_cast<key_order::KeyEntry*>(
            PyMem_Malloc(n * (2 * sizeof(key_order::KeyEntry) + sizeof(bool))));
        if (spare.entries == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        order = spare.entries + n;
        dropped = reinterpret_cast<bool*>(order + n);
    }
    auto key_of = [first](std::size_t i) { return std::string_view(first[i].text, first[i].size); };
    auto prefix_of = [first](std::size_t i) {
        return key_order::key_prefix(std::string_view(first[i].text, first[i].size));
    };
    key_order::sort_entries(order, n, spare, prefix_of, key_of);
    for (std::size_t k = 0; k + 1 < n; ++k)
        dropped[k] = key_order::same_key(order[k], order[k + 1], key_of);
    if (n != 0) dropped[n - 1] = false;

    if (!open_object()) return false;
    std::size_t written = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Member& m = first[order[k].index];
        if (dropped[k]) {
            const std::size_t mark = out_.size();
            if (!member(m, false)) return false;
            out_.cut(mark);
            continue;
        }
        if (cache != nullptr) written_order[written] = static_cast<uint8_t>(order[k].index);
        if (!member(m, written != 0)) return false;
        ++written;
    }
    if (cache != nullptr && written == n) cache->keep(first, n, written_order);
    return close_object();
}

inline bool Encoder::open_object() {
    if (!out_.reserve(1)) return false;
    out_.put('{');
    return true;
}

inline bool Encoder::close_object() {
    if (!out_.reserve(1)) return false;
    out_.put('}');
    leave();
    return true;
}

// A member's key comes from the written keys kept by identity when it is
// there; its value is written by its kind.
inline bool Encoder::member(const Member& m, bool comma) {
    if (!out_.reserve(1 + KeyText::kRoom)) return false;
    if (comma) out_.put(',');
    frames_[depth_ - 1].key = m.key;
    KeyText& slot = key_text_slot(m.key);
    if (slot.key == m.key) {
        char* const o = out_.cur();
        std::memcpy(o, slot.text, KeyText::kRoom);
        out_.set(o + slot.size);
    } else if (!new_key(m.key, slot)) {
        return false;
    }
    return value(m.value);
}

// Writes a key not kept, and keeps its text in the slot when it fits.
bool Encoder::new_key(PyObject* key, KeyText& slot) {
    const std::size_t mark = out_.size();
    if (!string(key, true) || !out_.reserve(1)) return false;
    out_.put(':');
    const std::size_t size = out_.size() - mark;
    if (size > KeyText::kRoom || !PyUnicode_CheckExact(key)) return true;
    Py_INCREF(key);
    PyObject* const old = slot.key;
    slot.key = key;
    slot.size = size;
    std::memcpy(slot.text, out_.data() + mark, size);
    Py_XDECREF(old);
    return true;
}

}  // namespace sorvel_encoder
