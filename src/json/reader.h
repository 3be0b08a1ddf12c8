// The exact JSON reader: one document per call, fixed rules, messages with
// line and byte column.
#pragma once

#include <cstddef>

#include "../expected.h"
#include "../text/nesting.h"
#include "value.h"

namespace sorvel::json {

using ParseResult = Expected<JsonValue, JsonError>;

// Reads one document from arbitrary bytes; strings must be well-formed UTF-8.
ParseResult parse_json_bytes(const char* data, std::size_t length);

// Reads one document from text already known to be UTF-8; strings are not
// checked again. Every other rule, message and position is the same.
ParseResult parse_json_text(const char* data, std::size_t length);

using text::MAX_DEPTH;

}  // namespace sorvel::json
