// str contents as escaped UTF-8: the writer's escapes, scanners and UTF-8
// encoding from the library's headers.
#pragma once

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

inline char* put_latin1(char* o, const unsigned char* s, std::size_t n) { return put_bytes<true>(o, s, n); }
inline char* put_utf8(char* o, const unsigned char* s, std::size_t n) { return put_bytes<false>(o, s, n); }

// UCS-2 or UCS-4 text; returns null at a surrogate, whose index goes to *bad.
template <class Unit>
inline char* put_wide(char* o, const Unit* s, std::size_t n, std::size_t* bad) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t c = s[i];
        if (c < 0x80) {
            o = put_byte<true>(o, c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            *bad = i;
            return nullptr;
        }
        o = encode_utf8(o, c);
    }
    return o;
}

}  // namespace sorvel_encoder
