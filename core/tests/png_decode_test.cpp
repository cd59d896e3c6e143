/*
 * Checks png::decode against tables of PNG inputs built from fixture helpers (signature, chunks,
 * zlib streams). Each table case pairs a name with its bytes and with whether the decode must
 * succeed. On a mismatch the case name and any error string are printed. A second table uses 300 x
 * 300 images split into 8 KiB chunks. Two further tests run decodes inside a BudgetScope and check
 * that the work charged follows each row's filter and the declared dimensions.
 */
#include "formats/png_decode.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "budget.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using namespace test;

// Compresses raw filtered rows with zlib and wraps the whole stream in one IDAT chunk.
Bytes idat_of(const Bytes& raw) { return png_chunk("IDAT", zlib_compress(raw)); }

TEST(PngDecode, StrictTable) {
    // The pieces of one sound 4 x 3 image; most cases below are assembled from them or from
    // damaged copies of them.
    const Bytes sig = png_signature(), ihdr = png_ihdr(4, 3), iend = png_iend();
    const Bytes z = zlib_compress(png_raw_rows(4, 3));
    // Flipping every bit of the stream's last byte breaks the Adler-32 trailer that ends a zlib
    // stream, while the IDAT's CRC, computed over the altered bytes, still matches.
    Bytes bad_adler = z;
    bad_adler.back() ^= 0xFF;
    // The first half of the zlib stream: the chunk is well formed but the stream ends before all
    // its rows and its checksum.
    const Bytes half_stream(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
    // The stream split after its fifth byte, for cases that spread one stream over two IDAT
    // chunks.
    const Bytes first(z.begin(), z.begin() + 5), rest(z.begin() + 5, z.end());
    Bytes huge_ihdr_data = {0x00, 0x0F, 0x42, 0x40, 0x00, 0x0F, 0x42, 0x40, 8, 6, 0, 0, 0};  // 1000000 x 1000000 RGBA
    // Width 0x7FFFFFFF (2^31 - 1) and height 1, big-endian, 8-bit RGBA; the table expects the
    // decode to refuse it.
    Bytes too_wide = {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 8, 6, 0, 0, 0};

    // One row of the table: a label for failure output, the whole file's bytes and whether a
    // decode must succeed.
    struct Case {
        const char* name;
        Bytes data;
        bool decodes;
    };
    // The true rows show what the decoder tolerates: bytes after IEND, an empty or extra IDAT
    // after a complete stream, an iCCP whose content is not a profile, and a gAMA of the wrong
    // length. IDATs broken up by a tEXt and the critical type ABCD (upper-case first letter) must
    // fail. In the interlaced row, passes 2 and 3 are empty for 4 x 3 greyscale, and passes 1, 4,
    // 5, 6 and 7 take 2 + 2 + 3 + 6 + 5 bytes. "too few rows" stores 2 rows under a header of 3.
    // Filter 5 lies outside the five PNG filters.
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
    // error() is read only when the result holds no value, so a success prints just the name.
    for (const auto& c : cases) {
        const auto result = png::decode(as_view(c.data));
        EXPECT_EQ(result.has_value(), c.decodes) << c.name << (result ? "" : ": " + result.error());
    }
}

// Large images take the fast road (image data inflated apart, then read by libpng as stored
// blocks): every kind of damage that only the image data carries must still fail, with CRCs that
// match, so that only the inflate or the rows can tell.
TEST(PngDecode, LargeImageTable) {
    // Three bytes a pixel make rows of 1 + 900 bytes, 270,300 raw bytes in all. That is enough for
    // the compressed stream to span more than three 8 KiB chunks.
    constexpr std::uint32_t kWidth = 300, kHeight = 300;
    // IHDR for 8-bit truecolour (colour type 2), written big-endian. Only the low two bytes of the
    // height are filled, so heights must stay under 65536.
    const auto rgb_ihdr = [](std::uint32_t height) {
        return png_chunk("IHDR", {0, 0, kWidth >> 8, kWidth & 0xFF, 0, 0, static_cast<std::uint8_t>(height >> 8),
                                  static_cast<std::uint8_t>(height), 8, 2, 0, 0, 0});
    };
    // Raw rows whose filter bytes cycle 0, 1, 2, 3 and take the given filter on every fifth row.
    // With 4 (Paeth) the rows stay valid; with 9 they are invalid.
    const auto rows = [](std::uint32_t height, std::uint8_t filter) {
        Bytes raw;
        std::uint32_t seed = 1;
        for (std::uint32_t y = 0; y < height; ++y) {
            raw.push_back(static_cast<std::uint8_t>(y % 5 == 4 ? filter : y % 5));
            for (std::uint32_t x = 0; x < kWidth * 3; ++x) {
                // A linear congruential step. Bits 16 to 19 of the state add 0 to 15 to each byte,
                // so the rows do not compress to almost nothing.
                seed = seed * 1103515245u + 12345u;
                raw.push_back(static_cast<std::uint8_t>(x + ((seed >> 16) & 0x0F)));
            }
        }
        return raw;
    };
    // Image data split as encoders do, 8 KiB a chunk.
    const auto idats = [](const Bytes& z) {
        // Each chunk holds 8192 bytes except a shorter last one when the size is not a multiple of
        // 8192.
        Bytes out;
        for (std::size_t at = 0; at < z.size(); at += 8192) {
            const auto end = std::min(z.size(), at + 8192);
            out = cat({out, png_chunk("IDAT", Bytes(z.begin() + static_cast<std::ptrdiff_t>(at), z.begin() + static_cast<std::ptrdiff_t>(end)))});
        }
        return out;
    };
    const Bytes sig = png_signature(), ihdr = rgb_ihdr(kHeight), iend = png_iend();
    const Bytes z = zlib_compress(rows(kHeight, 4));
    // The cases below that put a bad CRC after the first 8192 bytes need several chunks to exist.
    ASSERT_GT(z.size(), 3u * 8192);
    Bytes bad_adler = z;
    // Only the lowest bit of the Adler-32 trailer's last byte changes.
    bad_adler[z.size() - 1] ^= 0x01;
    Bytes flipped = z;
    // One bit in the middle of the deflate data; with CRCs computed over the flipped bytes, only
    // inflating or the rows can notice.
    flipped[z.size() / 2] ^= 0x10;
    // Dropping the last 1000 bytes removes the trailer and part of the deflate data.
    const Bytes cut(z.begin(), z.end() - 1000);

    struct Case {
        const char* name;
        Bytes data;
        bool decodes;
    };
    // A bad CRC in a tEXt chunk is tolerated, while one in an IDAT or in IEND fails. A header one
    // row taller or shorter than the 300 rows stored must fail either way.
    const Case cases[] = {
        {"sound", cat({sig, ihdr, idats(z), iend}), true},
        {"one chunk", cat({sig, ihdr, png_chunk("IDAT", z), iend}), true},
        {"with text before and after the image data",
         cat({sig, ihdr, png_chunk("tEXt", bytes(std::string_view("k\0v", 3))), idats(z),
              png_chunk("tEXt", bytes(std::string_view("k\0w", 3))), iend}),
         true},
        {"bad CRC in a text chunk", cat({sig, ihdr, png_chunk_bad_crc("tEXt", bytes(std::string_view("k\0v", 3))), idats(z), iend}),
         true},
        {"bad Adler-32", cat({sig, ihdr, idats(bad_adler), iend}), false},
        {"one bit flipped in the compressed data", cat({sig, ihdr, idats(flipped), iend}), false},
        {"compressed data cut short", cat({sig, ihdr, idats(cut), iend}), false},
        {"bad filter byte", cat({sig, ihdr, idats(zlib_compress(rows(kHeight, 9))), iend}), false},
        {"one row fewer than the header says", cat({sig, rgb_ihdr(kHeight + 1), idats(z), iend}), false},
        {"one row more than the header says", cat({sig, rgb_ihdr(kHeight - 1), idats(z), iend}), false},
        {"bad CRC in one image data chunk", cat({sig, ihdr, idats(Bytes(z.begin(), z.begin() + 8192)),
                                                png_chunk_bad_crc("IDAT", Bytes(z.begin() + 8192, z.end())), iend}),
         false},
        {"bad CRC in the end chunk", cat({sig, ihdr, idats(z), png_chunk_bad_crc("IEND", {})}), false},
        {"no end chunk", cat({sig, ihdr, idats(z)}), false},
    };
    for (const auto& c : cases) {
        const auto result = png::decode(as_view(c.data));
        EXPECT_EQ(result.has_value(), c.decodes) << c.name << (result ? "" : ": " + result.error());
    }
}

// The rows a decode inflates count against the input's budget, each by what its filter costs: a
// Paeth row several times what a plain one does. Where the filters are not seen (an interlaced
// picture), every row costs as much as a Paeth one.
TEST(PngDecode, RowsCountAgainstTheBudgetByTheirFilter) {
    // A 64 x 64 image whose every row carries the given filter, here 0 or 4 (Paeth).
    const auto plain = [](std::uint8_t filter) {
        return cat({png_signature(), png_ihdr(64, 64), png_chunk("IDAT", zlib_compress(png_raw_rows(64, 64, filter))),
                    png_iend()});
    };
    // Interlaced 8-bit greyscale 64 x 64: 4096 pixel bytes plus one filter byte for each of the
    // 120 pass rows (8 + 8 + 8 + 16 + 16 + 32 + 32), all zero.
    const Bytes interlaced = cat({png_signature(), png_chunk("IHDR", {0, 0, 0, 64, 0, 0, 0, 64, 8, 0, 0, 0, 1}),
                                  png_chunk("IDAT", zlib_compress(Bytes(64 * 64 + 15 * 8, 0))), png_iend()});
    // 64 rows of 65 bytes, the raw size of the non-interlaced images. Filter 0 must cost one to
    // two times this, and Paeth and interlaced nine to ten times.
    constexpr std::uint64_t kRaw = 64 * 65;
    const struct {
        Bytes data;
        std::uint64_t least, most;  // work it takes
    } cases[] = {{plain(0), kRaw, 2 * kRaw}, {plain(4), 9 * kRaw, 10 * kRaw}, {interlaced, 9 * kRaw, 10 * kRaw}};
    for (const auto& c : cases) {
        // A first decode under a large allowance measures the work. The inner braces close its
        // scope before work_used() is read.
        Budget roomy(0, 1 << 20);
        {
            BudgetScope scope(roomy);
            ASSERT_TRUE(png::decode(as_view(c.data)));
        }
        EXPECT_GE(roomy.work_used(), c.least);
        EXPECT_LE(roomy.work_used(), c.most);
        // An allowance one below the least expected work must make the same decode fail, so the
        // charge is enforced and not only counted.
        Budget tight(0, c.least - 1);
        BudgetScope scope(tight);
        EXPECT_FALSE(png::decode(as_view(c.data)));
    }
}

// Charged by the declared dimensions: a picture's decode is granted what its rows cost, up to 200
// megapixels, whatever the input's size; a larger one is not decoded.
TEST(PngDecode, PicturesAreChargedByTheirDeclaredDimensions) {
    const Bytes rows = png_raw_rows(64, 64, 4);
    const Bytes image = cat({png_signature(), png_ihdr(64, 64), png_chunk("IDAT", zlib_compress(rows)), png_iend()});
    // With both leading budget values zero, only what the declared 64 x 64 dimensions grant can
    // let this decode through.
    Budget granted(0, 0, 1 << 20);
    {
        BudgetScope scope(granted);
        EXPECT_TRUE(png::decode(as_view(image)));
    }
    // Declares 20000 x 10001 = 200,020,000 pixels over the same small rows. The message reports
    // this above 200 as 201 megapixels, so the refusal comes from the header alone.
    const Bytes huge = cat({png_signature(), png_ihdr(20000, 10001), png_chunk("IDAT", zlib_compress(rows)), png_iend()});
    // The budget is sized to the input, and why() keeps the reason the decode was refused.
    Budget budget(huge.size());
    BudgetScope scope(budget);
    EXPECT_FALSE(png::decode(as_view(huge)));
    EXPECT_EQ(budget.why(),
              "l'immagine è troppo grande per essere verificata: 201 megapixel dichiarati, oltre il limite di 200");
}

}  // namespace
}  // namespace orvane::core
