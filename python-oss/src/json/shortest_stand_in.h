// Shortest round-trip digits of a double, taken from std::to_chars until the
// library's own routine replaces it.
#pragma once

#include <charconv>
#include <cstdint>

namespace sorvel::json {

struct Decimal {
    uint64_t digits;
    int32_t exponent;
};  // x == digits × 10^exponent, no trailing zero digit

// x finite and > 0.
inline Decimal shortest_decimal(double x) noexcept {
    char sci[32];
    const char* const stop = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
    const char* p = sci;
    uint64_t digits = static_cast<uint64_t>(*p++ - '0');
    int fraction = 0;
    if (*p == '.') {
        for (++p; *p != 'e'; ++p, ++fraction)
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    }
    ++p;  // 'e'
    const bool negative = *p++ == '-';
    int k = 0;
    for (; p < stop; ++p)
        k = k * 10 + (*p - '0');
    return Decimal{digits, static_cast<int32_t>((negative ? -k : k) - fraction)};
}

}  // namespace sorvel::json
