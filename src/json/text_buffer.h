// A growable byte buffer that writers fill through a raw pointer: room is
// made once before a run of writes, and growing never zero-fills.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace sorvel::json {

class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_.get(), size_}; }

    void clear() { size_ = 0; }
    // Only within the capacity: bytes written through reserve_more().
    void set_size(std::size_t n) { size_ = n; }

    // Room for `n` more bytes past size(); returns where they start.
    char* reserve_more(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return data_.get() + size_;
    }

    void append(std::string_view s) {
        char* o = reserve_more(s.size());
        if (!s.empty()) std::memcpy(o, s.data(), s.size());
        size_ += s.size();
    }

    // Gives the memory back when a rare large text left more than `keep`.
    void release_if_larger(std::size_t keep) {
        if (capacity_ > keep) {
            data_.reset();
            capacity_ = 0;
            size_ = 0;
        }
    }

private:
    // Exactly what is asked for when that is more than doubling gives: a
    // large event's line is sized from the event once.
    void grow(std::size_t n) {
        std::size_t want = size_ + n;
        if (want < 2 * capacity_) want = 2 * capacity_;
        std::unique_ptr<char[]> bigger(new char[want]);
        if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = want;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace sorvel::json
