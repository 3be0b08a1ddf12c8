// The one pass's working space grows with the input it reads: the event path
// leaves it unchecked after events shorter than 1 KiB, which is sound only
// while no such event can grow any part past the 64 KiB it keeps.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "json/transcode.h"

namespace sorvel::json {
namespace {

constexpr std::size_t kShortEvent = 1023;
constexpr std::size_t kKeptBytes = 64 * 1024;

// Repeats `unit` between `head` and `tail` for as long as the whole stays
// within a short event.
std::string fill(const std::string& head, const std::string& unit, const std::string& tail) {
    std::string s = head;
    while (s.size() + unit.size() + tail.size() <= kShortEvent)
        s += unit;
    if (s.back() == ',') s.pop_back();
    return s + tail;
}

std::string nested(const std::string& open, const std::string& close) {
    std::string s, t;
    while (s.size() + t.size() + open.size() + close.size() + 1 <= kShortEvent) {
        s += open;
        t += close;
    }
    return s + "0" + t;
}

TEST(ScratchGrowth, ShortEventsStayWithinWhatIsKept) {
    const std::string cases[] = {
        fill("{", "\"\":0,", "}"),             // the most members an object can hold
        fill("{", "\"\\u0061\":0,", "}"),      // keys that need decoding
        fill("{\"zz\":0,", "\"a\":[],", "}"),  // out of order: the object is reordered
        fill("[", "{\"b\":0,\"a\":0},", "]"),  // many small unsorted objects
        nested("{\"a\":", "}"),                // as deep as the nesting limit allows
        nested("[", "]"),
        fill("[", "1.5e300,", "]"),     // numbers whose text is rewritten
        fill("[\"", "\\u00e9", "\"]"),  // escapes in one long string
    };
    for (const std::string& input : cases) {
        ASSERT_LE(input.size(), kShortEvent);
        TextBuffer out;
        TranscodeScratch scratch;
        (void)append_compact_json(out, scratch, input.data(), input.size());
        EXPECT_LE(scratch.members_capacity * sizeof(TranscodeScratch::Member), kKeptBytes) << input;
        EXPECT_LE(scratch.arena.capacity(), kKeptBytes) << input;
        EXPECT_LE(scratch.order.capacity() * sizeof(scratch.order[0]), kKeptBytes) << input;
        EXPECT_LE(scratch.spare.capacity() * sizeof(scratch.spare[0]), kKeptBytes) << input;
        EXPECT_LE(scratch.reordered.capacity(), kKeptBytes) << input;
    }
}

}  // namespace
}  // namespace sorvel::json
