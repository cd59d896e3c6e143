// Valid files that take much work to check: both repair commands must find them intact, whatever
// the one command spends on its diagnosis.

#include <zlib.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "hostile/streams.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

// A flat picture of `width` × `height` through cjpeg with these options; djpeg must decode it.
void jpeg_of_flat(const fsys::path& path, std::uint32_t width, std::uint32_t height, const std::string& options) {
    // The picture goes to cjpeg as a binary PPM on its standard input, and cjpeg's output is
    // redirected into the target path.
    const std::string command = "cjpeg " + options + " > " + shell_quote(path.string());
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fprintf(pipe, "P6\n%u %u\n255\n", width, height);
    std::string row;
    // One row of identical RGB triples is built once and then written `height` times, so the pipe
    // receives exactly width × height × 3 pixel bytes after the header.
    for (std::uint32_t x = 0; x < width; ++x) row += "\x28\x78\xC8";
    for (std::uint32_t y = 0; y < height; ++y) std::fwrite(row.data(), 1, row.size(), pipe);
    // pclose yields cjpeg's exit status. A failed ASSERT here only leaves this helper, which is
    // why callers check HasFatalFailure afterwards.
    ASSERT_EQ(pclose(pipe), 0);
    // A full djpeg decode into /dev/null is the proof that the file is valid before any repair
    // sees it.
    ASSERT_EQ(std::system(("djpeg " + shell_quote(path.string()) + " > /dev/null").c_str()), 0);
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    // The length is written big-endian and counts only the data, not the type or the CRC.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers the four type bytes plus the data, which is why `body` joins them before
    // hashing.
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// An RGB picture of one colour: the first row unfiltered, every other row "up" (all zeros).
Bytes flat_png(std::uint32_t width, std::uint32_t height) {
    // Each scanline is one filter byte plus three bytes per pixel; for width 65535 that is 196606
    // bytes.
    Bytes first(1 + std::size_t{width} * 3), rest(1 + std::size_t{width} * 3, 0);
    first[0] = 0;
    // (i % 3) × 80 + 40 gives 120, 200, 40 for i = 1, 2, 3 and then repeats, so every pixel has
    // the same three values.
    for (std::size_t i = 1; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(40 + i % 3 * 80);
    // Filter type 2 ("up") with all-zero deltas reproduces the row above, so every row decodes to
    // the first one.
    rest[0] = 2;
    z_stream z{};
    deflateInit(&z, 9);
    Bytes idat;
    Bytes buffer(1 << 20);
    for (std::uint32_t y = 0; y < height; ++y) {
        const Bytes& row = y == 0 ? first : rest;
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        // Only the last row finishes the stream; earlier rows let deflate keep buffering.
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            // The inner loop drains deflate into the 1 MiB buffer until it stops filling, or until
            // finishing input remains.
            deflate(&z, flush);
            idat.insert(idat.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    }
    deflateEnd(&z);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(v >> shift));
    // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace all 0.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", idat);
    put_chunk(png, "IEND", {});
    return png;
}

struct Valid {
    std::string name;
    std::function<void(const fsys::path&)> make;
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const Valid& c, std::ostream* os) { *os << c.name; }

class VerifiedWhole : public testing::TestWithParam<Valid> {};

TEST_P(VerifiedWhole, FileAndFolderRepairBothFindItIntact) {
    const Valid& c = GetParam();
    TempDir dir;
    const fsys::path folder = dir / "in";
    fsys::create_directory(folder);
    const fsys::path file = folder / c.name;
    c.make(file);
    // The generators report failures only through ASSERTs inside helpers, so this stops the test
    // when one did.
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    const Json single = value_of(call("repair_file", Json{{"path", file.string()}}));
    EXPECT_EQ(single["ok"], true);
    EXPECT_EQ(single["healthy"], true) << single.dump();
    EXPECT_EQ(single["issues"], Json::array()) << single.dump();
    // An intact file yields no repaired copy, so nothing is saved.
    EXPECT_EQ(single["saved_to"], nullptr);

    const Json all = value_of(call("repair_folder", Json{{"path", folder.string()}}));
    // "confidenza 100%" is the detail a folder repair gives only to a validated outcome without an
    // unverified or partial note, with confidence rounding to 100.
    EXPECT_EQ(all["items"], Json::array({Json{{"name", c.name}, {"status", "RECUPERATO"}, {"detail", "confidenza 100%"}}}))
        << all.dump();
}

// Four pictures of 48 megapixels in one folder: each is answered as a file repair answers it.
TEST(VerifiedWholeFolder, LargeProgressivePicturesAnswerAsTheFileRepair) {
    TempDir dir;
    const fsys::path folder = dir / "foto";
    fsys::create_directory(folder);
    jpeg_of_flat(folder / "a.jpg", 8000, 6000, "-progressive -quality 90");
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // The copies have identical bytes, so the folder repair performs the same heavy check four
    // times.
    for (const char* name : {"b.jpg", "c.jpg", "d.jpg"}) fsys::copy_file(folder / "a.jpg", folder / name);

    const Json single = value_of(call("repair_file", Json{{"path", (folder / "a.jpg").string()}}));
    ASSERT_EQ(single["healthy"], true) << single.dump();
    const Json all = value_of(call("repair_folder", Json{{"path", folder.string()}}));
    Json want = Json::array();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
        want.push_back(Json{{"name", name}, {"status", "RECUPERATO"}, {"detail", "confidenza 100%"}});
    // The expected order a, b, c, d matches the byte-order sort that the folder repair applies to
    // the names.
    EXPECT_EQ(all["items"], want) << all.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedWhole,
    testing::Values(
        Valid{"flat-progressive-8000x6000.jpg",
              [](const fsys::path& p) { jpeg_of_flat(p, 8000, 6000, "-progressive -quality 90"); }},
        Valid{"flat-progressive-10000x7500.jpg",
              [](const fsys::path& p) { jpeg_of_flat(p, 10000, 7500, "-progressive -quality 95"); }},
        // Coefficients of 540 MB, held whole until the last scan.
        Valid{"flat-progressive-444-10000x9000.jpg",
              [](const fsys::path& p) { jpeg_of_flat(p, 10000, 9000, "-progressive -quality 90 -sample 1x1"); }},
        Valid{"one-1g-deflate-entry.zip", [](const fsys::path& p) { write_file(p, core::hostile::zip_of_zeros(1024)); }},
        Valid{"65535-wide.png", [](const fsys::path& p) { write_file(p, flat_png(65535, 1000)); }}),
    [](const testing::TestParamInfo<Valid>& info) {
        // Parameter names may hold only letters, digits and '_', so "65535-wide.png" becomes
        // "65535_wide_png".
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
}  // namespace orvane::app::test
