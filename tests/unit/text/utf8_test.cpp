// UTF-8 well-formedness as every text input and the reader check it.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace sorvel::text {
namespace {

TEST(Utf8, WellFormedness) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii that is longer than eight bytes", true},
        {"\xC3\xA9", true},           // U+00E9
        {"\xE2\x82\xAC", true},       // U+20AC
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF0\x80\x80\xAF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate D800
        {"\xED\x9F\xBF", true},       // U+D7FF
        {"\xFF", false},
        {"\x80", false},                 // lone continuation
        {"\xC3", false},                 // truncated
        {"abcdefgh\xE2\x82", false},     // truncated after the fast path
        {std::string("a\0b", 3), true},  // NUL is a character
        // Characters back to back or one ASCII byte apart, then two apart.
        {"\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80,\xC3\xA9", true},
        {"\xC3\xA9 ", true},
        {"\xC3\xA9  \xC3\xA9", true},
        {"\xC3\xA9 \xC3", false},
        {"\xC3\xA9 \x80", false},
        {"\xC3\xA9\xED\xA0\x80", false},
        {"\xE2\x82\xAC\xE2\x82", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace sorvel::text
