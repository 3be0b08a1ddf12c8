// Where the spool lives and how a thread's spool file is named, rolled and
// opened.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../fixed_names.h"
#include "../utf8.h"
#include "names.h"
#include "spool.h"

namespace sorvel::spool {

namespace {

template <class Int>
void append_decimal(std::string& out, Int v) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 16 bytes hold any 32-bit value
    out.append(buf, end);
}

bool names_directory(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// The path without its last component and the slashes before it; empty when
// there is nothing left to create.
std::string parent_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return {};
    std::size_t cut = slash;
    while (cut > 0 && path[cut - 1] == '/')
        --cut;
    if (cut == 0) return {};  // the parent is the root, which always exists
    return path.substr(0, cut);
}

}  // namespace

void append_event_spool_dir(std::string& out) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && is_valid_utf8(home)) {
        out += home;
    } else {
        out += "/tmp";
    }
    out += EVENT_SPOOL_UNDER_HOME;
}

std::string event_spool_dir() {
    std::string dir;
    append_event_spool_dir(dir);
    return dir;
}

Expected<void, IoError> create_event_spool_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        std::string parent = parent_of(dir);
        if (!parent.empty()) {
            auto made = create_event_spool_dir(parent);
            if (!made) return made;
            if (::mkdir(dir.c_str(), 0777) == 0) return {};
            err = errno;
        }
    }
    // Already there, or made by another thread or process just now.
    if (names_directory(dir)) return {};
    return unexpected(IoError::from_errno(err));
}

void append_event_file_name(std::string& out, std::string_view dir, uint32_t pid, int32_t thread_number,
                            uint32_t generation) {
    out += dir;
    out += '/';
    out += EVENT_FILE_PREFIX;
    append_decimal(out, pid);
    out += '-';
    append_decimal(out, thread_number);
    out += '.';
    append_decimal(out, generation);
    out += EVENT_FILE_SUFFIX;
}

std::string event_file_name(std::string_view dir, uint32_t pid, int32_t thread_number, uint32_t generation) {
    std::string name;
    append_event_file_name(name, dir, pid, thread_number, generation);
    return name;
}

std::string event_file_path(const std::string& dir, uint32_t pid, int32_t thread_number) {
    uint32_t& generation = GENERATION();
    std::string name = event_file_name(dir, pid, thread_number, generation);
    struct stat sb {};
    if (::stat(name.c_str(), &sb) != 0) return name;
    if (static_cast<uint64_t>(sb.st_size) < EVENT_FILE_ROLL_BYTES) return name;
    ++generation;  // wraps at 2^32 by unsigned arithmetic
    trim_event_spool(dir);
    return event_file_name(dir, pid, thread_number, generation);
}

Expected<int, IoError> open_event_file(const std::string& path) {
    // O_NOFOLLOW: under a shared /tmp a planted symbolic link at a
    // predictable name must not redirect our writes.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    for (;;) {
        int fd = ::open(path.c_str(), kFlags, 0666);
        if (fd >= 0) return fd;
        if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
}

}  // namespace sorvel::spool
