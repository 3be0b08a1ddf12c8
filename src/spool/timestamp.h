// RFC 3339 UTC text for the "ts" of every record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The slow and rare parts, out of line: the date and time of a new second
// into the cache; nanoseconds of a second or more carried into the seconds;
// eight digits two at a time, where the machine is not little-endian.
void fill_timestamp_cache(TimestampCache& cache, int64_t seconds);
void carry_whole_seconds(int64_t& seconds, uint32_t& nanos);
void put_eight_digits(char* o, uint32_t v);

// A nonzero fraction of a second below 10^9 as "." and 3, 6 or 9 digits,
// whichever is the shortest exact form, at `o`; returns its end. All nine
// digits are written and the groups of three zeros at the end dropped. On a
// little-endian machine the last eight come out of one 64-bit word, split in
// halves, quarters and single digits by multiplications that are exact in
// their ranges (x * 10486 >> 20 is x / 100 below 10^4, x * 103 >> 10 is
// x / 10 below 100), lanes kept apart by masks; the word's top lanes then
// tell which groups are zero without dividing again.
inline char* put_fraction(char* o, uint32_t v) {
    const uint32_t first = v / 100000000;
    const uint32_t rest = v - first * 100000000;
    o[0] = '.';
    o[1] = static_cast<char>('0' + first);
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t x = (rest / 10000) | (static_cast<uint64_t>(rest % 10000) << 32);
        const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
        x = hundreds | ((x - hundreds * 100) << 16);
        const uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
        x = tens | ((x - tens * 10) << 8);
        const uint64_t text = x | 0x3030303030303030ull;
        std::memcpy(o + 2, &text, 8);
        // Byte k holds digit k + 2 of the nine: the last six are bytes 2 to
        // 7, the last three bytes 5 to 7.
        return o + ((x >> 16) == 0 ? 4 : (x >> 40) == 0 ? 7 : 10);
    } else {
        put_eight_digits(o + 2, rest);
        return o + (v % 1000000 == 0 ? 4 : v % 1000 == 0 ? 7 : 10);
    }
}

// Writes e.g. "2024-03-05T07:08:09.120+00:00" at `o` and returns its end: no
// fraction when `nanos` is 0, else 3, 6 or 9 digits, whichever is the
// shortest exact form. Every record pays for it, so it is inline: a copy of
// the cached second, then the fraction.
inline char* write_utc_timestamp(char* o, int64_t seconds, uint32_t nanos, TimestampCache& cache) {
    if (nanos >= 1000000000) [[unlikely]]
        carry_whole_seconds(seconds, nanos);
    if (!cache.valid || cache.seconds != seconds) [[unlikely]]
        fill_timestamp_cache(cache, seconds);
    // The whole array: a fixed-size copy is cheaper than one of the exact
    // size, and the caller has the room.
    std::memcpy(o, cache.text, sizeof cache.text);
    o += cache.size;
    if (nanos != 0) o = put_fraction(o, nanos);
    std::memcpy(o, "+00:00", 6);
    return o + 6;
}

}  // namespace sorvel::spool
