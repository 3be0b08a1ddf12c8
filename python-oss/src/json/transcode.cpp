// The transcoder: the shared reading rules feeding a sink that appends
// compact text as it reads. Objects are written as they come and reordered
// in place only when their keys did not arrive strictly ascending.
#include "transcode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "key_order.h"
#include "reader_grammar.h"
#include "writer.h"

namespace sorvel::json {
namespace {

using key_order::key_less;
using key_order::key_prefix;
using SortEntry = key_order::KeyEntry;

// One member of an object still open: where its text starts in the output
// (just after the comma before it), and its decoded key, either in the input
// (no escapes) or in the key arena.
struct MemberMark {
    std::size_t start;
    std::size_t key_offset;
    std::size_t key_size;  // top bit: the key lives in the arena
};
constexpr std::size_t kInArena = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

// Working space kept per thread so steady state allocates nothing. Objects
// nest, so marks and arena are stacks: an object pops what it pushed.
struct Scratch {
    std::string decoded;  // the escaped string being read
    std::string arena;    // decoded keys that held escapes
    std::string reordered;
    std::vector<MemberMark> marks;
    std::vector<SortEntry> order;
    std::vector<SortEntry> spare;
};

thread_local Scratch scratch;

// A rare huge event must not pin its working space to the thread for good.
constexpr std::size_t kKeptScratchBytes = 64 * 1024;

template <class T>
void release_if_large(T& buffer) {
    if (buffer.capacity() * sizeof(buffer[0]) > kKeptScratchBytes) T().swap(buffer);
}

class TextSink {
public:
    struct Slot {};
    struct Array {};
    struct Object {
        std::size_t first_mark;
        std::size_t arena_size;
        bool ascending;
    };

    TextSink(std::string& out, const char* input, Scratch& s) : out_(out), input_(input), s_(s) {}

    std::string& decode_buffer() { return s_.decoded; }

    void null_value(Slot) { out_.append("null", 4); }
    void bool_value(Slot, bool b) {
        if (b)
            out_.append("true", 4);
        else
            out_.append("false", 5);
    }
    void number_value(Slot, const JsonNumber& n) { append_json_number(out_, n); }
    // Without escapes the input bytes are already the written form: the
    // reader refused raw control bytes, and nothing else needs escaping.
    void string_value(Slot, std::string_view raw) { append_raw_string(raw); }
    void escaped_string_value(Slot, std::string& decoded) { append_json_string(out_, decoded); }

    Array array_open(Slot) {
        out_.push_back('[');
        return {};
    }
    Slot array_element(Array&, bool first) {
        if (!first) out_.push_back(',');
        return {};
    }
    void array_close(Slot, Array&) { out_.push_back(']'); }

    void empty_object(Slot) { out_.append("{}", 2); }
    Object object_open(Slot) {
        out_.push_back('{');
        return Object{s_.marks.size(), s_.arena.size(), true};
    }
    void object_key(Object& o, std::string_view raw, bool first) {
        if (!first) out_.push_back(',');
        add_mark(o, static_cast<std::size_t>(raw.data() - input_), raw.size());
        append_raw_string(raw);
        out_.push_back(':');
    }
    void escaped_object_key(Object& o, std::string& decoded, bool first) {
        if (!first) out_.push_back(',');
        const std::size_t offset = s_.arena.size();
        s_.arena.append(decoded);
        add_mark(o, offset, decoded.size() | kInArena);
        append_json_string(out_, decoded);
        out_.push_back(':');
    }
    Slot member_value(Object&) { return {}; }
    void object_close(Slot, Object& o) {
        // Members nested deeper were popped when their objects closed.
        if (!o.ascending) reorder(o);
        s_.marks.resize(o.first_mark);
        s_.arena.resize(o.arena_size);
        out_.push_back('}');
    }

private:
    void append_raw_string(std::string_view raw) {
        out_.push_back('"');
        out_.append(raw);
        out_.push_back('"');
    }

    std::string_view key(const MemberMark& m) const {
        const char* base = (m.key_size & kInArena) != 0 ? s_.arena.data() : input_;
        return std::string_view(base + m.key_offset, m.key_size & ~kInArena);
    }

    void add_mark(Object& o, std::size_t key_offset, std::size_t key_size) {
        s_.marks.push_back(MemberMark{out_.size(), key_offset, key_size});
        const std::size_t n = s_.marks.size();
        if (o.ascending && n - o.first_mark > 1 && !key_less(key(s_.marks[n - 2]), key(s_.marks[n - 1]))) {
            o.ascending = false;
        }
    }

    // Orders entries that are in input order by key, then by position, so
    // equal keys stay in input order. Many entries take a stable radix sort
    // on the prefix (passes over a byte that is the same everywhere are
    // skipped); only runs of equal prefix that may hold different keys are
    // then sorted in full.
    void sort_entries(const MemberMark* marks) {
        key_order::sort_key_entries(s_.order, s_.spare,
                                    [this, marks](std::size_t i) { return key(marks[i]); });
    }

    // Rewrites the object's member texts in key order, keeping the last of
    // each duplicate key: sort (prefix, position) entries, then copy each
    // kept member's text through a scratch buffer. O(n log n) at worst.
    void reorder(const Object& o) {
        const MemberMark* marks = s_.marks.data() + o.first_mark;
        const std::size_t n = s_.marks.size() - o.first_mark;
        std::vector<SortEntry>& order = s_.order;
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            order[i] = SortEntry{key_prefix(key(marks[i])), i};
        sort_entries(marks);

        const std::size_t begin = marks[0].start;
        const std::size_t end = out_.size();
        std::string& text = s_.reordered;
        text.clear();
        // Sized once: a large object must not pass through the buffer's
        // doubling on top of the output that holds it.
        text.reserve(end - begin);
        // Reading ahead lets the scattered reads of large objects overlap.
        constexpr std::size_t kAhead = 16;
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kAhead < n) {
                const MemberMark& ahead = marks[order[k + kAhead].index];
                __builtin_prefetch(&ahead);
            }
            if (k + 4 < n) __builtin_prefetch(out_.data() + marks[order[k + 4].index].start);
            if (k + 1 < n && order[k].prefix == order[k + 1].prefix &&
                key(marks[order[k].index]) == key(marks[order[k + 1].index])) {
                continue;  // a later member has the same key
            }
            const std::size_t i = order[k].index;
            const std::size_t from = marks[i].start;
            const std::size_t to = i + 1 < n ? marks[i + 1].start - 1 : end;  // before the comma
            if (!text.empty()) text.push_back(',');
            text.append(out_, from, to - from);
        }
        out_.resize(begin);
        out_.append(text);
    }

    std::string& out_;
    const char* input_;
    Scratch& s_;
};

}  // namespace

Expected<void, JsonError> append_compact_json(std::string& out, const char* data, std::size_t length) {
    Scratch& s = scratch;
    s.marks.clear();
    s.arena.clear();
    const std::size_t original = out.size();
    TextSink sink(out, data, s);
    grammar::Reader<true, TextSink> reader(data, length, sink);
    const bool ok = reader.parse_document(TextSink::Slot{});
    release_if_large(s.decoded);
    release_if_large(s.arena);
    release_if_large(s.reordered);
    release_if_large(s.marks);
    release_if_large(s.order);
    release_if_large(s.spare);
    if (ok) return {};
    out.resize(original);
    return unexpected(reader.error());
}

}  // namespace sorvel::json
