// The value model: object key order, duplicates, member access, number
// identity and error display text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/strings.h"

namespace sorvel::json {
namespace {

using namespace std::string_literals;
using test_support::concat;

// Copies the keys out in iteration order, so comparing the result with a list checks the order as
// well as which keys are there.
std::vector<std::string> keys_of(const JsonObject& o) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o)
        keys.push_back(k);
    return keys;
}

// Each member's value is its index in `keys`. Order and repeats are passed on untouched, so
// sorting is left to from_unsorted.
std::vector<JsonObject::Member> members_with_keys(const std::vector<std::string>& keys) {
    std::vector<JsonObject::Member> members;
    for (std::size_t i = 0; i < keys.size(); ++i)
        members.emplace_back(keys[i], JsonValue::from_unsigned(i));
    return members;
}

TEST(JsonObjectOrder, FromUnsortedSortsByUnsignedBytes) {
    // Each pair is the input order and the expected order. A signed char comparison would put
    // "\xc3\xa9" before "z", since 0xC3 would be negative; as unsigned bytes 0xC3 (195) follows
    // 0x7A (122). A key that is a prefix of another comes first. The `s` suffix on "a\0b" is
    // needed because a plain literal converted to std::string stops at the NUL and would become a
    // second "a".
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{}, {}},
        {{"only"}, {"only"}},
        {{"ts", "event"}, {"event", "ts"}},
        {{"aa", "a", "B"}, {"B", "a", "aa"}},
        {{"ab", "a", "", "abc"}, {"", "a", "ab", "abc"}},
        // Bytes from 0x80 up sort after every ASCII byte.
        {{"\xc3\xa9", "z", "~", "\x7f"}, {"z", "~", "\x7f", "\xc3\xa9"}},
        {{"\xff", "\x80", "\xc3\xa9"}, {"\x80", "\xc3\xa9", "\xff"}},
        {{"a\xc3\xa9", "ab", "a"}, {"a", "ab", "a\xc3\xa9"}},
        // An embedded NUL is an ordinary, smallest byte.
        {{"a\0b"s, "a", "a\x01"}, {"a", "a\0b"s, "a\x01"}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(keys_of(JsonObject::from_unsorted(members_with_keys(input))), expected);
    }
}

TEST(JsonObjectOrder, DuplicateKeysKeepTheLastValue) {
    // {"b":1,"a":2,"b":3} -> a = 2, b = 3
    std::vector<JsonObject::Member> members;
    members.emplace_back("b", JsonValue::from_unsigned(1));
    members.emplace_back("a", JsonValue::from_unsigned(2));
    members.emplace_back("b", JsonValue::from_unsigned(3));
    const JsonObject o = JsonObject::from_unsorted(std::move(members));
    // Fatal on purpose: the lines below dereference what find returns, which is null for an absent
    // key.
    ASSERT_EQ(keys_of(o), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*o.find("a"), JsonValue::from_unsigned(2));
    EXPECT_EQ(*o.find("b"), JsonValue::from_unsigned(3));
}

// Many members, shuffled, each key repeated: one member per key, in order,
// holding the value written last.
TEST(JsonObjectOrder, ManyMembersWithRepeats) {
    // Holds 6000 entries for 2000 distinct keys. The value encodes round and key, so "k7" appears
    // with 7, 10007 and 20007, and a wrong survivor shows which entry was kept.
    std::vector<std::pair<std::string, uint64_t>> input;
    for (uint64_t round = 0; round < 3; ++round) {
        for (int k = 0; k < 2000; ++k)
            input.emplace_back(concat("k", std::to_string(k)), round * 10000 + k);
    }
    std::mt19937 rng(1);
    // After the shuffle the winner is whichever repeat now stands last, not the one from the
    // highest round. That is why `last` and `members` are filled from the same pass over the
    // shuffled list.
    std::shuffle(input.begin(), input.end(), rng);
    // Serves as the reference: assignment keeps the last value per key, and std::string's ordering
    // compares bytes as unsigned, giving "k10" before "k2" just as the object must.
    std::map<std::string, uint64_t> last;
    std::vector<JsonObject::Member> members;
    for (const auto& [k, v] : input) {
        last[k] = v;
        members.emplace_back(k, JsonValue::from_unsigned(v));
    }
    const JsonObject o = JsonObject::from_unsorted(std::move(members));
    // Guards the loop below, which advances `it` once per member and would run past last.end() if
    // the object held more members than the map.
    ASSERT_EQ(o.size(), last.size());
    auto it = last.begin();
    for (const auto& [k, v] : o) {
        EXPECT_EQ(k, it->first);
        EXPECT_EQ(v, JsonValue::from_unsigned(it->second));
        // Compares addresses, so find must return a pointer to the member stored in the object and
        // not to an equal copy.
        EXPECT_EQ(o.find(k), &v);
        ++it;
    }
    // Near misses: "k" is a prefix of every key and sorts before them all, while "k2000" would
    // fall between "k200" and "k201". A search that returned its nearest position without checking
    // equality would fail here.
    EXPECT_EQ(o.find("k"), nullptr);
    EXPECT_EQ(o.find("k2000"), nullptr);
}

// The inserts land at the back, the front and the middle, and two of them repeat a key. "a" goes
// from "2" to "6" and "b" from "1" to "4" without adding a member.
TEST(JsonObjectInsert, KeepsOrderAndReplaces) {
    JsonObject o;
    o.insert("b", JsonValue("1"));
    o.insert("a", JsonValue("2"));
    o.insert("c", JsonValue("3"));
    o.insert("b", JsonValue("4"));
    o.insert("aa", JsonValue("5"));
    o.insert("a", JsonValue("6"));
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "aa", "b", "c"}));
    EXPECT_EQ(*o.find("a"), JsonValue("6"));
    EXPECT_EQ(*o.find("b"), JsonValue("4"));
    EXPECT_EQ(o.find("ab"), nullptr);
    EXPECT_EQ(o.find(""), nullptr);
}

TEST(JsonValueMembers, Get) {
    JsonObject o;
    o.insert("config_dir", JsonValue("/etc"));
    const JsonValue obj(o);
    ASSERT_NE(get(obj, "config_dir"), nullptr);
    EXPECT_EQ(*get(obj, "config_dir"), JsonValue("/etc"));
    EXPECT_EQ(get(obj, "config"), nullptr);

    // Looking up a member of a non-object yields null. The string and the array element equal the
    // key, so a match on contents would be noticed.
    const JsonValue not_objects[] = {JsonValue(), JsonValue(true), JsonValue::from_unsigned(1),
                                     JsonValue("config_dir"), JsonValue(JsonArray{JsonValue("config_dir")})};
    for (const auto& v : not_objects)
        EXPECT_EQ(get(v, "config_dir"), nullptr);
}

TEST(JsonValueCopy, IsDeep) {
    JsonObject inner;
    inner.insert("x", JsonValue("before"));
    JsonValue original(JsonArray{JsonValue(inner)});
    JsonValue copy = original;
    // Changes an object nested inside the array. If the copy shared that inner object, it would
    // read "after" as well.
    original.as_array()[0].as_object().insert("x", JsonValue("after"));
    EXPECT_EQ(*get(copy.as_array()[0], "x"), JsonValue("before"));
    EXPECT_NE(copy, original);
}

TEST(JsonNumberIdentity, KindAndBits) {
    // A non-negative signed value is held as Unsigned, so 5 has one identity whichever factory
    // made it. An integer never equals a double here, even 1 and 1.0, and doubles differ by sign
    // of zero, although C++ `==` treats 0.0 and -0.0 as equal.
    EXPECT_EQ(JsonNumber::from_signed(5), JsonNumber::from_unsigned(5));
    EXPECT_EQ(JsonNumber::from_signed(0).kind(), JsonNumber::Kind::Unsigned);
    EXPECT_EQ(JsonNumber::from_signed(-1).kind(), JsonNumber::Kind::Signed);
    EXPECT_NE(JsonNumber::from_unsigned(1), *JsonNumber::from_double(1.0));
    EXPECT_NE(*JsonNumber::from_double(0.0), *JsonNumber::from_double(-0.0));
    EXPECT_EQ(*JsonNumber::from_double(-0.0), *JsonNumber::from_double(-0.0));
    EXPECT_EQ(*JsonNumber::from_double(0.1), *JsonNumber::from_double(0.1));
    EXPECT_NE(JsonNumber::from_signed(-1), JsonNumber::from_signed(-2));

    // Infinities and NaN have no JSON number form: JsonNumber::from_double returns an empty
    // optional, and JsonValue::from_double turns that case into null.
    EXPECT_FALSE(JsonNumber::from_double(std::numeric_limits<double>::infinity()).has_value());
    EXPECT_FALSE(JsonNumber::from_double(-std::numeric_limits<double>::infinity()).has_value());
    EXPECT_FALSE(JsonNumber::from_double(std::nan("")).has_value());
    EXPECT_TRUE(JsonValue::from_double(std::nan("")).is_null());
    EXPECT_TRUE(JsonValue::from_double(-0.0).is_number());
}

JsonError error_at(JsonError::Code code, uint64_t line, uint64_t column) {
    JsonError e;
    e.code = code;
    e.line = line;
    e.column = column;
    return e;
}

TEST(JsonErrorDisplay, MessageAndPosition) {
    using C = JsonError::Code;
    // Column 0 is a legal position and is printed as such. The largest uint64_t for both fields
    // shows that neither is narrowed or printed as signed.
    const std::pair<JsonError, std::string> cases[] = {
        {error_at(C::EofWhileParsingObject, 1, 1), "EOF while parsing an object at line 1 column 1"},
        {error_at(C::EofWhileParsingValue, 2, 0), "EOF while parsing a value at line 2 column 0"},
        {error_at(C::ExpectedColon, 1, 6), "expected `:` at line 1 column 6"},
        {error_at(C::ExpectedListCommaOrEnd, 3, 14), "expected `,` or `]` at line 3 column 14"},
        {error_at(C::ExpectedObjectCommaOrEnd, 1, 9), "expected `,` or `}` at line 1 column 9"},
        {error_at(C::ControlCharacterWhileParsingString, 2, 0),
         R"(control character (\u0000-\u001F) found while parsing a string at line 2 column 0)"},
        {error_at(C::RecursionLimitExceeded, 1, 128), "recursion limit exceeded at line 1 column 128"},
        {error_at(C::TrailingCharacters, 18446744073709551615ULL, 18446744073709551615ULL),
         "trailing characters at line 18446744073709551615 column 18446744073709551615"},
    };
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(error.display(), expected);
}

// Each reading error has its own non-empty message.
TEST(JsonErrorDisplay, MessagesAreDistinct) {
    // Holds views and not copies, so it relies on message() returning text that outlives each
    // call.
    std::set<std::string_view> seen;
    // Walks the codes by number, which needs the enumerators to run from 0 without gaps up to
    // RecursionLimitExceeded. A code placed after that one would not be visited.
    for (int c = 0; c <= static_cast<int>(JsonError::Code::RecursionLimitExceeded); ++c) {
        const auto msg = JsonError::message(static_cast<JsonError::Code>(c));
        EXPECT_FALSE(msg.empty()) << c;
        EXPECT_TRUE(seen.insert(msg).second) << msg;
    }
}

}  // namespace
}  // namespace sorvel::json
