// The text the encoder hands over for a Python float: one the library's own
// number conversion reads back as exactly that float. The library writes a
// double it read as its shortest digits, which are then Python's repr.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "json/reader_grammar.h"
#include "json/shortest.h"
#include "text/double_text.h"

namespace sorvel_encoder {

namespace grammar = sorvel::json::grammar;
using sorvel::text::Decimal;

// Whether the library's reader turns the number text [p, q) into x.
inline bool reads_as(const char* p, const char* q, double x) {
    const auto* b = reinterpret_cast<const grammar::Byte*>(p);
    const auto* e = reinterpret_cast<const grammar::Byte*>(q);
    grammar::NumberText n;
    grammar::Code code;
    const grammar::Byte* at = nullptr;
    if (grammar::scan_number(b, e, n, code, at) != e) return false;
    double d;
    if (n.zero || !grammar::number_to_double(n, d)) return false;
    return d == x;  // -0.0 never comes here
}

// Writes S × 10^E as "SeE": S's digits, the exponent after an 'e'. Room
// for 20 digits, 'e', '-' and 3 digits is needed.
inline char* put_significand(char* o, uint64_t s, int exponent) {
    o = std::to_chars(o, o + 20, s).ptr;
    *o++ = 'e';
    return std::to_chars(o, o + 4, exponent).ptr;
}

// The double the library's conversion makes of S × 10^E, infinity when it
// refuses the number as too large.
inline double converted(uint64_t s, int exponent) {
    double d;
    if (!grammar::decimal_to_double(s, exponent, d)) return HUGE_VAL;
    return d;
}

// Whether the library reads the writer's text of a's shortest digits d back
// as a (> 0). The reader's significand is the text's digits: d's own, and
// for an integer laid out as "N.0" also the zeros and the 0 after the point.
inline bool read_back(Decimal d, double a) {
    constexpr uint64_t kTwoPow53 = uint64_t{1} << 53;
    uint64_t s = d.digits;
    int exponent = d.exponent;
    const int k = sorvel::text::decimal_digit_count(s) - 1 + exponent;
    if (exponent >= 0 && sorvel::text::is_plain_k(k)) {
        s *= sorvel::text::POW10_U64[exponent + 1];
        exponent = -1;
    }
    // An exact significand times or over an exact power of ten is rounded
    // once, correctly, and shortest digits read correctly are their double.
    if (s <= kTwoPow53 && exponent >= -22 && exponent <= 22) return true;
    return converted(s, exponent) == a;
}

// Looks for a significand S of `n` digits and the exponent E that puts it
// beside a (> 0, shortest digits d) such that the conversion gives a, and
// writes "SeE" at o. The conversion never decreases as S grows (each step
// rounds a monotone product), so a binary search over a window wider than a
// unit in the last place of a finds such an S when one exists. Returns null
// when none does.
inline char* write_significand_for(char* o, double a, Decimal d, int n) {
    const int m = sorvel::text::decimal_digit_count(d.digits);
    const int exponent = d.exponent - (n - m);  // S × 10^E with S of n digits
    using sorvel::text::POW10_U64;
    // The texts read as a lie within a few units in the last place of a
    // (below 2^-52 of it) of a itself, where the shortest digits lie too:
    // four such units and two of S cover them. A subnormal's unit is
    // larger, relative to it: 10^(n-15) units of S, up to 2^-47 of it.
    // Twenty digits fit the reader's 64-bit significand only below 1.8e19.
    if (n >= m && d.digits > UINT64_MAX / POW10_U64[n - m]) return nullptr;
    const uint64_t centre = n >= m ? d.digits * POW10_U64[n - m] : d.digits / POW10_U64[m - n];
    const bool normal = a >= std::numeric_limits<double>::min();
    const uint64_t width = normal ? (centre >> 50) + 2 : (n > 15 ? POW10_U64[n - 15] : 1);
    if (centre > UINT64_MAX - width) return nullptr;
    uint64_t lo = centre > width ? centre - width : 1;
    uint64_t hi = centre + width;
    if (converted(lo, exponent) > a || converted(hi, exponent) < a) return nullptr;
    // The first S in [lo, hi] whose double is not below a.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (converted(mid, exponent) < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (converted(lo, exponent) != a) return nullptr;
    return put_significand(o, lo, exponent);
}

// Room write_kept_double may use: a sign, 20 digits, "e-" and three digits,
// within the writer's own bound.
inline constexpr std::size_t KEPT_DOUBLE_TEXT_MAX = sorvel::text::DOUBLE_TEXT_MAX;
static_assert(1 + 20 + 2 + 3 <= KEPT_DOUBLE_TEXT_MAX);

// Writes the text of a finite nonzero double x at o and returns the end: its
// shortest digits in the writer's layout when the library reads those back
// as x, else a text of 15 to 20 significant digits near x that the library
// reads as x, else (rarely: no such text near x) the shortest digits all the
// same.
inline char* write_kept_double(char* o, double x) {
    const bool negative = std::signbit(x);
    const double a = negative ? -x : x;
    const Decimal d = sorvel::json::shortest_decimal(a);
    if (read_back(d, a)) return sorvel::text::write_double_text(o, negative, d);
    if (negative) *o = '-';
    char* const digits = o + (negative ? 1 : 0);
    // Each digit count divides or multiplies by another power of ten, with
    // its own rounding; seventeen to nineteen find most, the others a few.
    for (const int n : {17, 18, 19, 16, 20, 15}) {
        char* const stop = write_significand_for(digits, a, d, n);
        if (stop != nullptr && reads_as(o, stop, x)) return stop;
    }
    return sorvel::text::write_double_text(o, negative, d);
}

}  // namespace sorvel_encoder
