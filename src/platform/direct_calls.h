// The four system calls of every event (open, fstat, write, close), made
// straight from the library on x86-64 Linux. Through the C library each one
// also passes a cancellation check and a wrapper, and open a variadic
// prologue, which together cost more than the calls' own user-space part.
// A direct call sets no errno: it returns the result, or minus the error
// number. Elsewhere these are the C library's calls, with errno turned into
// the same convention, so callers are written once.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// A sanitizer follows file descriptors through its wrappers of the C
// library's calls; a call it does not see looks to it like a race or a leak.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define SORVEL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SORVEL_SANITIZED 1
#endif

#if defined(__linux__) && defined(__x86_64__) && !defined(SORVEL_SANITIZED)
#define SORVEL_DIRECT_CALLS 1
#include <sys/syscall.h>
#endif

namespace sorvel::platform::direct {

#if defined(SORVEL_DIRECT_CALLS)

inline long call3(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "0"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

inline long call4(long number, long a, long b, long c, long d) {
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

inline long open_at_cwd(const char* path, int flags, unsigned mode) {
    return call4(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags, static_cast<long>(mode));
}

// The kernel's struct stat on x86-64 is the C library's.
inline long file_status(int fd, struct stat* sb) {
    return call3(SYS_fstat, fd, reinterpret_cast<long>(sb), 0);
}

inline long write(int fd, const void* data, std::size_t size) {
    return call3(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
}

inline long close(int fd) { return call3(SYS_close, fd, 0, 0); }

#else

inline long or_error(long result) { return result < 0 ? -static_cast<long>(errno) : result; }

inline long open_at_cwd(const char* path, int flags, unsigned mode) {
    return or_error(::open(path, flags, static_cast<mode_t>(mode)));
}

inline long file_status(int fd, struct stat* sb) { return or_error(::fstat(fd, sb)); }

inline long write(int fd, const void* data, std::size_t size) {
    return or_error(static_cast<long>(::write(fd, data, size)));
}

inline long close(int fd) { return or_error(::close(fd)); }

#endif

}  // namespace sorvel::platform::direct
