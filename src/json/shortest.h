// The shortest decimal digits of a double, which the writer, the transcoder
// (for doubles whose digits it cannot take from the input text) and the
// package's encoder lay out as text.
#pragma once

#include "../text/double_text.h"

namespace sorvel::json {

using text::Decimal;

// The shortest decimal that reads back as x; among equally short ones, the
// nearest to x. x must be finite and > 0 (callers handle sign and zero).
Decimal shortest_decimal(double x) noexcept;

}  // namespace sorvel::json
