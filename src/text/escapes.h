// The rules of JSON string text, written once for the reader, the
// transcoder and the writer: escapes read (with \u and surrogate pairs),
// hex digits, UTF-8 encoding, and the escapes written.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "byte_scan.h"
#include "error_code.h"
#include "utf8.h"

namespace sorvel::text {

using Byte = unsigned char;
using Code = ErrorCode;

inline constexpr auto HEX_DIGITS = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = static_cast<int8_t>(c - 'A' + 10);
    return t;
}();

// The value of the four hex digits at `p`, or a negative number when one of
// them is not a hex digit.
inline int32_t hex4(const Byte* p) {
    const int a = HEX_DIGITS[p[0]], b = HEX_DIGITS[p[1]], c = HEX_DIGITS[p[2]], d = HEX_DIGITS[p[3]];
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

// ---- escapes read ------------------------------------------------------------

// Reads the escape at `p` (a backslash) and returns the byte after it, with
// its code point in `cp`. On a fault: null, with the error's code and `at`
// just past the byte that revealed it (`end` when the input ran out).
inline const Byte* decode_escape(const Byte* p, const Byte* end, uint32_t& cp, Code& code, const Byte*& at) {
    auto failed = [&](Code c, const Byte* where) -> const Byte* {
        code = c;
        at = where;
        return nullptr;
    };
    ++p;
    if (p == end) return failed(Code::EofWhileParsingString, end);
    switch (*p++) {
        case '"':
            cp = '"';
            return p;
        case '\\':
            cp = '\\';
            return p;
        case '/':
            cp = '/';
            return p;
        case 'b':
            cp = '\b';
            return p;
        case 'f':
            cp = '\f';
            return p;
        case 'n':
            cp = '\n';
            return p;
        case 'r':
            cp = '\r';
            return p;
        case 't':
            cp = '\t';
            return p;
        case 'u':
            break;
        default:
            return failed(Code::InvalidEscape, p);
    }
    if (end - p < 4) return failed(Code::EofWhileParsingString, end);
    const int32_t unit = hex4(p);
    p += 4;
    if (unit < 0) return failed(Code::InvalidEscape, p);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return failed(Code::LoneLeadingSurrogateInHexEscape, p);
    if (unit < 0xD800 || unit > 0xDBFF) {
        cp = static_cast<uint32_t>(unit);
        return p;
    }
    for (const Byte expected : {Byte{'\\'}, Byte{'u'}}) {
        if (p == end) return failed(Code::EofWhileParsingString, end);
        if (*p != expected) return failed(Code::UnexpectedEndOfHexEscape, p + 1);
        ++p;
    }
    if (end - p < 4) return failed(Code::EofWhileParsingString, end);
    const int32_t trail = hex4(p);
    p += 4;
    if (trail < 0) return failed(Code::InvalidEscape, p);
    if (trail < 0xDC00 || trail > 0xDFFF) return failed(Code::LoneLeadingSurrogateInHexEscape, p);
    cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(trail) - 0xDC00);
    return p;
}

// Appends the decoded bytes of string text from `p` (inside the quotes) to
// `out` and returns where its closing quote is. `high` becomes nonzero when a
// raw byte above 0x7F passed (escapes yield whole, valid sequences, so only
// then does the result need a UTF-8 check). Faults as decode_escape.
inline const Byte* decode_string(const Byte* p, const Byte* end, std::string& out, unsigned& high, Code& code,
                                 const Byte*& at) {
    for (;;) {
        const Byte* const run = p;
        p = text::find_string_stop(p, end, high);
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) {
            code = Code::EofWhileParsingString;
            at = end;
            return nullptr;
        }
        if (*p == '"') return p;
        if (*p != '\\') {
            code = Code::ControlCharacterWhileParsingString;
            at = p + 1;
            return nullptr;
        }
        uint32_t cp;
        p = decode_escape(p, end, cp, code, at);
        if (p == nullptr) return nullptr;
        char bytes[UTF8_MAX];
        out.append(bytes, static_cast<std::size_t>(encode_utf8(bytes, cp) - bytes));
    }
}

// ---- escapes written ---------------------------------------------------------

// For each byte: 0 when the writer writes it as is, else the letter after
// the backslash ('u' for the \u00XX form).
inline constexpr auto ESCAPE_LETTER = [] {
    std::array<char, 256> t{};
    for (int b = 0; b < 0x20; ++b)
        t[b] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    return t;
}();

// The longest escape written, \u00XX.
inline constexpr std::size_t WRITTEN_ESCAPE_MAX = 6;

// Writes the escape of a byte that needs one (ESCAPE_LETTER nonzero).
inline char* write_escape(char* o, Byte c) {
    const char letter = ESCAPE_LETTER[c];
    o[0] = '\\';
    o[1] = letter;
    if (letter != 'u') return o + 2;
    static constexpr char kHex[] = "0123456789abcdef";
    o[2] = '0';
    o[3] = '0';
    o[4] = kHex[c >> 4];
    o[5] = kHex[c & 0xF];
    return o + 6;
}

// Writes one decoded character as the writer does: the ASCII that needs it
// escaped, everything else as raw UTF-8. Never longer than the shortest
// escape that reads as `cp` (the longest form, \u00XX, comes only from an
// escape of that length).
inline char* write_code_point(char* o, uint32_t cp) {
    if (cp < 0x80 && ESCAPE_LETTER[cp] != 0) return write_escape(o, static_cast<Byte>(cp));
    return encode_utf8(o, cp);
}

}  // namespace sorvel::text
