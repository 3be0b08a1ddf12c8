// The spool directory and file names, and the roll from one file to the
// next: per-thread newline-delimited JSON files under
// $HOME/.kelvane/event-spool, rolled at 1 MiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../expected.h"
#include "../platform/platform.h"

namespace sorvel::spool {

using platform::IoError;

inline constexpr uint64_t EVENT_FILE_ROLL_BYTES = 1048576;  // 1 MiB

// $HOME (or "/tmp" when unset or not UTF-8) + "/.kelvane/event-spool",
// joined without normalising. Reads HOME on every call.
std::string event_spool_dir();

// The same, appended to `out` without allocating, for the event path, which
// builds it into a reused buffer.
void append_event_spool_dir(std::string& out);

// The same for a value of HOME the caller has read (null when unset).
void append_event_spool_dir_of(std::string& out, const char* home);

// Creates the directory and missing parents (mode 0777 before umask).
// Success also when the path names a directory after a failed attempt.
Expected<void, IoError> create_event_spool_dir(const std::string& dir);

// "<dir>/python-<pid>-<thread>.<generation>.ndjson"
std::string event_file_name(std::string_view dir, uint32_t pid, int32_t thread_number, uint32_t generation);

// The same, appended to `out`.
void append_event_file_name(std::string& out, std::string_view dir, uint32_t pid, int32_t thread_number,
                            uint32_t generation);

// The roll decision, the one rule both ways of finding a thread's file
// follow: a file of EVENT_FILE_ROLL_BYTES or more is full, and the thread
// moves on to the next generation (wrapping at 2^32) after trimming the spool.
inline bool event_file_is_full(uint64_t size) { return size >= EVENT_FILE_ROLL_BYTES; }
void roll_to_next_generation(uint32_t& generation, const std::string& dir);

// The calling thread's current file, found by asking for its size by name;
// rolls when it is full.
std::string roll_check_by_name(const std::string& dir, uint32_t pid, int32_t thread_number);

// Opens for append, creating with 0666, close-on-exec, never following a
// symbolic link at the final component; EINTR repeated.
Expected<int, IoError> open_event_file(const std::string& path);

}  // namespace sorvel::spool
