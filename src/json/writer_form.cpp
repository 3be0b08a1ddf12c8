// The writer's-form pass: one pass over a zero-padded copy of the input that
// checks each value against what the writer would write and copies the input
// lazily, so text already in that form costs a check and a copy. A value
// that differs is written by the writer's own rules at its place; objects
// whose keys arrive out of order are put in order in the output. Every check
// errs on the side of refusing: a refusal costs only the full pass.
#include "writer_form.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "../text/byte_scan.h"
#include "../text/double_text.h"
#include "../text/escapes.h"
#include "../text/nesting.h"
#include "../text/utf8.h"
#include "key_order.h"
#include "member_order.h"
#include "reader_grammar.h"
#include "shortest.h"

namespace sorvel::json {
namespace {

using text::Byte;
using Member = TranscodeScratch::Member;

inline bool is_digit(Byte c) { return static_cast<Byte>(c - '0') < 10; }

// ---- strings ------------------------------------------------------------------

// The letters the writer puts after a backslash in its two-byte escapes.
constexpr auto TWO_BYTE_ESCAPE = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
        const char letter = text::ESCAPE_LETTER[static_cast<std::size_t>(b)];
        if (letter != 0 && letter != 'u') t[static_cast<Byte>(letter)] = true;
    }
    return t;
}();

// p at a backslash: past the escape when the writer writes exactly it (a
// two-byte escape, or \u00xx in lower case for a byte that has no two-byte
// one), else null.
[[gnu::noinline]] const Byte* writer_escape_end(const Byte* p, const Byte* end) {
    if (end - p < 2) return nullptr;
    if (p[1] != 'u') return TWO_BYTE_ESCAPE[p[1]] ? p + 2 : nullptr;
    if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return nullptr;
    const Byte low = p[5];
    int value;
    if (is_digit(low)) {
        value = low - '0';
    } else if (low >= 'a' && low <= 'f') {
        value = low - 'a' + 10;
    } else {
        return nullptr;
    }
    value += (p[4] - '0') * 16;
    return text::ESCAPE_LETTER[static_cast<std::size_t>(value)] == 'u' ? p + 6 : nullptr;
}

[[gnu::noinline]] bool valid_utf8(const Byte* begin, const Byte* end) {
    return text::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)));
}

// p just past an opening quote: the closing quote when the string is as the
// writer writes it (raw bytes other than controls, `"` and `\`, valid UTF-8,
// the writer's escapes), else null. `escaped` is set when it holds an escape.
[[gnu::always_inline]] inline const Byte* string_end(const Byte* p, const Byte* end, bool& escaped) {
    const Byte* const start = p;
    unsigned high = 0;
    for (;;) {
        p = text::find_string_stop(p, end, high);
        if (p == end) [[unlikely]]
            return nullptr;
        if (*p == '"') [[likely]]
            break;
        if (*p != '\\') return nullptr;
        p = writer_escape_end(p, end);
        if (p == nullptr) return nullptr;
        escaped = true;
    }
    // Escapes are ASCII, so the raw bytes judge the decoded string.
    if (high != 0 && !valid_utf8(start, p)) [[unlikely]]
        return nullptr;
    return p;
}

// ---- numbers --------------------------------------------------------------------
//
// A number's text is the writer's only where reading it needs no rounding to
// know it. An integer within the 64-bit ranges is kept as written. A decimal
// with S its digits as an integer (trailing zeros included) and E its
// exponent reads as double(S) × 10^E; with at most 15 digits (S < 2^53) and
// |E| <= 22 (10^|E| exact) that is one correctly rounded operation, and no
// other decimal of at most 15 digits shares the double, so the double's
// shortest digits are S's without trailing zeros. The text is then the
// writer's when it is the layout double_text.cpp gives those digits.

// Past the digits at p.
[[gnu::always_inline]] inline const Byte* skip_digits(const Byte* p, const Byte* end) {
    while (end - p >= 8) {
        const int n = grammar::leading_digits(text::load_first_low(p));
        p += n;
        if (n < 8) return p;
    }
    while (p != end && is_digit(*p))
        ++p;
    return p;
}

// Digits, as the writer lays them out, in a double written without rounding.
constexpr std::ptrdiff_t kExactDigits = 15;
constexpr int kExactExponent = 22;
static_assert(text::PLAIN_ZEROS_AFTER_POINT_MAX == 4 && text::PLAIN_K_MAX >= kExactDigits - 1,
              "the plain layouts accepted below lie inside the writer's window");

// q at the `e` after n mantissa digits (no trailing zero): past the
// exponent when it is the writer's (`e`, a sign, no leading zero) for a
// position k outside the plain window with |k - (n - 1)| <= 22, else null.
[[gnu::noinline]] const Byte* writer_exponent_end(const Byte* q, const Byte* end, std::ptrdiff_t n) {
    if (end - q < 3 || q[0] != 'e' || (q[1] != '+' && q[1] != '-') || !is_digit(q[2]) || q[2] == '0')
        return nullptr;
    int k = q[2] - '0';
    const Byte* r = q + 3;
    if (r != end && is_digit(*r)) {
        k = k * 10 + (*r - '0');
        ++r;
        if (r != end && is_digit(*r)) return nullptr;
    }
    if (q[1] == '-') k = -k;
    if (text::is_plain_k(k)) return nullptr;
    const std::ptrdiff_t e = k - (n - 1);
    return e >= -kExactExponent && e <= kExactExponent ? r : nullptr;
}

// No double's shortest digits are more than this many.
constexpr std::ptrdiff_t kShortestDigitsMax = 17;

// A plain decimal of more digits than kExactDigits, at most
// kShortestDigitsMax, the last nonzero: `digits`..`point` and
// `point` + 1..`end` its digits, leading zeros included. Its text is the
// writer's when its digits and exponent are the shortest decimal of the
// double the reader makes of it, which the reader's own conversion and the
// writer's own digits decide.
// s followed by the digits `c`..`e`, eight at a time; the word loads may
// pass `e`, which the pass's zero tail has room for.
inline uint64_t append_digits(uint64_t s, const Byte* c, const Byte* e) {
    for (; e - c >= 8; c += 8)
        s = s * grammar::SMALL_POW10[8] + grammar::digits_value(text::load_first_low(c), 8);
    const auto n = static_cast<int>(e - c);
    return n == 0 ? s : s * grammar::SMALL_POW10[n] + grammar::digits_value(text::load_first_low(c), n);
}

[[gnu::noinline]] bool shortest_as_written(const Byte* digits, const Byte* point, const Byte* end,
                                           bool negative) {
    grammar::NumberText n;
    const uint64_t s = append_digits(append_digits(0, digits, point), point + 1, end);
    // As the reader takes a number of at most 19 digits: all of them, the
    // point counted in the exponent.
    n.significand = s;
    n.exponent = -(end - point - 1);
    n.negative = negative;
    n.integer = false;
    double d;
    if (s == 0 || !grammar::number_to_double(n, d) || d == 0) return false;
    const Decimal shortest = shortest_decimal(std::fabs(d));
    return shortest.digits == s && shortest.exponent == n.exponent;
}

struct Cursor {
    const Byte* p;  // null: refused
    char* o;
};

// Any number the rules above cannot vouch for (more digits, a far exponent,
// another layout): written at `o` as the writer writes the value the reader
// makes of it, by their own code. Needs text::DOUBLE_TEXT_MAX bytes of room.
[[gnu::noinline]] Cursor rewrite_number(const Byte* p, const Byte* end, char* o) {
    grammar::NumberText n;
    grammar::Code code;
    const Byte* at;
    const Byte* const stop = grammar::scan_number(p, end, n, code, at);
    if (stop == nullptr) return {nullptr, o};
    double d;
    if (n.integer) {
        if (!n.negative || (n.significand != 0 && n.significand <= grammar::I64_MIN_MAGNITUDE)) {
            std::memcpy(o, p, static_cast<std::size_t>(stop - p));
            return {stop, o + (stop - p)};
        }
        d = n.significand == 0 ? -0.0 : -static_cast<double>(n.significand);
    } else if (!grammar::number_to_double(n, d)) {
        return {nullptr, o};
    }
    const bool negative = std::signbit(d);
    o = d == 0 ? text::write_zero_double_text(o, negative)
               : text::write_double_text(o, negative, shortest_decimal(negative ? -d : d));
    return {stop, o};
}

// p at `-` or a digit: past the number when its text is surely the writer's
// for the value it reads as, else null.
[[gnu::always_inline]] inline const Byte* number_end(const Byte* p, const Byte* end) {
    const bool negative = *p == '-';
    const Byte* const i = p + (negative ? 1 : 0);
    const Byte* const i_end = skip_digits(i, end);
    const std::ptrdiff_t ni = i_end - i;
    if (ni == 0 || (*i == '0' && ni > 1)) return nullptr;
    if (i_end == end || (*i_end != '.' && *i_end != 'e' && *i_end != 'E')) [[likely]] {
        // An integer: as written within the 64-bit ranges; -0 is a double.
        if (!negative) {
            if (ni < 20) [[likely]]
                return i_end;
            return ni == 20 && std::memcmp(i, "18446744073709551615", 20) <= 0 ? i_end : nullptr;
        }
        if (*i == '0') return nullptr;
        if (ni < 19) return i_end;
        return ni == 19 && std::memcmp(i, "9223372036854775808", 19) <= 0 ? i_end : nullptr;
    }
    const Byte* q = nullptr;
    if (*i_end != '.') {
        // "de±k": one nonzero digit.
        if (ni == 1 && *i != '0') q = writer_exponent_end(i_end, end, 1);
    } else {
        const Byte* const f = i_end + 1;
        const Byte* const f_end = skip_digits(f, end);
        const std::ptrdiff_t nf = f_end - f;
        if (nf == 0) return nullptr;
        if (f_end != end && (*f_end == 'e' || *f_end == 'E')) {
            // "d.ddde±k".
            if (ni == 1 && *i != '0' && f_end[-1] != '0' && 1 + nf <= kExactDigits)
                q = writer_exponent_end(f_end, end, 1 + nf);
        } else if (f_end[-1] == '0') {
            // Only "I.0", an integral double: "0.0", "-0.0", or I of at most
            // 14 digits, so that S = I × 10 keeps to 15.
            if (nf == 1 && (*i == '0' || ni < kExactDigits)) q = f_end;
        } else if (*i != '0') {
            // "I.F", the point after digit k = ni - 1 of the plain window.
            if (ni + nf <= kExactDigits || (ni + nf <= kShortestDigitsMax && ni - 1 <= text::PLAIN_K_MAX &&
                                            shortest_as_written(i, i_end, f_end, negative))) {
                q = f_end;
            }
        } else {
            // "0.F": at most four zeros after the point, then at most 15
            // digits, or up to 17 that are the shortest.
            const Byte* z = f;
            while (*z == '0')
                ++z;
            if (z - f <= text::PLAIN_ZEROS_AFTER_POINT_MAX &&
                (f_end - z <= kExactDigits ||
                 (f_end - z <= kShortestDigitsMax && shortest_as_written(i, i_end, f_end, negative)))) {
                q = f_end;
            }
        }
    }
    return q;
}

// ---- objects ----------------------------------------------------------------------

// The n members of an object whose text nothing rewrote, `text` being the
// first one's in the input: written at `o` in key order; returns the end.
[[gnu::noinline]] char* gather_from_input(TranscodeScratch& s, char* o, const Byte* text, const Member* ms,
                                          std::size_t n, std::size_t close) {
    return put_members_in_order(s, o, reinterpret_cast<const char*>(text), ms, n, close);
}

// p at the opening quote of a string that is not as the writer writes it:
// written at `o` as the writer writes what it decodes to (never longer).
[[gnu::noinline]] Cursor rewrite_string(const Byte* p, const Byte* end, char* o) {
    const Byte* const start = ++p;
    *o++ = '"';
    unsigned high = 0;
    for (;;) {
        const Byte* const run = p;
        p = text::find_string_stop(p, end, high);
        std::memcpy(o, run, static_cast<std::size_t>(p - run));
        o += p - run;
        if (p == end || *p != '\\') break;
        uint32_t cp;
        grammar::Code code;
        const Byte* at;
        p = text::decode_escape(p, end, cp, code, at);
        if (p == nullptr) return {nullptr, o};
        o = text::write_code_point(o, cp);
    }
    if (p == end || *p != '"') return {nullptr, o};
    // Escapes yield whole characters and their text is ASCII, so checking
    // the raw bytes judges the decoded string the same way.
    if (high != 0 && !valid_utf8(start, p)) return {nullptr, o};
    *o++ = '"';
    return {p + 1, o};
}

// ---- the pass ---------------------------------------------------------------------

// What each byte starts where a value is due.
enum ValueStart : uint8_t {
    kBad,
    kString,
    kObject,
    kArray,
    kTrue,
    kFalse,
    kNull,
    kNumber,
    kNegative,
    kSpace
};

constexpr auto VALUE_START = [] {
    std::array<uint8_t, 256> t{};
    t['"'] = kString;
    t['{'] = kObject;
    t['['] = kArray;
    t['t'] = kTrue;
    t['f'] = kFalse;
    t['n'] = kNull;
    t['-'] = kNegative;
    t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = kNumber;
    return t;
}();
static_assert(grammar::TRUE_WORD == "true" && grammar::FALSE_WORD == "false" && grammar::NULL_WORD == "null");
static_assert(grammar::contract::number_start_count() == 11 && grammar::starts_number('-'));
static_assert(grammar::is_space(' ') && grammar::is_space('\t') && grammar::is_space('\n') &&
              grammar::is_space('\r') && grammar::contract::whitespace_count() == 4);

// The pass reads the copy, which has this many zero bytes past the text: a
// zero byte ends every kind of token, so the common paths need no test for
// the end, and a block load at any position stays inside the buffer.
constexpr std::size_t kTailRoom = 32;

// p just past an opening quote: the closing quote of a string as the writer
// writes it, else null. Most strings are short and ASCII: one block settles
// them; the rest take string_end.
[[gnu::always_inline]] inline const Byte* quick_string_end(const Byte* p, const Byte* end, bool& escaped) {
#if SORVEL_SCAN_SSE2
    static_assert(kTailRoom >= 16);
    const Byte* q = p;
    for (;;) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // With bit 1 flipped, `"` becomes 0x20 and the control bytes stay
        // below it, while nothing else falls to 0x20 or below: one signed
        // compare keeps the plain bytes but `\` (and drops those above
        // 0x7F), the other drops `\`.
        const __m128i plain =
            _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                             _mm_cmpgt_epi8(_mm_xor_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x20)));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(plain)) ^ 0xFFFFu;
        if (hits != 0) {
            q += std::countr_zero(hits);
            // The zero bytes past the end stop a block but are no quote.
            if (*q == '"') [[likely]]
                return q;
            break;
        }
        q += 16;
    }
    // Only ASCII passed before q: the rest is judged from there.
    const Byte* const rest = string_end(q, end, escaped);
    if (rest == nullptr) return nullptr;
    return rest;
#else
    return string_end(p, end, escaped);
#endif
}

// The bytes that can follow a digit inside a number.
constexpr auto NUMBER_GOES_ON = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = true;
    t['.'] = t['e'] = t['E'] = true;
    return t;
}();

// p at `0`: a lone zero, or "0.F" with at most four zeros after the point
// and at most 15 digits after them; the rest go to number_end.
[[gnu::always_inline]] inline const Byte* zero_number_end(const Byte* p, const Byte* end) {
    const Byte* const q = p + 1;
    if (*q != '.') return NUMBER_GOES_ON[*q] ? number_end(p, end) : q;
    const Byte* const f = q + 1;
    const Byte* r = f;
    while (is_digit(*r))
        ++r;
    if (r == f || r[-1] == '0' || NUMBER_GOES_ON[*r]) return number_end(p, end);
    const Byte* z = f;
    while (*z == '0')
        ++z;
    return z - f <= text::PLAIN_ZEROS_AFTER_POINT_MAX && r - z <= kExactDigits ? r : number_end(p, end);
}

// p at a digit. Most numbers are short integers or plain decimals: judged
// here byte by byte, by number_end's rules; the rest go to number_end.
[[gnu::always_inline]] inline const Byte* quick_number_end(const Byte* p, const Byte* end) {
    const Byte* q = p + 1;
    if (!NUMBER_GOES_ON[*q]) [[likely]]
        return q;  // one digit
    if (*p == '0') return zero_number_end(p, end);
    while (is_digit(*q))
        ++q;
    // 19 digits are within range.
    if (*q != '.') return NUMBER_GOES_ON[*q] || q - p >= 20 ? number_end(p, end) : q;
    const Byte* r = q + 1;
    if (!is_digit(*r)) return number_end(p, end);
    do {
        ++r;
    } while (is_digit(*r));
    // The digits are r - p - 1, the point being no digit.
    return r[-1] == '0' || NUMBER_GOES_ON[*r] || r - p - 1 > kExactDigits ? number_end(p, end) : r;
}

// What a container's close gives back: the enclosing object's state and the
// step after a value in the container around it.
struct Frame {
    std::size_t first_member;
    const void* after;
    bool ascending;
};

// The pass over `begin`..`end`, followed by kTailRoom zero bytes, writing
// into `out`. Text is copied lazily: `flushed` is how far the input has been
// copied; a value or space that must change copies what precedes it, writes
// its own text and moves `flushed` past it. A computed jump picks the code
// for each value's first byte, and another the step after a value for the
// container it is in.
bool run(TextBuffer& out, TranscodeScratch& s, const Byte* const begin, const Byte* const end) {
    // One entry a byte: the jump costs a load from one table.
#define SORVEL_START(c)                         \
    (VALUE_START[c] == kString     ? &&string   \
     : VALUE_START[c] == kObject   ? &&object   \
     : VALUE_START[c] == kArray    ? &&array    \
     : VALUE_START[c] == kTrue     ? &&true_    \
     : VALUE_START[c] == kFalse    ? &&false_   \
     : VALUE_START[c] == kNull     ? &&null_    \
     : VALUE_START[c] == kNumber   ? &&number   \
     : VALUE_START[c] == kNegative ? &&negative \
     : VALUE_START[c] == kSpace    ? &&space    \
                                   : &&bad)
#define SORVEL_START4(c) SORVEL_START(c), SORVEL_START(c + 1), SORVEL_START(c + 2), SORVEL_START(c + 3)
#define SORVEL_START16(c) SORVEL_START4(c), SORVEL_START4(c + 4), SORVEL_START4(c + 8), SORVEL_START4(c + 12)
#define SORVEL_START64(c) \
    SORVEL_START16(c), SORVEL_START16(c + 16), SORVEL_START16(c + 32), SORVEL_START16(c + 48)
    static const void* const value_start[256] = {SORVEL_START64(0), SORVEL_START64(64), SORVEL_START64(128),
                                                 SORVEL_START64(192)};
#undef SORVEL_START64
#undef SORVEL_START16
#undef SORVEL_START4
#undef SORVEL_START
    const Byte* p = begin;
    const Byte* flushed = begin;
    const std::size_t original = out.size();
    char* o = out.reserve_more(static_cast<std::size_t>(end - begin) + TRANSCODE_MARGIN);
    char* base = out.data();
    char* limit = base + out.capacity();
    // An input position's offset in the output, as a member's start is
    // kept, is its address less `origin`: a copy moves both sides alike, so
    // only a change (a skip, a rewrite, a reorder) moves it.
    std::uintptr_t origin = reinterpret_cast<std::uintptr_t>(begin) - static_cast<std::uintptr_t>(o - base);
    const auto rebase = [&] {
        origin = reinterpret_cast<std::uintptr_t>(flushed) - static_cast<std::uintptr_t>(o - base);
    };
    Frame stack[grammar::MAX_OPEN];
    int depth = 0;
    const void* after = &&after_document;
    Member* members = s.members.get();
    Member* top = members;
    Member* members_end = members + s.members_capacity;
    // The innermost open object: its first member, and whether its keys came
    // in order so far.
    Member* first = members;
    bool ascending = true;

    // Copies the input up to `to`. Most runs between two changes are short:
    // one fixed-size copy, which the input's zero tail and the output's
    // margin both have room for.
    static_assert(kTailRoom >= 32 && TRANSCODE_MARGIN >= 32);
    const auto flush = [&](const Byte* to) {
        const auto n = static_cast<std::size_t>(to - flushed);
        if (n <= 32) {
            std::memcpy(o, flushed, 32);
        } else {
            std::memcpy(o, flushed, n);
        }
        o += n;
        flushed = to;
    };
    // A rewritten number may be longer than its text: room for the rest of
    // the input and the margin again.
    const auto keep_room = [&] {
        if (static_cast<std::size_t>(limit - o) < static_cast<std::size_t>(end - flushed) + TRANSCODE_MARGIN)
            [[unlikely]] {
            const auto used = static_cast<std::size_t>(o - base);
            out.set_size(used);
            out.reserve_more(static_cast<std::size_t>(end - flushed) + TRANSCODE_MARGIN);
            out.set_size(original);
            base = out.data();
            limit = base + out.capacity();
            o = base + used;
        }
    };
    // json.dumps puts one space after each `:` and `,`.
    const auto skip_space = [&] {
        flush(p);
        p = grammar::is_space(p[1]) ? grammar::skip_space(p, end) : p + 1;
        origin += static_cast<std::uintptr_t>(p - flushed);
        flushed = p;
    };

value:
    goto* value_start[*p];

space:
    skip_space();
    if (p == end) return false;
    goto value;

string : {
    bool escaped = false;
    const Byte* const q = quick_string_end(p + 1, end, escaped);
    if (q != nullptr) [[likely]] {
        p = q + 1;
        goto* after;
    }
    flush(p);
    const Cursor c = rewrite_string(p, end, o);
    if (c.p == nullptr) return false;
    p = flushed = c.p;
    o = c.o;
    rebase();
    goto* after;
}

number : {
    const Byte* const q = quick_number_end(p, end);
    if (q != nullptr) [[likely]] {
        p = q;
        goto* after;
    }
    goto rewritten_number;
}

negative : {
    const Byte* const q = number_end(p, end);
    if (q != nullptr) {
        p = q;
        goto* after;
    }
    goto rewritten_number;
}

rewritten_number : {
    flush(p);
    static_assert(TRANSCODE_MARGIN >= text::DOUBLE_TEXT_MAX);
    const Cursor c = rewrite_number(p, end, o);
    if (c.p == nullptr) return false;
    p = flushed = c.p;
    o = c.o;
    rebase();
    keep_room();
    goto* after;
}

    // A literal cut short meets the zero bytes past the end.
true_:
    if (std::memcmp(p, "true", 4) != 0) return false;
    p += 4;
    goto* after;

false_:
    if (std::memcmp(p, "false", 5) != 0) return false;
    p += 5;
    goto* after;

null_:
    if (std::memcmp(p, "null", 4) != 0) return false;
    p += 4;
    goto* after;

    // The full pass refuses the bracket past the limit, an empty container's
    // too. Spaces inside an empty one are left to it.
object:
    if (depth == grammar::MAX_OPEN) return false;
    ++p;
    if (*p == '}') {
        ++p;
        goto* after;
    }
    stack[depth++] = Frame{static_cast<std::size_t>(first - members), after, ascending};
    first = top;
    ascending = true;
    after = &&after_member;
    goto key;

array:
    if (depth == grammar::MAX_OPEN) return false;
    ++p;
    if (*p == ']') {
        ++p;
        goto* after;
    }
    stack[depth++] = Frame{static_cast<std::size_t>(first - members), after, ascending};
    after = &&after_element;
    goto value;

key : {
    if (*p != '"') [[unlikely]] {
        if (!grammar::is_space(*p)) return false;
        skip_space();
        goto key;
    }
    // A key with an escape sorts by its decoded bytes: left to the full pass.
    bool escaped = false;
    const Byte* const k = p + 1;
    const Byte* const q = quick_string_end(k, end, escaped);
    if (q == nullptr || escaped) return false;
    Member m;
    m.key = reinterpret_cast<const char*>(k);
    m.key_size = static_cast<std::size_t>(q - k);
    // Eight bytes from the key are inside the buffer; those past it are
    // masked off.
    static_assert(kTailRoom >= 8);
    m.prefix = m.key_size == 0 ? 0 : key_order::key_prefix_in_text(m.key, m.key_size);
    m.start = reinterpret_cast<std::uintptr_t>(p) - origin;
    if (top != first) {
        const Member& last = top[-1];
        if (last.prefix >= m.prefix &&
            key_order::compare(last.prefix, {last.key, last.key_size}, m.prefix, {m.key, m.key_size}) >= 0) {
            ascending = false;
        }
    }
    if (top == members_end) [[unlikely]] {
        const std::size_t first_index = static_cast<std::size_t>(first - members);
        top = s.grow_members(top);
        members = s.members.get();
        members_end = members + s.members_capacity;
        first = members + first_index;
    }
    *top++ = m;
    p = q + 1;
    if (*p != ':') [[unlikely]] {
        if (!grammar::is_space(*p)) return false;
        skip_space();
        if (*p != ':') return false;
    }
    ++p;
    goto value;
}

after_element:
    if (*p == ',') [[likely]] {
        ++p;
        goto* value_start[*p];
    }
    if (*p != ']') {
        if (!grammar::is_space(*p)) return false;
        skip_space();
        goto after_element;
    }
    ++p;
    {
        const Frame& f = stack[--depth];
        first = members + f.first_member;
        ascending = f.ascending;
        after = f.after;
    }
    goto* after;

after_member:
    if (*p == ',') [[likely]] {
        ++p;
        goto key;
    }
    if (*p != '}') {
        if (!grammar::is_space(*p)) return false;
        skip_space();
        goto after_member;
    }
    if (!ascending) {
        const auto n = static_cast<std::size_t>(top - first);
        const auto at = static_cast<std::size_t>(o - base);
        if (at <= first->start) {
            // Nothing inside was rewritten: the members go from the input
            // straight to their places, with no copy to put in order.
            const Byte* const text = flushed + (first->start - at);
            flush(text);
            o = gather_from_input(s, o, text, first, n, first->start + static_cast<std::size_t>(p - text));
            flushed = p;
        } else {
            flush(p);
            o = base + reorder_members(s, base, first, n, static_cast<std::size_t>(o - base));
        }
        rebase();
    }
    top = first;
    {
        const Frame& f = stack[--depth];
        first = members + f.first_member;
        ascending = f.ascending;
        after = f.after;
    }
    ++p;
    goto* after;

after_document:
    if (p != end && grammar::is_space(*p)) skip_space();
    if (p != end) return false;
    flush(end);
    out.set_size(static_cast<std::size_t>(o - base));
    return true;

bad:
    return false;
}

}  // namespace

bool copy_writer_form(TextBuffer& out, TranscodeScratch& scratch, const char* data, std::size_t length) {
    if (length == 0) return false;
    const std::size_t original = out.size();
    TextBuffer& padded = scratch.padded;
    padded.clear();
    char* const in = padded.reserve_more(length + kTailRoom);
    std::memcpy(in, data, length);
    std::memset(in + length, 0, kTailRoom);
    const auto* p = reinterpret_cast<const Byte*>(in);
    if (run(out, scratch, p, p + length)) return true;
    out.set_size(original);
    return false;
}

}  // namespace sorvel::json
