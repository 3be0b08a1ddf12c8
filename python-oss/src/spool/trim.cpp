// Trimming the spool to its size cap: deletes the oldest ".ndjson" entries until the spool
// holds at most EVENT_SPOOL_CAP_BYTES. Every failure is silent.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../fixed_names.h"
#include "spool.h"

namespace sorvel::spool {

namespace {

struct SpoolEntry {
    int64_t seconds;
    uint32_t nanos;
    uint64_t size;
    std::string name;
};

// "<non-empty stem>.ndjson", with the last dot deciding.
bool has_spool_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot) == EVENT_FILE_SUFFIX;
}

}  // namespace

void trim_event_spool(const std::string& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    int dir_fd = ::dirfd(listing);

    std::vector<SpoolEntry> entries;
    uint64_t total = 0;
    while (const dirent* ent = ::readdir(listing)) {
        std::string_view name(ent->d_name);
        if (!has_spool_extension(name)) continue;
        // The entry's own metadata: a link or a directory counts as itself.
        struct stat sb {};
        if (::fstatat(dir_fd, ent->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        uint64_t size = static_cast<uint64_t>(sb.st_size);
        entries.push_back(SpoolEntry{static_cast<int64_t>(sb.st_mtim.tv_sec),
                                     static_cast<uint32_t>(sb.st_mtim.tv_nsec), size, std::string(name)});
        total += size;
    }

    if (total > EVENT_SPOOL_CAP_BYTES) {
        std::stable_sort(entries.begin(), entries.end(), [](const SpoolEntry& a, const SpoolEntry& b) {
            return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
        });
        for (const SpoolEntry& e : entries) {
            if (total <= EVENT_SPOOL_CAP_BYTES) break;
            ::unlinkat(dir_fd, e.name.c_str(), 0);
            // Counted as gone even when the unlink failed (a directory, no
            // permission, already deleted by another run).
            total -= e.size;
        }
    }
    ::closedir(listing);
}

}  // namespace sorvel::spool
