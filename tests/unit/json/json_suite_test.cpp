// The public JSON parsing test suite, read at run time: y_ files accepted,
// n_ files refused, and each i_ file's outcome pinned by our own rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "support/files.h"
#include "text/utf8.h"

namespace sorvel::json {
namespace {

namespace fs = std::filesystem;
using Code = JsonError::Code;
using test_support::read_file;

const fs::path kSuiteDir = fs::path(SORVEL_SHARED_DATA) / "json-test-suite" / "test_parsing";

std::string describe(const ParseResult& r) { return r ? "ok" : r.error().display(); }

// Expected outcome of an i_ file: accepted, or refused with this message at
// line 1 and this column.
struct Outcome {
    bool accepted;
    Code code = Code::EofWhileParsingValue;  // unused when accepted
    uint64_t column = 0;
};

constexpr Outcome ok() { return {true}; }
constexpr Outcome refused(Code code, uint64_t column) { return {false, code, column}; }

const std::map<std::string, Outcome>& implementation_defined() {
    static const std::map<std::string, Outcome> table = {
        // Underflow is zero; integers past the 64-bit ranges are doubles.
        {"i_number_double_huge_neg_exp.json", ok()},  // [123.456e-789]
        {"i_number_real_underflow.json", ok()},       // [123e-10000000]
        {"i_number_too_big_neg_int.json", ok()},      // [-123123123123123123123123123123]
        {"i_number_too_big_pos_int.json", ok()},      // [100000000000000000000]
        {"i_number_very_big_negative_int.json",
         ok()},  // [-2374623746732768942798327498324234798232463278...]
        // Overflow: at the last byte of the number, or at the exponent digit
        // that passes 2147483647 (the twelfth of [0.4e00669999999999...).
        {"i_number_huge_exp.json", refused(Code::NumberOutOfRange, 17)},
        {"i_number_neg_int_huge_exp.json", refused(Code::NumberOutOfRange, 9)},      // [-1e+9999]
        {"i_number_pos_double_huge_exp.json", refused(Code::NumberOutOfRange, 10)},  // [1.5e+9999]
        {"i_number_real_neg_overflow.json", refused(Code::NumberOutOfRange, 15)},    // [-123123e100000]
        {"i_number_real_pos_overflow.json", refused(Code::NumberOutOfRange, 14)},    // [123123e100000]
        // Surrogate escapes must pair up.
        {"i_object_key_lone_2nd_surrogate.json",
         refused(Code::LoneLeadingSurrogateInHexEscape, 8)},  // {"\uDFAA":0}
        {"i_string_lone_second_surrogate.json",
         refused(Code::LoneLeadingSurrogateInHexEscape, 8)},  // ["\uDFAA"]
        {"i_string_incomplete_surrogate_pair.json",
         refused(Code::LoneLeadingSurrogateInHexEscape, 8)},  // ["\uDd1ea"]
        {"i_string_inverted_surrogates_U+1D11E.json", refused(Code::LoneLeadingSurrogateInHexEscape, 8)},
        {"i_string_1st_valid_surrogate_2nd_invalid.json",
         refused(Code::LoneLeadingSurrogateInHexEscape, 14)},  // ["\uD888\u1234"]
        {"i_string_incomplete_surrogates_escape_valid.json",
         refused(Code::LoneLeadingSurrogateInHexEscape, 14)},  // ["\uD800\uD800\n"]
        {"i_string_1st_surrogate_but_2nd_missing.json",
         refused(Code::UnexpectedEndOfHexEscape, 9)},                                            // ["\uDADA"]
        {"i_string_invalid_lonely_surrogate.json", refused(Code::UnexpectedEndOfHexEscape, 9)},  // ["\ud800"]
        {"i_string_invalid_surrogate.json", refused(Code::UnexpectedEndOfHexEscape, 9)},  // ["\ud800abc"]
        {"i_string_incomplete_surrogate_and_escape_valid.json",
         refused(Code::UnexpectedEndOfHexEscape, 10)},  // ["\uD800\n"]
        // Raw bytes that are not well-formed UTF-8, reported at the closing quote.
        {"i_string_UTF-8_invalid_sequence.json", refused(Code::InvalidUnicodeCodePoint, 9)},
        {"i_string_UTF8_surrogate_U+D800.json", refused(Code::InvalidUnicodeCodePoint, 6)},
        {"i_string_invalid_utf-8.json", refused(Code::InvalidUnicodeCodePoint, 4)},
        {"i_string_iso_latin_1.json", refused(Code::InvalidUnicodeCodePoint, 4)},
        {"i_string_lone_utf8_continuation_byte.json", refused(Code::InvalidUnicodeCodePoint, 4)},
        {"i_string_not_in_unicode_range.json", refused(Code::InvalidUnicodeCodePoint, 7)},
        {"i_string_overlong_sequence_2_bytes.json", refused(Code::InvalidUnicodeCodePoint, 5)},
        {"i_string_overlong_sequence_6_bytes.json", refused(Code::InvalidUnicodeCodePoint, 9)},
        {"i_string_overlong_sequence_6_bytes_null.json", refused(Code::InvalidUnicodeCodePoint, 9)},
        {"i_string_truncated-utf-8.json", refused(Code::InvalidUnicodeCodePoint, 5)},
        // Other encodings and a byte-order mark are not JSON text here.
        {"i_string_UTF-16LE_with_BOM.json", refused(Code::ExpectedValue, 1)},
        {"i_string_utf16BE_no_BOM.json", refused(Code::ExpectedValue, 1)},
        {"i_string_utf16LE_no_BOM.json", refused(Code::ExpectedValue, 2)},
        {"i_structure_UTF-8_BOM_empty_object.json", refused(Code::ExpectedValue, 1)},
        {"i_structure_500_nested_arrays.json", refused(Code::RecursionLimitExceeded, 128)},
    };
    return table;
}

// Suites named PublicSuite* run as a CTest test of their own, which CTest
// lists as skipped when the folder is absent.
class PublicSuite : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_directory(kSuiteDir)) GTEST_SKIP() << "test suite folder not found: " << kSuiteDir;
    }
};

// For input that is valid UTF-8 the text reader must agree with the byte
// reader exactly, value or error.
void expect_text_reader_agrees(const std::string& data, const ParseResult& from_bytes) {
    if (!text::is_valid_utf8(data)) return;
    const auto from_text = parse_json_text(data.data(), data.size());
    ASSERT_EQ(bool(from_text), bool(from_bytes)) << describe(from_text);
    if (from_bytes) {
        EXPECT_TRUE(*from_text == *from_bytes);
    } else {
        EXPECT_EQ(from_text.error().code, from_bytes.error().code);
        EXPECT_EQ(from_text.error().line, from_bytes.error().line);
        EXPECT_EQ(from_text.error().column, from_bytes.error().column);
    }
}

TEST_F(PublicSuite, EveryFileHasTheExpectedOutcome) {
    int seen_y = 0, seen_n = 0, seen_i = 0;
    for (const auto& entry : fs::directory_iterator(kSuiteDir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(name);
        const std::string data = read_file(entry.path());
        const auto r = parse_json_bytes(data.data(), data.size());
        switch (name[0]) {
            case 'y':
                ++seen_y;
                EXPECT_TRUE(r) << describe(r);
                break;
            case 'n':
                ++seen_n;
                EXPECT_FALSE(r);
                break;
            case 'i': {
                ++seen_i;
                const auto it = implementation_defined().find(name);
                if (it == implementation_defined().end()) {
                    ADD_FAILURE() << "no expected outcome for " << name;
                    break;
                }
                const Outcome& want = it->second;
                ASSERT_EQ(bool(r), want.accepted) << describe(r);
                if (!want.accepted) {
                    EXPECT_EQ(r.error().code, want.code) << describe(r);
                    EXPECT_EQ(r.error().line, 1u);
                    EXPECT_EQ(r.error().column, want.column) << describe(r);
                }
                break;
            }
            default:
                continue;
        }
        expect_text_reader_agrees(data, r);
    }
    // Guards against reading an empty or wrong folder and passing vacuously.
    EXPECT_GT(seen_y, 0);
    EXPECT_GT(seen_n, 0);
    EXPECT_EQ(static_cast<std::size_t>(seen_i), implementation_defined().size());
}

}  // namespace
}  // namespace sorvel::json
