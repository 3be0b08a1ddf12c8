// The torn-line-safe append of one record line to a spool file.
#pragma once

#include <string_view>

#include "../expected.h"
#include "../platform/files.h"

namespace sorvel::spool {

// Appends one record line to the calling thread's open spool file, whose
// status just before the write is `before` (null when unknown). `line` starts
// with a spare line feed, written when `fresh_line` asks for it or when this
// thread left a fragment at the end of that very file, and ends with the
// record's own line feed. A failed write is cut back to `before`'s size so no
// fragment remains; on failure `json_complete` tells whether only the final
// line feed is missing.
Expected<void, platform::IoError> append_record_line(int fd, const platform::FileStatus* before,
                                                     std::string_view line, bool fresh_line,
                                                     bool* json_complete);

}  // namespace sorvel::spool
