// The spool: per-thread newline-delimited JSON files under
// $HOME/.kelvane/event-spool, rolled at 1 MiB and trimmed to 10 MiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../expected.h"
#include "../json/value.h"
#include "../platform/platform.h"

namespace sorvel::spool {

using platform::IoError;

inline constexpr uint64_t EVENT_FILE_ROLL_BYTES = 1048576;   // 1 MiB
inline constexpr uint64_t EVENT_SPOOL_CAP_BYTES = 10485760;  // 10 MiB

// $HOME (or "/tmp" when unset or not UTF-8) + "/.kelvane/event-spool",
// joined without normalising. Reads HOME on every call.
std::string event_spool_dir();

// Creates the directory and missing parents (mode 0777 before umask).
// Success also when the path names a directory after a failed attempt.
Expected<void, IoError> create_event_spool_dir(const std::string& dir);

// "<dir>/python-<pid>-<thread>.<generation>.ndjson"
std::string event_file_name(std::string_view dir, uint32_t pid, int32_t thread_number, uint32_t generation);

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

// Deletes the oldest ".ndjson" entries until the spool holds at most
// EVENT_SPOOL_CAP_BYTES. Reports nothing.
void trim_event_spool(const std::string& dir);

// Low 32 bits of the kernel thread id as a signed number, cached per thread
// and refreshed in a forked child.
int32_t current_thread_number();
// getpid(), cached per thread and refreshed in a forked child.
uint32_t current_process_id();
// The calling thread's generation counter (0 in a forked child's threads
// until they roll).
uint32_t& current_generation();

// Why recording failed. Parse: the event text is not one JSON document
// (`parse` says why); JsonWrite: writing the record's JSON text failed;
// Io: the directory, the open or the final line feed failed.
struct RecordError {
    enum class Kind : uint8_t { Parse, JsonWrite, Io };
    Kind kind = Kind::Io;
    IoError io{};
    json::JsonError parse{};
};

// Reads the event text and appends {"event":<event>,"ts":"<now>"} and a line
// feed to the calling thread's spool file. Text that does not read as one
// JSON document fails before anything on disk is touched.
Expected<void, RecordError> spool_event(const char* data, std::size_t length);

// Appends the startup record to the calling thread's generation-0 file.
Expected<void, IoError> spool_sensor_startup(const std::string& dir, const std::string& component_id,
                                             const std::optional<std::string>& principal);

}  // namespace sorvel::spool
