#include "engines/pdf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;
using test::read_file;
using test::run;
using test::TempDir;
using test::text;
using test::write_file;

std::vector<std::string> codes(const Diagnosis& d) {
    std::vector<std::string> out;
    for (const auto& issue : d.issues) out.push_back(issue.code);
    return out;
}

RepairInput input_of(Bytes data) { return RepairInput{std::move(data), std::filesystem::path("doc.pdf")}; }

std::string_view chars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(PdfEngine, HeaderWindowEndsAtOffset1024) {
    struct Case {
        std::size_t offset;
        bool taken;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{1024, true}, Case{1025, false}}) {
        Bytes data(c.offset, 'x');
        const Bytes tail = bytes("%PDF-1.4\n");
        data.insert(data.end(), tail.begin(), tail.end());
        data.resize(2048, 'x');
        const PdfEngine engine;
        EXPECT_EQ(engine.can_handle(input_of(data)), c.taken) << c.offset;
        const auto d = engine.diagnose(input_of(data));
        EXPECT_EQ(d.format, "PDF");
        if (!c.taken) {
            EXPECT_EQ(codes(d), std::vector<std::string>{"pdf.magic.missing"}) << c.offset;
        }
    }
    // The marker must lie whole inside the input and inside the window.
    EXPECT_FALSE(PdfEngine().can_handle(input_of(bytes("%PDF"))));
    EXPECT_TRUE(PdfEngine().can_handle(input_of(bytes("%PDF-"))));
    Bytes cut = bytes(std::string(1026, 'x') + "%PD");
    EXPECT_FALSE(PdfEngine::has_header(cut));
}

TEST(PdfEngine, KeywordChecksSearchTheWholeFile) {
    struct Case {
        std::string data;
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"%PDF", {"pdf.magic.missing"}},
        {"%PDF-", {"pdf.startxref.missing", "pdf.eof.missing", "pdf.unreadable"}},
        {"%PDF-1.4\nstartxref\n0\n", {"pdf.eof.missing", "pdf.unreadable"}},
        {"%PDF-1.4\n%%EOF\n", {"pdf.startxref.missing", "pdf.unreadable"}},
        // Both keywords in the middle, with other bytes after them.
        {"%PDF-1.4\nstartxref\n9\n%%EOF\n1 0 obj\n<< >>\nendobj\n", {"pdf.unreadable"}},
        {"%PDF-1.4\nstartxre\n%%EO\n", {"pdf.startxref.missing", "pdf.eof.missing", "pdf.unreadable"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codes(PdfEngine().diagnose(input_of(bytes(c.data)))), c.codes) << c.data;
        for (const auto& issue : PdfEngine().diagnose(input_of(bytes(c.data))).issues)
            EXPECT_FALSE(issue.offset.has_value());
    }
}

TEST(PdfEngine, IntactMeansOpensAsItIsWhateverTheKeywordsSay) {
    // Without its "%%EOF" the document still opens: reported, yet intact, so the dispatcher keeps it.
    Bytes data = read_file(std::filesystem::path(ORVANE_FIXTURES) / "pdf-table.pdf");
    ASSERT_TRUE(text(data).ends_with("%%EOF\n"));
    data.resize(data.size() - 6);
    EXPECT_EQ(codes(PdfEngine().diagnose(input_of(data))), std::vector<std::string>{"pdf.eof.missing"});
    const auto outcome = run_repair(default_engines(), input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->healthy);
    EXPECT_EQ(outcome->output, data);

    // A stream whose length is wrong opens only through recovery: not intact, and repaired.
    const Bytes bad = read_file(std::filesystem::path(ORVANE_FIXTURES) / "pdf-table-bad-length.pdf");
    EXPECT_FALSE(PdfEngine().is_intact(bad));
    EXPECT_EQ(codes(PdfEngine().diagnose(input_of(bad))), std::vector<std::string>{"pdf.unreadable"});
    const auto repaired = run_repair(default_engines(), input_of(bad));
    ASSERT_TRUE(repaired.has_value());
    EXPECT_FALSE(repaired->healthy);
    EXPECT_TRUE(repaired->validated);
    EXPECT_TRUE(PdfEngine().is_intact(repaired->output));
}

TEST(PdfEngine, UnloadableInputRecoversNothing) {
    const auto outcome = PdfEngine().repair(input_of(bytes("%PDF-1.4\nnothing here\n")));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->output.empty());
    ASSERT_EQ(outcome->log.size(), 2u);
    EXPECT_TRUE(outcome->log[0].starts_with("PDF troppo danneggiato per essere aperto: ")) << outcome->log[0];
    EXPECT_GT(outcome->log[0].size(), std::string("PDF troppo danneggiato per essere aperto: ").size());
    EXPECT_EQ(outcome->log[1], "Per un recupero più aggressivo servirebbe un tool esterno (qpdf/mutool).");
    EXPECT_EQ(outcome->confidence, 0.0f);
    EXPECT_FALSE(outcome->validated);
    EXPECT_FALSE(outcome->healthy);
}

// ---- small documents made here ----

// A PDF with a classic cross-reference table whose objects are `objects`, numbered from 1; object 1
// is the catalog.
Bytes make_pdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string digits = std::to_string(offset);
        out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return bytes(out);
}

std::string stream_object(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// LZW data of 9-bit codes.
std::string lzw(const std::vector<int>& codes) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const int code : codes) {
        buffer = (buffer << 9) | static_cast<unsigned>(code);
        for (bits += 9; bits >= 8; bits -= 8) out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
    }
    if (bits > 0) out.push_back(static_cast<char>((buffer << (8 - bits)) & 0xFF));
    return out;
}

std::string deflated(const std::string& data) {
    std::string out(compressBound(data.size()), '\0');
    uLongf size = out.size();
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       data.size()),
              Z_OK);
    out.resize(size);
    return out;
}

const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string kOnePage = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
const std::string kDrawing = "0 0 m 100 100 l S";

bool passes_check(const TempDir& dir, const Bytes& pdf, std::string* report = nullptr) {
    const auto path = dir / "checked.pdf";
    write_file(path, pdf);
    return run("qpdf --check '" + path.string() + "' 2>&1", report) == 0;
}

const std::string kRewritten = "Tabella xref e trailer ricostruiti; PDF riscritto.";
const std::string kContentKept =
    "Il contenuto danneggiato resta tale e quale nella copia: la riparazione ricostruisce solo la struttura.";

// What a reader drawing every page says of the file on its error output: poppler, or mupdf, whose note
// that it was built without colour management and its page lines are left out. Empty when it draws the
// file cleanly.
std::string reader_complaints(const std::filesystem::path& p, bool poppler) {
    std::string said;
    const int status =
        poppler ? run("pdftoppm -r 10 -gray '" + p.string() + "' 2>&1 >/dev/null", &said)
                : run("mutool draw -r 10 -o /dev/null '" + p.string() + "' 2>&1 >/dev/null | grep -v -e 'ICC support' -e '^page '", &said);
    if (poppler && status != 0 && said.empty()) said = "exit status " + std::to_string(status);
    return said;
}

// Whether qpdf --check, or a reader drawing every page, finds something wrong with the file.
bool readers_see_fault(const TempDir& dir, const Bytes& pdf) {
    if (!passes_check(dir, pdf)) return true;
    const auto checked = dir / "checked.pdf";
    if (run("mutool draw -o /dev/null '" + checked.string() + "' >/dev/null 2>&1") != 0) return true;
    return !reader_complaints(checked, true).empty() || !reader_complaints(checked, false).empty();
}

// A fault that a PDF checker or reader finds in a file whose structure loads: the file is not intact, the
// diagnosis names the fault with `code` ("pdf.content.damaged" for damaged content, else
// "pdf.unreadable"), and the rewrite, which keeps the fault (stream data goes out as stored), is
// written but not validated. Gives the rewrite.
Bytes expect_checked_fault(const TempDir& dir, const Bytes& data, const std::string& code) {
    EXPECT_TRUE(readers_see_fault(dir, data));
    EXPECT_FALSE(PdfEngine().is_intact(data));
    const bool content = code == "pdf.content.damaged";
    const auto expected_codes = [&](const Diagnosis& d) {
        const auto found = codes(d);
        EXPECT_NE(std::find(found.begin(), found.end(), code), found.end());
        EXPECT_EQ(std::find(found.begin(), found.end(), content ? "pdf.unreadable" : "pdf.content.damaged"),
                  found.end());
    };
    expected_codes(PdfEngine().diagnose(input_of(data)));
    const std::vector<std::string> log =
        content ? std::vector<std::string>{kRewritten, kContentKept} : std::vector<std::string>{kRewritten};
    // Both roads: the repair alone, and the diagnosis with the repair that the file repair runs.
    const auto alone = run_repair(default_engines(), input_of(data));
    auto both = run_diagnosis_and_repair(default_engines(), input_of(data));
    if (both.diagnosis) expected_codes(*both.diagnosis);
    for (const RepairResult* outcome : std::initializer_list<const RepairResult*>{&alone, &both.repair}) {
        if (!outcome->has_value()) {
            ADD_FAILURE() << outcome->error().message;
            return {};
        }
        EXPECT_FALSE((*outcome)->healthy);
        EXPECT_FALSE((*outcome)->output.empty());
        EXPECT_FALSE((*outcome)->validated);
        EXPECT_EQ((*outcome)->confidence, 0.3f);
        EXPECT_EQ((*outcome)->log, log);
        EXPECT_TRUE(readers_see_fault(dir, (*outcome)->output));
    }
    EXPECT_EQ(alone->output, both.repair->output);
    return alone->output;
}

TEST(PdfEngine, FaultsFoundByAFullCheckAreNotIntact) {
    const TempDir dir;
    // Whether each opens as it is, as qpdf --check and the engine both judge it.
    struct Structure {
        std::string name;
        std::vector<std::string> objects;
        bool intact;
    };
    const std::vector<Structure> structures = {
        // "q Q q Q ": four codes of one character, then two of the table's.
        {"LZW stream",
         {kCatalog, kOnePage, kPage, stream_object("/Filter /LZWDecode", lzw({256, 'q', ' ', 'Q', ' ', 258, 260, 257}))},
         true},
        {"kids in an array object read before their node",
         {"<< /Type /Catalog /Pages 3 0 R >>", "[4 0 R]", "<< /Type /Pages /Kids 2 0 R /Count 1 >>",
          "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 200 200] /Contents 5 0 R >>", stream_object("", kDrawing)},
         true},
        {"marked content with a property list, an operator in an array and an inline image",
         {kCatalog, kOnePage, kPage,
          stream_object("", "/OC << /Type /OCMD /P [1 2 [3]] >> BDC 0 0 m 1 1 l S EMC [1 2 re] TJ "
                            "q BI /W 2 /H 1 /BPC 8 /CS /G ID \x80\x81 EI Q")},
         true},
        {"operator unknown to the format inside a compatibility section",
         {kCatalog, kOnePage, kPage, stream_object("", "BX 1 2 3 newop 0 0 m EX 10 10 l S")},
         true},
        {"an operand more than the operator takes, of which readers take the last",
         {kCatalog, kOnePage, kPage, stream_object("", "0 0 0 m 9 9 l S")},
         true},
        {"page given directly in /Kids",
         {kCatalog, "<< /Type /Pages /Kids [<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>] /Count 1 >>"},
         false},
    };
    for (const auto& c : structures) {
        SCOPED_TRACE(c.name);
        const Bytes data = make_pdf(c.objects);
        EXPECT_EQ(passes_check(dir, data), c.intact);
        EXPECT_EQ(PdfEngine().is_intact(data), c.intact);
    }

    struct Case {
        std::string name;
        std::vector<std::string> objects;
        std::string code;
    };
    const std::string structure = "pdf.unreadable";
    const std::string content = "pdf.content.damaged";
    const std::string form_page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /XObject << /Fm1 5 0 R "
        ">> >> >>";
    const std::string image_page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R "
        ">> >> >>";
    const std::string image = "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8";
    const std::vector<Case> cases = {
        {"page tree loop",
         {kCatalog, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>", kPage, stream_object("", kDrawing),
          "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"},
         structure},
        {"page listed twice",
         {kCatalog, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>", kPage, stream_object("", kDrawing)},
         structure},
        {"page without /Type",
         {kCatalog, kOnePage, "<< /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
          stream_object("", kDrawing)},
         structure},
        {"root of the tree with a parent",
         {kCatalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Parent 5 0 R >>", kPage, stream_object("", kDrawing),
          "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"},
         structure},
        // Code 300 names no entry of the table yet.
        {"LZW bad code",
         {kCatalog, kOnePage, kPage, stream_object("/Filter /LZWDecode", lzw({256, 'A', 300, 257}))},
         content},
        {"filter neither name nor array", {kCatalog, kOnePage, kPage, stream_object("/Filter 7", kDrawing)}, content},
        {"invalid character in a hex string of the page",
         {kCatalog, kOnePage, kPage, stream_object("", "BT /F1 12 Tf <48.56> Tj ET")},
         content},
        {"page content ending inside an inline image",
         {kCatalog, kOnePage, kPage, stream_object("", "q BI /W 2 /H 2 /BPC 8 /CS /G ID \x01\x02\x03")},
         content},
        {"dictionary key that is not a name",
         {kCatalog, kOnePage, kPage, stream_object("", "/OC << 1 2 >> BDC EMC")},
         content},
        {"dictionary key given twice",
         {kCatalog, kOnePage, kPage, stream_object("", "/OC << /A 1 /A 2 >> BDC EMC")},
         content},
        {"dictionary without the last value", {kCatalog, kOnePage, kPage, stream_object("", "/OC << /A >> BDC EMC")}, content},
        {"array closed that was never opened", {kCatalog, kOnePage, kPage, stream_object("", "0 0 m ] S")}, content},
        {"integer past 64 bits", {kCatalog, kOnePage, kPage, stream_object("", "99999999999999999999 0 m")}, content},
        {"braces", {kCatalog, kOnePage, kPage, stream_object("", "{ 1 } pop")}, content},
        {"operator unknown to the format", {kCatalog, kOnePage, kPage, stream_object("", "BT 10 10 uTd ET")}, content},
        {"too few operands", {kCatalog, kOnePage, kPage, stream_object("", "1 0 0 1 10 cm 0 0 m 9 9 l S")}, content},
        {"too many operands for a colour", {kCatalog, kOnePage, kPage, stream_object("", "1 1 1 1 1 sc 0 0 m 9 9 l S")},
         content},
        {"operands after the last operator", {kCatalog, kOnePage, kPage, stream_object("", "0 0 m 9 9 l S 5")}, content},
        {"word in an array that no operator has",
         {kCatalog, kOnePage, kPage, stream_object("", "BT /F1 9 Tf [(a) 1x0 (b)] TJ ET")},
         content},
        {"form drawn by the page with a stray parenthesis",
         {kCatalog, kOnePage, form_page, stream_object("", "/Fm1 Do"),
          stream_object("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 m 10 10 l ) S")},
         content},
        {"JPEG image that is not a JPEG",
         {kCatalog, kOnePage, image_page, stream_object("", "q 10 0 0 10 0 0 cm /Im1 Do Q"),
          stream_object(image + " /Filter /DCTDecode", "wwwwwwwwwwww")},
         content},
        {"deflated JPEG image that is not a JPEG",
         {kCatalog, kOnePage, image_page, stream_object("", "q 10 0 0 10 0 0 cm /Im1 Do Q"),
          stream_object(image + " /Filter [/FlateDecode /DCTDecode]", deflated("wwwwwwwwwwww"))},
         content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_checked_fault(dir, make_pdf(c.objects), c.code);
    }
}

// What poppler and mupdf read of a file's text, each without its white space.
std::pair<std::string, std::string> texts_read(const TempDir& dir, const Bytes& pdf) {
    const auto path = dir / "read.pdf";
    write_file(path, pdf);
    std::string poppler;
    std::string mupdf;
    run("pdftotext '" + path.string() + "' - 2>/dev/null", &poppler);
    run("mutool draw -F txt -o - '" + path.string() + "' 2>/dev/null", &mupdf);
    for (std::string* text : {&poppler, &mupdf})
        std::erase_if(*text, [](unsigned char c) { return std::isspace(c) != 0; });
    return {poppler, mupdf};
}

// Each kind of warning that the library gives while it reads objects, judged by what two readers read
// of the same file: where both read what the document says, the warning is a blemish that every reader
// resolves alike and the file is intact; where one reads something else, it is damage.
TEST(PdfEngine, WarningsAreDamageOnlyWhereReadersReadDifferently) {
    const TempDir dir;
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const std::string page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>";
    const std::string words = stream_object("", "BT /F1 12 Tf 20 100 Td (Potato) Tj ET");
    const std::string other_words = stream_object("", "BT /F1 12 Tf 20 100 Td (Carrot) Tj ET");
    auto with_page = [&](const std::string& changed) { return make_pdf({kCatalog, kOnePage, changed, words, font}); };
    // The table's entry of object `number` made to say offset 0, or its /Size made `size`.
    auto entry_at_zero = [](Bytes b, int number) {
        const auto table = chars(b).rfind("\nxref\n") + 1;
        const auto entry = chars(b).find('\n', table + 5) + 1 + 20 * static_cast<std::size_t>(number);
        std::copy_n("0000000000", 10, b.begin() + static_cast<std::ptrdiff_t>(entry));
        return b;
    };
    auto with_size = [](Bytes b, const std::string& size) {
        std::string s(chars(b));
        const auto at = s.rfind("/Size ");
        s.replace(at, s.find(' ', at + 6) - at, "/Size " + size);
        return bytes(s);
    };
    struct Case {
        std::string name;
        Bytes data;
        bool blemish;
    };
    const std::vector<Case> cases = {
        {"empty object", make_pdf({kCatalog, kOnePage, page, words, font, ""}), true},
        {"key given twice: the last one is read",
         with_page("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R /Resources << /Font << /F1 "
                   "5 0 R >> >> /Contents 4 0 R >>"),
         true},
        {"words that are no token",
         make_pdf({kCatalog, kOnePage,
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 "
                   "5 0 R >> >> /Annots [ 0R ] /PieceInfo xyz >>",
                   words, font, other_words}),
         true},
        {"/Size short of the highest number", with_size(with_page(page), "4"), true},
        {"/Size past the highest number", with_size(with_page(page), "9"), true},
        {"key that is not a name",
         with_page("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R 12 /Resources << /Font << "
                   "/F1 5 0 R >> >> >>"),
         false},
        {"the page's content at offset 0", entry_at_zero(with_page(page), 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string said;
        write_file(dir / "warned.pdf", c.data);
        EXPECT_EQ(run("qpdf --check '" + (dir / "warned.pdf").string() + "' 2>&1", &said), 3) << said;
        EXPECT_NE(said.find("WARNING"), std::string::npos) << said;
        const auto [poppler, mupdf] = texts_read(dir, c.data);
        EXPECT_EQ(poppler == "Potato" && mupdf == "Potato", c.blemish) << poppler << " / " << mupdf;
        EXPECT_EQ(PdfEngine().is_intact(c.data), c.blemish);
        const auto both = run_diagnosis_and_repair(default_engines(), input_of(c.data));
        ASSERT_TRUE(both.diagnosis.has_value());
        ASSERT_TRUE(both.repair.has_value());
        EXPECT_EQ(codes(*both.diagnosis), c.blemish ? std::vector<std::string>{} : std::vector<std::string>{"pdf.unreadable"});
        EXPECT_EQ(both.repair->healthy, c.blemish);
    }
}

// ---- pictures ----

// A photo nobody here took, as the JPEG it ships as and as JPEG 2000 made by OpenJPEG's own encoder: a
// JP2 file and a bare codestream.
struct Picture {
    std::string name;
    std::string filter;
    std::string data;
    bool jpx;
};

std::vector<Picture> pictures(const TempDir& dir) {
    const std::filesystem::path photo = "/usr/share/go-1.19/src/image/testdata/video-001.jpeg";
    if (!std::filesystem::exists(photo)) return {};
    const std::string ppm = (dir / "photo.ppm").string();
    EXPECT_EQ(run("djpeg -pnm '" + photo.string() + "' > '" + ppm + "'"), 0);
    EXPECT_EQ(run("opj_compress -i '" + ppm + "' -o '" + (dir / "photo.jp2").string() + "' >/dev/null"), 0);
    EXPECT_EQ(run("opj_compress -i '" + ppm + "' -o '" + (dir / "photo.j2k").string() + "' >/dev/null"), 0);
    return {{"JPEG", "/DCTDecode", text(read_file(photo)), false},
            {"JP2", "/JPXDecode", text(read_file(dir / "photo.jp2")), true},
            {"J2K", "/JPXDecode", text(read_file(dir / "photo.j2k")), true}};
}

const std::string kPhotoPage =
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R "
    ">> >> >>";

// A page that draws `data` as the photo's 150 × 103 picture, twice.
Bytes picture_pdf(const Picture& p, const std::string& data) {
    return make_pdf({kCatalog, kOnePage, kPhotoPage,
                     stream_object("", "q 150 0 0 103 10 10 cm /Im1 Do Q q 15 0 0 10 0 0 cm /Im1 Do Q"),
                     stream_object("/Type /XObject /Subtype /Image /Width 150 /Height 103 /ColorSpace /DeviceRGB "
                                   "/BitsPerComponent 8 /Filter " + p.filter,
                                   data)});
}

// Where the coded picture starts: after the JPEG scan header, or at the first JPEG 2000 tile part.
std::size_t header_end(const Picture& p) {
    if (p.jpx) return p.data.find("\xFF\x90");
    const std::size_t scan = p.data.find("\xFF\xDA");
    return scan + 2 + (static_cast<unsigned char>(p.data[scan + 2]) << 8) + static_cast<unsigned char>(p.data[scan + 3]);
}

// The ways a picture's data is lost: a file cut short, a bad sector, a damaged header.
std::vector<std::pair<std::string, std::string>> damaged(const Picture& p) {
    const std::size_t h = header_end(p);
    EXPECT_LT(h, p.data.size()) << p.name;
    std::vector<std::pair<std::string, std::string>> out = {
        {"cut after its header", p.data.substr(0, h)},
        {"cut at half", p.data.substr(0, p.data.size() / 2)},
        {"zeroed after its header", p.data.substr(0, h) + std::string(p.data.size() - h, '\0')},
    };
    if (p.jpx) {
        std::string header = p.data;
        std::fill_n(header.begin() + 60, 40, '\0');
        out.emplace_back("header zeroed", header);
    }
    return out;
}

TEST(PdfEngine, DamagedPicturesAreDamagedContent) {
    const TempDir dir;
    const auto all = pictures(dir);
    if (all.empty()) GTEST_SKIP() << "no photo (run scripts/setup)";
    for (const auto& p : all) {
        SCOPED_TRACE(p.name);
        const Bytes sound = picture_pdf(p, p.data);
        EXPECT_TRUE(PdfEngine().is_intact(sound));
        EXPECT_TRUE(PdfEngine().diagnose(input_of(sound)).issues.empty());
        write_file(dir / "sound.pdf", sound);
        // poppler reads JPEG 2000 only in a JP2 file.
        EXPECT_EQ(reader_complaints(dir / "sound.pdf", false), "");
        if (p.name != "J2K") {
            EXPECT_EQ(reader_complaints(dir / "sound.pdf", true), "");
        }
        for (const auto& [how, data] : damaged(p)) {
            SCOPED_TRACE(how);
            expect_checked_fault(dir, picture_pdf(p, data), "pdf.content.damaged");
        }
    }
}

// Pictures given inside the page's content, sound and damaged.
TEST(PdfEngine, DamagedInlineImagesAreDamagedContent) {
    const TempDir dir;
    const auto all = pictures(dir);
    if (all.empty()) GTEST_SKIP() << "no photo (run scripts/setup)";
    const std::string& photo = all[0].data;
    const std::string gray(16 * 16, '\x80');
    std::string flate = deflated(gray);
    std::string broken = flate;
    broken[2] = static_cast<char>(broken[2] | 0x06);  // the first block's type: reserved
    auto page = [](const std::string& dict, const std::string& data) {
        return make_pdf({kCatalog, kOnePage, kPage,
                         stream_object("", "q 100 0 0 100 10 10 cm BI " + dict + " ID " + data + "\nEI Q 0 0 m 9 9 l S")});
    };
    const std::string flate_dict = "/W 16 /H 16 /BPC 8 /CS /G /F /Fl";
    const std::string photo_dict = "/W 150 /H 103 /BPC 8 /CS /RGB /F /DCT";
    EXPECT_TRUE(PdfEngine().is_intact(page(flate_dict, flate)));
    EXPECT_TRUE(PdfEngine().is_intact(page(photo_dict, photo)));
    // Unfiltered data that holds "EI" ends where its size says.
    EXPECT_TRUE(PdfEngine().is_intact(page("/W 4 /H 1 /BPC 8 /CS /G", "E EI")));
    for (const auto& [dict, data] : std::vector<std::pair<std::string, std::string>>{
             {flate_dict, broken}, {photo_dict, photo.substr(0, photo.size() / 2)}}) {
        SCOPED_TRACE(dict);
        expect_checked_fault(dir, page(dict, data), "pdf.content.damaged");
    }
}

// A page that fell out of /Kids is still the document's: the rewrite keeps it.
TEST(PdfEngine, RewriteKeepsObjectsNothingRefersTo) {
    const TempDir dir;
    const std::string orphan = "(the lost page) Tj";
    Bytes data = make_pdf({kCatalog, kOnePage, kPage, stream_object("", kDrawing),
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R >>",
                           stream_object("", orphan)});
    ASSERT_TRUE(passes_check(dir, data));
    const auto kept = [&](const Bytes& b) { return chars(b).find(orphan) != std::string_view::npos; };
    const auto intact_rewrite = PdfEngine().repair(input_of(data));
    ASSERT_TRUE(intact_rewrite.has_value());
    EXPECT_TRUE(kept(intact_rewrite->output));

    // The keyword of the table lost: the repair that the dispatcher runs.
    const auto at = chars(data).rfind("xref\n");
    std::copy_n("xxxx", 4, data.begin() + static_cast<std::ptrdiff_t>(at));
    const auto outcome = run_repair(default_engines(), input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->healthy);
    EXPECT_TRUE(outcome->validated);
    EXPECT_EQ(outcome->confidence, 0.85f);
    EXPECT_TRUE(kept(outcome->output));
    std::string report;
    EXPECT_TRUE(passes_check(dir, outcome->output, &report)) << report;
}

// References to a free entry (5) and past the table's end (9): readers take them as null, and go looking
// for the objects first. The copy writes them as null, and is not validated: objects it refers to are
// missing.
TEST(PdfEngine, ReferencesToObjectsThatDoNotExistAreWrittenAsNull) {
    const TempDir dir;
    std::string s(chars(make_pdf(
        {kCatalog, kOnePage,
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
         "/F2 9 0 R >> >> /Annots [9 0 R] >>",
         stream_object("", kDrawing), "<< /Unused true >>"})));
    // Object 5 taken out of the file and its entry made free.
    const auto at = s.find("5 0 obj");
    s.replace(at, s.find("endobj", at) + 6 - at, std::string(s.find("endobj", at) + 6 - at, ' '));
    const auto entry = s.rfind(" 00000 n \n");
    s.replace(entry, 10, " 00000 f \n");
    const Bytes data = bytes(s);
    const auto input = dir / "input.pdf";
    write_file(input, data);
    std::string said;
    run("mutool draw -o /dev/null '" + input.string() + "' 2>&1", &said);
    EXPECT_NE(said.find("object out of range"), std::string::npos) << said;

    const auto outcome = PdfEngine().repair(input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->validated);
    EXPECT_EQ(outcome->confidence, 0.3f);
    EXPECT_EQ(outcome->log,
              (std::vector<std::string>{kRewritten, "Mancano oggetti a cui il documento rimanda: 3 riferimenti scritti "
                                                    "come nulli, il loro contenuto è perso."}));
    const std::string_view copy = chars(outcome->output);
    EXPECT_EQ(copy.find("5 0 R"), std::string_view::npos);
    EXPECT_EQ(copy.find("9 0 R"), std::string_view::npos);
    const auto written = dir / "copy.pdf";
    write_file(written, outcome->output);
    run("mutool draw -o /dev/null '" + written.string() + "' 2>&1", &said);
    EXPECT_EQ(said.find("out of range"), std::string::npos) << said;
    run("pdftotext '" + written.string() + "' /dev/null 2>&1", &said);
    EXPECT_EQ(said.find("not found"), std::string::npos) << said;
    std::string report;
    EXPECT_TRUE(passes_check(dir, outcome->output, &report)) << report;
}

// A rebuilt table takes whatever "N G obj" the file holds, numbers that no object can have included:
// the copy leaves those out.
TEST(PdfEngine, NumbersNoObjectCanHaveAreLeftOut) {
    const TempDir dir;
    std::string s(chars(make_pdf({kCatalog, kOnePage, kPage, stream_object("", kDrawing)})));
    const auto xref = s.rfind("xref\n");
    s.insert(xref, "-2 0 obj\n<< /Stray true >>\nendobj\n");
    s.replace(s.rfind("xref\n"), 4, "xxxx");
    const auto outcome = run_repair(default_engines(), input_of(bytes(s)));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->validated);
    std::string report;
    EXPECT_TRUE(passes_check(dir, outcome->output, &report)) << report;
    EXPECT_EQ(chars(outcome->output).find("-2 0 obj"), std::string_view::npos);
}

// An entry that leads nowhere makes the library rebuild its table from a scan of the file, and the scan
// also finds objects that the table never listed: the copy keeps them, however late the entry is read.
TEST(PdfEngine, ObjectsFoundByARebuiltTableAreKept) {
    const TempDir dir;
    const std::string unlisted = "(the unlisted part) Tj";
    const Bytes whole = make_pdf({kCatalog, kOnePage,
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents [4 0 R 6 0 R] >>",
                                  stream_object("", kDrawing), "<< /Producer (made here) >>",
                                  stream_object("", unlisted)});
    // The table lists objects 1 to 5 only, and the entry of object 5, which nothing reads before the
    // copy is written, is 3 bytes off.
    std::string s(chars(whole));
    const auto xref = s.rfind("xref\n0 7\n");
    ASSERT_NE(xref, std::string::npos);
    s.replace(xref, 9, "xref\n0 6\n");
    const auto entry6 = s.rfind(" 00000 n \n") - 10;
    s.erase(entry6, 20);
    const auto entry5 = s.rfind(" 00000 n \n") - 10;
    s.replace(entry5, 10, fmt::format("{:010}", std::stoul(s.substr(entry5, 10)) + 3));
    const Bytes data = bytes(s);
    EXPECT_FALSE(PdfEngine().is_intact(data));

    const auto outcome = run_repair(default_engines(), input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->validated);
    EXPECT_EQ(outcome->confidence, 0.85f);
    std::string report;
    ASSERT_TRUE(passes_check(dir, outcome->output, &report)) << report;
    std::string shown;
    EXPECT_EQ(run("qpdf --show-object=6 --raw-stream-data '" + (dir / "checked.pdf").string() + "'", &shown), 0);
    EXPECT_EQ(shown, unlisted);
    EXPECT_EQ(run("qpdf --show-object=5 '" + (dir / "checked.pdf").string() + "'", &shown), 0);
    EXPECT_EQ(shown, "<< /Producer (made here) >>\n");
}

// A page's only image is the document's last object, and the file is cut inside it: the library reads
// the object as null. The copy still refers to it, so a reader draws no image; that reference counts as
// missing, as one to an object the file never held does.
TEST(PdfEngine, ObjectsCutShortCountAsMissing) {
    const TempDir dir;
    const std::string image_page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /XObject << /R7 5 0 R "
        ">> >> >>";
    std::string gray;
    for (int i = 0; i < 16; ++i) gray.push_back(static_cast<char>(i * 16));
    const Bytes whole = make_pdf({kCatalog, kOnePage, image_page, stream_object("", "q 50 0 0 50 20 20 cm /R7 Do Q"),
                                  stream_object("/Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace "
                                                "/DeviceGray /BitsPerComponent 8",
                                                gray)});
    const auto image = chars(whole).find("5 0 obj");
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(image + 60));
    const auto both = run_diagnosis_and_repair(default_engines(), input_of(cut));
    ASSERT_TRUE(both.repair.has_value());
    const auto& outcome = *both.repair;
    ASSERT_FALSE(outcome.output.empty());
    write_file(dir / "copy.pdf", outcome.output);
    std::string said;
    run("pdftoppm -r 10 '" + (dir / "copy.pdf").string() + "' '" + (dir / "page").string() + "' 2>&1", &said);
    EXPECT_NE(said.find("XObject 'R7' is unknown"), std::string::npos) << said;
    EXPECT_FALSE(outcome.validated);
    EXPECT_EQ(outcome.confidence, 0.3f);
    EXPECT_EQ(outcome.log,
              (std::vector<std::string>{kRewritten, "Mancano oggetti a cui il documento rimanda: 1 riferimenti scritti "
                                                    "come nulli, il loro contenuto è perso."}));
}

// ---- memory ----

// Peak memory that checking `data` adds, in bytes: measured in a child process, which starts with the
// memory of this one.
std::uint64_t memory_of_check(const Bytes& data) {
    auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    };
    const std::uint64_t before = resident();
    const pid_t child = fork();
    if (child == 0) _exit(PdfEngine().is_intact(data) ? 0 : 1);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not intact";
    const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    return peak > before ? peak - before : 0;
}

// A sound document is repaired in at most three times its size and 64 MiB. Of that, the program holds
// the input and some 23 MiB from its start, and its allocator keeps up to half as much again as it is
// asked for: the check's own allocations, measured here with the system's allocator, get twice the
// input and 24 MiB. A manual of long drawings, and one of 59,000 small objects in object streams whose
// numbers each stream mixes with the others'.
TEST(PdfEngine, SoundDocumentsAreCheckedWithinTheirMemory) {
    if (test::kSanitized) GTEST_SKIP() << "memory is measured outside the sanitizers";
    for (const std::filesystem::path document :
         {"/usr/share/doc/texlive-doc/metapost/fiziko/fiziko.pdf", "/usr/share/R/doc/manual/refman.pdf"}) {
        if (!std::filesystem::exists(document)) GTEST_SKIP() << "missing " << document << " (run scripts/setup)";
        const Bytes data = read_file(document);
        EXPECT_LE(memory_of_check(data), 2 * data.size() + (std::uint64_t{24} << 20)) << document;
    }
}

// ---- real documents that Debian ships ----

enum class Kind { Table, Stream };

struct Sample {
    std::string name;
    std::filesystem::path path;
    Kind kind;
};

std::size_t number_after(const Bytes& b, std::size_t pos) {
    while (pos < b.size() && (b[pos] < '0' || b[pos] > '9')) ++pos;
    std::size_t value = 0;
    while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') value = value * 10 + (b[pos++] - '0');
    return value;
}

std::size_t startxref_of(const Bytes& b) {
    const auto at = chars(b).rfind("startxref");
    EXPECT_NE(at, std::string_view::npos);
    return number_after(b, at + 9);
}

Kind kind_of(const Bytes& b) { return chars(b).substr(startxref_of(b)).starts_with("xref") ? Kind::Table : Kind::Stream; }

std::string version_of(const Bytes& b) {
    const auto line = chars(b).substr(0, chars(b).find('\n'));
    return std::string(line.substr(0, std::min<std::size_t>(line.size(), 8)));
}

int page_count(const std::filesystem::path& p) {
    std::string out;
    if (run("qpdf --show-npages '" + p.string() + "' 2>/dev/null", &out) != 0) return -1;
    return std::stoi(out);
}

// Every object of the file as qpdf reads it, stream data as stored: one line per object, its name and a
// digest of what it holds. An object stream gives its name only (what it holds is in the other lines);
// the trailer and cross-reference streams are left out.
std::vector<std::string> objects_of(const std::filesystem::path& p) {
    std::string out;
    EXPECT_EQ(run("qpdf --json=2 --json-key=qpdf --json-stream-data=inline --decode-level=none '" + p.string() +
                      "' | python3 -c 'import hashlib, json, sys\n"
                      "for k, v in sorted(json.load(sys.stdin)[\"qpdf\"][1].items()):\n"
                      "    kind = v.get(\"stream\", {}).get(\"dict\", {}).get(\"/Type\")\n"
                      "    if k == \"trailer\" or kind == \"/XRef\": continue\n"
                      "    print(k, \"object stream\" if kind == \"/ObjStm\" else "
                      "hashlib.sha1(json.dumps(v, sort_keys=True).encode()).hexdigest())'",
                  &out),
              0);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

// The file identifier in the trailer as qpdf shows it ("[ <...> <...> ]"), or empty.
std::string id_of(const std::filesystem::path& p) {
    std::string trailer;
    EXPECT_EQ(run("qpdf --show-object=trailer '" + p.string() + "'", &trailer), 0);
    const auto at = trailer.find("/ID ");
    if (at == std::string::npos) return {};
    return trailer.substr(at + 4, trailer.find(']', at) - at - 3);
}

// The lines of `a` missing from `b`, at most a few.
std::vector<std::string> missing_from(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    if (out.size() > 5) out.resize(5);
    return out;
}

class RealPdfs : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path crc = "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz";
        const std::filesystem::path mime = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
        const std::filesystem::path bzip = "/usr/share/doc/bzip2/manual.pdf.gz";
        for (const auto& p : {crc, mime, bzip})
            if (!std::filesystem::exists(p)) GTEST_SKIP() << "missing " << p << " (run scripts/setup)";
        ASSERT_EQ(run("zcat " + crc.string() + " > " + (dir / "crc.pdf").string()), 0);
        ASSERT_EQ(run("zcat " + bzip.string() + " > " + (dir / "bzip2.pdf").string()), 0);
        std::filesystem::copy_file(mime, dir / "mime.pdf");
        // The same stream-kind document rewritten with a classic table by an independent tool.
        ASSERT_EQ(run("qpdf --object-streams=disable " + (dir / "mime.pdf").string() + " " +
                      (dir / "mime-table.pdf").string()),
                  0);
        samples = {{"crc", dir / "crc.pdf", Kind::Table},
                   {"mime", dir / "mime.pdf", Kind::Stream},
                   {"bzip2", dir / "bzip2.pdf", Kind::Stream},
                   {"mime-table", dir / "mime-table.pdf", Kind::Table}};
    }

    TempDir dir;
    std::vector<Sample> samples;
};

TEST_F(RealPdfs, OpenAsTheyAre) {
    const EngineList engines = default_engines();
    for (const auto& s : samples) {
        const Bytes data = read_file(s.path);
        ASSERT_EQ(kind_of(data), s.kind) << s.name;
        EXPECT_TRUE(PdfEngine().is_intact(data)) << s.name;
        EXPECT_TRUE(PdfEngine().diagnose(input_of(data)).issues.empty()) << s.name;
        const auto outcome = run_repair(engines, input_of(data));
        ASSERT_TRUE(outcome.has_value()) << s.name;
        EXPECT_TRUE(outcome->healthy) << s.name;
        EXPECT_EQ(outcome->output, data) << s.name;
    }
}

// A TeX manual whose font dictionaries name some fonts twice, the same font each time, as TeX documents
// of its time often do: qpdf warns of it, both readers read the manual whole, and it is intact.
TEST_F(RealPdfs, RepeatedKeysAreNoDamage) {
    const std::filesystem::path manual = "/usr/share/doc/texlive-doc/latex/mathpazo/pazotest.pdf";
    if (!std::filesystem::exists(manual)) GTEST_SKIP() << "missing " << manual << " (run scripts/setup)";
    std::string said;
    EXPECT_EQ(run("qpdf --check '" + manual.string() + "' 2>&1", &said), 3);
    EXPECT_NE(said.find("dictionary has duplicated key"), std::string::npos) << said;
    EXPECT_EQ(run("pdftotext '" + manual.string() + "' /dev/null 2>&1", &said), 0);
    EXPECT_EQ(said, "");
    EXPECT_EQ(run("mutool draw -o /dev/null '" + manual.string() + "' 2>&1 | grep -v ICC | grep -e error -e warning", &said), 1) << said;

    const Bytes data = read_file(manual);
    EXPECT_TRUE(PdfEngine().is_intact(data));
    EXPECT_EQ(codes(PdfEngine().diagnose(input_of(data))), std::vector<std::string>{});
    const auto outcome = run_repair(default_engines(), input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->healthy);
    EXPECT_EQ(outcome->output, data);
}

TEST_F(RealPdfs, RewriteOfAnIntactFileKeepsItsKind) {
    for (const auto& s : samples) {
        const Bytes data = read_file(s.path);
        const auto outcome = PdfEngine().repair(input_of(data));
        ASSERT_TRUE(outcome.has_value()) << s.name;
        EXPECT_TRUE(outcome->validated) << s.name;
        EXPECT_EQ(outcome->confidence, 0.85f) << s.name;
        EXPECT_EQ(outcome->log, std::vector<std::string>{"Tabella xref e trailer ricostruiti; PDF riscritto."});
        EXPECT_EQ(kind_of(outcome->output), s.kind) << s.name;
        EXPECT_TRUE(chars(outcome->output).ends_with("%%EOF\n")) << s.name;
    }
}

// ---- damage ----

void replace_number(Bytes& b, std::size_t pos, std::size_t value) {
    std::size_t end = pos;
    while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
    std::string digits = std::to_string(value);
    // Same width, so that no other offset moves.
    ASSERT_LE(digits.size(), end - pos);
    digits.insert(0, end - pos - digits.size(), '0');
    std::copy(digits.begin(), digits.end(), b.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::size_t digits_at(const Bytes& b, std::size_t pos) {
    while (pos < b.size() && (b[pos] < '0' || b[pos] > '9')) ++pos;
    return pos;
}

void cut_before_xref(Bytes& b) { b.resize(startxref_of(b)); }

void remove_startxref(Bytes& b) {
    const auto at = chars(b).rfind("startxref");
    const auto eof = chars(b).rfind("%%EOF");
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(eof));
}

void wrong_startxref(Bytes& b) {
    const auto pos = digits_at(b, chars(b).rfind("startxref"));
    replace_number(b, pos, number_after(b, pos) / 2);
}

void wrong_stream_length(Bytes& b) {
    // The first stream whose length is written directly in its dictionary.
    std::size_t at = 0;
    while ((at = chars(b).find("/Length ", at)) != std::string_view::npos) {
        at += 8;
        const std::size_t digits = digits_at(b, at);
        std::size_t end = digits;
        while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
        std::size_t next = end;
        while (next < b.size() && b[next] == ' ') ++next;
        if (digits != at || (next < b.size() && b[next] >= '0' && b[next] <= '9')) continue;  // indirect
        const std::size_t length = number_after(b, digits);
        replace_number(b, digits, length % 10 < 5 ? length + 5 : length - 5);
        return;
    }
    FAIL() << "no direct stream length";
}

// Moves one in-use entry of the last cross-reference section off its object by a few bytes.
void wrong_xref_entry(Bytes& b) {
    const std::size_t xref = startxref_of(b);
    if (chars(b).substr(xref).starts_with("xref")) {
        const auto entry = chars(b).find(" 00000 n", xref);
        ASSERT_NE(entry, std::string_view::npos);
        const std::size_t pos = entry - 10;
        replace_number(b, pos, number_after(b, pos) + 3);
        return;
    }
    // A stream: inflate it, change one type-1 row, deflate it again. It is the file's last object, so
    // only its own bytes move.
    const auto dict_end = chars(b).find("stream", xref);
    const std::string_view dict = chars(b).substr(xref, dict_end - xref);
    ASSERT_NE(dict.find("/W [1 3 1]"), std::string_view::npos);
    ASSERT_EQ(dict.find("/DecodeParms"), std::string_view::npos);
    const std::size_t length_pos = digits_at(b, xref + dict.find("/Length"));
    const std::size_t length = number_after(b, length_pos);
    std::size_t data = dict_end + 6;
    if (b[data] == '\r') ++data;
    if (b[data] == '\n') ++data;
    Bytes rows(1 << 20);
    uLongf rows_size = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &rows_size, b.data() + data, length), Z_OK);
    rows.resize(rows_size);
    bool changed = false;
    for (std::size_t r = 5; r + 5 <= rows.size() && !changed; r += 5) {
        if (rows[r] != 1) continue;
        rows[r + 3] = static_cast<std::uint8_t>(rows[r + 3] + 3);
        changed = true;
    }
    ASSERT_TRUE(changed);
    Bytes packed(compressBound(rows.size()));
    uLongf packed_size = packed.size();
    ASSERT_EQ(compress(packed.data(), &packed_size, rows.data(), rows.size()), Z_OK);
    packed.resize(packed_size);
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length_pos));
    const std::string new_length = std::to_string(packed.size());
    out.insert(out.end(), new_length.begin(), new_length.end());
    std::size_t after_length = length_pos;
    while (b[after_length] >= '0' && b[after_length] <= '9') ++after_length;
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(after_length),
               b.begin() + static_cast<std::ptrdiff_t>(data));
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(data + length), b.end());
    b = std::move(out);
}

TEST_F(RealPdfs, DamagedCopiesAreRepairedToTheSameDocument) {
    struct Damage {
        std::string name;
        std::function<void(Bytes&)> apply;
        bool keeps_streams = true;  // every stream's data still where its dictionary says
    };
    const std::vector<Damage> damages = {
        {"cut before xref", cut_before_xref},   {"startxref removed", remove_startxref},
        {"startxref wrong", wrong_startxref},   {"xref entry wrong", wrong_xref_entry},
        {"stream length wrong", wrong_stream_length, false},
    };
    const EngineList engines = default_engines();
    for (const auto& s : samples) {
        const Bytes original = read_file(s.path);
        const int pages = page_count(s.path);
        ASSERT_GT(pages, 0) << s.name;
        // The object numbers are kept: every object reads back as in the undamaged file.
        const auto objects = objects_of(s.path);
        for (const auto& damage : damages) {
            SCOPED_TRACE(s.name + ": " + damage.name);
            Bytes data = original;
            damage.apply(data);
            ASSERT_NE(data, original);
            EXPECT_FALSE(PdfEngine().is_intact(data));
            const auto found = codes(PdfEngine().diagnose(input_of(data)));
            EXPECT_NE(std::find(found.begin(), found.end(), "pdf.unreadable"), found.end());

            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            const auto outcome = run_repair(engines, input_of(data));
            const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
            EXPECT_EQ(printed, "");  // the library's warnings stay inside the engine

            ASSERT_TRUE(outcome.has_value());
            EXPECT_FALSE(outcome->healthy);
            ASSERT_FALSE(outcome->output.empty()) << (outcome->log.empty() ? "" : outcome->log[0]);
            EXPECT_TRUE(outcome->validated);
            EXPECT_EQ(outcome->confidence, 0.85f);
            EXPECT_TRUE(PdfEngine().is_intact(outcome->output));

            const auto repaired = dir / (s.name + "-repaired.pdf");
            write_file(repaired, outcome->output);
            std::string check;
            EXPECT_EQ(run("qpdf --check '" + repaired.string() + "' 2>&1", &check), 0) << check;
            EXPECT_EQ(page_count(repaired), pages);
            EXPECT_EQ(version_of(outcome->output), version_of(original));
            EXPECT_EQ(kind_of(outcome->output), s.kind);
            // The identifier kept where the damaged file still holds it, made anew where it does not.
            const std::string id = id_of(repaired);
            if (chars(data).find("/ID") != std::string_view::npos)
                EXPECT_EQ(id, id_of(s.path));
            else
                EXPECT_TRUE(std::regex_match(id, std::regex(R"(\[ <[0-9a-f]{32}> <[0-9a-f]{32}> \])"))) << id;
            if (damage.keeps_streams) {
                const auto copy = objects_of(repaired);
                EXPECT_EQ(copy.size(), objects.size());
                EXPECT_EQ(missing_from(objects, copy), std::vector<std::string>{});
            }
        }
    }
}

// A document cut short loses objects that its pages refer to. The copy writes those references as null,
// as a reader must take them (otherwise readers look for the objects and go astray), says so, and is not
// validated: it opens, but it is not the whole document.
TEST_F(RealPdfs, CopiesThatLostObjectsAreNotValidated) {
    const auto& s = samples[3];
    ASSERT_EQ(s.name, "mime-table");
    Bytes data = read_file(s.path);
    data.resize(data.size() / 2);
    const auto both = run_diagnosis_and_repair(default_engines(), input_of(data));
    ASSERT_TRUE(both.repair.has_value());
    const auto& outcome = *both.repair;
    ASSERT_FALSE(outcome.output.empty());
    EXPECT_FALSE(outcome.validated);
    EXPECT_EQ(outcome.confidence, 0.3f);

    const auto copy = dir / "cut-repaired.pdf";
    write_file(copy, outcome.output);
    std::string report;
    EXPECT_TRUE(passes_check(dir, outcome.output, &report)) << report;
    std::string drawn;
    run("mutool draw -o /dev/null '" + copy.string() + "' 2>&1", &drawn);
    EXPECT_EQ(drawn.find("out of range"), std::string::npos) << drawn.substr(0, 500);
    std::string extracted;
    EXPECT_EQ(run("pdftotext '" + copy.string() + "' - 2>" + (dir / "poppler.txt").string(), &extracted), 0);
    const std::string complaints = text(read_file(dir / "poppler.txt"));
    EXPECT_EQ(complaints.find("not found"), std::string::npos) << complaints.substr(0, 500);
    EXPECT_NE(extracted.find("Shared MIME-info"), std::string::npos) << extracted.substr(0, 300);
    // The first page's text, whole.
    std::string whole;
    ASSERT_EQ(run("pdftotext -l 1 '" + s.path.string() + "' -", &whole), 0);
    EXPECT_EQ(extracted.substr(0, whole.size()), whole);

    ASSERT_EQ(outcome.log.size(), 2u);
    EXPECT_EQ(outcome.log[0], kRewritten);
    EXPECT_TRUE(outcome.log[1].starts_with("Mancano oggetti a cui il documento rimanda: ")) << outcome.log[1];
    EXPECT_TRUE(outcome.log[1].ends_with(" riferimenti scritti come nulli, il loro contenuto è perso.")) << outcome.log[1];
}

// A run of zeros over the last embedded font program, from just after its "N 0 obj": the library reads
// the object as null, and the copy's font descriptor names a font file that is not there. That counts as
// a missing object, as a cut one does.
TEST_F(RealPdfs, FontProgramsLostCountAsMissing) {
    const auto& s = samples[3];
    ASSERT_EQ(s.name, "mime-table");
    Bytes data = read_file(s.path);
    const auto font = chars(data).rfind("/Length1");
    ASSERT_NE(font, std::string_view::npos);
    const auto header = chars(data).rfind(" obj", font) + 4;
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(header), 4096, 0);
    const auto both = run_diagnosis_and_repair(default_engines(), input_of(data));
    ASSERT_TRUE(both.repair.has_value());
    const auto& outcome = *both.repair;
    ASSERT_FALSE(outcome.output.empty());
    const auto copy = dir / "font-lost.pdf";
    write_file(copy, outcome.output);
    std::string said;
    run("pdftotext '" + copy.string() + "' /dev/null 2>&1", &said);
    EXPECT_NE(said.find("Embedded font file is not a stream"), std::string::npos) << said;
    EXPECT_FALSE(outcome.validated);
    EXPECT_EQ(outcome.confidence, 0.3f);
    ASSERT_EQ(outcome.log.size(), 2u);
    EXPECT_EQ(outcome.log[1], "Mancano oggetti a cui il documento rimanda: 1 riferimenti scritti come nulli, il loro "
                              "contenuto è perso.");
}

// The first block of the first Flate stream that is neither an object stream nor a cross-reference
// stream given the reserved block type: the structure still loads, the stream no longer decodes.
void corrupt_stream_data(Bytes& b) {
    std::size_t at = 0;
    while ((at = chars(b).find("stream", at)) != std::string_view::npos) {
        const std::size_t keyword = at;
        at += 6;
        if (keyword < 3 || chars(b).substr(keyword - 3, 3) == "end") continue;
        const std::size_t object = chars(b).rfind(" obj", keyword);
        ASSERT_NE(object, std::string_view::npos);
        const std::string_view dict = chars(b).substr(object, keyword - object);
        if (dict.find("/FlateDecode") == std::string_view::npos || dict.find("/ObjStm") != std::string_view::npos ||
            dict.find("/XRef") != std::string_view::npos)
            continue;
        std::size_t data = at;
        if (b[data] == '\r') ++data;
        if (b[data] == '\n') ++data;
        ASSERT_EQ(b[data] & 0x0F, 8) << "no zlib header";
        b[data + 2] |= 0x06;  // after the two bytes of the zlib header: BTYPE = 11
        return;
    }
    FAIL() << "no Flate stream";
}

TEST_F(RealPdfs, StreamDataThatDoesNotDecodeIsNotIntact) {
    for (const auto& s : samples) {
        SCOPED_TRACE(s.name);
        Bytes data = read_file(s.path);
        corrupt_stream_data(data);
        const Bytes rewrite = expect_checked_fault(dir, data, "pdf.content.damaged");
        const auto repaired = dir / (s.name + "-repaired.pdf");
        write_file(repaired, rewrite);
        EXPECT_EQ(page_count(repaired), page_count(s.path));
    }
}

// The first page's first content stream as a reader sees it, uncompressed by an independent tool, with
// its first string's opening parenthesis turned round: the structure holds, the page no longer parses.
TEST_F(RealPdfs, PageContentThatDoesNotParseIsNotIntact) {
    for (const auto& s : samples) {
        SCOPED_TRACE(s.name);
        const auto plain = dir / (s.name + "-plain.pdf");
        ASSERT_EQ(run("qpdf --stream-data=uncompress --object-streams=disable '" + s.path.string() + "' '" +
                      plain.string() + "'"),
                  0);
        std::string pages;
        ASSERT_EQ(run("qpdf --show-pages '" + plain.string() + "'", &pages), 0);
        const auto content = pages.find("content:\n");
        ASSERT_NE(content, std::string::npos);
        const std::string number = std::to_string(std::stoi(pages.substr(content + 9)));
        Bytes data = read_file(plain);
        const auto object = chars(data).find("\n" + number + " 0 obj");
        ASSERT_NE(object, std::string_view::npos);
        const auto paren = chars(data).find('(', chars(data).find("stream", object));
        ASSERT_LT(paren, chars(data).find("endstream", object));
        data[paren] = ')';
        expect_checked_fault(dir, data, "pdf.content.damaged");
    }
}

// The first page's content of each sample, uncompressed by an independent tool, with one byte changed
// so that an operator is one the format does not have, or has one operand too few: readers report both.
TEST_F(RealPdfs, ChangedOperatorsInPageContentAreDamaged) {
    // An operator of text, and the font and size that the choice of a font takes.
    const std::regex text_operator(R"(\sT[fdDjJm*]\s)");
    const std::regex font_and_size(R"((/[A-Za-z0-9]+) [0-9.]+ Tf)");
    for (const auto& s : samples) {
        SCOPED_TRACE(s.name);
        const auto plain = dir / (s.name + "-plain.pdf");
        ASSERT_EQ(run("qpdf --stream-data=uncompress --object-streams=disable '" + s.path.string() + "' '" +
                      plain.string() + "'"),
                  0);
        const Bytes sound = read_file(plain);
        EXPECT_TRUE(PdfEngine().is_intact(sound));
        std::string pages;
        ASSERT_EQ(run("qpdf --show-pages '" + plain.string() + "'", &pages), 0);
        const auto content = pages.find("content:\n");
        ASSERT_NE(content, std::string::npos);
        const std::string number = std::to_string(std::stoi(pages.substr(content + 9)));
        const auto object = chars(sound).find("\n" + number + " 0 obj");
        ASSERT_NE(object, std::string_view::npos);
        const std::size_t from = chars(sound).find("stream", object);
        const std::string stream(chars(sound).substr(from, chars(sound).find("endstream", from) - from));
        std::smatch found;
        ASSERT_TRUE(std::regex_search(stream, found, text_operator));
        Bytes renamed = sound;
        renamed[from + static_cast<std::size_t>(found.position(0)) + 1] = 'u';  // "Tf" becomes "uf"
        ASSERT_TRUE(std::regex_search(stream, found, font_and_size));
        Bytes merged = sound;
        // "/F43 24.79 Tf" becomes "/F43x24.79 Tf"
        merged[from + static_cast<std::size_t>(found.position(1) + found.length(1))] = 'x';
        for (const Bytes* data : {&renamed, &merged}) expect_checked_fault(dir, *data, "pdf.content.damaged");
    }
}

// The photo, sound and damaged, laid over the second page of a manual by an independent tool, which
// makes the photo's page a form that the manual's page draws.
TEST_F(RealPdfs, DamagedPicturesInAFormAreDamagedContent) {
    auto all = pictures(dir);
    if (all.empty()) GTEST_SKIP() << "no photo (run scripts/setup)";
    all.resize(2);  // JPEG and JP2
    const Sample& manual = samples[2];
    auto laid_over = [&](const Picture& p, const std::string& data) {
        write_file(dir / "photo.pdf", picture_pdf(p, data));
        const auto out = dir / "laid-over.pdf";
        EXPECT_EQ(run("qpdf '" + manual.path.string() + "' --overlay '" + (dir / "photo.pdf").string() +
                      "' --to=2 -- '" + out.string() + "'"),
                  0);
        return read_file(out);
    };
    for (const auto& p : all) {
        SCOPED_TRACE(p.name);
        const Bytes sound = laid_over(p, p.data);
        ASSERT_NE(chars(sound).find("/Subtype /Form"), std::string_view::npos);
        EXPECT_TRUE(PdfEngine().is_intact(sound));
        for (const auto& [how, data] : damaged(p)) {
            SCOPED_TRACE(how);
            expect_checked_fault(dir, laid_over(p, data), "pdf.content.damaged");
        }
    }
}

// ---- encrypted documents ----

// The sample encrypted by qpdf with `how` (its --encrypt arguments, then its other options).
Bytes encrypted(const TempDir& dir, const Sample& s, const std::string& how) {
    const auto out = dir / (s.name + "-encrypted.pdf");
    EXPECT_EQ(run("qpdf --encrypt " + how + " '" + s.path.string() + "' '" + out.string() + "'"), 0) << how;
    return read_file(out);
}

// What poppler reads of a document's text, with its user password when it has one.
std::string text_of(const std::filesystem::path& p, const std::string& password = "") {
    std::string out;
    EXPECT_EQ(run("pdftotext " + (password.empty() ? "" : "-upw " + password + " ") + "'" + p.string() + "' - 2>/dev/null",
                  &out),
              0);
    return out;
}

constexpr std::string_view kProtectedCode = "pdf.password_protected";

const std::string kKeyLost =
    "PDF cifrato che ha perso il trailer: la chiave del documento (/Encrypt e /ID) è andata persa e il contenuto non "
    "si può più decifrare. Nessuna copia scritta.";

// The copy of an encrypted document that the repair wrote, at `repaired`: validated, passed by qpdf --check
// with `password`, and reading as `original` does. Gives the check's report.
std::string expect_readable_copy(const RepairResult& outcome, const std::filesystem::path& repaired,
                                 const std::filesystem::path& original, const std::string& password) {
    if (!outcome.has_value()) {
        ADD_FAILURE() << outcome.error().message;
        return {};
    }
    if (outcome->output.empty()) {
        ADD_FAILURE() << (outcome->log.empty() ? "" : outcome->log[0]);
        return {};
    }
    EXPECT_TRUE(outcome->validated);
    write_file(repaired, outcome->output);
    std::string check;
    const std::string with = password.empty() ? "" : "--password=" + password + " ";
    EXPECT_EQ(run("qpdf " + with + "--check '" + repaired.string() + "' 2>&1", &check), 0) << check;
    EXPECT_EQ(text_of(repaired, password), text_of(original, password));
    return check;
}

TEST_F(RealPdfs, DocumentsThatNeedAPasswordAreNotDamaged) {
    const EngineList engines = default_engines();
    const std::vector<std::pair<const Sample*, std::string>> cases = {
        {&samples[0], "user owner 128 --use-aes=y --"},  // a table
        {&samples[1], "user owner 256 --"},              // object streams
        {&samples[3], "user owner 256 -- --object-streams=disable"},
    };
    for (const auto& [s, how] : cases) {
        SCOPED_TRACE(s->name + ": " + how);
        const Bytes data = encrypted(dir, *s, how);
        EXPECT_TRUE(PdfEngine().is_intact(data));
        const Diagnosis diagnosis = PdfEngine().diagnose(input_of(data));
        ASSERT_EQ(codes(diagnosis), std::vector<std::string>{std::string(kProtectedCode)});
        EXPECT_EQ(diagnosis.issues[0].severity, Severity::Minor);
        const auto outcome = run_repair(engines, input_of(data));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->healthy);  // so the file repair writes no copy
        EXPECT_EQ(outcome->output, data);
    }
    // What is read without the password is still checked: an object of the table cut short.
    Bytes data = encrypted(dir, samples[0], "user owner 128 --use-aes=y --");
    const auto info = chars(data).find(" 0 obj\n<<");
    const auto end = chars(data).find("endobj", info);
    ASSERT_NE(end, std::string_view::npos);
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(end), 6, ' ');
    EXPECT_FALSE(PdfEngine().is_intact(data));
}

// The data of the last cross-reference stream made unreadable, its dictionary left as it was.
void break_xref_stream_data(Bytes& b) {
    const std::size_t data = chars(b).find("stream", startxref_of(b)) + 7;
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(data), 16, 0);
}

// A trailer /ID that is not two strings: qpdf warns of it, but the key of revision 6 needs no /ID, so
// both readers read the document whole and it is intact.
TEST_F(RealPdfs, InvalidIdsWhereTheKeyNeedsNoneAreNoDamage) {
    Bytes data = encrypted(dir, samples[0], "'' owner 256 --");
    const auto id = chars(data).find("/ID [", chars(data).rfind("trailer"));
    ASSERT_NE(id, std::string_view::npos);
    const auto end = chars(data).find(']', id) + 1;
    const std::string junk = "/ID 0";
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(id + junk.size()), data.begin() + static_cast<std::ptrdiff_t>(end));
    std::copy(junk.begin(), junk.end(), data.begin() + static_cast<std::ptrdiff_t>(id));
    const auto path = dir / "invalid-id.pdf";
    write_file(path, data);
    std::string said;
    EXPECT_EQ(run("qpdf --check '" + path.string() + "' 2>&1", &said), 3);
    EXPECT_NE(said.find("invalid /ID in trailer dictionary"), std::string::npos) << said;
    const auto [poppler, mupdf] = texts_read(dir, data);
    const auto [poppler_whole, mupdf_whole] = texts_read(dir, read_file(samples[0].path));
    EXPECT_EQ(poppler, poppler_whole);
    EXPECT_EQ(mupdf, mupdf_whole);

    EXPECT_TRUE(PdfEngine().is_intact(data));
    EXPECT_EQ(codes(PdfEngine().diagnose(input_of(data))), std::vector<std::string>{});
    const auto outcome = run_repair(default_engines(), input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->healthy);
}

TEST_F(RealPdfs, DamagedProtectedDocumentsAreRebuiltWithoutThePassword) {
    const EngineList engines = default_engines();
    // A table: rebuilt, its strings and streams copied as they are, readable with the password.
    Bytes data = encrypted(dir, samples[0], "user owner 128 --use-aes=y --");
    write_file(dir / "protected.pdf", data);
    wrong_startxref(data);
    ASSERT_FALSE(PdfEngine().is_intact(data));
    auto outcome = run_repair(engines, input_of(data));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->output.empty()) << (outcome->log.empty() ? "" : outcome->log[0]);
    EXPECT_TRUE(outcome->validated);
    EXPECT_EQ(outcome->log.size(), 2u);
    const auto repaired = dir / "protected-repaired.pdf";
    write_file(repaired, outcome->output);
    std::string check;
    EXPECT_EQ(run("qpdf --password=user --check '" + repaired.string() + "' 2>&1", &check), 0) << check;
    EXPECT_EQ(text_of(repaired, "user"), text_of(dir / "protected.pdf", "user"));
    EXPECT_EQ(page_count(samples[0].path), [&] {
        std::string out;
        run("qpdf --password=user --show-npages '" + repaired.string() + "'", &out);
        return std::atoi(out.c_str());
    }());

    // Object streams: their members are listed by the cross-reference stream, which is never encrypted.
    data = encrypted(dir, samples[1], "user owner 256 --");
    write_file(dir / "protected.pdf", data);
    wrong_startxref(data);
    outcome = run_repair(engines, input_of(data));
    expect_readable_copy(outcome, dir / "listed-repaired.pdf", dir / "protected.pdf", "user");
    // Without it they cannot be listed without the password.
    data = read_file(dir / "protected.pdf");
    break_xref_stream_data(data);
    wrong_startxref(data);
    outcome = run_repair(engines, input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->output.empty());
    EXPECT_EQ(outcome->log, std::vector<std::string>{"PDF protetto da password e danneggiato: senza la password non si "
                                                     "può ricostruire. Nessuna copia scritta."});
}

void remove_trailer(Bytes& b) {
    const auto at = chars(b).rfind("trailer");
    const auto end = chars(b).rfind("startxref");
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
}

TEST_F(RealPdfs, EncryptedDocumentsThatLostTheirTrailerKeepTheirKeyOrWriteNothing) {
    const EngineList engines = default_engines();
    // The key survives in the cross-reference stream's dictionary: the copy keeps /Encrypt and /ID.
    Bytes data = encrypted(dir, samples[1], "'' owner 256 --");
    break_xref_stream_data(data);
    auto outcome = run_repair(engines, input_of(data));
    const std::string check = expect_readable_copy(outcome, dir / "key-kept.pdf", samples[1].path, "");
    EXPECT_NE(check.find("R = 6"), std::string::npos) << check;

    // A classic table's trailer was the only place of /Encrypt and /ID.
    data = encrypted(dir, samples[0], "'' owner 128 --use-aes=y --");
    remove_trailer(data);
    outcome = run_repair(engines, input_of(data));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->output.empty());
    EXPECT_EQ(outcome->confidence, 0.0f);
    EXPECT_EQ(outcome->log, std::vector<std::string>{kKeyLost});
}

// A classic table's trailer lost, with the end of the file or alone: the key is put back where the
// encryption dictionary survives and needs no /ID (revision 6); where it needs the lost /ID, or was cut
// away itself, nothing is written, and the log says that the key is lost.
TEST_F(RealPdfs, EncryptedTablesThatLostTheirTrailerKeepTheirKeyOrSayItIsLost) {
    const EngineList engines = default_engines();
    const std::string aes256 = "user owner 256 --";
    const std::string aes128 = "user owner 128 --use-aes=y --";
    const std::string rc4 = "user owner 128 --use-aes=n -- --allow-weak-crypto";
    const auto cut_at_90 = [](Bytes& b) { b.resize(b.size() * 9 / 10); };
    struct Case {
        std::string how;
        std::string damage;
        std::function<void(Bytes&)> apply;
        bool recovered;
    };
    const std::vector<Case> cases = {
        {aes256, "cut at 90 %", cut_at_90, false},
        {aes128, "cut at 90 %", cut_at_90, false},
        {rc4, "cut at 90 %", cut_at_90, false},
        {aes256, "cut before the table", cut_before_xref, true},
        {aes128, "cut before the table", cut_before_xref, false},
        {aes256, "trailer removed", remove_trailer, true},
        {rc4, "trailer removed", remove_trailer, false},
    };
    const auto original = dir / "protected.pdf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how + ": " + c.damage);
        Bytes data = encrypted(dir, samples[0], c.how);
        ASSERT_EQ(kind_of(data), Kind::Table);
        write_file(original, data);
        c.apply(data);
        const auto outcome = run_repair(engines, input_of(data));
        ASSERT_TRUE(outcome.has_value());
        if (!c.recovered) {
            EXPECT_TRUE(outcome->output.empty());
            EXPECT_EQ(outcome->confidence, 0.0f);
            EXPECT_EQ(outcome->log, std::vector<std::string>{kKeyLost});
            continue;
        }
        const std::string check = expect_readable_copy(outcome, dir / "key-put-back.pdf", original, "user");
        EXPECT_NE(check.find("R = 6"), std::string::npos) << check;
    }
}

// A cross-reference stream whose /Type was damaged is still one: its dictionary holds the key, and its
// rows the members of the encrypted object streams, which cannot be listed without the password.
TEST_F(RealPdfs, CrossReferenceStreamsWithADamagedTypeStillGiveTheKey) {
    const EngineList engines = default_engines();
    for (const std::string how : {"user owner 256 --", "user owner 128 --use-aes=y --"}) {
        SCOPED_TRACE(how);
        Bytes data = encrypted(dir, samples[1], how);
        const auto original = dir / "protected.pdf";
        write_file(original, data);
        const auto type = chars(data).find("/XRef", startxref_of(data));
        ASSERT_NE(type, std::string_view::npos);
        data[type + 4] = 'x';
        const auto outcome = run_repair(engines, input_of(data));
        const auto repaired = dir / "type-repaired.pdf";
        expect_readable_copy(outcome, repaired, original, "user");
        // The identifier kept.
        std::string trailer;
        std::string original_trailer;
        run("qpdf --password=user --show-object=trailer '" + repaired.string() + "'", &trailer);
        run("qpdf --password=user --show-object=trailer '" + original.string() + "'", &original_trailer);
        const auto id = original_trailer.find("/ID [");
        ASSERT_NE(id, std::string::npos) << original_trailer;
        EXPECT_NE(trailer.find(original_trailer.substr(id, original_trailer.find(']', id) - id)), std::string::npos)
            << trailer;
    }
}

// ---- containers that hold a PDF near their start ----

TEST_F(RealPdfs, ContainersWhoseFirstMemberIsAPdfAreNotTaken) {
    const auto member = dir / "doc.pdf";
    std::filesystem::copy_file(samples[1].path, member);
    write_file(dir / "note.txt", bytes("other member\n"));
    const std::string in_dir = "cd '" + dir.path().string() + "' && ";
    ASSERT_EQ(run(in_dir + "tar --format=ustar -cf box.tar doc.pdf note.txt"), 0);
    ASSERT_EQ(run(in_dir + "zip -q -0 box.zip doc.pdf note.txt"), 0);

    Bytes tar = read_file(dir / "box.tar");
    ASSERT_TRUE(PdfEngine::has_header(tar));
    EXPECT_FALSE(PdfEngine().can_handle(input_of(tar)));
    // What decides is the header's checksum: a damaged one is no TAR header.
    tar[0] ^= 0x01;
    EXPECT_TRUE(PdfEngine().can_handle(input_of(tar)));

    const Bytes zip = read_file(dir / "box.zip");
    ASSERT_TRUE(PdfEngine::has_header(zip));
    EXPECT_FALSE(PdfEngine().can_handle(input_of(zip)));
}

}  // namespace
}  // namespace orvane::core
