// The host environment file /etc/kelvane.env and the one lookup built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorvel::identity {

using Fields = std::unordered_map<std::string, std::string>;

// Parses the environment file's text: key=value lines, Unicode white space
// trimmed, "#" comments, the last duplicate wins. Text that is not valid
// UTF-8 anywhere gives an empty table.
Fields parse_env_file(std::string_view text);

// A whole file's text; nothing when it cannot be opened or read or is not
// valid UTF-8 throughout. Shared with the configuration file.
std::optional<std::string> read_utf8_file(const char* path);

// The process-wide table, loaded once from /etc/kelvane.env.
const Fields& KVL_FIELDS();

// A non-empty value from the file, else a non-empty, UTF-8 environment
// variable, else nothing.
std::optional<std::string> from_file_or_env(std::string_view key, const char* env_name);

}  // namespace sorvel::identity
