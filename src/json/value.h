// The JSON value model: numbers keep their kind, strings are UTF-8 bytes,
// objects keep unique keys in ascending unsigned-byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../text/error_code.h"

namespace sorvel::json {

class JsonValue;

class JsonNumber {
public:
    enum class Kind : uint8_t { Unsigned, Signed, Double };

    static JsonNumber from_unsigned(uint64_t v) { return JsonNumber(Kind::Unsigned, v, 0, 0.0); }
    // A non-negative value is held as unsigned.
    static JsonNumber from_signed(int64_t v) {
        return v >= 0 ? from_unsigned(static_cast<uint64_t>(v)) : JsonNumber(Kind::Signed, 0, v, 0.0);
    }
    // Empty for infinities and NaN, which are never stored.
    static std::optional<JsonNumber> from_double(double v);

    Kind kind() const { return kind_; }
    uint64_t as_unsigned() const { return u_; }
    int64_t as_signed() const { return i_; }
    double as_double() const { return d_; }

    // Same kind and same value; doubles compare by their bits, so -0.0 and
    // 0.0 differ.
    bool operator==(const JsonNumber& other) const;

private:
    JsonNumber(Kind k, uint64_t u, int64_t i, double d) : kind_(k), u_(u), i_(i), d_(d) {}
    Kind kind_;
    uint64_t u_;
    int64_t i_;
    double d_;
};

using JsonArray = std::vector<JsonValue>;

class JsonObject {
public:
    using Member = std::pair<std::string, JsonValue>;

    JsonObject() = default;
    // Sorts members read in input order by key (stable) and keeps the last of
    // each duplicate key: O(n log n) however many members.
    static JsonObject from_unsorted(std::vector<Member> members);

    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    // Adds a member or replaces the value of an existing one.
    void insert(std::string key, JsonValue value);

    // Defined below JsonValue: the member type must be complete first.
    std::size_t size() const;
    bool empty() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;
    const std::vector<Member>& members() const { return members_; }

    bool operator==(const JsonObject& other) const;

private:
    std::vector<Member> members_;  // ascending by key as unsigned bytes
};

class JsonValue {
public:
    enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    explicit JsonValue(bool b) : v_(b) {}
    JsonValue(JsonNumber n) : v_(n) {}
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(std::string_view s) : v_(std::string(s)) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(JsonArray a) : v_(std::move(a)) {}
    JsonValue(JsonObject o) : v_(std::move(o)) {}
    static JsonValue from_unsigned(uint64_t v) { return JsonValue(JsonNumber::from_unsigned(v)); }
    static JsonValue from_signed(int64_t v) { return JsonValue(JsonNumber::from_signed(v)); }
    // Null for infinities and NaN.
    static JsonValue from_double(double v);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const { return kind() == Kind::Number; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    bool as_bool() const { return std::get<bool>(v_); }
    const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
    JsonArray& as_array() { return std::get<JsonArray>(v_); }
    const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
    JsonObject& as_object() { return std::get<JsonObject>(v_); }

    // Deep equality; numbers as JsonNumber::operator==.
    bool operator==(const JsonValue& other) const { return v_ == other.v_; }

private:
    std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline std::vector<JsonObject::Member>::const_iterator JsonObject::begin() const { return members_.begin(); }
inline std::vector<JsonObject::Member>::const_iterator JsonObject::end() const { return members_.end(); }

// The member of an object value with that key; null when `value` is not an
// object or has no such member.
const JsonValue* get(const JsonValue& value, std::string_view key);

// Why reading failed, with a 1-based line and a byte column.
struct JsonError {
    using Code = text::ErrorCode;

    Code code = Code::EofWhileParsingValue;
    uint64_t line = 0;
    uint64_t column = 0;

    // The reader's fixed message for `code`.
    static std::string_view message(Code code);
    // "<message> at line L column C" (only the message while line is 0).
    std::string display() const;
};

}  // namespace sorvel::json
