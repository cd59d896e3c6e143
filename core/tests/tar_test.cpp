#include "engines/tar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "dispatch.h"
#include "formats/tar.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;
using test::run;
namespace fs = std::filesystem;

const fs::path kGoData = "/usr/share/go-1.19/src/archive/tar/testdata";
const fs::path kPythonTar = "/usr/lib/python3.11/test/testtar.tar";

struct Walked {
    std::vector<tar::Entry> entries;
    bool reached_end = false;
};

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

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

// What a tool lists, and whether it read the archive without error.
struct Listing {
    std::string text;
    bool ok = false;
};

Listing list(const std::string& tool, const fs::path& archive) {
    Listing l;
    l.ok = run(tool + " " + quoted(archive) + " 2>/dev/null", &l.text) == 0;
    return l;
}

const std::string kGnuNames = "tar --quoting-style=literal -tf";
const std::string kGnuLong = "tar --quoting-style=literal -tvf";
const std::string kBsdLong = "bsdtar -tvf";

std::string joined_paths(const Walked& w) {
    std::string out;
    for (const auto& e : w.entries) {
        if (e.type() == 'g') continue;  // GNU tar folds global headers into later entries
        out += e.path + "\n";
    }
    return out;
}

Bytes rebuild(ByteView data) {
    tar::Builder builder;
    const Walked w = walk(data);
    for (const auto& e : w.entries) EXPECT_TRUE(builder.append(e)) << e.path;
    return builder.finish();
}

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
    std::istringstream in(listing);
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        const std::size_t size_at = bsd ? 4 : 2;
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
            if (!before.ok) continue;
            const Listing after = list(tool, copy);
            EXPECT_TRUE(after.ok) << tool;
            EXPECT_EQ(comparable(after.text, tool == kBsdLong), comparable(before.text, tool == kBsdLong)) << tool;
        }
        if (!extract.contains(name)) continue;
        const Listing content_before = list("tar -xOf", original);
        const Listing content_after = list("tar -xOf", copy);
        EXPECT_EQ(content_after.ok, content_before.ok);
        EXPECT_FALSE(content_before.text.empty());
        EXPECT_TRUE(content_after.text == content_before.text) << "extracted contents differ";
    }
}

}  // namespace
}  // namespace orvane::core
