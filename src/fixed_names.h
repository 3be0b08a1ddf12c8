// The fixed names the library shares with hosts and collectors: where the
// spool lives, how its files are named, where configuration is read from.
#pragma once

#include <string_view>

namespace sorvel {

// Joined to $HOME: ".kelvane", then "event-spool".
inline constexpr std::string_view EVENT_SPOOL_UNDER_HOME = "/.kelvane/event-spool";
// "python-<pid>-<thread>.<generation>.ndjson"
inline constexpr std::string_view EVENT_FILE_PREFIX = "python-";
inline constexpr std::string_view EVENT_FILE_SUFFIX = ".ndjson";

// The host environment file.
inline constexpr const char* HOST_ENV_FILE_PATH = "/etc/kelvane.env";
// The configuration file inside the initialisation text's "config_dir".
inline constexpr std::string_view CONFIG_FILE_NAME = "kelvane-oss.json";

}  // namespace sorvel
