// Building strings in the C++ tests.
#pragma once

#include <string>
#include <string_view>

namespace sorvel::test_support {

// The parts joined by appending each in turn. Used where a chain of
// operator+ would start with a literal and a temporary string: GCC 12 at -O3
// takes that for overlapping copies and warns (-Wrestrict), falsely.
template <class... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

}  // namespace sorvel::test_support
