// The transcoder: one pass over the input with an explicit container stack,
// writing compact text through a raw pointer into a buffer that always has
// room for the rest of the input plus a margin. Common values are handled
// inline; escapes, rebuilt numbers and reordering go out of line. Any
// failure is only a verdict: the reader is run again for the message.
#include "transcode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "../text/byte_scan.h"
#include "../text/utf8.h"
#include "../text/double_text.h"
#include "reader.h"
#include "reader_grammar.h"
#include "shortest.h"
#include "../text/escapes.h"
#include "writer.h"
#include "member_order.h"
#include "writer_form.h"

namespace sorvel::json {
namespace {

using grammar::Byte;
using grammar::is_digit;
using grammar::is_space;
using Member = TranscodeScratch::Member;

#define SORVEL_INLINE inline __attribute__((always_inline))
#define SORVEL_NOINLINE __attribute__((noinline))

// The output always has TRANSCODE_MARGIN bytes of room past the rest of the
// input: every step writes at most what it reads, except a number rebuilt
// from its digits, after which the room is checked again. The fixed-size
// copies below store more than they keep; each is tied here to the room that
// makes it safe.
//
// A number's text of at most NUMBER_COPY_BYTES is copied whole, and only
// when the input holds that many more bytes: the store stays within the rest
// of the input. The string copy's block stores do the same.
constexpr std::size_t NUMBER_COPY_BYTES = 16;
// A rebuilt number is written straight into the output.
static_assert(TRANSCODE_MARGIN >= text::DOUBLE_TEXT_MAX);

constexpr uint64_t kTwoPow53 = uint64_t{1} << 53;
constexpr uint64_t kFifteenDigits = 1000000000000000ULL;  // 10^15
// A decimal copied as it stands has fewer than 15 digits, so k <= 14: the
// copy assumes the writer's plain window reaches that far.
static_assert(text::is_plain_k(14));

struct Cursor {
    const Byte* p;  // null: the input is refused
    char* o;
};

constexpr Cursor kRefused{nullptr, nullptr};

// ---- strings --------------------------------------------------------------

// Copies bytes from p until a `"`, `\`, byte below 0x20 or the end, and
// returns where that is; `high` becomes nonzero when a byte above 0x7F
// passed.
SORVEL_INLINE Cursor copy_plain(const Byte* p, const Byte* end, char* o, unsigned& high) {
    const Byte* const stop = text::plain_run<true>(p, end, o, high);
    return {stop, o + (stop - p)};
}

// p at a backslash inside a string: the escape in the writer's form, which
// is never longer than the escape read.
SORVEL_NOINLINE Cursor copy_escape(const Byte* p, const Byte* end, char* o) {
    uint32_t cp;
    grammar::Code code;
    const Byte* at;
    p = text::decode_escape(p, end, cp, code, at);
    if (p == nullptr) return kRefused;
    return {p, text::write_code_point(o, cp)};
}

// Decodes a key with escapes, already read, into `out`.
SORVEL_NOINLINE void decode_key(const Byte* p, const Byte* end, std::string& out) {
    unsigned high = 0;
    grammar::Code code;
    const Byte* at;
    (void)text::decode_string(p, end, out, high, code, at);
}

SORVEL_NOINLINE bool valid_utf8(const Byte* begin, const Byte* end) {
    return text::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)));
}

// p at the opening quote: copies the string through its closing quote.
// When `key` is given, it receives the decoded key and its prefix.
SORVEL_INLINE Cursor copy_string(const Byte* p, const Byte* end, char* o, Member* key, TranscodeScratch& s) {
    const Byte* const start = ++p;
    *o++ = '"';
    unsigned high = 0;
    bool escaped = false;
    for (;;) {
        Cursor c = copy_plain(p, end, o, high);
        p = c.p;
        o = c.o;
        if (p == end) [[unlikely]]
            return kRefused;
        if (*p == '"') [[likely]]
            break;
        if (*p != '\\') return kRefused;  // a raw control byte
        c = copy_escape(p, end, o);
        if (c.p == nullptr) return kRefused;
        p = c.p;
        o = c.o;
        escaped = true;
    }
    const Byte* const stop = p++;
    *o++ = '"';
    // Escapes yield whole characters and their text is ASCII, so checking
    // the raw bytes judges the decoded string the same way.
    if (high != 0 && !valid_utf8(start, stop)) [[unlikely]]
        return kRefused;
    if (key != nullptr) {
        if (!escaped) [[likely]] {
            key->key = reinterpret_cast<const char*>(start);
            key->key_size = static_cast<std::size_t>(stop - start);
            if (end - start >= 8) {
                key->prefix = key_order::key_prefix_in_text(key->key, key->key_size);
            } else {
                key->prefix = key_order::key_prefix({key->key, key->key_size});
            }
        } else {
            // Decoded keys never outgrow their text: room for the whole
            // input, made before the first one, keeps every key pointer
            // into the arena valid.
            std::string& arena = s.arena;
            if (arena.capacity() < s.input_size) arena.reserve(s.input_size);
            const std::size_t at = arena.size();
            decode_key(start, end, arena);
            key->key = arena.data() + at;
            key->key_size = arena.size() - at;
            key->prefix = key_order::key_prefix({key->key, key->key_size});
        }
    }
    return {p, o};
}

// ---- numbers ----------------------------------------------------------------
//
// When is a number's text enough to know its double's shortest digits?
//
// The reader turns the text into a significand S (its digits, trailing zeros
// included) and an exponent E, then computes double(S) × 10^E or
// double(S) / 10^-E. Let S ≤ 2^53 and |E| ≤ 22. Then double(S) is exactly S,
// and 10^|E| = 5^|E| × 2^|E| with 5^22 < 2^53 is exactly a double, so the
// one multiplication or division is correctly rounded: the result x is the
// double nearest to v = S × 10^E.
//
// Let v also have at most 15 significant digits. Take any w with at most 15
// significant digits, 10^q ≤ w < 10^(q+1), inside the normal range (v lies
// between 10^-22 and 2^53 × 10^22). The double nearest to w is off by at most
// half a unit in the last place, at most w × 2^-53 < 10^(q+1) × 2^-53, which
// is below half the distance between 15-digit decimals of that decade,
// 10^(q-14) / 2, because 2 × 10^15 < 2^53. So no two such decimals share a
// nearest double. The shortest digits of x are the fewest digits that read
// back as x; v does, and any string of no more digits is a decimal of at most
// 15 significant digits that would share x with v. So the shortest digits of
// x are exactly v's: S without its trailing zeros, with
// k = digits(S) - 1 + E as the position of the first.
//
// Text already in the writer's layout for those digits is copied as it
// stands. An integer is its own text, except -0 (the double -0.0) and
// negatives below -2^63 (doubles). Everything else goes through the reader's
// own conversion and shortest_decimal.

// Whether S × 10^E has shortest digits S (trailing zeros dropped): the rule
// above.
SORVEL_INLINE bool digits_are_exact(uint64_t s, int64_t e) {
    if (s == 0 || s > kTwoPow53 || e < -22 || e > 22) return false;
    while (s % 10 == 0)
        s /= 10;
    return s < kFifteenDigits;
}

SORVEL_NOINLINE char* write_exact(char* o, bool negative, uint64_t s, int64_t e) {
    int32_t exponent = static_cast<int32_t>(e);
    while (s % 10 == 0) {
        s /= 10;
        ++exponent;
    }
    return text::write_double_text(o, negative, Decimal{s, exponent});
}

SORVEL_NOINLINE char* write_double(char* o, double d) {
    if (d == 0) return text::write_zero_double_text(o, std::signbit(d));
    const bool negative = std::signbit(d);
    return text::write_double_text(o, negative, shortest_decimal(negative ? -d : d));
}

// Every number the inline path leaves: any grammar, exponents, long digit
// runs, integers beyond 64 bits, -0. Reads by the reader's own code.
SORVEL_NOINLINE Cursor copy_number_general(const Byte* p, const Byte* end, char* o) {
    grammar::NumberText n;
    grammar::Code code;
    const Byte* at;
    const Byte* const stop = grammar::scan_number(p, end, n, code, at);
    if (stop == nullptr) return kRefused;
    if (n.integer) {
        if (!n.negative || (n.significand != 0 && n.significand <= grammar::I64_MIN_MAGNITUDE)) {
            std::memcpy(o, p, static_cast<std::size_t>(stop - p));
            return {stop, o + (stop - p)};
        }
        if (n.significand == 0) return {stop, text::write_zero_double_text(o, true)};
        return {stop, write_double(o, -static_cast<double>(n.significand))};
    }
    if (!n.zero && digits_are_exact(n.significand, n.exponent))
        return {stop, write_exact(o, n.negative, n.significand, n.exponent)};
    double d;
    if (!grammar::number_to_double(n, d)) return kRefused;
    return {stop, write_double(o, d)};
}

// Copies a number's text of n bytes: NUMBER_COPY_BYTES at once when the
// input holds them, which spares a call per number.
SORVEL_INLINE Cursor copy_text(const Byte* p, const Byte* end, std::size_t n, char* o) {
    if (n <= NUMBER_COPY_BYTES && static_cast<std::size_t>(end - p) >= NUMBER_COPY_BYTES) {
        std::memcpy(o, p, NUMBER_COPY_BYTES);
    } else {
        std::memcpy(o, p, n);
    }
    return {p + n, o + n};
}

// p at `-` or a digit. Short integers and plain decimals already in the
// writer's form are copied here; the rest goes out of line, and sets
// `rebuilt`: only that text can be longer than what it read.
SORVEL_INLINE Cursor copy_number(const Byte* p, const Byte* end, char* o, bool& rebuilt) {
    // Most numbers are short: with two words of input at hand, an integer of
    // up to seven digits, or a decimal of up to seven and seven digits with
    // at most fifteen in all, is judged by the same rules as below, a word at
    // a time.
    if (end - p >= 16) {
        const Byte* const q = p + (*p == '-' ? 1 : 0);
        const int n = grammar::leading_digits(text::load_first_low(q));
        if (n >= 1 && n < 8 && (q[0] != '0' || n == 1)) {
            const Byte after = q[n];
            if (after != '.' && after != 'e' && after != 'E') {
                // An integer: its text is the writer's unless -0.
                if (p == q || q[0] != '0') return copy_text(p, end, static_cast<std::size_t>(q + n - p), o);
            } else if (after == '.' && end - (q + n + 1) >= 8) {
                const Byte* const fraction = q + n + 1;
                const uint64_t word = text::load_first_low(fraction);
                const int f = grammar::leading_digits(word);
                if (f >= 1 && f < 8 && n + f <= 15 && fraction[f - 1] != '0' && fraction[f] != 'e' &&
                    fraction[f] != 'E') {
                    // "0.F" only inside the plain window.
                    if (q[0] != '0' ||
                        std::countr_zero(word ^ grammar::ZEROS) / 8 <= text::PLAIN_ZEROS_AFTER_POINT_MAX)
                        return copy_text(p, end, static_cast<std::size_t>(fraction + f - p), o);
                }
            }
        }
    }
    const Byte* q = p + (*p == '-' ? 1 : 0);
    const Byte* const digits = q;
    uint64_t s = 0;
    // At most 19 digits: S cannot pass 64 bits, so it is the reader's S.
    const Byte* const cap = end - q > 19 ? q + 19 : end;
    while (q != cap && is_digit(*q)) {
        s = s * 10 + static_cast<unsigned>(*q - '0');
        ++q;
    }
    const std::ptrdiff_t integer_digits = q - digits;
    if (integer_digits == 0 || (*digits == '0' && integer_digits > 1))
        return (rebuilt = true, copy_number_general(p, end, o));
    if (q == end || (*q != '.' && *q != 'e' && *q != 'E' && !is_digit(*q))) {
        // An integer: its text is the writer's unless -0 or below -2^63.
        if (p == digits || (s != 0 && integer_digits <= 18))
            return copy_text(p, end, static_cast<std::size_t>(q - p), o);
        return (rebuilt = true, copy_number_general(p, end, o));
    }
    if (*q != '.') return (rebuilt = true, copy_number_general(p, end, o));
    const Byte* r = q + 1;
    const Byte* const fraction = r;
    const Byte* const fraction_cap = end - r > 19 - integer_digits ? r + (19 - integer_digits) : end;
    while (r != fraction_cap && is_digit(*r)) {
        s = s * 10 + static_cast<unsigned>(*r - '0');
        ++r;
    }
    if (r == fraction || (r != end && (is_digit(*r) || *r == 'e' || *r == 'E')))
        return (rebuilt = true, copy_number_general(p, end, o));
    // S and E = -(fraction digits) are the reader's; with no trailing zero
    // S is already stripped, and fewer than 15 digits keep it below 2^53.
    // The writer's layout is then "I.F" for k >= 0 (k = integer digits - 1,
    // at most 14 here, inside the plain window) and "0.F" with at most
    // PLAIN_ZEROS_AFTER_POINT_MAX zeros after the point.
    if (r[-1] != '0' && s < kFifteenDigits) {
        bool layout = *digits != '0';
        if (!layout) {
            const Byte* z = fraction;
            while (*z == '0')
                ++z;
            layout = z - fraction <= text::PLAIN_ZEROS_AFTER_POINT_MAX;
        }
        if (layout) return copy_text(p, end, static_cast<std::size_t>(r - p), o);
    }
    return (rebuilt = true, copy_number_general(p, end, o));
}

// ---- objects ----------------------------------------------------------------

SORVEL_INLINE int compare_keys(const Member& a, const Member& b) {
    return key_order::compare(a.prefix, {a.key, a.key_size}, b.prefix, {b.key, b.key_size});
}

// ---- the pass -----------------------------------------------------------------

SORVEL_NOINLINE const Byte* skip_space_run(const Byte* p, const Byte* end) {
    return grammar::skip_space(p, end);
}

// Compact text has no whitespace and json.dumps one space: one comparison
// rules out everything but the four space bytes and control bytes.
SORVEL_INLINE const Byte* skip_space(const Byte* p, const Byte* end) {
    if (p != end && *p <= ' ') [[unlikely]] {
        if (*p == ' ' && end - p > 1 && p[1] > ' ') return p + 1;  // ", " and ": "
        return skip_space_run(p, end);
    }
    return p;
}

// The dispatch in run() spells the grammar's bytes and words as literals:
// taking them from the grammar's names cost the pass up to 5% of its
// instructions (the compiler lays out the big switch differently). These
// tie the literals to the names; the differential fuzzer ties the rest.
static_assert(grammar::TRUE_WORD == "true" && grammar::FALSE_WORD == "false" && grammar::NULL_WORD == "null");
static_assert(grammar::is_space(' ') && grammar::is_space('\t') && grammar::is_space('\n') &&
              grammar::is_space('\r') && grammar::contract::whitespace_count() == 4);
static_assert(grammar::contract::number_start_count() == 11 && grammar::starts_number('-'));

struct Frame {
    std::size_t first_member;
    std::size_t arena_size;
    bool object;
    bool ascending;
};

bool run(TextBuffer& out, TranscodeScratch& s, const Byte* p, const Byte* const end) {
    char* o = out.reserve_more(static_cast<std::size_t>(end - p) + TRANSCODE_MARGIN);
    char* base = out.data();
    char* limit = base + out.capacity();

    Frame stack[MAX_DEPTH];
    int depth = 0;
    // What the innermost open container is, kept apart from the stack: the
    // step after each value looks at it.
    enum class In : uint8_t { Document, Array, Object };
    In in = In::Document;
    Member* members = s.members.get();
    Member* top = members;  // past the last member pushed
    Member* members_end = members + s.members_capacity;

    // Whitespace is rare in compact text and one space in json.dumps's: it
    // is stepped over only where a dispatch on the next byte finds it.
value:
    if (p == end) return false;
    switch (*p) {
        case ' ':
            // ": " and ", " put one space before a value.
            if (end - p > 1 && p[1] > ' ') {
                ++p;
                goto value;
            }
            [[fallthrough]];
        case '\t':
        case '\n':
        case '\r':
            p = skip_space_run(p, end);
            goto value;
        case '"': {
            const Cursor c = copy_string(p, end, o, nullptr, s);
            if (c.p == nullptr) return false;
            p = c.p;
            o = c.o;
            goto after_value;
        }
        case '{':
        case '[': {
            if (depth == grammar::MAX_OPEN) return false;
            const bool object = *p == '{';
            p = skip_space(p + 1, end);
            if (p == end) return false;
            if (*p == (object ? '}' : ']')) {
                std::memcpy(o, object ? "{}" : "[]", 2);
                o += 2;
                ++p;
                goto after_value;
            }
            stack[depth++] = Frame{static_cast<std::size_t>(top - members), s.arena.size(), object, true};
            in = object ? In::Object : In::Array;
            *o++ = object ? '{' : '[';
            if (object) goto key;
            goto value;
        }
        case 't':
            if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
            std::memcpy(o, "true", 4);
            p += 4;
            o += 4;
            goto after_value;
        case 'f':
            if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
            std::memcpy(o, "false", 5);
            p += 5;
            o += 5;
            goto after_value;
        case 'n':
            if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
            std::memcpy(o, "null", 4);
            p += 4;
            o += 4;
            goto after_value;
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
        case '9': {
            bool rebuilt = false;
            const Cursor c = copy_number(p, end, o, rebuilt);
            if (c.p == nullptr) return false;
            p = c.p;
            o = c.o;
            // A rebuilt number may be longer than its text.
            if (rebuilt && static_cast<std::size_t>(limit - o) <
                               static_cast<std::size_t>(end - p) + TRANSCODE_MARGIN) [[unlikely]] {
                const std::size_t used = static_cast<std::size_t>(o - base);
                out.set_size(used);
                out.reserve_more(static_cast<std::size_t>(end - p) + TRANSCODE_MARGIN);
                base = out.data();
                limit = base + out.capacity();
                o = base + used;
            }
            goto after_value;
        }
        default:
            return false;
    }

key : {
    if (p == end) return false;
    if (*p != '"') {
        if (*p == ' ' && end - p > 1 && p[1] > ' ') {  // ", "
            ++p;
            goto key;
        }
        if (!is_space(*p)) return false;
        p = skip_space_run(p, end);
        goto key;
    }
    Member m;
    m.start = static_cast<std::size_t>(o - base);
    const Cursor c = copy_string(p, end, o, &m, s);
    if (c.p == nullptr) return false;
    p = c.p;
    o = c.o;
    Frame& f = stack[depth - 1];
    if (f.ascending && top != members + f.first_member && compare_keys(top[-1], m) >= 0) {
        f.ascending = false;
    }
    if (top == members_end) [[unlikely]] {
        top = s.grow_members(top);
        members = s.members.get();
        members_end = members + s.members_capacity;
    }
    *top++ = m;
    if (p == end) return false;
    if (*p != ':') {
        p = skip_space_run(p, end);
        if (p == end || *p != ':') return false;
    }
    *o++ = ':';
    ++p;
    goto value;
}

after_value:
    if (p == end) {
        if (in != In::Document) return false;
        out.set_size(static_cast<std::size_t>(o - base));
        return true;
    }
    switch (*p) {
        case ',':
            *o++ = ',';
            ++p;
            if (in == In::Object) goto key;
            if (in == In::Array) goto value;  // where a trailing comma's `]` is refused
            return false;
        case '}': {
            if (in != In::Object) return false;
            const Frame& f = stack[depth - 1];
            if (!f.ascending) {
                const Member* const ms = members + f.first_member;
                o = base + reorder_members(s, base, ms, static_cast<std::size_t>(top - ms),
                                           static_cast<std::size_t>(o - base));
            }
            top = members + f.first_member;
            s.arena.resize(f.arena_size);
            *o++ = '}';
            ++p;
            --depth;
            in = depth == 0 ? In::Document : (stack[depth - 1].object ? In::Object : In::Array);
            goto after_value;
        }
        case ']':
            if (in != In::Array) return false;
            *o++ = ']';
            ++p;
            --depth;
            in = depth == 0 ? In::Document : (stack[depth - 1].object ? In::Object : In::Array);
            goto after_value;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            p = skip_space_run(p, end);
            goto after_value;
        default:
            return false;
    }
}

// A rare huge event must not pin its working space to the thread for good.
constexpr std::size_t kKeptScratchBytes = 64 * 1024;

template <class T>
void release_vector(T& v) {
    if (v.capacity() * sizeof(v[0]) > kKeptScratchBytes) T().swap(v);
}

}  // namespace

TranscodeScratch::Member* TranscodeScratch::grow_members(Member* top) {
    const std::size_t used = members_capacity == 0 ? 0 : static_cast<std::size_t>(top - members.get());
    const std::size_t capacity = members_capacity < 32 ? 64 : 2 * members_capacity;
    std::unique_ptr<Member[]> bigger(new Member[capacity]);
    if (used != 0) std::copy(members.get(), members.get() + used, bigger.get());
    members = std::move(bigger);
    members_capacity = capacity;
    return members.get() + used;
}

std::size_t reorder_members(TranscodeScratch& s, char* base, const TranscodeScratch::Member* ms,
                            std::size_t n, std::size_t close) {
    const std::size_t begin = ms[0].start;
    s.reordered.clear();
    // The gather buffer has room for the copy past the last member.
    char* const w0 = s.reordered.reserve_more(close - begin + MEMBER_COPY_BYTES);
    char* const w = put_members_in_order(s, w0, base + begin, ms, n, close);
    std::memcpy(base + begin, w0, static_cast<std::size_t>(w - w0));
    return begin + static_cast<std::size_t>(w - w0);
}

void TranscodeScratch::release_if_large() {
    if (members_capacity * sizeof(Member) > kKeptScratchBytes) {
        members.reset();
        members_capacity = 0;
    }
    release_vector(arena);
    release_vector(order);
    release_vector(spare);
    reordered.release_if_larger(kKeptScratchBytes);
    padded.release_if_larger(kKeptScratchBytes);
}

bool transcode_json(TextBuffer& out, TranscodeScratch& scratch, const char* data, std::size_t length) {
    scratch.arena.clear();
    scratch.input_size = length;
    const std::size_t original = out.size();
    const auto* p = reinterpret_cast<const Byte*>(data);
    if (run(out, scratch, p, p + length)) return true;
    out.set_size(original);
    return false;
}

Expected<void, JsonError> transcode_or_read(TextBuffer& out, TranscodeScratch& scratch, const char* data,
                                            std::size_t length) {
    if (transcode_json(out, scratch, data, length)) return {};
    // Refused: the reader, run again, names the fault and its position.
    ParseResult parsed = parse_json_bytes(data, length);
    if (!parsed) return unexpected(parsed.error());
    // Not reached while the pass refuses exactly what the reader refuses;
    // should they ever disagree, the reference text is written.
    out.append(json_text(*parsed));
    return {};
}

}  // namespace sorvel::json
