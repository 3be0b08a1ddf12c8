// Files and directories as the library uses them. The calls on the per-event
// path are inline, so routing them through here costs nothing.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../expected.h"
#include "direct_calls.h"
#include "platform.h"

namespace sorvel::platform {

// What the library asks of a file's status.
struct FileStatus {
    uint64_t size = 0;
    bool is_directory = false;
    WallTime modified{};  // last modification, seconds and nanoseconds
    uint64_t device = 0;  // with the inode, which file this is
    uint64_t inode = 0;
};

inline FileStatus to_file_status(const struct stat& sb) {
#if defined(__APPLE__)
    const struct timespec& mtime = sb.st_mtimespec;
#else
    const struct timespec& mtime = sb.st_mtim;
#endif
    return FileStatus{static_cast<uint64_t>(sb.st_size), S_ISDIR(sb.st_mode),
                      WallTime{static_cast<int64_t>(mtime.tv_sec), static_cast<uint32_t>(mtime.tv_nsec)},
                      static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino)};
}

// Status of what `path` names, following symbolic links (stat).
inline std::optional<FileStatus> file_status(const char* path) {
    struct stat sb;  // filled by a successful call, read only then
    if (::stat(path, &sb) != 0) return std::nullopt;
    return to_file_status(sb);
}

// Status of an open file (fstat).
inline std::optional<FileStatus> open_file_status(int fd) {
    struct stat sb;  // filled by a successful call, read only then
    if (direct::file_status(fd, &sb) != 0) return std::nullopt;
    return to_file_status(sb);
}

enum class FollowLinks : uint8_t { Yes, No };

// Opens for reading, close-on-exec; EINTR repeated. With FollowLinks::No a
// symbolic link at the last component fails the open.
inline Expected<int, IoError> open_for_reading(const char* path, FollowLinks follow = FollowLinks::Yes) {
    const int flags = O_RDONLY | O_CLOEXEC | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
    for (;;) {
        int fd = ::open(path, flags);
        if (fd >= 0) return fd;
        if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
}

// Opens for appending, creating with mode 0666 (before umask), close-on-exec,
// never following a symbolic link at the last component; EINTR repeated.
inline Expected<int, IoError> open_for_appending(const char* path) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    for (;;) {
        const long fd = direct::open_at_cwd(path, kFlags, 0666);
        if (fd >= 0) return static_cast<int>(fd);
        if (fd != -EINTR) return unexpected(IoError::from_errno(static_cast<int>(-fd)));
    }
}

// Reads up to `len` bytes at `offset` without moving the file position.
// Returns how many arrived; 0 on failure or at the end.
inline std::size_t read_at(int fd, char* out, std::size_t len, uint64_t offset) {
    ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Cuts an open file back to `size` bytes; EINTR repeated.
inline Expected<void, IoError> truncate_file(int fd, uint64_t size) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
        if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
}

// A failed close loses nothing the library could act on, so it is not
// reported.
inline void close_file(int fd) { (void)direct::close(fd); }

// Creates one directory with `mode` (before umask).
inline Expected<void, IoError> make_directory(const char* path, unsigned mode) {
    if (::mkdir(path, static_cast<mode_t>(mode)) == 0) return {};
    return unexpected(IoError::from_errno(errno));
}

// A whole file's bytes; nothing when it cannot be opened or read (a
// directory, for one). Opens and reads are repeated on EINTR.
std::optional<std::string> read_file(const char* path);

// The entries of one directory, with status queries and unlinks relative to
// that same directory, so a path renamed meanwhile cannot redirect them.
class DirectoryListing {
public:
    explicit DirectoryListing(const char* path);
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    // False when the directory could not be opened; then there are no entries.
    bool is_open() const { return dir_ != nullptr; }
    // The next entry's name ("." and ".." included), or null at the end.
    const char* next();
    // The entry's own status: a symbolic link counts as the link.
    std::optional<FileStatus> entry_status(const char* name) const;
    // Unlinks the entry; false when that failed (a directory, no permission).
    bool unlink_entry(const char* name) const;

private:
    void* dir_ = nullptr;  // the system's directory stream
    int fd_ = -1;
};

}  // namespace sorvel::platform
