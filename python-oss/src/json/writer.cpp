// The compact JSON writer: one pass into a caller's buffer, strings copied in
// runs between escapes, doubles in their shortest round-trip digits.
#include "writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "double_text.h"

namespace sorvel::json {

namespace {

// For each byte: 0 when it is written as is, else the letter after the
// backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int b = 0; b < 0x20; ++b)
        t[b] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    // These come after the loop on purpose: all five codes are below 0x20, so they replace the 'u'
    // stored there with their short form. Bytes from 0x80 up stay 0, so UTF-8 sequences are copied
    // unchanged.
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// True when any of the eight bytes in `w` is below 0x20, a quote or a
// backslash. Exact as to whether one exists, not as to which.
inline bool word_needs_escape(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t high = 0x8080808080808080ULL;
    // A byte below 0x20 wraps and gets its high bit set: 0x1F - 0x20 gives 0xFF, and masking with
    // ~0x1F leaves 0xE0. The ~w mask drops bytes that had the high bit already, such as 0xC3. A
    // borrow can mark a neighbouring byte wrongly, but only when a lower byte really matched, so
    // the yes or no answer holds.
    const uint64_t below = (w - ones * 0x20) & ~w;
    // XOR turns a matching byte into zero, which the subtraction of one below then wraps to 0xFF.
    const uint64_t q = w ^ (ones * '"');
    const uint64_t b = w ^ (ones * '\\');
    const uint64_t quote = (q - ones) & ~q;
    const uint64_t backslash = (b - ones) & ~b;
    return ((below | quote | backslash) & high) != 0;
}

// Call only for a byte whose table entry is nonzero; a zero entry would put a NUL after the
// backslash.
inline void append_escape(std::string& out, unsigned char c) {
    const char e = kEscape[c];
    if (e != 'u') {
        const char two[2] = {'\\', e};
        out.append(two, 2);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    const char six[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    out.append(six, 6);
}

template <class Int>
inline void append_integer(std::string& out, Int v) {
    // A 64-bit integer needs at most 20 characters, sign included, so the conversion has room and
    // its error code is not checked.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

inline void append_number(std::string& out, const JsonNumber& n) {
    switch (n.kind()) {
        case JsonNumber::Kind::Unsigned:
            append_integer(out, n.as_unsigned());
            return;
        case JsonNumber::Kind::Signed:
            append_integer(out, n.as_signed());
            return;
        case JsonNumber::Kind::Double:
            append_json_double(out, n.as_double());
            return;
    }
}

// Recurses once per level of nesting, so stack use grows with the depth of the value.
void append_value(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null:
            out.append("null", 4);
            return;
        case JsonValue::Kind::Bool:
            if (value.as_bool())
                out.append("true", 4);
            else
                out.append("false", 5);
            return;
        case JsonValue::Kind::Number:
            append_number(out, value.as_number());
            return;
        case JsonValue::Kind::String:
            append_json_string(out, value.as_string());
            return;
        case JsonValue::Kind::Array: {
            const JsonArray& a = value.as_array();
            out.push_back('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i != 0) out.push_back(',');
                append_value(out, a[i]);
            }
            out.push_back(']');
            return;
        }
        case JsonValue::Kind::Object: {
            out.push_back('{');
            bool first = true;
            // Members go out in the order the object yields them; nothing is sorted here.
            for (const auto& [key, member] : value.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_value(out, member);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void append_json(std::string& out, const JsonValue& value) { append_value(out, value); }

void append_json_number(std::string& out, const JsonNumber& n) { append_number(out, n); }

void append_json_string(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    // Start of the bytes not yet copied. For a"b the run a is appended, then the escape, then the
    // run b.
    const char* run = p;
    out.push_back('"');
    while (p < end) {
        // Skips clean bytes eight at a time. The byte loop below finds the exact position after a
        // hit and also handles a tail shorter than eight.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (word_needs_escape(w)) break;
            p += 8;
        }
        while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0)
            ++p;
        if (p == end) break;
        out.append(run, static_cast<std::size_t>(p - run));
        append_escape(out, static_cast<unsigned char>(*p));
        run = ++p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void append_json_double(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out.append("null", 4);
        return;
    }
    // Negative zero compares equal to zero, so the sign bit has to be read separately to keep it.
    if (x == 0) {
        if (std::signbit(x))
            out.append("-0.0", 4);
        else
            out.append("0.0", 3);
        return;
    }

    char buf[DOUBLE_TEXT_MAX];
    const bool negative = std::signbit(x);
    // The digits are made from the magnitude and the sign is passed apart. The text's length comes
    // from the returned end pointer.
    char* const end = write_double_text(buf, negative, shortest_decimal(negative ? -x : x));
    out.append(buf, static_cast<std::size_t>(end - buf));
}

std::string json_text(const JsonValue& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// The whole text is built before the first write, so only the write itself can fail. The
// descriptor stays open for the caller.
Expected<void, JsonError> write_json(int fd, const JsonValue& value) {
    std::string text;
    text.reserve(256);
    append_json(text, value);
    auto written = platform::write_all(fd, text);
    if (!written) return unexpected(JsonError::from_io(written.error()));
    return {};
}

}  // namespace sorvel::json
