#include "formats/jpeg_decode.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::core
