/*
 * Tests format sniffing by leading bytes and the makeup of the default engine list. Each sniff
 * case pairs bytes with the FormatKind expected. The cases cover every recognised prefix, prefixes
 * one byte short, a prefix moved one byte in, and extra bytes after a full prefix.
 */
#include "engine.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;

TEST(SniffFormat, ClassifiesByLeadingBytesOnly) {
    struct Case {
        Bytes data;
        FormatKind kind;
    };
    // For the text signature the dash is required: "%PDF" and "%PDF1.4" are Unknown, and so is one
    // preceded by a space.
    const Case cases[] = {
        {{}, FormatKind::Unknown},
        {bytes({0x50}), FormatKind::Unknown},
        {bytes({0x50, 0x4B}), FormatKind::Unknown},
        {bytes({0x50, 0x4B, 0x03, 0x04}), FormatKind::Zip},
        {bytes({0x50, 0x4B, 0x05, 0x06}), FormatKind::Zip},
        {bytes({0x50, 0x4B, 0x07, 0x08, 0xAA}), FormatKind::Zip},
        {bytes({0x50, 0x4B, 0x01, 0x02}), FormatKind::Unknown},
        {bytes({0x00, 0x50, 0x4B, 0x03, 0x04}), FormatKind::Unknown},
        {bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), FormatKind::Png},
        {bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), FormatKind::Unknown},
        {bytes({0xFF, 0xD8, 0xFF}), FormatKind::Jpeg},
        {bytes({0xFF, 0xD8}), FormatKind::Unknown},
        {bytes("%PDF-"), FormatKind::Pdf},
        {bytes("%PDF-1.7\n"), FormatKind::Pdf},
        {bytes("%PDF"), FormatKind::Unknown},
        {bytes("%PDF1.4"), FormatKind::Unknown},
        {bytes(" %PDF-1.4"), FormatKind::Unknown},
        {bytes({0x1F, 0x8B}), FormatKind::Gzip},
        {bytes({0x1F}), FormatKind::Unknown},
        {bytes("hello"), FormatKind::Unknown},
    };
    // PrintToString names the failing bytes in the test output.
    for (const auto& c : cases) EXPECT_EQ(sniff_format(as_view(c.data)), c.kind) << ::testing::PrintToString(c.data);
}

TEST(DefaultEngines, NineEnginesInPriorityOrderAndIndependentLists) {
    const std::vector<std::string_view> order = {"Office (OOXML)", "JPEG", "PNG",        "PDF",  "Thumbs.db (miniature)",
                                                 "GZIP",           "TAR",  "ZIP/Office", "Testo"};
    // The dispatch takes the first engine that accepts, so this order decides which engine wins
    // when several accept.
    const EngineList a = default_engines();
    const EngineList b = default_engines();
    ASSERT_EQ(a.size(), order.size());
    ASSERT_EQ(b.size(), order.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i]->display_name(), order[i]);
        // Distinct pointers show that each call builds new engines rather than handing out shared
        // ones.
        EXPECT_NE(a[i].get(), b[i].get());
    }
}

}  // namespace
}  // namespace orvane::core
