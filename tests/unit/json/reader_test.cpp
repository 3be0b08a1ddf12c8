// The JSON reader: accepted documents, number conversion and kinds, and every
// error message at its line and column.
#include "json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/pow10.h"
#include "support/strings.h"

namespace sorvel::json {
namespace {

using namespace std::string_view_literals;
using Code = JsonError::Code;
using test_support::concat;

// Feeds documents to the byte reader and the text reader and checks the value, or the error code
// with its line and column. Tables of input and expected outcome cover errors, numbers and
// strings, and most rows go through both readers. Malformed UTF-8 inside a string has a table of
// its own, because only the byte reader refuses it. Later tests build their input in code to reach
// block boundaries, the nesting budget and large containers. Inputs are string views with an
// explicit length, so a NUL byte can be part of a document.
ParseResult bytes(std::string_view s) { return parse_json_bytes(s.data(), s.size()); }
ParseResult text(std::string_view s) { return parse_json_text(s.data(), s.size()); }

// Gives failed assertions a readable reason. The error is read only after the result is known to
// be a failure.
std::string describe(const ParseResult& r) {
    if (r) return "ok";
    return r.error().display();
}

// Unlike the two integer makers below, from_double returns a wrapper that has to be opened with
// value().
JsonNumber dbl(double d) { return JsonNumber::from_double(d).value(); }
JsonNumber uns(uint64_t v) { return JsonNumber::from_unsigned(v); }
JsonNumber sgn(int64_t v) { return JsonNumber::from_signed(v); }

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct ErrorCase {
    std::string_view input;
    Code code;
    uint64_t line;
    uint64_t column;
};

// Each row must fail the same way through both readers (all inputs here are
// valid UTF-8). Where it helps, the comment's caret marks the byte that the
// column points at.
const ErrorCase kErrors[] = {
    // Empty and blank documents: the end of input is the position.
    {""sv, Code::EofWhileParsingValue, 1, 0},
    {"   "sv, Code::EofWhileParsingValue, 1, 3},
    {"\n"sv, Code::EofWhileParsingValue, 2, 0},
    {" \t\r\n \r"sv, Code::EofWhileParsingValue, 2, 2},
    // Value dispatch.
    {"True"sv, Code::ExpectedValue, 1, 1},
    {".5"sv, Code::ExpectedValue, 1, 1},
    {"+1"sv, Code::ExpectedValue, 1, 1},
    {"\xEF\xBB\xBF{}"sv, Code::ExpectedValue, 1, 1},  // a byte-order mark is no whitespace
    {"\f1"sv, Code::ExpectedValue, 1, 1},             // nor is a form feed
    {"'a'"sv, Code::ExpectedValue, 1, 1},
    {"[1,}"sv, Code::ExpectedValue, 1, 4},
    {"[,1]"sv, Code::ExpectedValue, 1, 2},
    {"{\"a\":}"sv, Code::ExpectedValue, 1, 6},
    // Literals.
    {"nul"sv, Code::EofWhileParsingValue, 1, 3},
    {"t"sv, Code::EofWhileParsingValue, 1, 1},
    {"nulL"sv, Code::ExpectedIdent, 1, 4},
    {"tRue"sv, Code::ExpectedIdent, 1, 2},
    {"falsy"sv, Code::ExpectedIdent, 1, 5},
    {"[nul]"sv, Code::ExpectedIdent, 1, 5},
    {"truex"sv, Code::TrailingCharacters, 1, 5},
    {"[truex]"sv, Code::ExpectedListCommaOrEnd, 1, 6},
    // Document end.
    {"[1]x"sv, Code::TrailingCharacters, 1, 4},
    {"1 2"sv, Code::TrailingCharacters, 1, 3},
    {"{} {}"sv, Code::TrailingCharacters, 1, 4},
    {"\"a\"\"b\""sv, Code::TrailingCharacters, 1, 4},
    // Arrays.
    {"["sv, Code::EofWhileParsingList, 1, 1},
    {"[ "sv, Code::EofWhileParsingList, 1, 2},
    {"[1,2"sv, Code::EofWhileParsingList, 1, 4},
    {"[1 "sv, Code::EofWhileParsingList, 1, 3},
    {"[1,"sv, Code::EofWhileParsingValue, 1, 3},
    {"[1, "sv, Code::EofWhileParsingValue, 1, 4},
    {"[1,]"sv, Code::TrailingComma, 1, 4},
    {"[1, ]"sv, Code::TrailingComma, 1, 5},
    {"[1 2]"sv, Code::ExpectedListCommaOrEnd, 1, 4},
    {"[1:2]"sv, Code::ExpectedListCommaOrEnd, 1, 3},
    {"[1}"sv, Code::ExpectedListCommaOrEnd, 1, 3},
    // Objects.
    {"{"sv, Code::EofWhileParsingObject, 1, 1},
    {"{\"a\""sv, Code::EofWhileParsingObject, 1, 4},
    {"{\"a\" "sv, Code::EofWhileParsingObject, 1, 5},
    {"{\"a\":"sv, Code::EofWhileParsingValue, 1, 5},
    {"{\"a\": "sv, Code::EofWhileParsingValue, 1, 6},
    {"{\"a\":1"sv, Code::EofWhileParsingObject, 1, 6},
    {"{\"a\":1,"sv, Code::EofWhileParsingValue, 1, 7},
    {"{\"a\" 1}"sv, Code::ExpectedColon, 1, 6},
    //    ^ column 6
    {"{\"a\"]"sv, Code::ExpectedColon, 1, 5},
    {"{\"a\":1 \"b\":2}"sv, Code::ExpectedObjectCommaOrEnd, 1, 8},
    {"{\"a\":1]"sv, Code::ExpectedObjectCommaOrEnd, 1, 7},
    {"{1:2}"sv, Code::KeyMustBeAString, 1, 2},
    {"{a:1}"sv, Code::KeyMustBeAString, 1, 2},
    {"{\"a\":1,2}"sv, Code::KeyMustBeAString, 1, 8},
    {"{\"a\":1,]"sv, Code::KeyMustBeAString, 1, 8},
    {"{,}"sv, Code::KeyMustBeAString, 1, 2},
    {"{\"a\":1,}"sv, Code::TrailingComma, 1, 8},
    //        ^ column 8
    {"{\"a\":1, }"sv, Code::TrailingComma, 1, 9},
    // Strings.
    {"\""sv, Code::EofWhileParsingString, 1, 1},
    {"\"abc"sv, Code::EofWhileParsingString, 1, 4},
    {"\"abcdefghijklmnopq"sv, Code::EofWhileParsingString, 1, 18},
    {"\"\\"sv, Code::EofWhileParsingString, 1, 2},
    {"\"ab\\\"cd"sv, Code::EofWhileParsingString, 1, 7},
    {"{\"a"sv, Code::EofWhileParsingString, 1, 3},
    {"\"a\nb\""sv, Code::ControlCharacterWhileParsingString, 2, 0},
    {"\"\t\""sv, Code::ControlCharacterWhileParsingString, 1, 2},
    {"\"\0\""sv, Code::ControlCharacterWhileParsingString, 1, 2},
    {"\"abcdefghij\x1F\""sv, Code::ControlCharacterWhileParsingString, 1, 12},
    {"\"a\\nb\rc\""sv, Code::ControlCharacterWhileParsingString, 1, 6},
    {"\"\\x\""sv, Code::InvalidEscape, 1, 3},
    {"\"\\U0041\""sv, Code::InvalidEscape, 1, 3},
    {"\"\\'\""sv, Code::InvalidEscape, 1, 3},
    {"\"\\u12g4\""sv, Code::InvalidEscape, 1, 7},
    //       ^ the fourth digit, whichever of the four is wrong
    {"\"\\uZ234\""sv, Code::InvalidEscape, 1, 7},
    {"\"\\u123\""sv, Code::InvalidEscape, 1, 7},
    {"\"\\u12"sv, Code::EofWhileParsingString, 1, 5},
    {"\"\\uzz"sv, Code::EofWhileParsingString, 1, 5},
    {"\"\\u"sv, Code::EofWhileParsingString, 1, 3},
    // Surrogate escapes.
    {"\"\\udc00\""sv, Code::LoneLeadingSurrogateInHexEscape, 1, 7},
    {"\"\\uDFFF\""sv, Code::LoneLeadingSurrogateInHexEscape, 1, 7},
    {"\"\\ud800\""sv, Code::UnexpectedEndOfHexEscape, 1, 8},
    //         ^ the closing quote
    {"\"\\ud800x\""sv, Code::UnexpectedEndOfHexEscape, 1, 8},
    {"\"\\ud800\\n\""sv, Code::UnexpectedEndOfHexEscape, 1, 9},
    {"\"\\udbff\\\\\""sv, Code::UnexpectedEndOfHexEscape, 1, 9},
    {"\"\\ud800\\u0041\""sv, Code::LoneLeadingSurrogateInHexEscape, 1, 13},
    {"\"\\ud800\\ud800\""sv, Code::LoneLeadingSurrogateInHexEscape, 1, 13},
    {"\"\\ud800\\ue000\""sv, Code::LoneLeadingSurrogateInHexEscape, 1, 13},
    {"\"\\ud800\\udcxz\""sv, Code::InvalidEscape, 1, 13},
    {"\"\\ud800"sv, Code::EofWhileParsingString, 1, 7},
    {"\"\\ud800\\"sv, Code::EofWhileParsingString, 1, 8},
    {"\"\\ud800\\u"sv, Code::EofWhileParsingString, 1, 9},
    {"\"\\ud800\\udc0"sv, Code::EofWhileParsingString, 1, 12},
    // Numbers.
    {"-"sv, Code::EofWhileParsingValue, 1, 1},
    {"-a"sv, Code::InvalidNumber, 1, 2},
    {"- 1"sv, Code::InvalidNumber, 1, 2},
    {"[-]"sv, Code::InvalidNumber, 1, 3},
    {"--1"sv, Code::InvalidNumber, 1, 2},
    {"01"sv, Code::InvalidNumber, 1, 2},
    {"-01"sv, Code::InvalidNumber, 1, 3},
    {"00"sv, Code::InvalidNumber, 1, 2},
    {"1."sv, Code::EofWhileParsingValue, 1, 2},
    {"1.e5"sv, Code::InvalidNumber, 1, 3},
    {"[1.]"sv, Code::InvalidNumber, 1, 4},
    {"1e"sv, Code::EofWhileParsingValue, 1, 2},
    {"1E+"sv, Code::EofWhileParsingValue, 1, 3},
    {"1e-"sv, Code::EofWhileParsingValue, 1, 3},
    {"1ex"sv, Code::InvalidNumber, 1, 3},
    {"1e+-1"sv, Code::InvalidNumber, 1, 4},
    {"[1e]"sv, Code::InvalidNumber, 1, 4},
    {"1.5.3"sv, Code::TrailingCharacters, 1, 4},
    {"[1e5x]"sv, Code::ExpectedListCommaOrEnd, 1, 5},
    {"0x10"sv, Code::TrailingCharacters, 1, 2},
    {"1e400"sv, Code::NumberOutOfRange, 1, 5},
    //   ^ the number's last byte
    {"[-1e400]"sv, Code::NumberOutOfRange, 1, 7},
    {"1e309"sv, Code::NumberOutOfRange, 1, 5},
    {"10e308"sv, Code::NumberOutOfRange, 1, 6},
    // Correctly rounded this would be the largest double; the product of the
    // conversion overflows.
    {"1.7976931348623158e308"sv, Code::NumberOutOfRange, 1, 22},
    {"1e2147483647"sv, Code::NumberOutOfRange, 1, 12},
    {"1.0e2147483647 "sv, Code::NumberOutOfRange, 1, 14},
    {"1e99999999999"sv, Code::NumberOutOfRange, 1, 12},
    //            ^ the exponent digit that passes 2147483647
    {"1e+2147483648000"sv, Code::NumberOutOfRange, 1, 13},
    {"0.1e2147483648"sv, Code::NumberOutOfRange, 1, 14},
    {"18446744073709551616e2147483648"sv, Code::NumberOutOfRange, 1, 31},
    // Nesting.
    {"[{\"a\":[{\"b\":[}"sv, Code::ExpectedValue, 1, 14},
    // Positions across lines; carriage returns are ordinary bytes.
    {"[1,\n2,\nx]"sv, Code::ExpectedValue, 3, 1},
    {"\r\n\r\n  x"sv, Code::ExpectedValue, 3, 3},
    {"\r\rx"sv, Code::ExpectedValue, 1, 3},
    {"[\n"sv, Code::EofWhileParsingList, 2, 0},
    {"{\"a\":1,\n}"sv, Code::TrailingComma, 2, 1},
    {"[1]\n\nx"sv, Code::TrailingCharacters, 3, 1},
    {"{\n\"a\"\n:\n1\n\n"sv, Code::EofWhileParsingObject, 6, 0},
    {"\"ab\n"sv, Code::ControlCharacterWhileParsingString, 2, 0},
};

// Every row runs through both readers, so a change that makes their error paths drift apart shows
// up here even if one of them still matches the table.
TEST(Reader, ErrorsHaveMessageLineAndColumn) {
    for (const auto& c : kErrors) {
        // PrintToString escapes control and non-ASCII bytes, so an input with a NUL or a raw CR
        // can still be read in the failure output.
        SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.input)));
        for (const auto& r : {bytes(c.input), text(c.input)}) {
            ASSERT_FALSE(r);
            // Comparing the message texts makes a mismatch print as words instead of bare enum
            // values.
            EXPECT_EQ(JsonError::message(r.error().code), JsonError::message(c.code));
            EXPECT_EQ(r.error().line, c.line);
            EXPECT_EQ(r.error().column, c.column);
        }
    }
}

// Pins the complete display string: the message, then " at line L column C". The other error tests
// check code and position separately and would not notice a change in this format.
TEST(Reader, DisplayTextEndsWithThePosition) {
    const struct {
        std::string_view input;
        std::string_view display;
    } cases[] = {
        {"{"sv, "EOF while parsing an object at line 1 column 1"sv},
        {""sv, "EOF while parsing a value at line 1 column 0"sv},
        {"[1,2"sv, "EOF while parsing a list at line 1 column 4"sv},
        {"\"a\nb\""sv,
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"sv},
        {"{\"a\" 1}"sv, "expected `:` at line 1 column 6"sv},
        {"\"\xFF\""sv, "invalid unicode code point at line 1 column 3"sv},
    };
    // The byte reader is needed here because the last row, a string holding 0xFF, is no error for
    // the text reader.
    for (const auto& c : cases)
        EXPECT_EQ(describe(bytes(c.input)), c.display);
}

// Strings that are not well-formed UTF-8 fail only through parse_json_bytes,
// and only once the closing quote is reached.
const ErrorCase kUtf8Errors[] = {
    {"\"\xFF\""sv, Code::InvalidUnicodeCodePoint, 1, 3},
    //    ^ the closing quote
    {"\"\xC0\xAF\""sv, Code::InvalidUnicodeCodePoint, 1, 4},          // overlong
    {"\"\xED\xA0\x80\""sv, Code::InvalidUnicodeCodePoint, 1, 5},      // encoded surrogate
    {"\"\xF4\x90\x80\x80\""sv, Code::InvalidUnicodeCodePoint, 1, 6},  // above U+10FFFF
    {"\"\xE0\xFF\""sv, Code::InvalidUnicodeCodePoint, 1, 4},          // truncated
    {"\"\x81\""sv, Code::InvalidUnicodeCodePoint, 1, 3},              // lone continuation
    {"\"\xC3\""sv, Code::InvalidUnicodeCodePoint, 1, 3},              // lead at the end
    {"\"abcdefghijklm\xFFnopqrstuvwxyz\""sv, Code::InvalidUnicodeCodePoint, 1, 29},
    {"[\"ok\",\n \"x\xFE\"]"sv, Code::InvalidUnicodeCodePoint, 2, 5},
    {"{\"\xFF\":1}"sv, Code::InvalidUnicodeCodePoint, 1, 4},  // keys too
    // A raw lead byte is not completed by the bytes of an escape.
    {"\"\xC3\\u00a9\""sv, Code::InvalidUnicodeCodePoint, 1, 9},
    {"\"\\u00e9\xA9\""sv, Code::InvalidUnicodeCodePoint, 1, 9},
    {"\"\xE2\x82\\n\""sv, Code::InvalidUnicodeCodePoint, 1, 6},
};

// The position is that of the closing quote, not of the bad byte. In the row with the alphabet,
// 0xFF is byte 15, but the opening quote, 13 letters, 0xFF, 13 letters and the closing quote make
// the reported column 29.
TEST(Reader, MalformedUtf8FailsAtTheClosingQuoteOnlyForBytes) {
    for (const auto& c : kUtf8Errors) {
        SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.input)));
        const auto r = bytes(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().line, c.line);
        EXPECT_EQ(r.error().column, c.column);
        // The same input must parse through the text reader, which shows that the encoding is the
        // sole reason for the refusal above.
        EXPECT_TRUE(text(c.input)) << describe(text(c.input));
    }
}

// The encoding is judged at the closing quote, so any other error met before it wins, and both
// readers then agree. In the row with \q the bytes are quote, 0xFF, backslash and q, which gives
// InvalidEscape at column 4 although 0xFF came earlier.
TEST(Reader, ErrorsInsideAStringComeBeforeItsUtf8Check) {
    const ErrorCase cases[] = {
        {"\"\xFF"sv, Code::EofWhileParsingString, 1, 2},
        {"\"\xFF\n\""sv, Code::ControlCharacterWhileParsingString, 2, 0},
        {"\"\xFF\\q\""sv, Code::InvalidEscape, 1, 4},
        {"\"\xFF\\udc00\""sv, Code::LoneLeadingSurrogateInHexEscape, 1, 8},
        {"\xFF"sv, Code::ExpectedValue, 1, 1},  // outside a string it cannot start a value
        {"[1,\xC3\xA9]"sv, Code::ExpectedValue, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.input)));
        for (const auto& r : {bytes(c.input), text(c.input)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, c.code);
            EXPECT_EQ(r.error().line, c.line);
            EXPECT_EQ(r.error().column, c.column);
        }
    }
}

// The bytes come back unchanged, neither refused nor replaced. Whoever needs valid UTF-8 out of
// the text reader has to make sure of it beforehand.
TEST(Reader, TextReaderKeepsBytesThatAreNotUtf8) {
    const auto r = text("[\"a\xFF\xC0\"]"sv);
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->as_array().at(0).as_string(), "a\xFF\xC0"sv);
}

// The kind is part of the expectation: uns(1) and dbl(1.0) are different outcomes, as the rows for
// 7 and 1.0 rely on.
struct NumberCase {
    std::string_view input;
    JsonNumber expected;
};

// Turns a number into text that is equal only for the same kind and the same value. The bit
// pattern keeps 0.0 and -0.0 apart, which compare equal as doubles, and shows a difference in the
// last bit.
std::string show(const JsonNumber& n) {
    switch (n.kind()) {
        case JsonNumber::Kind::Unsigned:
            return "unsigned " + std::to_string(n.as_unsigned());
        case JsonNumber::Kind::Signed:
            return "signed " + std::to_string(n.as_signed());
        case JsonNumber::Kind::Double: {
            // The longest text fits: 7 characters for "double ", at most 24 for %.17g, 7 for "
            // (bits ", 16 hex digits, the bracket and the NUL make 56.
            char buf[64];
            std::snprintf(buf, sizeof buf, "double %.17g (bits %016llx)", n.as_double(),
                          static_cast<unsigned long long>(std::bit_cast<uint64_t>(n.as_double())));
            return buf;
        }
    }
    // Each of the three kinds returns inside the switch. Leaving out a default case lets the
    // compiler warn when a kind is added and not handled here.
    return "?";
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Taken from numeric_limits because the literal 9223372036854775808 does not fit int64_t, so the
// minimum cannot be written as a plain negated literal.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Long significands show how digits are gathered. For 18446744073709551616.2e-21, the first 19
// digits give S = 1844674407370955161; one more digit 6 would pass the 64-bit maximum, so it is
// dropped and E becomes 1. The fraction digit 2 does fit, giving S = 18446744073709551612 and E =
// 0, and the written exponent makes E = -21. The expected doubles follow from this S and E with a
// rounded multiplication or division, so some differ in the last digit from the nearest double.
const NumberCase kNumbers[] = {
    // Integers keep their kind; the sign decides the representation.
    {"0"sv, uns(0)},
    {"7"sv, uns(7)},
    {"-1"sv, sgn(-1)},
    {"1234567890123456789"sv, uns(1234567890123456789ULL)},
    {"18446744073709551615"sv, uns(kU64Max)},
    {"-9223372036854775808"sv, sgn(kI64Min)},
    {"-9223372036854775807"sv, sgn(kI64Min + 1)},
    // Past the integer ranges they become doubles.
    {"18446744073709551616"sv, dbl(18446744073709551616.0)},
    {"-9223372036854775809"sv, dbl(-9223372036854775808.0)},
    {"-18446744073709551615"sv, dbl(-18446744073709551616.0)},
    {"100000000000000000000"sv, dbl(1e20)},
    {"123456789012345678901234567890"sv, dbl(1.2345678901234568e29)},
    {"-123123123123123123123123123123"sv, dbl(-1.2312312312312312e29)},
    // Frozen significand followed by fraction digits: still a double.
    {"18446744073709551616.5"sv, dbl(18446744073709551616.0)},
    {"184467440737095516160.0"sv, dbl(1.844674407370955e20)},
    {"1844674407370955161.65"sv, dbl(1.8446744073709553e18)},
    // A significand frozen in the integer part still takes the fraction
    // digits that fit: S = 18446744073709551612, E = -21 for the first row,
    // not S = 1844674407370955161, E = -20, which rounds differently.
    {"18446744073709551616.2e-21"sv, dbl(0.01844674407370955)},
    {"184467440737095516169.14176393624775076801E-21"sv, dbl(0.1844674407370955)},
    {"18446744073709551618.3e-306"sv, dbl(1.8446744073709552e-287)},
    {"18446744073709551616.0e-7"sv, dbl(1844674407370.955)},
    {"18446744073709551616.0e23"sv, dbl(1.844674407370955e42)},
    {"-18446744073709551618.5e-30"sv, dbl(-1.844674407370955e-11)},
    // Negative zero exists only as a double.
    {"-0"sv, dbl(-0.0)},
    {"-0.0"sv, dbl(-0.0)},
    {"-0e5"sv, dbl(-0.0)},
    {"0.0"sv, dbl(0.0)},
    // A fraction or an exponent makes a double.
    {"1.0"sv, dbl(1.0)},
    {"1e2"sv, dbl(100.0)},
    {"1E+2"sv, dbl(100.0)},
    {"1e-2"sv, dbl(0.01)},
    {"1.5E3"sv, dbl(1500.0)},
    {"0.1"sv, dbl(0.1)},
    {"-2.5"sv, dbl(-2.5)},
    {"123.456"sv, dbl(123.456)},
    {"1e0"sv, dbl(1.0)},
    {"1e23"sv, dbl(1e23)},
    // Neither is correctly rounded: one rounded division or multiplication.
    {"0.00000000000000000000000000001"sv, dbl(1.0000000000000001e-29)},
    {"6450e182"sv, dbl(6.450000000000001e185)},
    // Largest exponents.
    {"1e308"sv, dbl(1e308)},
    {"1.7976931348623157e308"sv, dbl(1.7976931348623157e308)},
    {"-1.7976931348623157e308"sv, dbl(-1.7976931348623157e308)},
    {"0e999"sv, dbl(0.0)},
    {"0e2147483647"sv, dbl(0.0)},
    {"0.000e99999999999"sv, dbl(0.0)},
    {"-0e99999999999"sv, dbl(-0.0)},
    // Exponents below -308 divide by 1e308 first; the rest underflows to 0.
    {"1e-308"sv, dbl(1e-308)},
    {"1e-309"sv, dbl(1e-309)},
    {"2.2250738585072014e-308"sv, dbl(2.2250738585072014e-308)},
    {"5e-324"sv, dbl(std::numeric_limits<double>::denorm_min())},
    {"3e-324"sv, dbl(std::numeric_limits<double>::denorm_min())},
    {"4.9406564584124654e-324"sv, dbl(std::numeric_limits<double>::denorm_min())},
    {"2e-324"sv, dbl(0.0)},
    {"1e-400"sv, dbl(0.0)},
    {"-1e-400"sv, dbl(-0.0)},
    {"123.456e-789"sv, dbl(0.0)},
    {"1e-2147483648"sv, dbl(0.0)},
    {"0.15e-2147483647"sv, dbl(0.0)},
    {"1e-99999999999"sv, dbl(0.0)},
    {"-1e-99999999999"sv, dbl(-0.0)},
    // Exponent digits that overflow a negative exponent are skipped.
    {"5e-99999999999999999999999"sv, dbl(0.0)},
};

// The smallest results follow from the two-step division: 5e-324 is 5 / 1e308 = 5e-308, then
// divided by 1e16. The smallest denormal is about 4.94e-324, so 3e-324 is more than half of it and
// rounds up to it, while 2e-324 is less than half and becomes 0.
TEST(Reader, NumbersKeepKindAndValue) {
    for (const auto& c : kNumbers) {
        SCOPED_TRACE(testing::Message() << "input: " << c.input);
        for (const auto& r : {bytes(c.input), text(c.input)}) {
            ASSERT_TRUE(r) << describe(r);
            ASSERT_TRUE(r->is_number());
            // The texts from show() are compared instead of the numbers, so that a wrong kind or a
            // lost minus on zero fails and is visible in the output.
            EXPECT_EQ(show(r->as_number()), show(c.expected));
        }
    }
}

// A number has no terminator of its own, so the byte that ends it must be left for the container
// to read. Here a comma, a bracket or a brace follows directly, after an integer, a fraction and
// an exponent. If the number consumed that byte, the array or object would fail to parse.
TEST(Reader, NumbersEndAtTheFirstByteThatCannotContinueThem) {
    const auto r = bytes("[0,-0,1.5e1,2E-1,-3]"sv);
    ASSERT_TRUE(r) << describe(r);
    const JsonValue expected(JsonArray{uns(0), dbl(-0.0), dbl(15.0), dbl(0.2), sgn(-3)});
    EXPECT_EQ(*r, expected);
    const auto o = bytes("{\"a\":0,\"b\":12}"sv);
    ASSERT_TRUE(o) << describe(o);
    EXPECT_EQ(o->as_object().find("b")->as_number(), uns(12));
}

// Number conversion multiplies or divides by these powers, so an entry that is wrong in its last
// bit would shift parsed values. The bits are compared, not the printed values. POW10_MAX is the
// last valid index, not the count, hence the <= in the loop.
TEST(Reader, PowersOfTenAreTheNearestDoubles) {
    for (int k = 0; k <= POW10_MAX; ++k) {
        const std::string literal = "1e" + std::to_string(k);
        EXPECT_EQ(std::bit_cast<uint64_t>(POW10[k]),
                  std::bit_cast<uint64_t>(std::strtod(literal.c_str(), nullptr)))
            << literal;
    }
}

struct StringCase {
    std::string_view input;
    std::string_view expected;
};

const StringCase kStrings[] = {
    {"\"\""sv, ""sv},
    {"\"abc\""sv, "abc"sv},
    {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""sv, "\"\\/\b\f\n\r\t"sv},
    {"\"\\u0000\""sv, "\0"sv},
    {"\"\\u0041\\u007f\""sv, "A\x7F"sv},
    {"\"\\u0080\\u07FF\""sv, "\xC2\x80\xDF\xBF"sv},
    {"\"\\u00e9\""sv, "\xC3\xA9"sv},
    {"\"\\u00E9\""sv, "\xC3\xA9"sv},
    {"\"\\u0800\\u20ac\\uFFFF\""sv, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"sv},
    {"\"\\ud83d\\ude00\""sv, "\xF0\x9F\x98\x80"sv},
    {"\"\\uD800\\uDC00\""sv, "\xF0\x90\x80\x80"sv},
    {"\"\\udbff\\udfff\""sv, "\xF4\x8F\xBF\xBF"sv},
    {"\"\\u12345\""sv,
     "\xE1\x88\xB4"
     "5"sv},
    // Raw bytes: 0x7F and well-formed UTF-8 pass unchanged.
    {"\"\x7F\""sv, "\x7F"sv},
    {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""sv, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv},
    {"\"\xF4\x8F\xBF\xBF\""sv, "\xF4\x8F\xBF\xBF"sv},
    {"\"a long run of plain bytes \\n then more plain bytes \\\" end\""sv,
     "a long run of plain bytes \n then more plain bytes \" end"sv},
    {"\"\xC3\xA9\\u00e9\xC3\xA9\""sv, "\xC3\xA9\xC3\xA9\xC3\xA9"sv},
};

TEST(Reader, StringsResolveEscapes) {
    for (const auto& c : kStrings) {
        SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.input)));
        for (const auto& r : {bytes(c.input), text(c.input)}) {
            ASSERT_TRUE(r) << describe(r);
            EXPECT_EQ(r->as_string(), c.expected);
        }
    }
}

// The plain-byte scan works on blocks; put each kind of stopping byte at every
// offset around a block boundary.
TEST(Reader, StringScanFindsTheStopByteAtEveryOffset) {
    // Prefixes 0 to 19 cover every offset within blocks of 8 or 16 bytes and go some way into the
    // following block.
    for (std::size_t prefix = 0; prefix < 20; ++prefix) {
        const std::string pad(prefix, 'a');
        SCOPED_TRACE(testing::Message() << "prefix: " << prefix);
        {
            // After the escape the scan has to start again, and the second run of plain bytes
            // begins at a different offset for each prefix.
            const auto r = bytes("\"" + pad + "\\\"" + pad + "\"");
            ASSERT_TRUE(r) << describe(r);
            EXPECT_EQ(r->as_string(), pad + "\"" + pad);
        }
        {
            const auto r = bytes("\"" + pad + "\x01" + pad + "\"");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, Code::ControlCharacterWhileParsingString);
            // The opening quote is column 1 and the pad fills the next bytes, so the control
            // character is at prefix + 2.
            EXPECT_EQ(r.error().column, prefix + 2);
        }
        {
            const std::string in = "\"" + pad + "\xFF" + pad + "\"";
            const auto r = bytes(in);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, Code::InvalidUnicodeCodePoint);
            // The closing quote is the last byte of the input, so its column equals the size,
            // wherever 0xFF stands.
            EXPECT_EQ(r.error().column, in.size());
        }
        {
            // Non-ASCII in the block before the stopping byte still counts.
            const std::string in = "\"" + pad + "\xFF\"" + pad;
            // The string closes at column prefix + 3. What follows would be trailing characters
            // for any prefix above 0, so getting the encoding error shows that the string is
            // judged before the reader moves on.
            const auto r = bytes(in);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, Code::InvalidUnicodeCodePoint);
            EXPECT_EQ(r.error().column, prefix + 3);
        }
        {
            const auto r = bytes("\"" + pad);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, Code::EofWhileParsingString);
            // Nothing stops the scan but the end of input, so the column is that of the last byte:
            // the opening quote plus the pad.
            EXPECT_EQ(r.error().column, prefix + 1);
        }
    }
}

// A document may be a bare scalar, with space, tab, CR and LF allowed around it. A default-made
// JsonValue stands for null.
TEST(Reader, LiteralsAndScalarDocuments) {
    EXPECT_EQ(*bytes("true"sv), JsonValue(true));
    EXPECT_EQ(*bytes(" false "sv), JsonValue(false));
    EXPECT_EQ(*bytes("\r\n\tnull\n"sv), JsonValue());
    EXPECT_EQ(*bytes("\"x\""sv), JsonValue("x"));
    EXPECT_EQ(*bytes("[true,false,null]"sv),
              JsonValue(JsonArray{JsonValue(true), JsonValue(false), JsonValue()}));
}

// Spaces are scattered between tokens, and empty containers appear at several depths. The expected
// tree is built by hand and compared as a whole, so a misplaced, missing or extra element at any
// level fails. The keys z and y are out of sorted order both in the text and in the inserts.
TEST(Reader, ArraysAndObjectsNest) {
    const auto r = bytes(" [ [1, [2, [] ]], {\"k\": [ {}, {\"z\":null, \"y\" : [3]} ]}, \"s\" ] "sv);
    ASSERT_TRUE(r) << describe(r);
    JsonObject inner;
    inner.insert("z", JsonValue());
    inner.insert("y", JsonValue(JsonArray{uns(3)}));
    JsonObject outer;
    outer.insert("k", JsonValue(JsonArray{JsonValue(JsonObject()), JsonValue(inner)}));
    const JsonValue expected(JsonArray{
        JsonValue(JsonArray{uns(1), JsonValue(JsonArray{uns(2), JsonValue(JsonArray())})}),
        JsonValue(outer),
        JsonValue("s"),
    });
    EXPECT_EQ(*r, expected);
}

// A repeated key leaves one member, not two: b is first 1, then 3, and the object ends up with a =
// 2 and b = 3. Members come back in key order, not in the order of the text.
TEST(Reader, ObjectMembersAreSortedAndTheLastDuplicateWins) {
    const auto r = bytes("{\"b\":1,\"a\":2,\"b\":3}"sv);
    ASSERT_TRUE(r) << describe(r);
    const auto& members = r->as_object().members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second, JsonValue(uns(2)));
    EXPECT_EQ(members[1].first, "b");
    EXPECT_EQ(members[1].second, JsonValue(uns(3)));

    // Unsigned byte order, a prefix first; escaped and raw keys are the same key.
    const auto s = bytes("{\"\xC3\xA9\":1,\"aa\":2,\"a\":3,\"B\":4,\"\\u00e9\":5}"sv);
    ASSERT_TRUE(s) << describe(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s->as_object())
        keys.push_back(k);
    // B is 0x42, a is 0x61 and the accented letter starts with 0xC3, so it comes last. Compared as
    // signed char, 0xC3 would be negative and come first.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "\xC3\xA9"}));
    // The escaped key is decoded before keys are compared, so its value 5 replaces the 1 stored
    // under the raw spelling.
    EXPECT_EQ(s->as_object().find("\xC3\xA9")->as_number(), uns(5));
}

// Keys that agree in their first eight bytes, differ only in length, or hold
// NUL or high bytes; in objects small and large enough for each way of
// sorting members.
TEST(Reader, ObjectKeyOrderIsByUnsignedBytes) {
    const std::vector<std::string> tricky = {
        "abcdefghi",       "abcdefgh", "a\\u0000", "a", "",
        "abcdefgh\\u0000", "\xC3\xBF", "abcdefgg", "B", "abcdefgh",
    };
    // Keys with a NUL need the explicit length, as a plain C string would stop before it. "a" must
    // come before "a" plus NUL: an ordering that pads short keys with zero bytes sees a tie there
    // and has to let the length decide.
    const std::vector<std::string> sorted_keys = {
        std::string(""),
        "B",
        "a",
        std::string("a\0", 2),
        "abcdefgg",
        "abcdefgh",
        std::string("abcdefgh\0", 9),
        "abcdefghi",
        "\xC3\xBF",
    };
    // The filler changes only the size of the object. Its keys run from z10000 to at most z12999,
    // all distinct and six bytes long.
    for (const int filler : {0, 40, 300, 3000}) {
        std::string in = "{";
        for (std::size_t i = 0; i < tricky.size(); ++i) {
            in += (i ? ",\"" : "\"") + tricky[i] + "\":" + std::to_string(i);
        }
        for (int i = 0; i < filler; ++i)
            in += ",\"z" + std::to_string(10000 + i) + "\":0";
        in += "}";
        SCOPED_TRACE(testing::Message() << "members besides the tricky ones: " << filler);
        const auto r = bytes(in);
        ASSERT_TRUE(r) << describe(r);
        std::vector<std::string> keys;
        for (const auto& [k, v] : r->as_object()) {
            // No tricky key begins with z, so this drops the filler and nothing else.
            if (k.size() == 6 && k[0] == 'z') continue;
            keys.push_back(k);
        }
        EXPECT_EQ(keys, sorted_keys);
        EXPECT_EQ(r->as_object().size(), sorted_keys.size() + static_cast<std::size_t>(filler));
        // The later of the two "abcdefgh" members wins.
        EXPECT_EQ(r->as_object().find("abcdefgh")->as_number(), uns(9));
    }
}

// The limit counts containers that are open at the same time. The second line opens 126 objects
// and one array inside them, which makes exactly 127.
TEST(Reader, NestingBudgetIs127OpenContainers) {
    EXPECT_TRUE(bytes(repeat("[", 127) + repeat("]", 127)));
    EXPECT_TRUE(bytes(repeat("{\"a\":", 126) + "[]" + repeat("}", 126)));

    // The error points at the bracket or brace that opens container 128, whether or not the text
    // closes it later. With 127 objects of five bytes each, the inner [ is byte 127 * 5 + 1 = 636.
    // In the last row each unit is six bytes and opens two containers, so 63 units open 126, the
    // next [ is number 127, and the { after it is number 128 at 6 * 63 + 2 = 380.
    const struct {
        std::string input;
        uint64_t column;
    } too_deep[] = {
        {repeat("[", 128), 128},
        {repeat("[", 128) + repeat("]", 128), 128},
        {repeat("[", 500), 128},
        {repeat("[", 127) + "{", 128},
        // Objects and arrays count together: each `{"a":` is five bytes.
        {repeat("{\"a\":", 127) + "[]" + repeat("}", 127), 636},
        {repeat("[{\"a\":", 64), 6 * 63 + 2},
    };
    for (const auto& c : too_deep) {
        const auto r = bytes(c.input);
        ASSERT_FALSE(r) << c.input.size();
        EXPECT_EQ(r.error().code, Code::RecursionLimitExceeded);
        EXPECT_EQ(r.error().line, 1u);
        EXPECT_EQ(r.error().column, c.column);
    }

    // Closed containers give their unit back: siblings each go 126 deep
    // below a top-level array.
    const std::string deep = repeat("[", 126) + repeat("]", 126);
    // The outer array plus 126 levels reaches 127 for each sibling in turn. If closing did not
    // return a unit, the second sibling would already be refused.
    EXPECT_TRUE(bytes("[" + deep + "," + deep + "," + deep + "]"));
    const std::string deep_obj = repeat("{\"a\":", 125) + "{}" + repeat("}", 125);
    EXPECT_TRUE(bytes("{\"x\":" + deep_obj + ",\"y\":" + deep_obj + "}"));
    // One more array around the second sibling makes 1 + 1 + 126 = 128, so the same text fails.
    EXPECT_FALSE(bytes("[" + deep + ",[" + deep + "]]"));
}

TEST(Reader, LargeObjectWithDistinctKeys) {
    constexpr uint32_t n = 200000;
    std::string in = "{";
    // Keys in a scrambled order: i * 7919 mod n visits every index once.
    for (uint32_t j = 0; j < n; ++j) {
        // 7919 is prime and does not divide 200000, so the products modulo n repeat no index. The
        // keys start with 0, 7919 and 15838, and j = 26 gives 205894 - 200000 = 5894.
        const uint32_t i = static_cast<uint32_t>((uint64_t{j} * 7919) % n);
        if (j) in += ',';
        in += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    in += "}";
    const auto r = bytes(in);
    ASSERT_TRUE(r) << describe(r);
    const auto& members = r->as_object().members();
    ASSERT_EQ(members.size(), n);
    // Strictly rising keys prove both the order and the absence of duplicates. The order is that
    // of the bytes, not of the numbers, so k10 comes before k2. ASSERT stops at the first bad
    // member instead of reporting thousands.
    for (std::size_t m = 0; m < members.size(); ++m) {
        if (m != 0) {
            ASSERT_LT(members[m - 1].first, members[m].first);
        }
        // The value was written as the number in the key, so this shows that each value stayed
        // with its key through the sorting.
        ASSERT_EQ(members[m].second.as_number(), uns(std::stoull(members[m].first.substr(1))));
    }
}

// Each of the 37 keys occurs thousands of times, spread over the whole text, so a key's last value
// has to win over a long run of earlier ones.
TEST(Reader, LargeObjectWithManyDuplicates) {
    constexpr uint32_t n = 100000;
    constexpr uint32_t distinct = 37;
    std::string in = "{";
    for (uint32_t i = 0; i < n; ++i) {
        if (i) in += ',';
        in += concat("\"d", std::to_string(i % distinct), "\":", std::to_string(i));
    }
    in += ",\"only\":[1,2]}";
    const auto r = bytes(in);
    ASSERT_TRUE(r) << describe(r);
    const auto& object = r->as_object();
    ASSERT_EQ(object.size(), distinct + 1);
    // The expected value is the last index written for the key. For k = 0, 99999 % 37 is 25, so it
    // is 99974; for k = 36, 99963 % 37 is 26, so it is 99973. Both lie among the final 37 indexes.
    for (uint32_t k = 0; k < distinct; ++k) {
        // The last index i < n with i % distinct == k.
        const uint32_t last = (n - 1) - ((n - 1 - k) % distinct);
        const JsonValue* v = object.find(concat("d", std::to_string(k)));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->as_number(), uns(last)) << k;
    }
    // A key that occurs once must survive the merging of the others, and with its nested value
    // intact.
    EXPECT_EQ(*object.find("only"), JsonValue(JsonArray{uns(1), uns(2)}));
}

// Each element is an array holding its own index, so a swapped or lost element is seen at once. It
// also opens and closes 100000 containers in a row, far more than the nesting budget would allow
// if units were not returned.
TEST(Reader, LargeArrayKeepsOrder) {
    constexpr int n = 100000;
    std::string in = "[";
    for (int i = 0; i < n; ++i)
        in += (i ? ",[" : "[") + std::to_string(i) + "]";
    in += "]";
    const auto r = bytes(in);
    ASSERT_TRUE(r) << describe(r);
    const auto& a = r->as_array();
    ASSERT_EQ(a.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(a[i].as_array().at(0).as_number(), uns(static_cast<uint64_t>(i)));
}

TEST(Reader, ReadsOnlyTheGivenBytes) {
    // The byte after the length is never looked at, NUL or not.
    const char buf[] = "[1,2]]";
    // Five bytes end at the first closing bracket. Reading the sixth, a second bracket, would give
    // a trailing-characters error.
    EXPECT_TRUE(parse_json_bytes(buf, 5));
    const char num[] = "123456";
    // The byte after the length is another digit, so the number must end because the length is
    // reached and not because the next byte cannot continue it. The result is 123.
    const auto r = parse_json_bytes(num, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_number(), uns(123));
    // A null pointer with length 0 is an empty document and must give the ordinary end-of-input
    // error.
    const auto e = parse_json_bytes(nullptr, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, Code::EofWhileParsingValue);
}

}  // namespace
}  // namespace sorvel::json
