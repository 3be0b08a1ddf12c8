// The output buffer of one encoding.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capi.h"

namespace sorvel_encoder {

// One heap block kept between calls: a call takes it and gives it back
// (both under the GIL); a call that finds it taken (another thread's while
// this one waits on the library, or an event recorded from inside a
// conversion) makes its own. Nothing of the text lives on the C stack, which
// a host's small thread stacks and re-entering conversions need.
inline char* g_spare = nullptr;
inline std::size_t g_spare_size = 0;

class Buffer {
public:
    static constexpr std::size_t kFirst = 8192;
    // Larger blocks are freed rather than kept.
    static constexpr std::size_t kKeep = 1 << 20;

    // A buffer of its own (not `shared`) neither takes nor keeps the spare.
    explicit Buffer(bool shared = true) : shared_(shared) {
        if (shared && g_spare != nullptr) {
            begin_ = cur_ = g_spare;
            cap_ = g_spare + g_spare_size;
            g_spare = nullptr;
        }
    }
    ~Buffer() {
        const std::size_t size = static_cast<std::size_t>(cap_ - begin_);
        if (shared_ && g_spare == nullptr && size <= kKeep) {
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

    bool shared_;
    char* begin_ = nullptr;
    char* cur_ = nullptr;
    char* cap_ = nullptr;
};

}  // namespace sorvel_encoder
