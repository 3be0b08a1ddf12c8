// UTF-8 well-formedness, shared by the JSON reader and the text inputs
// (environment values, the host environment file, configuration files).
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvel {

// True when `s` is well-formed UTF-8: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace sorvel
