// UTF-8 well-formedness, shared by the JSON reader and the text inputs
// (environment values, the host environment file, configuration files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvel::text {

// True when `s` is well-formed UTF-8: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The longest UTF-8 sequence of one code point.
inline constexpr std::size_t UTF8_MAX = 4;

// Writes the UTF-8 bytes of `cp` (at most U+10FFFF, no surrogate).
inline char* encode_utf8(char* o, uint32_t cp) {
    if (cp < 0x80) {
        *o = static_cast<char>(cp);
        return o + 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<char>(0xC0 | (cp >> 6));
        o[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return o + 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<char>(0xE0 | (cp >> 12));
        o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return o + 3;
    }
    o[0] = static_cast<char>(0xF0 | (cp >> 18));
    o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return o + 4;
}

}  // namespace sorvel::text
