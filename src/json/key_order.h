// Object key order shared by the value model and the transcoder: unsigned
// byte order, and a sort of members by key that stays near linear for large
// objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "../text/byte_scan.h"

namespace sorvel::json::key_order {

// The one key order: unsigned byte order, a proper prefix first. Negative,
// zero or positive as a sorts before, with or after b, given that their
// first `known` bytes are equal (0 when nothing is known). Every comparison
// below is this one, some skipping the eight bytes a prefix settled.
inline int compare_keys(std::string_view a, std::string_view b, std::size_t known = 0) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n > known) {
        const int c = std::memcmp(a.data() + known, b.data() + known, n - known);
        if (c != 0) return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline bool key_less(std::string_view a, std::string_view b) { return compare_keys(a, b) < 0; }

// The first eight bytes of a key as a big-endian number, zero-padded: keys
// with different prefixes compare as their prefixes do.
inline uint64_t key_prefix(std::string_view key) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
    return text::load_first_high(bytes);
}

// The prefix of a key followed in memory by at least 8 - size readable
// bytes (it lies inside a larger text): one load instead of a copy.
inline uint64_t key_prefix_in_text(const char* key, std::size_t size) {
    const uint64_t word = text::load_first_high(key);
    return size >= 8 ? word : word & ~(~uint64_t{0} >> (8 * size));
}

// Unsigned byte order of two keys whose prefixes are equal: they agree in
// their first min(size, 8) bytes.
inline int compare_same_prefix(std::string_view a, std::string_view b) { return compare_keys(a, b, 8); }

// Unsigned byte order of two keys with their prefixes.
inline int compare(uint64_t prefix_a, std::string_view a, uint64_t prefix_b, std::string_view b) {
    if (prefix_a != prefix_b) return prefix_a < prefix_b ? -1 : 1;
    return compare_same_prefix(a, b);
}

// A member's place in a sort: its key's first eight bytes and its position
// among the object's members.
struct KeyEntry {
    uint64_t prefix;
    std::size_t index;
};

// Orders entries by key, then by position, so the last of equal keys comes
// last. `key_of(index)` gives a member's key.
template <class KeyOf>
struct EntryLess {
    KeyOf key_of;
    bool operator()(const KeyEntry& a, const KeyEntry& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = compare_same_prefix(key_of(a.index), key_of(b.index));
        return c != 0 ? c < 0 : a.index < b.index;
    }
};

// Whether two entries are of the same key.
template <class KeyOf>
[[gnu::always_inline]] inline bool same_key(const KeyEntry& a, const KeyEntry& b, KeyOf& key_of) {
    return a.prefix == b.prefix && key_of(a.index) == key_of(b.index);
}

// Below this many entries insertion sort beats the general sort.
inline constexpr std::size_t INSERTION_SORT_MAX = 16;
// Below this many the radix passes' fixed cost does not pay.
inline constexpr std::size_t RADIX_SORT_MIN = 1025;

// Insertion sort for at most INSERTION_SORT_MAX entries, inline in the
// caller: most objects are this small. Entry i, {prefix_of(i), i}, is made
// as it is inserted. Stable: an entry moves only past entries of greater
// keys.
template <class PrefixOf, class KeyOf>
[[gnu::always_inline]] inline void insertion_sort_entries(KeyEntry* order, std::size_t n, PrefixOf& prefix_of,
                                                          KeyOf& key_of) {
    for (std::size_t i = 0; i < n; ++i) {
        const KeyEntry v{prefix_of(i), i};
        std::size_t j = i;
        while (j > 0 && (v.prefix < order[j - 1].prefix ||
                         (v.prefix == order[j - 1].prefix &&
                          compare_same_prefix(key_of(v.index), key_of(order[j - 1].index)) < 0))) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = v;
    }
}

template <class Spare, class KeyOf>
void sort_large_entries(KeyEntry* order, std::size_t n, Spare& spare, KeyOf& key_of);

// Fills `order` with the entries of n members (prefix_of(i) is member i's
// key prefix, key_of(i) its key) sorted with EntryLess: every object's members are ordered by this one sort,
// and of equal keys the last comes last, so "last one wins" is the entry before a different key. Many entries
// (sort_large_entries) take a stable radix sort on the prefix (passes over bytes that are the same in every
// entry are skipped); then only the runs of equal prefix that may hold different keys are sorted in full.
// `spare` is their scratch: a std::vector<KeyEntry>, or anything with resize(n) and data() alike.
template <class Spare, class PrefixOf, class KeyOf>
inline void sort_entries(KeyEntry* order, std::size_t n, Spare& spare, PrefixOf prefix_of, KeyOf key_of) {
    if (n <= INSERTION_SORT_MAX) {
        insertion_sort_entries(order, n, prefix_of, key_of);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        order[i] = KeyEntry{prefix_of(i), i};
    sort_large_entries(order, n, spare, key_of);
}

// The order of the last small object sorted whose prefixes were all
// different: that order follows from the prefixes alone, so an object with
// the same prefixes in the same input order (records of one shape, one after
// the other) takes it without sorting.
struct SmallOrderMemo {
    std::size_t n = 0;  // 0: nothing kept
    uint64_t prefixes[INSERTION_SORT_MAX];
    KeyEntry order[INSERTION_SORT_MAX];

    // Fills `order` when the n prefixes match the kept ones.
    template <class PrefixOf>
    bool recall(KeyEntry* out, std::size_t count, PrefixOf& prefix_of) const {
        if (count != n) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (prefixes[i] != prefix_of(i)) return false;
        }
        std::copy(order, order + count, out);
        return true;
    }

    // Keeps a sorted order of `count` entries when its prefixes all differ;
    // returns whether it did.
    bool keep(const KeyEntry* sorted, std::size_t count) {
        n = 0;
        if (count > INSERTION_SORT_MAX) return false;
        for (std::size_t k = 1; k < count; ++k) {
            if (sorted[k - 1].prefix == sorted[k].prefix) return false;
        }
        for (std::size_t k = 0; k < count; ++k) {
            prefixes[sorted[k].index] = sorted[k].prefix;
            order[k] = sorted[k];
        }
        n = count;
        return true;
    }
};

// The general sort, and the radix sort for many entries.
template <class Spare, class KeyOf>
[[gnu::noinline]] void sort_large_entries(KeyEntry* order, std::size_t n, Spare& spare, KeyOf& key_of) {
    const EntryLess<KeyOf&> less{key_of};
    if (n < RADIX_SORT_MIN) {
        std::sort(order, order + n, less);
        return;
    }
    std::size_t counts[8][256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        for (int b = 0; b < 8; ++b)
            ++counts[b][(order[i].prefix >> (8 * b)) & 0xFF];
    }
    spare.resize(n);
    KeyEntry* from = order;
    KeyEntry* to = spare.data();
    for (int b = 0; b < 8; ++b) {
        std::size_t* count = counts[b];
        if (count[(from[0].prefix >> (8 * b)) & 0xFF] == n) continue;
        std::size_t start = 0;
        for (int v = 0; v < 256; ++v) {
            const std::size_t c = count[v];
            count[v] = start;
            start += c;
        }
        for (std::size_t i = 0; i < n; ++i)
            to[count[(from[i].prefix >> (8 * b)) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != order) std::copy(from, from + n, order);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && order[j].prefix == order[i].prefix)
            ++j;
        if (j - i > 1) {
            // Keys of at most eight bytes, all of one length, are equal here
            // and already in input order.
            const std::size_t size = key_of(order[i].index).size();
            bool needs_sort = size > 8;
            for (std::size_t k = i + 1; k < j && !needs_sort; ++k) {
                needs_sort = key_of(order[k].index).size() != size;
            }
            if (needs_sort) std::sort(order + i, order + j, less);
        }
        i = j;
    }
}

}  // namespace sorvel::json::key_order
