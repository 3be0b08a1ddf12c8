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

namespace sorvel::json::key_order {

// Unsigned byte order; a proper prefix sorts first.
inline bool key_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

// The first eight bytes of a key as a big-endian number, zero-padded: keys
// with different prefixes compare as their prefixes do.
inline uint64_t key_prefix(std::string_view key) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
    uint64_t v = 0;
    for (unsigned char b : bytes)
        v = (v << 8) | b;
    return v;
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
        const std::string_view ka = key_of(a.index);
        const std::string_view kb = key_of(b.index);
        if (ka != kb) return key_less(ka, kb);
        return a.index < b.index;
    }
};

// Sorts entries that are in input order with EntryLess.
// Many entries take a stable radix sort on the prefix (passes over bytes that
// are the same in every entry are skipped); then only the runs of equal
// prefix that may hold different keys are sorted in full.
template <class KeyOf>
void sort_key_entries(std::vector<KeyEntry>& order, std::vector<KeyEntry>& spare, KeyOf key_of) {
    const EntryLess<KeyOf&> less{key_of};
    const std::size_t n = order.size();
    // Below this size the radix passes' fixed cost does not pay.
    if (n <= 1024) {
        std::sort(order.begin(), order.end(), less);
        return;
    }
    std::size_t counts[8][256] = {};
    for (const KeyEntry& e : order) {
        for (int b = 0; b < 8; ++b)
            ++counts[b][(e.prefix >> (8 * b)) & 0xFF];
    }
    spare.resize(n);
    for (int b = 0; b < 8; ++b) {
        std::size_t* count = counts[b];
        if (count[(order[0].prefix >> (8 * b)) & 0xFF] == n) continue;
        std::size_t start = 0;
        for (int v = 0; v < 256; ++v) {
            const std::size_t c = count[v];
            count[v] = start;
            start += c;
        }
        for (const KeyEntry& e : order)
            spare[count[(e.prefix >> (8 * b)) & 0xFF]++] = e;
        order.swap(spare);
    }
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
            if (needs_sort) {
                std::sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                          order.begin() + static_cast<std::ptrdiff_t>(j), less);
            }
        }
        i = j;
    }
}

}  // namespace sorvel::json::key_order
