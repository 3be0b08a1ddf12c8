// Compact JSON text straight from input bytes, without building values: the
// event path's reader and writer in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../expected.h"
#include "../text/double_text.h"
#include "key_order.h"
#include "text_buffer.h"
#include "value.h"

namespace sorvel::json {

// Room the one pass needs in its output past the length of its input: a
// caller that reserves it first never sees the buffer grow.
inline constexpr std::size_t TRANSCODE_MARGIN = 2 * text::DOUBLE_TEXT_MAX + 16;

// Working space of the one pass. The caller keeps one per thread, so that
// steady state allocates nothing.
struct TranscodeScratch {
    // A member of an object still open: its key's first eight bytes
    // (big-endian, zero-padded), its decoded key, and where its text starts
    // in the output.
    struct Member {
        uint64_t prefix;
        const char* key;
        std::size_t key_size;
        std::size_t start;
    };
    // A stack: an object pops what it pushed. Grown by hand, so that a push
    // is a compare and a store.
    std::unique_ptr<Member[]> members;
    std::size_t members_capacity = 0;
    std::string arena;  // decoded keys that held escapes
    std::vector<key_order::KeyEntry> order;
    std::vector<key_order::KeyEntry> spare;
    // A few small objects' orders, so records of a few shapes interleaved
    // (an event's nested objects, from one event to the next) keep theirs.
    key_order::SmallOrderMemo memos[4];
    TextBuffer reordered;
    TextBuffer padded;  // the input followed by zero bytes, for the writer's-form pass
    std::size_t input_size = 0;

    // A rare huge event must not pin its working space to the thread.
    void release_if_large();
    // Doubles the member stack; returns the new top.
    Member* grow_members(Member* top);
};

// Puts the n members of an object, whose text in `base` runs from
// ms[0].start to `close` (see member_order.h), in key order in place,
// keeping the last of each duplicate key; returns the new end, never past
// `close`. `base` has TRANSCODE_MARGIN bytes of
// room past `close`.
std::size_t reorder_members(TranscodeScratch& s, char* base, const TranscodeScratch::Member* ms,
                            std::size_t n, std::size_t close);

// Reads one document from arbitrary bytes by exactly the rules of
// parse_json_bytes and appends the text append_json would write for the
// value read. On failure `out` keeps its size and the error is the one
// parse_json_bytes gives.
//
// Inline, since every event asks: text already in the writer's form is
// checked and copied, and only the rest pays for the call to the one pass
// and the reader behind it.
bool copy_writer_form(TextBuffer& out, TranscodeScratch& scratch, const char* data,
                      std::size_t length);  // writer_form.h
Expected<void, JsonError> transcode_or_read(TextBuffer& out, TranscodeScratch& scratch, const char* data,
                                            std::size_t length);
inline Expected<void, JsonError> append_compact_json(TextBuffer& out, TranscodeScratch& scratch,
                                                     const char* data, std::size_t length) {
    if (copy_writer_form(out, scratch, data, length)) [[likely]]
        return {};
    return transcode_or_read(out, scratch, data, length);
}

// The one pass alone, without falling back to the reader: true with the
// text appended, or false with `out`'s size unchanged. It must refuse
// exactly what parse_json_bytes refuses: the grammar both follow, and how
// they are held to it, is written once in reader_grammar.h.
bool transcode_json(TextBuffer& out, TranscodeScratch& scratch, const char* data, std::size_t length);

}  // namespace sorvel::json
