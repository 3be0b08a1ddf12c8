// An object's members as gathered, and the writing orders kept for objects
// with the same keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "capi.h"
#include "json/key_order.h"
#include "text/nesting.h"

namespace sorvel_encoder {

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

// A member as gathered: its key (a str) and value, both owned, and the key's
// UTF-8 bytes for ordering (the str's own, or the encoder's scratch copy).
struct Member {
    PyObject* key;
    PyObject* value;
    const char* text;
    std::size_t size;
};

// The members kept on the stack for an object near the root; deeper ones
// keep theirs on the heap, so that each level of a deep value costs the C
// stack only a few small frames.
constexpr std::size_t kInlineMembers = 16;
constexpr int kInlineDepth = 6;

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
        at_[n_] = Member{key, value, nullptr, 0};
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

// The writing order of an object's members, kept for the next object with
// the same key objects in the same order: the records of a batch, or the
// same event recorded again. It holds references to its keys, so no other
// string can take one's address while it is kept (a str never changes).
struct OrderCache {
    static constexpr std::size_t kSize = kInlineMembers;
    std::size_t n = 0;  // keys kept; 0 when empty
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
    void keep(const Member* members, std::size_t size, const uint8_t* new_order) {
        // The cache is whole before the old keys are let go: a str subclass's
        // __del__ may record an event that reads or fills it meanwhile.
        PyObject* old[kSize];
        const std::size_t old_n = n;
        std::memcpy(old, keys, old_n * sizeof(PyObject*));
        for (std::size_t i = 0; i < size; ++i) {
            Py_INCREF(members[i].key);
            keys[i] = members[i].key;
        }
        std::memcpy(order, new_order, size);
        n = size;
        for (std::size_t i = 0; i < old_n; ++i)
            Py_DECREF(old[i]);
    }
};

// Kept between calls, under the GIL; a call reads one only through a copy,
// so an event recorded from inside a conversion may replace it meanwhile.
inline constexpr std::size_t kOrderCaches = 64;
inline OrderCache g_orders[kOrderCaches];

inline OrderCache& order_cache_for(const Member* first, std::size_t n) {
    const auto a = reinterpret_cast<uintptr_t>(first[0].key);
    return g_orders[((a >> 4) ^ (a >> 10) ^ (n << 3)) % kOrderCaches];
}

// The written text of recently written keys, `"key":`, by the str's
// identity: most events reuse the same key objects (literals, interned
// names, the keys json.loads shares across records). A slot holds a
// reference to its str, so no other string can take its address while kept.
struct KeyText {
    static constexpr std::size_t kRoom = 40;
    PyObject* key = nullptr;
    std::size_t size = 0;
    char text[kRoom];
};

inline constexpr std::size_t kKeyTexts = 512;
inline KeyText g_key_texts[kKeyTexts];

inline KeyText& key_text_slot(PyObject* key) {
    const auto a = reinterpret_cast<uintptr_t>(key);
    return g_key_texts[((a >> 4) ^ (a >> 13)) % kKeyTexts];
}

}  // namespace sorvel_encoder
