// Laying out shortest digits in the writer's two forms: plain decimals for
// exponents -5 to 15, exponent form outside.
#include "double_text.h"

#include <cstring>

namespace sorvel::text {

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the n digits of v (n = its digit count) ending at `end`.
inline void put_digits(char* end, uint64_t v) {
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100);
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
}

}  // namespace

char* write_double_text(char* o, bool negative, Decimal d) {
    char digits[20];
    const int n = decimal_digit_count(d.digits);
    put_digits(digits + n, d.digits);
    const int k = n - 1 + d.exponent;  // x = d1.d2…dn × 10^k

    if (negative) *o++ = '-';
    if (k >= -5 && k <= 15) {
        if (n - 1 <= k) {
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            o += n;
            std::memset(o, '0', static_cast<std::size_t>(k + 1 - n));
            o += k + 1 - n;
            std::memcpy(o, ".0", 2);
            return o + 2;
        }
        if (k < 0) {
            std::memcpy(o, "0.0000", static_cast<std::size_t>(1 - k));  // "0." and -k - 1 zeros
            o += 1 - k;
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            return o + n;
        }
        std::memcpy(o, digits, static_cast<std::size_t>(k + 1));
        o += k + 1;
        *o++ = '.';
        std::memcpy(o, digits + k + 1, static_cast<std::size_t>(n - k - 1));
        return o + (n - k - 1);
    }
    *o++ = digits[0];
    if (n > 1) {
        *o++ = '.';
        std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
        o += n - 1;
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
