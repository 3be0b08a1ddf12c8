// Where the spool lives and how a thread's spool file is named, rolled and
// opened.
#include "paths.h"

#include <cerrno>
#include <charconv>

#include "../fixed_names.h"
#include "../platform/files.h"
#include "../text/utf8.h"
#include "trim.h"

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
    auto status = platform::file_status(path.c_str());
    return status && status->is_directory;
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

void append_event_spool_dir(std::string& out) { append_event_spool_dir_of(out, platform::home_variable()); }

void append_event_spool_dir_of(std::string& out, const char* home) {
    if (home != nullptr && text::is_valid_utf8(home)) {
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
    auto made = platform::make_directory(dir.c_str(), 0777);
    if (made) return {};
    int err = made.error().code;
    if (err == ENOENT) {
        std::string parent = parent_of(dir);
        if (!parent.empty()) {
            auto made_parent = create_event_spool_dir(parent);
            if (!made_parent) return made_parent;
            made = platform::make_directory(dir.c_str(), 0777);
            if (made) return {};
            err = made.error().code;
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

void roll_to_next_generation(uint32_t& generation, const std::string& dir) {
    ++generation;  // wraps at 2^32 by unsigned arithmetic
    trim_event_spool(dir);
}

std::string roll_check_by_name(const std::string& dir, uint32_t pid, int32_t thread_number,
                               uint32_t& generation) {
    std::string name = event_file_name(dir, pid, thread_number, generation);
    auto status = platform::file_status(name.c_str());
    if (!status || !event_file_is_full(status->size)) return name;
    roll_to_next_generation(generation, dir);
    return event_file_name(dir, pid, thread_number, generation);
}

Expected<int, IoError> open_event_file(const std::string& path) {
    // Never through a link: under a shared /tmp a planted symbolic link at a
    // predictable name must not redirect our writes.
    return platform::open_for_appending(path.c_str());
}

}  // namespace sorvel::spool
