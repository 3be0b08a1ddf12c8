// Allocation-free forms of the spool directory and file names, for the event
// path, which builds them into a reused buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel::spool {

// Appends $HOME (or "/tmp" when unset or not UTF-8) and
// "/.kelvane/event-spool" to `out`.
void append_event_spool_dir(std::string& out);

// The same for a value of HOME the caller has read (null when unset).
void append_event_spool_dir_of(std::string& out, const char* home);

// Appends "<dir>/python-<pid>-<thread>.<generation>.ndjson" to `out`.
void append_event_file_name(std::string& out, std::string_view dir, uint32_t pid, int32_t thread_number,
                            uint32_t generation);

}  // namespace sorvel::spool
