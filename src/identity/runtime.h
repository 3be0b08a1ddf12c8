// The component's identity: COMPONENT_ID and PRINCIPAL, each resolved once
// per process, and the runtime information text built from them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::identity {

// Configured id, else "<policy hint or default>/<random v4 UUID>".
const std::string& COMPONENT_ID();
// Configured principal, or nothing.
const std::optional<std::string>& PRINCIPAL();

// Lower-case 8-4-4-4-12 text of a version-4 UUID made from 16 random bytes
// (the version and variant bits are set here).
std::string uuid_v4_text(const unsigned char (&bytes)[16]);

// {"component_id":"...","principal":"..." or null}
std::string runtime_info_text();

}  // namespace sorvel::identity
