// Recording one event: its line in the calling thread's spool file, and the
// torn-line-safe append that the startup record uses too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../expected.h"
#include "../json/value.h"
#include "../platform/files.h"

namespace sorvel::spool {

// Why recording failed. Parse: the event text is not one JSON document
// (`parse` says why); JsonWrite: writing the record's JSON text failed;
// Io: the directory, the open or the final line feed failed.
struct RecordError {
    enum class Kind : uint8_t { Parse, JsonWrite, Io };
    Kind kind = Kind::Io;
    platform::IoError io{};
    json::JsonError parse{};
};

// Reads the event text and appends {"event":<event>,"ts":"<now>"} and a line
// feed to the calling thread's spool file. Text that does not read as one
// JSON document fails before anything on disk is touched.
Expected<void, RecordError> spool_event(const char* data, std::size_t length);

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
