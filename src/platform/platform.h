// The only place that knows the operating system: thread and process
// identity, the environment, the executable path, random bytes, the clock and
// error texts. Files and directories are in files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "../expected.h"

namespace sorvel::platform {

// An operating-system failure, or the one failure the library detects itself:
// a write that accepted no bytes (code 0).
struct IoError {
    int code = 0;

    static IoError from_errno(int e) { return IoError{e}; }
    static IoError write_zero() { return IoError{0}; }
    bool is_write_zero() const { return code == 0; }

    // "<strerror_r text> (os error N)", or "failed to write whole buffer".
    std::string display() const;
};

// The system's description of an error number, as strerror_r gives it.
std::string error_description(int code);

// The calling thread's system-wide id (the kernel thread id on Linux).
uint64_t thread_id();

// The value of an environment variable, or null when unset. Read on every
// call: the host may change it between calls.
inline const char* environment_variable(const char* name) { return std::getenv(name); }

// The current process id.
uint32_t process_id();

// Registers `handler` to run in the child after every fork (pthread_atfork).
void on_fork_child(void (*handler)());

// A thread-specific data key: `cleanup` gets a thread's non-null value when
// the thread ends, after its C++ thread_local objects are destroyed. Empty
// when the system has no key left.
std::optional<uint64_t> make_thread_end_key(void (*cleanup)(void*));
// Sets the calling thread's value for `key`; false when it cannot.
bool set_thread_end_value(uint64_t key, void* value);

// The path of the running executable as the system reports it, unresolved.
std::optional<std::string> executable_path();

// Fills `out` with `len` bytes from the system's random source; false when
// no source can deliver them.
bool random_bytes(unsigned char* out, std::size_t len);

// The real-time clock: whole seconds and nanoseconds since the epoch.
struct WallTime {
    int64_t seconds;
    uint32_t nanos;
};
WallTime realtime_now();

// Writes all of `data` to `fd`: continued after a partial write, repeated on
// EINTR; a write that accepts no bytes fails with IoError::write_zero().
// `written`, when given, receives how many bytes reached the file.
Expected<void, IoError> write_all(int fd, std::string_view data, std::size_t* written = nullptr);
}  // namespace sorvel::platform
