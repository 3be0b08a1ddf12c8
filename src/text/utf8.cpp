// UTF-8 well-formedness check, passing over ASCII runs a block at a time.
#include "utf8.h"

#include "byte_scan.h"

namespace sorvel::text {

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    for (;;) {
        // Most text is plain ASCII: runs of it are passed over a block at a time.
        p = text::skip_ascii(p, end);
        if (p == end) return true;
        // Text in another script has its characters back to back, or one
        // space or mark apart: it is read here character by character, and
        // only two ASCII bytes in a row go back to the block scan.
        for (;;) {
            const unsigned char c = *p;
            const std::size_t left = static_cast<std::size_t>(end - p);
            if (c < 0x80) {
                if (left == 1) return true;
                if (p[1] < 0x80) break;
                ++p;
                continue;
            }
            if (c >= 0xC2 && c <= 0xDF) {
                if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
                p += 2;
            } else if (c >= 0xE0 && c <= 0xEF) {
                if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
                if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
                if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
                p += 3;
            } else if (c >= 0xF0 && c <= 0xF4) {
                if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
                    return false;
                if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
                if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
                p += 4;
            } else {
                return false;
            }
            if (p == end) return true;
        }
    }
}

}  // namespace sorvel::text
