/*
 * Exercises PngEngine through its public calls. can_handle tests the signature; diagnose yields
 * issue codes, severities, offsets and messages; repair yields output bytes, log and confidence;
 * is_intact is also checked. walk_png_chunks reports where the chunk sequence stops being sound.
 * Inputs are assembled from the pieces of a small sound image held in Parts and then damaged case
 * by case. One test runs the engine through default_engines and run_repair, and the last two read
 * sample images from Go's image packages, which must exist under kGo.
 */
#include "engines/png.h"

#include <gtest/gtest.h>

#include "dispatch.h"
#include "formats/png_decode.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using namespace test;

// One engine serves every test; all its calls here are const.
const PngEngine engine;
const std::filesystem::path kGo = "/usr/share/go-1.19/src/image";

// Each input carries the same path, so only the bytes vary between cases.
RepairInput input(Bytes data) { return {std::move(data), std::filesystem::path("/in/image.png")}; }

// Codes are kept in the order the issues appear, so comparisons below also check that order.
std::vector<std::string> codes(const Diagnosis& d) {
    std::vector<std::string> out;
    for (const auto& i : d.issues) out.push_back(i.code);
    return out;
}

// Pieces of a sound 4 x 3 image plus one tEXt chunk, whose text holds a key, a NUL separator and a
// value.
struct Parts {
    Bytes sig = png_signature();
    Bytes ihdr = png_ihdr(4, 3);
    Bytes text = png_chunk("tEXt", bytes(std::string_view("Comment\0ok", 10)));
    Bytes idat = png_chunk("IDAT", zlib_compress(png_raw_rows(4, 3)));
    Bytes iend = png_iend();
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. Dropping the first 8
    // and last 4 bytes leaves IHDR's data, which can then be rewrapped with a bad CRC.
    Bytes ihdr_data() const { return Bytes(ihdr.begin() + 8, ihdr.end() - 4); }
};

TEST(PngEngine, Acceptance) {
    EXPECT_EQ(engine.display_name(), "PNG");
    // The eight signature bytes alone are enough. Seven are not, nor is a signature whose last
    // byte differs, nor empty input.
    EXPECT_TRUE(engine.can_handle(input(png_signature())));
    Bytes seven = png_signature();
    seven.pop_back();
    EXPECT_FALSE(engine.can_handle(input(seven)));
    EXPECT_FALSE(engine.can_handle(input(bytes("\x89PNG\r\n\x1a\x0b and more"))));
    EXPECT_FALSE(engine.can_handle(input({})));
}

// valid_end is the offset just past the last sound chunk and chunk_count counts sound chunks.
// bad_chunk is set only where a chunk is damaged, not where the bytes merely run out.
TEST(PngEngine, ChunkWalk) {
    const Parts p;
    // Offsets count from the start of the file, the 8-byte signature included; 12 below is the
    // size of an empty chunk such as IEND.
    const std::uint64_t after_ihdr = 8 + p.ihdr.size();
    const std::uint64_t after_idat = after_ihdr + p.idat.size();
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::uint64_t> bad;
        std::uint64_t valid_end, count;
        bool ihdr, iend;
    };
    Bytes long_length = cat({p.sig, p.ihdr, p.idat});
    long_length[after_ihdr + 3] += 1;  // the IDAT now claims one byte more than the file holds
    // "unfinished tail" holds 11 bytes, fewer than the 12 of the smallest chunk, so it is ignored
    // rather than reported as damage. In "stops at IEND" the IDAT after IEND is not counted. A bad
    // IHDR CRC leaves ihdr_seen false and valid_end at 8. The walk does not require IHDR to come
    // first, and "iEND" is an ordinary chunk because chunk types are case-sensitive.
    const Case cases[] = {
        {"signature only", p.sig, std::nullopt, 8, 0, false, false},
        {"unfinished tail", cat({p.sig, bytes("12345678901")}), std::nullopt, 8, 0, false, false},
        {"complete", cat({p.sig, p.ihdr, p.idat, p.iend}), std::nullopt, after_idat + 12, 3, true, true},
        {"stops at IEND", cat({p.sig, p.ihdr, p.iend, p.idat}), std::nullopt, after_ihdr + 12, 2, true, true},
        {"no IEND", cat({p.sig, p.ihdr, p.idat, bytes("xyz")}), std::nullopt, after_idat, 2, true, false},
        {"length past the end", long_length, after_ihdr, after_ihdr, 1, true, false},
        {"bad CRC in IHDR", cat({p.sig, png_chunk_bad_crc("IHDR", p.ihdr_data()), p.idat}), 8, 8, 0, false, false},
        {"IHDR second", cat({p.sig, p.text, p.ihdr, p.iend}), std::nullopt, 8 + p.text.size() + p.ihdr.size() + 12, 3,
         true, true},
        {"lower-case iend is just a chunk", cat({p.sig, p.ihdr, png_chunk("iEND", {})}), std::nullopt, after_ihdr + 12, 2,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PngChunkWalk w = walk_png_chunks(as_view(c.data));
        EXPECT_EQ(w.bad_chunk, c.bad);
        EXPECT_EQ(w.valid_end, c.valid_end);
        EXPECT_EQ(w.chunk_count, c.count);
        EXPECT_EQ(w.ihdr_seen, c.ihdr);
        EXPECT_EQ(w.iend_seen, c.iend);
    }
}

// A chunk length near 2^32 must not wrap the bounds check.
TEST(PngEngine, HugeChunkLengthIsDamageNotAWrap) {
    // Signature, length 0xFFFFFFF8, type and 16 bytes make 32 bytes. Offset 8 plus 12 bytes of
    // framing plus that length is 0x1_0000_000C. Kept in 32 bits, that sum would wrap to 12 and
    // seem to fit, so the walk must report damage at 8.
    Bytes data = cat({png_signature(), bytes({0xFF, 0xFF, 0xFF, 0xF8}), bytes("IDAT"), Bytes(16, 0)});
    const PngChunkWalk w = walk_png_chunks(as_view(data));
    EXPECT_EQ(w.bad_chunk, std::optional<std::uint64_t>(8));
}

// Each issue is checked twice: only png.chunk.corrupt carries an offset, the one expected for the
// case, and only png.signature.missing and png.ihdr.missing are Critical, every other code Major.
TEST(PngEngine, Diagnosis) {
    const Parts p;
    // Offset of the third chunk, where the damaged IDAT sits in the CRC case.
    const std::uint64_t third = 8 + p.ihdr.size() + p.text.size();
    struct Case {
        const char* name;
        Bytes data;
        std::vector<std::string> codes;
        std::optional<std::uint64_t> corrupt_offset;
    };
    // Filter byte 9 lies outside the five PNG filters, so every chunk checks out but the decode
    // fails.
    Bytes bad_filter = cat({p.sig, p.ihdr, png_chunk("IDAT", zlib_compress(png_raw_rows(4, 3, 9))), p.iend});
    // A sequence that walks cleanly but does not decode yields only png.undecodable, and bytes
    // after IEND raise nothing. A damaged chunk also brings png.iend.missing, because the walk
    // never reaches the IEND behind it.
    const Case cases[] = {
        {"sound", cat({p.sig, p.ihdr, p.idat, p.iend}), {}, {}},
        {"stray bytes after IEND", cat({p.sig, p.ihdr, p.idat, p.iend, bytes("junk")}), {}, {}},
        {"no signature", cat({bytes("GIF89a.."), p.ihdr}), {"png.signature.missing"}, {}},
        {"short", bytes({0x89, 0x50}), {"png.signature.missing"}, {}},
        {"signature only", p.sig, {"png.ihdr.missing", "png.iend.missing"}, {}},
        {"signature and 11 bytes", cat({p.sig, bytes("01234567890")}), {"png.ihdr.missing", "png.iend.missing"}, {}},
        {"no IEND", cat({p.sig, p.ihdr, p.idat}), {"png.iend.missing"}, {}},
        {"bad CRC in third chunk", cat({p.sig, p.ihdr, p.text, png_chunk_bad_crc("IDAT", {1, 2, 3}), p.iend}),
         {"png.chunk.corrupt", "png.iend.missing"}, third},
        {"bad CRC in IHDR", cat({p.sig, png_chunk_bad_crc("IHDR", p.ihdr_data()), p.idat, p.iend}),
         {"png.ihdr.missing", "png.chunk.corrupt", "png.iend.missing"}, 8},
        {"IHDR after another chunk", cat({p.sig, p.text, p.ihdr, p.idat, p.iend}), {"png.undecodable"}, {}},
        {"complete but undecodable", bad_filter, {"png.undecodable"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Diagnosis d = engine.diagnose(input(c.data));
        EXPECT_EQ(d.format, "PNG");
        EXPECT_EQ(codes(d), c.codes);
        for (const auto& issue : d.issues) {
            EXPECT_EQ(issue.offset, issue.code == "png.chunk.corrupt" ? c.corrupt_offset : std::nullopt) << issue.code;
            const Severity expected = issue.code == "png.signature.missing" || issue.code == "png.ihdr.missing"
                                          ? Severity::Critical
                                          : Severity::Major;
            EXPECT_EQ(issue.severity, expected) << issue.code;
        }
    }
    // Messages are checked once, on an input whose two issues are the corrupt chunk and the
    // missing IEND.
    const Diagnosis d = engine.diagnose(input(cat({p.sig, p.ihdr, p.text, png_chunk_bad_crc("IDAT", {1})})));
    ASSERT_EQ(d.issues.size(), 2u);
    EXPECT_EQ(d.issues[0].message, "Un blocco (chunk) ha CRC errato o è troncato: i dati si interrompono qui.");
    EXPECT_EQ(d.issues[1].message, "Chunk finale IEND mancante: immagine troncata.");
}

// Each case gives the expected output, the log lines in order and the confidence. The confidence
// is 0.9 when the result decodes, 0.4 when the chunks are kept but the image does not fully
// decode, and 0.0 when nothing is recovered.
TEST(PngEngine, Repair) {
    const Parts p;
    const std::string cut = "Scartati i dati dopo il primo blocco corrotto.";
    const std::string added = "Aggiunto chunk finale IEND.";
    const std::string failed = "L'immagine non si decodifica per intero: recupero parziale.";
    auto kept = [](int n) { return "Immagine decodificabile: " + std::to_string(n) + " blocchi validi mantenuti."; };
    // The first half of the IDAT's data, rewrapped with a valid CRC, so the walk passes it but the
    // image cannot decode.
    const Bytes half_idat = png_chunk("IDAT", Bytes(p.idat.begin() + 8, p.idat.begin() + 8 + (p.idat.size() - 12) / 2));
    const Bytes bad_filter_idat = png_chunk("IDAT", zlib_compress(png_raw_rows(4, 3, 9)));
    struct Case {
        const char* name;
        Bytes data;
        ExpectedRepair want;
    };
    const std::string no_ihdr = "Chunk IHDR assente o danneggiato: nessuna immagine da recuperare.";
    // With a bad CRC in the tEXt, everything from that chunk on is dropped, the original IEND
    // included. IEND is therefore appended and two chunks remain. Stray bytes after IEND are
    // dropped, and the three chunks before them are kept.
    const Case cases[] = {
        {"no signature", bytes("not a png at all"), {{}, {"Firma PNG assente: impossibile recuperare come PNG."}, 0.0f}},
        {"signature only", p.sig, {{}, {no_ihdr}, 0.0f}},
        {"IHDR damaged", cat({p.sig, png_chunk_bad_crc("IHDR", p.ihdr_data()), p.idat, p.iend}), {{}, {no_ihdr}, 0.0f}},
        {"stray bytes after IEND", cat({p.sig, p.ihdr, p.idat, p.iend, bytes("junk")}),
         {cat({p.sig, p.ihdr, p.idat, p.iend}), {kept(3)}, 0.9f}},
        {"no IEND, unfinished tail", cat({p.sig, p.ihdr, p.text, p.idat, bytes({0, 0, 0})}),
         {cat({p.sig, p.ihdr, p.text, p.idat, p.iend}), {added, kept(3)}, 0.9f}},
        {"bad CRC in an ancillary chunk", cat({p.sig, p.ihdr, p.idat, png_chunk_bad_crc("tEXt", bytes("a")), p.iend}),
         {cat({p.sig, p.ihdr, p.idat, p.iend}), {cut, added, kept(2)}, 0.9f}},
        {"image data cut short", cat({p.sig, p.ihdr, half_idat}),
         {cat({p.sig, p.ihdr, half_idat, p.iend}), {added, failed}, 0.4f}},
        {"complete but undecodable", cat({p.sig, p.ihdr, bad_filter_idat, p.iend}),
         {cat({p.sig, p.ihdr, bad_filter_idat, p.iend}), {failed}, 0.4f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_image_repair(engine, c.data, c.want, "immagine parziale, fino all'ultimo blocco valido");
    }
}

// A decodable image followed by junk is reported healthy, and the output keeps the input byte for
// byte, trailing bytes included.
TEST(PngEngine, DispatchReportsDecodableInputIntact) {
    const EngineList engines = default_engines();
    const Bytes data = cat({small_png(), bytes("trailing")});
    const RepairInput in = input(data);
    EXPECT_EQ(choose_engine(engines, in)->display_name(), "PNG");
    const RepairResult r = run_repair(engines, in);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->healthy);
    EXPECT_EQ(r->output, data);
}

TEST(PngEngine, GoTestImages) {
    // Files come from the PNG suite, from the other testdata images except those named invalid-,
    // and from the image package's own testdata.
    ORVANE_REQUIRE_PATH(kGo / "png/testdata/pngsuite");
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(kGo / "png/testdata/pngsuite"))
        if (e.path().extension() == ".png") files.push_back(e.path());
    for (const auto& e : std::filesystem::directory_iterator(kGo / "png/testdata"))
        if (e.path().extension() == ".png" && !e.path().filename().string().starts_with("invalid-"))
            files.push_back(e.path());
    for (const auto& e : std::filesystem::directory_iterator(kGo / "testdata"))
        if (e.path().extension() == ".png") files.push_back(e.path());
    // More than 30 files are required, so a directory that yields almost nothing cannot let the
    // loop pass.
    ASSERT_GT(files.size(), 30u);
    for (const auto& f : files) {
        const RepairInput in = input(read_file(f));
        EXPECT_TRUE(engine.can_handle(in)) << f;
        // Every sample must be accepted, found intact and diagnosed without issues.
        EXPECT_TRUE(engine.is_intact(as_view(in.data))) << f;
        EXPECT_TRUE(engine.diagnose(in).issues.empty()) << f;
    }
}

TEST(PngEngine, GoDamagedImages) {
    ORVANE_REQUIRE_PATH(kGo / "png/testdata/invalid-noend.png");
    // For both samples the only issue reported is the missing IEND. The repair appends it, keeps
    // three chunks and yields a decodable, validated image at confidence 0.9.
    for (const char* name : {"invalid-noend.png", "invalid-trunc.png"}) {
        SCOPED_TRACE(name);
        const RepairInput in = input(read_file(kGo / "png/testdata" / name));
        EXPECT_FALSE(engine.is_intact(as_view(in.data)));
        EXPECT_EQ(codes(engine.diagnose(in)), std::vector<std::string>{"png.iend.missing"});
        const RepairResult r = engine.repair(in);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->confidence, 0.9f);
        EXPECT_TRUE(r->validated);
        EXPECT_TRUE(png::decode(as_view(r->output)));
        EXPECT_EQ(r->log, (std::vector<std::string>{"Aggiunto chunk finale IEND.",
                                                    "Immagine decodificabile: 3 blocchi validi mantenuti."}));
    }
    // A CRC mismatch in the header chunk: nothing to recover, so nothing to save.
    const RepairInput crc = input(read_file(kGo / "png/testdata/invalid-crc32.png"));
    const RepairResult r = engine.repair(crc);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->output.empty());
}

}  // namespace
}  // namespace orvane::core
