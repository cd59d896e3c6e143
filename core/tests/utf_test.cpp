/*
 * Checks the UTF decoders: lossy UTF-8 with one replacement per maximal invalid subpart, and
 * strict UTF-16 and UTF-32LE that return no value on bad input. The lossy test also ties
 * is_valid_utf8 to lossless decoding.
 */
#include "formats/utf.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace orvane::core::utf {
namespace {

using test::bytes;

// The UTF-8 encoding of U+FFFD, the replacement character each bad subpart becomes.
const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    struct Case {
        Bytes in;
        std::string out;
    };
    // A truncated valid prefix counts as one subpart (F0 9F 98 gives one R), but a byte that can
    // never begin a sequence gives one R each (C0 AF gives two).
    const Case cases[] = {
        // The Unicode Standard's own example of the recommended practice.
        {bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {bytes({0xC0, 0xAF}), R + R},                       // overlong lead never starts a sequence
        {bytes({0xE0, 0x80, 0xAF}), R + R + R},             // E0 needs A0..BF next
        {bytes({0xED, 0xA0, 0x80}), R + R + R},             // surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), R + R + R + R},   // above U+10FFFF
        {bytes({0xF0, 0x9F, 0x98}), R},                     // truncated four-byte sequence
        {bytes({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80"},
        {bytes({0xFF, 0x41}), R + "A"},
        {bytes({0xEF, 0xBB, 0xBF, 0x80}), "\xEF\xBB\xBF" + R},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(ByteView(c.in)), c.out) << ::testing::PrintToString(c.in);
        // Input is valid exactly when lossy decoding returns it unchanged.
        EXPECT_EQ(is_valid_utf8(ByteView(c.in)), decode_utf8_lossy(ByteView(c.in)) == test::text(c.in));
    }
}

TEST(Utf16, StrictDecoding) {
    // false selects little-endian and true big-endian, as the next line shows.
    EXPECT_EQ(decode_utf16_strict(bytes({0x41, 0x00, 0x42, 0x00}), false), "AB");
    EXPECT_EQ(decode_utf16_strict(bytes({0x00, 0x41}), true), "A");
    // A lone trailing byte is dropped, not treated as an error.
    EXPECT_EQ(decode_utf16_strict(bytes({0x41}), false), "");  // odd byte ignored
    // A high and low surrogate pair combine into one four-byte UTF-8 sequence.
    EXPECT_EQ(decode_utf16_strict(bytes({0x3D, 0xD8, 0x00, 0xDE}), false), "\xF0\x9F\x98\x80");
    EXPECT_FALSE(decode_utf16_strict(bytes({0x3D, 0xD8}), false));              // lone high surrogate
    EXPECT_FALSE(decode_utf16_strict(bytes({0x00, 0xDE, 0x41, 0x00}), false));  // lone low surrogate
    // A high surrogate followed by an ordinary unit also fails.
    EXPECT_FALSE(decode_utf16_strict(bytes({0x3D, 0xD8, 0x41, 0x00}), false));
}

TEST(Utf32, StrictDecoding) {
    EXPECT_EQ(decode_utf32le_strict(bytes({0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0x00})), "A\xF0\x9F\x98\x80");
    // Three bytes are not a whole code unit, so decoding fails.
    EXPECT_FALSE(decode_utf32le_strict(bytes({0x41, 0, 0})));
    EXPECT_FALSE(decode_utf32le_strict(bytes({0x00, 0xD8, 0, 0})));
    // 0x00110000 is one above U+10FFFF and is refused.
    EXPECT_FALSE(decode_utf32le_strict(bytes({0x00, 0x00, 0x11, 0})));
}

}  // namespace
}  // namespace orvane::core::utf
