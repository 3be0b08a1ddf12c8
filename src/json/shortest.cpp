// Shortest round-trip digits of a double.
//
// x = c · 2^q. Every real in the rounding interval of x reads back as x: its
// half-gaps are 2^(q-1) above and below, except that a power-of-two
// significand (above the smallest normal) has a lower neighbour half as far
// away. The ends belong to the interval when c is even, because a tie reads
// back to the even significand.
//
// With k = floor(log10(width of the interval)), the interval holds at least
// one multiple of 10^k and at most one multiple of 10^(k+1). So: if a
// multiple of 10^(k+1) is inside, it is the shortest decimal; otherwise the
// answer is whichever of the two multiples of 10^k around x is inside, or the
// nearer one (ties to even) when both are.
//
// Everything is compared in units of 10^k / 4 (the quarter keeps the
// interval's ends and the midpoint between candidates integral): each of the
// ends and x is c' · 2^q · 10^-k for an integer c', computed as a 64 × 128-bit
// product with 10^-k rounded up to 128 bits. Only the integer part of each
// product matters and whether it has a fractional part, so the product is
// rounded to odd: the floor, with its last bit set when anything was cut off.
// All candidates are even in these units, so comparing them with the rounded
// value gives the same answer as with the exact one. The table's error puts a
// product less than 2^-69 of a unit above the exact value, and keeping 64
// fractional bits drops less than 2^-64, so the floor and the flag are exact
// as long as no value that is not an integer lies within 2^-69 below an
// integer or within 2^-64 above an even one (above an odd one the flag is set
// anyway). tools/check_shortest_bound.py proves that for every exponent: the
// closest are 11.1 * 2^-64 below (q = 479) and 2.75 * 2^-64 above (q = 164).
//
// shortest_exact does this for both ends and x. shortest_decimal gets the
// same answer from one product unless an end is within a few 2^-64 of an
// integer: in practice only for doubles from 2^50 to 2^56, whose ends are
// integers in these units, and for the lopsided interval, which it leaves to
// shortest_exact.
#include "shortest.h"

#include <bit>
#include <cstdint>
#include <limits>

#include "shortest_table.h"

namespace sorvel::json {
namespace {

using namespace shortest_detail;
using u128 = unsigned __int128;

// floor(g · cp / 2^128) | (1 if anything was cut off). cp < 2^59, so the
// error of g (at most 1) stays below the lower 64 of the 128 cut-off bits,
// which are therefore not needed.
inline uint64_t scale_round_to_odd(const Pow10Wide& g, uint64_t cp) {
    const u128 low = static_cast<u128>(g.low) * cp;
    const u128 mid = static_cast<u128>(g.high) * cp + static_cast<uint64_t>(low >> 64);
    return static_cast<uint64_t>(mid >> 64) | (static_cast<uint64_t>(mid) != 0);
}

// The inverse of an odd number modulo 2^64, by Newton's iteration (each step
// doubles the correct low bits; an odd number is its own inverse modulo 8).
constexpr uint64_t inverse_mod_2_64(uint64_t odd) {
    uint64_t x = odd;
    for (int i = 0; i < 5; ++i)
        x *= 2 - odd * x;
    return x;
}

constexpr uint64_t pow_u64(uint64_t base, int n) {
    uint64_t r = 1;
    for (int i = 0; i < n; ++i)
        r *= base;
    return r;
}

// Removes n trailing zeros from d if it has them, without a division: when
// 10^n divides d, d · 5^-n (mod 2^64) is d / 5^n, whose low n bits are zero,
// and rotating them to the top leaves d / 10^n; otherwise the rotation gives
// a number larger than any quotient by 10^n can be.
template <int n>
inline void strip_zeros(uint64_t& d, int32_t& exponent) {
    constexpr uint64_t inverse = inverse_mod_2_64(pow_u64(5, n));
    constexpr uint64_t limit = std::numeric_limits<uint64_t>::max() / pow_u64(10, n);
    static_assert(pow_u64(5, n) * inverse == 1);
    const uint64_t r = std::rotr(d * inverse, n);
    if (r <= limit) {
        d = r;
        exponent += n;
    }
}

// Fewer than 17 digits reach here, so at most 15 trailing zeros; most have
// none, which the first test settles.
inline Decimal without_trailing_zeros(Decimal d) {
    constexpr uint64_t inverse = inverse_mod_2_64(5);
    const uint64_t r = std::rotr(d.digits * inverse, 1);
    if (r > std::numeric_limits<uint64_t>::max() / 10) return d;
    d.digits = r;
    d.exponent += 1;
    strip_zeros<8>(d.digits, d.exponent);
    strip_zeros<4>(d.digits, d.exponent);
    strip_zeros<2>(d.digits, d.exponent);
    strip_zeros<1>(d.digits, d.exponent);
    return d;
}

// 10^-k ≈ g · 2^(floor(log2 10^-k) - 127); h in [1, 4] aligns a product with
// g so that its upper 64 bits are the integer part.
inline int alignment(int q, int k) { return q + floor_log2_pow10(-k) + 1; }
inline const Pow10Wide& pow10_wide(int e) { return POW10_WIDE[e - POW10_WIDE_MIN]; }

// x = significand · 2^exponent; fraction is the significand without its
// implicit leading bit.
struct Binary {
    uint64_t significand;
    uint64_t fraction;
    int exponent;
};

inline Binary binary(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const int biased = static_cast<int>(bits >> 52) & 0x7ff;
    if (biased == 0) return {fraction, fraction, -1074};
    return {fraction | uint64_t{1} << 52, fraction, biased - 1075};
}

// The whole interval test with the ends' products rounded to odd: exact
// everywhere, including ends that are integers in these units and the
// lopsided interval of a power-of-two significand.
[[gnu::noinline]] Decimal shortest_exact(double x) {
    const Binary b = binary(x);
    const uint64_t c = b.significand;
    const int q = b.exponent;
    const bool irregular = b.fraction == 0 && q > -1074;
    const int k = irregular ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
    const int h = alignment(q, k);
    const Pow10Wide& g = pow10_wide(-k);

    const uint64_t cb = c << 2;
    const uint64_t vb = scale_round_to_odd(g, cb << h);
    const uint64_t vb_low = scale_round_to_odd(g, (cb - (irregular ? 1 : 2)) << h);
    const uint64_t vb_high = scale_round_to_odd(g, (cb + 2) << h);
    // An even candidate m is inside when vb_low <= m (ends included) or
    // vb_low < m (excluded), which is what adding the odd bit does.
    const uint64_t odd = c & 1;
    const uint64_t lower = vb_low + odd;
    const uint64_t upper = vb_high - odd;

    const uint64_t s = vb >> 2;  // floor(x · 10^-k)
    const uint64_t s10 = s / 10;
    const bool u10_in = lower <= s10 * 40;
    const bool w10_in = s10 * 40 + 40 <= upper;
    if (u10_in != w10_in) return without_trailing_zeros({s10 + w10_in, k + 1});

    const bool u_in = lower <= s * 4;
    const bool w_in = s * 4 + 4 <= upper;
    if (u_in != w_in) return {s + w_in, k};
    // Both inside: the nearer, and the even one on a tie.
    const uint64_t midpoint = s * 4 + 2;
    const bool up = vb > midpoint || (vb == midpoint && (s & 1) != 0);
    return {s + up, k};
}

}  // namespace

// The common case takes one product. The interval's ends are x's scaled
// value plus and minus the scaled half-gap, both kept to 64 fractional bits,
// so each end is known to within 2^-63 of a unit. Unless an end lies that
// close to an integer (then inclusion would hinge on the cut-off bits, and the
// exact route decides), the integers inside are simply those from
// floor(low) + 1 to floor(high). With equal gaps on both sides, the multiple
// of 4 nearest to x is always inside (the half-gap is at least 2 units), so
// without a multiple of 40 the answer is x rounded to it, ties to even.
Decimal shortest_decimal(double x) noexcept {
    const Binary b = binary(x);
    if (b.fraction == 0) [[unlikely]]
        return shortest_exact(x);
    const uint64_t c = b.significand;
    const int q = b.exponent;

    const int k = floor_log10_pow2(q);
    const int h = alignment(q, k);
    const Pow10Wide& g = pow10_wide(-k);

    const uint64_t cp = c << (h + 2);
    const u128 low_product = static_cast<u128>(g.low) * cp;
    const u128 scaled = static_cast<u128>(g.high) * cp + static_cast<uint64_t>(low_product >> 64);
    // The half-gap, 2 units of 2^q · 10^-k, is g shifted by the same
    // alignment: right by 63 - h, which is in [59, 62].
    const int right = 63 - h;
    const u128 half_gap =
        (static_cast<u128>(g.high >> right) << 64) | (g.high << (64 - right)) | (g.low >> right);
    const u128 low_end = scaled - half_gap;
    const u128 high_end = scaled + half_gap;
    // This needs no bound on how near an end comes to an integer: an end that
    // passes was computed at least 4 * 2^-64 from every integer and is off by
    // less than 2 * 2^-64, so its floor is right and it is not an integer.
    // Ends that are not integers come no nearer than 4.1 * 2^-64
    // (tools/check_shortest_bound.py), so this sends almost nothing but
    // integral ends to the exact route.
    if (static_cast<uint64_t>(low_end) + 4 < 8 || static_cast<uint64_t>(high_end) + 4 < 8) [[unlikely]]
        return shortest_exact(x);
    const uint64_t lower = static_cast<uint64_t>(low_end >> 64) + 1;
    const uint64_t upper = static_cast<uint64_t>(high_end >> 64);

    // The largest multiple of 40 up to the high end is the only candidate
    // with one digit fewer.
    const uint64_t m10 = upper / 40;
    if (m10 * 40 >= lower) return without_trailing_zeros({m10, k + 1});

    // x · 10^-k · 4 rounded to odd; its low two bits say where x lies from
    // s = floor(x · 10^-k): 0 on s, 1 below the midpoint, 2 on it, 3 above.
    // Adding 1, and 1 more when s is odd, carries into s exactly when x
    // rounds up with ties to even. Unlike the ends, this relies on the proven
    // bound above: x just past a midpoint must keep its odd bit, and x just
    // short of one must not be carried onto it.
    const uint64_t vb = static_cast<uint64_t>(scaled >> 64) | (static_cast<uint64_t>(scaled) != 0);
    return {(vb + 1 + ((vb >> 2) & 1)) >> 2, k};
}

}  // namespace sorvel::json
