// RFC 3339 UTC text for the "ts" of every record.
#pragma once

#include <cstdint>
#include <string>

namespace sorvel::json {

// Appends e.g. "2024-03-05T07:08:09.120+00:00": no fraction when `nanos` is
// 0, else 3, 6 or 9 digits, whichever is the shortest exact form.
void append_utc_timestamp(std::string& out, int64_t seconds, uint32_t nanos);

std::string format_utc_timestamp(int64_t seconds, uint32_t nanos);

// The real-time clock now, in that form.
std::string utc_timestamp_text();

}  // namespace sorvel::json
