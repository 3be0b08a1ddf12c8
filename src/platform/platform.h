// The only place that knows the operating system: thread and process
// identity, the environment, the executable path, random bytes, the clock and
// error texts. Files and directories are in files.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <time.h>
#include <unistd.h>

#include "../expected.h"
#include "direct_calls.h"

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

// The value of HOME, read afresh from the environment as getenv would find
// it (the first entry of that name). Every event reads it, so where the
// environment block is at hand the scan is inline and looks at one byte of
// most entries.
inline const char* home_variable() {
#if defined(__APPLE__)
    return std::getenv("HOME");  // a library reaches the block only by a call
#else
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* e = *entry;
        // Byte by byte: an entry may end at any of them.
        if (e[0] == 'H' && e[1] == 'O' && e[2] == 'M' && e[3] == 'E' && e[4] == '=') return e + 5;
    }
    return nullptr;
#endif
}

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
inline WallTime realtime_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// What write_all does after a first write of non-empty `data` returned
// `first` (errno as that write left it) without taking everything.
Expected<void, IoError> write_rest(int fd, std::string_view data, ssize_t first, std::size_t* written);

// Writes all of `data` to `fd`: continued after a partial write, repeated on
// EINTR; a write that accepts no bytes fails with IoError::write_zero().
// `written`, when given, receives how many bytes reached the file. The usual
// single write that takes everything is inline.
inline Expected<void, IoError> write_all(int fd, std::string_view data, std::size_t* written = nullptr) {
    if (data.empty()) {
        if (written != nullptr) *written = 0;
        return {};
    }
    const long n = direct::write(fd, data.data(), data.size());
    if (n > 0 && static_cast<std::size_t>(n) == data.size()) [[likely]] {
        if (written != nullptr) *written = data.size();
        return {};
    }
    if (n < 0) {
        errno = static_cast<int>(-n);
        return write_rest(fd, data, -1, written);
    }
    return write_rest(fd, data, n, written);
}
}  // namespace sorvel::platform
