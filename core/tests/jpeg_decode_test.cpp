#include "formats/jpeg_decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "budget.h"
#include "hostile/images.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using namespace test;

// The entropy-coded data of the first scan starts after the SOS segment.
std::size_t scan_start(const Bytes& jpeg) {
    const std::size_t sos = find_bytes(jpeg, {0xFF, 0xDA});
    return sos + 2 + (std::size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
}

TEST(JpegDecode, StrictTable) {
    const Bytes plain = encode_jpeg();
    const std::size_t scan = scan_start(plain);
    const Bytes cut(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>((scan + plain.size()) / 2));

    // Stuffed FF bytes are runs of one bits, which no Huffman code is.
    Bytes corrupt = plain;
    for (std::size_t i = scan + 20; i < scan + 60; i += 2) corrupt[i] = 0xFF, corrupt[i + 1] = 0x00;

    const Bytes restarts = encode_jpeg({.restart_rows = 1});
    Bytes wrong_restart = restarts;
    const std::size_t rst0 = find_bytes(restarts, {0xFF, 0xD0});
    wrong_restart[rst0 + 1] = 0xD3;

    Bytes stray_before_marker = plain;
    const std::size_t sos = find_bytes(plain, {0xFF, 0xDA});
    stray_before_marker.insert(stray_before_marker.begin() + static_cast<std::ptrdiff_t>(sos), {0x12, 0x34});

    struct Case {
        const char* name;
        Bytes data;
        bool decodes;
    };
    const Case cases[] = {
        {"baseline", plain, true},
        {"trailing bytes", cat({plain, bytes("after the end")}), true},
        {"arithmetic coding", encode_jpeg({.arithmetic = true}), true},
        {"progressive", encode_jpeg({.progressive = true}), true},
        {"restart markers", restarts, true},
        {"truncated", cut, false},
        {"truncated, end marker appended", cat({cut, bytes({0xFF, 0xD9})}), false},
        {"progressive, truncated", [] {
             Bytes p = encode_jpeg({.progressive = true});
             p.resize(p.size() - 40);
             return p;
         }(), false},
        {"corrupt scan", corrupt, false},
        {"wrong restart marker", wrong_restart, false},
        {"stray bytes before a marker", stray_before_marker, false},
        {"tables only", cat({Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(find_bytes(plain, {0xFF, 0xC0}))),
                             bytes({0xFF, 0xD9})}),
         false},
        {"start marker alone", bytes({0xFF, 0xD8}), false},
        {"empty", {}, false},
    };
    ASSERT_NE(rst0, kNotFound);
    for (const auto& c : cases) {
        const auto result = jpeg::decode(as_view(c.data));
        EXPECT_EQ(result.has_value(), c.decodes) << c.name << (result ? "" : ": " + result.error());
    }
}

// A header may claim 65500 x 65500; the decoder must refuse instead of allocating gigabytes.
TEST(JpegDecode, HugeProgressiveHeaderFailsWithinTheMemoryLimit) {
    Bytes p = encode_jpeg({.progressive = true});
    const std::size_t sof = find_bytes(p, {0xFF, 0xC2});
    ASSERT_NE(sof, kNotFound);
    p[sof + 5] = 0xFF, p[sof + 6] = 0xDC, p[sof + 7] = 0xFF, p[sof + 8] = 0xDC;
    const auto result = jpeg::decode(as_view(p));
    EXPECT_FALSE(result.has_value());
}

// Each scan passes over every block, whatever its coded data holds: past a few hundred scans the
// image is refused, however small.
TEST(JpegDecode, ScanLimit) {
    const Bytes many = hostile::arithmetic_progressive_jpeg(64, 64, 11);  // 694 scans
    const Bytes fewer = hostile::arithmetic_progressive_jpeg(64, 64, 7);  // 442 scans
    EXPECT_TRUE(jpeg::decode(as_view(fewer)));
    EXPECT_FALSE(jpeg::decode(as_view(many)));
    EXPECT_TRUE(jpeg::decode(as_view(encode_jpeg({.progressive = true, .arithmetic = true}))));
}

TEST(JpegDecode, WorkCountsAgainstTheBudget) {
    const Bytes plain = encode_jpeg({.width = 256, .height = 256});
    const Bytes progressive = encode_jpeg({.progressive = true, .width = 256, .height = 256});
    const Bytes tiny = encode_jpeg({.width = 8, .height = 8, .grey = true});
    ASSERT_TRUE(jpeg::decode(as_view(tiny)));
    for (const Bytes* image : {&plain, &progressive}) {
        Budget roomy(std::uint64_t{1} << 30, 10'000'000);
        {
            BudgetScope scope(roomy);
            EXPECT_TRUE(jpeg::decode(as_view(*image)));
        }
        const std::uint64_t used = 10'000'000 - roomy.work_left();
        // At least every byte read and every sample put out.
        EXPECT_GE(used, image->size() + 256 * 256 * 3);
        Budget tight(std::uint64_t{1} << 30, used / 2);
        BudgetScope scope(tight);
        EXPECT_FALSE(jpeg::decode(as_view(*image)));
        EXPECT_TRUE(tight.spent());
        EXPECT_FALSE(jpeg::decode(as_view(tiny)));  // nothing is tried once it is spent
    }
}

// Coefficients for 15000 x 15000 take 450 MB: more than a small file's budget, refused before they
// are allocated.
TEST(JpegDecode, CoefficientMemoryCountsBeforeItIsTaken) {
    const Bytes image = hostile::arithmetic_progressive_jpeg(15000, 15000, 1);
    std::size_t read = 0;
    EXPECT_FALSE(jpeg::decode(as_view(image), nullptr, &read));
    EXPECT_LT(read, image.size());
}

// A multi-scan picture's coefficients are held whole: the memory its declared size needs is given
// when the phase may produce that much, and otherwise the picture is not verified, before anything
// is allocated. Either way nothing is said against it.
TEST(JpegDecode, CoefficientMemoryIsGivenByTheDeclaredSize) {
    const Bytes image = encode_jpeg({.progressive = true, .width = 1024, .height = 1024});
    // 4:2:0: 128 x 128 blocks of luma, 64 x 64 of each chroma component, 128 bytes a block.
    constexpr std::uint64_t kCoefficients = (128 * 128 + 2 * 64 * 64) * 128;
    constexpr std::uint64_t kRoom = std::uint64_t{64} << 20;
    Budget roomy(kCoefficients + kRoom, std::uint64_t{1} << 30);
    {
        BudgetScope scope(roomy);
        EXPECT_TRUE(jpeg::decode(as_view(image)));
    }
    Budget short_of_it(kCoefficients + kRoom - 1, std::uint64_t{1} << 30);
    BudgetScope scope(short_of_it);
    std::size_t read = 0;
    EXPECT_FALSE(jpeg::decode(as_view(image), nullptr, &read));
    EXPECT_LT(read, image.size());
    EXPECT_TRUE(short_of_it.spent());
    EXPECT_EQ(short_of_it.why(), fmt::format("l'immagine richiede per la verifica più memoria di quanta le si possa "
                                             "concedere: {} byte",
                                             kCoefficients + kRoom));
}

// A picture wider than the library decodes (65500 pixels) is valid JPEG: a limit of the decoder,
// not damage.
TEST(JpegDecode, LibraryLimitIsNotDamage) {
    const Bytes wide = hostile::arithmetic_progressive_jpeg(65535, 8, 1);
    Budget budget(wide.size());
    BudgetScope scope(budget);
    EXPECT_FALSE(jpeg::decode(as_view(wide)));
    EXPECT_TRUE(budget.spent());
    EXPECT_EQ(budget.why(), "l'immagine supera le dimensioni che il decodificatore JPEG sa trattare");
}

// How far the decoder got, and the separate count of bytes read that the thumbnail carve keeps.
TEST(JpegDecode, ReadsAreCountedWhereTheDecoderStops) {
    const Bytes plain = encode_jpeg();
    const Bytes after = cat({plain, bytes("trailing bytes")});
    Bytes corrupt = plain;
    const std::size_t scan = scan_start(plain);
    for (std::size_t i = scan + 20; i < scan + 60; i += 2) corrupt[i] = 0xFF, corrupt[i + 1] = 0x00;
    // A comment whose length reaches past the end of the data.
    const Bytes long_comment = bytes({0xFF, 0xD8, 0xFF, 0xFE, 0x40, 0x00, 0x01, 0x02});
    struct Case {
        const char* name;
        Bytes data;
        std::size_t read_at_least, read_at_most;
    };
    const Case cases[] = {
        {"whole", plain, plain.size(), plain.size()},
        {"trailing bytes are not read", after, plain.size(), plain.size()},
        {"corrupt scan", corrupt, scan, scan + 64},
        {"comment past the end", long_comment, long_comment.size(), long_comment.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Budget reads(0, 1'000'000);
        std::size_t read = 0;
        (void)jpeg::decode(as_view(c.data), &reads, &read);
        EXPECT_GE(read, c.read_at_least);
        EXPECT_LE(read, c.read_at_most);
        EXPECT_EQ(1'000'000 - reads.work_left(), read);
    }
    // Once they are spent, nothing more is read.
    Budget spent(0, 0);
    ASSERT_FALSE(spent.work(1));
    std::size_t read = 1;
    EXPECT_FALSE(jpeg::decode(as_view(plain), &spent, &read));
    EXPECT_EQ(read, 0u);
}

}  // namespace
}  // namespace orvane::core
