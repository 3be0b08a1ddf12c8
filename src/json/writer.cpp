// The compact JSON writer: one pass into a caller's buffer, strings copied in
// runs between escapes, doubles in their shortest round-trip digits.
#include "writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "../text/byte_scan.h"
#include "../text/double_text.h"
#include "../text/escapes.h"
#include "shortest.h"

namespace sorvel::json {

namespace {

// Turns a value tree into compact text by walking it recursively and appending to the caller's
// string, whose earlier contents stay. append_json enters at append_value, which picks a branch by
// kind and calls itself for array elements and object members. Strings, keys and doubles go
// through append_json_string and append_json_double, which callers can also use directly. Members
// are written in the order the object holds them, so no sorting happens here.
template <class Int>
inline void append_integer(std::string& out, Int v) {
    // The longest 64-bit values take 20 characters, 20 digits unsigned or a sign and 19 digits, so
    // to_chars cannot run out of room and its error code needs no check.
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
            for (const auto& [key, member] : value.as_object()) {
                // The comma goes before each member but the first, so an empty object comes out as
                // {} and no trailing comma can appear.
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

void append_json_string(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    out.push_back('"');
    for (;;) {
        const auto* const run = p;
        unsigned high = 0;
        // Each turn copies the bytes up to the next stop in one append, then writes that byte's
        // escape. Two stops in a row just give an empty run between them. The value left in high
        // is not used here.
        p = text::find_string_stop(p, end, high);
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        // Has to come before the escape is written, which reads the byte at p and steps past it;
        // at the end there is no such byte.
        if (p == end) break;
        char escape[text::WRITTEN_ESCAPE_MAX];
        out.append(escape, static_cast<std::size_t>(text::write_escape(escape, *p++) - escape));
    }
    out.push_back('"');
}

void append_json_double(std::string& out, double x) {
    // JSON has no spelling for infinities or NaN. JsonNumber::from_double refuses them, so this
    // matters for direct callers.
    if (!std::isfinite(x)) {
        out.append("null", 4);
        return;
    }
    char buf[text::DOUBLE_TEXT_MAX];
    // signbit also sees the sign of -0.0, which a test for x < 0 would miss. Zero takes its own
    // branch, so shortest_decimal only gets positive values: -2.5 is passed as 2.5 with negative
    // set.
    const bool negative = std::signbit(x);
    char* const end = x == 0 ? text::write_zero_double_text(buf, negative)
                             : text::write_double_text(buf, negative, shortest_decimal(negative ? -x : x));
    out.append(buf, static_cast<std::size_t>(end - buf));
}

std::string json_text(const JsonValue& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace sorvel::json
