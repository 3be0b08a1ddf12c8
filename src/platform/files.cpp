// Files and directories: the parts off the per-event path. POSIX, so one
// implementation serves Linux and macOS.
#include "files.h"

#include <dirent.h>

namespace sorvel::platform {

std::optional<std::string> read_file(const char* path) {
    auto opened = open_for_reading(path);
    if (!opened) return std::nullopt;
    const int fd = *opened;
    std::string text;
    char buf[4096];
    bool ok = true;
    for (;;) {
        // Reading until 0 bytes arrive, rather than trusting a reported size, also serves files
        // whose size is given as 0, such as those in /proc.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;  // e.g. EISDIR for a directory at that path
            break;
        }
    }
    close_file(fd);
    // Text gathered before a failed read is dropped, so a caller never takes a part for the whole.
    if (!ok) return std::nullopt;
    return text;
}

DirectoryListing::DirectoryListing(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return;
    dir_ = dir;
    // The descriptor belongs to the stream: closedir closes it, and it must not be closed
    // separately.
    fd_ = ::dirfd(dir);
}

DirectoryListing::~DirectoryListing() {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// The name lies in the stream's own storage; copy it to keep it past the next call or this
// object's life.
const char* DirectoryListing::next() {
    if (dir_ == nullptr) return nullptr;
    const dirent* ent = ::readdir(static_cast<DIR*>(dir_));
    return ent != nullptr ? ent->d_name : nullptr;
}

std::optional<FileStatus> DirectoryListing::entry_status(const char* name) const {
    struct stat sb {};
    if (::fstatat(fd_, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return to_file_status(sb);
}

// Without AT_REMOVEDIR in the flags, directories are refused.
bool DirectoryListing::unlink_entry(const char* name) const { return ::unlinkat(fd_, name, 0) == 0; }

}  // namespace sorvel::platform
