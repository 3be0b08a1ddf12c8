// The writer's-form pass at the edge of each thing it checks: a case just
// inside (copied, or put in key order) and one just outside (refused, for the
// full pass), each held to the DOM reader and writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/transcode.h"
#include "json/writer.h"
#include "json/writer_form.h"
#include "support/compact_json.h"

namespace sorvel::json {
namespace {

const std::string kHeld = "held ";

enum class Verdict { Copied, Reordered, Refused };

struct Row {
    std::string input;
    Verdict verdict;
};

void check_rows(const std::vector<Row>& rows) {
    TranscodeScratch scratch;  // one for all rows, as a thread keeps it
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        const ParseResult dom = parse_json_bytes(row.input.data(), row.input.size());
        TextBuffer out;
        out.append(kHeld);
        const bool ok = copy_writer_form(out, scratch, row.input.data(), row.input.size());
        EXPECT_EQ(ok, row.verdict != Verdict::Refused);
        if (ok) {
            ASSERT_TRUE(dom) << dom.error().display();
            const std::string text = json_text(*dom);
            EXPECT_EQ(out.view(), kHeld + text);
            EXPECT_EQ(text == row.input, row.verdict == Verdict::Copied);
        } else {
            EXPECT_EQ(out.view(), kHeld);
        }
        // Whatever the verdict, the event path gives what the DOM gives.
        std::string full;
        const auto r = test_support::append_compact_json(full, row.input.data(), row.input.size());
        ASSERT_EQ(bool(r), bool(dom));
        if (dom) {
            EXPECT_EQ(full, json_text(*dom));
        }
    }
}

constexpr Verdict C = Verdict::Copied;
constexpr Verdict R = Verdict::Reordered;
constexpr Verdict X = Verdict::Refused;

TEST(WriterForm, GrammarAndSpaces) {
    check_rows({
        {R"({"a":1})", C},
        {R"({"a": 1})", X},
        {R"({ "a":1})", X},
        {" 1", X},
        {"1 ", X},
        {"1\n", X},
        {"[1,2]", C},
        {"[1, 2]", X},
        {"[]", C},
        {"{}", C},
        {"[[],{}]", C},
        {"[ ]", X},
        {"[1,]", X},
        {"[1", X},
        {R"({"a"})", X},
        {R"({"a":})", X},
        {"", X},
        {"1]", X},
        {"[1}", X},
        {R"({"a":1])", X},
        {"true", C},
        {"tru", X},
        {"[false]", C},
        {"[fals]", X},
        {"null", C},
        {"nul", X},
        {"[true,false,null]", C},
        {"truex", X},
    });
}

TEST(WriterForm, StringsAndEscapes) {
    check_rows({
        {R"("abc")", C},
        {R"("a\"b\\c")", C},
        {R"("/")", C},
        {R"("\/")", X},  // the writer writes the slash as it is
        {R"("\b\f\n\r\t")", C},
        {R"("\u0001\u001f\u000b")", C},
        {R"("\u000a")", X},  // written \n
        {R"("\u001F")", X},  // upper-case hex
        {R"("\u0020")", X},  // a space is written as it is
        {R"("\u00e9")", X},
        {R"("\u0022")", X},
        {R"("\x")", X},
        {"\"a\x01\"", X},
        {"\"\x7f\"", C},
        {"\"caf\xc3\xa9\"", C},
        {"\"caf\xc3\"", X},
        {"\"\xed\xa0\x80\"", X},      // an encoded surrogate
        {"\"\xf4\x8f\xbf\xbf\"", C},  // U+10FFFF
        {"\"\xf4\x90\x80\x80\"", X},
        // Multi-byte characters across the scanner's 16-byte blocks.
        {"\"0123456789abcd\xc3\xa9\xe2\x82\xac-0123456789abcdef\xf0\x9f\x98\x80\"", C},
        {"\"0123456789abcde\xc3\x28\"", X},
        {"\"0123456789abcdef0123456789abcdef", X},
    });
}

TEST(WriterForm, KeyOrder) {
    check_rows({
        {R"({"a":1,"b":2})", C},
        {R"({"b":1,"a":2})", R},
        {R"({"a":1,"a":2})", X},  // the last one wins: the text shrinks
        {R"({"b":1,"a":2,"b":3})", X},
        {R"({"a":1,"ab":2})", C},
        {R"({"ab":1,"a":2})", R},
        {R"({"":1,"a":2})", C},
        {R"({"a":1,"":2})", R},
        {R"({"abcdefgh1":1,"abcdefgh2":2})", C},
        {R"({"abcdefgh2":1,"abcdefgh1":2})", R},
        {R"({"abcdefgh":1,"abcdefgh":2})", X},
        {R"({"Z":1,"a":2})", C},
        {"{\"z\":1,\"\xc3\xa9\":2}", C},
        {"{\"\xc3\xa9\":1,\"z\":2}", R},
        {R"({"\u0001":1})", X},  // an escaped key sorts by its decoded bytes
        {R"({"a\"":1})", X},
        {R"({"b":{"d":1,"c":[2,{"f":3,"e":4}]},"a":[{"y":1,"x":2}]})", R},
        {R"({"a":{"c":1,"d":2},"b":[{"x":1,"y":2}]})", C},
        {R"([{"b":1,"a":2},1.50])", X},  // refused after a reorder
        {R"({"b":"a long value to pass the short copy of a member","a":[1,2,3]})", R},
    });
}

// n members with keys in ascending or descending order; with `duplicate`,
// the last member takes the first one's key.
std::string object_of(int n, bool ascending, bool duplicate) {
    std::string s = "{";
    const int first = ascending ? 0 : n - 1;
    for (int i = 0; i < n; ++i) {
        const int k = duplicate && i == n - 1 ? first : (ascending ? i : n - 1 - i);
        if (i > 0) s += ',';
        s += "\"key" + std::to_string(100 + k) + "\":" + std::to_string(i);
    }
    return s + "}";
}

TEST(WriterForm, LargeObjects) {
    check_rows({
        {object_of(40, true, false), C},
        {object_of(40, false, false), R},
        {object_of(40, false, true), X},
        // Members past the first stack's capacity.
        {object_of(300, false, false), R},
    });
}

TEST(WriterForm, Integers) {
    check_rows({
        {"0", C},
        {"-0", X},  // the double -0.0
        {"01", X},
        {"-1", C},
        {"[1,-12,123]", C},
        {"1234567890123456789", C},
        {"18446744073709551615", C},
        {"18446744073709551616", X},
        {"99999999999999999999", X},
        {"123456789012345678901", X},
        {"-922337203685477580", C},
        {"-9223372036854775808", C},
        {"-9223372036854775809", X},
        {"-10000000000000000000", X},
        {"-", X},
        {"1a", X},
    });
}

TEST(WriterForm, Decimals) {
    check_rows({
        {"1.5", C},
        {"-1.5", C},
        {"1.50", X},  // a trailing zero
        {"1.0", C},
        {"100.0", C},
        {"0.0", C},
        {"-0.0", C},
        {"0.00", X},
        {"1.", X},
        {".5", X},
        {"01.5", X},
        // Fifteen significant digits are judged from the text; past them the
        // reader's own conversion and the writer's digits decide.
        {"12345678901234.0", C},
        {"123456789012345.0", C},
        {"1.23456789012345", C},
        {"1.234567890123456", C},
        {"12345678.1234567", C},
        {"12345678.12345678", C},
        {"0.123456789012345", C},
        {"0.1234567890123456", C},
        // At most four zeros after the point.
        {"0.0001", C},
        {"0.00001", C},
        {"0.000001", X},  // written 1e-6
        {"0.0000123456789012345", C},
        {"0.00001234567890123456", C},
        {"-0.00001", C},
        {"1.2345678901234567", C},
        {"0.10000000000000001", X},  // written 0.1
        {"9007199254740993.0", X},   // the nearest double is ...992
        {"1734336000.1234567", C},
        {"-1734336000.12345670", X},
    });
}

TEST(WriterForm, ExponentForm) {
    check_rows({
        {"1e+16", C},
        {"1e+15", X},  // written 1000000000000000.0
        {"1e-6", C},
        {"1e-5", X},  // written 0.00001
        {"1.5e+16", C},
        {"-1.5e-7", C},
        {"1.50e+16", X},
        {"1E+16", X},
        {"1e16", X},
        {"1e+016", X},
        {"1e-06", X},
        {"10e+16", X},
        {"0e+16", X},
        {"1.e+16", X},
        {"1e+", X},
        {"1e+1", X},
        // Ten to at most the 22nd beside the digits.
        {"1e+22", C},
        {"1e+23", C},  // from here on, by conversion
        {"1.5e+23", C},
        {"1.5e+24", C},
        {"1e-22", C},
        {"1e-23", X},
        {"1.5e-21", C},
        {"1.5e-22", X},
        {"1.23456789012345e+20", C},
        {"1.234567890123456e+20", C},
        {"1e+100", C},
        {"1e+400", X},  // out of range
        {"1.00000000000000000001e+100", X},
        {"[1e+16,2]", C},
        {"[1e+160]", C},
    });
}

TEST(WriterForm, NestingLimit) {
    const auto nested = [](int n, const std::string& inner) {
        return std::string(static_cast<std::size_t>(n), '[') + inner +
               std::string(static_cast<std::size_t>(n), ']');
    };
    check_rows({
        {nested(MAX_DEPTH - 1, "1"), C},
        {nested(MAX_DEPTH, "1"), X},
        {nested(MAX_DEPTH - 2, "[]"), C},
        {nested(MAX_DEPTH - 1, "[]"), X},
        {nested(MAX_DEPTH - 2, "{\"b\":1,\"a\":2}"), R},
        {nested(MAX_DEPTH - 1, "{\"a\":1}"), X},
    });
}

}  // namespace
}  // namespace sorvel::json
