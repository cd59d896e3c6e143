/*
 * Checks how ThumbsEngine and carve_jpegs pull JPEG images out of bytes that carry a compound-file
 * signature, and how the engine accepts, diagnoses and repairs such input into a ZIP of the carved
 * images. Inputs are mostly built by cache_of: the signature, the UTF-16LE stream name "Catalog",
 * then raw bodies. The shared engine has a clock that returns a fixed time, so every archive it
 * writes has the same entry times. Outside programs (python3's zipfile, unzip, gsf) either read
 * the output back or build real compound files. Work-budget tests check that carving stays far
 * below quadratic cost on inputs built to force it.
 */
#include "engines/thumbs.h"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "budget.h"
#include "dispatch.h"
#include "formats/jpeg_decode.h"
#include "hostile/images.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using namespace test;

// Image test data installed on the system; tests that read it first guard it with
// ORVANE_REQUIRE_PATH.
const std::filesystem::path kGoImages = "/usr/share/go-1.19/src/image/testdata";
// Spreadsheets under the test data directory, all expected to be compound files.
const std::filesystem::path kReadxl = test::testdata_dir() / "r-cran-readxl/usr/lib/R/site-library/readxl/extdata";
// Office-style documents that are compound files holding no thumbnails.
const std::filesystem::path kClamavFiles = "/usr/share/clamav-testfiles";

// 2021-03-04 05:06:08 UTC
constexpr std::int64_t kFixedTime = 1614834368;
// Every test shares this engine, and its clock never changes, so the times written into the
// archive's entries are fixed and python_listing can compare them as exact text.
const ThumbsEngine engine([] { return kFixedTime; });

// Wraps data as an engine input named Thumbs.db; the bytes are moved in, not copied.
RepairInput input(Bytes data) { return {std::move(data), std::filesystem::path("/in/Thumbs.db")}; }

// The eight leading bytes that can_handle keys on; Acceptance shows that seven of them are
// refused.
Bytes cfb_signature() { return {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}; }
// "Catalog" as UTF-16LE is 7 characters × 2 = 14 bytes. The length is passed explicitly because
// the literal holds NUL bytes, and a view built from a plain char pointer would stop at the first
// one.
Bytes utf16le_catalog() { return bytes(std::string_view("C\0a\0t\0a\0l\0o\0g\0", 14)); }

// No readable directory, but the stream name in the bytes: accepted as a cache.
Bytes cache_of(std::initializer_list<Bytes> body) {
    // Signature first, then the catalog name, then each body in order with nothing between them,
    // so cache_of({}) is exactly 8 + 14 = 22 bytes.
    Bytes out = cat({cfb_signature(), utf16le_catalog()});
    // Bodies are appended as given; any separator must be one of the bodies.
    for (const Bytes& b : body) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// First n bytes of b. There is no bounds check, so n must not exceed b.size().
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Each case lists exactly the images carve_jpegs must return, and in which order; anything extra
// or missing fails the comparison.
TEST(ThumbsEngine, CarveTable) {
    // a is the default encoding and b a smaller grey one, so the two can be told apart in the
    // results.
    const Bytes a = encode_jpeg();
    const Bytes b = encode_jpeg({.width = 16, .height = 16, .grey = true});
    // A picture carrying a preview in an APP1 segment: the preview's end marker comes first.
    const std::size_t a_body = 2;
    // APP1 marker, then a two-byte big-endian length that counts its own two bytes plus b. For
    // example, a b of 300 bytes gives 302, written as 0x01 0x2E; the casts keep only the byte
    // wanted. This only holds while b.size() + 2 fits in 16 bits.
    Bytes app1 = {0xFF, 0xE1, static_cast<std::uint8_t>((b.size() + 2) >> 8), static_cast<std::uint8_t>(b.size() + 2)};
    // The segment goes right after a's first two bytes, so b's end marker appears before a's own
    // end marker.
    const Bytes with_preview = cat({head(a, a_body), app1, b, Bytes(a.begin() + a_body, a.end())});
    // The nested form is still a valid picture for the decoder, yet the table below expects only b
    // from it.
    ASSERT_TRUE(jpeg::decode(as_view(with_preview)));
    // Fill bytes before a marker are allowed; the decoder skips them.
    const Bytes filled = cat({head(a, 2), bytes({0xFF, 0xFF}), Bytes(a.begin() + 2, a.end())});
    ASSERT_TRUE(jpeg::decode(as_view(filled)));

    // One row: a name for the failure trace, the input, and the images expected in order.
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Bytes> images;
    };
    // Reading the rows: a start marker too close to the end, or one whose span does not decode,
    // yields nothing. A half image closed by an end marker is dropped while the sound image after
    // it is kept. In "new start inside a rejected span", the starts inside a rejected span are
    // still tried, so a, which lies inside that span, is found.
    const Case cases[] = {
        {"back to back", cat({bytes("xx"), a, b, bytes("yy")}), {a, b}},
        {"image inside another", cat({with_preview, bytes("zz")}), {b}},
        {"start within 5 bytes of the end", cat({a, bytes({0xFF, 0xD8, 0xFF, 0xD9})}), {a}},
        {"start five bytes before a bare end", cat({b, bytes({0xFF, 0xD8, 0xFF, 0x00, 0xFF, 0xD9})}), {b}},
        {"no end marker", head(a, a.size() - 2), {}},
        {"new start inside a rejected span", cat({bytes({0xFF, 0xD8, 0xFF, 0x01, 0x02}), a}), {a}},
        {"damaged image, then a sound one", cat({head(a, a.size() / 2), bytes({0xFF, 0xD9}), b}), {b}},
        {"fill bytes after the start", cat({bytes("x"), filled}), {filled}},
        {"stray byte after fill bytes", cat({bytes({0xFF, 0xD8, 0xFF, 0xFF, 0x00}), a}), {a}},
        {"nothing", bytes("no pictures at all"), {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        // Labels any failure below with the row's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(carve_jpegs(as_view(c.data)), c.images);
    }
}

// can_handle looks only at the leading bytes, whatever follows them.
TEST(ThumbsEngine, Acceptance) {
    // goes_to_thumbs recognises this engine by this same text.
    EXPECT_EQ(engine.display_name(), "Thumbs.db (miniature)");
    EXPECT_TRUE(engine.can_handle(input(cache_of({}))));
    // Any input that begins with the signature, whatever follows it.
    EXPECT_TRUE(engine.can_handle(input(cfb_signature())));
    EXPECT_TRUE(engine.can_handle(input(cat({cfb_signature(), bytes("no catalog")}))));
    // Seven bytes of the signature are not enough; all eight are needed.
    EXPECT_FALSE(engine.can_handle(input(head(cfb_signature(), 7))));
    // The signature and the catalog name placed later in the input are not accepted, so acceptance
    // is by prefix, not by searching.
    EXPECT_FALSE(engine.can_handle(input(cat({bytes("x"), utf16le_catalog(), cfb_signature()}))));
}

TEST(ThumbsEngine, DiagnosisAndEmptyRepair) {
    const Bytes a = encode_jpeg();
    // Bodies a, a, "--", a: two images back to back, a gap, then one more. That makes three carved
    // images, the count the message below names.
    const Diagnosis found = engine.diagnose(input(cache_of({a, a, bytes("--"), a})));
    EXPECT_EQ(found.format, "Thumbs.db / OLE");
    // Finding images gives exactly one issue, at Minor severity.
    ASSERT_EQ(found.issues.size(), 1u);
    EXPECT_EQ(found.issues[0].code, "thumbs.images_found");
    EXPECT_EQ(found.issues[0].message, "Trovate 3 miniature JPEG estraibili (immagini a bassa risoluzione).");
    EXPECT_EQ(found.issues[0].severity, Severity::Minor);
    // The issue carries no offset: it is not tied to a position in the input.
    EXPECT_FALSE(found.issues[0].offset);

    // A cache whose only body has no start marker.
    const RepairInput none = input(cache_of({bytes("nothing here")}));
    const Diagnosis d = engine.diagnose(none);
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].code, "thumbs.no_images");
    EXPECT_EQ(d.issues[0].message, "Nessuna miniatura JPEG recuperabile trovata nel contenitore.");
    // No images is Major, while images found is Minor.
    EXPECT_EQ(d.issues[0].severity, Severity::Major);
    // Repair still succeeds with nothing to extract: empty output, one log line and confidence 0.
    const RepairResult r = engine.repair(none);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->output.empty());
    EXPECT_EQ(r->log, std::vector<std::string>{"Nessuna miniatura JPEG estraibile dal contenitore."});
    EXPECT_EQ(r->confidence, 0.0f);
    // validated is false and partial and extension are unset when nothing was carved.
    EXPECT_FALSE(r->validated || r->partial || r->extension);
}

// Python's zipfile lists what was written: name, method, time, size; extracted bytes are compared here.
std::string python_listing(const std::filesystem::path& archive, const std::filesystem::path& out_dir) {
    // Collects the script's standard output.
    std::string out;
    // testzip returns None only when every member's CRC-32 matches. Each printed line is name,
    // compression type (0 for stored) and the entry's time; the members are then extracted into
    // out_dir.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, i.compress_type, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time)\n"
        "z.extractall(sys.argv[2])\n";
    // The script lives in a scratch directory that TempDir holds for this call only.
    TempDir scratch;
    write_file(scratch / "list.py", bytes(script));
    // A failed assert in the script ends python3 with a nonzero status, which fails this
    // expectation.
    EXPECT_EQ(run("python3 " + (scratch / "list.py").string() + " " + archive.string() + " " + out_dir.string(), &out), 0);
    // The listing text, compared whole by the callers.
    return out;
}

TEST(ThumbsEngine, ArchiveCheckedByIndependentReaders) {
    // Three different encodings, one progressive, so each extracted file can be matched to its
    // source.
    const std::vector<Bytes> images = {encode_jpeg(), encode_jpeg({.width = 8, .height = 8, .grey = true}),
                                       encode_jpeg({.progressive = true})};
    // The "gap" body sits between the first and second image and must not end up in any entry.
    const RepairResult r = engine.repair(input(cache_of({images[0], bytes("gap"), images[1], images[2]})));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->log, std::vector<std::string>{"Estratte 3 miniature JPEG in un archivio ZIP."});
    EXPECT_EQ(r->partial, "3 miniature recuperate (anteprime a bassa risoluzione, non le foto originali)");
    EXPECT_EQ(r->extension, "zip");
    // Carved images give 0.8, against 0.0 when nothing is found.
    EXPECT_EQ(r->confidence, 0.8f);
    EXPECT_TRUE(r->validated);
    // Neither a file name nor healthy is set: the output is a new archive, not the input returned
    // as it was.
    EXPECT_FALSE(r->file_name || r->healthy);
    // The engine's own intact check accepts what its repair wrote.
    EXPECT_TRUE(engine.is_intact(as_view(r->output)));

    TempDir dir;
    write_file(dir / "out.zip", r->output);
    // unzip -tq tests every member; its exit status must be 0.
    EXPECT_EQ(run("unzip -tq " + (dir / "out.zip").string() + " >/dev/null"), 0);
    // Entries are named by carve order from 01 with two digits, stored (method 0), and all carry
    // the fixed clock's time.
    EXPECT_EQ(python_listing(dir / "out.zip", dir / "x"),
              "miniatura_01.jpg 0 2021-03-04 05:06:08\n"
              "miniatura_02.jpg 0 2021-03-04 05:06:08\n"
              "miniatura_03.jpg 0 2021-03-04 05:06:08\n");
    // Each extracted file must equal its source image byte for byte; << k says which one differs.
    for (std::size_t k = 0; k < images.size(); ++k)
        EXPECT_EQ(read_file(dir / "x" / ("miniatura_0" + std::to_string(k + 1) + ".jpg")), images[k]) << k;
}

TEST(ThumbsEngine, TimesOutsideTheDosRangeBecome1980) {
    // One small image is enough; only the entry time matters here.
    const Bytes image = encode_jpeg({.width = 8, .height = 8, .grey = true});
    for (std::int64_t t : {std::int64_t{315532799} /* 1979-12-31 23:59:59 */, std::int64_t{4354819200} /* 2108-01-01 */}) {
        // An engine whose clock returns t, so the time written depends on t alone.
        const ThumbsEngine stamped([t] { return t; });
        const RepairResult r = stamped.repair(input(cache_of({image})));
        ASSERT_TRUE(r.has_value());
        TempDir dir;
        write_file(dir / "out.zip", r->output);
        // Both times, before and after the range, come out as the lowest time the DOS fields can
        // hold.
        EXPECT_EQ(python_listing(dir / "out.zip", dir / "x"), "miniatura_01.jpg 0 1980-01-01 00:00:00\n") << t;
    }
}

TEST(ThumbsEngine, HundredthEntryName) {
    // The smallest encoding the fixture offers, since a hundred copies are built.
    const Bytes image = encode_jpeg({.width = 8, .height = 8, .grey = true, .tiny = true});
    std::vector<Bytes> body(100, image);
    Bytes data = cache_of({});
    // Same bytes that cache_of would build from the hundred bodies.
    for (const Bytes& b : body) data.insert(data.end(), b.begin(), b.end());
    const RepairResult r = engine.repair(input(data));
    ASSERT_TRUE(r.has_value());
    // The output is read with the project's own reader, not with an outside program.
    const auto reader = zip::Reader::open(as_view(r->output));
    ASSERT_TRUE(reader.has_value());
    ASSERT_EQ(reader->count(), 100u);
    // Index 8 is the ninth entry, so "09": numbers below 10 are padded to two digits.
    EXPECT_EQ(reader->entry(8).name, "miniatura_09.jpg");
    EXPECT_EQ(reader->entry(98).name, "miniatura_99.jpg");
    // At 100 the name grows to three digits rather than wrapping.
    EXPECT_EQ(reader->entry(99).name, "miniatura_100.jpg");
}

TEST(ThumbsEngine, MoreThan65535ThumbnailsFailWithAClearText) {
    const Bytes image = encode_jpeg({.width = 8, .height = 8, .grey = true, .tiny = true});
    Bytes data = cache_of({});
    // Reserving once avoids repeated growth over 65536 copies.
    data.reserve(data.size() + image.size() * 65536);
    // 65536 images, one more than the count in the error message.
    for (int k = 0; k < 65536; ++k) data.insert(data.end(), image.begin(), image.end());
    const RepairResult r = engine.repair(input(std::move(data)));
    // Repair refuses rather than write an archive with too many entries, and its message names the
    // 65535 limit.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("65535"), std::string::npos) << r.error().message;
}

TEST(ThumbsEngine, IntactTest) {
    // Empty input is never intact.
    EXPECT_FALSE(engine.is_intact({}));
    // A cache is not the kind of output this engine calls intact.
    EXPECT_FALSE(engine.is_intact(as_view(cache_of({encode_jpeg()}))));
    // An empty archive: nothing but the end record.
    const Bytes empty_zip = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // An archive with no entries is not intact either.
    EXPECT_FALSE(engine.is_intact(as_view(empty_zip)));
}

// Many starts and no end marker: one pass over the bytes, not one per start.
TEST(ThumbsEngine, TenMegabytesOfFalseStarts) {
    // Without an end marker nothing is tried; with one at the end every start is a candidate.
    for (const bool with_end : {false, true}) {
        // 10 × 1024 × 1024 / 4 = 2,621,440 copies of a four-byte start that is never completed.
        Bytes data = cache_of({});
        for (int k = 0; k < 10 * 1024 * 1024 / 4; ++k) data.insert(data.end(), {0xFF, 0xD8, 0xFF, 0x00});
        // One end marker at the very end, which every earlier start could reach.
        if (with_end) data.insert(data.end(), {0xFF, 0xD9});
        const RepairInput in = input(std::move(data));
        // Neither form yields an image: the spans ending at the final marker do not decode.
        EXPECT_TRUE(carve_jpegs(as_view(in.data)).empty()) << with_end;
        // The diagnosis agrees: the first issue says no images.
        EXPECT_EQ(engine.diagnose(in).issues.at(0).code, "thumbs.no_images") << with_end;
    }
}

// True only when the default engine list picks the thumbnail engine; a null choice gives false.
bool goes_to_thumbs(const RepairInput& in) {
    const EngineList engines = default_engines();
    const RepairEngine* chosen = choose_engine(engines, in);
    return chosen && chosen->display_name() == "Thumbs.db (miniature)";
}

// Files that make every start read the same bytes again: once the carve has read a few times the
// input, only starts beyond everything read so far are tried. The thumbnails around the trap are
// still carved, the repair says that not everything was tried, and the work stays far from the
// square of the size.
TEST(ThumbsEngine, StartsThatReadTheSameBytesAgain) {
    // The thumbnail that must survive on both sides of the trap.
    const Bytes thumb = encode_jpeg({.width = 16, .height = 16, .grey = true});
    // A 600×600 image from hostile::noise_jpeg, made large so that rereading it is costly.
    Bytes damaged = hostile::noise_jpeg(600, 600, 100);
    // Erases the 1000 bytes just before the last two, keeping the final two bytes of the image.
    damaged.erase(damaged.end() - 2 - 1000, damaged.end() - 2);  // its scan data ends early
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Bytes> images;
        std::uint64_t quadratic;  // what reading every start's span whole would take
    };
    // The quadratic bound is 300 starts times the damaged image's size, or 20,000 × 20,000 × 3 for
    // the comment chain.
    const Case cases[] = {
        {"starts leading into one damaged image",
         cat({hostile::compound_file_head(), thumb, hostile::starts_leading_into(damaged, 300), thumb}),
         {thumb, thumb},
         std::uint64_t{300} * damaged.size()},
        {"chain of comments", cat({hostile::compound_file_head(), hostile::comment_chain(20'000), thumb}), {thumb},
         std::uint64_t{20'000} * 20'000 * 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A budget sized by the input, measured before and after carving.
        Budget budget(c.data.size());
        const std::uint64_t before = budget.work_left();
        {
            // Carving inside this block is charged to budget; the scope ends at the closing brace.
            BudgetScope scope(budget);
            EXPECT_EQ(carve_jpegs(as_view(c.data)), c.images);
        }
        // Work spent must stay below a quarter of the quadratic estimate.
        EXPECT_LT(before - budget.work_left(), c.quadratic / 4);
        // This repair runs outside the scope above, yet its log still ends with the work-limit
        // line.
        const RepairResult r = engine.repair(input(c.data));
        ASSERT_TRUE(r.has_value());
        // The first line counts the thumbnails carved; the second, kBudgetLogLine, says not every
        // start was tried.
        EXPECT_EQ(r->log, (std::vector<std::string>{fmt::format("Estratte {} miniature JPEG in un archivio ZIP.", c.images.size()),
                                                    std::string(kBudgetLogLine)}));
        // Confidence stays 0.8 even though the limit was reached.
        EXPECT_EQ(r->confidence, 0.8f);
    }
}

TEST(ThumbsEngine, CompoundFileBuiltByGsf) {
    // Needs the image test data and the gsf tool, else the test is guarded out.
    ORVANE_REQUIRE_PATH(kGoImages);
    ORVANE_REQUIRE_PATH("/usr/bin/gsf");
    TempDir dir;
    // The Catalog stream's content does not matter; only its name is used.
    write_file(dir / "Catalog", bytes("catalog of thumbnails"));
    const Bytes big = read_file(kGoImages / "video-001.jpeg");
    const Bytes small = read_file(kGoImages / "video-001.q50.420.jpeg");
    const Bytes grey = read_file(kGoImages / "video-005.gray.q50.jpeg");
    write_file(dir / "1", big);
    // The progressive image cut to 9000 bytes has no end marker, so it is missing from every
    // expected result.
    write_file(dir / "2", head(read_file(kGoImages / "video-001.progressive.jpeg"), 9000));  // cut short
    write_file(dir / "3", small);
    write_file(dir / "4", grey);
    const std::string d = dir.path().string();
    // Thumbs.db holds Catalog and all four streams; Pictures.db, built next, has no catalog and
    // only streams 1 and 3.
    ASSERT_EQ(run("cd " + d + " && gsf createole Thumbs.db Catalog 1 2 3 4 >/dev/null 2>&1"), 0);
    ASSERT_EQ(run("cd " + d + " && gsf createole Pictures.db 1 3 >/dev/null 2>&1"), 0);

    // The cache that gsf wrote, used as is and as the source of the damaged copy.
    const RepairInput cache = input(read_file(dir / "Thumbs.db"));
    // One damaged byte in the directory's "Catalog" name, and a cache without any catalog.
    RepairInput damaged = cache;
    // The UTF-16LE name followed by a two-byte zero terminator.
    const std::size_t name = find_bytes(damaged.data, {'C', 0, 'a', 0, 't', 0, 'a', 0, 'l', 0, 'o', 0, 'g', 0, 0, 0});
    ASSERT_NE(name, kNotFound);
    // A match on a 128-byte boundary is the start of a directory entry.
    ASSERT_EQ(name % 128, 0u);  // the directory entry, not stream data
    // XOR 0x20 turns the second character 'a' (0x61) into 'A' (0x41), so the name no longer
    // matches exactly.
    damaged.data[name + 2] ^= 0x20;
    const RepairInput pictures = input(read_file(dir / "Pictures.db"));
    // The images that carving must find, in stream order.
    const std::vector<Bytes> all = {big, small, grey};
    // Three inputs: the intact cache, the one with the damaged name, and the cache without a
    // catalog. Each must be accepted, sent to this engine, and carved to its own list.
    for (const auto& [in, images] : {std::pair{&cache, all}, {&damaged, all}, {&pictures, std::vector<Bytes>{big, small}}}) {
        SCOPED_TRACE(images.size());
        EXPECT_TRUE(engine.can_handle(*in));
        EXPECT_TRUE(goes_to_thumbs(*in));
        EXPECT_EQ(carve_jpegs(as_view(in->data)), images);
        // The repair as dispatch runs it; a cache is never reported healthy.
        const RepairResult r = run_repair(default_engines(), *in);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->healthy);
        // One log line only: no work limit is reached here.
        EXPECT_EQ(r->log, std::vector<std::string>{fmt::format("Estratte {} miniature JPEG in un archivio ZIP.", images.size())});
    }
}

// Every compound file is taken, other programs' documents included: real ones from Debian
// packages, whose pictures (none here) would be carved like thumbnails, and ones that carry the
// streams of other kinds of document, also when their directory's chain is broken.
TEST(ThumbsEngine, LegacyOfficeDocumentsAndOtherCompoundFilesAreTaken) {
    ORVANE_REQUIRE_PATH(kReadxl);
    ORVANE_REQUIRE_PATH(kClamavFiles);
    // Every .xls file in the test data directory.
    std::vector<std::filesystem::path> spreadsheets;
    for (const auto& e : std::filesystem::directory_iterator(kReadxl))
        if (e.path().extension() == ".xls") spreadsheets.push_back(e.path());
    ASSERT_FALSE(spreadsheets.empty());
    for (const auto& path : spreadsheets) {
        const RepairInput in = input(read_file(path));
        // Each spreadsheet starts with the eight signature bytes, so can_handle takes it.
        ASSERT_EQ(Bytes(in.data.begin(), in.data.begin() + 8), cfb_signature()) << path;
        EXPECT_TRUE(engine.can_handle(in)) << path;
    }
    // Most of those spreadsheets carry a zipped theme that the Office engine, earlier in the list,
    // takes for a document of its own; this one has none.
    for (const auto& path : {kClamavFiles / "clam.ole.doc", kClamavFiles / "clam.ppt", kReadxl / "datasets.xls"}) {
        SCOPED_TRACE(path);
        const RepairInput in = input(read_file(path));
        EXPECT_TRUE(goes_to_thumbs(in));
        // The first issue says no images, and repair returns empty output.
        EXPECT_EQ(engine.diagnose(in).issues.at(0).code, "thumbs.no_images");
        const RepairResult r = run_repair(default_engines(), in);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->output.empty());
        EXPECT_EQ(r->log, std::vector<std::string>{"Nessuna miniatura JPEG estraibile dal contenitore."});
    }

    ORVANE_REQUIRE_PATH(kGoImages);
    ORVANE_REQUIRE_PATH("/usr/bin/gsf");
    TempDir dir;
    // One real picture, put into every compound file built below.
    const Bytes picture = read_file(kGoImages / "video-001.q50.420.jpeg");
    write_file(dir / "1", picture);
    const std::string installer_table = "\xe4\xa1\x80\xe3\xa0\x81";  // U+4840 U+3801, UTF-8
    // Each name is a stream that marks another kind of document; it is written alongside the
    // picture stream.
    for (const std::string stream : {"WordDocument", "Workbook", "Book", "PowerPoint Document", "VisioDocument",
                                     "__properties_version1.0", installer_table.c_str()}) {
        SCOPED_TRACE(stream);
        // Short placeholder content for the stream.
        write_file(dir / stream, bytes("text"));
        // The name is single-quoted for the shell because some of these names contain spaces.
        ASSERT_EQ(run("cd " + dir.path().string() + " && gsf createole Document.bin '" + stream + "' 1 >/dev/null 2>&1"), 0);
        // Removed so the directory holds only the picture before the next name is written.
        std::filesystem::remove(dir / stream);
        // A mutable copy, since the broken pass changes it.
        RepairInput doc = input(read_file(dir / "Document.bin"));
        // The header's first directory sector pointing past the end, too.
        for (const bool broken : {false, true}) {
            // The false pass runs first, on the bytes as gsf wrote them; the change then stays for
            // the true pass.
            if (broken)
                for (std::size_t k = 0x30; k < 0x34; ++k) doc.data[k] = 0x7F;
            EXPECT_TRUE(engine.can_handle(doc)) << broken;
            EXPECT_TRUE(goes_to_thumbs(doc)) << broken;
            // The picture is carved either way: carving does not rely on the directory.
            EXPECT_EQ(carve_jpegs(as_view(doc.data)), std::vector<Bytes>{picture}) << broken;
        }
    }
}

}  // namespace
}  // namespace orvane::core
