/*
 * Tests the OOXML engine on ZIP packages that python3's zipfile builds from lists of Part, so the
 * inputs never come from the engine's own writer. The cases cover how it reads the input's
 * extension and which issue codes and intact verdicts it returns. They also cover how it corrects
 * a .docx whose content types declare the template main type, and how it timestamps and repacks
 * parts. Finally they cover how it fails on damaged entries, unreadable methods and parts above
 * its size bound. Helpers run python3 once per batch, to build archives or to list their entries
 * with status, timestamp, method and SHA-256, while others walk local headers to corrupt a chosen
 * entry. Engines built with an injected clock make the written timestamps predictable.
 */
#include "engines/office.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include "budget.h"
#include "dispatch.h"
#include "test_support.h"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::TempDir;

// The two main content types differ only in the template/document word, the one string the
// correction swaps.
const std::string kTemplate = "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml";
const std::string kDocument = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
// The first log line of every repair that performs the correction.
const std::string kCorrectedLine = "Corretto [Content_Types].xml: 'template' \u2192 'document'.";

// Content types naming the main part and the glossary part with the given types; `junk` lands in a comment.
std::string content_types(const std::string& main, const std::string& glossary = "", const std::string& junk = "") {
    // The junk goes inside an XML comment before the root element, so bytes that are not valid
    // UTF-8 can sit in the part without changing any element.
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!-- " + junk +
        " --><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" ContentType=\"" + main + "\"/>";
    // The glossary override is written only when a type is given, so a package can declare one
    // main part or two.
    if (!glossary.empty())
        s += "<Override PartName=\"/word/glossary/document.xml\" ContentType=\"" + glossary + "\"/>";
    return s + "</Types>";
}

// Correct only for ASCII input: each byte gets one zero byte after it. For example "<T" becomes FF
// FE 3C 00 54 00.
std::string utf16le_with_bom(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += {c, '\0'};
    return out;
}

// Package relationships pointing at word/document.xml as the main document.
const std::string kRels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
const std::string kBody =
    "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body><w:p><w:r><w:t>Ciao, mondo.</w:t></w:r></w:p></w:body></w:document>";

// stored selects ZIP_STORED instead of Deflate in make_zips. with_bad_crc needs it so that its
// flipped byte lies in the raw content.
struct Part {
    std::string name;
    std::string data;
    bool stored = false;
};

// Fixed order: entry 0 is the content types and entry 2 the body. Tests use these indices to
// damage or mark entries.
std::vector<Part> word_parts(const std::string& types) {
    return {{"[Content_Types].xml", types}, {"_rels/.rels", kRels}, {"word/document.xml", kBody}};
}

// python3 with a script and arguments; gives its standard output and fails the test on a non-zero exit.
std::string python(const TempDir& dir, const std::string& script, const std::string& args) {
    // The script always goes to the same name, so each call overwrites the previous one in that
    // directory.
    const fs::path file = dir / "script.py";
    test::write_file(file, bytes(script));
    std::string out;
    // Only the script path is quoted here; callers quote their own arguments.
    EXPECT_EQ(test::run("python3 '" + file.string() + "' " + args, &out), 0) << script;
    return out;
}

// Built by Python's zipfile, so the packages do not depend on our own writer. One Python run builds
// them all: starting it costs far more than the work.
std::vector<Bytes> make_zips(const std::vector<std::vector<Part>>& archives) {
    TempDir dir;
    std::string manifest;
    for (std::size_t a = 0; a < archives.size(); ++a)
        for (std::size_t i = 0; i < archives[a].size(); ++i) {
            const Part& part = archives[a][i];
            const fs::path file = dir / ("p" + std::to_string(a) + "_" + std::to_string(i));
            test::write_file(file, bytes(part.data));
            // Entry names go last and the script splits at most three times, so the name is taken
            // whole.
            manifest += (dir / (std::to_string(a) + ".zip")).string() + "\t" + (part.stored ? "s" : "d") + "\t" +
                        file.string() + "\t" + part.name + "\n";
        }
    test::write_file(dir / "manifest", bytes(manifest));
    python(dir,
           "import sys, zipfile\n"
           "for line in open(sys.argv[1], encoding='utf-8').read().splitlines():\n"
           "    out, method, path, name = line.split('\\t', 3)\n"
           "    with zipfile.ZipFile(out, 'a') as z:\n"
           "        info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))\n"
           "        info.compress_type = zipfile.ZIP_STORED if method == 's' else zipfile.ZIP_DEFLATED\n"
           "        z.writestr(info, open(path, 'rb').read())\n",
           "'" + (dir / "manifest").string() + "'");
    std::vector<Bytes> zips;
    // Archive a is named a.zip; any archive with no parts is never created, and read_file would
    // then fail on it.
    for (std::size_t a = 0; a < archives.size(); ++a) zips.push_back(test::read_file(dir / (std::to_string(a) + ".zip")));
    return zips;
}

// Single-archive form of make_zips; it still starts python3 once.
Bytes make_zip(const std::vector<Part>& parts) { return make_zips({parts}).at(0); }

// Python's view of each archive: "ok" or "bad NAME", then one line per entry with name, time, method
// and the SHA-256 of its content.
std::vector<std::string> inspect_all(const std::vector<Bytes>& archives) {
    TempDir dir;
    std::string args;
    for (std::size_t a = 0; a < archives.size(); ++a) {
        const fs::path file = dir / (std::to_string(a) + ".zip");
        test::write_file(file, archives[a]);
        args += " '" + file.string() + "'";
    }
    // testzip returns the first member whose content fails, and for such an archive only the bad
    // line is printed. Every listing ends with a form-feed line.
    const std::string out = python(dir,
                                   "import sys, zipfile, hashlib\n"
                                   "for path in sys.argv[1:]:\n"
                                   "    with zipfile.ZipFile(path) as z:\n"
                                   "        bad = z.testzip()\n"
                                   "        print('ok' if bad is None else 'bad ' + bad)\n"
                                   "        for i in z.infolist():\n"
                                   "            if bad is None:\n"
                                   "                print('%s\\t%04d-%02d-%02d %02d:%02d:%02d\\t%d\\t%s' % ((i.filename,) + "
                                   "i.date_time + (i.compress_type, hashlib.sha256(z.read(i)).hexdigest())))\n"
                                   "    print('\\f')\n",
                                   args);
    std::vector<std::string> listings;
    std::size_t from = 0;
    // Splits on form feed plus newline. For example, "ok\nA\n\f\nbad X\n\f\n" gives "ok\nA\n" and
    // "bad X\n".
    for (std::size_t at; (at = out.find("\f\n", from)) != std::string::npos; from = at + 2)
        listings.push_back(out.substr(from, at - from));
    EXPECT_EQ(listings.size(), archives.size());
    // If python3 printed fewer listings, the expectation above already reports it; resize keeps
    // the callers' indexing in range.
    listings.resize(archives.size());
    return listings;
}

std::string inspect(const Bytes& archive) { return inspect_all({archive}).at(0); }

// One field of every line after the first of `inspect`, joined with newlines.
std::string column(const std::string& listing, int field, bool skip_directories = false) {
    std::istringstream in(listing);
    std::string line, out;
    // Skips the status line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        // An input may list directory entries that a repack leaves out, so comparisons of an input
        // with its repack skip names ending in '/'.
        if (skip_directories && !fields.empty() && fields[0].ends_with('/')) continue;
        // Lines with too few fields contribute nothing rather than an empty line.
        if (static_cast<std::size_t>(field) < fields.size()) out += fields[field] + "\n";
    }
    return out;
}

// Offsets of the local headers, walked from the start (the builders above write no data descriptors).
std::vector<std::size_t> local_headers(const Bytes& zip) {
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    // A local header needs the PK 03 04 signature and 30 bytes in range. The walk stops at the
    // first other signature, such as the central directory.
    while (at + 30 <= zip.size() && zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 3 && zip[at + 3] == 4) {
        offsets.push_back(at);
        // Little-endian 16-bit field at offset o from the current header.
        auto u16 = [&](std::size_t o) { return std::size_t{zip[at + o]} | std::size_t{zip[at + o + 1]} << 8; };
        // The compressed size is the 32-bit field at offset 18. This sizing is valid because the
        // builders write no data descriptors.
        const std::size_t size = u16(18) | u16(20) << 16;
        // The next header starts after 30 fixed bytes, the name (length at 26), the extra field
        // (length at 28) and the data. For example, name "a.txt", no extra field and 4 bytes of
        // data: the next header is at 39.
        at += 30 + u16(26) + u16(28) + size;
    }
    return offsets;
}

std::size_t data_offset(const Bytes& zip, std::size_t index) {
    const std::size_t at = local_headers(zip).at(index);
    // The same name and extra lengths, read from the entry's header, give where its data starts.
    return at + 30 + (zip[at + 26] | zip[at + 27] << 8) + (zip[at + 28] | zip[at + 29] << 8);
}

// Flips one byte inside the stored data of entry `index`: its CRC-32 no longer matches.
Bytes with_bad_crc(Bytes zip, std::size_t index) {
    // Toggles one bit of the sixth content byte. The entry must be stored and at least six bytes
    // long for this to hit its content.
    zip.at(data_offset(zip, index) + 5) ^= 0x20;
    return zip;
}

// A reserved block type as the first Deflate block of entry `index`.
Bytes with_broken_deflate(Bytes zip, std::size_t index) {
    // The entry must be deflated for this byte to be read as a block header.
    zip.at(data_offset(zip, index)) = 0xFF;
    return zip;
}

// The default path has a .docx name; callers pass std::nullopt to test an input with no path.
RepairInput input(Bytes data, std::optional<fs::path> path = fs::path("/docs/Report.docx")) {
    return {std::move(data), std::move(path)};
}

// Seconds since the Unix epoch for a calendar day plus a time of day.
std::int64_t unix_time(std::chrono::sys_days day, std::chrono::seconds time_of_day = {}) {
    return (std::chrono::sys_seconds(day) + time_of_day).time_since_epoch().count();
}

// Default engine, used wherever timestamps do not matter.
const OfficeEngine engine;

TEST(OfficeEngine, InputExtension) {
    struct Case {
        std::optional<fs::path> path;
        std::optional<std::string> extension;
    };
    // The extension is the last one after the final dot, lower-cased, with non-ASCII letters
    // included. A trailing slash is ignored. "notes." gives an empty string, unlike a name with no
    // dot, which gives none. A leading-dot name like ".docx" has no extension, but "..docx" does.
    // A path ending in ".." has none. A byte that is not valid UTF-8 becomes the encoding of
    // U+FFFD.
    const Case cases[] = {
        {fs::path("/docs/Report.DOCX"), "docx"},
        {fs::path("archive.tar.gz"), "gz"},
        {fs::path("/docs/notes."), ""},
        {fs::path("..docx"), "docx"},
        {fs::path("/docs/.docx"), std::nullopt},
        {fs::path("README"), std::nullopt},
        {std::nullopt, std::nullopt},
        {fs::path("/"), std::nullopt},
        {fs::path("/docs/x.docx/.."), std::nullopt},
        {fs::path("/docs/Lettera.DocX/"), "docx"},
        {fs::path("/docs/Modulo.\xC3\x80\xC3\x89Z"), "\xC3\xA0\xC3\xA9z"},  // ÀÉZ
        {fs::path("/docs/bad.D\xFF"), "d\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OfficeEngine::input_extension(input({}, c.path)), c.extension)
            << (c.path ? c.path->string() : "(no path)");
}

TEST(OfficeEngine, Diagnosis) {
    const std::string lone_template = content_types(kTemplate);
    std::vector<Part> stored_types = word_parts(lone_template);
    stored_types[0].stored = true;
    std::vector<Part> stored_body = word_parts(content_types(kDocument));
    stored_body[2].stored = true;
    // Indexes into zips; the order must match the list passed to make_zips.
    enum { kPlain, kLowerCase, kSlash, kStoredTypes, kTemplateDocx, kSoundDocx, kBoth, kUtf16, kNoBody,
           kTemplateNoBody, kStoredBody, kXlsx, kEmptyTypes };
    const std::vector<Bytes> zips = make_zips({
        {{"a.txt", "ciao"}},
        {{"[content_types].xml", lone_template}, {"word/document.xml", kBody}},
        {{"/[Content_Types].xml", lone_template}, {"word/document.xml", kBody}},
        stored_types,
        word_parts(lone_template),
        word_parts(content_types(kDocument)),
        word_parts(content_types(kTemplate, kDocument)),
        word_parts(utf16le_with_bom(lone_template)),
        {{"[Content_Types].xml", content_types(kDocument)}},
        {{"[Content_Types].xml", lone_template}},
        stored_body,
        {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>", true}},
        {{"[Content_Types].xml", "<Types/>"}},
    });
    const Bytes& template_docx = zips[kTemplateDocx];

    struct Case {
        const char* what;
        Bytes data;
        std::optional<fs::path> path;
        bool accepted;
        std::vector<std::string> codes;
        bool intact;
    };
    // Only a root entry named exactly [Content_Types].xml that reads back without error counts. A
    // lower-case name, a leading slash, a bad CRC or broken Deflate all give
    // ooxml.content_types.missing and a refusal. ooxml.docx.template_mismatch appears only when
    // the path's extension is docx, in any case, and the main part is the template type. A missing
    // path, or names "docx" and "docx.", are not flagged. A package with no body is still intact,
    // while a damaged part makes an accepted package not intact with no issue reported.
    const Case cases[] = {
        {"plain archive", zips[kPlain], "a.docx", false, {"ooxml.content_types.missing"}, false},
        {"lower-case name", zips[kLowerCase],
         "a.docx", false, {"ooxml.content_types.missing"}, false},
        {"leading slash", zips[kSlash],
         "a.docx", false, {"ooxml.content_types.missing"}, false},
        {"content types with a bad CRC", with_bad_crc(zips[kStoredTypes], 0), "a.docx", false,
         {"ooxml.content_types.missing"}, false},
        {"content types with broken Deflate", with_broken_deflate(template_docx, 0), "a.docx", false,
         {"ooxml.content_types.missing"}, false},
        {"not an archive", bytes("hello"), "a.docx", false, {"ooxml.content_types.missing"}, false},
        {"template only, upper-case extension", template_docx, "/docs/Report.DOCX", true,
         {"ooxml.docx.template_mismatch"}, false},
        {"both main types", zips[kBoth], "a.docx", true, {}, true},
        {"UTF-16 content types", zips[kUtf16], "a.docx", true, {}, true},
        {"sound document", zips[kSoundDocx], "a.docx", true, {}, true},
        {"no document part", zips[kNoBody], "a.docx", true,
         {"ooxml.document.missing"}, true},
        {"template only, no document part", zips[kTemplateNoBody], "a.docx", true,
         {"ooxml.docx.template_mismatch", "ooxml.document.missing"}, false},
        {"damaged document part", with_bad_crc(zips[kStoredBody], 2), "a.docx", true,
         {"ooxml.document.missing"}, false},
        {"genuine template", template_docx, "a.dotx", true, {}, false},
        {"template only, no path", template_docx, std::nullopt, true, {}, false},
        {"template only, named docx", template_docx, "/docs/docx", true, {}, false},
        {"template only, named docx.", template_docx, "/docs/docx.", true, {}, false},
        {"spreadsheet with a damaged part", with_bad_crc(zips[kXlsx], 1), "a.xlsx", true, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RepairInput in = input(c.data, c.path);
        EXPECT_EQ(engine.can_handle(in), c.accepted);
        const Diagnosis d = engine.diagnose(in);
        EXPECT_EQ(d.format, "Office (OOXML)");
        std::vector<std::string> codes;
        for (const auto& issue : d.issues) {
            codes.push_back(issue.code);
            EXPECT_FALSE(issue.offset.has_value());
            // Only the missing content types issue is Critical; every other code here is Major.
            EXPECT_EQ(issue.severity,
                      issue.code == "ooxml.content_types.missing" ? Severity::Critical : Severity::Major);
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(engine.is_intact(as_view(c.data)), c.intact);
    }
    const Diagnosis d = engine.diagnose(input(template_docx));
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].message,
              "Il file .docx è dichiarato internamente come 'template' (.dotx): Word lo rifiuta anche se i dati sono "
              "integri. Correggibile.");
    EXPECT_EQ(engine.diagnose(input(bytes("x"))).issues.at(0).message,
              "Manca [Content_Types].xml: non è un documento Office valido.");
    EXPECT_EQ(engine.diagnose(input(zips[kEmptyTypes])).issues.at(0).message,
              "Manca word/document.xml: il corpo del documento non è presente.");
}

TEST(OfficeEngine, FirstInTheEngineList) {
    const EngineList engines = default_engines();
    EXPECT_EQ(engines.front()->display_name(), "Office (OOXML)");
    // A stored .docx fixture must be taken by the Office engine rather than by an engine later in
    // the list.
    const RepairInput in = input(test::read_file(fs::path(ORVANE_FIXTURES) / "office-stored.docx"));
    EXPECT_EQ(choose_engine(engines, in), engines.front().get());
}

// Documents written by other programs: intact, and a direct repack keeps every part.
TEST(OfficeEngine, RealDocumentsAreIntact) {
    const fs::path docx = "/usr/lib/python3/dist-packages/docx/templates/default.docx";
    const fs::path readxl = test::testdata_dir() / "r-cran-readxl/usr/lib/R/site-library/readxl/extdata";
    const fs::path openxlsx = test::testdata_dir() / "r-cran-openxlsx/usr/lib/R/site-library/openxlsx/extdata";
    ORVANE_REQUIRE_PATH(docx);
    ORVANE_REQUIRE_PATH(readxl);
    ORVANE_REQUIRE_PATH(openxlsx);
    std::vector<fs::path> files = {docx};
    for (const auto& dir : {readxl, openxlsx})
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".xlsx") files.push_back(entry.path());
    ASSERT_GE(files.size(), 3u);

    const EngineList engines = default_engines();
    // Each input and its repack are kept side by side, so one python3 run lists all of them.
    std::vector<Bytes> archives;  // each input followed by its repacked copy
    std::vector<RepairOutcome> repacked;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        const RepairInput in = input(test::read_file(file), file);
        EXPECT_TRUE(engine.can_handle(in));
        EXPECT_TRUE(engine.diagnose(in).issues.empty());
        EXPECT_TRUE(engine.is_intact(as_view(in.data)));
        // Through dispatch a sound real document is healthy; the direct repair below still repacks
        // it.
        const auto healthy = run_repair(engines, in);
        ASSERT_TRUE(healthy.has_value());
        EXPECT_TRUE(healthy->healthy);

        auto outcome = engine.repair(in);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        archives.push_back(in.data);
        archives.push_back(outcome->output);
        repacked.push_back(std::move(*outcome));
    }
    const std::vector<std::string> listings = inspect_all(archives);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        const std::string &before = listings[2 * i], &after = listings[2 * i + 1];
        // The repack must pass testzip.
        ASSERT_EQ(after.substr(0, 3), "ok\n");
        const std::string names = column(after, 0);
        // Same entry names in the same order as the input, except the input's directory entries,
        // and identical content hashes.
        EXPECT_EQ(names, column(before, 0, true));
        EXPECT_EQ(column(after, 3), column(before, 3, true));
        // Number of parts written, which the log line reports.
        const auto parts = std::count(names.begin(), names.end(), '\n');
        EXPECT_EQ(repacked[i].log, std::vector<std::string>{"Nessuna correzione OOXML applicabile; " +
                                                            std::to_string(parts) + " parti ricompattate."});
        EXPECT_FLOAT_EQ(repacked[i].confidence, 0.5f);
        EXPECT_TRUE(repacked[i].validated);
    }

    // The same real document declared as a template, under a Word name, comes out corrected.
    TempDir dir;
    // Rewrites the real document with its content types changed from the document to the template
    // main type, copying every other entry unchanged. Both types contain no spaces, so they pass
    // unquoted.
    python(dir,
           "import sys, zipfile\n"
           "with zipfile.ZipFile(sys.argv[1]) as i, zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as o:\n"
           "    for info in i.infolist():\n"
           "        data = i.read(info)\n"
           "        if info.filename == '[Content_Types].xml':\n"
           "            data = data.replace(sys.argv[3].encode(), sys.argv[4].encode())\n"
           "        o.writestr(info, data)\n",
           "'" + docx.string() + "' '" + (dir / "t.docx").string() + "' " + kDocument + " " + kTemplate);
    const RepairInput in = input(test::read_file(dir / "t.docx"));
    EXPECT_FALSE(engine.is_intact(as_view(in.data)));
    const auto outcome = run_repair(engines, in);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->log.at(0), kCorrectedLine);
    EXPECT_FLOAT_EQ(outcome->confidence, 0.9f);
    EXPECT_TRUE(outcome->validated);
    // The corrected copy's content equals the original document's own repack, listings[1], so the
    // correction restores exactly the original content types.
    EXPECT_EQ(column(inspect(outcome->output), 3), column(listings[1], 3));
}

// 2024-05-17 14:03:59 UTC: the entries carry 14:03:58, MS-DOS time having two-second steps.
const std::int64_t kNow = unix_time(std::chrono::sys_days{std::chrono::year{2024} / 5 / 17},
                                    std::chrono::hours{14} + std::chrono::minutes{3} + std::chrono::seconds{59});

TEST(OfficeEngine, TemplateDocxIsCorrected) {
    // Binary content with embedded zero bytes; the explicit length keeps them.
    const std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF\xFE", 18);
    // Directory entries and a second [Content_Types].xml under word/ are included. Only the root
    // one is corrected, with both its template overrides changed, while the nested copy keeps its
    // template type.
    const std::vector<Part> parts = {
        {"[Content_Types].xml", content_types(kTemplate, kTemplate, "\xFF\xC3")},
        {"_rels/.rels", kRels},
        {"word/", ""},
        {"word/document.xml", kBody},
        {"word/[Content_Types].xml", content_types(kTemplate)},
        {"word/media/image1.png", png, true},
        {"docProps/", ""},
    };
    // Every ill-formed sequence of the corrected part becomes U+FFFD; every other part stays as it was.
    std::vector<Part> expected_parts = parts;
    expected_parts[0].data = content_types(kDocument, kDocument, "\xEF\xBF\xBD\xEF\xBF\xBD");
    std::erase_if(expected_parts, [](const Part& p) { return p.name.ends_with('/'); });
    const std::vector<Bytes> zips = make_zips({parts, expected_parts});
    const Bytes &package = zips[0], &expected = zips[1];

    // Every clock read returns kNow, so each written timestamp is known in advance.
    const OfficeEngine fixed_clock([] { return kNow; });
    const EngineList engines = default_engines();
    const RepairInput docx = input(package);
    // The dispatch takes the input to the repair, since the template test refuses it.
    ASSERT_EQ(choose_engine(engines, docx)->display_name(), "Office (OOXML)");
    EXPECT_FALSE(fixed_clock.is_intact(as_view(package)));

    const auto outcome = fixed_clock.repair(docx);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->log, (std::vector<std::string>{
                                kCorrectedLine, "Archivio ricompattato con 5 parti; documento riapribile."}));
    EXPECT_FLOAT_EQ(outcome->confidence, 0.9f);
    EXPECT_TRUE(outcome->validated);
    EXPECT_FALSE(outcome->healthy);
    EXPECT_FALSE(outcome->partial || outcome->extension || outcome->file_name);
    EXPECT_TRUE(engine.is_intact(as_view(outcome->output)));

    // The same package under another extension is repacked untouched and fails validation.
    const auto other = fixed_clock.repair(input(package, fs::path("/docs/Report.dotx")));
    ASSERT_TRUE(other.has_value()) << other.error().message;
    EXPECT_EQ(other->log, std::vector<std::string>{"Nessuna correzione OOXML applicabile; 5 parti ricompattate."});
    EXPECT_FLOAT_EQ(other->confidence, 0.2f);
    EXPECT_FALSE(other->validated);
    EXPECT_FALSE(engine.is_intact(as_view(other->output)));

    const auto listings = inspect_all({outcome->output, expected, other->output, package});
    // For both repacks: the same names as expected, every timestamp kNow rounded down to the even
    // second, and method 8 (Deflate) for all five entries, including the stored image.
    for (const std::size_t i : {0, 2}) {
        ASSERT_EQ(listings[i].substr(0, 3), "ok\n");
        EXPECT_EQ(column(listings[i], 0), column(listings[1], 0));
        std::string stamps;
        for (int k = 0; k < 5; ++k) stamps += "2024-05-17 14:03:58\n";
        EXPECT_EQ(column(listings[i], 1), stamps);
        EXPECT_EQ(column(listings[i], 2), "8\n8\n8\n8\n8\n");
    }
    // The corrected copy's content matches the expected package.
    EXPECT_EQ(column(listings[0], 3), column(listings[1], 3));
    // The uncorrected copy's content matches the input minus its directories.
    EXPECT_EQ(column(listings[2], 3), column(listings[3], 3, true));
}

// The template main part is corrected even when the glossary part already has the document type;
// the result matches a package declaring both as document.
TEST(OfficeEngine, BothMainTypesAreStillCorrected) {
    const auto zips =
        make_zips({word_parts(content_types(kTemplate, kDocument)), word_parts(content_types(kDocument, kDocument))});
    const auto outcome = engine.repair(input(zips[0]));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->log.at(0), kCorrectedLine);
    const auto listings = inspect_all({outcome->output, zips[1]});
    EXPECT_EQ(column(listings[0], 3), column(listings[1], 3));
}

// The clock is read once per written part, just before the part starts.
TEST(OfficeEngine, TimeStamps) {
    using namespace std::chrono;
    struct Case {
        std::vector<std::int64_t> times;
        std::string stamps;
    };
    // Whole-second times round down to an even second. Anything before the MS-DOS range, including
    // 0 and -1, becomes its floor, 1980-01-01 00:00:00. The last second of the range gives :58,
    // and one second past the range falls back to the floor rather than the maximum.
    const Case cases[] = {
        {{kNow, kNow + 2, kNow + 61}, "2024-05-17 14:03:58\n2024-05-17 14:04:00\n2024-05-17 14:05:00\n"},
        {{0, -1, unix_time(sys_days{year{1979} / 12 / 31}, hours{23} + minutes{59} + seconds{59})},
         "1980-01-01 00:00:00\n1980-01-01 00:00:00\n1980-01-01 00:00:00\n"},
        {{unix_time(sys_days{year{1980} / 1 / 1}, seconds{1}),
          unix_time(sys_days{year{2107} / 12 / 31}, hours{23} + minutes{59} + seconds{59}),
          unix_time(sys_days{year{2108} / 1 / 1})},
         "1980-01-01 00:00:00\n2107-12-31 23:59:58\n1980-01-01 00:00:00\n"},
    };
    std::vector<Part> parts = word_parts(content_types(kDocument));
    // A directory entry makes four entries, of which only three are written, so the clock is read
    // three times.
    parts.insert(parts.begin() + 1, Part{"_rels/", ""});
    const Bytes package = make_zip(parts);
    std::vector<Bytes> outputs;
    for (const auto& c : cases) {
        std::size_t calls = 0;
        // Each read takes the next time; at() throws if the engine reads the clock more often than
        // the case provides.
        const OfficeEngine stepping([&] { return c.times.at(calls++); });
        auto outcome = stepping.repair(input(package));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(calls, 3u);
        outputs.push_back(std::move(outcome->output));
    }
    const auto listings = inspect_all(outputs);
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(column(listings[i], 1), cases[i].stamps);
}

TEST(OfficeEngine, DamagedPartIsNotIntactAndFailsTheRepair) {
    std::vector<Part> parts = word_parts(content_types(kDocument));
    // A stored part over 200 bytes, so with_bad_crc lands in its content; the copy below is
    // deflated for with_broken_deflate.
    parts.push_back({"word/styles.xml", "<w:styles>" + std::string(200, 's') + "</w:styles>", true});
    std::vector<Part> deflated_parts = parts;
    deflated_parts.back().stored = false;
    const auto zips = make_zips({parts, deflated_parts});
    const Bytes bad_header = [&] {
        Bytes b = zips[0];
        // Overwrites the first byte of entry 3's local-header signature.
        b.at(local_headers(b).at(3)) = 'X';
        return b;
    }();
    struct Case {
        const char* what;
        Bytes data;
        std::string error_start;
    };
    const Case cases[] = {
        {"bad CRC", with_bad_crc(zips[0], 3), "Impossibile leggere «word/styles.xml»: "},
        {"broken Deflate", with_broken_deflate(zips[1], 3), "Impossibile leggere «word/styles.xml»: "},
        {"damaged local header", bad_header, "Voce 3 illeggibile: "},
        {"not an archive", bytes("PK\x03\x04 nothing else"), "Impossibile aprire l'archivio OOXML: "},
    };
    const EngineList engines = default_engines();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RepairInput in = input(c.data);
        EXPECT_FALSE(engine.is_intact(as_view(c.data)));
        const auto outcome = engine.repair(in);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().message.starts_with(c.error_start)) << outcome.error().message;
        // The error must carry the reader's own detail after the prefix, not the prefix alone.
        EXPECT_GT(outcome.error().message.size(), c.error_start.size()) << "the reader's text follows";
        // Dispatch runs only inputs the engine accepts, and then must report the same error as the
        // direct repair.
        if (engine.can_handle(in)) {
            const auto dispatched = run_repair(engines, in);
            ASSERT_FALSE(dispatched.has_value());
            EXPECT_EQ(dispatched.error().message, outcome.error().message);
        }
    }
}

// A real document packed again by common tools: with LZMA it is read and intact; with a part in a
// method no library here decodes, or encrypted, it is not verified, never damaged, and gets no copy.
TEST(OfficeEngine, PartsNotReadHereLeaveTheDocumentNotVerified) {
    const fs::path docx = "/usr/lib/python3/dist-packages/docx/templates/default.docx";
    ORVANE_REQUIRE_PATH(docx);
    ORVANE_REQUIRE_PATH("/usr/bin/7zz");
    TempDir dir;
    // Unpacks the real document afresh for each case, removing the output and working directory
    // left by the previous case.
    const std::string unpack = "cd '" + dir.path().string() + "' && rm -rf p out.docx && mkdir p && cd p && unzip -q '" +
                               docx.string() + "' && ";
    // Repacks every entry except the body, which each case then adds on its own with a different
    // method or with encryption.
    const std::string rest = "zip -q -r -X ../out.docx . -x word/document.xml && ";
    struct Case {
        const char* name;
        std::string command;
        std::optional<std::string> unread;
    };
    const Case cases[] = {
        {"LZMA", "7zz a -tzip -mm=LZMA ../out.docx '[Content_Types].xml' _rels docProps word", std::nullopt},
        {"body in Deflate64", rest + "7zz a -tzip -mm=Deflate64 ../out.docx word/document.xml",
         "contenuto non verificato: 1 voce compressa con Deflate64, che qui non si decodifica"},
        {"body encrypted", rest + "zip -q -X -e -P Segreto1 ../out.docx word/document.xml",
         "contenuto non verificato: 1 voce cifrata, illeggibile senza password"},
    };
    const EngineList engines = default_engines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(test::run(unpack + c.command + " >/dev/null"), 0);
        // The external archiver must be able to test the result with the same password before the
        // engine sees it.
        ASSERT_EQ(test::run("7zz t -pSegreto1 '" + (dir / "out.docx").string() + "' >/dev/null"), 0);
        RepairInput in = input(test::read_file(dir / "out.docx"));
        ASSERT_EQ(choose_engine(engines, in), engines.front().get());
        test::expect_intact_or_unverified(run_diagnosis_and_repair(engines, std::move(in)), "ooxml", c.unread);
    }
}

// Checking a part streams it, so the part bound does not apply there; only the repack, which
// holds each part whole, refuses a part above it.
TEST(OfficeEngine, PartAboveTheBoundIsCheckedButNotRepacked) {
    // Uses the system clock and a 1000-byte part bound.
    const OfficeEngine bounded(zip::system_now, 1000);
    const std::vector<Part> small = word_parts(content_types(kDocument));
    std::vector<Part> big_part = small, big_types = small, big_template = word_parts(content_types(kTemplate));
    big_part.push_back({"word/media/big.bin", std::string(1001, 'b')});
    // Pads the content types to more than 1000 bytes. Reading it for the checks is not limited by
    // the bound, so the package stays intact with no issues.
    big_types.front().data += std::string(1000, ' ');
    big_template.push_back({"word/media/big.bin", std::string(1001, 'b')});
    const auto zips = make_zips({small, big_part, big_types, big_template});

    EXPECT_TRUE(bounded.is_intact(as_view(zips[0])));
    EXPECT_TRUE(bounded.can_handle(input(zips[1])));
    EXPECT_TRUE(bounded.is_intact(as_view(zips[1])));
    EXPECT_TRUE(bounded.can_handle(input(zips[2])));
    EXPECT_TRUE(bounded.is_intact(as_view(zips[2])));
    EXPECT_TRUE(bounded.diagnose(input(zips[2])).issues.empty());

    // The template package needs a repack to be fixed, and that repack refuses the 1001-byte part;
    // the default engine, without this bound, repairs it.
    EXPECT_FALSE(bounded.is_intact(as_view(zips[3])));
    const auto outcome = bounded.repair(input(zips[3]));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message.starts_with("Impossibile leggere «word/media/big.bin»: "))
        << outcome.error().message;
    EXPECT_TRUE(engine.repair(input(zips[3])).has_value());
}

}  // namespace
}  // namespace orvane::core

namespace orvane::core {
namespace {

// A Word document of one long table, made by python-docx (rows copied from a first one, as the
// library itself would be far slower at it), whose content types name the template main type: the
// damage the repair is for. `rows` of eight cells that repeat every ten rows compress over 100 times.
Bytes table_docx(const TempDir& dir, int rows) {
    // The script deep-copies the first row and gives each cell a number: i % 10 * 8 + j. For
    // example, row 13, cell 2 gets 26. It saves a temporary file, then rewrites every entry with
    // Deflate, turning the document main type into the template type.
    const fs::path script = dir / "table.py", out = dir / "table.docx";
    test::write_file(script, bytes(R"(import copy, sys, zipfile, docx
out, rows = sys.argv[1], int(sys.argv[2])
d = docx.Document()
table = d.add_table(rows=1, cols=8)
table.style = d.styles['Table Grid']
first = table.rows[0]._tr
for i in range(1, rows):
    tr = copy.deepcopy(first)
    for j, t in enumerate(tr.iter(docx.oxml.ns.qn('w:p'))):
        t.append(docx.oxml.parse_xml('<w:r %s><w:t>%d</w:t></w:r>' % (docx.oxml.ns.nsdecls('w'), i % 10 * 8 + j)))
    table._tbl.append(tr)
d.save(out + '.tmp')
with zipfile.ZipFile(out + '.tmp') as src, zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as dst:
    for info in src.infolist():
        data = src.read(info)
        if info.filename == '[Content_Types].xml':
            data = data.replace(b'wordprocessingml.document.main+xml', b'wordprocessingml.template.main+xml')
        dst.writestr(info, data)
)"));
    // Debian's python3-docx, whichever python3 comes first on the path.
    EXPECT_EQ(test::run("/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' " + std::to_string(rows)),
              0);
    return test::read_file(out);
}

// How many rows python-docx finds in the table of a document.
int table_rows(const TempDir& dir, const Bytes& document) {
    const fs::path file = dir / "copy.docx";
    test::write_file(file, document);
    std::string out;
    EXPECT_EQ(test::run("/usr/bin/python3 -c \"import docx, sys; print(len(docx.Document(sys.argv[1]).tables[0].rows))\" '" +
                            file.string() + "'",
                        &out),
              0);
    // atoi yields 0 on empty or failed output, which then fails the row-count comparison.
    return std::atoi(out.c_str());
}

// A table that compresses a hundred times is repaired within its budget, like any sound document
// whose parts fit the part bound; the copy opens in python-docx with every row.
TEST(OfficeEngine, TableHeavyDocumentIsRepaired) {
    TempDir dir;
    constexpr int kRows = 40'000;
    RepairInput docx{table_docx(dir, kRows), fs::path("/docs/Tabella.docx")};
    // The input must exceed 100,000 bytes, so the repair handles a sizeable, highly compressed
    // body.
    ASSERT_GT(docx.data.size(), 100'000u);
    const EngineList engines = default_engines();
    const DiagnosedRepair both = run_diagnosis_and_repair(engines, std::move(docx));
    ASSERT_TRUE(both.diagnosis.has_value());
    ASSERT_EQ(both.diagnosis->issues.size(), 1u);
    EXPECT_EQ(both.diagnosis->issues[0].code, "ooxml.docx.template_mismatch");
    ASSERT_TRUE(both.repair.has_value()) << both.repair.error().message;
    // unverified must be empty: the budget was enough for the full check.
    EXPECT_FALSE(both.repair->unverified) << *both.repair->unverified;
    EXPECT_TRUE(both.repair->validated);
    EXPECT_FLOAT_EQ(both.repair->confidence, 0.9f);
    ASSERT_FALSE(both.repair->log.empty());
    EXPECT_EQ(both.repair->log.front(), kCorrectedLine);
    EXPECT_EQ(table_rows(dir, both.repair->output), kRows);
}

// The most memory that `work` holds at once.
std::int64_t peak_held(const std::function<void()>& work) {
    // Both limits are at their maximum, so neither the budget nor the memory scope stops the work
    // being measured.
    Budget unbounded(UINT64_MAX, UINT64_MAX);
    MemoryScope memory(unbounded, UINT64_MAX);
    const std::int64_t before = MemoryScope::peak();
    work();
    // The growth in peak during the work, measured from the peak before it started.
    return MemoryScope::peak() - before;
}

// The repack takes memory as its copy needs it: a workbook of a few kilobytes does not set a
// gigabyte aside for a copy that its budget would let grow that large.
TEST(OfficeEngine, RepackHoldsWhatItsCopyNeeds) {
    const Bytes package = make_zip(word_parts(content_types(kTemplate)));
    std::optional<RepairResult> outcome;
    const std::int64_t held = peak_held([&] { outcome = engine.repair(input(package)); });
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_TRUE((*outcome)->validated);
    // Less than 16 MiB (16 << 20 bytes) may be held at once while repairing this small package.
    EXPECT_LT(held, std::int64_t{16} << 20);
}

}  // namespace
}  // namespace orvane::core
