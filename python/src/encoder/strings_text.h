// str contents as escaped UTF-8: the writer's escapes, scanners and UTF-8
// encoding from the library's headers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/byte_scan.h"
#include "text/escapes.h"
#include "text/utf8.h"

namespace sorvel_encoder {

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

// One character of Latin-1 or UTF-8 text (`Latin1`: a byte above 0x7F is a
// character of its own, else part of one, copied as it is).
template <bool Latin1>
inline char* put_byte(char* o, unsigned c) {
    if (c >= 0x80) {
        if constexpr (Latin1) return encode_utf8(o, c);
        *o = static_cast<char>(c);
        return o + 1;
    }
    if (ESCAPE_LETTER[c] != 0) return put_escape(o, c);
    *o = static_cast<char>(c);
    return o + 1;
}

// Latin-1 (Latin1) or UTF-8 text; room for 6 bytes per character is
// reserved. Eight bytes that need nothing are copied as one word; a word
// that holds a byte needing more is written byte by byte, whole, so that
// text with many such bytes is not checked word by word at every one.
template <bool Latin1>
inline char* put_bytes(char* o, const unsigned char* s, std::size_t n) {
    if (copy_clean<!Latin1>(o, s, n)) return o + n;
    const unsigned char* const end = s + n;
    while (end - s >= 8) {
        uint64_t w;
        std::memcpy(&w, s, 8);
        if (!word_stops<!Latin1>(w)) {
            std::memcpy(o, &w, 8);
            s += 8;
            o += 8;
            continue;
        }
        for (const unsigned char* const stop = s + 8; s < stop; ++s)
            o = put_byte<Latin1>(o, *s);
    }
    for (; s < end; ++s)
        o = put_byte<Latin1>(o, *s);
    return o;
}

// The bytes [s, s + n), 0 < n < 8, with 'a's (which need nothing) after
// them up to eight, read in pieces that stay inside the n bytes.
inline uint64_t load_short(const unsigned char* s, std::size_t n) {
    unsigned char b[8];
    std::memset(b, 'a', 8);
    if (n >= 4) {
        std::memcpy(b, s, 4);
        std::memcpy(b + n - 4, s + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(b, s, 2);
        std::memcpy(b + n - 2, s + n - 2, 2);
    } else {
        b[0] = s[0];
    }
    uint64_t w;
    std::memcpy(&w, b, 8);
    return w;
}

// Latin-1 text, as UTF-8: a word of bytes at a time, up to its first byte
// that needs more than a copy (above 0x7F, or escaped), which is written
// on its own; the word is read again after it. Accented letters tend to be
// one or two in a word, so their neighbours are still copied by the word.
// Room for 6 bytes a character and 8 more is needed.
inline char* put_latin1(char* o, const unsigned char* s, std::size_t n) {
    const unsigned char* const end = s + n;
    while (s < end) {
        const std::size_t left = static_cast<std::size_t>(end - s);
        uint64_t w;
        if (left >= 8)
            std::memcpy(&w, s, 8);
        else
            w = load_short(s, left);
        const uint64_t first_low = std::endian::native == std::endian::little ? w : __builtin_bswap64(w);
        const uint64_t flags = sorvel::text::string_stops(first_low) | (first_low & sorvel::text::HIGHS);
        std::memcpy(o, &w, 8);
        if (flags == 0) {
            const std::size_t k = left < 8 ? left : 8;
            s += k;
            o += k;
            continue;
        }
        // The lowest flag is exact: a false one only ever lies above a
        // true one.
        const std::size_t k = static_cast<std::size_t>(std::countr_zero(flags)) / 8;
        s += k;
        o += k;
        o = put_byte<true>(o, *s++);
    }
    return o;
}

inline char* put_utf8(char* o, const unsigned char* s, std::size_t n) { return put_bytes<false>(o, s, n); }
// ASCII text: UTF-8 as it stands, so escapes are all it may need.
inline char* put_ascii(char* o, const unsigned char* s, std::size_t n) {
    if (copy_clean(o, s, n)) return o + n;
    return put_bytes<false>(o, s, n);
}

// One UCS-2 or UCS-4 character; null at a surrogate.
inline char* put_wide_char(char* o, uint32_t c) {
    if (c < 0x80) return put_byte<true>(o, c);
    if (c >= 0xD800 && c <= 0xDFFF) return nullptr;
    return encode_utf8(o, c);
}

// One UCS-2 unit below 0x800 that needs no escape, as one byte or two,
// without a branch on which (room for 2 bytes).
inline char* put_narrow_unit(char* o, uint32_t c) {
    const bool two = c >= 0x80;
    o[0] = static_cast<char>(two ? 0xC0 | (c >> 6) : c);
    o[1] = static_cast<char>(0x80 | (c & 0x3F));
    return o + 1 + (two ? 1 : 0);
}

// Flags (bit 15 of each 16-bit lane) the lanes of `w` that hold a quote, a
// backslash or a unit below 0x20, when every lane is below 0x8000. Nonzero
// exactly when one does: a borrow starts only at a lane that matches.
inline uint64_t unit_stops(uint64_t w) {
    constexpr uint64_t ones = 0x0001000100010001ULL;
    constexpr uint64_t tops = 0x8000800080008000ULL;
    const uint64_t quote = w ^ (ones * '"');
    const uint64_t backslash = w ^ (ones * '\\');
    return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w)) & tops;
}

// UCS-2 or UCS-4 text; returns null at a surrogate, whose index goes to *bad.
// UCS-2 goes four units at a time where it can: four ASCII units that need
// no escape are narrowed and copied as one piece, four below 0x800 (Latin,
// Greek, Cyrillic, ... and ASCII) that need none are written without
// branching; any other four are written one by one.
template <class Unit>
inline char* put_wide(char* o, const Unit* s, std::size_t n, std::size_t* bad) {
    std::size_t i = 0;
    if constexpr (sizeof(Unit) == 2 && std::endian::native == std::endian::little) {
        constexpr uint64_t kNonAscii = 0xFF80FF80FF80FF80ULL;
        constexpr uint64_t kThreeBytes = 0xF800F800F800F800ULL;
        while (n - i >= 4) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & kThreeBytes) == 0 && unit_stops(w) == 0) {
                if ((w & kNonAscii) == 0) {
                    const uint64_t x = (w | (w >> 8)) & 0x0000FFFF0000FFFFULL;
                    const uint32_t four = static_cast<uint32_t>(x | (x >> 16));
                    std::memcpy(o, &four, 4);
                    o += 4;
                } else {
                    for (int j = 0; j < 4; ++j)
                        o = put_narrow_unit(o, s[i + j]);
                }
                i += 4;
                continue;
            }
            for (const std::size_t stop = i + 4; i < stop; ++i) {
                o = put_wide_char(o, s[i]);
                if (o == nullptr) {
                    *bad = i;
                    return nullptr;
                }
            }
        }
    }
    for (; i < n; ++i) {
        o = put_wide_char(o, s[i]);
        if (o == nullptr) {
            *bad = i;
            return nullptr;
        }
    }
    return o;
}

}  // namespace sorvel_encoder
