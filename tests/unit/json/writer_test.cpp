// Compact JSON text: string escapes, member order and number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/writer.h"
#include "support/strings.h"

namespace sorvel::json {
namespace {

using namespace std::string_literals;
using test_support::concat;

// Both fields are std::string so that an input can carry a NUL byte.
struct EscapeCase {
    std::string input;
    std::string expected;
};

TEST(WriterStrings, Escapes) {
    const EscapeCase cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"/", R"("/")"},
        {"\b", R"("\b")"},
        {"\t", R"("\t")"},
        {"\n", R"("\n")"},
        {"\f", R"("\f")"},
        {"\r", R"("\r")"},
        {"\0"s, R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x0b", R"("\u000b")"},
        {"\x1b", R"("\u001b")"},
        {"\x1f", R"("\u001f")"},
        {"\x7f", "\"\x7f\""},
        {" ", R"(" ")"},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        // quote, backslash, slash, tab, 0x01, 0x7F, U+00E9
        {"\"\\/\t\x01\x7f\xc3\xa9", "\"\\\"\\\\/\\t\\u0001\x7f\xc3\xa9\""},
        {"a\0b"s, R"("a\u0000b")"},
        {"\n\n", R"("\n\n")"},
        {"line1\r\nline2", R"("line1\r\nline2")"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.input);
        // PrintToString makes control bytes readable in a failure message.
        EXPECT_EQ(out, c.expected) << "input bytes: " << ::testing::PrintToString(c.input);
    }
}

// Every control byte has an escape; no other byte below 0x20 passes through.
TEST(WriterStrings, EveryControlByteIsEscaped) {
    const char* const named[] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
                                 "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",
                                 "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
                                 "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b",
                                 "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
    for (int b = 0; b < 0x20; ++b) {
        std::string out;
        // Building from a count and a char keeps byte 0 as a one-byte string.
        append_json_string(out, std::string(1, static_cast<char>(b)));
        EXPECT_EQ(out, concat("\"", named[b], "\"")) << "byte " << b;
    }
}

// The scanner skips eight bytes at a time; an escape at any offset of a long
// string, next to any neighbour, must still be found.
TEST(WriterStrings, EscapeAtEveryOffsetOfALongString) {
    const std::pair<char, std::string> specials[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\u0000"}, {'\x1f', "\\u001f"}};
    // Chosen to sit beside the bytes the scanner must pick out: '!' and '#' surround the quote
    // (0x22), ']' follows the backslash (0x5C), and space is the first byte past the controls.
    // 0x7F, 0x80 and 0xFF try both sides of the high bit, where word-wide arithmetic can give a
    // false hit or miss.
    const char fillers[] = {'a', '\x7f', '\x80', '\xff', ' ', '!', '#', ']'};
    for (char fill : fillers) {
        for (const auto& [byte, escaped] : specials) {
            // The 24 bytes make three eight-byte steps, so the special byte takes every position
            // in a first, a middle and a last step. At offset 9 the expected text is 9 fillers,
            // the escape and 14 fillers.
            for (std::size_t at = 0; at < 24; ++at) {
                std::string input(24, fill);
                input[at] = byte;
                std::string expected =
                    concat("\"", std::string(at, fill), escaped, std::string(23 - at, fill), "\"");
                std::string out;
                append_json_string(out, input);
                // The filler goes through unsigned char so that 0xFF is reported as 255, not as -1
                // where char is signed.
                EXPECT_EQ(out, expected)
                    << "offset " << at << " filler " << int(static_cast<unsigned char>(fill));
            }
        }
    }
}

// Bytes that need no escape, in long runs, come out unchanged.
TEST(WriterStrings, BytesAboveControlRangePassThrough) {
    // Collects 222 bytes: the 224 from 0x20 to 0xFF less the quote and the backslash. In this
    // order the high bytes are not valid UTF-8, so the test also pins that the writer copies them
    // without checking the encoding.
    std::string input;
    for (int b = 0x20; b < 0x100; ++b) {
        if (b != '"' && b != '\\') input.push_back(static_cast<char>(b));
    }
    std::string out;
    append_json_string(out, input);
    EXPECT_EQ(out, "\"" + input + "\"");
}

TEST(WriterStrings, AppendsToExistingText) {
    std::string out = "prefix:";
    append_json_string(out, "a\"b");
    EXPECT_EQ(out, R"(prefix:"a\"b")");
}

// Goes through insert, so the order of the list does not matter and a repeated key would keep its
// last value. Keys are C strings and cannot contain a NUL.
JsonObject object_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
    JsonObject o;
    for (const auto& [k, v] : members)
        o.insert(k, v);
    return o;
}

TEST(WriterValues, CompactText) {
    // Objects are listed out of order to show that the text follows key order: "ts" then "event"
    // comes out with "event" first, and "\xc3\xa9" follows "z". Keys are escaped like any other
    // string, as `k"` shows.
    const std::pair<JsonValue, std::string> cases[] = {
        {JsonValue(), "null"},
        {JsonValue(true), "true"},
        {JsonValue(false), "false"},
        {JsonValue("s"), R"("s")"},
        {JsonValue(JsonArray{}), "[]"},
        {JsonValue(JsonObject{}), "{}"},
        {JsonValue(
             JsonArray{JsonValue::from_unsigned(1), JsonValue(), JsonValue("x"), JsonValue(JsonArray{})}),
         R"([1,null,"x",[]])"},
        {JsonValue(object_of({{"ts", JsonValue("t")}, {"event", JsonValue::from_unsigned(1)}})),
         R"({"event":1,"ts":"t"})"},
        {JsonValue(object_of({{"aa", JsonValue()}, {"a", JsonValue()}, {"B", JsonValue()}})),
         R"({"B":null,"a":null,"aa":null})"},
        {JsonValue(object_of({{"\xc3\xa9", JsonValue()}, {"z", JsonValue()}})),
         "{\"z\":null,\"\xc3\xa9\":null}"},
        {JsonValue(
             object_of({{"k\"", JsonValue(JsonArray{JsonValue(object_of({{"n", JsonValue(false)}}))})}})),
         R"({"k\"":[{"n":false}]})"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(json_text(value), expected);
    }
}

TEST(WriterValues, AppendJsonKeepsExistingText) {
    std::string out = "x";
    // Two calls in a row: neither clears the buffer nor adds a separator, so placing commas is up
    // to the caller.
    append_json(out, JsonValue(JsonArray{JsonValue(true)}));
    append_json(out, JsonValue());
    EXPECT_EQ(out, "x[true]null");
}

TEST(WriterNumbers, Integers) {
    // The extremes matter most. The largest uint64_t does not fit a signed type, and the smallest
    // int64_t has no positive counterpart, so its digits cannot be had by a plain signed negation.
    const std::pair<JsonValue, std::string> cases[] = {
        {JsonValue::from_unsigned(0), "0"},
        {JsonValue::from_unsigned(7), "7"},
        {JsonValue::from_unsigned(18446744073709551615ULL), "18446744073709551615"},
        {JsonValue::from_signed(-1), "-1"},
        {JsonValue::from_signed(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {JsonValue::from_signed(42), "42"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(json_text(value), expected);
}

struct DoubleCase {
    double value;
    const char* expected;
};

TEST(WriterNumbers, Doubles) {
    // The pairs straddle both switches of form: 1e15 is plain and 1e16 has an exponent, 0.00001 is
    // plain and 1e-6 has an exponent. A whole number keeps ".0", which tells it from an integer.
    // 9007199254740993.0 is not representable; the literal itself already rounds to ...992, and
    // that is what gets written. The limits of the type are here too, from 5e-324 to
    // 1.7976931348623157e308.
    const DoubleCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {123.0, "123.0"},
        {12.34, "12.34"},
        {-12.34, "-12.34"},
        {1500.0, "1500.0"},
        {0.001234, "0.001234"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e+16"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {1e20, "1e+20"},
        {1e100, "1e+100"},
        {6.450000000000001e185, "6.450000000000001e+185"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
        {9007199254740993.0, "9007199254740992.0"},
        {5e-5, "0.00005"},
        {5e-6, "5e-6"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(out, c.value);
        EXPECT_EQ(out, c.expected);
        // The same double must give the same text when it is written through a JsonValue.
        EXPECT_EQ(json_text(JsonValue::from_double(c.value)), c.expected);
    }
}

TEST(WriterNumbers, NonFiniteIsNull) {
    const double values[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double v : values) {
        // Calling append_json_double directly matters, because JsonValue::from_double has already
        // made the value null before the writer sees it.
        std::string out;
        append_json_double(out, v);
        EXPECT_EQ(out, "null");
        EXPECT_EQ(json_text(JsonValue::from_double(v)), "null");
    }
}

// A double's text reads back to the same bits, always carries a '.' or an
// exponent, and uses the exponent form exactly outside 1e-5 <= |x| < 1e16.
void expect_round_trip(double x) {
    std::string out;
    append_json_double(out, x);
    char* end = nullptr;
    const double back = std::strtod(out.c_str(), &end);
    // strtod has to consume the whole text; stopping early would mean that some of it is not part
    // of a number.
    ASSERT_EQ(end, out.c_str() + out.size()) << out;
    // Compares bytes because `==` would accept a zero of the wrong sign.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << out;
    const double mag = std::fabs(x);
    const bool has_exponent = out.find('e') != std::string::npos;
    // The expected form is worked out from the value and not from the text: 12345.0 must have no
    // exponent, 1e16 must have one. Callers must not pass zero, which is below 1e-5 and yet is
    // written as 0.0.
    ASSERT_EQ(has_exponent, !(mag >= 1e-5 && mag < 1e16)) << out;
    ASSERT_TRUE(has_exponent || out.find('.') != std::string::npos) << out;
    // Rejects padded exponents such as 1e+05, which strtod would read back without complaint.
    ASSERT_EQ(out.find("e+0"), std::string::npos) << out;
    ASSERT_EQ(out.find("e-0"), std::string::npos) << out;
}

TEST(WriterNumbers, RandomBitPatternsRoundTrip) {
    // The seed is fixed and the engine's sequence is set by the standard, so a failing pattern
    // comes up again on the next run.
    std::mt19937_64 rng(20240305);
    for (int i = 0; i < 100000; ++i) {
        const uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        // Infinities and NaN are written as null, which does not read back, and zero breaks the
        // exponent rule in expect_round_trip.
        if (!std::isfinite(x) || x == 0) continue;
        expect_round_trip(x);
        // A failed ASSERT returns only from the helper it is in, so the loop has to look for the
        // failure itself or it would report many more.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Around the switch between plain and exponent form, where the layout of
// zeros and the decimal point is most easily off by one.
TEST(WriterNumbers, RandomModerateValuesRoundTrip) {
    std::mt19937_64 rng(7);
    // Mantissa and exponent together span roughly 1e-8 to 1e19, which covers both switches. Random
    // bit patterns seldom land there, as they spread over the whole exponent range of a double.
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-8, 18);
    std::uniform_int_distribution<int> digits(1, 17);
    for (int i = 0; i < 100000; ++i) {
        // Fewer significant digits now and then, so short digit strings
        // (whole numbers, trailing zeros) are covered too.
        const double scale = std::pow(10.0, digits(rng) - 1);
        // Rounds to the drawn number of digits: with 3 digits the scale is 100, and 3.14159
        // becomes 314 / 100 = 3.14. The result is at least 1, so x is never zero.
        const double m = std::round(mantissa(rng) * scale) / scale;
        // Odd rounds are negative. The multiplication may itself round, so x can need more digits
        // than m; the check holds regardless, since it compares against x.
        const double x = (i % 2 ? -1 : 1) * m * std::pow(10.0, exponent(rng));
        expect_round_trip(x);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace sorvel::json
