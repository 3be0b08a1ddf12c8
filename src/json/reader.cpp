// The DOM reader: the shared reading rules feeding a sink that builds
// JsonValue trees in place.
#include "reader.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reader_grammar.h"

namespace sorvel::json {
namespace {

// Builds a value where a null one stands, without moving a temporary in.
template <class T>
void place(JsonValue& slot, T&& content) {
    std::destroy_at(&slot);
    std::construct_at(&slot, std::forward<T>(content));
}

class DomSink {
public:
    using Slot = JsonValue&;
    using Array = JsonArray;
    using Object = std::vector<JsonObject::Member>;

    // An escaped string is decoded here and then moved into its value.
    std::string& decode_buffer() { return decoded_; }

    void null_value(Slot) {}  // the slot is already null
    void bool_value(Slot out, bool b) { place(out, b); }
    void number_value(Slot out, const JsonNumber& n) { place(out, n); }
    void string_value(Slot out, std::string_view raw) { place(out, raw); }
    void escaped_string_value(Slot out, std::string& decoded) { place(out, std::move(decoded)); }

    Array array_open(Slot) { return {}; }
    // Each element is read in place; nested containers build their own
    // vectors, so this one is never touched behind our back.
    Slot array_element(Array& elements, bool first) {
        // Most arrays are short: room for four spares the first regrowths.
        if (first) elements.reserve(4);
        return elements.emplace_back();
    }
    void array_close(Slot out, Array& elements) { place(out, std::move(elements)); }

    void empty_object(Slot out) { place(out, JsonObject()); }
    // Members are collected in input order and sorted once at the end.
    // Room for eight covers most objects without regrowing.
    Object object_open(Slot) {
        Object members;
        members.reserve(8);
        return members;
    }
    void object_key(Object& members, std::string_view raw, bool) {
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(raw), std::forward_as_tuple());
    }
    void escaped_object_key(Object& members, std::string& decoded, bool) {
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(decoded)),
                             std::forward_as_tuple());
    }
    Slot member_value(Object& members) { return members.back().second; }
    void object_close(Slot out, Object& members) {
        place(out, JsonObject::from_unsorted(std::move(members)));
    }

private:
    std::string decoded_;
};

template <bool kCheckUtf8>
ParseResult read_dom(const char* data, std::size_t length) {
    DomSink sink;
    grammar::Reader<kCheckUtf8, DomSink> reader(data, length, sink);
    JsonValue value;
    if (reader.parse_document(value)) return value;
    return unexpected(reader.error());
}

}  // namespace

ParseResult parse_json_bytes(const char* data, std::size_t length) { return read_dom<true>(data, length); }

ParseResult parse_json_text(const char* data, std::size_t length) { return read_dom<false>(data, length); }

}  // namespace sorvel::json
