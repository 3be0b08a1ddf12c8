// shortest_decimal against std::to_chars's shortest round-trip form, digit
// for digit and in exponent, on every class of positive finite double.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "json/shortest.h"

namespace sorvel::json {
namespace {

// The digits and exponent that to_chars's scientific form spells out.
Decimal reference(double x) {
    char buf[64];
    const char* const end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
    Decimal d{0, 0};
    int count = 0;
    const char* p = buf;
    for (; *p != 'e'; ++p) {
        if (*p == '.') continue;
        d.digits = d.digits * 10 + static_cast<uint64_t>(*p - '0');
        ++count;
    }
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    d.exponent = exponent - (count - 1);
    return d;
}

::testing::AssertionResult same_as_to_chars(double x) {
    const Decimal want = reference(x);
    const Decimal got = shortest_decimal(x);
    if (got.digits == want.digits && got.exponent == want.exponent && got.digits % 10 != 0)
        return ::testing::AssertionSuccess();
    char hex[40];
    std::snprintf(hex, sizeof hex, "%a", x);
    return ::testing::AssertionFailure()
           << hex << " (bits 0x" << std::hex << std::bit_cast<uint64_t>(x) << std::dec << "): got "
           << got.digits << "e" << got.exponent << ", to_chars gives " << want.digits << "e" << want.exponent;
}

// Checks x and the doubles on either side of it that are still positive and
// finite: the routine's interval ends change exactly at such neighbours.
void expect_with_neighbours(double x) {
    for (double y : {std::nextafter(x, 0.0), x, std::nextafter(x, std::numeric_limits<double>::infinity())}) {
        if (y > 0 && std::isfinite(y)) {
            EXPECT_TRUE(same_as_to_chars(y));
        }
    }
}

double from_bits(uint64_t bits) { return std::bit_cast<double>(bits); }

constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;

TEST(ShortestDecimal, NamedValues) {
    struct Case {
        const char* what;
        double x;
    };
    const Case cases[] = {
        {"smallest subnormal", from_bits(1)},
        {"second subnormal", from_bits(2)},
        {"largest subnormal", from_bits(kFractionMask)},
        {"smallest normal", std::numeric_limits<double>::min()},
        {"largest double", std::numeric_limits<double>::max()},
        {"one", 1.0},
        {"0.1 + 0.2", 0.1 + 0.2},
        {"1/3", 1.0 / 3.0},
        {"2/3", 2.0 / 3.0},
        {"time.time()-like", 1765862400.123456},
        {"time.time() with 17 digits", 1765862400.1234567},
        {"pi", 3.141592653589793},
        {"e", 2.718281828459045},
        {"1e23 (nearest double is below)", 1e23},
        {"2^53", 9007199254740992.0},
        {"2^53 + 2", 9007199254740994.0},
        {"2^54", 18014398509481984.0},
        {"largest 15-digit integer", 999999999999999.0},
        {"5e-324 * 3", 1.5e-323},
        {"a 2.5 from the event shapes", 2.5},
        {"1.7976931348623157e308 / 10", 1.7976931348623157e307},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_with_neighbours(c.x);
    }
}

// The doubles whose scaled values come closest to an integer, as found by
// tools/check_shortest_bound.py: where 64 fractional bits are least to spare.
// Above a midpoint with an even candidate below, a lost odd bit would round
// x down to it; at 62 * 2^-64, the case below is the closest there is.
TEST(ShortestDecimal, ClosestToAnInteger) {
    struct Case {
        const char* what;
        double x;
    };
    const Case cases[] = {
        {"x 2.75 * 2^-64 above a midpoint between candidates", 0x1.3de005bd620dfp+216},
        {"x 62 * 2^-64 above a midpoint with an even candidate below", 0x1.2240c80bda7bfp+969},
        {"x 1.37 * 2^-64 above an odd integer", 0x1.3de005bd620dfp+215},
        {"x 0.37 * 2^-64 above an odd integer, the closest", 0x1.f92bacb3cb40cp+716},
        {"x 11.1 * 2^-64 below a midpoint", 0x1.491daad0ba280p+531},
        {"an end 4.12 * 2^-64 above an integer", 0x1.dcd0089c1314fp+216},
        {"an end 8.25 * 2^-64 above an integer", 0x1.dcd0089c1314fp+217},
        {"an end 9.01 * 2^-64 above an integer", 0x1.ec55666d8f9edp+149},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_with_neighbours(c.x);
    }
}

// A significand of zero above the smallest normal has a lower neighbour half
// as far away as the upper one: the only place where the interval is lopsided.
TEST(ShortestDecimal, EveryPowerOfTwo) {
    for (int e = -1074; e <= 1023; ++e)
        expect_with_neighbours(std::ldexp(1.0, e));
}

TEST(ShortestDecimal, EveryPowerOfTen) {
    for (int e = -323; e <= 308; ++e) {
        char text[16];
        std::snprintf(text, sizeof text, "1e%d", e);
        SCOPED_TRACE(text);
        expect_with_neighbours(std::strtod(text, nullptr));
    }
}

TEST(ShortestDecimal, Subnormals) {
    for (uint64_t f = 1; f <= 5000; ++f)
        EXPECT_TRUE(same_as_to_chars(from_bits(f)));
    for (uint64_t f = kFractionMask - 5000; f <= kFractionMask; ++f)
        EXPECT_TRUE(same_as_to_chars(from_bits(f)));
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 100000; ++i)
        EXPECT_TRUE(same_as_to_chars(from_bits((rng() & kFractionMask) | 1)));
}

// Every biased exponent, with the significands at its ends and random ones.
TEST(ShortestDecimal, EveryExponent) {
    std::mt19937_64 rng(1765862400);
    for (uint64_t biased = 0; biased <= 2046; ++biased) {
        const uint64_t top = biased << 52;
        for (uint64_t f :
             {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, kFractionMask - 1, kFractionMask}) {
            if (top | f) {
                EXPECT_TRUE(same_as_to_chars(from_bits(top | f)));
            }
        }
        for (int i = 0; i < 200; ++i)
            EXPECT_TRUE(same_as_to_chars(from_bits(top | (rng() & kFractionMask) | (biased == 0))));
    }
}

// Integers have exact digits; at 2^53 the doubles start skipping integers.
TEST(ShortestDecimal, Integers) {
    for (int i = 1; i <= 100000; ++i)
        EXPECT_TRUE(same_as_to_chars(i));
    const double two53 = 9007199254740992.0;
    double x = two53;
    for (int i = 0; i < 2000; ++i)
        x = std::nextafter(x, 0.0);
    for (int i = 0; i < 4000; ++i, x = std::nextafter(x, 1e300))
        EXPECT_TRUE(same_as_to_chars(x));
    std::mt19937_64 rng(53);
    for (int i = 0; i < 100000; ++i)
        EXPECT_TRUE(same_as_to_chars(static_cast<double>((rng() >> 11) | 1)));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(same_as_to_chars(std::ldexp(1.0, 53 + i) + std::ldexp(1.0, i + 1)));
}

// What hosts send most: decimals of 16 and 17 significant digits, such as
// Python's repr of time.time(), and short decimals that read back inexactly.
TEST(ShortestDecimal, SixteenAndSeventeenDigits) {
    std::mt19937_64 rng(17);
    for (int i = 0; i < 200000; ++i) {
        const uint64_t micros = rng() % 1000000;
        EXPECT_TRUE(
            same_as_to_chars(1765862400.0 + static_cast<double>(i) + static_cast<double>(micros) / 1e6));
    }
    for (int digits : {15, 16, 17}) {
        for (int i = 0; i < 100000; ++i) {
            char text[40];
            const uint64_t lowest = digits == 15   ? 100000000000000
                                    : digits == 16 ? 1000000000000000
                                                   : 10000000000000000;
            const uint64_t significand = lowest + rng() % (9 * lowest);
            const int exponent = static_cast<int>(rng() % 600) - 300;
            std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(significand),
                          exponent);
            const double x = std::strtod(text, nullptr);
            if (x > 0 && std::isfinite(x)) {
                EXPECT_TRUE(same_as_to_chars(x)) << text;
            }
        }
    }
    for (int i = 1; i < 100000; ++i)
        EXPECT_TRUE(same_as_to_chars(i * 0.1));
}

// Uniform bit patterns reach every exponent and significand alike; seeded so
// that a failure repeats.
TEST(ShortestDecimal, RandomBitPatterns) {
    std::mt19937_64 rng(0x5eed);
    int checked = 0;
    while (checked < 3000000) {
        const double x = from_bits(rng() >> 1);
        if (!(x > 0) || !std::isfinite(x)) continue;
        ++checked;
        const Decimal want = reference(x);
        const Decimal got = shortest_decimal(x);
        // One assertion per value would slow the loop tenfold; report the
        // first mismatch in full and stop.
        if (got.digits != want.digits || got.exponent != want.exponent) {
            EXPECT_TRUE(same_as_to_chars(x));
            return;
        }
    }
}

}  // namespace
}  // namespace sorvel::json
