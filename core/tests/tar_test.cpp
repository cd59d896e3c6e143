/*
 * Tests tar::Reader, tar::Builder and TarEngine. Inputs are archives from the Python and Go test
 * suites, archives made on the spot by GNU tar, and helpers that build unusual extension records.
 * walk drains a Reader into a list of entries and notes whether it reached the end; rebuild feeds
 * those entries to a Builder. Results are judged by running GNU tar and bsdtar through the shell
 * and comparing listings and extracted bytes before and after. The engine tests cut or damage GNU
 * tar archives at offsets computed from known file sizes, then check the diagnosis, the repair
 * log, the confidence and the rebuilt archive.
 */
#include "engines/tar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "dispatch.h"
#include "formats/tar.h"
#include "hostile/streams.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;
using test::run;
namespace fs = std::filesystem;

// Sample archives shipped with the Go and Python test suites; each test that reads them first
// requires the path.
const fs::path kGoData = "/usr/share/go-1.19/src/archive/tar/testdata";
const fs::path kPythonTar = "/usr/lib/python3.11/test/testtar.tar";

// The result of draining a Reader: every entry it yielded, and whether it stopped at a clean end
// rather than at an error.
struct Walked {
    std::vector<tar::Entry> entries;
    bool reached_end = false;
};

// next() has three outcomes. A failed step returns what was read so far with reached_end false. An
// empty entry marks the end of the archive. Anything else is an entry, moved into the list.
// Nothing after a failure is ever read.
Walked walk(ByteView data) {
    Walked w;
    tar::Reader reader(data);
    for (;;) {
        auto step = reader.next();
        if (!step) return w;
        if (!*step) {
            w.reached_end = true;
            return w;
        }
        w.entries.push_back(std::move(**step));
    }
}

// Wraps a path in single quotes so the shell takes it as one word.
std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

// What a tool lists, and whether it read the archive without error.
struct Listing {
    // The tool's standard output; stderr is discarded by list.
    std::string text;
    bool ok = false;
};

// ok is true only when the tool exits with status 0.
Listing list(const std::string& tool, const fs::path& archive) {
    Listing l;
    l.ok = run(tool + " " + quoted(archive) + " 2>/dev/null", &l.text) == 0;
    return l;
}

// Literal quoting makes GNU tar print names as their raw bytes, so they compare byte for byte with
// the reader's paths.
const std::string kGnuNames = "tar --quoting-style=literal -tf";
// The verbose listings show mode, owner, size, date and link targets, which the rebuild
// comparisons rely on.
const std::string kGnuLong = "tar --quoting-style=literal -tvf";
const std::string kBsdLong = "bsdtar -tvf";

// One path per line, each ending in a newline, the same shape as tar -t output.
std::string joined_paths(const Walked& w) {
    std::string out;
    for (const auto& e : w.entries) {
        if (e.type() == 'g') continue;  // GNU tar folds global headers into later entries
        out += e.path + "\n";
    }
    return out;
}

// Only entries the walk reached are rebuilt; each must be accepted, and a refusal fails the test
// with the path shown.
Bytes rebuild(ByteView data) {
    tar::Builder builder;
    const Walked w = walk(data);
    for (const auto& e : w.entries) EXPECT_TRUE(builder.append(e)) << e.path;
    return builder.finish();
}

// A full walk must reach the end and name the same entries, in the same order, as GNU tar lists.
TEST(TarReader, PythonTestArchive) {
    ORVANE_REQUIRE_PATH(kPythonTar);
    const Bytes data = test::read_file(kPythonTar);
    const Walked w = walk(data);
    EXPECT_TRUE(w.reached_end);
    const Listing gnu = list(kGnuNames, kPythonTar);
    ASSERT_TRUE(gnu.ok);
    EXPECT_EQ(joined_paths(w), gnu.text);
}

// Where the two tools disagree, the one whose reading is sound judges.
const std::set<std::string> kJudgedByBsdtar = {
    "hdr-only.tar",      // GNU tar takes data after FIFO and device headers that have a size
    "pax-path-hdr.tar",  // an extended header with no entry after it: the entry is lost
};

// For each Go sample, reaching the end must agree with GNU tar reading it without error. For the
// two judged by bsdtar, the two tools must disagree and the reader must side with bsdtar. Paths
// are compared only for archives read to the end that hold no global header.
TEST(TarReader, GoTestData) {
    ORVANE_REQUIRE_PATH(kGoData);
    for (const auto& f : fs::directory_iterator(kGoData)) {
        if (f.path().extension() != ".tar") continue;
        SCOPED_TRACE(f.path().filename().native());
        const Bytes data = test::read_file(f.path());
        const Walked w = walk(data);
        const Listing gnu = list(kGnuNames, f.path());
        if (kJudgedByBsdtar.contains(f.path().filename().native())) {
            EXPECT_NE(gnu.ok, list(kBsdLong, f.path()).ok);
            EXPECT_EQ(w.reached_end, list(kBsdLong, f.path()).ok);
            continue;
        }
        EXPECT_EQ(w.reached_end, gnu.ok);
        const bool globals = std::any_of(w.entries.begin(), w.entries.end(), [](const auto& e) { return e.type() == 'g'; });
        if (w.reached_end && !globals) {
            EXPECT_EQ(joined_paths(w), gnu.text);
        }
    }
}

// A listing with its columns' padding collapsed and without the size of header-only entries:
// the builder writes their sizes as zero, which is what readers take them to be.
std::string comparable(const std::string& listing, bool bsd) {
    // Lines are split on whitespace and rejoined with single spaces, each followed by one. When
    // the mode's first letter is d, h, l or p, the size word is replaced. For example, GNU's
    // 'drwxr-xr-x  u/g    0 ...' has '0' as word 2 and gets '-' there.
    std::istringstream in(listing);
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        // bsdtar prints mode, link count, owner and group before the size; GNU tar prints mode and
        // owner/group joined by a slash.
        const std::size_t size_at = bsd ? 4 : 2;
        // w[0] is never empty, since >> yields only non-empty words.
        if (!w.empty() && std::string_view("dhlp").find(w[0][0]) != std::string_view::npos && w.size() > size_at)
            w[size_at] = "-";
        for (const auto& t : w) out += t + " ";
        out += "\n";
    }
    return out;
}

// Written back entry by entry, an archive lists as before under both tools, and its files hold
// the same bytes (sparse files expanded by GNU tar included).
TEST(TarBuilder, RebuiltArchivesListAndExtractAsTheOriginals) {
    // Archives the reader cannot walk to the end are skipped. Each tool that lists the original
    // must list the copy the same way. For the archives named in extract, the bytes tar -xO writes
    // must match too.
    ORVANE_REQUIRE_PATH(kGoData);
    ORVANE_REQUIRE_PATH(kPythonTar);
    std::vector<fs::path> archives = {kPythonTar};
    for (const auto& f : fs::directory_iterator(kGoData))
        if (f.path().extension() == ".tar") archives.push_back(f.path());
    // Sparse files, sizes in extended headers, signed checksums, old formats.
    const std::set<std::string> extract = {"testtar.tar",
                                           "gnu-nil-sparse-data.tar", "gnu-nil-sparse-hole.tar",
                                           "pax-nil-sparse-data.tar", "pax-nil-sparse-hole.tar",
                                           "pax-pos-size-file.tar",   "v7.tar", "star.tar", "gnu.tar"};
    test::TempDir tmp;
    for (const auto& original : archives) {
        const std::string name = original.filename().native();
        SCOPED_TRACE(name);
        const Bytes data = test::read_file(original);
        // hdr-only.tar gives sizes to header-only entries, which the two tools read differently.
        if (!walk(data).reached_end || name == "hdr-only.tar") continue;
        const fs::path copy = tmp / "rebuilt.tar";
        test::write_file(copy, rebuild(data));
        for (const auto& tool : {kGnuLong, kBsdLong}) {
            const Listing before = list(tool, original);
            // A tool that cannot read the original sets no expectation for the copy.
            if (!before.ok) continue;
            const Listing after = list(tool, copy);
            EXPECT_TRUE(after.ok) << tool;
            EXPECT_EQ(comparable(after.text, tool == kBsdLong), comparable(before.text, tool == kBsdLong)) << tool;
        }
        if (!extract.contains(name)) continue;
        const Listing content_before = list("tar -xOf", original);
        const Listing content_after = list("tar -xOf", copy);
        EXPECT_EQ(content_after.ok, content_before.ok);
        // Guards against two empty extractions matching and proving nothing.
        EXPECT_FALSE(content_before.text.empty());
        // EXPECT_TRUE keeps the possibly binary contents out of the failure message.
        EXPECT_TRUE(content_after.text == content_before.text) << "extracted contents differ";
    }
}

// Builds a header block with only ustar metadata set: mode at 100, uid and gid at 108 and 116,
// mtime at 136, type flag at 156, magic at 257, and owner and group names at 265 and 297. Name,
// size, link and checksum fields stay zero; path, link and data travel in the Entry. Directories
// get mode 0755, everything else 0644.
tar::Header make_header(char type, bool posix) {
    tar::Header h{};
    auto put = [&h](std::size_t off, std::string_view text) { std::memcpy(h.data() + off, text.data(), text.size()); };
    put(100, type == '5' ? "0000755" : "0000644");
    put(108, "0001750");
    put(116, "0001750");
    put(136, "14536522670");
    h[156] = static_cast<std::uint8_t>(type);
    // POSIX headers carry 'ustar', a NUL and version '00'. The GNU form is 'ustar' and two spaces,
    // its eighth byte left zero by the value-initialised header.
    if (posix) put(257, std::string_view("ustar\0" "00", 8));
    else put(257, "ustar  ");
    put(265, "user");
    put(297, "group");
    return h;
}

// data is kept as the view passed in, so the bytes behind it must outlive the entry; content below
// lives for the whole test.
tar::Entry make_entry(char type, bool posix, std::string path, std::string link = {}, ByteView data = {}) {
    tar::Entry e;
    e.header = make_header(type, posix);
    e.path = std::move(path);
    e.link_path = std::move(link);
    e.data = data;
    return e;
}

// Builds a path of exactly length bytes from segments of at most segment letters joined by '/',
// each segment's letter chosen by the length so far mod 26. long_path(5, 2) gives "aa/dd".
// long_path(3, 2) would end in "aa/", so the trailing slash becomes 'z' and the path is not read
// as a directory: "aaz".
std::string long_path(std::size_t length, std::size_t segment) {
    std::string p;
    while (p.size() < length) {
        if (!p.empty()) p += '/';
        p += std::string(std::min(segment, length - p.size()), static_cast<char>('a' + p.size() % 26));
    }
    p.resize(length);
    if (p.back() == '/') p.back() = 'z';
    return p;
}

// For both header forms, builds paths around the 100-byte name field and the 155-byte prefix,
// non-ASCII and non-UTF-8 names, and hard and symbolic links. It then checks that the reader, GNU
// tar and bsdtar all see them unchanged.
TEST(TarBuilder, PathsAndLinksSurviveARoundTrip) {
    const Bytes content = bytes("some content\n");
    std::vector<tar::Entry> entries;
    std::vector<std::string> paths;
    for (bool posix : {true, false}) {
        for (std::size_t length : {99, 100, 101, 155, 256, 300}) {
            // POSIX paths use 40-byte segments and GNU paths 120-byte ones; the suffix keeps the
            // two sets distinct.
            paths.push_back(long_path(length, posix ? 40 : 120) + (posix ? ".p" : ".g"));
            entries.push_back(make_entry('0', posix, paths.back(), {}, content));
        }
        // A prefix and name split that only just fits, and a name of exactly 100 bytes after it.
        paths.push_back(std::string(155, 's') + "/" + std::string(100, 'n'));
        entries.push_back(make_entry('0', posix, paths.back(), {}, content));
        // 'dir-' and two two-byte é with the slash make 9 bytes. The final component is 98 + 2 + 1
        // = 101 bytes, one over the name field, so no prefix split can hold it.
        paths.push_back("dir-\xC3\xA9\xC3\xA9/" + std::string(98, 'x') + "\xC3\xA9" + (posix ? "p" : "g"));
        entries.push_back(make_entry('0', posix, paths.back(), {}, content));
        paths.push_back(posix ? "link-p" : "link-g");
        // A 158-byte symlink target, longer than the 100-byte link field.
        entries.push_back(make_entry('2', posix, paths.back(), "/target/" + long_path(150, 30)));
        paths.push_back(posix ? "hard-p" : "hard-g");
        // paths[0] is the first POSIX file, so the hard links from both passes point at it.
        entries.push_back(make_entry('1', posix, paths.back(), paths[0]));
        paths.push_back(posix ? "short-link-p" : "short-link-g");
        // '../' and 97 bytes make a target of exactly 100 bytes, the whole link field.
        entries.push_back(make_entry('2', posix, paths.back(), "../" + std::string(97, 't')));
        // 0xFF and 0xFE never occur in UTF-8, and a run of 0xE9 bytes is not valid UTF-8 either.
        paths.push_back(std::string(posix ? "p-" : "g-") + "not-utf8-\xFF\xFE/" + std::string(120, '\xE9'));
        entries.push_back(make_entry('0', posix, paths.back(), {}, content));
    }
    tar::Builder builder;
    for (const auto& e : entries) ASSERT_TRUE(builder.append(e)) << e.path;
    const Bytes archive = builder.finish();

    // Read back, each entry keeps its path, link target and data, in order.
    const Walked w = walk(archive);
    ASSERT_TRUE(w.reached_end);
    ASSERT_EQ(w.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].path);
        EXPECT_EQ(w.entries[i].path, entries[i].path);
        EXPECT_EQ(w.entries[i].link_path, entries[i].link_path);
        EXPECT_EQ(test::text(Bytes(w.entries[i].data.begin(), w.entries[i].data.end())),
                  test::text(Bytes(entries[i].data.begin(), entries[i].data.end())));
    }

    test::TempDir tmp;
    const fs::path file = tmp / "built.tar";
    test::write_file(file, archive);
    std::string expected;
    // GNU tar must list exactly these paths, in the order they were appended.
    for (const auto& p : paths) expected += p + "\n";
    const Listing gnu = list(kGnuNames, file);
    EXPECT_TRUE(gnu.ok);
    EXPECT_EQ(gnu.text, expected);
    const Listing gnu_long = list(kGnuLong, file), bsd_long = list(kBsdLong, file);
    EXPECT_TRUE(gnu_long.ok);
    EXPECT_TRUE(bsd_long.ok);
    for (const auto& e : entries) {
        if (e.link_path.empty()) continue;
        // Symbolic links show as ' -> target' and hard links as ' link to target' in both verbose
        // listings.
        const std::string shown = (e.type() == '2' ? " -> " : " link to ") + e.link_path + "\n";
        EXPECT_NE(gnu_long.text.find(e.path + shown), std::string::npos) << e.link_path;
        EXPECT_NE(bsd_long.text.find(e.path + shown), std::string::npos) << e.link_path;
    }
    // bsdtar lists the same paths; it shows bytes that are not UTF-8 as escapes.
    std::string bsd_names;
    // A UTF-8 locale lets bsdtar print valid UTF-8 names as they are.
    ASSERT_EQ(run("LC_ALL=C.UTF-8 bsdtar -tf " + quoted(file) + " 2>/dev/null", &bsd_names), 0);
    // One line per entry, whatever escapes bsdtar uses within a line.
    std::size_t lines = 0;
    for (char c : bsd_names) lines += c == '\n';
    EXPECT_EQ(lines, paths.size());
    for (const auto& p : paths)
        if (p.find('\xFF') == std::string::npos) {
            EXPECT_NE(bsd_names.find(p + "\n"), std::string::npos) << p;
        }
}

// Absolute paths, '..' components (leading, inside or final) and an embedded NUL are refused.
// Names that merely contain dots, a leading './' and a trailing slash are accepted.
TEST(TarBuilder, RefusesPathsItCannotStoreSafely) {
    for (const std::string& path : std::vector<std::string>{"/etc/passwd", "../up", "a/../../b", "a/..",
                                                            std::string("nul\0byte", 8)}) {
        tar::Builder builder;
        EXPECT_FALSE(builder.append(make_entry('0', true, path))) << path;
    }
    for (const std::string path : {"a..b/c", "./a", "..a/b..", "dir/"}) {
        tar::Builder builder;
        EXPECT_TRUE(builder.append(make_entry('0', true, path))) << path;
    }
}

// Eleven octal digits hold 33 bits, so 2^33 - 1 is the largest value written in octal and 2^33 the
// smallest that needs base-256, marked by the first byte's top bit. Each value, 60 << 33 included,
// must come back unchanged from parse_number.
TEST(TarBuilder, NumbersTooLargeForOctalGoBase256) {
    struct Case {
        std::uint64_t value;
        bool base256;
    };
    for (const Case c : {Case{0, false}, Case{(std::uint64_t{1} << 33) - 1, false}, Case{std::uint64_t{1} << 33, true},
                         Case{std::uint64_t{60} << 30 << 3, true}}) {
        std::array<std::uint8_t, 12> field{};
        tar::write_number(field, c.value);
        EXPECT_EQ((field[0] & 0x80) != 0, c.base256) << c.value;
        EXPECT_EQ(tar::parse_number(field), c.value);
    }
}

// 155 's', a slash and 100 'n' fill the prefix and name fields exactly, so the builder writes no
// long-name record and the archive is three blocks. The prefix field starts at byte 345 of the
// header and the name at 0.
TEST(TarBuilder, SplitsIntoPrefixAndNameWhereItFits) {
    const std::string path = std::string(155, 's') + "/" + std::string(100, 'n');
    tar::Builder builder;
    ASSERT_TRUE(builder.append(make_entry('0', true, path)));
    const Bytes archive = builder.finish();
    ASSERT_EQ(archive.size(), 3 * tar::kBlock);  // no long-name record
    EXPECT_EQ(tar::field_text(ByteView(archive).subspan(345, 155)), std::string(155, 's'));
    EXPECT_EQ(tar::field_text(ByteView(archive).subspan(0, 100)), std::string(100, 'n'));
}

// header_at holds one offset per entry, then one more where the end blocks start.
struct Made {
    test::TempDir dir;
    Bytes archive;
    std::vector<std::uint64_t> header_at;  // offset of each entry's header
};

// Three files archived by GNU tar itself.
void make_three(Made& m, const std::string& options = "--format=gnu") {
    // Three files of 3000, 5000 and 7000 letters are archived by GNU tar in the given format.
    // header_at assumes one header block per entry and data rounded up to whole blocks. With tar's
    // 512-byte blocks the offsets are 0, 512 + 3072 = 3584, 3584 + 512 + 5120 = 9216 and 9216 +
    // 512 + 7168 = 16896.
    const std::size_t sizes[] = {3000, 5000, 7000};
    for (int i = 0; i < 3; ++i) {
        Bytes content(sizes[i]);
        // Each file's letters cycle through the alphabet from a different start, so the three
        // contents differ.
        for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<std::uint8_t>('a' + (k * 7 + i) % 26);
        test::write_file(m.dir / ("f" + std::to_string(i)), content);
    }
    ASSERT_EQ(run("cd " + quoted(m.dir.path()) + " && tar " + options + " -cf t.tar f0 f1 f2"), 0);
    m.archive = test::read_file(m.dir / "t.tar");
    std::uint64_t at = 0;
    for (std::size_t size : sizes) {
        m.header_at.push_back(at);
        at += tar::kBlock + (size + tar::kBlock - 1) / tar::kBlock * tar::kBlock;
    }
    m.header_at.push_back(at);  // where the end blocks begin
}

// n must not exceed b.size().
Bytes head(const Bytes& b, std::uint64_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

const TarEngine engine;

// Every input carries the same path, ending in .tar.
RepairInput input(Bytes data) { return {std::move(data), fs::path("/in/archive.tar")}; }

// A 262-byte buffer with 'ustar' at 257 is refused, and diagnosed with tar.magic.missing as a
// Critical issue. GNU tar archives in both its own and the ustar format are accepted, and
// is_intact holds for empty input.
TEST(TarEngine, AcceptanceAndMagic) {
    EXPECT_EQ(engine.display_name(), "TAR");
    Bytes short_one(262, 0);
    std::memcpy(short_one.data() + 257, "ustar", 5);
    EXPECT_FALSE(engine.can_handle(input(short_one)));
    const Diagnosis d = engine.diagnose(input(short_one));
    EXPECT_EQ(d.format, "TAR");
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].code, "tar.magic.missing");
    EXPECT_EQ(d.issues[0].message, "Non sembra un archivio TAR (manca il marcatore 'ustar').");
    EXPECT_EQ(d.issues[0].severity, Severity::Critical);
    Made gnu, posix;
    make_three(gnu);
    make_three(posix, "--format=ustar");
    EXPECT_TRUE(engine.can_handle(input(gnu.archive)));
    EXPECT_TRUE(engine.can_handle(input(posix.archive)));
    EXPECT_TRUE(engine.is_intact({}));
}

// Three forms count as intact: the whole archive, the archive without its end blocks, and one with
// an all-zero block inserted after the first entry. The dispatcher calls each of them healthy.
TEST(TarEngine, IntactArchives) {
    Made m;
    make_three(m);
    // Ends where the end blocks begin, right after the third entry's data.
    const Bytes without_end = head(m.archive, m.header_at[3]);
    Bytes after_zero_block = head(m.archive, m.header_at[1]);
    // One block of zeros between the first and second entries.
    after_zero_block.resize(after_zero_block.size() + tar::kBlock, 0);
    after_zero_block.insert(after_zero_block.end(), m.archive.begin() + static_cast<std::ptrdiff_t>(m.header_at[1]),
                            m.archive.end());
    for (const Bytes& data : {m.archive, without_end, after_zero_block}) {
        EXPECT_TRUE(engine.diagnose(input(data)).issues.empty());
        EXPECT_TRUE(engine.is_intact(data));
        const auto outcome = run_repair(default_engines(), input(data));
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->healthy);
    }
    // Called directly on a whole archive, the repair writes it again.
    const auto outcome = engine.repair(input(m.archive));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->confidence, 0.9f);
    EXPECT_FALSE(outcome->partial);
    EXPECT_EQ(outcome->log, std::vector<std::string>{"Ricostruito TAR con 3 voci valide."});
    EXPECT_EQ(walk(outcome->output).entries.size(), 3u);
    // Entries after an all-zero block are not seen.
    const auto cut_short = engine.repair(input(after_zero_block));
    ASSERT_TRUE(cut_short);
    EXPECT_EQ(cut_short->log, std::vector<std::string>{"Ricostruito TAR con 1 voci valide."});
}

// Cut 1234 bytes into the third file's data, the archive is diagnosed as truncated with three
// entries recoverable. The repair writes the third entry with only those bytes and its size field
// rewritten to match, at confidence 0.6, with no file name proposed.
TEST(TarEngine, ArchiveCutInsideItsThirdEntry) {
    Made m;
    make_three(m);
    // The third entry's header block, then 1234 of its 7000 data bytes.
    const std::uint64_t cut_at = m.header_at[2] + tar::kBlock + 1234;
    const Bytes data = head(m.archive, cut_at);
    const Diagnosis d = engine.diagnose(input(data));
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].code, "tar.truncated");
    EXPECT_EQ(d.issues[0].message, "Archivio troncato dopo 3 voci valide (recuperabili).");
    EXPECT_EQ(d.issues[0].severity, Severity::Major);
    EXPECT_FALSE(engine.is_intact(data));

    const auto outcome = run_repair(default_engines(), input(data));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->healthy);
    EXPECT_EQ(outcome->confidence, 0.6f);
    EXPECT_EQ(outcome->partial, "3 voci recuperate prima del troncamento");
    EXPECT_EQ(outcome->log, std::vector<std::string>{"Ricostruito TAR con 3 voci valide."});
    EXPECT_EQ(outcome->extension, "tar");
    EXPECT_TRUE(outcome->validated);
    EXPECT_FALSE(outcome->file_name);

    const Walked w = walk(outcome->output);
    EXPECT_TRUE(w.reached_end);
    ASSERT_EQ(w.entries.size(), 3u);
    EXPECT_EQ(w.entries[2].data.size(), 1234u);
    // The size field is the 12 bytes at offset 124 of the header.
    EXPECT_EQ(tar::parse_number(ByteView(w.entries[2].header).subspan(124, 12)), 1234u);
    // The copy is a valid archive: both tools read it, and the third file holds what remained.
    const fs::path out = m.dir / "out.tar";
    test::write_file(out, outcome->output);
    EXPECT_TRUE(list(kGnuLong, out).ok);
    EXPECT_TRUE(list(kBsdLong, out).ok);
    std::string third;
    ASSERT_EQ(run("tar -xOf " + quoted(out) + " f2", &third), 0);
    // The last 1234 bytes of the cut input are all that remained of f2's data.
    EXPECT_EQ(third, test::text(Bytes(data.end() - 1234, data.end())));
}

// A fourth header that is cut short or fails its checksum ends the walk, and the three entries
// before it are kept.
TEST(TarEngine, DamageAtTheFourthHeaderKeepsThree) {
    Made m;
    make_three(m);
    // A fourth entry: the first one again.
    Bytes four = head(m.archive, m.header_at[3]);
    // header_at[1] is where the first entry ends, so this appends the first entry's header and
    // data after the third entry.
    four.insert(four.end(), m.archive.begin(), m.archive.begin() + static_cast<std::ptrdiff_t>(m.header_at[1]));
    Bytes bad_checksum = four;
    // Byte 10 lies in the fourth header's name field, so flipping it breaks that header's
    // checksum.
    bad_checksum[m.header_at[3] + 10] ^= 0x01;
    // head(four, header_at[3] + 300) keeps only 300 bytes of the fourth header's block.
    for (const Bytes& data : {head(four, m.header_at[3] + 300), bad_checksum}) {
        const Diagnosis d = engine.diagnose(input(data));
        ASSERT_EQ(d.issues.size(), 1u);
        EXPECT_EQ(d.issues[0].message, "Archivio troncato dopo 3 voci valide (recuperabili).");
        const auto outcome = engine.repair(input(data));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->partial, "3 voci recuperate prima del troncamento");
        EXPECT_EQ(walk(outcome->output).entries.size(), 3u);
    }
}

// Byte 20 is inside the first header's name field, so the first header fails and no entry is read.
// The result is tar.empty, empty output, confidence 0, no extension and no validation.
TEST(TarEngine, DamagedFirstHeaderRecoversNothing) {
    Made m;
    make_three(m);
    Bytes data = m.archive;
    data[20] ^= 0x40;
    const Diagnosis d = engine.diagnose(input(data));
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].code, "tar.empty");
    EXPECT_EQ(d.issues[0].message, "Nessuna voce leggibile nell'archivio.");
    EXPECT_EQ(d.issues[0].severity, Severity::Major);
    const auto outcome = run_repair(default_engines(), input(data));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->output.empty());
    EXPECT_EQ(outcome->log, std::vector<std::string>{"Nessuna voce TAR recuperabile."});
    EXPECT_EQ(outcome->confidence, 0.0f);
    EXPECT_FALSE(outcome->extension);
    EXPECT_FALSE(outcome->validated);
}

// Paths that are not UTF-8 travel as bytes; a path the builder refuses stops the walk there.
TEST(TarEngine, PathsAreKeptAsBytesAndUnsafeOnesStop) {
    test::TempDir dir;
    // Bytes 0xE9 and 0xFF make this name invalid as UTF-8.
    const std::string odd = "caf\xE9-\xFF";
    test::write_file(dir / "a", bytes("first\n"));
    test::write_file(dir / odd, bytes("second\n"));
    test::write_file(dir / "c", bytes("third\n"));
    // -P keeps the leading '/' of the absolute paths stored in abs.tar.
    ASSERT_EQ(run("cd " + quoted(dir.path()) + " && tar --format=ustar -cf t.tar a '" + odd + "' c && tar -cPf abs.tar " +
                  quoted(dir / "a") + " " + quoted(dir / "c") + " 2>/dev/null"),
              0);
    // Cut short so that the repair runs.
    const Bytes whole = test::read_file(dir / "t.tar");
    // Each small file takes one header and one data block, 1024 bytes with 512-byte blocks. The
    // cut at 3072 + 3 therefore falls in the end blocks, after all three entries.
    const Bytes data = head(whole, 3 * 1024 + 3);
    const auto outcome = engine.repair(input(data));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->log, std::vector<std::string>{"Ricostruito TAR con 3 voci valide."});
    const Walked w = walk(outcome->output);
    ASSERT_EQ(w.entries.size(), 3u);
    EXPECT_EQ(w.entries[1].path, odd);

    const Bytes absolute = test::read_file(dir / "abs.tar");
    const Walked aw = walk(absolute);
    ASSERT_EQ(aw.entries.size(), 2u);
    // The first entry's path starts with '/', which the builder refuses, so the repair recovers
    // nothing.
    ASSERT_EQ(aw.entries[0].path.front(), '/');
    const auto refused = engine.repair(input(absolute));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->output.empty());
    EXPECT_EQ(refused->log, std::vector<std::string>{"Nessuna voce TAR recuperabile."});
}

// Extended records (long owner names, large ids, sub-second times, extended attributes) are
// written back, with the size record matching the data that is written.
TEST(TarEngine, ExtendedRecordsAreWrittenBack) {
    // The same 5000-byte content goes into both files, so the cut below falls inside a known
    // amount of data.
    test::TempDir dir;
    Bytes content(5000, 'x');
    test::write_file(dir / "f", content);
    test::write_file(dir / "g", content);
    // In pax format, the owner name over 32 bytes, the ids 3000000000 and 2500000000 and the
    // nine-digit fraction of the mtime go into extended records.
    ASSERT_EQ(run("cd " + quoted(dir.path()) +
                  " && tar --format=pax --owner=an-owner-name-much-longer-than-thirty-two-bytes:3000000000"
                  " --group=staff:2500000000 --mtime='2020-02-02 02:02:02.123456789' -cf t.tar f g"),
              0);
    const Bytes whole = test::read_file(dir / "t.tar");
    const Walked original = walk(whole);
    ASSERT_EQ(original.entries.size(), 2u);
    ASSERT_FALSE(original.entries[1].pax.empty());
    // Cut inside the second copy's data.
    const std::uint64_t second_data =
        static_cast<std::uint64_t>(original.entries[1].data.data() - whole.data());
    // The second file's data offset is found from where its view points into the archive; 700 of
    // its 5000 bytes remain.
    const Bytes data = head(whole, second_data + 700);
    const auto outcome = engine.repair(input(data));
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->validated);
    test::write_file(dir / "out.tar", outcome->output);
    const std::string full_time = "tar --quoting-style=literal --full-time --numeric-owner -tvf";
    // The first listing line, for the untouched first file, must read the same under all three
    // tools. The long owner name, or the numeric ids under --numeric-owner, must appear.
    for (const auto& tool : {full_time, kGnuLong, kBsdLong}) {
        const Listing before = list(tool, dir / "t.tar"), after = list(tool, dir / "out.tar");
        ASSERT_TRUE(after.ok) << tool;
        const auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
        EXPECT_EQ(first_line(after.text), first_line(before.text)) << tool;
        EXPECT_NE(after.text.find(tool == full_time ? "3000000000/2500000000" : "an-owner-name-much-longer"),
                  std::string::npos)
            << tool << after.text;
    }
    const Walked rebuilt = walk(outcome->output);
    ASSERT_EQ(rebuilt.entries.size(), 2u);
    // Both entries keep the same extended records, keys and values, in order.
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(rebuilt.entries[i].pax.size(), original.entries[i].pax.size());
        for (std::size_t k = 0; k < original.entries[i].pax.size(); ++k) {
            EXPECT_EQ(rebuilt.entries[i].pax[k].key, original.entries[i].pax[k].key);
            EXPECT_EQ(rebuilt.entries[i].pax[k].value, original.entries[i].pax[k].value);
        }
    }

    // An extended size record follows the data that was kept.
    ORVANE_REQUIRE_PATH(kGoData);
    // The Go sample holds one 999-byte file. Cut 600 bytes into its data, the rebuilt entry's only
    // record is size=600, and GNU tar lists 600.
    const Bytes sized = test::read_file(kGoData / "pax-pos-size-file.tar");
    const Walked sw = walk(sized);
    ASSERT_EQ(sw.entries.size(), 1u);
    ASSERT_EQ(sw.entries[0].data.size(), 999u);
    const std::uint64_t at = static_cast<std::uint64_t>(sw.entries[0].data.data() - sized.data());
    const auto repaired = engine.repair(input(head(sized, at + 600)));
    ASSERT_TRUE(repaired);
    EXPECT_TRUE(repaired->validated);
    const Walked rw = walk(repaired->output);
    ASSERT_EQ(rw.entries.size(), 1u);
    EXPECT_EQ(rw.entries[0].data.size(), 600u);
    ASSERT_EQ(rw.entries[0].pax.size(), 1u);
    EXPECT_EQ(rw.entries[0].pax[0].key, "size");
    EXPECT_EQ(rw.entries[0].pax[0].value, "600");
    test::write_file(dir / "sized.tar", repaired->output);
    const Listing gnu = list(kGnuLong, dir / "sized.tar");
    EXPECT_TRUE(gnu.ok);
    EXPECT_NE(gnu.text.find(" 600 "), std::string::npos) << gnu.text;
}

// A path record that a later one replaces or withdraws is not written back (it would be written
// holding the full path); records of other keys stay as they are, repeated ones included.
TEST(TarEngine, PathRecordsThatALaterOneReplacesAreLeftOut) {
    // The records are those pax_withdrawn_paths returns for 3 and 150, followed by two mtime
    // records.
    Bytes body = hostile::pax_withdrawn_paths(3, 150);
    // In '13 mtime=1.5\n' the leading 13 counts the whole record: 2 digits, a space, 9 bytes of
    // key and value, and the newline.
    for (const char c : std::string_view("13 mtime=1.5\n13 mtime=2.5\n")) body.push_back(static_cast<std::uint8_t>(c));
    const auto outcome = engine.repair(input(hostile::tar_with_extension_cut('x', body)));
    ASSERT_TRUE(outcome);
    const Walked rebuilt = walk(outcome->output);
    ASSERT_EQ(rebuilt.entries.size(), 1u);
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& r : rebuilt.entries[0].pax) records.emplace_back(r.key, r.value);
    // Only the final path survives, once, and both mtime records stay, repeated and in order.
    EXPECT_EQ(records, (std::vector<std::pair<std::string, std::string>>{
                           {"path", std::string(150, 'p')}, {"mtime", "1.5"}, {"mtime", "2.5"}}));
    test::TempDir dir;
    test::write_file(dir / "out.tar", outcome->output);
    // Both tools must list the single entry under that path.
    for (const auto& tool : {kGnuNames, std::string("bsdtar -tf")}) {
        const Listing l = list(tool, dir / "out.tar");
        EXPECT_EQ(l.text, std::string(150, 'p') + "\n") << tool;
    }
}

// An old GNU sparse entry cut short keeps its map up to the data that remains.
TEST(TarEngine, SparseEntryCutShort) {
    ORVANE_REQUIRE_PATH(kPythonTar);
    const Bytes whole = test::read_file(kPythonTar);
    const Walked w = walk(whole);
    const auto sparse = std::find_if(w.entries.begin(), w.entries.end(), [](const auto& e) { return e.type() == 'S'; });
    ASSERT_NE(sparse, w.entries.end());
    ASSERT_GT(sparse->sparse.size(), 4u);  // the map goes on in an extension block
    const std::uint64_t at = static_cast<std::uint64_t>(sparse->data.data() - whole.data());
    // Keeps the first two sparse regions whole and 100 bytes of the third.
    const std::uint64_t keep = sparse->sparse[0].length + sparse->sparse[1].length + 100;
    const auto outcome = engine.repair(input(head(whole, at + keep)));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->validated);
    const Walked rw = walk(outcome->output);
    ASSERT_FALSE(rw.entries.empty());
    const tar::Entry& last = rw.entries.back();
    EXPECT_EQ(last.path, sparse->path);
    EXPECT_EQ(last.data.size(), keep);
    // The rebuilt map ends at the third region, at its original offset and cut to 100 bytes.
    ASSERT_EQ(last.sparse.size(), 3u);
    EXPECT_EQ(last.sparse[2].offset, sparse->sparse[2].offset);
    EXPECT_EQ(last.sparse[2].length, 100u);
    test::TempDir dir;
    test::write_file(dir / "out.tar", outcome->output);
    std::string extracted;
    ASSERT_EQ(run("tar -xOf " + quoted(dir / "out.tar") + " '" + sparse->path + "' 2>/dev/null", &extracted), 0);
    std::string original;
    ASSERT_EQ(run("tar -xOf " + quoted(kPythonTar) + " '" + sparse->path + "' 2>/dev/null", &original), 0);
    // The expanded file matches the original up to the end of the data that was kept.
    const std::uint64_t end = sparse->sparse[2].offset + 100;
    // The extracted file must reach at least the end of the kept data.
    ASSERT_GE(extracted.size(), end);
    EXPECT_TRUE(extracted.substr(0, end) == original.substr(0, end));
}

// Long names and a long link target held in extended records, the archive cut in its last entry.
TEST(TarEngine, LongNamesAndLinkTargetsSurviveTheRepair) {
    // The fixture, from the directory ORVANE_FIXTURES names, is an archive cut inside its last
    // entry. GNU tar fails on it but still lists what it read; the repaired copy must list without
    // error.
    const fs::path fixture = fs::path(ORVANE_FIXTURES) / "tar-pax-long-names-cut.tar";
    const Bytes data = test::read_file(fixture);
    const auto outcome = engine.repair(input(data));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->partial, "4 voci recuperate prima del troncamento");
    test::TempDir dir;
    test::write_file(dir / "out.tar", outcome->output);
    const Listing before = list(kGnuLong, fixture), after = list(kGnuLong, dir / "out.tar");
    EXPECT_FALSE(before.ok);
    EXPECT_TRUE(after.ok);
    // 'target-' and 140 zeros make a 147-byte target, beyond the 100-byte link field.
    const std::string target = "link -> target-" + std::string(140, '0') + "\n";
    EXPECT_NE(before.text.find(target), std::string::npos);
    EXPECT_NE(after.text.find(target), std::string::npos);
    // The listings match except for the cut entry's size: 700 in the original, 300 after the
    // repair.
    EXPECT_EQ(comparable(after.text, false), comparable(before.text, false).replace(
        comparable(before.text, false).find(" 700 "), 5, " 300 "));
    const Listing bsd = list(kBsdLong, dir / "out.tar");
    EXPECT_TRUE(bsd.ok);
    EXPECT_NE(bsd.text.find(target), std::string::npos);
}


// Extension records past their bounds are damage: the walk stops there instead of holding them.
TEST(TarReader, ExtensionRecordsAreBounded) {
    // One byte under and one over kMaxLongName, for a long-name ('L') body.
    const Bytes long_name(tar::kMaxLongName - 1, 'n');
    const Bytes too_long_name(tar::kMaxLongName + 1, 'n');
    // The record's length, 1048000, counts the whole record: the 10 bytes of '1048000 a=', then
    // 'v' up to 1047999 bytes, then a newline.
    Bytes big_value = test::bytes("1048000 a=");  // one record of exactly that length
    big_value.resize(1048000 - 1, 'v');
    big_value.push_back('\n');
    Bytes too_big = big_value;
    // Two such records, 2096000 bytes, exceed the size bound that one record alone stays under.
    too_big.insert(too_big.end(), big_value.begin(), big_value.end());
    struct Case {
        const char* name;
        char type;
        Bytes body;
        bool reads;
    };
    const Case cases[] = {
        {"long name under the bound", 'L', long_name, true},
        {"long name over the bound", 'L', too_long_name, false},
        {"records up to the bound", 'x', hostile::pax_records(tar::kMaxPaxRecords), true},
        {"one record more", 'x', hostile::pax_records(tar::kMaxPaxRecords + 1), false},
        {"a large record under the size bound", 'x', big_value, true},
        {"extended header over the size bound", 'x', too_big, false},
    };
    // A body within bounds yields one entry and a clean end, while one past a bound yields no
    // entry and stops the walk. A long name replaces the entry's path; with an 'x' body the path
    // stays 'f'.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes archive = hostile::tar_with_extension(c.type, c.body);
        const Walked w = walk(archive);
        EXPECT_EQ(w.reached_end, c.reads);
        EXPECT_EQ(w.entries.size(), c.reads ? 1u : 0u);
        if (c.reads) {
            EXPECT_EQ(w.entries[0].path, c.type == 'L' ? test::text(long_name) : "f");
        }
    }
}

}  // namespace
}  // namespace orvane::core
