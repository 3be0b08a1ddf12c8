// Fuzz entry point: eight bytes are the bits of a double, whose shortest
// digits must be exactly those std::to_chars gives. Shorter inputs are
// padded with zero bytes; the sign is dropped, and zero, infinities and NaNs
// are skipped, as the routine's callers handle them.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json/shortest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint64_t bits = 0;
    std::memcpy(&bits, data, size < sizeof bits ? size : sizeof bits);
    const double x = std::bit_cast<double>(bits & ~(uint64_t{1} << 63));
    if (x == 0 || !std::isfinite(x)) return 0;

    char text[64];
    const char* const end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific).ptr;
    uint64_t digits = 0;
    int count = 0;
    const char* p = text;
    for (; *p != 'e'; ++p) {
        if (*p == '.') continue;
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        ++count;
    }
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    exponent -= count - 1;

    const sorvel::json::Decimal got = sorvel::json::shortest_decimal(x);
    if (got.digits != digits || got.exponent != exponent) {
        std::fprintf(stderr, "shortest_decimal(%a) (bits 0x%016llx) = %llue%d, to_chars gives %.*s\n", x,
                     static_cast<unsigned long long>(bits), static_cast<unsigned long long>(got.digits),
                     static_cast<int>(got.exponent), static_cast<int>(end - text), text);
        std::abort();
    }
    return 0;
}
