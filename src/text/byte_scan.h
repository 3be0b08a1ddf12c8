// The byte scanners every text pass shares: where a run of plain string
// bytes ends (reader, transcoder, writer), where a run of ASCII ends (UTF-8
// checking), and word loads in a stated byte order.
//
// Two variants with the same results: SSE2, 16 bytes at a time, and a
// portable one, 8 bytes at a time in a 64-bit word. The portable one is what
// a compiler without SSE2 gets, and what SORVEL_PORTABLE_SCAN forces (the
// `portable` preset builds and tests it). Neither loads a byte past the end
// of its input: hosts do not pad their buffers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(SORVEL_PORTABLE_SCAN)
#define SORVEL_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace sorvel::text {

using Byte = unsigned char;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "words are loaded in an explicit byte order, which needs a machine of one or the other");

// Eight bytes as a number whose lowest byte is the first: the bit tricks
// below find the first match with a count of trailing zeros.
inline uint64_t load_first_low(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Eight bytes as a number whose highest byte is the first: such numbers
// compare as the bytes do, unsigned.
inline uint64_t load_first_high(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;

// Flags (bit 7 of each byte, first byte lowest) the bytes of `w` that end a
// plain run: `"`, `\` or below 0x20. Exact in its lowest flag: borrows only
// run upwards from a byte that really matches.
inline uint64_t string_stops(uint64_t w) {
    const uint64_t quote = w ^ (ONES * '"');
    const uint64_t backslash = w ^ (ONES * '\\');
    return (((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | ((w - ONES * 0x20) & ~w)) & HIGHS;
}

// Nonzero exactly when `w` is.
inline unsigned fold(uint64_t w) { return static_cast<unsigned>(w | (w >> 32)); }

// Whether a byte ends a plain run of string bytes.
inline bool is_string_stop(Byte c) { return c == '"' || c == '\\' || c < 0x20; }

// The end of the plain run that starts at `p`: the first `"`, `\` or byte
// below 0x20, or `end`. When `Copy`, the run is also copied to `o`; the
// copy may store bytes past the run's end, though never more than
// end - p bytes from `o` in all. `high` becomes nonzero when a byte of the
// run is above 0x7F.
template <bool Copy>
inline const Byte* plain_run(const Byte* p, const Byte* end, char* o, unsigned& high) {
#if SORVEL_SCAN_SSE2
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if constexpr (Copy) _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        // Unsigned max(v, 0x1F) is 0x1F exactly for the control bytes.
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(stop));
        const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (hits == 0) {
            high |= highs;
            p += 16;
            if constexpr (Copy) o += 16;
            continue;
        }
        const int k = std::countr_zero(hits);
        high |= highs & ((1u << k) - 1);
        return p + k;
    }
#else
    while (end - p >= 8) {
        const uint64_t w = load_first_low(p);
        if constexpr (Copy) std::memcpy(o, p, 8);
        const uint64_t hits = string_stops(w);
        if (hits == 0) {
            high |= fold(w & HIGHS);
            p += 8;
            if constexpr (Copy) o += 8;
            continue;
        }
        const int k = std::countr_zero(hits) / 8;
        high |= fold(w & HIGHS & ((uint64_t{1} << (8 * k)) - 1));
        return p + k;
    }
#endif
    // The last bytes one by one: no load may pass the end.
    for (; p != end; ++p) {
        const Byte c = *p;
        if (is_string_stop(c)) break;
        high |= c & 0x80u;
        if constexpr (Copy) *o++ = static_cast<char>(c);
    }
    return p;
}

// The end of a plain run (see plain_run), without copying.
inline const Byte* find_string_stop(const Byte* p, const Byte* end, unsigned& high) {
    return plain_run<false>(p, end, nullptr, high);
}

// The first byte above 0x7F from `p`, or `end`.
inline const Byte* skip_ascii(const Byte* p, const Byte* end) {
#if SORVEL_SCAN_SSE2
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (highs != 0) return p + std::countr_zero(highs);
        p += 16;
    }
#endif
    while (end - p >= 8) {
        const uint64_t highs = load_first_low(p) & HIGHS;
        if (highs != 0) return p + std::countr_zero(highs) / 8;
        p += 8;
    }
    while (p != end && *p < 0x80)
        ++p;
    return p;
}

}  // namespace sorvel::text
