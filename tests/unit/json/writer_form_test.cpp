// The writer's-form pass at the edge of each thing it checks: a case just
// inside (copied as it stands) and one just outside (rewritten there, or
// refused and left to the full pass), each held to the DOM reader and writer.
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

enum class Verdict { Copied, Rewritten, Refused };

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
constexpr Verdict W = Verdict::Rewritten;
constexpr Verdict X = Verdict::Refused;

TEST(WriterForm, GrammarAndSpaces) {
    check_rows({
        {R"({"a":1})", C},
        {R"({"a": 1})", W},
        {R"({ "a":1})", W},
        {" 1", W},
        {"1 ", W},
        {"1\n", W},
        {"[1,2]", C},
        {"[1, 2]", W},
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
        {R"("\/")", W},  // the writer writes the slash as it is
        {R"("\b\f\n\r\t")", C},
        {R"("\u0001\u001f\u000b")", C},
        {R"("\u000a")", W},  // written \n
        {R"("\u001F")", W},  // upper-case hex
        {R"("\u0020")", W},  // a space is written as it is
        {R"("\u00e9")", W},
        {R"("\u0022")", W},
        {R"("\x")", X},
        {"\"a\x01\"", X},
        {"\"\x7f\"", C},
        {"\" !#\"", C},  // the bytes beside the quote are plain
        {"\"a\x1e\"", X},
        {std::string("\"a\0\"", 4), X},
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
        {R"({"b":1,"a":2})", W},
        {R"({"a":1,"a":2})", W},  // the last one wins: the text shrinks
        {R"({"b":1,"a":2,"b":3})", W},
        {R"({"a":1,"ab":2})", C},
        {R"({"ab":1,"a":2})", W},
        {R"({"":1,"a":2})", C},
        {R"({"a":1,"":2})", W},
        {R"({"abcdefgh1":1,"abcdefgh2":2})", C},
        {R"({"abcdefgh2":1,"abcdefgh1":2})", W},
        {R"({"abcdefgh":1,"abcdefgh":2})", W},
        {R"({"Z":1,"a":2})", C},
        {"{\"z\":1,\"\xc3\xa9\":2}", C},
        {"{\"\xc3\xa9\":1,\"z\":2}", W},
        {R"({"\u0001":1})", X},  // an escaped key sorts by its decoded bytes
        {R"({"a\"":1})", X},
        {R"({"b":{"d":1,"c":[2,{"f":3,"e":4}]},"a":[{"y":1,"x":2}]})", W},
        {R"({"a":{"c":1,"d":2},"b":[{"x":1,"y":2}]})", C},
        {R"([{"b":1,"a":2},1.50])", W},  // refused after a reorder
        // Put in order from the input, or from the output where a member
        // or what came before it was rewritten.
        {R"({ "b":1,"a":2})", W},
        {R"([1.50,{"b":1,"a":2}])", W},
        {R"({"b":1,"a":2.50})", W},
        {R"({"b":[{"d":1,"c":2}],"a":2})", W},
        {R"({"b":"a long value to pass the short copy of a member","a":[1,2,3]})", W},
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
        {object_of(40, false, false), W},
        {object_of(40, false, true), W},
        // Members past the first stack's capacity.
        {object_of(300, false, false), W},
    });
}

TEST(WriterForm, Integers) {
    check_rows({
        {"0", C},
        {"-0", W},  // the double -0.0
        {"01", X},
        {"-1", C},
        {"[1,-12,123]", C},
        {"1234567890123456789", C},
        {"18446744073709551615", C},
        {"18446744073709551616", W},
        {"99999999999999999999", W},
        {"123456789012345678901", W},
        {"-922337203685477580", C},
        {"-9223372036854775808", C},
        {"-9223372036854775809", W},
        {"-10000000000000000000", W},
        {"-", X},
        {"1a", X},
    });
}

TEST(WriterForm, Decimals) {
    check_rows({
        {"1.5", C},
        {"-1.5", C},
        {"1.50", W},  // a trailing zero
        {"12.50", W},
        {"[12.5,3]", C},
        {"12.", X},
        {"12.5e+16", W},  // written 1.25e+17
        {"1.0", C},
        {"100.0", C},
        {"0.0", C},
        {"-0.0", C},
        {"0.00", W},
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
        {"0.000001", W},  // written 1e-6
        {"0.0000123456789012345", C},
        {"0.00001234567890123456", C},
        {"-0.00001", C},
        {"1.2345678901234567", C},
        {"0.10000000000000001", W},  // written 0.1
        {"9007199254740993.0", W},   // the nearest double is ...992
        {"1734336000.1234567", C},
        {"-1734336000.12345670", W},
        // Sixteen and seventeen digits kept only when they are the shortest.
        {"1234567890123456.5", C},  // the point at the plain window's edge
        {"123456789012345.69", C},
        {"123456789012345.67", W},  // the reader's conversion gives ...69's double
        {"-0.30000000000000004", C},
        {"0.000012345678901234568", C},
        {"0.30000000000000001", W},      // written 0.3
        {"4.0000000000000001", W},       // written 4.0
        {"0.8303883685957481", W},       // fifteen digits do
        {"0.8343351417195361", W},       // ...362 is the nearer of sixteen
        {"0.000012345678901234567", W},  // ...568 is the nearer of seventeen
        {"0.0000012345678901234567", W},
        {"0.123456789012345678", W},
    });
}

TEST(WriterForm, ExponentForm) {
    check_rows({
        {"1e+16", C},
        {"1e+15", W},  // written 1000000000000000.0
        {"1e-6", C},
        {"1e-5", W},  // written 0.00001
        {"1.5e+16", C},
        {"-1.5e-7", C},
        {"1.50e+16", W},
        {"1E+16", W},
        {"1e16", W},
        {"1e+016", W},
        {"1e-06", W},
        {"10e+16", W},
        {"0e+16", W},
        {"1.e+16", X},
        {"1e+", X},
        {"1e+1", W},
        // Ten to at most the 22nd beside the digits.
        {"1e+22", C},
        {"1e+23", C},  // from here on, by conversion
        {"1.5e+23", C},
        {"1.5e+24", C},
        {"1e-22", C},
        {"1e-23", W},
        {"1.5e-21", C},
        {"1.5e-22", W},
        {"1.23456789012345e+20", C},
        {"1.234567890123456e+20", C},
        {"1e+100", C},
        {"1e+400", X},  // out of range
        {"1.00000000000000000001e+100", W},
        {"[1e+16,2]", C},
        {"[1e+160]", C},
    });
}

std::string repeated(const std::string& item, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i)
        s += (i > 0 ? "," : "") + item;
    return s + "]";
}

// Built by appends: GCC 12 at -O3 warns (-Wrestrict, a false positive) on
// "[" + std::string&& once the operands inline.
std::string mixed_array() {
    std::string text = "[";
    text += repeated("1E2", 40);
    text += ",";
    text += object_of(40, false, true);
    text += "]";
    return text;
}

TEST(WriterForm, RewritesAmidCopiedText) {
    check_rows({
        // Spaces, escapes and doubles of a host's default encoder, and an
        // object put in order after text before it shrank.
        {R"({"msg": "caf\u00e9 \/ \"q\"", "created": 1734336000.1234567, "ok": true})", W},
        {R"({"b":1.50,"a":[1E2,-0,"\u0041"],"c":{"z":1, "y":2}})", W},
        {R"({"b":1,"a":2,"b":3, "a":4})", W},
        // Numbers whose text grows, past the room made for the input.
        {repeated("1e5", 300), W},
        {repeated("-0", 300), W},
        {mixed_array(), W},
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
        {nested(MAX_DEPTH - 2, "{\"b\":1,\"a\":2}"), W},
        {nested(MAX_DEPTH - 1, "{\"a\":1}"), X},
    });
}

}  // namespace
}  // namespace sorvel::json
