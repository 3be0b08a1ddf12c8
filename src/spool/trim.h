// The spool's size cap: the oldest files go first.
#pragma once

#include <cstdint>
#include <string>

namespace sorvel::spool {

inline constexpr uint64_t EVENT_SPOOL_CAP_BYTES = 10485760;  // 10 MiB

// Deletes the oldest ".ndjson" entries until the spool holds at most
// EVENT_SPOOL_CAP_BYTES. Reports nothing.
void trim_event_spool(const std::string& dir);

}  // namespace sorvel::spool
