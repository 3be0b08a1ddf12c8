// The host environment file: its line format, the once-loaded table and the
// file-then-environment lookup.
#include "identity.h"

#include "../fixed_names.h"
#include "../platform/files.h"
#include "../text/utf8.h"

namespace sorvel::identity {

namespace {

// Byte length of the Unicode White_Space character starting at `s[0]`, or 0.
// The text is UTF-8, so a multi-byte match can only begin at a lead byte.
std::size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (s.size() < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80) {
        unsigned char d = b(2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Byte length of the White_Space character that ends `s`, or 0.
std::size_t white_space_suffix(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (white_space_prefix(tail) == len) return len;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = white_space_prefix(s))
        s.remove_prefix(n);
    while (std::size_t n = white_space_suffix(s))
        s.remove_suffix(n);
    return s;
}

void parse_line(std::string_view line, Fields& out) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return;
    std::string_view value = trim(line.substr(eq + 1));
    out.insert_or_assign(std::string(key), std::string(value));
}

Fields load_env_file() {
    std::optional<std::string> text = read_utf8_file(HOST_ENV_FILE_PATH);
    return text ? parse_env_file(*text) : Fields{};
}

}  // namespace

Fields parse_env_file(std::string_view text) {
    Fields fields;
    // One bad byte anywhere voids the whole file, earlier lines included.
    if (!text::is_valid_utf8(text)) return fields;
    while (true) {
        std::size_t lf = text.find('\n');
        parse_line(text.substr(0, lf), fields);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return fields;
}

std::optional<std::string> read_utf8_file(const char* path) {
    std::optional<std::string> text = platform::read_file(path);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

const Fields& KVL_FIELDS() {
    static const Fields fields = load_env_file();
    return fields;
}

std::optional<std::string> from_file_or_env(std::string_view key, const char* env_name) {
    const Fields& fields = KVL_FIELDS();
    if (auto it = fields.find(std::string(key)); it != fields.end() && !it->second.empty()) {
        return it->second;
    }
    if (env_name != nullptr) {
        if (const char* v = platform::environment_variable(env_name);
            v != nullptr && *v != '\0' && text::is_valid_utf8(v)) {
            return std::string(v);
        }
    }
    return std::nullopt;
}

}  // namespace sorvel::identity
