// Internal pieces shared by the spool files: allocation-free forms of the
// spool directory and file names, and the torn-line-safe append of a record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "../expected.h"
#include "../platform/platform.h"

namespace sorvel::spool {

// Appends $HOME (or "/tmp" when unset or not UTF-8) and
// "/.kelvane/event-spool" to `out`.
void append_event_spool_dir(std::string& out);

// Appends "<dir>/python-<pid>-<thread>.<generation>.ndjson" to `out`.
void append_event_file_name(std::string& out, std::string_view dir, uint32_t pid, int32_t thread_number,
                            uint32_t generation);

// Appends one record line to the calling thread's open spool file, whose
// status just before the write is `before` (null when unknown). `line` starts
// with a spare line feed, written when `fresh_line` asks for it or when this
// thread left a fragment at the end of that very file, and ends with the
// record's own line feed. A
// failed write is cut back to `before`'s size so no fragment remains; on
// failure `json_complete` tells whether only the final line feed is missing.
Expected<void, platform::IoError> append_record_line(int fd, const struct stat* before, std::string_view line,
                                                     bool fresh_line, bool* json_complete);

}  // namespace sorvel::spool
