// Compact JSON text straight from input bytes, without building values: the
// event path's reader and writer in one pass.
#pragma once

#include <cstddef>
#include <string>

#include "../expected.h"
#include "value.h"

namespace sorvel::json {

// Reads one document from arbitrary bytes by exactly the rules of
// parse_json_bytes and appends the text append_json would write for the
// value read. On failure `out` keeps its original size and the error is the
// one parse_json_bytes gives.
Expected<void, JsonError> append_compact_json(std::string& out, const char* data, std::size_t length);

}  // namespace sorvel::json
