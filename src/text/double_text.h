// The text of a double from its shortest digits: "100.0", "0.001", "1e+16",
// "1.5e-7", and of zero. Shared by the writer, the transcoder and the
// package's encoder, so all three lay out doubles by one set of rules.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sorvel::text {

// x == digits × 10^exponent, digits has no trailing zero decimal digit.
struct Decimal {
    uint64_t digits;
    int32_t exponent;
};

// Room write_double_text may use: a sign, 17 digits, "0." and four zeros,
// or a point and an exponent of up to "e-324".
inline constexpr std::size_t DOUBLE_TEXT_MAX = 32;

inline constexpr uint64_t POW10_U64[20] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL,
                                           10000000000000000000ULL};

// Decimal digits of v > 0.
inline int decimal_digit_count(uint64_t v) {
    // bit width × log10(2), then one correction step.
    const int guess = ((64 - std::countl_zero(v)) * 1233) >> 12;
    return guess + (v >= POW10_U64[guess] ? 1 : 0);
}

// Writes the text of a zero double, "0.0" or "-0.0", and returns the end.
inline char* write_zero_double_text(char* o, bool negative) {
    if (negative) {
        std::memcpy(o, "-0.0", 4);
        return o + 4;
    }
    std::memcpy(o, "0.0", 3);
    return o + 3;
}

// Writes the text of a nonzero double whose shortest digits are `d` (no
// trailing zero), after a '-' when `negative`; returns the end. Needs
// DOUBLE_TEXT_MAX bytes of room.
char* write_double_text(char* o, bool negative, Decimal d);

}  // namespace sorvel::text
