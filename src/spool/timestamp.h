// RFC 3339 UTC text for the "ts" of every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorvel::spool {

// The date and time of day of the last whole second written, which a
// thread's records reuse until the clock leaves that second.
struct TimestampCache {
    bool valid = false;
    int64_t seconds = 0;
    uint32_t size = 0;
    char text[48];
};

// Room write_utc_timestamp may use.
inline constexpr std::size_t UTC_TIMESTAMP_MAX = 96;
// It copies the cached text as a whole array, then writes the fraction and
// offset (at most 16 bytes) after the date and time, which are shorter than
// the array.
inline constexpr std::size_t UTC_FRACTION_AND_OFFSET_MAX = 16;
static_assert(UTC_TIMESTAMP_MAX >= sizeof(TimestampCache::text) + UTC_FRACTION_AND_OFFSET_MAX);

// Writes e.g. "2024-03-05T07:08:09.120+00:00" at `o` and returns its end: no
// fraction when `nanos` is 0, else 3, 6 or 9 digits, whichever is the
// shortest exact form.
char* write_utc_timestamp(char* o, int64_t seconds, uint32_t nanos, TimestampCache& cache);

// The real-time clock now, in that form.
std::string utc_timestamp_text();

}  // namespace sorvel::spool
