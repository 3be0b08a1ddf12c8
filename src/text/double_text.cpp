// Laying out shortest digits in the writer's two forms: plain decimals inside
// the window of double_text.h, exponent form outside.
#include "double_text.h"

#include <bit>
#include <cstring>

namespace sorvel::text {

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of v below 10^8, two at a time, in 32-bit arithmetic,
// ending at `end`; returns where they start.
inline char* put_small_digits(char* end, uint32_t v) {
    while (v >= 100) {
        const uint32_t pair = v % 100;
        v /= 100;
        end -= 2;
        std::memcpy(end, kPairs + 2 * pair, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, kPairs + 2 * v, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// Writes the eight digits of v below 10^8, leading zeros included, ending at
// `end`. On a little-endian machine all eight are made at once in one 64-bit
// word, without a division per pair: its two 32-bit halves take the first
// and last four digits, split into pairs in 16-bit lanes and then into
// digits in bytes, each quotient by a multiply and a shift that is exact in
// that range.
inline void put_eight_digits(char* end, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t high = v / 10000;
        const uint64_t four = high | (uint64_t{v - static_cast<uint32_t>(high) * 10000} << 32);
        // Each 32-bit lane x < 10^4: x / 100 first, x % 100 in the upper half.
        const uint64_t hundreds = ((four * 10486) >> 20) & 0x0000007F0000007FULL;
        const uint64_t pairs = (four << 16) - hundreds * ((100 << 16) - 1);
        // Each 16-bit lane y < 100: y / 10 first, y % 10 in the upper byte.
        const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
        const uint64_t digits = ((pairs << 8) - tens * ((10 << 8) - 1)) | 0x3030303030303030ULL;
        std::memcpy(end - 8, &digits, 8);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        end -= 2;
        std::memcpy(end, kPairs + 2 * (v % 100), 2);
        v /= 100;
    }
}

// Writes the n digits of v (n = its digit count) ending at `end`: blocks of
// eight from the right, each in 32-bit arithmetic.
inline void put_digits(char* end, uint64_t v) {
    while (v >= 100000000) {
        put_eight_digits(end, static_cast<uint32_t>(v % 100000000));
        v /= 100000000;
        end -= 8;
    }
    put_small_digits(end, static_cast<uint32_t>(v));
}

}  // namespace

// The digits go straight to their place, or, where a point falls among
// them, are copied in two fixed-size pieces: variable-length copies cost
// more than the text itself.
char* write_double_text(char* o, bool negative, Decimal d) {
    const int n = decimal_digit_count(d.digits);
    const int k = n - 1 + d.exponent;  // x = d1.d2…dn × 10^k

    if (negative) *o++ = '-';
    if (is_plain_k(k)) {
        static_assert(PLAIN_K_MAX + 1 <= 16, "an integer's digits and zeros fit the 16 zeros laid first");
        if (n - 1 <= k) {
            std::memset(o, '0', 16);
            put_digits(o + n, d.digits);
            o += k + 1;
            std::memcpy(o, ".0", 2);
            return o + 2;
        }
        if (k < 0) {
            static_assert(PLAIN_ZEROS_AFTER_POINT_MAX <= 4, "the zeros below come from one literal");
            std::memcpy(o, "0.0000", 6);  // "0." and -k - 1 zeros are kept
            o += 1 - k;
            put_digits(o + n, d.digits);
            return o + n;
        }
        // The k + 1 <= 16 digits before the point, then the n - k - 1 after.
        char digits[40];
        put_digits(digits + n, d.digits);
        std::memcpy(o, digits, 16);
        o[k + 1] = '.';
        if (n - k - 1 <= 8)
            std::memcpy(o + k + 2, digits + k + 1, 8);
        else
            std::memcpy(o + k + 2, digits + k + 1, 16);
        return o + n + 1;
    }
    put_digits(o + 1 + n, d.digits);
    o[0] = o[1];
    if (n > 1) {
        o[1] = '.';
        o += n + 1;
    } else {
        o += 1;
    }
    *o++ = 'e';
    *o++ = k < 0 ? '-' : '+';
    const unsigned a = static_cast<unsigned>(k < 0 ? -k : k);
    if (a >= 100) {
        *o++ = static_cast<char>('0' + a / 100);
        std::memcpy(o, kPairs + 2 * (a % 100), 2);
        return o + 2;
    }
    if (a >= 10) {
        std::memcpy(o, kPairs + 2 * a, 2);
        return o + 2;
    }
    *o++ = static_cast<char>('0' + a);
    return o;
}

}  // namespace sorvel::text
