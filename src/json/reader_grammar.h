// The JSON reading rules shared by every reader: grammar, strings, numbers,
// nesting budget and error positions. What becomes of each value is up to a
// sink: the DOM reader builds values, the transcoder writes compact text.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "../text/byte_scan.h"
#include "../text/utf8.h"
#include "pow10.h"
#include "reader.h"
#include "../text/escapes.h"
#include "value.h"

namespace sorvel::json::grammar {

using Code = JsonError::Code;
using Byte = unsigned char;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr uint64_t I64_MIN_MAGNITUDE = uint64_t{1} << 63;
constexpr int64_t I32_MAX = std::numeric_limits<int32_t>::max();
constexpr int64_t I32_MIN = std::numeric_limits<int32_t>::min();

inline bool is_digit(Byte c) { return static_cast<Byte>(c - '0') < 10; }
inline bool is_space(Byte c) {
    constexpr uint64_t SPACES =
        (uint64_t{1} << ' ') | (uint64_t{1} << '\n') | (uint64_t{1} << '\r') | (uint64_t{1} << '\t');
    return c <= ' ' && ((SPACES >> c) & 1) != 0;
}

// Whether S * 10 + d stays within an unsigned 64-bit integer.
inline bool fits(uint64_t s, unsigned d) {
    return s < U64_MAX / 10 || (s == U64_MAX / 10 && d <= U64_MAX % 10);
}

inline int64_t clamp_i32(int64_t v) { return v > I32_MAX ? I32_MAX : (v < I32_MIN ? I32_MIN : v); }

// Digit runs are read up to eight bytes at a time, as one word whose lowest
// byte is the first.
constexpr uint64_t ZEROS = 0x3030303030303030ULL;  // eight '0'
// While S is below this, eight more digits cannot pass the 64-bit limit.
constexpr uint64_t EIGHT_DIGITS_FIT = (U64_MAX - 99999999) / 100000000;
constexpr uint64_t SMALL_POW10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// How many of the word's bytes, from the first, are ASCII digits (0 to 8).
inline int leading_digits(uint64_t word) {
    const uint64_t t = word ^ ZEROS;
    // A byte is flagged unless it was 0x30-0x39; carries only run upwards
    // from a flagged byte, so the lowest flag is exact.
    const uint64_t bad = (t | (t + 0x0606060606060606ULL)) & 0xF0F0F0F0F0F0F0F0ULL;
    return bad == 0 ? 8 : std::countr_zero(bad) / 8;
}

// The value of the word's first n digits, 1 <= n <= 8.
inline uint64_t digits_value(uint64_t word, int n) {
    // Push the digits to the top and pad below with '0', then combine pairs,
    // quads and the two halves.
    if (n < 8) word = (word << (8 * (8 - n))) | (ZEROS >> (8 * n));
    word -= ZEROS;
    word = word * 10 + (word >> 8);
    return (((word & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

inline JsonError make_error(Code code, const Byte* begin, std::size_t offset) {
    JsonError err;
    err.code = code;
    uint64_t line = 1;
    std::size_t line_start = 0;
    const Byte* p = begin;
    const Byte* stop = begin + offset;
    while (p != stop) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
        if (lf == nullptr) break;
        p = static_cast<const Byte*>(lf) + 1;
        ++line;
        line_start = static_cast<std::size_t>(p - begin);
    }
    err.line = line;
    err.column = offset - line_start;
    return err;
}

// Double from a decimal significand and exponent, by repeated single rounded
// multiplications and divisions with the nearest doubles to powers of ten.
// This is deliberately not the correctly rounded conversion: the digits
// written back must be those this arithmetic gives. False when too large.
inline bool decimal_to_double(uint64_t significand, int64_t exponent, double& out) {
    double d = static_cast<double>(significand);
    for (;;) {
        if (exponent >= 0 && exponent <= POW10_MAX) {
            d *= POW10[exponent];
            if (std::isinf(d)) return false;
            break;
        }
        if (exponent < 0 && exponent >= -POW10_MAX) {
            d /= POW10[-exponent];
            break;
        }
        if (d == 0) break;
        if (exponent > POW10_MAX) return false;
        d /= POW10[POW10_MAX];
        exponent += POW10_MAX;
    }
    out = d;
    return true;
}

// Appends the digits from p to s by words while they surely fit; fraction
// digits also count down the exponent. Returns where it stopped; the caller
// finishes digit by digit.
inline const Byte* take_digits(const Byte* p, const Byte* end, uint64_t& s, int64_t& e, bool fraction) {
    while (end - p >= 8 && s < EIGHT_DIGITS_FIT) {
        const uint64_t word = text::load_first_low(p);
        const int n = leading_digits(word);
        if (n == 0) break;
        s = s * SMALL_POW10[n] + digits_value(word, n);
        if (fraction) e -= n;
        p += n;
        if (n < 8) break;
    }
    return p;
}

// A number's text as read: its sign, the significand S and the decimal
// exponent E, before it becomes an integer or a double.
struct NumberText {
    uint64_t significand = 0;
    int64_t exponent = 0;  // within the signed 32-bit range
    bool negative = false;
    bool integer = true;  // no fraction, no exponent and no dropped digit
    bool zero = false;    // an exponent too large for 32 bits made the number zero
};

// Reads the number that starts at p (at `-` or a digit). Returns the byte
// after it, or null with the error's code and the position just past the
// byte that revealed it. The one number reading of every reader and the
// transcoder, so a change to the rules reaches them all.
inline const Byte* scan_number(const Byte* p, const Byte* end, NumberText& n, Code& code, const Byte*& at) {
    auto failed = [&](Code c, const Byte* where) -> const Byte* {
        code = c;
        at = where;
        return nullptr;
    };
    const bool negative = *p == '-';
    n.negative = negative;
    if (negative) {
        ++p;
        if (p == end) return failed(Code::EofWhileParsingValue, end);
        if (!is_digit(*p)) return failed(Code::InvalidNumber, p + 1);
    }

    uint64_t s = 0;
    int64_t e = 0;
    bool integer = true;
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p)) return failed(Code::InvalidNumber, p + 1);
    } else {
        p = take_digits(p, end, s, e, false);
        // Once a digit no longer fits, the significand stays as it is and
        // each further integer digit only scales it.
        while (p != end && is_digit(*p)) {
            const unsigned d = static_cast<unsigned>(*p - '0');
            if (!fits(s, d)) {
                integer = false;
                for (; p != end && is_digit(*p); ++p)
                    ++e;
                break;
            }
            s = s * 10 + d;
            ++p;
        }
    }

    if (p != end && *p == '.') {
        integer = false;
        ++p;
        if (p == end) return failed(Code::EofWhileParsingValue, end);
        if (!is_digit(*p)) return failed(Code::InvalidNumber, p + 1);
        // Fraction digits are appended while they fit, even after the
        // integer part froze the significand (whatever else converts a
        // number's text must follow this rule to get the same double); the
        // first that does not fit ends the appending.
        p = take_digits(p, end, s, e, true);
        while (p != end && is_digit(*p)) {
            const unsigned d = static_cast<unsigned>(*p - '0');
            if (!fits(s, d)) {
                while (p != end && is_digit(*p))
                    ++p;
                break;
            }
            s = s * 10 + d;
            --e;
            ++p;
        }
    }

    if (p != end && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        bool exponent_negative = false;
        if (p != end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
        if (p == end) return failed(Code::EofWhileParsingValue, end);
        if (!is_digit(*p)) return failed(Code::InvalidNumber, p + 1);
        int64_t x = 0;
        while (p != end && is_digit(*p)) {
            x = x * 10 + (*p++ - '0');
            if (x > I32_MAX) {
                if (s != 0 && !exponent_negative) return failed(Code::NumberOutOfRange, p);
                // A zero significand or a huge negative exponent: zero.
                while (p != end && is_digit(*p))
                    ++p;
                n.significand = 0;
                n.exponent = 0;
                n.integer = false;
                n.zero = true;
                return p;
            }
        }
        // The exponent saturates as a signed 32-bit value would.
        e = clamp_i32(clamp_i32(e) + (exponent_negative ? -x : x));
    }
    n.significand = s;
    n.exponent = clamp_i32(e);
    n.integer = integer;
    return p;
}

// The double a number that is not an integer stands for, sign included.
// False when it is out of range (reported at the number's last byte).
inline bool number_to_double(const NumberText& n, double& out) {
    double d = 0;
    if (!n.zero && !decimal_to_double(n.significand, n.exponent, d)) return false;
    out = n.negative ? -d : d;
    return true;
}

// A double that the reader produced, always finite.
inline JsonNumber number(double d) { return *JsonNumber::from_double(d); }

// Reads one document from a byte range and hands each value to `Sink`:
//   Slot                       where a value goes (passed by value)
//   std::string& decode_buffer()   where an escaped string is decoded
//   null_value, bool_value, number_value(Slot, ...)
//   string_value(Slot, raw)            a string without escapes: its bytes
//   escaped_string_value(Slot, std::string& decoded)
//   Array array_open(Slot); Slot array_element(Array&, bool first);
//   array_close(Slot, Array&)
//   empty_object(Slot); Object object_open(Slot);
//   object_key(Object&, raw, bool first);
//   escaped_object_key(Object&, std::string& decoded, bool first);
//   Slot member_value(Object&); object_close(Slot, Object&)
// A failed read leaves the sink half-fed; the caller discards what it built.
template <bool kCheckUtf8, class Sink>
class Reader {
public:
    using Slot = typename Sink::Slot;

    Reader(const char* data, std::size_t length, Sink& sink)
        : begin_(reinterpret_cast<const Byte*>(data)), p_(begin_), end_(begin_ + length), sink_(sink) {}

    bool parse_document(Slot out) {
        skip_space();
        if (p_ == end_) return fail_eof(Code::EofWhileParsingValue);
        if (!parse_value(out)) return false;
        skip_space();
        if (p_ != end_) return fail(Code::TrailingCharacters, p_ + 1);
        return true;
    }

    // The error of a failed parse_document, with its line and column.
    JsonError error() const { return make_error(code_, begin_, offset_); }

private:
    // `after` is just past the byte that revealed the error.
    bool fail(Code code, const Byte* after) {
        code_ = code;
        offset_ = static_cast<std::size_t>(after - begin_);
        return false;
    }
    bool fail_eof(Code code) { return fail(code, end_); }

    void skip_space() {
        if (p_ == end_ || !is_space(*p_)) return;
        ++p_;
        // Indentation comes in runs of spaces: find the first byte that is
        // not a space eight at a time, then look at it.
        while (end_ - p_ >= 8) {
            const uint64_t not_space = text::load_first_low(p_) ^ (text::ONES * ' ');
            if (not_space == 0) {
                p_ += 8;
                continue;
            }
            p_ += std::countr_zero(not_space) / 8;
            if (!is_space(*p_)) return;
            ++p_;
        }
        while (p_ != end_ && is_space(*p_))
            ++p_;
    }

    // p_ is at a byte that is not whitespace.
    bool parse_value(Slot out) {
        switch (*p_) {
            case '"': {
                std::string_view raw;
                bool escaped;
                std::string& decoded = sink_.decode_buffer();
                if (!read_string(raw, decoded, escaped)) return false;
                if (escaped) {
                    sink_.escaped_string_value(out, decoded);
                } else {
                    sink_.string_value(out, raw);
                }
                return true;
            }
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return parse_number(out);
            case '[':
                return parse_array(out);
            case '{':
                return parse_object(out);
            case 't':
                if (!parse_literal("true", 4)) return false;
                sink_.bool_value(out, true);
                return true;
            case 'f':
                if (!parse_literal("false", 5)) return false;
                sink_.bool_value(out, false);
                return true;
            case 'n':
                if (!parse_literal("null", 4)) return false;
                sink_.null_value(out);
                return true;
            default:
                return fail(Code::ExpectedValue, p_ + 1);
        }
    }

    // p_ is at the first letter, already matched.
    bool parse_literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
            p_ += n;
            return true;
        }
        for (std::size_t i = 1; i < n; ++i) {
            if (p_ + i == end_) return fail_eof(Code::EofWhileParsingValue);
            if (p_[i] != static_cast<Byte>(word[i])) return fail(Code::ExpectedIdent, p_ + i + 1);
        }
        p_ += n;  // not reached: the fast path matched
        return true;
    }

    bool parse_array(Slot out) {
        if (--budget_ == 0) return fail(Code::RecursionLimitExceeded, p_ + 1);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_eof(Code::EofWhileParsingList);
        typename Sink::Array elements = sink_.array_open(out);
        if (*p_ != ']') {
            for (bool first = true;; first = false) {
                if (!parse_value(sink_.array_element(elements, first))) return false;
                skip_space();
                if (p_ == end_) return fail_eof(Code::EofWhileParsingList);
                if (*p_ == ']') break;
                if (*p_ != ',') return fail(Code::ExpectedListCommaOrEnd, p_ + 1);
                ++p_;
                skip_space();
                if (p_ == end_) return fail_eof(Code::EofWhileParsingValue);
                if (*p_ == ']') return fail(Code::TrailingComma, p_ + 1);
            }
        }
        ++p_;
        ++budget_;
        sink_.array_close(out, elements);
        return true;
    }

    bool parse_object(Slot out) {
        if (--budget_ == 0) return fail(Code::RecursionLimitExceeded, p_ + 1);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_eof(Code::EofWhileParsingObject);
        if (*p_ == '}') {
            ++p_;
            ++budget_;
            sink_.empty_object(out);
            return true;
        }
        typename Sink::Object members = sink_.object_open(out);
        for (bool first = true;; first = false) {
            if (*p_ != '"') return fail(Code::KeyMustBeAString, p_ + 1);
            std::string_view raw;
            bool escaped;
            std::string& decoded = sink_.decode_buffer();
            if (!read_string(raw, decoded, escaped)) return false;
            if (escaped) {
                sink_.escaped_object_key(members, decoded, first);
            } else {
                sink_.object_key(members, raw, first);
            }
            skip_space();
            if (p_ == end_) return fail_eof(Code::EofWhileParsingObject);
            if (*p_ != ':') return fail(Code::ExpectedColon, p_ + 1);
            ++p_;
            skip_space();
            if (p_ == end_) return fail_eof(Code::EofWhileParsingValue);
            if (!parse_value(sink_.member_value(members))) return false;
            skip_space();
            if (p_ == end_) return fail_eof(Code::EofWhileParsingObject);
            if (*p_ == '}') break;
            if (*p_ != ',') return fail(Code::ExpectedObjectCommaOrEnd, p_ + 1);
            ++p_;
            skip_space();
            if (p_ == end_) return fail_eof(Code::EofWhileParsingValue);
            if (*p_ == '}') return fail(Code::TrailingComma, p_ + 1);
        }
        ++p_;
        ++budget_;
        sink_.object_close(out, members);
        return true;
    }

    // p_ is at the opening quote. A string without escapes is left in the
    // input, viewed by `raw`; one with escapes is decoded into `decoded`.
    bool read_string(std::string_view& raw, std::string& decoded, bool& escaped) {
        unsigned high = 0;
        const Byte* run = ++p_;
        p_ = text::find_string_stop(run, end_, high);
        if (p_ == end_) return fail_eof(Code::EofWhileParsingString);
        escaped = *p_ != '"';
        if (!escaped) {
            raw = std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            ++p_;
            // Only strings with raw bytes above 0x7F need the check.
            if constexpr (kCheckUtf8) {
                if (high != 0 && !text::is_valid_utf8(raw)) return fail(Code::InvalidUnicodeCodePoint, p_);
            }
            return true;
        }
        decoded.assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        Code code;
        const Byte* at;
        const Byte* const quote = text::decode_string(p_, end_, decoded, high, code, at);
        if (quote == nullptr) return fail(code, at);
        p_ = quote + 1;
        if constexpr (kCheckUtf8) {
            if (high != 0 && !text::is_valid_utf8(decoded)) return fail(Code::InvalidUnicodeCodePoint, p_);
        }
        return true;
    }

    // p_ is at `-` or a digit.
    bool parse_number(Slot out) {
        NumberText n;
        const Byte* at = nullptr;
        Code code = Code::InvalidNumber;
        const Byte* p = scan_number(p_, end_, n, code, at);
        if (p == nullptr) return fail(code, at);
        p_ = p;
        if (n.integer) {
            if (!n.negative) {
                sink_.number_value(out, JsonNumber::from_unsigned(n.significand));
            } else if (n.significand == 0) {
                sink_.number_value(out, number(-0.0));
            } else if (n.significand <= I64_MIN_MAGNITUDE) {
                sink_.number_value(out, JsonNumber::from_signed(static_cast<int64_t>(0 - n.significand)));
            } else {
                sink_.number_value(out, number(-static_cast<double>(n.significand)));
            }
            return true;
        }
        double d;
        if (!number_to_double(n, d)) return fail(Code::NumberOutOfRange, p);
        sink_.number_value(out, number(d));
        return true;
    }

    const Byte* begin_;
    const Byte* p_;
    const Byte* end_;
    Sink& sink_;
    int budget_ = MAX_DEPTH;
    Code code_ = Code::EofWhileParsingValue;
    std::size_t offset_ = 0;
};

}  // namespace sorvel::json::grammar
