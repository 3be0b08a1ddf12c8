// Trimming the spool to its size cap: deletes the oldest ".ndjson" entries
// until the spool holds at most EVENT_SPOOL_CAP_BYTES. Every failure is silent.
#include "trim.h"

#include <algorithm>
#include <vector>

#include "../fixed_names.h"
#include "../platform/files.h"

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
    platform::DirectoryListing listing(dir.c_str());
    if (!listing.is_open()) return;

    std::vector<SpoolEntry> entries;
    uint64_t total = 0;
    while (const char* entry = listing.next()) {
        std::string_view name(entry);
        if (!has_spool_extension(name)) continue;
        // The entry's own metadata: a link or a directory counts as itself.
        auto status = listing.entry_status(entry);
        if (!status) continue;
        entries.push_back(
            SpoolEntry{status->modified.seconds, status->modified.nanos, status->size, std::string(name)});
        total += status->size;
    }

    if (total > EVENT_SPOOL_CAP_BYTES) {
        std::stable_sort(entries.begin(), entries.end(), [](const SpoolEntry& a, const SpoolEntry& b) {
            return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
        });
        for (const SpoolEntry& e : entries) {
            if (total <= EVENT_SPOOL_CAP_BYTES) break;
            (void)listing.unlink_entry(e.name.c_str());
            // Counted as gone even when the unlink failed (a directory, no
            // permission, already deleted by another run).
            total -= e.size;
        }
    }
}

}  // namespace sorvel::spool
