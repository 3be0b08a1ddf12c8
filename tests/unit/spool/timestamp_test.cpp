// RFC 3339 UTC text: calendar dates, the fraction forms and the clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "spool/timestamp.h"

namespace sorvel::spool {
namespace {

// The text with a fresh cache, as a record's first one in a second gets it.
std::string timestamp_text(int64_t seconds, uint32_t nanos) {
    TimestampCache cache;
    char buf[UTC_TIMESTAMP_MAX];
    const char* const end = write_utc_timestamp(buf, seconds, nanos, cache);
    return std::string(static_cast<const char*>(buf), end);
}

struct TimestampCase {
    int64_t seconds;
    uint32_t nanos;
    const char* expected;
};

TEST(Timestamp, FixedTimes) {
    const TimestampCase cases[] = {
        {1709622489, 0, "2024-03-05T07:08:09+00:00"},
        {1709622489, 120000000, "2024-03-05T07:08:09.120+00:00"},
        {1709622489, 250000000, "2024-03-05T07:08:09.250+00:00"},
        {1709622489, 1000000, "2024-03-05T07:08:09.001+00:00"},
        {1709622489, 1500000, "2024-03-05T07:08:09.001500+00:00"},
        {1709622489, 123456000, "2024-03-05T07:08:09.123456+00:00"},
        {1709622489, 1000, "2024-03-05T07:08:09.000001+00:00"},
        {1709622489, 1, "2024-03-05T07:08:09.000000001+00:00"},
        {1709622489, 999999999, "2024-03-05T07:08:09.999999999+00:00"},
        {1709622489, 100, "2024-03-05T07:08:09.000000100+00:00"},
        {1709622489, 10000000, "2024-03-05T07:08:09.010+00:00"},
        {1709622489, 999000000, "2024-03-05T07:08:09.999+00:00"},
        {1709622489, 999999000, "2024-03-05T07:08:09.999999+00:00"},
        {1709622489, 100000, "2024-03-05T07:08:09.000100+00:00"},
        {1709622489, 100000001, "2024-03-05T07:08:09.100000001+00:00"},
        {1709622489, 90909090, "2024-03-05T07:08:09.090909090+00:00"},
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1709208000, 0, "2024-02-29T12:00:00+00:00"},
        {1709251199, 0, "2024-02-29T23:59:59+00:00"},
        {1709251200, 0, "2024-03-01T00:00:00+00:00"},
        {951782400, 0, "2000-02-29T00:00:00+00:00"},
        {951868800, 0, "2000-03-01T00:00:00+00:00"},
        {4107456000, 0, "2100-02-28T00:00:00+00:00"},
        {4107542400, 0, "2100-03-01T00:00:00+00:00"},  // 2100 has no Feb 29
        {1704067199, 0, "2023-12-31T23:59:59+00:00"},
        {253402300799, 0, "9999-12-31T23:59:59+00:00"},
        {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
        {253402300800, 5000000, "+10000-01-01T00:00:00.005+00:00"},
        // Before 1970 the date counts back from the epoch.
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {-1, 500000000, "1969-12-31T23:59:59.500+00:00"},
        {-86400, 0, "1969-12-31T00:00:00+00:00"},
        {-86401, 0, "1969-12-30T23:59:59+00:00"},
        {-2203891200, 0, "1900-03-01T00:00:00+00:00"},
        {-11670998400, 0, "1600-02-29T00:00:00+00:00"},
        {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
        {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
        {-62167219201, 0, "-0001-12-31T23:59:59+00:00"},
    };
    // One cache through all rows: runs within one second reuse it, every
    // other row must replace it.
    TimestampCache cache;
    for (const auto& c : cases) {
        EXPECT_EQ(timestamp_text(c.seconds, c.nanos), c.expected) << c.seconds << " s " << c.nanos << " ns";
        char buf[UTC_TIMESTAMP_MAX];
        const char* end = write_utc_timestamp(buf, c.seconds, c.nanos, cache);
        const std::string cached(static_cast<const char*>(buf), end);
        EXPECT_EQ(cached, c.expected) << "cached, " << c.seconds << " s " << c.nanos << " ns";
    }
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Day by day from 1583 to 2500 and across the four-digit limit, each date
// is the day after the previous one in the Gregorian calendar.
TEST(Timestamp, ConsecutiveDaysFollowTheCalendar) {
    const std::pair<int64_t, int64_t> ranges[] = {{-12212553600, 16725225600}, {253370764800, 253433836800}};
    for (const auto& [from, to] : ranges) {
        long long y = 0;
        int m = 0, d = 0;
        bool first = true;
        for (int64_t s = from; s <= to; s += 86400) {
            const std::string text = timestamp_text(s, 0);
            long long ny;
            int nm, nd;
            const char* fmt = text[0] == '+' ? "+%lld-%d-%dT00:00:00+00:00" : "%lld-%d-%dT00:00:00+00:00";
            ASSERT_EQ(std::sscanf(text.c_str(), fmt, &ny, &nm, &nd), 3) << text;
            if (!first) {
                if (d < days_in_month(y, m)) {
                    ASSERT_TRUE(ny == y && nm == m && nd == d + 1) << text;
                } else if (m < 12) {
                    ASSERT_TRUE(ny == y && nm == m + 1 && nd == 1) << text;
                } else {
                    ASSERT_TRUE(ny == y + 1 && nm == 1 && nd == 1) << text;
                }
            }
            first = false;
            y = ny;
            m = nm;
            d = nd;
        }
    }
}

// Every value of each three-digit group of the fraction, in each place, is
// written as the C library prints it, trailing zero groups cut.
TEST(Timestamp, FractionDigitsOfEveryGroupValue) {
    const uint32_t places[] = {1000000, 1000, 1};
    for (const uint32_t place : places) {
        for (uint32_t v = 0; v < 1000; ++v) {
            // A digit in the last place keeps all nine, unless it is the
            // group under test.
            const uint32_t nanos = v * place + (place == 1 ? 0 : 1);
            char digits[16];
            std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(nanos));
            std::string fraction = nanos == 0 ? "" : std::string(".") + digits;
            while (fraction.size() > 4 && fraction.compare(fraction.size() - 3, 3, "000") == 0)
                fraction.resize(fraction.size() - 3);
            ASSERT_EQ(timestamp_text(0, nanos), "1970-01-01T00:00:00" + fraction + "+00:00") << nanos;
        }
    }
}

TEST(Timestamp, ClockNow) {
    const std::time_t before = std::time(nullptr);
    // What a record's envelope writes: the real-time clock in that form.
    const platform::WallTime now = platform::realtime_now();
    TimestampCache cache;
    char buf[UTC_TIMESTAMP_MAX];
    const std::string text(buf, write_utc_timestamp(buf, now.seconds, now.nanos, cache));
    const std::time_t after = std::time(nullptr);

    const std::size_t len = text.size();
    EXPECT_TRUE(len == 25 || len == 29 || len == 32 || len == 35) << text;
    EXPECT_EQ(text.substr(len - 6), "+00:00");

    std::tm tm{};
    ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
    const std::time_t seconds = ::timegm(&tm);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

}  // namespace
}  // namespace sorvel::spool
