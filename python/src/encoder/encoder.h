// The encoder of one value: its state (the output, the frames open on the way
// from the root, the conversions in a row) and the writer of each kind. The
// writers are defined by concern in the headers beside this one and compiled
// as one unit (module.cpp), so that the hot ones inline into the dispatch.
#pragma once

#include <cstddef>

#include "buffer.h"
#include "capi.h"
#include "members.h"

namespace sorvel_encoder {

class Encoder {
public:
    Encoder(Buffer& out, PyObject* default_fn) : out_(out), default_(default_fn) {}
    ~Encoder() {
        // Levels still open when a value was refused.
        for (; counted_ > 0; --counted_)
            Py_LeaveRecursiveCall();
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // dispatch.h
    bool value(PyObject* o);

private:
    bool literal(const char* s, std::size_t n);

    // strings.h
    bool string(PyObject* o, bool is_key);

    // numbers.h
    bool integer(PyObject* o);
    [[gnu::noinline]] bool big_integer(PyObject* o);
    bool out_of_range();
    bool ascii_of(PyObject* text);
    bool real(double x);

    // sequences.h
    [[gnu::noinline]] bool list(PyObject* container, PyObject* o);
    [[gnu::noinline]] bool tuple(PyObject* o);
    [[gnu::noinline]] bool iterated(PyObject* o);

    // mappings.h
    PyObject* key_of(PyObject* k);
    bool dict(PyObject* o);
    template <std::size_t N>
    [[gnu::noinline]] bool dict_with(PyObject* o);
    [[gnu::noinline]] bool mapping(PyObject* o);
    bool pairs(PyObject* container, PyObject* items);
    template <std::size_t N>
    [[gnu::noinline]] bool pairs_with(PyObject* container, PyObject* items);
    [[gnu::noinline]] bool object(Member* first, std::size_t n);
    bool open_object();
    bool close_object();
    [[gnu::noinline]] bool key_texts(Member* first, std::size_t n);
    bool member(const Member& m, bool comma);
    [[gnu::noinline]] bool new_key(PyObject* key, KeyText& slot);

    // others.h
    bool converted(PyObject* o, PyObject* result);
    [[gnu::noinline]] bool other(PyObject* o);
    [[gnu::noinline]] bool dataclass(PyObject* o);

    // places.h
    bool enter(PyObject* container, bool is_object);
    void leave();
    PyObject* place();
    template <class... Args>
    bool raise(PyObject* type, const char* format, Args... args);
    template <class... Args>
    bool refuse(const char* format, Args... args);
    bool type_error(PyObject* o, const char* format);
    static bool is_ascii_identifier(PyObject* key);
    bool lone_surrogate(bool is_key, Py_UCS4 c, Py_ssize_t i);

    Buffer& out_;
    PyObject* default_;
    int depth_ = 0;
    int counted_ = 0;  // levels counted against Python's recursion limit
    int conversions_ = 0;
    Frame frames_[kMaxDepth];
    // Scratch for the UTF-8 of keys that have none at hand.
    Buffer keys_{false};
};

}  // namespace sorvel_encoder
