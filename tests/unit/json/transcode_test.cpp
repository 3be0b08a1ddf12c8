// The transcoder against the DOM reader and writer: the same text for every
// value, the same error for every fault, and `out` untouched on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/transcode.h"
#include "support/compact_json.h"
#include "json/writer.h"
#include "support/files.h"

namespace sorvel::json {
namespace {

namespace fs = std::filesystem;

const std::string kPrefix = "held before ";

std::string describe(const Expected<void, JsonError>& r) { return r ? "ok" : r.error().display(); }

// Both paths over the same bytes: the transcoder must append exactly the
// DOM path's text, or fail with its error and leave `out` as it was.
void expect_matches_dom(std::string_view input) {
    const ParseResult dom = parse_json_bytes(input.data(), input.size());
    std::string out = kPrefix;
    const auto r = test_support::append_compact_json(out, input.data(), input.size());
    ASSERT_EQ(bool(r), bool(dom)) << describe(r) << " / " << (dom ? "ok" : dom.error().display());
    TextBuffer pass;
    TranscodeScratch scratch;
    EXPECT_EQ(transcode_json(pass, scratch, input.data(), input.size()), bool(dom)) << "the one pass alone";
    if (dom) {
        EXPECT_EQ(out, kPrefix + json_text(*dom));
        EXPECT_EQ(pass.view(), json_text(*dom));
    } else {
        EXPECT_EQ(out, kPrefix);
        EXPECT_EQ(r.error().code, dom.error().code);
        EXPECT_EQ(r.error().line, dom.error().line);
        EXPECT_EQ(r.error().column, dom.error().column);
    }
}

struct TextRow {
    const char* input;
    const char* text;
};

void check_text_rows(const std::vector<TextRow>& rows) {
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.input);
        std::string out = kPrefix;
        const auto r = test_support::append_compact_json(out, row.input, std::strlen(row.input));
        ASSERT_TRUE(r) << describe(r);
        EXPECT_EQ(out, kPrefix + row.text);
        expect_matches_dom(row.input);
    }
}

TEST(Transcode, ObjectKeysComeOutSortedLastDuplicateKept) {
    check_text_rows({
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"a":1,"a":2,"a":3,"b":4})", R"({"a":3,"b":4})"},
        {R"({"ab":1,"a":2,"abc":3})", R"({"a":2,"ab":1,"abc":3})"},
        {R"({"abcdefghij":1,"abcdefghi":2,"abcdefgh":3})", R"({"abcdefgh":3,"abcdefghi":2,"abcdefghij":1})"},
        {R"({"":1,"a":2,"":3})", R"({"":3,"a":2})"},
        // Keys sort by their decoded bytes, not by their escaped text.
        {R"({"#":1,"\u0022":2})", R"({"\"":2,"#":1})"},
        {R"({"\u0022":2,"#":1})", R"({"\"":2,"#":1})"},
        {R"({"a":1,"\u0061":2})", R"({"a":2})"},
        {R"({"a\u0000":1,"a":2})", R"({"a":2,"a\u0000":1})"},
        // Bytes above 0x7F sort after ASCII.
        {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
        {"{\"\\u00e9\":1,\"\xc3\xa9\":2,\"z\":3}", "{\"z\":3,\"\xc3\xa9\":2}"},
        // Nested objects are final before the outer one is reordered.
        {R"([{"b":1,"a":2},{"d":{"y":1,"x":2},"c":[]}])", R"([{"a":2,"b":1},{"c":[],"d":{"x":2,"y":1}}])"},
        {R"({"\u007a":{"\u0062":1,"a":2},"\u0079":0})", R"({"y":0,"z":{"a":2,"b":1}})"},
        {R"({"b":{"d":1,"c":2},"a":{"f":[{"h":1,"g":2}],"e":3},"b":{"z":0}})",
         R"({"a":{"e":3,"f":[{"g":2,"h":1}]},"b":{"z":0}})"},
        {" { \"b\" : { } , \"a\" : [ ] } \n", R"({"a":[],"b":{}})"},
    });
}

TEST(Transcode, NumbersAndStringsInTheWritersForm) {
    check_text_rows({
        {"1E2", "100.0"},
        {"-0", "-0.0"},
        {"0", "0"},
        {"1.50", "1.5"},
        {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"1e-400", "0.0"},
        {"[1e16,0.000001,123456789012345678901234567890]", "[1e+16,1e-6,1.2345678901234568e+29]"},
        {R"("\u00e9\/")", "\"\xc3\xa9/\""},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {R"("\b\f\n\r\t\u0008\u001f\"\\")", R"("\b\f\n\r\t\b\u001f\"\\")"},
        {"\"\x7f\\u007f\"", "\"\x7f\x7f\""},
        {"[true,false,null]", "[true,false,null]"},
    });
}

// Numbers on each edge of the rule that decides when a number's own digits
// are its double's shortest digits (at most 15 significant digits, S at most
// 2^53, |E| at most 22), and of the writer's layout; each is also held to the
// value-tree path.
TEST(Transcode, NumbersOnTheEdgesOfTheExactRule) {
    check_text_rows({
        // 15 significant digits copy or rebuild; 16 take the shortest digits.
        {"1.23456789012345", "1.23456789012345"},
        {"1.234567890123456", "1.234567890123456"},
        {"12345678901234.5", "12345678901234.5"},
        {"0.123456789012345", "0.123456789012345"},
        {"0.1234567890123456", "0.1234567890123456"},
        {"-99999999999999.9", "-99999999999999.9"},
        {"-999999999999999.9", "-1000000000000000.0"},
        {"1734336000.1234567", "1734336000.1234567"},
        // Trailing zeros count in S but not among the digits.
        {"9007199254740990e-3", "9007199254740.99"},
        {"9007199254741000e-3", "9007199254741.0"},
        {"1.500", "1.5"},
        {"10.10", "10.1"},
        {"120e-1", "12.0"},
        {"1500E-3", "1.5"},
        {"0.000010", "0.00001"},
        {"0.0000010", "1e-6"},
        {"100.0", "100.0"},
        {"1.0e0", "1.0"},
        // The exponent range of exact powers of ten.
        {"1e22", "1e+22"},
        {"1e-22", "1e-22"},
        {"1e23", "1e+23"},
        {"123e-22", "1.23e-20"},
        {"4.5E+21", "4.5e+21"},
        // Where the layout turns to exponent form.
        {"0.0001", "0.0001"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"-0.00001234", "-0.00001234"},
        {"1234567890123456.0", "1234567890123456.0"},
        {"12345678901234567.0", "1.2345678901234566e+16"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        // Zeros keep their sign; integers keep their kind up to 64 bits.
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"0.0", "0.0"},
        {"-0e5", "-0.0"},
        {"0e-400", "0.0"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854775808"},
        {"-9223372036854775807", "-9223372036854775807"},
        {"-999999999999999999", "-999999999999999999"},
        {"-9999999999999999999", "-1e+19"},
        {"9999999999999999999", "9999999999999999999"},
        {"18446744073709551615", "18446744073709551615"},
        {"184467440737095516150", "1.844674407370955e+20"},
    });
    // Beyond the rule the reader's conversion is not always the correctly
    // rounded one; only the value-tree path knows these texts.
    for (const char* input : {"9007199254740992.0", "9007199254740993.0", "9007199254740993", "1e-23",
                              "6450e182", "0.1e-22", "1234567890123456789012e-30", "2.2250738585072011e-308",
                              "4.9e-324", "1.7976931348623157e308", "0.30000000000000004", "123.456e-7",
                              // A frozen significand takes fraction digits again.
                              "18446744073709551619.5", "123456789012345678901.25"}) {
        SCOPED_TRACE(input);
        expect_matches_dom(input);
    }
}

TEST(Transcode, ErrorsMatchTheReaderAndRestoreOut) {
    const std::string deep(128, '[');
    const std::vector<std::string> inputs = {
        "",
        "   ",
        R"({"b":1,"a":)",
        R"({"b":1,"a":2}x)",
        "[1,2,\"\xff\"]",
        "{\"b\":[1,{\"c\":\"\x01\"}]}",
        R"({"a":[1,2,]})",
        R"({"b":{"y":1,"x":2},"a":1e999})",
        R"(["\ud800"])",
        R"({"a" 1})",
        "[1,\n 2,\n tru]",
        deep,
        std::string(127, '[') + std::string(127, ']'),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        expect_matches_dom(input);
    }
}

TEST(Transcode, LargeShuffledObjectMatchesTheDomPath) {
    std::vector<std::string> members;
    for (int i = 0; i < 200000; ++i) {
        // Keys share long prefixes, and some repeat with another value.
        const std::string key = "member-" + std::to_string(i % 190000);
        const std::string value = std::to_string(i);
        members.push_back("\"" + key + "\":" + (i % 7 == 0 ? "{\"y\":1,\"x\":" + value + "}" : value));
    }
    std::mt19937 rng(7);
    std::shuffle(members.begin(), members.end(), rng);
    std::string input = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) input += ',';
        input += members[i];
    }
    input += '}';
    expect_matches_dom(input);
}

TEST(PublicSuiteTranscode, GivesTheSameOutcomeOnBothPaths) {
    const fs::path dir = fs::path(SORVEL_SHARED_DATA) / "json-test-suite" / "test_parsing";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "test suite folder not found: " << dir;
    bool any = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().filename().string());
        expect_matches_dom(test_support::read_file(entry.path()));
        any = true;
    }
    EXPECT_TRUE(any) << "no .json files in " << dir;
}

}  // namespace
}  // namespace sorvel::json
