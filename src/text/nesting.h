// The nesting limit of every JSON text the library and the package's encoder
// read or write: at most MAX_DEPTH - 1 arrays and objects open at once. The
// build copies the number into the package (sorvel/_build.py).
#pragma once

namespace sorvel::text {

inline constexpr int MAX_DEPTH = 128;

}  // namespace sorvel::text
