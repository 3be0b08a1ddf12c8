// The JSON value model's operations: sorted objects, member access and the
// reader's fixed error messages.
#include "value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace sorvel::json {

namespace {

// Unsigned byte order; a proper prefix sorts first.
bool key_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

// The first eight bytes of a key as a big-endian number, zero-padded: keys
// with different prefixes compare as their prefixes do.
uint64_t key_prefix(std::string_view key) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
    uint64_t v = 0;
    for (unsigned char b : bytes)
        v = (v << 8) | b;
    return v;
}

// A key's place in the sort: its first eight bytes and its input position.
struct KeyEntry {
    uint64_t prefix;
    std::size_t index;
};

// Orders entries by key, then by input position.
struct KeyEntryLess {
    const std::vector<JsonObject::Member>& members;
    bool operator()(const KeyEntry& a, const KeyEntry& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const std::string& ka = members[a.index].first;
        const std::string& kb = members[b.index].first;
        // Equal prefixes of keys of at most eight bytes and the same length
        // mean equal keys.
        if (ka.size() > 8 || kb.size() > 8 || ka.size() != kb.size()) {
            if (key_less(ka, kb)) return true;
            if (key_less(kb, ka)) return false;
        }
        return a.index < b.index;
    }
};

// Sorts entries that are in input order. Many entries take a stable radix
// sort on the prefix (passes over bytes that are the same in every entry are
// skipped), then the runs of equal prefix that may hold different keys are
// sorted in full.
void sort_key_entries(std::vector<KeyEntry>& order, const KeyEntryLess& less) {
    const std::size_t n = order.size();
    // Below this size the radix passes' fixed cost does not pay.
    if (n <= 1024) {
        std::sort(order.begin(), order.end(), less);
        return;
    }
    std::vector<std::size_t> counts(8 * 256, 0);
    for (const KeyEntry& e : order) {
        for (int b = 0; b < 8; ++b)
            ++counts[static_cast<std::size_t>(b) * 256 + ((e.prefix >> (8 * b)) & 0xFF)];
    }
    std::vector<KeyEntry> spare(n);
    for (int b = 0; b < 8; ++b) {
        std::size_t* count = &counts[static_cast<std::size_t>(b) * 256];
        if (count[(order[0].prefix >> (8 * b)) & 0xFF] == n) continue;
        std::size_t start = 0;
        for (int v = 0; v < 256; ++v) {
            const std::size_t c = count[v];
            count[v] = start;
            start += c;
        }
        for (const KeyEntry& e : order)
            spare[count[(e.prefix >> (8 * b)) & 0xFF]++] = e;
        order.swap(spare);
    }
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && order[j].prefix == order[i].prefix)
            ++j;
        if (j - i > 1) {
            // Keys of at most eight bytes, all of one length, are equal here
            // and already in input order.
            const std::size_t size = less.members[order[i].index].first.size();
            bool needs_sort = size > 8;
            for (std::size_t k = i + 1; k < j && !needs_sort; ++k) {
                needs_sort = less.members[order[k].index].first.size() != size;
            }
            if (needs_sort) {
                std::sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                          order.begin() + static_cast<std::ptrdiff_t>(j), less);
            }
        }
        i = j;
    }
}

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
    // themselves, then move each kept member once. The position breaks ties,
    // so equal keys stay in input order and the last of each run is kept.
    const auto key = [&members](const KeyEntry& e) -> const std::string& { return members[e.index].first; };
    const auto same_key = [&key](const KeyEntry& a, const KeyEntry& b) {
        return a.prefix == b.prefix && key(a) == key(b);
    };
    constexpr std::size_t kOnStack = 64;
    if (n <= kOnStack) {
        KeyEntry order[kOnStack];
        for (std::size_t i = 0; i < n; ++i)
            order[i] = KeyEntry{key_prefix(members[i].first), i};
        std::sort(order, order + n, KeyEntryLess{members});
        bool drop[kOnStack] = {};
        bool duplicates = false;
        for (std::size_t k = 0; k + 1 < n; ++k) {
            if (same_key(order[k], order[k + 1])) drop[k] = duplicates = true;
        }
        // Move the members into place along the permutation's cycles: slot j
        // takes the member that was at order[j].index; a placed slot is
        // marked by pointing at itself.
        for (std::size_t i = 0; i < n; ++i) {
            if (order[i].index == i) continue;
            Member held = std::move(members[i]);
            std::size_t j = i;
            for (;;) {
                const std::size_t from = order[j].index;
                order[j].index = j;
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
    std::vector<KeyEntry> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = KeyEntry{key_prefix(members[i].first), i};
    sort_key_entries(order, KeyEntryLess{members});
    constexpr std::size_t kAhead = 16;
    std::vector<Member> sorted;
    sorted.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) __builtin_prefetch(&members[order[k + kAhead].index]);
        if (k + 1 < n && same_key(order[k], order[k + 1])) continue;
        sorted.push_back(std::move(members[order[k].index]));
    }
    obj.members_ = std::move(sorted);
    return obj;
}

const JsonValue* JsonObject::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, MemberKeyLess{});
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
    return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

void JsonObject::insert(std::string key, JsonValue value) {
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

void insert(JsonObject& object, std::string key, JsonValue value) {
    object.insert(std::move(key), std::move(value));
}

bool set_member(JsonValue& value, std::string key, JsonValue member) {
    if (value.is_null()) value = JsonValue(JsonObject());
    if (!value.is_object()) return false;
    value.as_object().insert(std::move(key), std::move(member));
    return true;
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
        case Code::Io:
            return {};
    }
    return {};
}

std::string JsonError::display() const {
    if (code == Code::Io) return io.display();
    std::string out(message(code));
    if (line == 0) return out;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

}  // namespace sorvel::json
