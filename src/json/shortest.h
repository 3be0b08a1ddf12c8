// The shortest decimal digits of a double: what the event transcoder writes
// for doubles whose digits it cannot take from the input text.
#pragma once

#include <cstdint>

namespace sorvel::json {

// x == digits × 10^exponent, digits has no trailing zero decimal digit.
struct Decimal {
    uint64_t digits;
    int32_t exponent;
};

// The shortest decimal that reads back as x; among equally short ones, the
// nearest to x. x must be finite and > 0 (callers handle sign and zero).
Decimal shortest_decimal(double x) noexcept;

}  // namespace sorvel::json
