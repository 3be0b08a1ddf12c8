// Small helpers for the spool tests: sparse files of a chosen size, chosen
// modification times and a HOME override.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

namespace sorvel::spool::testing {

using test_support::TempDir;

// A sparse file of exactly `size` bytes: big sizes cost no disk and no time.
inline void make_sized_file(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    ::close(fd);
}

// Sets the modification time of `path` itself (a link is not followed).
inline void set_mtime(const std::string& path, int64_t seconds, long nanos = 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanos;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline bool exists_no_follow(const std::string& path) {
    struct stat sb {};
    return ::lstat(path.c_str(), &sb) == 0;
}

inline uint64_t file_size(const std::string& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(sb.st_size);
}

// Sets (or unsets, for nullopt) HOME for one scope and restores it after.
class HomeOverride {
public:
    explicit HomeOverride(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        if (value) {
            ::setenv("HOME", value->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~HomeOverride() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

// Runs `body` (returning an exit code) in a forked child and waits for it.
// The exit code, or -1 when the child did not exit normally; `child` gets
// the child's process id.
template <class F>
int run_in_child(F body, pid_t* child = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (child != nullptr) *child = pid;
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sorvel::spool::testing
