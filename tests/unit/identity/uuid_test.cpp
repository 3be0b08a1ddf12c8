// The text of a version-4 UUID drawn from 16 random bytes.
#include <gtest/gtest.h>

#include <string>

#include "identity/runtime.h"

namespace {

struct UuidCase {
    unsigned char bytes[16];
    const char* text;
};

// The version nibble and the two variant bits are forced whatever the bytes
// hold; everything else is the bytes in order, lower-case hex.
const UuidCase UUID_CASES[] = {
    {{0}, "00000000-0000-4000-8000-000000000000"},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     "ffffffff-ffff-4fff-bfff-ffffffffffff"},
    {{0x3f, 0x2b, 0x8c, 0x1e, 0x9d, 0x4a, 0x1c, 0x6b, 0x4e, 0x7f, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f},
     "3f2b8c1e-9d4a-4c6b-8e7f-0a1b2c3d4e5f"},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
     "01234567-89ab-4def-8123-456789abcdef"},
};

TEST(UuidV4Text, VersionAndVariantForcedBytesKept) {
    for (const UuidCase& c : UUID_CASES) {
        std::string text = sorvel::identity::uuid_v4_text(c.bytes);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
