// sorvel._encoder: turns a Python value into the event's compact JSON text in
// one pass over the objects, and hands it to the loaded library's
// sorvel_event. The text is what the library's own writer would produce
// (keys in ascending UTF-8 byte order, the writer's escapes and double
// layout), so the library takes its fastest path over it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string_view>

#include "json/key_order.h"
#include "json/reader_grammar.h"
#include "text/double_text.h"
#include "json/shortest.h"
#include "text/byte_scan.h"
#include "text/escapes.h"
#include "text/nesting.h"
#include "text/utf8.h"
#include "kept_double.h"

namespace {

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
PyObject* g_int_repr = nullptr;
PyObject* g_float_repr = nullptr;

inline PyObject* int_repr(PyObject* o) { return call_one(g_int_repr, o); }
inline PyObject* float_repr(PyObject* o) { return call_one(g_float_repr, o); }

// type(o).__name__, for messages.
PyObject* type_name(PyObject* o) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
}

using EventFn = int32_t (*)(const char*, uint64_t, int32_t*);

EventFn g_event = nullptr;
PyObject* g_invalid_event = nullptr;  // the package's InvalidEvent class

// Types met only past the JSON kinds, imported on first need so that
// importing the package does not import their modules.
struct Lazy {
    PyObject* enum_type = nullptr;
    PyObject* datetime_types = nullptr;  // (datetime, date, time)
    PyObject* uuid_type = nullptr;
    PyObject* dataclass_fields = nullptr;  // dataclasses.fields
    PyObject* mapping_type = nullptr;
    bool ready = false;
} g_lazy;

PyObject* import_attr(const char* module, const char* name) {
    PyObject* m = PyImport_ImportModule(module);
    if (m == nullptr) return nullptr;
    PyObject* a = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return a;
}

// Imports the types, or returns false with the import's exception. The
// cache is filled, and marked ready, only once every import has succeeded:
// an import can run a host's import hook, which may record an event and so
// come back here (and fill the cache itself) before this call goes on.
bool lazy_ready() {
    if (g_lazy.ready) return true;
    if (PyErr_Occurred()) return false;
    PyObject* found[7] = {};
    static const char* const kWhere[7][2] = {
        {"datetime", "datetime"}, {"datetime", "date"},      {"datetime", "time"},           {"enum", "Enum"},
        {"uuid", "UUID"},         {"dataclasses", "fields"}, {"collections.abc", "Mapping"},
    };
    bool ok = true;
    for (int i = 0; i < 7 && ok; ++i) {
        found[i] = import_attr(kWhere[i][0], kWhere[i][1]);
        ok = found[i] != nullptr;
    }
    PyObject* datetime_types = ok ? PyTuple_Pack(3, found[0], found[1], found[2]) : nullptr;
    ok = ok && datetime_types != nullptr;
    if (ok && !g_lazy.ready) {
        g_lazy.datetime_types = datetime_types;
        g_lazy.enum_type = found[3];
        g_lazy.uuid_type = found[4];
        g_lazy.dataclass_fields = found[5];
        g_lazy.mapping_type = found[6];
        g_lazy.ready = true;
        Py_DECREF(found[0]);
        Py_DECREF(found[1]);
        Py_DECREF(found[2]);
        return true;
    }
    Py_XDECREF(datetime_types);
    for (PyObject* f : found)
        Py_XDECREF(f);
    // Either a nested call completed the cache meanwhile (ok), or an import
    // failed and its exception stands.
    return ok;
}

// ---- the output buffer ----------------------------------------------------

// One heap block kept between calls: a call takes it and gives it back
// (both under the GIL); a call that finds it taken (another thread's while
// this one waits on the library, or an event recorded from inside a
// conversion) makes its own. Nothing of the text lives on the C stack, which
// a host's small thread stacks and re-entering conversions need.
char* g_spare = nullptr;
std::size_t g_spare_size = 0;

class Buffer {
public:
    static constexpr std::size_t kFirst = 8192;
    // Larger blocks are freed rather than kept.
    static constexpr std::size_t kKeep = 1 << 20;

    Buffer() {
        if (g_spare != nullptr) {
            begin_ = cur_ = g_spare;
            cap_ = g_spare + g_spare_size;
            g_spare = nullptr;
        }
    }
    ~Buffer() {
        const std::size_t size = static_cast<std::size_t>(cap_ - begin_);
        if (g_spare == nullptr && size <= kKeep) {
            g_spare = begin_;
            g_spare_size = size;
        } else {
            std::free(begin_);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Makes room for n more bytes; false with MemoryError set.
    bool reserve(std::size_t n) {
        if (static_cast<std::size_t>(cap_ - cur_) >= n) return true;
        return grow(n);
    }
    char* cur() { return cur_; }
    void set(char* p) { cur_ = p; }
    void put(char c) { *cur_++ = c; }
    void put(const char* s, std::size_t n) {
        std::memcpy(cur_, s, n);
        cur_ += n;
    }
    const char* data() const { return begin_; }
    std::size_t size() const { return static_cast<std::size_t>(cur_ - begin_); }
    // Drops what was written after the first n bytes.
    void cut(std::size_t n) { cur_ = begin_ + n; }

private:
    bool grow(std::size_t n) {
        const std::size_t used = size();
        const std::size_t want = std::max({2 * static_cast<std::size_t>(cap_ - begin_), used + n, kFirst});
        char* p = static_cast<char*>(std::realloc(begin_, want));
        if (p == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        begin_ = p;
        cur_ = p + used;
        cap_ = p + want;
        return true;
    }

    char* begin_ = nullptr;
    char* cur_ = nullptr;
    char* cap_ = nullptr;
};

// ---- strings --------------------------------------------------------------

// The writer's escapes, byte scanner and UTF-8 encoding, so that the
// library's reader copies the strings through.
using sorvel::text::encode_utf8;
using sorvel::text::ESCAPE_LETTER;

inline char* put_escape(char* o, unsigned c) {
    return sorvel::text::write_escape(o, static_cast<unsigned char>(c));
}

// True when any of the eight bytes ends a plain run of string bytes (below
// 0x20, a quote, a backslash) or, unless `high_ok` (UTF-8 input), is above
// 0x7F: the bytes that cannot be copied as they stand.
template <bool high_ok = false>
inline bool word_stops(uint64_t w) {
    return (sorvel::text::string_stops(w) | (high_ok ? 0 : w & sorvel::text::HIGHS)) != 0;
}

// Copies the n bytes to o when none of them needs more than a copy, and
// returns false otherwise (having written scratch there). Short strings are
// read as two overlapping pieces, so each costs one word check; room for 8
// bytes at o is needed.
template <bool high_ok = false>
inline bool copy_clean(char* o, const unsigned char* s, std::size_t n) {
    constexpr uint64_t pad = 0x6161616161616161ULL;  // 'a': needs no escape
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (word_stops<high_ok>(w)) return false;
            std::memcpy(o + i, &w, 8);
        }
        if (i < n) {
            uint64_t w;
            std::memcpy(&w, s + n - 8, 8);
            if (word_stops<high_ok>(w)) return false;
            std::memcpy(o + n - 8, &w, 8);
        }
        return true;
    }
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        if (word_stops<high_ok>(a | static_cast<uint64_t>(b) << 32)) return false;
        std::memcpy(o, &a, 4);
        std::memcpy(o + n - 4, &b, 4);
        return true;
    }
    if (n >= 2) {
        uint16_t a, b;
        std::memcpy(&a, s, 2);
        std::memcpy(&b, s + n - 2, 2);
        if (word_stops<high_ok>(a | static_cast<uint64_t>(b) << 16 | (pad << 32))) return false;
        std::memcpy(o, &a, 2);
        std::memcpy(o + n - 2, &b, 2);
        return true;
    }
    if (n == 1) {
        if (word_stops<high_ok>(s[0] | (pad << 8))) return false;
        *o = static_cast<char>(s[0]);
    }
    return true;
}

// Latin-1 (and so ASCII) text; room for 6 bytes per character is reserved.
inline char* put_latin1(char* o, const unsigned char* s, std::size_t n) {
    if (copy_clean(o, s, n)) return o + n;
    const unsigned char* const end = s + n;
    while (s < end) {
        while (end - s >= 8) {
            uint64_t w;
            std::memcpy(&w, s, 8);
            if (word_stops(w)) break;
            std::memcpy(o, s, 8);
            s += 8;
            o += 8;
        }
        if (s == end) break;
        const unsigned c = *s++;
        if (c < 0x80 && ESCAPE_LETTER[c] != 0)
            o = put_escape(o, c);
        else
            o = encode_utf8(o, c);
    }
    return o;
}

// UTF-8 text; bytes above 0x7F are copied as they are.
inline char* put_utf8(char* o, const unsigned char* s, std::size_t n) {
    if (copy_clean<true>(o, s, n)) return o + n;
    const unsigned char* const end = s + n;
    while (s < end) {
        while (end - s >= 8) {
            uint64_t w;
            std::memcpy(&w, s, 8);
            if (word_stops<true>(w)) break;
            std::memcpy(o, s, 8);
            s += 8;
            o += 8;
        }
        if (s == end) break;
        const unsigned c = *s++;
        if (c < 0x80 && ESCAPE_LETTER[c] != 0)
            o = put_escape(o, c);
        else
            *o++ = static_cast<char>(c);
    }
    return o;
}

// UCS-2 or UCS-4 text; returns null at a surrogate, whose index goes to *bad.
template <class Unit>
inline char* put_wide(char* o, const Unit* s, std::size_t n, std::size_t* bad) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t c = s[i];
        if (c < 0x80 && ESCAPE_LETTER[c] != 0) {
            o = put_escape(o, c);
        } else {
            if (c >= 0xD800 && c <= 0xDFFF) {
                *bad = i;
                return nullptr;
            }
            o = encode_utf8(o, c);
        }
    }
    return o;
}

// ---- the encoder ----------------------------------------------------------

// The most arrays and objects open at once that the reader takes.
constexpr int kMaxDepth = sorvel::text::MAX_DEPTH - 1;
// Conversions (default=, Enum values, ...) in a row on one value before the
// chain counts as endless.
constexpr int kMaxConversions = 64;

// One open container on the way from the root: what it is and where in it
// the encoder is, for the place named in errors.
struct Frame {
    PyObject* container;
    PyObject* key;  // an object's member being written (a str), else null
    Py_ssize_t index;
    bool is_object;
};

struct Member {
    PyObject* key;    // str, owned
    PyObject* value;  // owned
    Py_ssize_t index;
    // For an ASCII key, its first eight bytes as a big-endian number, zero
    // padded: most keys differ there. ascii is false for other keys.
    uint64_t prefix;
    bool ascii;
};

#ifndef Py_LIMITED_API
// The bytes of a compact ASCII str.
inline std::string_view ascii_view(PyObject* o) {
    return {static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))};
}
#endif

inline void set_prefix(Member& m) {
#ifdef Py_LIMITED_API
    m.prefix = 0;
    m.ascii = false;
#else
    m.ascii = PyUnicode_IS_COMPACT_ASCII(m.key);
    if (!m.ascii) {
        m.prefix = 0;
        return;
    }
    m.prefix = sorvel::json::key_order::key_prefix(ascii_view(m.key));
#endif
}

// The members kept on the stack for an object near the root; deeper ones
// keep theirs on the heap, so that each level of a deep value costs the C
// stack only a few small frames.
constexpr std::size_t kInlineMembers = 16;
constexpr int kInlineDepth = 4;

// Members of an object, the first N in place.
template <std::size_t N>
class Members {
public:
    Members() = default;
    ~Members() {
        for (std::size_t i = 0; i < n_; ++i) {
            Py_DECREF(at_[i].key);
            Py_DECREF(at_[i].value);
        }
        if (at_ != inline_) PyMem_Free(at_);
    }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    bool reserve(std::size_t n) {
        if (n <= cap_) return true;
        Member* p = static_cast<Member*>(PyMem_Malloc(n * sizeof(Member)));
        if (p == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (n_ != 0) std::memcpy(p, at_, n_ * sizeof(Member));
        if (at_ != inline_) PyMem_Free(at_);
        at_ = p;
        cap_ = n;
        return true;
    }
    // Takes both references.
    bool push(PyObject* key, PyObject* value) {
        if (n_ == cap_ && !reserve(std::max<std::size_t>(2 * cap_, 8))) {
            Py_DECREF(key);
            Py_DECREF(value);
            return false;
        }
        at_[n_] = Member{key, value, static_cast<Py_ssize_t>(n_), 0, false};
        ++n_;
        return true;
    }
    Member* begin() { return at_; }
    std::size_t size() const { return n_; }

private:
    Member inline_[N == 0 ? 1 : N];
    Member* at_ = N == 0 ? nullptr : inline_;
    std::size_t n_ = 0;
    std::size_t cap_ = N;
};

// Key order: code point order, which is UTF-8 byte order.
inline int compare_keys(PyObject* a, PyObject* b) {
#ifndef Py_LIMITED_API
    if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b))
        return sorvel::json::key_order::compare_keys(ascii_view(a), ascii_view(b));
#endif
    return PyUnicode_Compare(a, b);
}

inline int compare_members(const Member& a, const Member& b) {
    if (a.ascii && b.ascii && a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    return compare_keys(a.key, b.key);
}

inline bool member_less(const Member& a, const Member& b) {
    const int c = compare_members(a, b);
    return c != 0 ? c < 0 : a.index < b.index;
}

// The writing order of an object's members, kept for the next object with
// the same key objects in the same order. It holds references to its keys,
// so no other string can take one's address while it is kept.
struct OrderCache {
    static constexpr std::size_t kSize = kInlineMembers;
    std::size_t n = 0;      // keys kept; 0 when empty
    std::size_t count = 0;  // members written, duplicates dropped
    PyObject* keys[kSize];
    uint8_t order[kSize];  // indices into the members as gathered

    bool holds(const Member* members, std::size_t size) const {
        if (size != n) return false;
        for (std::size_t i = 0; i < size; ++i) {
            if (members[i].key != keys[i]) return false;
        }
        return true;
    }
    // Keeps the keys in their gathered order and the writing order found.
    void keep(PyObject* const* new_keys, std::size_t size, const uint8_t* new_order, std::size_t written) {
        // The new keys first: they may be the ones kept now.
        for (std::size_t i = 0; i < size; ++i)
            Py_INCREF(new_keys[i]);
        clear();
        std::memcpy(keys, new_keys, size * sizeof(PyObject*));
        std::memcpy(order, new_order, written);
        n = size;
        count = written;
    }
    void clear() {
        for (std::size_t i = 0; i < n; ++i)
            Py_DECREF(keys[i]);
        n = 0;
    }
};

class Encoder {
public:
    Encoder(Buffer& out, PyObject* default_fn) : out_(out), default_(default_fn) {}
    ~Encoder() {
        for (OrderCache& c : caches_)
            c.clear();
        // Levels still open when a value was refused.
        for (; counted_ > 0; --counted_)
            Py_LeaveRecursiveCall();
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    bool value(PyObject* o) {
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

private:
    bool literal(const char* s, std::size_t n) {
        if (!out_.reserve(n)) return false;
        out_.put(s, n);
        return true;
    }

    // The text of a str (or a str subclass's content), escaped and in UTF-8.
    bool string(PyObject* o, bool is_key) {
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
        if (!out_.reserve(6 * static_cast<std::size_t>(n) + 2)) return false;
        char* p = out_.cur();
        *p++ = '"';
        const int kind = PyUnicode_KIND(o);
        const void* data = PyUnicode_DATA(o);
        if (kind == PyUnicode_1BYTE_KIND) {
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

    bool lone_surrogate(bool is_key, Py_UCS4 c, Py_ssize_t i) {
        char code[8];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        return refuse("%s holds a lone surrogate (%s, character %zd) at %U", is_key ? "key" : "string", code,
                      i);
    }

    bool integer(PyObject* o) {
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
    [[gnu::noinline]] bool big_integer(PyObject* o) {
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

    bool out_of_range() {
        return refuse(
            "integer out of range at %U: past 64 bits an integer becomes a double, and this one is beyond "
            "the largest (about 1.8e308)");
    }

    // Appends an ASCII str (a repr) and drops the reference.
    bool ascii_of(PyObject* text) {
        if (text == nullptr) return false;
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(text, &n);
        const bool ok = s != nullptr && out_.reserve(static_cast<std::size_t>(n));
        if (ok) out_.put(s, static_cast<std::size_t>(n));
        Py_DECREF(text);
        return ok;
    }

    bool real(double x) {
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

    // Opens a container: one level of the reader's budget. At the limit, a
    // container already open on the way is a cycle; otherwise it is depth.
    // Each level also counts against Python's recursion limit, as json.dumps
    // counts it, so that events recorded from inside conversions end in
    // RecursionError rather than at the end of the C stack.
    bool enter(PyObject* container, bool is_object) {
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

    void leave() {
        --depth_;
        --counted_;
        Py_LeaveRecursiveCall();
    }

    // Items of a list, or of the list made from a subclass's iteration;
    // `container` is what the place and the cycle check name.
    [[gnu::noinline]] bool list(PyObject* container, PyObject* o) {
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

    [[gnu::noinline]] bool tuple(PyObject* o) {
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
    [[gnu::noinline]] bool iterated(PyObject* o) {
        PyObject* items = PySequence_List(o);
        if (items == nullptr) return false;
        const bool ok = list(o, items);
        Py_DECREF(items);
        return ok;
    }

    // The key as json.dumps converts it: str as it is; float, int, True,
    // False and None as their JSON text; anything else is refused. Returns
    // a new reference.
    PyObject* key_of(PyObject* k) {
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

    bool dict(PyObject* o) { return depth_ < kInlineDepth ? dict_with<kInlineMembers>(o) : dict_with<0>(o); }

    template <std::size_t N>
    [[gnu::noinline]] bool dict_with(PyObject* o) {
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
    [[gnu::noinline]] bool mapping(PyObject* o) {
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

    bool pairs(PyObject* container, PyObject* items) {
        return depth_ < kInlineDepth ? pairs_with<kInlineMembers>(container, items)
                                     : pairs_with<0>(container, items);
    }

    // Members from a sequence of (key, value) pairs: items() of a mapping.
    template <std::size_t N>
    [[gnu::noinline]] bool pairs_with(PyObject* container, PyObject* items) {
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

    // Writes the members in key order, the last of equal keys winning, as
    // the library's reader would keep them. A member overwritten by an
    // equal key is still written, and then cut, so that it is refused, or
    // its default= called, as when it stands alone (json.dumps writes both).
    [[gnu::noinline]] bool object(Member* const first, const std::size_t n) {
        Member* const last = first + n;
        // Objects with the same keys in the same order (the records of a
        // batch) are written in the order found for the first of them.
        // Objects inside may reuse the cache while this one is written: it
        // is read, and filled, only through copies. Only objects without
        // equal keys are kept.
        OrderCache* cache = n >= 2 && n <= OrderCache::kSize ? &caches_[n % kCaches] : nullptr;
        uint8_t order[OrderCache::kSize];
        if (cache != nullptr && cache->holds(first, n)) {
            const std::size_t count = cache->count;
            std::memcpy(order, cache->order, count);
            if (!open_object()) return false;
            for (std::size_t j = 0; j < count; ++j) {
                if (!member(first[order[j]], j != 0)) return false;
            }
            return close_object();
        }
        for (Member* m = first; m < last; ++m)
            set_prefix(*m);
        bool sorted = true;
        for (Member* m = first; m + 1 < last && sorted; ++m)
            sorted = compare_members(*m, *(m + 1)) < 0;
        if (sorted) {
            if (!open_object()) return false;
            for (Member* m = first; m < last; ++m) {
                if (!member(*m, m != first)) return false;
            }
            return close_object();
        }
        PyObject* keys[OrderCache::kSize];
        if (cache != nullptr) {
            for (std::size_t i = 0; i < n; ++i)
                keys[i] = first[i].key;
        }
        if (n <= 16) {
            for (Member* m = first + 1; m < last; ++m) {
                Member x = *m;
                Member* j = m;
                for (; j > first && member_less(x, *(j - 1)); --j)
                    *j = *(j - 1);
                *j = x;
            }
        } else {
            std::sort(first, last, member_less);
        }
        if (!open_object()) return false;
        std::size_t written = 0;
        for (Member* m = first; m < last; ++m) {
            if (m + 1 < last && compare_members(*m, *(m + 1)) == 0) {
                const std::size_t mark = out_.size();
                if (!member(*m, false)) return false;
                out_.cut(mark);
                continue;
            }
            if (cache != nullptr) order[written] = static_cast<uint8_t>(m->index);
            if (!member(*m, written != 0)) return false;
            ++written;
        }
        if (cache != nullptr && written == n) cache->keep(keys, n, order, written);
        return close_object();
    }

    bool open_object() {
        if (!out_.reserve(1)) return false;
        out_.put('{');
        return true;
    }

    bool close_object() {
        if (!out_.reserve(1)) return false;
        out_.put('}');
        leave();
        return true;
    }

    bool member(const Member& m, bool comma) {
        if (comma) {
            if (!out_.reserve(1)) return false;
            out_.put(',');
        }
        frames_[depth_ - 1].key = m.key;
        if (!string(m.key, true) || !out_.reserve(1)) return false;
        out_.put(':');
        return value(m.value);
    }

    // A value that needs converting first: the result is written in its
    // place, at the same place in the document.
    bool converted(PyObject* o, PyObject* result) {
        if (result == nullptr) return false;
        if (result == o) {
            Py_DECREF(result);
            return refuse("circular reference at %U: converting the value gave the value itself");
        }
        if (conversions_ == kMaxConversions) {
            Py_DECREF(result);
            return refuse("conversions without end at %U: each converted value needed converting again");
        }
        ++conversions_;
        const bool ok = value(result);
        --conversions_;
        Py_DECREF(result);
        return ok;
    }

    [[gnu::noinline]] bool other(PyObject* o) {
        // Subclasses of the JSON kinds, as json.dumps treats them.
        if (PyUnicode_Check(o)) return string(o, false);
        if (PyLong_Check(o)) return integer(o);
        if (PyFloat_Check(o)) return real(float_value(o));
        if (PyList_Check(o) || PyTuple_Check(o)) return iterated(o);
        if (PyDict_Check(o)) return mapping(o);
        if (!lazy_ready()) return false;
        int is = PyObject_IsInstance(o, g_lazy.enum_type);
        if (is < 0) return false;
        if (is) return converted(o, PyObject_GetAttrString(o, "value"));
        is = PyObject_IsInstance(o, g_lazy.datetime_types);
        if (is < 0) return false;
        if (is) return converted(o, PyObject_CallMethod(o, "isoformat", nullptr));
        is = PyObject_IsInstance(o, g_lazy.uuid_type);
        if (is < 0) return false;
        if (is) return converted(o, PyObject_Str(o));
        if (!PyType_Check(o) &&
            PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__"))
            return dataclass(o);
        is = PyObject_IsInstance(o, g_lazy.mapping_type);
        if (is < 0) return false;
        if (is) return mapping(o);
        if (default_ != nullptr && default_ != Py_None) {
            return converted(o, call_one(default_, o));
        }
        return type_error(o, "Object of type %U is not JSON serializable at %U");
    }

    // A dataclass instance: its fields, by name, as an object (one level:
    // the field values are written by their own types).
    [[gnu::noinline]] bool dataclass(PyObject* o) {
        PyObject* fields = call_one(g_lazy.dataclass_fields, o);
        if (fields == nullptr) return false;
        PyObject* items = PyList_New(0);
        bool ok = items != nullptr;
        const Py_ssize_t n = ok ? tuple_size(fields) : 0;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            PyObject* name = PyObject_GetAttrString(tuple_item(fields, i), "name");
            PyObject* v = name != nullptr ? PyObject_GetAttr(o, name) : nullptr;
            PyObject* pair = v != nullptr ? PyTuple_Pack(2, name, v) : nullptr;
            ok = pair != nullptr && PyList_Append(items, pair) == 0;
            Py_XDECREF(pair);
            Py_XDECREF(v);
            Py_XDECREF(name);
        }
        Py_DECREF(fields);
        if (ok) ok = pairs(o, items);
        Py_XDECREF(items);
        return ok;
    }

    // The place of the value being written: $, then .name or ['key'] for
    // object members and [i] for array items.
    PyObject* place() {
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
    bool raise(PyObject* type, const char* format, Args... args) {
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
    bool refuse(const char* format, Args... args) {
        return raise(g_invalid_event != nullptr ? g_invalid_event : PyExc_ValueError, format, args...);
    }

    // TypeError naming the value's type (the format's first %U).
    bool type_error(PyObject* o, const char* format) {
        PyObject* name = type_name(o);
        if (name == nullptr) return false;
        raise(PyExc_TypeError, format, name);
        Py_DECREF(name);
        return false;
    }

    static bool is_ascii_identifier(PyObject* key) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(key, &n);
        if (s == nullptr) {
            PyErr_Clear();
            return false;
        }
        return n == PyUnicode_GetLength(key) && PyUnicode_IsIdentifier(key) == 1;
    }

    Buffer& out_;
    PyObject* default_;
    int depth_ = 0;
    int counted_ = 0;  // levels counted against Python's recursion limit
    int conversions_ = 0;
    Frame frames_[kMaxDepth];
    static constexpr std::size_t kCaches = 4;
    OrderCache caches_[kCaches];
};

// ---- the module -----------------------------------------------------------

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
