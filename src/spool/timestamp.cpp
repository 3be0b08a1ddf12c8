// RFC 3339 UTC text from seconds and nanoseconds since the epoch, computed
// with civil-calendar arithmetic rather than the C library's time functions.
#include "timestamp.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "../platform/platform.h"

namespace sorvel::spool {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kNanosPerSecond = 1000000000;

struct CivilDate {
    int64_t year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
};

// Proleptic Gregorian date of a day count from 1970-01-01 (negative before
// it), computed in 400-year eras starting on March 1 so leap days fall last.
CivilDate civil_from_days(int64_t days) {
    const int64_t z = days + 719468;  // days since 0000-03-01
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;                                       // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                     // March = 0
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

inline char* put2(char* o, unsigned v) {
    o[0] = static_cast<char>('0' + v / 10);
    o[1] = static_cast<char>('0' + v % 10);
    return o + 2;
}

// Writes `v` as exactly `width` digits with leading zeros, two at a time.
inline char* put_fixed(char* o, uint32_t v, int width) {
    int i = width;
    for (; i >= 2; i -= 2) {
        put2(o + i - 2, v % 100);
        v /= 100;
    }
    if (i == 1) o[0] = static_cast<char>('0' + v % 10);
    return o + width;
}

// "YYYY-MM-DDTHH:MM:SS"; at most 31 bytes.
char* write_date_time(char* o, int64_t seconds) {
    int64_t days = seconds / kSecondsPerDay;
    int64_t secs = seconds % kSecondsPerDay;
    if (secs < 0) {  // floor division: times before 1970 count back from midnight
        secs += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    if (date.year >= 0 && date.year <= 9999) {
        o = put_fixed(o, static_cast<uint32_t>(date.year), 4);
    } else {
        // Outside four digits the year carries its sign, as ISO 8601's
        // expanded form does.
        *o++ = date.year < 0 ? '-' : '+';
        const uint64_t mag =
            date.year < 0 ? 0 - static_cast<uint64_t>(date.year) : static_cast<uint64_t>(date.year);
        if (mag < 1000)
            o = put_fixed(o, static_cast<uint32_t>(mag), 4);
        else
            o = std::to_chars(o, o + 20, mag).ptr;
    }
    *o++ = '-';
    o = put2(o, date.month);
    *o++ = '-';
    o = put2(o, date.day);
    *o++ = 'T';
    o = put2(o, static_cast<unsigned>(secs / 3600));
    *o++ = ':';
    o = put2(o, static_cast<unsigned>(secs / 60 % 60));
    *o++ = ':';
    return put2(o, static_cast<unsigned>(secs % 60));
}

}  // namespace

void put_eight_digits(char* o, uint32_t v) { put_fixed(o, v, 8); }

void fill_timestamp_cache(TimestampCache& cache, int64_t seconds) {
    cache.size = static_cast<uint32_t>(write_date_time(cache.text, seconds) - cache.text);
    cache.seconds = seconds;
    cache.valid = true;
}

void carry_whole_seconds(int64_t& seconds, uint32_t& nanos) {
    const int64_t carry = nanos / kNanosPerSecond;
    if (seconds <= INT64_MAX - carry) {
        seconds += carry;
        nanos %= kNanosPerSecond;
    } else {
        nanos = kNanosPerSecond - 1;
    }
}

}  // namespace sorvel::spool
