// The JSON value model's operations: sorted objects, member access and the
// reader's fixed error messages.
#include "value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "key_order.h"

namespace sorvel::json {

namespace {

using key_order::key_less;
using key_order::key_prefix;
using key_order::KeyEntry;

// Keeps an object's members in one vector in strictly ascending key order, searches and updates
// them there, and turns reader errors into text. JsonObject::from_unsorted sets up the order for a
// whole batch, insert keeps it one member at a time, and both find overloads rely on it for their
// binary search. This comparator hands std::lower_bound the key_less order that from_unsorted
// checks with, so building and searching agree. Equality of objects can then compare the vectors
// position by position.
struct MemberKeyLess {
    bool operator()(const JsonObject::Member& m, std::string_view key) const {
        return key_less(m.first, key);
    }
    bool operator()(const JsonObject::Member& a, const JsonObject::Member& b) const {
        return key_less(a.first, b.first);
    }
};

}  // namespace

std::optional<JsonNumber> JsonNumber::from_double(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return JsonNumber(Kind::Double, 0, 0, v);
}

bool JsonNumber::operator==(const JsonNumber& other) const {
    // Kinds are compared first, so Unsigned 1 and Double 1.0 differ. Because from_signed stores 5
    // as Unsigned, equal non-negative integers still match whichever of the two integer factories
    // made them.
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::Unsigned:
            return u_ == other.u_;
        case Kind::Signed:
            return i_ == other.i_;
        case Kind::Double:
            return std::bit_cast<uint64_t>(d_) == std::bit_cast<uint64_t>(other.d_);
    }
    return false;
}

JsonObject JsonObject::from_unsorted(std::vector<Member> members) {
    JsonObject obj;
    const std::size_t n = members.size();
    // Starting at 1 lets empty and one-member input skip the loop and return at once. Keys a, b, c
    // reach 3 and return too; a, b, b stops at 2, because key_less is strict and a repeated key
    // must go through the sort.
    std::size_t sorted_prefix = 1;
    while (sorted_prefix < n && key_less(members[sorted_prefix - 1].first, members[sorted_prefix].first)) {
        ++sorted_prefix;
    }
    // Keys already strictly ascending (so also unique) need nothing more.
    if (sorted_prefix >= n) {
        obj.members_ = std::move(members);
        return obj;
    }

    // Sort small entries (key prefix, input position) instead of the members
    // themselves, then move each kept member once; of equal keys the last
    // is kept.
    const auto key_of = [&members](std::size_t i) -> std::string_view { return members[i].first; };
    // Up to 64 members need no heap block for their entries and are rearranged inside the input
    // vector; above that, entries and result each get a vector of their own.
    constexpr std::size_t kOnStack = 64;
    KeyEntry on_stack[kOnStack];
    std::vector<KeyEntry> on_heap;
    KeyEntry* order = on_stack;
    if (n > kOnStack) {
        on_heap.resize(n);
        order = on_heap.data();
    }
    const auto prefix_of = [&members](std::size_t i) { return key_prefix(members[i].first); };
    std::vector<KeyEntry> spare;
    // Equal keys have to come out in input order, since both paths below keep the last entry of a
    // run of equal keys as the last one read.
    key_order::sort_entries(order, n, spare, prefix_of, key_of);

    if (n <= kOnStack) {
        bool drop[kOnStack] = {};
        bool duplicates = false;
        // Must finish before the first member moves: key_of looks keys up by input position. For
        // sorted keys a, a, b only drop[0] is set, so the later a survives.
        for (std::size_t k = 0; k + 1 < n; ++k) {
            if (key_order::same_key(order[k], order[k + 1], key_of)) drop[k] = duplicates = true;
        }
        // Move the members into place along the permutation's cycles: slot j
        // takes the member that was at order[j].index; a placed slot is
        // marked by pointing at itself.
        for (std::size_t i = 0; i < n; ++i) {
            // With order indexes 2, 0, 1, slot 0 is held aside, slot 0 takes member 2, slot 2
            // takes member 1, and slot 1 takes the held member 0. Slots 1 and 2 then point at
            // themselves and are skipped here.
            if (order[i].index == i) continue;
            Member held = std::move(members[i]);
            std::size_t j = i;
            for (;;) {
                const std::size_t from = order[j].index;
                order[j].index = j;
                // The cycle is back at its start. Slot i was overwritten by the first move, so its
                // former member can only come from held.
                if (from == i) {
                    members[j] = std::move(held);
                    break;
                }
                members[j] = std::move(members[from]);
                j = from;
            }
        }
        if (duplicates) {
            std::size_t kept = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (drop[k]) continue;
                // kept never exceeds k, so a write lands only on a slot already read. The test
                // avoids moving a member onto itself while nothing has been dropped yet.
                if (kept != k) members[kept] = std::move(members[k]);
                ++kept;
            }
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
        }
        obj.members_ = std::move(members);
        return obj;
    }

    // Larger objects: a gather into a new vector, reading ahead so that the
    // scattered reads overlap.
    constexpr std::size_t kAhead = 16;
    std::vector<Member> sorted;
    sorted.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) __builtin_prefetch(&members[order[k + kAhead].index]);
        // Both keys compared are still in place: order[k] is moved only after its own check, and
        // order[k + 1] in a later step. A dropped duplicate is left behind in members.
        if (k + 1 < n && key_order::same_key(order[k], order[k + 1], key_of)) continue;
        sorted.push_back(std::move(members[order[k].index]));
    }
    obj.members_ = std::move(sorted);
    return obj;
}

const JsonValue* JsonObject::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, MemberKeyLess{});
    // lower_bound gives the first key not less than the one sought, which may be a larger key or
    // the end, so both have to be ruled out.
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting the const away again is sound because this object is not const here.
    return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

void JsonObject::insert(std::string key, JsonValue value) {
    // The search only views key, which is moved from afterwards. When the key is new, the result
    // is also the position that keeps the order; later members shift up, so pointers obtained from
    // find may no longer be valid after an insert.
    auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), MemberKeyLess{});
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return;
    }
    members_.emplace(it, std::move(key), std::move(value));
}

bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

JsonValue JsonValue::from_double(double v) {
    if (auto n = JsonNumber::from_double(v)) return JsonValue(*n);
    return JsonValue();
}

const JsonValue* get(const JsonValue& value, std::string_view key) {
    return value.is_object() ? value.as_object().find(key) : nullptr;
}

std::string_view JsonError::message(Code code) {
    switch (code) {
        case Code::EofWhileParsingList:
            return "EOF while parsing a list";
        case Code::EofWhileParsingObject:
            return "EOF while parsing an object";
        case Code::EofWhileParsingString:
            return "EOF while parsing a string";
        case Code::EofWhileParsingValue:
            return "EOF while parsing a value";
        case Code::ExpectedColon:
            return "expected `:`";
        case Code::ExpectedListCommaOrEnd:
            return "expected `,` or `]`";
        case Code::ExpectedObjectCommaOrEnd:
            return "expected `,` or `}`";
        case Code::ExpectedIdent:
            return "expected ident";
        case Code::ExpectedValue:
            return "expected value";
        case Code::InvalidEscape:
            return "invalid escape";
        case Code::InvalidNumber:
            return "invalid number";
        case Code::NumberOutOfRange:
            return "number out of range";
        case Code::InvalidUnicodeCodePoint:
            return "invalid unicode code point";
        case Code::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::KeyMustBeAString:
            return "key must be a string";
        case Code::LoneLeadingSurrogateInHexEscape:
            return "lone leading surrogate in hex escape";
        case Code::TrailingComma:
            return "trailing comma";
        case Code::TrailingCharacters:
            return "trailing characters";
        case Code::UnexpectedEndOfHexEscape:
            return "unexpected end of hex escape";
        case Code::RecursionLimitExceeded:
            return "recursion limit exceeded";
    }
    // Reached only for a code with no case above, which yields an empty message. The other results
    // view string literals and so stay valid for the whole program.
    return {};
}

std::string JsonError::display() const {
    std::string out(message(code));
    if (line == 0) return out;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

}  // namespace sorvel::json
