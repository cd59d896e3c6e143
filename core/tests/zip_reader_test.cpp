/*
 * Tests the ZIP Reader against archives made by outside tools and against copies damaged on
 * purpose. The widest check lists every archive of the Go test set twice, once through Python's
 * zipfile and once through Reader, and compares the two listings line by line. Byte helpers find
 * an entry's central record and local header by starting from the end record, and they patch
 * fields in both. Each damage case can then change one thing and assert the stage where the
 * failure appears, together with a fragment of its display text. Further tests cover other
 * compression methods, the read limit, the LZMA memory limit, verify against read, and entries
 * that share data.
 */
#include <libdeflate.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "formats/zip.h"
#include "test_support.h"

namespace orvane::core::zip {
namespace {

namespace fs = std::filesystem;
using test::bytes;

// Holds the zip test archives that ship with the Go standard library's source; every test that
// uses it passes it to ORVANE_REQUIRE_PATH first.
const fs::path kGoTestdata = "/usr/share/go-1.19/src/archive/zip/testdata";

// Writes each byte as two lowercase hex digits, high nibble first, so a byte 0x4e becomes "4e".
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    // Empty input gives "-", the same as the oracle's `or "-"`, so neither listing ever has an
    // empty field.
    return out.empty() ? "-" : out;
}

// Python's zipfile lists each archive: its entries' names, sizes and contents, or where it fails.
constexpr const char* kOracle = R"(
import sys, zipfile
for p in sys.argv[1:]:
    try:
        z = zipfile.ZipFile(p)
    except Exception:
        print("archive error")
        continue
    print("archive ok", len(z.infolist()))
    for i in z.infolist():
        try:
            r = z.read(i).hex() or "-"
        except Exception:
            r = "error"
        print(i.filename.encode().hex() or "-", i.file_size, r)
)";

// The script is written into the temporary directory and run once over all the paths, each wrapped
// in single quotes. A non-zero exit is recorded as a test failure, but whatever output was
// produced is still returned.
std::string python_listing(const std::vector<fs::path>& paths, const test::TempDir& dir) {
    const fs::path script = dir / "oracle.py";
    test::write_file(script, bytes(kOracle));
    std::string command = "python3 " + script.string();
    for (const auto& p : paths) command += " '" + p.string() + "'";
    std::string out;
    EXPECT_EQ(test::run(command, &out), 0);
    return out;
}

// The same listing from our reader; failures also carry a display text.
std::string our_listing(const std::vector<fs::path>& paths) {
    // Prints the same line shapes as kOracle so the two outputs can be compared as text: a name in
    // hex, the uncompressed size, then the content in hex or the word error.
    std::ostringstream out;
    for (const auto& p : paths) {
        const Bytes data = test::read_file(p);
        auto reader = Reader::open(data);
        if (!reader) {
            EXPECT_FALSE(reader.error().text.empty());
            out << "archive error\n";
            continue;
        }
        out << "archive ok " << reader->count() << "\n";
        for (std::size_t i = 0; i < reader->count(); ++i) {
            const EntryInfo& info = reader->entry(i);
            out << hex(reinterpret_cast<const std::uint8_t*>(info.name.data()), info.name.size()) << " "
                << info.uncompressed_size << " ";
            auto opened = reader->open_entry(i);
            // A failure in open_entry or in read both end up as one error value, just as the
            // oracle's single z.read covers both.
            auto content = opened ? reader->read(*opened) : std::unexpected(opened.error());
            if (content) {
                out << hex(content->data(), content->size()) << "\n";
            } else {
                EXPECT_FALSE(content.error().text.empty());
                out << "error\n";
            }
        }
    }
    return out.str();
}

// The paths are sorted so the Python run and the Reader run see the archives in the same order.
// Both listings are built from that same vector.
TEST(ZipReader, GoTestArchivesListAsPythonListsThem) {
    ORVANE_REQUIRE_PATH(kGoTestdata);
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(kGoTestdata)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    // One archive ships base64-encoded.
    const fs::path decoded = dir / "go-no-datadesc-sig.zip";
    // The decoded copy goes into the temporary directory and is added after the sorted files, so
    // its listing comes last. The .base64 file itself stays in the list and is read as a plain
    // archive.
    ASSERT_EQ(test::run("base64 -d '" + (kGoTestdata / "go-no-datadesc-sig.zip.base64").string() +
                        "' > '" + decoded.string() + "'"),
              0);
    paths.push_back(decoded);
    // A lower bound on the count, so a missing or nearly empty directory cannot pass by comparing
    // almost nothing.
    ASSERT_GE(paths.size(), 30u);

    const std::string expected = python_listing(paths, dir);
    const std::string actual = our_listing(paths);
    // Compare archive by archive so a difference names its file.
    std::istringstream e(expected), a(actual);
    std::string le, la;
    std::size_t archive = 0;
    while (std::getline(e, le)) {
        // Each "archive" line starts the next archive's block, so paths[archive - 1] names the
        // file that the current line belongs to.
        if (le.starts_with("archive")) ++archive;
        ASSERT_TRUE(std::getline(a, la));
        EXPECT_EQ(la, le) << paths[archive - 1];
    }
    // The actual listing must not have extra lines beyond the expected one.
    EXPECT_FALSE(std::getline(a, la));
    // The set holds damaged archives and damaged entries, not only sound ones.
    EXPECT_NE(expected.find("archive error"), std::string::npos);
}

TEST(ZipReader, GoTestArchivesHoldWhatTheirNamesSay) {
    ORVANE_REQUIRE_PATH(kGoTestdata);
    struct Case {
        const char* file;
        const char* name;
    };
    // Names decoded as UTF-8 only under flag bit 11; an unflagged UTF-8 name is CP437.
    const Case cases[] = {
        {"utf8-infozip.zip", "\u4e16\u754c"},
        {"utf8-winrar.zip", "\u4e16\u754c"},
        {"utf8-osx.zip", "\u03a3\u2555\u00fb\u03c4\u00f2\u00ee"},
        {"zip64.zip", "README"},
        {"zip64-2.zip", "README"},
    };
    // Each of these archives holds exactly one entry. find with the decoded name must return index
    // 0, which shows that lookup uses the same decoding as entry().name.
    for (const Case& c : cases) {
        const Bytes data = test::read_file(kGoTestdata / c.file);
        auto reader = Reader::open(data);
        ASSERT_TRUE(reader) << c.file;
        ASSERT_EQ(reader->count(), 1u) << c.file;
        EXPECT_EQ(reader->entry(0).name, c.name) << c.file;
        EXPECT_EQ(reader->find(c.name), std::optional<std::size_t>(0)) << c.file;
    }
    // Beyond the name, the ZIP64 archive's single entry must also decompress to its known text.
    const Bytes data = test::read_file(kGoTestdata / "zip64.zip");
    auto reader = Reader::open(data);
    auto content = reader->read(*reader->open_entry(0));
    ASSERT_TRUE(content) << content.error().text;
    EXPECT_EQ(test::text(*content), "This small file is in ZIP64 format.\n");
}

// Field positions in the local header and in the central directory record.
struct Field {
    // Byte offsets from the start of the local header and of the central directory record, plus
    // the field's width in bytes.
    std::size_t local, central, width;
};
// For example, the CRC sits 14 bytes into the local header and 16 bytes into the central record,
// and is 4 bytes wide; all values are little-endian.
constexpr Field kFlags{6, 8, 2}, kMethod{8, 10, 2}, kCrc{14, 16, 4}, kCompressed{18, 20, 4},
    kUncompressed{22, 24, 4};

// Assumes the archive has no comment, so the 22-byte end record is the last thing in the buffer.
// Bytes 16 to 19 of that record give the directory's offset. The walk then skips whole records: 46
// fixed bytes plus the name, extra field and comment lengths found at offsets 28, 30 and 32.
std::size_t central_record(const Bytes& a, std::size_t index) {
    const std::size_t end = a.size() - 22;
    std::size_t at = a[end + 16] | (a[end + 17] << 8) | (a[end + 18] << 16) | (std::size_t{a[end + 19]} << 24);
    for (std::size_t i = 0; i < index; ++i) {
        at += 46 + (a[at + 28] | (a[at + 29] << 8)) + (a[at + 30] | (a[at + 31] << 8)) +
              (a[at + 32] | (a[at + 33] << 8));
    }
    return at;
}

// Bytes 42 to 45 of the central record give the offset of the entry's local header.
std::size_t local_header(const Bytes& a, std::size_t index) {
    const std::size_t c = central_record(a, index);
    return a[c + 42] | (a[c + 43] << 8) | (a[c + 44] << 16) | (std::size_t{a[c + 45]} << 24);
}

// Writes the low `width` bytes of value, least significant byte first, so set(a, p, 2, 0x1234)
// stores 0x34 then 0x12.
void set(Bytes& a, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) a[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Sets a field of entry `index` in both of its headers.
void patch(Bytes& a, std::size_t index, Field f, std::uint64_t value) {
    set(a, local_header(a, index) + f.local, f.width, value);
    set(a, central_record(a, index) + f.central, f.width, value);
}

// Makes 3000 lines whose numbers are i*7919 % 1000, giving 0, 919, 838 and so on. The text repeats
// enough for Deflate to shrink it, but is not uniform.
std::string long_text() {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "voce " + std::to_string(i * 7919 % 1000) + " del registro\n";
    return s;
}

// An archive made by Info-ZIP's zip: a.txt Deflate-compressed, b.bin stored.
Bytes infozip_archive(const test::TempDir& dir, const std::string& options = "") {
    // The zip tool's -X leaves out extra fields, and -n .bin stores b.bin uncompressed. Any
    // further options, such as a password or another method, are added from `options`.
    test::write_file(dir / "a.txt", bytes(long_text()));
    test::write_file(dir / "b.bin", bytes("dati grezzi non compressi, abbastanza lunghi da contare"));
    const fs::path out = dir / "base.zip";
    // The old base.zip is removed first, because zip adds to an existing archive rather than
    // replacing it.
    fs::remove(out);
    EXPECT_EQ(test::run("cd '" + dir.path().string() + "' && zip -q -X -n .bin " + options +
                        " base.zip a.txt b.bin"),
              0);
    return test::read_file(out);
}

// The order in which Reader can fail for one entry; None means the entry was read in full.
enum class Stage { Open, OpenEntry, Read, None };

// Where reading entry `index` of the archive stops, with the display text of the failure.
std::pair<Stage, std::string> first_failure(const Bytes& archive, std::size_t index,
                                            std::uint64_t limit = UINT64_MAX) {
    // An index beyond the directory is reported as an OpenEntry failure with its own text, so
    // callers can compare stages without checking count themselves.
    auto reader = Reader::open(archive);
    if (!reader) return {Stage::Open, reader.error().text};
    if (index >= reader->count()) return {Stage::OpenEntry, "no entry"};
    auto opened = reader->open_entry(index);
    if (!opened) return {Stage::OpenEntry, opened.error().text};
    auto data = reader->read(*opened, limit);
    if (!data) return {Stage::Read, data.error().text};
    return {Stage::None, ""};
}

// Both entries of the undamaged archive must read in full, so that each case below fails only
// because of its own damage.
TEST(ZipReader, SingleFaultsFailWhereTheyLie) {
    ORVANE_REQUIRE_PATH("/usr/bin/zip");
    test::TempDir dir;
    const Bytes base = infozip_archive(dir);
    ASSERT_EQ(first_failure(base, 0).first, Stage::None);
    ASSERT_EQ(first_failure(base, 1).first, Stage::None);

    struct Case {
        const char* fault;
        std::function<void(Bytes&)> damage;
        std::size_t index;
        Stage stage;
        const char* text;  // part of the display text
    };
    const Case cases[] = {
        {"local signature overwritten", [](Bytes& a) { set(a, local_header(a, 1), 4, 0x0403BEEF); }, 1,
         Stage::OpenEntry, "firma"},
        {"flipped data byte",
         [](Bytes& a) { a[local_header(a, 1) + 30 + 5 + 10] ^= 0x20; }, 1, Stage::Read, "CRC"},
        {"flipped CRC", [](Bytes& a) { set(a, central_record(a, 0) + 16, 1, a[central_record(a, 0) + 16] ^ 1); },
         0, Stage::Read, "CRC"},
        {"cut Deflate stream",
         [](Bytes& a) { patch(a, 0, kCompressed, (a[central_record(a, 0) + 20] | (a[central_record(a, 0) + 21] << 8)) / 2); },
         0, Stage::Read, "tronc"},
        {"Deflate stream garbled",
         [](Bytes& a) {
             // Overwrites the first 16 bytes of a.txt's Deflate stream, just after its 5-byte
             // name.
             for (int i = 0; i < 16; ++i) a[local_header(a, 0) + 30 + 5 + i] = 0xFF;
         },
         0, Stage::Read, "Deflate"},
        {"encryption bit", [](Bytes& a) { patch(a, 0, kFlags, 1); }, 0, Stage::OpenEntry, "cifrat"},
        {"unknown method", [](Bytes& a) { patch(a, 0, kMethod, 77); }, 0, Stage::OpenEntry, "77"},
        {"size larger than the data", [](Bytes& a) { patch(a, 0, kUncompressed, 0xFFFFFFF0); }, 0,
         Stage::Read, ""},
        {"size smaller than the data", [](Bytes& a) { patch(a, 0, kUncompressed, 100); }, 0, Stage::Read,
         "dimensione"},
        {"stored size mismatch", [](Bytes& a) { patch(a, 1, kUncompressed, 3); }, 1, Stage::Read, ""},
        {"local name past the end", [](Bytes& a) { set(a, local_header(a, 1) + 26, 2, 0xFFFF); }, 1,
         Stage::OpenEntry, "intestazione"},
        {"local name differs", [](Bytes& a) { a[local_header(a, 1) + 30] = 'X'; }, 1, Stage::OpenEntry,
         "nome"},
        {"local header offset past the end", [](Bytes& a) { set(a, central_record(a, 1) + 42, 4, 0x7FFFFFFF); },
         1, Stage::OpenEntry, ""},
        {"central signature overwritten", [](Bytes& a) { a[central_record(a, 1)] = 'Q'; }, 0, Stage::Open,
         "central"},
        {"end record missing", [](Bytes& a) { a.resize(a.size() - 22); }, 0, Stage::Open, "chiusura"},
    };
    for (const Case& c : cases) {
        Bytes damaged = base;
        c.damage(damaged);
        const auto [stage, text] = first_failure(damaged, c.index);
        EXPECT_EQ(stage, c.stage) << c.fault << ": " << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.fault << ": " << text;
        EXPECT_FALSE(text.empty()) << c.fault;
        // A fault in one entry leaves the other readable.
        if (c.stage == Stage::OpenEntry || c.stage == Stage::Read) {
            // With two entries, 1 - c.index is the other one.
            EXPECT_EQ(first_failure(damaged, 1 - c.index).first, Stage::None) << c.fault;
        }
    }
}

TEST(ZipReader, EncryptedEntriesAreRefusedWithoutReadingData) {
    ORVANE_REQUIRE_PATH("/usr/bin/zip");
    test::TempDir dir;
    // zip's -P encrypts both entries with the given password.
    const Bytes archive = infozip_archive(dir, "-P segreto");
    for (std::size_t i = 0; i < 2; ++i) {
        const auto [stage, text] = first_failure(archive, i);
        EXPECT_EQ(stage, Stage::OpenEntry) << text;
        EXPECT_NE(text.find("cifrat"), std::string::npos) << text;
    }
}

// A limit equal to the decompressed size is enough; one byte less must fail at the Read stage.
TEST(ZipReader, ReadStopsAtTheLimit) {
    ORVANE_REQUIRE_PATH("/usr/bin/zip");
    test::TempDir dir;
    const Bytes archive = infozip_archive(dir);
    const std::uint64_t size = long_text().size();
    EXPECT_EQ(first_failure(archive, 0, size).first, Stage::None);
    EXPECT_EQ(first_failure(archive, 0, size - 1).first, Stage::Read);
}

// A one-entry archive whose data was compressed by a command-line tool under the given method.
Bytes tool_archive(const test::TempDir& dir, const std::string& tool, std::uint16_t method,
                   const std::string& content) {
    // The tool's compressed output is stored as-is under method Stored. Then the method, the CRC
    // of the uncompressed content, and the uncompressed size are patched into both headers. The
    // compressed size stays the length of the tool's output.
    test::write_file(dir / "plain", bytes(content));
    EXPECT_EQ(test::run(tool + " -c '" + (dir / "plain").string() + "' > '" + (dir / "packed").string() + "'"), 0);
    const Bytes packed = test::read_file(dir / "packed");
    Writer w;
    EXPECT_TRUE(w.start_entry("dati.txt", {kStored, {}}));
    EXPECT_TRUE(w.write(packed));
    Bytes archive = *w.finish();
    patch(archive, 0, kMethod, method);
    // libdeflate_crc32 seeded with 0 gives the standard CRC-32 of the content.
    patch(archive, 0, kCrc, libdeflate_crc32(0, content.data(), content.size()));
    patch(archive, 0, kUncompressed, content.size());
    return archive;
}

// A one-entry archive of long_text() made by a command that writes out.zip from plain.txt.
Bytes archive_by(const test::TempDir& dir, const std::string& command) {
    test::write_file(dir / "plain.txt", bytes(long_text()));
    // out.zip is removed first so that each command starts a new archive.
    fs::remove(dir / "out.zip");
    EXPECT_EQ(test::run("cd '" + dir.path().string() + "' && " + command + " >/dev/null"), 0) << command;
    return test::read_file(dir / "out.zip");
}

// A Python one-liner that writes plain.txt into out.zip using ZIP_LZMA.
const std::string kZipLzmaByPython =
    "/usr/bin/python3 -c \"import zipfile\nwith zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_LZMA) as z: "
    "z.write('plain.txt')\"";

TEST(ZipReader, ReadsBzip2ZstandardXzAndLzmaEntries) {
    ORVANE_REQUIRE_PATH("/usr/bin/zip");
    ORVANE_REQUIRE_PATH("/usr/bin/zstd");
    ORVANE_REQUIRE_PATH("/usr/bin/xz");
    ORVANE_REQUIRE_PATH("/usr/bin/7zz");
    test::TempDir dir;
    const std::string content = long_text();
    struct Case {
        const char* name;
        Bytes archive;
        std::uint16_t method;
    };
    // Each archive is built and read into memory before the next tool overwrites the shared files
    // in dir.
    const Case cases[] = {
        {"bzip2 by zip", infozip_archive(dir, "-Z bzip2"), kBzip2},
        {"zstd", tool_archive(dir, "zstd -q -19", kZstd, content), kZstd},
        {"xz", tool_archive(dir, "xz", kXz, content), kXz},
        // ZIP's LZMA, with the end marker (flag bit 1) by both tools.
        {"LZMA by 7-Zip", archive_by(dir, "7zz a -tzip -mm=LZMA out.zip plain.txt"), kLzma},
        {"LZMA by Python", archive_by(dir, kZipLzmaByPython), kLzma},
    };
    for (const Case& c : cases) {
        auto reader = Reader::open(c.archive);
        ASSERT_TRUE(reader) << c.name;
        EXPECT_EQ(reader->entry(0).method, c.method) << c.name;
        auto data = reader->read(*reader->open_entry(0));
        ASSERT_TRUE(data) << c.name << ": " << data.error().text;
        EXPECT_EQ(test::text(*data), content) << c.name;

        // The same stream cut in half, one byte flipped in its middle, or claiming more data.
        const std::size_t c0 = central_record(c.archive, 0);
        // The compressed size is read from central record offset 20.
        const std::uint64_t csize = c.archive[c0 + 20] | (c.archive[c0 + 21] << 8) | (c.archive[c0 + 22] << 16);
        Bytes cut = c.archive;
        patch(cut, 0, kCompressed, csize / 2);
        EXPECT_EQ(first_failure(cut, 0).first, Stage::Read) << c.name;
        Bytes flipped = c.archive;
        // Skips the 30-byte local header and the name, whose length is the byte at offset 26. It
        // then flips bit 0x10 of the compressed byte halfway through the data.
        flipped[local_header(flipped, 0) + 30 + (flipped[local_header(flipped, 0) + 26]) + csize / 2] ^= 0x10;
        EXPECT_EQ(first_failure(flipped, 0).first, Stage::Read) << c.name;
        Bytes longer = c.archive;
        // A declared size one byte too large and one byte too small must both fail, so the
        // decompressed length has to match exactly.
        patch(longer, 0, kUncompressed, content.size() + 1);
        EXPECT_EQ(first_failure(longer, 0).first, Stage::Read) << c.name;
        Bytes shorter = c.archive;
        patch(shorter, 0, kUncompressed, content.size() - 1);
        EXPECT_EQ(first_failure(shorter, 0).first, Stage::Read) << c.name;
    }
}

// An LZMA stream whose window, as large as its declared content, would take more memory than a
// check may: a limit of the reader, never damage.
TEST(ZipReader, LzmaWindowBeyondTheMemoryLimitIsALimit) {
    ORVANE_REQUIRE_PATH("/usr/bin/7zz");
    test::TempDir dir;
    Bytes archive = archive_by(dir, "7zz a -tzip -mm=LZMA out.zip plain.txt");
    ASSERT_EQ(first_failure(archive, 0).first, Stage::None);
    // Declares 1 GiB of content so that a matching window of the same size is plausible.
    patch(archive, 0, kUncompressed, std::uint64_t{1} << 30);
    // The window's size follows the version, the properties' size and their first byte.
    const std::size_t local = local_header(archive, 0);
    set(archive, local + 30 + (archive[local + 26] | (archive[local + 27] << 8)) +
                     (archive[local + 28] | (archive[local + 29] << 8)) + 5,
        4, std::uint64_t{1} << 30);
    auto reader = Reader::open(archive);
    ASSERT_TRUE(reader);
    const auto entry = reader->open_entry(0);
    ASSERT_TRUE(entry);
    const auto read = reader->verify(*entry);
    ASSERT_FALSE(read);
    // The error must be tagged Limit::Memory, so that it is told apart from damage to the data.
    EXPECT_EQ(read.error().limit, Limit::Memory) << read.error().text;
}

TEST(ZipReader, SeedArchivesReadWhole) {
    // Fixture archives from ORVANE_FIXTURES; every entry of each must read in full.
    const char* names[] = {"zip-infozip.zip", "zip-bzip2.zip", "zip-zstd-xz.zip", "zip64-python.zip"};
    for (const char* name : names) {
        const Bytes data = test::read_file(fs::path(ORVANE_FIXTURES) / name);
        auto reader = Reader::open(data);
        ASSERT_TRUE(reader) << name;
        ASSERT_GT(reader->count(), 0u) << name;
        for (std::size_t i = 0; i < reader->count(); ++i) {
            EXPECT_EQ(first_failure(data, i).first, Stage::None) << name << " " << i;
        }
    }
}

TEST(ZipReader, ArchiveAfterAPrefixAndBeforeACommentOpens) {
    ORVANE_REQUIRE_PATH("/usr/bin/zip");
    test::TempDir dir;
    Bytes archive = infozip_archive(dir);
    // The 17-byte shell prefix moves the whole archive, while the offsets recorded inside it still
    // count from the archive's own start.
    Bytes shifted = bytes("#!/bin/sh\nexit 0\n");
    shifted.insert(shifted.end(), archive.begin(), archive.end());
    // A comment of the largest size, which itself holds an end-record signature
    const std::size_t end = shifted.size() - 22;
    set(shifted, end + 20, 2, 0xFFFF);
    Bytes comment(0xFFFF, 'c');
    set(comment, comment.size() - 40, 4, 0x06054b50);
    shifted.insert(shifted.end(), comment.begin(), comment.end());
    EXPECT_EQ(first_failure(shifted, 0).first, Stage::None);
    EXPECT_EQ(first_failure(shifted, 1).first, Stage::None);
}

}  // namespace
}  // namespace orvane::core::zip

namespace orvane::core::zip {
namespace {

// verify agrees with read on every entry of real archives, sound and damaged, and once more with
// a byte of each entry's data flipped; also when one buffer serves every entry in turn.
TEST(ZipReaderVerify, AgreesWithRead) {
    // The same Go testdata directory as kGoTestdata.
    const std::filesystem::path dir = "/usr/share/go-1.19/src/archive/zip/testdata";
    ORVANE_REQUIRE_PATH(dir);
    int checked = 0;
    // One Scratch is reused for every shared-buffer call across all archives and entries. This
    // checks that leftovers from one entry do not change the result for the next.
    Scratch scratch;
    const auto compare = [&](const Bytes& data, std::size_t i, const std::string& what) {
        auto reader = Reader::open(data);
        ASSERT_TRUE(reader);
        auto entry = reader->open_entry(i);
        // Entries that fail to open are skipped; only entries that open are compared and counted.
        if (!entry) return;
        const auto read = reader->read(*entry);
        for (const bool shared : {false, true}) {
            SCOPED_TRACE(what + (shared ? ", shared buffer" : ""));
            // verify is called once without a buffer and once with the shared Scratch. Both
            // results must match read, including the error text on failure.
            const auto verified = shared ? reader->verify(*entry, scratch) : reader->verify(*entry);
            EXPECT_EQ(read.has_value(), verified.has_value());
            if (!read && !verified) {
                EXPECT_EQ(read.error().text, verified.error().text);
            }
        }
        ++checked;
    };
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        const Bytes data = test::read_file(file.path());
        auto reader = Reader::open(data);
        if (!reader) continue;
        for (std::size_t i = 0; i < reader->count(); ++i) {
            const std::string what = file.path().filename().string() + " entry " + std::to_string(i);
            compare(data, i, what);
            auto entry = reader->open_entry(i);
            const std::uint64_t size = reader->entry(i).compressed_size;
            // The damage step is skipped for entries that fail to open, have no data, or whose
            // data would run past the buffer.
            if (!entry || size == 0 || entry->data_offset + size > data.size()) continue;
            Bytes damaged = data;
            // XOR with 0x55 changes four bits of the middle data byte, which is enough to change
            // the content.
            damaged[entry->data_offset + size / 2] ^= 0x55;
            compare(damaged, i, what + " damaged");
        }
    }
    // Needs more than 40 comparisons, so that a near-empty directory cannot pass.
    EXPECT_GT(checked, 40);
}

// Directory records that share one entry's data: the first in the directory reads, the others do
// not open, whichever way round the records come.
TEST(ZipReader, EntriesSharingDataOpenOnce) {
    Writer writer;
    ASSERT_TRUE(writer.start_entry("a.txt", {kDeflate, {}}));
    ASSERT_TRUE(writer.write(test::bytes(std::string(5000, 'a'))));
    ASSERT_TRUE(writer.start_entry("b.txt", {kStored, {}}));
    ASSERT_TRUE(writer.write(test::bytes("bee")));
    Bytes archive = *writer.finish();
    // Repeat the directory's first record (a.txt) after the second.
    const std::size_t end = archive.size() - 22;
    // Offset 16 of the end record is the directory's offset; only its low two bytes are read here.
    const std::size_t directory = archive[end + 16] | archive[end + 17] << 8;
    // 46 fixed bytes, plus 5 for the name "a.txt", plus the extra-field length at offset 30, gives
    // the length of the first record.
    const std::size_t first_length = 46 + 5 + (archive[directory + 30] | archive[directory + 31] << 8);
    const Bytes record(archive.begin() + directory, archive.begin() + directory + first_length);
    // The copied record goes where the end record began, so it follows the second record. The end
    // record moves up by first_length bytes.
    archive.insert(archive.begin() + end, record.begin(), record.end());
    // In the moved end record, offsets 8 and 10 are the entry counts on this disk and in total,
    // now 3. Offset 12 is the directory size: the old size, end - directory, plus the copied
    // record.
    archive[end + first_length + 8] = archive[end + first_length + 10] = 3;
    set(archive, end + first_length + 12, 4, end - directory + first_length);

    auto reader = Reader::open(archive);
    ASSERT_TRUE(reader) << reader.error().text;
    ASSERT_EQ(reader->count(), 3u);
    // Records 0 and 2 point at the same local header. The first one must open and verify, while
    // the later copy is refused with a display text containing "sovrapposti".
    ASSERT_TRUE(reader->open_entry(0));
    EXPECT_TRUE(reader->verify(*reader->open_entry(0)));
    EXPECT_TRUE(reader->open_entry(1));
    const auto shared = reader->open_entry(2);
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().text.find("sovrapposti"), std::string::npos) << shared.error().text;
}

TEST(ZipReaderVerify, StoredEntryWithFlippedByteFails) {
    Writer writer;
    ASSERT_TRUE(writer.start_entry("a.txt", {kStored, {}}));
    ASSERT_TRUE(writer.write(test::bytes("stored content")));
    auto archive = writer.finish();
    ASSERT_TRUE(archive);
    Bytes damaged = *archive;
    const std::string text = test::text(damaged);
    // The first occurrence of the content is its stored data, which follows the local header.
    // Flipping its lowest bit leaves the length the same, so only the CRC check can detect it.
    damaged[text.find("stored content")] ^= 1;
    auto reader = Reader::open(damaged);
    ASSERT_TRUE(reader);
    auto entry = reader->open_entry(0);
    ASSERT_TRUE(entry);
    const auto verified = reader->verify(*entry);
    ASSERT_FALSE(verified);
    // verify and read must fail with the same display text.
    EXPECT_EQ(verified.error().text, reader->read(*entry).error().text);

    // Sound, the content reaches the consumer as it is.
    auto sound = Reader::open(*archive);
    ASSERT_TRUE(sound);
    std::string seen;
    Scratch scratch;
    // The callback receives the data in pieces; joined together they must equal the stored bytes.
    EXPECT_TRUE(sound->verify(*sound->open_entry(0), scratch,
                              [&](ByteView piece) { seen.append(piece.begin(), piece.end()); }));
    EXPECT_EQ(seen, "stored content");
}

}  // namespace
}  // namespace orvane::core::zip
