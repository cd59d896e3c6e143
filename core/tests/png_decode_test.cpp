#include "formats/png_decode.h"

#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using namespace test;

Bytes idat_of(const Bytes& raw) { return png_chunk("IDAT", zlib_compress(raw)); }

TEST(PngDecode, StrictTable) {
    const Bytes sig = png_signature(), ihdr = png_ihdr(4, 3), iend = png_iend();
    const Bytes z = zlib_compress(png_raw_rows(4, 3));
    Bytes bad_adler = z;
    bad_adler.back() ^= 0xFF;
    const Bytes half_stream(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
    const Bytes first(z.begin(), z.begin() + 5), rest(z.begin() + 5, z.end());
    Bytes huge_ihdr_data = {0x00, 0x0F, 0x42, 0x40, 0x00, 0x0F, 0x42, 0x40, 8, 6, 0, 0, 0};  // 1000000 x 1000000 RGBA
    Bytes too_wide = {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 8, 6, 0, 0, 0};

    struct Case {
        const char* name;
        Bytes data;
        bool decodes;
    };
    const Case cases[] = {
        {"sound", cat({sig, ihdr, png_chunk("IDAT", z), iend}), true},
        {"stream split over two image chunks", cat({sig, ihdr, png_chunk("IDAT", first), png_chunk("IDAT", rest), iend}), true},
        {"bytes after the end chunk", cat({sig, ihdr, png_chunk("IDAT", z), iend, bytes("trailing")}), true},
        {"extra empty image data chunk", cat({sig, ihdr, png_chunk("IDAT", z), png_chunk("IDAT", {}), iend}), true},
        {"extra image data chunk after the stream", cat({sig, ihdr, png_chunk("IDAT", z), png_chunk("IDAT", {1, 2, 3}), iend}),
         true},
        {"unreadable colour profile", cat({sig, ihdr, png_chunk("iCCP", cat({bytes(std::string_view("icc\0\0", 5)), zlib_compress(bytes("not a profile"))})),
                                           png_chunk("IDAT", z), iend}),
         true},
        {"gamma chunk of the wrong length", cat({sig, ihdr, png_chunk("gAMA", {0, 0}), png_chunk("IDAT", z), iend}), true},
        {"image data chunks not consecutive",
         cat({sig, ihdr, png_chunk("IDAT", first), png_chunk("tEXt", bytes(std::string_view("k\0v", 3))), png_chunk("IDAT", rest), iend}),
         false},
        {"unknown critical chunk", cat({sig, ihdr, png_chunk("ABCD", {1}), png_chunk("IDAT", z), iend}), false},
        {"interlaced", cat({sig,
                            png_chunk("IHDR", {0, 0, 0, 4, 0, 0, 0, 3, 8, 0, 0, 0, 1}),
                            idat_of(Bytes(18, 0)), iend}),  // Adam7 passes of 4 x 3: 18 bytes
         true},
        {"bad CRC in IHDR", cat({sig, png_chunk_bad_crc("IHDR", Bytes(ihdr.begin() + 8, ihdr.end() - 4)),
                                 png_chunk("IDAT", z), iend}),
         false},
        {"bad CRC in IDAT", cat({sig, ihdr, png_chunk_bad_crc("IDAT", z), iend}), false},
        {"no end chunk", cat({sig, ihdr, png_chunk("IDAT", z)}), false},
        {"end chunk cut short", cat({sig, ihdr, png_chunk("IDAT", z), Bytes(iend.begin(), iend.end() - 1)}), false},
        {"truncated image data", cat({sig, ihdr, png_chunk("IDAT", half_stream), iend}), false},
        {"missing image data", cat({sig, ihdr, iend}), false},
        {"too few rows", cat({sig, ihdr, idat_of(png_raw_rows(4, 2)), iend}), false},
        {"bad Adler-32", cat({sig, ihdr, png_chunk("IDAT", bad_adler), iend}), false},
        {"bad filter byte", cat({sig, ihdr, idat_of(png_raw_rows(4, 3, 5)), iend}), false},
        {"no header chunk", cat({sig, png_chunk("IDAT", z), iend}), false},
        {"header chunk not first", cat({sig, png_chunk("tEXt", bytes(std::string_view("k\0v", 3))), ihdr, png_chunk("IDAT", z), iend}),
         false},
        {"huge header, no data", cat({sig, png_chunk("IHDR", huge_ihdr_data), png_chunk("IDAT", zlib_compress(Bytes(100, 0))), iend}), false},
        {"width beyond the limit", cat({sig, png_chunk("IHDR", too_wide), idat_of(Bytes(10, 0)), iend}), false},
        {"signature alone", sig, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        const auto result = png::decode(as_view(c.data));
        EXPECT_EQ(result.has_value(), c.decodes) << c.name << (result ? "" : ": " + result.error());
    }
}

}  // namespace
}  // namespace orvane::core
