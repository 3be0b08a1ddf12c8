// The checks behind the fuzz targets and the corpus replay.
#include "checks.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/transcode.h"
#include "support/compact_json.h"
#include "json/value.h"
#include "json/writer.h"
#include "json/writer_form.h"
#include "text/utf8.h"

namespace sorvel::fuzz {
namespace {

using json::JsonError;
using json::JsonNumber;
using json::JsonValue;

// The reader multiplies or divides by rounded powers of ten, so a double read
// back from its own shortest text can land a few units in the last place away
// from where it started. Beyond this, the reader or the writer is wrong.
constexpr uint64_t kMaxDriftUlps = 4;

// Shows at most the first 600 bytes. The size before the quote is the full length, and a cut text
// ends in "..." inside the closing quote, so a shortened dump can be told from a whole one.
void print_bytes(const char* label, std::string_view s) {
    constexpr std::size_t kShown = 600;
    std::fprintf(stderr, "%s (%zu bytes): \"", label, s.size());
    for (std::size_t i = 0; i < s.size() && i < kShown; ++i) {
        // Going through unsigned char keeps bytes from 0x80 up positive; sign-extended, they would
        // reach %02x as values like ffffffe9.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            std::fprintf(stderr, "\\%c", c);
        } else if (c >= 0x20 && c < 0x7f) {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fprintf(stderr, "%s\"\n", s.size() > kShown ? "..." : "");
}

// The one way out for a failed check: it reports on stderr and aborts, which a fuzzer records as a
// crash. Because it never returns, callers may use a result right after testing it, as
// check_round_trip does with `*again`. An empty `written` or `detail` is left out of the report.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view written = {},
                       std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    print_bytes("input", input);
    if (!written.empty()) print_bytes("written", written);
    // The view need not end in a null byte, so its length goes along as the precision.
    if (!detail.empty())
        std::fprintf(stderr, "detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The enumerators stand in order of badness, and `worse` compares their integer values; a new one
// has to be put in at its rank.
enum class Match { Same, Drift, Different };

Match worse(Match a, Match b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

// Inside this range the reader's conversion is a single rounded operation on
// exact operands (S <= 2^53, |E| <= 22), so reading the writer's text must
// give the double back bit for bit.
bool conversion_is_exact(std::string_view text) {
    // `s` collects the digits as one integer with the point dropped. For "1.25e-3" that gives s =
    // 125, two fraction digits and exponent -3, so e = -5: 125 / 10^5, which is in range.
    // "1.5e300" gives s = 15 and e = 299, which is not.
    uint64_t s = 0;
    int fraction_digits = 0;
    bool in_fraction = false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') {
            in_fraction = true;
            continue;
        }
        // Tested before the next digit is appended, so s * 10 + 9 stays below 2^57 and cannot
        // overflow however long the text is.
        if (s > (uint64_t{1} << 53)) return false;
        s = s * 10 + static_cast<uint64_t>(text[i] - '0');
        if (in_fraction) ++fraction_digits;
    }
    int exponent = 0;
    if (i < text.size()) {
        const char* first = text.data() + i + 1;
        // std::from_chars takes a leading minus but not a plus, so the plus has to be stepped over
        // or the exponent would stay 0.
        if (*first == '+') ++first;
        std::from_chars(first, text.data() + text.size(), exponent);
    }
    const int e = exponent - fraction_digits;
    // The bound on `s` is tested again because the loop looks only before appending, and the last
    // digit may have carried it past 2^53.
    return s <= (uint64_t{1} << 53) && e >= -22 && e <= 22;
}

// The writer's text for a double must name exactly that double.
void check_double_text(double x, std::string_view input) {
    std::string text;
    json::append_json_double(text, x);
    // std::from_chars rounds correctly and shares nothing with the library's reader, so a mismatch
    // here points at the writer. The whole text must be consumed, and comparing bits instead of
    // values also tells -0.0 from 0.0.
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    if (ec != std::errc() || end != text.data() + text.size() ||
        std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(x)) {
        fail("the written text of a double names another number", input, text);
    }
}

// Kinds must agree first, so an integer that comes back as a double counts as Different even when
// the values are equal.
Match compare_numbers(const JsonNumber& a, const JsonNumber& b, std::string_view input) {
    if (a.kind() != b.kind()) return Match::Different;
    // Runs before the equality test, so the text of every double on the `a` side is checked,
    // including those that came back unchanged.
    if (a.kind() == JsonNumber::Kind::Double) check_double_text(a.as_double(), input);
    if (a == b) return Match::Same;
    if (a.kind() != JsonNumber::Kind::Double) return Match::Different;
    const double x = a.as_double();
    const double y = b.as_double();
    // Drift is only meaningful between nonzero doubles of one sign. The bit patterns of opposite
    // signs lie far apart, and their difference could overflow int64_t below.
    if (x == 0 || y == 0 || std::signbit(x) != std::signbit(y)) return Match::Different;
    std::string text;
    json::append_json_double(text, x);
    // With exact operands the reader has no excuse for rounding, so even one unit of difference is
    // an error.
    if (conversion_is_exact(text)) return Match::Different;
    // For finite doubles of the same sign, neighbours have bit patterns that differ by one, so the
    // integer difference counts units in the last place. 1.0 is 0x3FF0000000000000 and the next
    // double ends in 1: distance 1, Drift. A distance of 4 still passes, 5 does not.
    const auto ix = std::bit_cast<int64_t>(x);
    const auto iy = std::bit_cast<int64_t>(y);
    const uint64_t distance = ix > iy ? static_cast<uint64_t>(ix - iy) : static_cast<uint64_t>(iy - ix);
    return distance <= kMaxDriftUlps ? Match::Drift : Match::Different;
}

// Walks both values in step and returns the worst match found anywhere below. `input` serves only
// the report, since check_double_text may abort from inside the walk.
Match compare(const JsonValue& a, const JsonValue& b, std::string_view input) {
    if (a.kind() != b.kind()) return Match::Different;
    switch (a.kind()) {
        case JsonValue::Kind::Null:
            return Match::Same;
        case JsonValue::Kind::Bool:
            return a.as_bool() == b.as_bool() ? Match::Same : Match::Different;
        case JsonValue::Kind::Number:
            return compare_numbers(a.as_number(), b.as_number(), input);
        case JsonValue::Kind::String:
            return a.as_string() == b.as_string() ? Match::Same : Match::Different;
        case JsonValue::Kind::Array: {
            const auto& x = a.as_array();
            const auto& y = b.as_array();
            if (x.size() != y.size()) return Match::Different;
            Match m = Match::Same;
            // Goes on after a Different element, so the doubles in the later ones still pass
            // through check_double_text.
            for (std::size_t i = 0; i < x.size(); ++i)
                m = worse(m, compare(x[i], y[i], input));
            return m;
        }
        case JsonValue::Kind::Object: {
            const auto& x = a.as_object().members();
            const auto& y = b.as_object().members();
            if (x.size() != y.size()) return Match::Different;
            Match m = Match::Same;
            // Members are paired by position, not looked up by key, so the same members in another
            // order count as Different.
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x[i].first != y[i].first) return Match::Different;
                m = worse(m, compare(x[i].second, y[i].second, input));
            }
            return m;
        }
    }
    return Match::Different;
}

// A written document is one line: every byte below 0x20 is escaped.
void check_one_line(std::string_view text, std::string_view input) {
    // Without the cast, bytes of multi-byte UTF-8 would be negative where char is signed and would
    // be taken for control bytes.
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) fail("written text holds a raw control byte", input, text);
    }
}

// A reading error names a byte inside the input: line L exists, and column C
// bytes from its start stay on that line and inside the input.
void check_error_position(const JsonError& err, std::string_view input) {
    // Lines count from 1, so 0 can only mean that no position was set.
    if (err.line == 0) fail("reading failed without a position", input);
    uint64_t line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < input.size() && line < err.line; ++i) {
        if (input[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    if (line != err.line) fail("error line lies beyond the input", input, {}, err.display());
    // A column equal to the rest of the input is allowed, as for an error at the very end. This
    // test has to come before the substr below, which relies on the column being in range.
    if (err.column > input.size() - start)
        fail("error column lies beyond the input", input, {}, err.display());
    if (input.substr(start, static_cast<std::size_t>(err.column)).find('\n') != std::string_view::npos) {
        fail("error column runs past the end of its line", input, {}, err.display());
    }
}

using Reader = json::ParseResult (*)(const char*, std::size_t);

// Write, read back, compare, write again.
void check_round_trip(const JsonValue& value, Reader read, bool utf8_out, std::string_view input) {
    // `read` should be the reader that produced `value`, so that the text is judged by the same
    // rules as the original. The checks on the text itself come before the reading, so a malformed
    // text is reported as the writer's fault.
    const std::string first = json::json_text(value);
    check_one_line(first, input);
    if (utf8_out && !text::is_valid_utf8(first)) fail("written text is not UTF-8", input, first);
    auto again = read(first.data(), first.size());
    if (!again) fail("the written text is refused by the reader", input, first, again.error().display());
    const Match m = compare(value, *again, input);
    if (m == Match::Different) fail("the written text reads back as another value", input, first);
    // Only an exact match has to give the same text again: a double that drifted by a unit has a
    // shortest text of its own.
    if (m == Match::Same && json::json_text(*again) != first) {
        fail("writing the value read back gives another text", input, first);
    }
}

// Only a view: the caller's bytes must outlive it.
std::string_view view(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Bytes that steer the value generator; exhausted input reads as zeros, which
// generate nulls and empty containers, so generation always ends.
class Source {
public:
    Source(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        // The first byte drawn ends up highest. With only 01 02 left in the input the result is
        // 0x0102000000000000.
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | byte();
        return v;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Deep enough to cross the reader's nesting limit, shallow enough for the
// recursive generator and comparison.
constexpr int kMaxGeneratedDepth = json::MAX_DEPTH + 12;

std::string generate_string(Source& src) {
    // One byte sets both the length and the mode. 0x85 is 133, so 133 % 24 = 13 bytes follow, and
    // the set top bit keeps them raw; a zero gives an empty string.
    const uint8_t head = src.byte();
    const std::size_t length = head % 24;
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
        const uint8_t b = src.byte();
        // Mostly 7-bit text (control bytes, quotes and backslashes included),
        // sometimes raw bytes that may break UTF-8.
        s.push_back(static_cast<char>((head & 0x80) ? b : (b & 0x7f)));
    }
    return s;
}

// Draws the value depth first, with `depth` counting the containers around it. Each value costs at
// least one byte while input lasts, and after that containers close with no further members, so
// the size of the result is bounded by the input.
JsonValue generate(Source& src, int depth) {
    const uint8_t pick = src.byte();
    switch (pick % 8) {
        case 0:
            return nullptr;
        case 1:
            // The low three bits have already chosen the case, so the next bit carries the truth
            // value: 1 gives false, 9 gives true.
            return JsonValue((pick & 0x08) != 0);
        case 2:
            return JsonValue::from_unsigned(src.u64());
        case 3:
            // The shift leaves 0 to 2^63 - 1, and negating and subtracting one maps that to -1
            // down to -2^63. The result is always negative and the arithmetic cannot overflow.
            return JsonValue::from_signed(-static_cast<int64_t>(src.u64() >> 1) - 1);
        case 4:
            // Any bit pattern can turn up here, including subnormals, infinities and NaN.
            return JsonValue::from_double(std::bit_cast<double>(src.u64()));
        case 5:
            return JsonValue(generate_string(src));
        case 6: {
            if (depth >= kMaxGeneratedDepth) return nullptr;
            json::JsonArray array;
            const int count = src.byte() % 6;
            for (int i = 0; i < count; ++i)
                array.push_back(generate(src, depth + 1));
            return JsonValue(std::move(array));
        }
        default: {
            if (depth >= kMaxGeneratedDepth) return nullptr;
            json::JsonObject object;
            const int count = src.byte() % 6;
            for (int i = 0; i < count; ++i) {
                // The key is drawn in a statement of its own because the order in which call
                // arguments are evaluated is unspecified; otherwise the same input could give
                // different objects under different compilers.
                std::string key = generate_string(src);
                object.insert(std::move(key), generate(src, depth + 1));
            }
            return JsonValue(std::move(object));
        }
    }
}

// What check_write_read needs to know of a generated value to predict each reader's answer.
struct Shape {
    int depth = 0;  // arrays and objects open at once, at the deepest point
    bool invalid_utf8 = false;
};

// `depth` is the number of containers around `v`, so a bare number leaves 0 and [[]] gives 2;
// empty containers count too. Results only accumulate, so the caller has to start with a fresh
// Shape.
void measure(const JsonValue& v, int depth, Shape& shape) {
    if (v.is_string()) {
        shape.invalid_utf8 |= !text::is_valid_utf8(v.as_string());
    } else if (v.is_array()) {
        shape.depth = std::max(shape.depth, depth + 1);
        for (const auto& e : v.as_array())
            measure(e, depth + 1, shape);
    } else if (v.is_object()) {
        shape.depth = std::max(shape.depth, depth + 1);
        for (const auto& [key, member] : v.as_object()) {
            // Keys are written as strings as well, so a broken key spoils the text just as a
            // broken value does.
            shape.invalid_utf8 |= !text::is_valid_utf8(key);
            measure(member, depth + 1, shape);
        }
    }
}

// Drift is accepted, since a double may move slightly when read back. `reader` becomes the
// headline of the report.
void expect_value(const json::ParseResult& r, const JsonValue& v, const char* reader, std::string_view input,
                  std::string_view text) {
    if (!r) fail(reader, input, text, r.error().display());
    if (compare(v, *r, input) == Match::Different) fail(reader, input, text, "read back as another value");
}

// `ok` is a plain function pointer, so the predicates passed in must be lambdas without captures.
void expect_error(const json::ParseResult& r, bool ok(JsonError::Code), const char* reader,
                  std::string_view input, std::string_view text) {
    if (r) fail(reader, input, text, "accepted");
    if (!ok(r.error().code)) fail(reader, input, text, r.error().display());
}

}  // namespace

// A refusal is a valid outcome for arbitrary bytes, but its position must lie inside the input.
// What is accepted goes on to the round trip.
void check_read_bytes(const uint8_t* data, std::size_t size) {
    const std::string_view input = view(data, size);
    auto r = json::parse_json_bytes(input.data(), input.size());
    if (!r) {
        check_error_position(r.error(), input);
        return;
    }
    check_round_trip(*r, json::parse_json_bytes, true, input);
}

void check_read_text(const uint8_t* data, std::size_t size) {
    const std::string_view input = view(data, size);
    // The text reader's callers hand it checked UTF-8 only.
    if (!text::is_valid_utf8(input)) return;
    auto text = json::parse_json_text(input.data(), input.size());
    auto bytes = json::parse_json_bytes(input.data(), input.size());
    if (static_cast<bool>(text) != static_cast<bool>(bytes)) fail("text and bytes readers disagree", input);
    if (!text) {
        if (text.error().display() != bytes.error().display()) {
            fail("text and bytes readers report different errors", input, {},
                 text.error().display() + " / " + bytes.error().display());
        }
        check_error_position(text.error(), input);
        return;
    }
    // Both readers saw the same bytes, so Drift is not excused here as it is after a round trip.
    if (compare(*text, *bytes, input) != Match::Same)
        fail("text and bytes readers read different values", input);
    check_round_trip(*text, json::parse_json_text, true, input);
}

// The one pass without the reader behind it: it must refuse exactly what the
// reader refuses, give the reference text, and leave what `out` held.
void check_one_pass(std::string_view input, bool accepted, std::string_view expected) {
    // Both objects outlive the call. `out` is cleared each time, but the scratch goes from one
    // input to the next as it is, so a pass that leans on leftovers in it can show up as a wrong
    // text.
    thread_local json::TextBuffer out;
    thread_local json::TranscodeScratch scratch;
    const std::string_view before = "[";
    out.clear();
    out.append(before);
    const bool ok = json::transcode_json(out, scratch, input.data(), input.size());
    if (ok != accepted) {
        fail(ok ? "one pass accepts what the reader refuses" : "one pass refuses what the reader accepts",
             input, out.view());
    }
    if (out.view().substr(0, before.size()) != before) fail("one pass overwrote what out held", input);
    // Together with the prefix test above, this means that `out` holds exactly "[" after a
    // refusal.
    if (!ok && out.size() != before.size())
        fail("a refused input changed the size of out", input, out.view());
    if (ok && out.view().substr(before.size()) != expected)
        fail("one pass text differs from the writer's", input, out.view(), expected);
}

// The writer's-form pass alone: what it accepts, the reader accepts, and its
// text is the writer's; what it refuses leaves `out` as it was.
void check_writer_form(std::string_view input, bool accepted, std::string_view expected) {
    thread_local json::TextBuffer out;
    thread_local json::TranscodeScratch scratch;
    const std::string_view before = "[";
    out.clear();
    out.append(before);
    const bool ok = json::copy_writer_form(out, scratch, input.data(), input.size());
    // One-sided on purpose: refusing a text that the reader accepts is allowed here, while
    // check_one_pass treats it as a failure.
    if (ok && !accepted) fail("writer's-form pass accepts what the reader refuses", input, out.view());
    if (out.view().substr(0, before.size()) != before)
        fail("writer's-form pass overwrote what out held", input);
    if (!ok && out.size() != before.size())
        fail("a refused input changed the size of out", input, out.view());
    if (ok && out.view().substr(before.size()) != expected)
        fail("writer's-form pass text differs from the writer's", input, out.view(), expected);
}

// The reference is the long way round, parse_json_bytes followed by json_text. The transcoder has
// to agree with it on acceptance, on the error shown and on every byte of output.
void check_transcode(const uint8_t* data, std::size_t size) {
    const std::string_view input = view(data, size);
    // Output is appended after what the buffer already holds.
    const std::string_view before = "{\"event\":";
    std::string out(before);
    const auto transcoded = test_support::append_compact_json(out, input.data(), input.size());
    const auto parsed = json::parse_json_bytes(input.data(), input.size());
    if (static_cast<bool>(transcoded) != static_cast<bool>(parsed)) {
        fail(transcoded ? "transcoder accepts what the reader refuses"
                        : "transcoder refuses what the reader accepts",
             input, out, transcoded ? parsed.error().display() : transcoded.error().display());
    }
    if (!transcoded) {
        if (transcoded.error().display() != parsed.error().display()) {
            fail("transcoder and reader report different errors", input, {},
                 transcoded.error().display() + " / " + parsed.error().display());
        }
        if (out != before) fail("a refused input changed the output buffer", input, out);
        return;
    }
    const std::string expected = std::string(before) + json::json_text(*parsed);
    if (out != expected) fail("transcoder text differs from the writer's", input, out, expected);
    // The prefix is cut off because the two helpers put their own "[" in front. The temporary
    // strings live until each call returns, so the views taken of them stay valid.
    check_one_pass(input, static_cast<bool>(parsed), expected.substr(before.size()));
    check_writer_form(input, static_cast<bool>(parsed), expected.substr(before.size()));
}

// Aims at texts one byte away from the writer's own form, which random bytes would seldom hit. A
// body that does not parse gives nothing to change and is skipped.
void check_canonical_changed(const uint8_t* data, std::size_t size) {
    // The last three bytes say where and to what; the rest is read as a
    // document and written in the writer's form.
    if (size < 3) return;
    const std::size_t body = size - 3;
    const auto parsed = json::parse_json_bytes(reinterpret_cast<const char*>(data), body);
    if (!parsed) return;
    std::string text = json::json_text(*parsed);
    // The writer's own text reads back as itself.
    check_transcode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The two bytes form a little-endian offset, wrapped to the text: 05 01 is 261, which in a
    // text of 100 bytes lands on 61. A JSON text has at least one byte, so the modulus is never
    // zero.
    const std::size_t at = (data[body] | (std::size_t{data[body + 1]} << 8)) % text.size();
    text[at] = static_cast<char>(data[body + 2]);
    // The changed text may be valid or broken, and check_transcode handles both. If the new byte
    // equals the old one, the first check is simply repeated.
    check_transcode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The input is not read as JSON but steers the generator, so values reach the writer that no
// reader produced, such as strings with broken UTF-8 or nesting past the limit. A report's "input"
// therefore shows the steering bytes and "written" the JSON.
void check_write_read(const uint8_t* data, std::size_t size) {
    const std::string_view input = view(data, size);
    Source src(data, size);
    const JsonValue value = generate(src, 0);
    const std::string text = json::json_text(value);
    check_one_line(text, input);
    Shape shape;
    measure(value, 0, shape);

    const auto as_text = json::parse_json_text(text.data(), text.size());
    const auto as_bytes = json::parse_json_bytes(text.data(), text.size());
    using Code = JsonError::Code;
    // The deepest text that must be read has MAX_DEPTH - 1 containers open at once; from MAX_DEPTH
    // on it must be refused.
    if (shape.depth < json::MAX_DEPTH) {
        // Expected to succeed even with broken UTF-8 in the strings, because the text reader
        // leaves that check to its callers.
        expect_value(as_text, value, "text reader on written text", input, text);
        if (!shape.invalid_utf8) {
            expect_value(as_bytes, value, "bytes reader on written text", input, text);
        } else {
            // Depth is within the limit here, so the broken UTF-8 is the only fault the bytes
            // reader may name.
            expect_error(
                as_bytes, [](Code c) { return c == Code::InvalidUnicodeCodePoint; },
                "bytes reader on written text with invalid UTF-8", input, text);
        }
        return;
    }
    // The text reader has to name the depth whether or not the strings are valid UTF-8.
    expect_error(
        as_text, [](Code c) { return c == Code::RecursionLimitExceeded; }, "text reader on too deep a text",
        input, text);
    if (shape.invalid_utf8) {
        // Whichever of the two faults comes first in the text is reported.
        expect_error(
            as_bytes,
            [](Code c) { return c == Code::RecursionLimitExceeded || c == Code::InvalidUnicodeCodePoint; },
            "bytes reader on too deep a text", input, text);
    } else {
        // With valid UTF-8 the depth is the only fault left, so no other code is accepted.
        expect_error(
            as_bytes, [](Code c) { return c == Code::RecursionLimitExceeded; },
            "bytes reader on too deep a text", input, text);
    }
}

}  // namespace sorvel::fuzz
