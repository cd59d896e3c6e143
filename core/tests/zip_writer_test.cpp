/*
 * Tests the ZIP Writer by reading its output back with Reader and by passing it to unzip, 7-Zip
 * and Python's zipfile, and tests the DOS date conversion. A build helper writes a list of named
 * items, all with one timestamp. The tests then check round trips, UTF-8 flagging of names, the
 * switch to ZIP64 beyond 65535 entries, refusal of misuse, and how dos_from_unix packs and clamps
 * UTC seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/zip.h"
#include "test_support.h"

namespace orvane::core::zip {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::text;

struct Item {
    std::string name;
    std::uint16_t method;
    Bytes data;
};

// Each item becomes one entry with the same DOS time, written in list order. Failures of
// start_entry, write or finish are recorded as test failures.
Bytes build(const std::vector<Item>& items, DosDateTime time = dos_from_unix(1700000000)) {
    Writer w;
    for (const Item& item : items) {
        EXPECT_TRUE(w.start_entry(item.name, {item.method, time}));
        EXPECT_TRUE(w.write(item.data));
    }
    auto out = w.finish();
    EXPECT_TRUE(out) << out.error().text;
    return *out;
}

Bytes sample_text() {
    std::string s;
    // 2000 numbered lines of repetitive text, so Deflate shrinks them well.
    for (int i = 0; i < 2000; ++i) s += "riga " + std::to_string(i) + " del documento di prova\n";
    return bytes(s);
}

TEST(ZipWriter, RoundTripsStoredAndDeflateEntriesInOrder) {
    // Covers both methods, a name with a directory part, bytes above 0x7F, and an empty entry
    // under each method.
    const std::vector<Item> items = {
        {"b.txt", kDeflate, sample_text()},
        {"a/immagine.bin", kStored, bytes({0, 1, 2, 255, 254})},
        {"vuoto", kDeflate, {}},
        {"vuoto-stored", kStored, {}},
    };
    const DosDateTime time = dos_from_unix(1700000000);
    const Bytes archive = build(items, time);
    auto reader = Reader::open(archive);
    ASSERT_TRUE(reader) << reader.error().text;
    ASSERT_EQ(reader->count(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const EntryInfo& info = reader->entry(i);
        EXPECT_EQ(info.name, items[i].name);
        EXPECT_EQ(info.method, items[i].method);
        EXPECT_EQ(info.dos_time, time.time);
        EXPECT_EQ(info.dos_date, time.date);
        auto opened = reader->open_entry(i);
        ASSERT_TRUE(opened) << opened.error().text;
        auto data = reader->read(*opened);
        ASSERT_TRUE(data) << data.error().text;
        EXPECT_EQ(*data, items[i].data);
    }
    // The repetitive text must compress to less than a quarter of its size.
    EXPECT_LT(reader->entry(0).compressed_size, reader->entry(0).uncompressed_size / 4);
    EXPECT_EQ(reader->find("a/immagine.bin"), std::optional<std::size_t>(1));
    // find is case-sensitive: a name that differs only in letter case is not found.
    EXPECT_EQ(reader->find("A/immagine.bin"), std::nullopt);
}

// Python's zipfile tests every CRC and lists each entry: name, size, method, flag bits, content.
constexpr const char* kPythonCheck = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename.encode().hex() or "-", i.file_size, i.compress_type, i.flag_bits & 0x800, z.read(i).hex() or "-")
)";

// Hex of a string's bytes, with "-" for the empty string, matching what kPythonCheck prints.
std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out.empty() ? "-" : out;
}

TEST(ZipWriter, OutputPassesUnzipSevenZipAndPython) {
    ORVANE_REQUIRE_PATH("/usr/bin/unzip");
    ORVANE_REQUIRE_PATH("/usr/bin/7zz");
    test::TempDir dir;
    // The mix covers a non-ASCII name, which must carry flag bit 11, a backslash kept as part of
    // the name, a stored entry, and an empty Deflate entry.
    const std::vector<Item> items = {
        {"documento.txt", kDeflate, sample_text()},
        {"dati/grezzi.bin", kStored, bytes("abc")},
        {"caff\u00e8 \u00e8 pronto/\u4e16\u754c.txt", kDeflate, bytes("s\u00ec")},  // flag bit 11
        {"cartella\\file con spazi.txt", kStored, bytes("nome preso com'\u00e8")},
        {"vuoto.txt", kDeflate, {}},
    };
    const Bytes archive = build(items);
    const fs::path path = dir / "out.zip";
    test::write_file(path, archive);
    std::string out;
    EXPECT_EQ(test::run("unzip -t '" + path.string() + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(test::run("7zz t '" + path.string() + "' 2>&1", &out), 0) << out;

    test::write_file(dir / "check.py", bytes(kPythonCheck));
    ASSERT_EQ(test::run("python3 '" + (dir / "check.py").string() + "' '" + path.string() + "' 2>&1", &out), 0)
        << out;
    std::string expected;
    for (const Item& item : items) {
        // A name made only of bytes below 0x80 leaves flag bit 11 clear (0). Any other name sets
        // it, which Python shows as 0x800 = 2048.
        const bool ascii = std::all_of(item.name.begin(), item.name.end(), [](unsigned char c) { return c < 0x80; });
        expected += hex(item.name) + " " + std::to_string(item.data.size()) + " " + std::to_string(item.method) +
                    " " + (ascii ? "0" : "2048") + " " + hex(test::text(item.data)) + "\n";
    }
    EXPECT_EQ(out, expected);
}

TEST(ZipWriter, MoreThan65535EntriesNeedZip64) {
    ORVANE_REQUIRE_PATH("/usr/bin/unzip");
    test::TempDir dir;
    // 70000 exceeds 65535, the largest count the plain end record's 16-bit fields can hold.
    const std::size_t n = 70000;
    Writer w;
    for (std::size_t i = 0; i < n; ++i) {
        // Each entry is started without any data, so it is empty.
        ASSERT_TRUE(w.start_entry("f" + std::to_string(i), {kStored, {}}));
    }
    auto archive = w.finish();
    ASSERT_TRUE(archive) << archive.error().text;
    auto reader = Reader::open(*archive);
    ASSERT_TRUE(reader) << reader.error().text;
    ASSERT_EQ(reader->count(), n);
    EXPECT_EQ(reader->entry(n - 1).name, "f69999");
    EXPECT_TRUE(reader->open_entry(n - 1));
    // Bytes put in front move every offset, the ZIP64 end record's among them.
    Bytes shifted = bytes("stub eseguibile");
    shifted.insert(shifted.end(), archive->begin(), archive->end());
    auto moved = Reader::open(shifted);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(moved->count(), n);
    EXPECT_TRUE(moved->open_entry(n - 1));
    const fs::path path = dir / "many.zip";
    test::write_file(path, *archive);
    std::string out;
    EXPECT_EQ(test::run("python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' '" +
                            path.string() + "'",
                        &out),
              0);
    EXPECT_EQ(out, "70000\n");
    EXPECT_EQ(test::run("unzip -tq '" + path.string() + "' 2>&1", &out), 0) << out;

    // Without ZIP64, the 65536th entry is refused instead of a wrong count being written.
    Writer plain(false);
    for (std::size_t i = 0; i < 65535; ++i) ASSERT_TRUE(plain.start_entry("f" + std::to_string(i), {kStored, {}}));
    auto refused = plain.start_entry("f65535", {kStored, {}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("ZIP64"), std::string::npos) << refused.error().text;
}

// 65535 entries still fit the plain end record, so finish must succeed without ZIP64.
TEST(ZipWriter, ExactlyOneLessThanTheZip64CountStaysPlain) {
    Writer plain(false);
    for (std::size_t i = 0; i < 65535; ++i) ASSERT_TRUE(plain.start_entry("f" + std::to_string(i), {kStored, {}}));
    auto archive = plain.finish();
    ASSERT_TRUE(archive) << archive.error().text;
    auto reader = Reader::open(*archive);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->count(), 65535u);
    // No ZIP64 end record or locator anywhere.
    const Bytes sig = bytes({0x50, 0x4B, 0x06, 0x06});
    // 50 4B 06 06 is the ZIP64 end record's signature; it must not appear anywhere in the output.
    EXPECT_EQ(std::search(archive->begin(), archive->end(), sig.begin(), sig.end()), archive->end());
}

TEST(ZipWriter, MisuseFailsWithAText) {
    Writer w;
    // Writing before any start_entry fails.
    auto no_entry = w.write(bytes("x"));
    ASSERT_FALSE(no_entry);
    EXPECT_FALSE(no_entry.error().text.empty());
    // The Reader can read bzip2 entries, but the Writer refuses bzip2 as a method.
    auto method = w.start_entry("a.bz2", {kBzip2, {}});
    ASSERT_FALSE(method);
    EXPECT_FALSE(method.error().text.empty());
    // 70000 bytes cannot fit the 16-bit name length field.
    auto long_name = w.start_entry(std::string(70000, 'n'), {kStored, {}});
    EXPECT_FALSE(long_name);
    ASSERT_TRUE(w.start_entry("a", {kStored, {}}));
    ASSERT_TRUE(w.finish());
    // After finish, the writer accepts neither new entries nor a second finish.
    EXPECT_FALSE(w.start_entry("b", {kStored, {}}));
    EXPECT_FALSE(w.finish());
}

TEST(DosTime, ConvertsUtcSecondsAndClampsTheYearRange) {
    struct Case {
        std::int64_t seconds;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {315532800, 1980, 1, 1, 0, 0, 0},        // first representable second
        {315532799, 1980, 1, 1, 0, 0, 0},        // 1979-12-31 23:59:59: out of range
        {0, 1980, 1, 1, 0, 0, 0},                // 1970
        {-1, 1980, 1, 1, 0, 0, 0},
        {1700000000, 2023, 11, 14, 22, 13, 20},  // 22:13:20
        {1700000001, 2023, 11, 14, 22, 13, 20},  // odd second rounds down
        {951782399, 2000, 2, 28, 23, 59, 58},
        {951782400, 2000, 2, 29, 0, 0, 0},       // leap day of a century leap year
        {4354819199, 2107, 12, 31, 23, 59, 58},  // last representable second
        {4354819200, 1980, 1, 1, 0, 0, 0},       // 2108-01-01: out of range
        {INT64_MIN, 1980, 1, 1, 0, 0, 0},
        {INT64_MAX, 1980, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const DosDateTime t = dos_from_unix(c.seconds);
        // The date packs year - 1980 into bits 9 and up, the month into bits 5 to 8, and the day
        // into bits 0 to 4. The time packs the hour into bits 11 and up, minutes into bits 5 to
        // 10, and seconds / 2 into bits 0 to 4.
        EXPECT_EQ(t.date >> 9, c.year - 1980) << c.seconds;
        EXPECT_EQ((t.date >> 5) & 15, c.month) << c.seconds;
        EXPECT_EQ(t.date & 31, c.day) << c.seconds;
        EXPECT_EQ(t.time >> 11, c.hour) << c.seconds;
        EXPECT_EQ((t.time >> 5) & 63, c.minute) << c.seconds;
        EXPECT_EQ((t.time & 31) * 2, c.second) << c.seconds;
    }
}

TEST(DosTime, SystemClockIsNow) {
    // system_now must be later than 1700000000 seconds. Its DOS date must also differ from
    // dos_from_unix(0), which is the clamped 1980-01-01.
    const auto now = system_now();
    EXPECT_GT(now, 1700000000);
    EXPECT_NE(dos_from_unix(now).date, dos_from_unix(0).date);
}

}  // namespace
}  // namespace orvane::core::zip
