// Compact JSON text: no whitespace, sorted keys, exact escapes and number
// forms.
#pragma once

#include <string>
#include <string_view>

#include "../expected.h"
#include "value.h"

namespace sorvel::json {

// Appends the compact text of `value` to `out` (the hot path reuses `out`).
void append_json(std::string& out, const JsonValue& value);

// Appends a JSON string literal (quotes and escapes) for the bytes of `s`.
void append_json_string(std::string& out, std::string_view s);

// Appends the text of a finite double ("100.0", "1e+16", "-0.0", ...).
void append_json_double(std::string& out, double x);

// The compact text of `value`; cannot fail and never holds a NUL byte.
std::string json_text(const JsonValue& value);

}  // namespace sorvel::json
