// Feeds framed inputs from stdin to the JSON reader and writer and prints one
// line per input, for comparison with the reference model in the host tests.
//
// Input records: 4-byte little-endian length, 1 mode byte (0 = byte buffer,
// 1 = text), the input bytes. Output lines:
//   OK <hex of json_text> <kinds>    kinds: one token per number in written
//                                    order, "u", "s" or "d" + 16 hex digits of
//                                    the double's bits, comma-separated; "-"
//                                    when there is none
//   ERR <line> <column> <display text of the error>
//   TRANSCODE_DIFF <the line above> | <what append_compact_json gave>
//                                    (byte mode only: the transcoder must give
//                                    the same text or the same error, and keep
//                                    what `out` held before; its one pass
//                                    alone must reach the reader's verdict)
// Each line is flushed, so a crash still shows which input caused it.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/transcode.h"
#include "support/compact_json.h"
#include "json/writer.h"

namespace {

using sorvel::json::JsonNumber;
using sorvel::json::JsonValue;

void append_hex(std::string& out, const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
}

void collect_kinds(const JsonValue& v, std::string& out) {
    switch (v.kind()) {
        case JsonValue::Kind::Number: {
            if (!out.empty()) out += ',';
            const JsonNumber& n = v.as_number();
            if (n.kind() == JsonNumber::Kind::Unsigned) {
                out += 'u';
            } else if (n.kind() == JsonNumber::Kind::Signed) {
                out += 's';
            } else {
                double d = n.as_double();
                uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                char buf[20];
                std::snprintf(buf, sizeof buf, "d%016llx", static_cast<unsigned long long>(bits));
                out += buf;
            }
            break;
        }
        case JsonValue::Kind::Array:
            for (const JsonValue& item : v.as_array())
                collect_kinds(item, out);
            break;
        case JsonValue::Kind::Object:
            for (const auto& member : v.as_object())
                collect_kinds(member.second, out);
            break;
        default:
            break;
    }
}

// What append_compact_json gives for the input, in the terms of the DOM
// path's outcome: the compact text, or the error's line, column and text.
// Empty when the two agree.
std::string transcode_mismatch(const std::vector<char>& input, const sorvel::json::ParseResult& dom) {
    static const std::string kPrefix = "prior content ";
    // The one pass alone must reach the same verdict as the reader: the
    // fallback to the reader behind append_compact_json would hide a wrong
    // refusal.
    static sorvel::json::TextBuffer pass;
    static sorvel::json::TranscodeScratch scratch;
    pass.clear();
    if (sorvel::json::transcode_json(pass, scratch, input.data(), input.size()) != static_cast<bool>(dom)) {
        return dom ? "one pass refused" : "one pass accepted";
    }
    std::string out = kPrefix;
    auto r = sorvel::test_support::append_compact_json(out, input.data(), input.size());
    if (out.compare(0, kPrefix.size(), kPrefix) != 0) return "prefix overwritten";
    if (r) {
        std::string text = out.substr(kPrefix.size());
        if (dom && text == sorvel::json::json_text(*dom)) return {};
        std::string shown = "OK ";
        append_hex(shown, text);
        return shown;
    }
    const auto& err = r.error();
    if (out.size() != kPrefix.size()) return "out not restored after " + err.display();
    if (!dom && dom.error().code == err.code && dom.error().line == err.line &&
        dom.error().column == err.column) {
        return {};
    }
    return "ERR " + std::to_string(err.line) + ' ' + std::to_string(err.column) + ' ' + err.display();
}

bool read_exact(void* dst, std::size_t n) { return n == 0 || std::fread(dst, 1, n, stdin) == n; }

}  // namespace

int main() {
    std::vector<char> input;
    std::string line;
    unsigned char header[5];
    while (read_exact(header, sizeof header)) {
        uint32_t length =
            header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
        input.resize(length);
        if (!read_exact(input.data(), length)) {
            std::fputs("truncated record\n", stderr);
            return 2;
        }
        auto result = header[4] == 0 ? sorvel::json::parse_json_bytes(input.data(), length)
                                     : sorvel::json::parse_json_text(input.data(), length);
        line.clear();
        if (result) {
            line += "OK ";
            append_hex(line, sorvel::json::json_text(*result));
            line += ' ';
            std::string kinds;
            collect_kinds(*result, kinds);
            line += kinds.empty() ? "-" : kinds;
        } else {
            const auto& err = result.error();
            line +=
                "ERR " + std::to_string(err.line) + ' ' + std::to_string(err.column) + ' ' + err.display();
        }
        if (header[4] == 0) {
            std::string mismatch = transcode_mismatch(input, result);
            if (!mismatch.empty()) line = "TRANSCODE_DIFF " + line + " | " + mismatch;
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
