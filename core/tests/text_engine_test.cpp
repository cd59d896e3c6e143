/*
 * Tests of TextEngine: which inputs it accepts, what diagnose reports, what repair writes, and
 * what is_intact means, first on table cases and then on real files from the Python test folder,
 * converted with iconv where needed. Each table case goes through can_handle, diagnose and repair,
 * each time on a fresh RepairInput. The memory test forks through peak_growth_kib, and the tests
 * that need system files skip when those files are absent.
 */
#include "engines/text.h"

#include <gtest/gtest.h>

#include "dispatch.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;

// The UTF-8 bytes of U+FFFD, which the lossy path puts in place of each byte it cannot decode.
const std::string R = "\xEF\xBF\xBD";
// One const engine is shared by every test, so each method called on it is const.
const TextEngine engine;

RepairInput input(Bytes data) { return {std::move(data), std::filesystem::path("/in/file.txt")}; }

// The first `printable` bytes are 'a' and the rest 0x80; for example (9, 10) gives nine 'a'
// followed by one 0x80.
Bytes printable_mix(std::size_t printable, std::size_t total) {
    Bytes b(total, 0x80);
    for (std::size_t i = 0; i < printable; ++i) b[i] = 'a';
    return b;
}

TEST(TextEngine, Acceptance) {
    struct Case {
        Bytes data;
        bool accepted;
    };
    // These pin the threshold: 9 of 10 and 461 of 512 printable bytes pass, while 8 of 10 and 460
    // of 512 fail; the 1000 extra 'a' would lift 460 past it if they were counted.
    Bytes long_461 = printable_mix(461, 512), long_460 = printable_mix(460, 512);
    long_460.insert(long_460.end(), 1000, 'a');  // bytes after the 512th do not count
    // A lone 0xFF is refused, yet it passes after a UTF-8 mark or as part of a UTF-16 mark,
    // whatever follows.
    const Case cases[] = {
        {{}, false},
        {bytes({0x41}), true},
        {bytes({0xFF}), false},
        {bytes({0xEF, 0xBB, 0xBF, 0xFF}), true},
        {bytes({0xFF, 0xFE}), true},
        {bytes({0xFE, 0xFF}), true},
        {printable_mix(9, 10), true},
        {printable_mix(8, 10), false},
        {bytes("\t\r\n ~"), true},
        {long_461, true},
        {long_460, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine.can_handle(input(c.data)), c.accepted) << ::testing::PrintToString(c.data);
}

TEST(TextEngine, DiagnosisAndRepair) {
    struct Case {
        Bytes data;
        const char* issue;  // null: none
        std::string output;
        float confidence;
        bool partial;
    };
    // Bytes 00 DC form a lone low surrogate, so the input takes the lossy path, which reads the
    // raw bytes as UTF-8: FF and FE each become R, 00 stays, DC becomes R, and 41 00 stay, giving
    // R R NUL R A NUL.
    const Case cases[] = {
        {bytes({0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}), nullptr, "AB", 0.9f, false},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), nullptr, "A", 0.9f, false},
        {bytes({0xFF, 0xFE, 0x41}), nullptr, "", 0.9f, false},
        {bytes({0xFF, 0xFE}), nullptr, "", 0.9f, false},
        {bytes({0xFF, 0xFE, 0x00, 0xDC, 0x41, 0x00}), "text.encoding_unknown",
         R + R + std::string(1, '\0') + R + "A" + std::string(1, '\0'), 0.5f, true},
        {bytes({0xEF, 0xBB, 0xBF, 0x41, 0xFF}), "text.encoding_unknown", "\xEF\xBB\xBF" "A" + R, 0.5f, true},
        {bytes("Perch\xE9 il caff\xE8 costa poco"), "text.encoding_unknown", "Perch" + R + " il caff" + R + " costa poco", 0.5f,
         true},
        {bytes({0xFF, 0xFE, 0xFD, 0xFF}), "text.replacement_chars", R, 0.9f, false},
        // UTF-32LE with its mark decodes as such, not as UTF-16LE full of NULs.
        {bytes({0xFF, 0xFE, 0x00, 0x00, 0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0x00}), nullptr, "A\xF0\x9F\x98\x80", 0.9f,
         false},
        // Not UTF-32LE after all: UTF-16LE that starts with U+0000 (the odd last byte ignored).
        {bytes({0xFF, 0xFE, 0x00, 0x00, 0x41, 0, 0}), nullptr, std::string(1, '\0') + "A", 0.9f, false},
        {bytes({0xFF, 0xFE, 0x00, 0x00, 0x41, 0, 0x42, 0}), nullptr, std::string(1, '\0') + "AB", 0.9f, false},
        // Neither: a lone surrogate in both readings.
        {bytes({0xFF, 0xFE, 0x00, 0x00, 0x00, 0xDC, 0x41, 0}), "text.encoding_unknown",
         R + R + std::string(3, '\0') + R + "A" + std::string(1, '\0'), 0.5f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.data));
        ASSERT_TRUE(engine.can_handle(input(c.data)));
        const Diagnosis d = engine.diagnose(input(c.data));
        EXPECT_EQ(d.format, "Testo");
        if (c.issue) {
            ASSERT_EQ(d.issues.size(), 1u);
            EXPECT_EQ(d.issues[0].code, c.issue);
            EXPECT_FALSE(d.issues[0].offset);
            // Only text.encoding_unknown is Major; replacement_chars is Minor, and its confidence
            // stays 0.9.
            EXPECT_EQ(d.issues[0].severity,
                      std::string_view(c.issue) == "text.encoding_unknown" ? Severity::Major : Severity::Minor);
        } else {
            EXPECT_TRUE(d.issues.empty());
        }
        const auto r = engine.repair(input(c.data));
        ASSERT_TRUE(r);
        EXPECT_EQ(test::text(r->output), c.output);
        EXPECT_EQ(r->confidence, c.confidence);
        // Even clean inputs come back validated but not healthy, because repair always writes a
        // normalized UTF-8 copy.
        EXPECT_TRUE(r->validated);
        EXPECT_FALSE(r->healthy);
        EXPECT_FALSE(r->extension);
        EXPECT_FALSE(r->file_name);
        ASSERT_EQ(r->log.size(), 1u);
        if (c.partial) {
            EXPECT_EQ(r->partial, "testo recuperato con possibili caratteri sostituiti");
            EXPECT_EQ(r->log[0],
                      "Codifica non riconosciuta: testo estratto in UTF-8 (alcuni caratteri potrebbero essere stati "
                      "sostituiti).");
        } else {
            EXPECT_FALSE(r->partial);
            EXPECT_EQ(r->log[0], "File di testo integro; salvata una copia normalizzata in UTF-8.");
        }
    }
}

// The diagnosis needs to know what a text holds, not to hold a copy of it.
TEST(TextEngine, DiagnosisHoldsNoCopyOfTheText) {
    if (test::kSanitized) GTEST_SKIP() << "memory is measured outside the sanitizers";
    // 256 MiB of 'a' is all printable ASCII, so diagnose should report nothing; it is built before
    // the fork, so it is already counted in the child's starting resident size.
    const RepairInput large = input(Bytes(std::size_t{256} << 20, 'a'));
    const long growth = test::peak_growth_kib([&] {
        const Diagnosis diagnosis = engine.diagnose(large);
        // Exiting with 1 makes peak_growth_kib return -1, which fails the ASSERT below.
        if (!diagnosis.issues.empty()) _exit(1);
    });
    ASSERT_GE(growth, 0);
    // 16L << 10 KiB is 16 MiB, far below the 256 MiB a copy would take.
    EXPECT_LT(growth, 16L << 10) << "KiB above the input";
}

TEST(TextEngine, IntactMeansValidUtf8) {
    EXPECT_TRUE(engine.is_intact({}));
    EXPECT_TRUE(engine.is_intact(bytes({0xEF, 0xBB, 0xBF, 0x41})));
    EXPECT_TRUE(engine.is_intact(bytes("ok \xEF\xBF\xBD")));
    EXPECT_FALSE(engine.is_intact(bytes({0xFF, 0xFE, 0x41, 0x00})));
    const Diagnosis d = engine.diagnose(input(bytes("ok \xEF\xBF\xBD")));
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].code, "text.replacement_chars");
}

// Python's CJK test texts, converted by iconv, come back byte for byte.
TEST(TextEngine, RealUtf16TextsRepairToTheOriginalUtf8) {
    const std::filesystem::path dir = "/usr/lib/python3.11/test/cjkencodings";
    ORVANE_REQUIRE_PATH(dir);
    test::TempDir tmp;
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with("-utf8.txt")) continue;
        const Bytes original = test::read_file(entry.path());
        // The marks are written as octal escapes for the shell printf, with the backslashes
        // doubled for C++.
        for (const auto& [encoding, bom] : {std::pair{"UTF-16LE", "\\377\\376"}, std::pair{"UTF-16BE", "\\376\\377"}}) {
            SCOPED_TRACE(name + " " + encoding);
            const auto out = tmp / (name + "." + encoding);
            ASSERT_EQ(test::run("{ printf '" + std::string(bom) + "'; iconv -f UTF-8 -t " + encoding + " '" +
                                entry.path().string() + "'; } > '" + out.string() + "'"),
                      0);
            const RepairInput in = input(test::read_file(out));
            ASSERT_TRUE(engine.can_handle(in));
            EXPECT_TRUE(engine.diagnose(in).issues.empty());
            // Clean UTF-16 has no issues yet is not intact, since intact means valid UTF-8 that
            // needs no copy.
            EXPECT_FALSE(engine.is_intact(as_view(in.data)));
            const auto r = engine.repair(in);
            ASSERT_TRUE(r);
            // The repaired bytes must equal the original UTF-8 file exactly, with no mark left in
            // front.
            EXPECT_EQ(r->output, original);
            EXPECT_EQ(r->confidence, 0.9f);
        }
        ++seen;
    }
    // Requiring more than five files keeps the loop from passing with nothing checked.
    EXPECT_GT(seen, 5);
}

}  // namespace
}  // namespace orvane::core

namespace orvane::core {
namespace {

// A Latin-1 source file from Python's test suite takes the lossy path; iconv tells us what it holds.
TEST(TextEngine, RealLatin1TextTakesTheLossyPath) {
    const std::filesystem::path file = "/usr/lib/python3.11/test/encoded_modules/module_iso_8859_1.py";
    ORVANE_REQUIRE_PATH(file);
    const Bytes data = test::read_file(file);
    const RepairInput in{data, file};
    ASSERT_TRUE(engine.can_handle(in));
    const Diagnosis d = engine.diagnose(in);
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].code, "text.encoding_unknown");
    const auto r = engine.repair(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->confidence, 0.5f);
    EXPECT_EQ(r->partial, "testo recuperato con possibili caratteri sostituiti");
    // Every byte above 7F stands alone in Latin-1 text, so each becomes exactly one U+FFFD.
    std::string expected;
    // ASCII bytes are kept as they are and each byte from 0x80 up becomes R, so E9 turns into EF
    // BF BD.
    for (std::uint8_t c : data) expected += c < 0x80 ? std::string(1, static_cast<char>(c)) : R;
    EXPECT_EQ(test::text(r->output), expected);
}

}  // namespace
}  // namespace orvane::core
