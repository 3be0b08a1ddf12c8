// Object members in key order: the order both passes give objects whose
// keys arrive out of order. A member's text runs from its start to one byte
// (the comma) before the next member's start, the last one's to `close`.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "key_order.h"
#include "transcode.h"

namespace sorvel::json {

// A gathered member of at most this many bytes is copied whole: the copy
// reads and writes past the member by less than this.
inline constexpr std::size_t MEMBER_COPY_BYTES = 32;
static_assert(TRANSCODE_MARGIN >= MEMBER_COPY_BYTES);

// The order of the n members by key, the last of equal keys last: in
// `small` (room for key_order::INSERTION_SORT_MAX entries) when the object
// is small, else in the scratch. Small objects sort entries kept in `small`,
// so most comparisons touch neither the member table nor the keys.
// `distinct` is set when no two keys share their first eight bytes, so none
// repeats: an order the memo gives, or keeps, is such.
[[gnu::always_inline]] inline const key_order::KeyEntry* order_members(TranscodeScratch& s,
                                                                       const TranscodeScratch::Member* ms,
                                                                       std::size_t n,
                                                                       key_order::KeyEntry* small,
                                                                       bool& distinct) {
    key_order::KeyEntry* order = small;
    if (n > key_order::INSERTION_SORT_MAX) {
        s.order.resize(n);
        order = s.order.data();
    }
    const auto prefix_of = [ms](std::size_t i) { return ms[i].prefix; };
    const auto key_of = [ms](std::size_t i) { return std::string_view(ms[i].key, ms[i].key_size); };
    key_order::SmallOrderMemo& memo = s.memos[((ms[0].prefix >> 56) ^ n) % std::size(s.memos)];
    if (memo.recall(order, n, prefix_of)) {
        distinct = true;
        return order;
    }
    key_order::sort_entries(order, n, s.spare, prefix_of, key_of);
    distinct = memo.keep(order, n);
    return order;
}

// Writes the members at `w` in `order`, a comma between two, keeping the
// last of each duplicate key; returns the end. `text` is where the first
// member's text is, the others' at the distance their starts give. Reads
// and writes up to MEMBER_COPY_BYTES past a short member: both sides need
// that much room past `close`. `Plain`: a small object whose keys are
// distinct, which needs neither the read ahead nor the test for duplicates.
template <bool Plain>
[[gnu::always_inline]] inline char* gather_members(char* w, const char* text,
                                                   const TranscodeScratch::Member* ms, std::size_t n,
                                                   std::size_t close, const key_order::KeyEntry* order) {
    const auto key_of = [ms](std::size_t i) { return std::string_view(ms[i].key, ms[i].key_size); };
    const std::size_t begin = ms[0].start;
    // Reading ahead lets the scattered reads of a large object overlap; a
    // small one is still in the cache from the pass.
    constexpr std::size_t kAhead = 16;
    const bool ahead = !Plain && n > key_order::INSERTION_SORT_MAX;
    for (std::size_t k = 0; k < n; ++k) {
        if (ahead) {
            if (k + kAhead < n) __builtin_prefetch(&ms[order[k + kAhead].index]);
            if (k + 4 < n) {
                const TranscodeScratch::Member& soon = ms[order[k + 4].index];
                __builtin_prefetch(soon.key);
                __builtin_prefetch(text + (soon.start - begin));
            }
        }
        // A later duplicate wins: the stable sort puts it last.
        if (!Plain && k + 1 < n && key_order::same_key(order[k], order[k + 1], key_of)) continue;
        const std::size_t i = order[k].index;
        const std::size_t from = ms[i].start;
        const std::size_t to = i + 1 < n ? ms[i + 1].start - 1 : close;  // before the comma
        const std::size_t size = to - from;
        // Most members are short: one fixed-size copy instead of a call.
        if (size <= MEMBER_COPY_BYTES) {
            std::memcpy(w, text + (from - begin), MEMBER_COPY_BYTES);
        } else {
            std::memcpy(w, text + (from - begin), size);
        }
        w += size;
        *w++ = ',';  // the last one is dropped below: no test per member
    }
    return w - 1;
}

// The members in key order at `w` (see order_members and gather_members).
[[gnu::always_inline]] inline char* put_members_in_order(TranscodeScratch& s, char* w, const char* text,
                                                         const TranscodeScratch::Member* ms, std::size_t n,
                                                         std::size_t close) {
    key_order::KeyEntry small[key_order::INSERTION_SORT_MAX];
    bool distinct;
    const key_order::KeyEntry* const order = order_members(s, ms, n, small, distinct);
    if (distinct && n <= key_order::INSERTION_SORT_MAX)
        return gather_members<true>(w, text, ms, n, close, order);
    return gather_members<false>(w, text, ms, n, close, order);
}

}  // namespace sorvel::json
