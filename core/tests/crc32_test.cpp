/*
 * Checks crc32_of against fixed values, and crc32_update against zlib's crc32, including resuming
 * from a partial result.
 */
#include "formats/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_support.h"

namespace orvane::core {
namespace {

TEST(Crc32, KnownValues) {
    EXPECT_EQ(crc32_of(test::bytes("")), 0u);
    EXPECT_EQ(crc32_of(test::bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32_of(test::bytes("IEND")), 0xAE426082u);
}

TEST(Crc32, MatchesZlibAndContinues) {
    Bytes data(70001);
    // Multiplying the index and shifting gives varied byte values with no random source.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (std::size_t n : {1u, 7u, 64u, 4095u, 70001u}) {
        const auto expected = static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(n)));
        EXPECT_EQ(crc32_update(0, data.data(), n), expected) << n;
        // Splitting at n/2 and feeding the first result back in must match one pass, so the
        // running value carries all the state. With n = 1 the first half is empty.
        const std::size_t half = n / 2;
        EXPECT_EQ(crc32_update(crc32_update(0, data.data(), half), data.data() + half, n - half), expected) << n;
    }
}

}  // namespace
}  // namespace orvane::core
