/*
 * Tests the JPEG engine: which opening bytes it accepts, which issue codes its diagnosis returns
 * for sound, cut and damaged streams, and what its repair writes, logs and scores. It also covers
 * how diagnosis and repair behave when a work budget stops the decode or the declared picture size
 * is too large, and checks that one combined diagnosis-and-repair costs exactly one decode. Three
 * helpers support the cases: one builds a RepairInput with a fixed path, one collects issue codes
 * while checking that no issue carries an offset, and one takes a prefix of a byte buffer. Tests
 * that read the system's sample images first pass their paths to ORVANE_REQUIRE_PATH.
 */
#include "engines/jpeg.h"

#include <gtest/gtest.h>

#include "budget.h"
#include "dispatch.h"
#include "formats/jpeg_decode.h"
#include "hostile/images.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using namespace test;

// The tests call this engine only through const members, so one instance serves every case.
const JpegEngine engine;
// Directory of sample JPEG files; both tests that read it first pass the path to
// ORVANE_REQUIRE_PATH.
const std::filesystem::path kGoImages = "/usr/share/go-1.19/src/image/testdata";

// Expected log lines, shared across repair cases. kEoiLine follows an appended FF D9. kDecodesLine
// follows a repair whose copy decodes, and kFailsLine one whose copy decodes only in part.
const std::string kEoiLine = "Aggiunto marcatore di fine EOI (FF D9).";
const std::string kDecodesLine = "Immagine decodificabile dopo la riparazione.";
const std::string kFailsLine =
    "L'immagine non si decodifica per intero: recupero parziale (un visualizzatore tollerante mostrerà la parte "
    "valida).";

// Every input carries the same .jpg path, so results here depend only on the bytes.
RepairInput input(Bytes data) { return {std::move(data), std::filesystem::path("/in/photo.jpg")}; }

// Keeps the diagnosis order, so comparing the result with a vector also checks the order of
// issues. It also fails the test if any JPEG issue carries a byte offset.
std::vector<std::string> codes(const Diagnosis& d) {
    std::vector<std::string> out;
    for (const auto& i : d.issues) {
        EXPECT_FALSE(i.offset.has_value()) << i.code;
        out.push_back(i.code);
    }
    return out;
}

// Copies the first n bytes. Callers pass n no larger than b.size().
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Acceptance needs FF D8 FF at offset 0. Only two bytes, a non-FF third byte, or the marker
// shifted by one byte are all refused.
TEST(JpegEngine, Acceptance) {
    EXPECT_EQ(engine.display_name(), "JPEG");
    EXPECT_TRUE(engine.can_handle(input(bytes({0xFF, 0xD8, 0xFF}))));
    EXPECT_FALSE(engine.can_handle(input(bytes({0xFF, 0xD8}))));
    EXPECT_FALSE(engine.can_handle(input(bytes({0xFF, 0xD8, 0x00, 0xFF}))));
    EXPECT_FALSE(engine.can_handle(input(bytes({0x00, 0xFF, 0xD8, 0xFF}))));
}

TEST(JpegEngine, Diagnosis) {
    const Bytes good = encode_jpeg();
    // Offset of the first FF DA. It locates the scan to damage, and a prefix ending there is a
    // stream cut just before its scan.
    const std::size_t sos = find_bytes(good, {0xFF, 0xDA});
    Bytes damaged = good;
    // Overwrites the 40 bytes from sos+40 with alternating FF and 00 (even offsets get FF). The
    // markers before the scan and the final FF D9 survive, so the only finding is that the stream
    // does not decode.
    for (std::size_t i = sos + 40; i < sos + 80; ++i) damaged[i] = i % 2 ? 0x00 : 0xFF;
    // An APP segment carrying FF DA, no scan at all, and the end marker.
    const Bytes fake_sos = bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xDA, 0x00, 0x00, 0xFF, 0xD9});
    struct Case {
        const char* name;
        Bytes data;
        std::vector<std::string> codes;
    };
    // Trailing bytes after FF D9 are reported as jpeg.eoi.missing, so the check looks at how the
    // data ends. An FF DA inside an APP1 payload produces no jpeg.sos.missing; that stream fails
    // only at the decode.
    const Case cases[] = {
        {"sound", good, {}},
        {"damaged scan", damaged, {"jpeg.undecodable"}},
        {"cut inside the scan", head(good, good.size() - 100), {"jpeg.eoi.missing"}},
        {"cut before the scan", head(good, sos), {"jpeg.sos.missing", "jpeg.eoi.missing"}},
        {"no scan but an end marker", cat({head(good, sos), bytes({0xFF, 0xD9})}), {"jpeg.sos.missing"}},
        {"bytes after the end marker", cat({good, bytes("tail")}), {"jpeg.eoi.missing"}},
        {"FF DA inside metadata", fake_sos, {"jpeg.undecodable"}},
        {"no start marker", cat({bytes("xx"), good}), {"jpeg.soi.missing"}},
        {"one byte", bytes({0xFF}), {"jpeg.soi.missing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Diagnosis d = engine.diagnose(input(c.data));
        EXPECT_EQ(d.format, "JPEG");
        EXPECT_EQ(codes(d), c.codes);
    }
    // Issue order is fixed: the missing scan (Major) comes before the missing end marker. A
    // missing SOI, checked next, is Critical.
    const Diagnosis d = engine.diagnose(input(head(good, sos)));
    ASSERT_EQ(d.issues.size(), 2u);
    EXPECT_EQ(d.issues[0].message, "Nessun segmento di scansione (SOS): i dati dell'immagine sono assenti.");
    EXPECT_EQ(d.issues[0].severity, Severity::Major);
    EXPECT_EQ(d.issues[1].message, "Manca il marcatore di fine (EOI FF D9): immagine troncata.");
    const Diagnosis soi = engine.diagnose(input(bytes("abc")));
    ASSERT_EQ(soi.issues.size(), 1u);
    EXPECT_EQ(soi.issues[0].severity, Severity::Critical);
    EXPECT_EQ(soi.issues[0].message,
              "Manca l'intestazione JPEG (SOI FF D8): non è un JPEG o l'inizio è distrutto.");
}

TEST(JpegEngine, Repair) {
    const Bytes good = encode_jpeg();
    const Bytes cut = head(good, good.size() - 100);
    const Bytes eoi = bytes({0xFF, 0xD9});
    struct Case {
        const char* name;
        Bytes data;
        ExpectedRepair want;
    };
    // With no FF D8 the repair writes nothing and scores 0.0. Leading junk is dropped up to the
    // start marker and counted in the log. Trailing bytes are kept and FF D9 is appended after
    // them. An input that is only junk plus FF D8 becomes FF D8 FF D9, which does not decode and
    // scores 0.4.
    const Case cases[] = {
        {"no start marker", bytes("no image here"), {{}, {"Nessun marcatore SOI: impossibile recuperare come JPEG."}, 0.0f}},
        {"one byte", bytes({0xFF}), {{}, {"Nessun marcatore SOI: impossibile recuperare come JPEG."}, 0.0f}},
        {"leading junk", cat({bytes("12345"), good}),
         {good, {"Rimossi 5 byte di spazzatura prima dell'header.", kDecodesLine}, 0.9f}},
        {"cut inside the scan", cut, {cat({cut, eoi}), {kEoiLine, kFailsLine}, 0.4f}},
        {"bytes after the end marker", cat({good, bytes("tail")}),
         {cat({good, bytes("tail"), eoi}), {kEoiLine, kDecodesLine}, 0.9f}},
        {"only start marker, at the end", bytes({'a', 'b', 0xFF, 0xD8}),
         {bytes({0xFF, 0xD8, 0xFF, 0xD9}), {"Rimossi 2 byte di spazzatura prima dell'header.", kEoiLine, kFailsLine}, 0.4f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_image_repair(engine, c.data, c.want, "immagine parziale, fino al punto di troncamento");
    }
}

TEST(JpegEngine, DispatchReportsDecodableInputIntactWithoutEndMarkerLast) {
    const EngineList engines = default_engines();
    // The same trailing-bytes input that diagnose reports as jpeg.eoi.missing: through dispatch it
    // decodes, so it is reported healthy and returned byte for byte.
    const RepairInput in = input(cat({encode_jpeg(), bytes("tail")}));
    EXPECT_EQ(choose_engine(engines, in)->display_name(), "JPEG");
    const RepairResult r = run_repair(engines, in);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->healthy);
    EXPECT_EQ(r->output, in.data);
}

// A decode that the input's budget stops leaves the image unverified: nothing is said against it,
// and no copy of it is made.
TEST(JpegEngine, RepairStoppedByTheBudgetSaysSo) {
    const Bytes good = encode_jpeg({.width = 256, .height = 256});
    // The work limit equals the file size in bytes, far below what decoding this 256x256 picture
    // needs, so the decode stops.
    Budget tight(0, good.size());
    BudgetScope scope(tight);
    const RepairResult r = run_repair(default_engines(), input(good));
    ASSERT_TRUE(r.has_value());
    // A stopped decode sets none of healthy, validated or partial; the reason is in unverified and
    // the budget line opens the log.
    EXPECT_FALSE(r->healthy || r->validated || r->partial);
    EXPECT_TRUE(r->output.empty());
    EXPECT_EQ(r->unverified, kNotVerifiedText);
    EXPECT_EQ(r->log.front(), kBudgetLogLine);

    // Without its end marker it is repaired, and the copy's check stopped too: not partial either.
    const Bytes cut(good.begin(), good.end() - 2);
    // A generous limit, used only to measure the work one decode of the cut stream takes. The
    // inner scope closes before the real run, so the measurement is not mixed with it.
    Budget probe(0, std::uint64_t{1} << 30);
    {
        BudgetScope measuring(probe);
        ASSERT_FALSE(jpeg::decode(as_view(cut)));
    }
    // Room for the intact check, which finds the end missing, and for half the copy's check.
    Budget cut_tight(0, probe.work_used() * 3 / 2);
    BudgetScope cut_scope(cut_tight);
    const RepairResult c = run_repair(default_engines(), input(cut));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->output, good);
    EXPECT_FALSE(c->healthy || c->validated || c->partial);
    EXPECT_EQ(c->unverified, kNotVerifiedText);
    // The end marker is still added and logged before the budget line, so the copy is written even
    // though it is unverified.
    EXPECT_EQ(c->log, (std::vector<std::string>{kEoiLine, std::string(kBudgetLogLine)}));
}

// A picture is charged by the dimensions its header declares: over 200 megapixels it is not decoded
// at all, and the answer says it is too large to verify.
TEST(JpegEngine, PictureOverTwoHundredMegapixelsIsTooLargeToVerify) {
    // The header declares 20000 by 10001, that is 200,020,000 pixels. The message reports it as
    // 201 megapixels, so the count is rounded up and lands above the 200 limit.
    const Bytes big = hostile::arithmetic_progressive_jpeg(20000, 10001, 1);
    const EngineList engines = default_engines();
    const auto both = run_diagnosis_and_repair(engines, input(big));
    ASSERT_TRUE(both.diagnosis);
    ASSERT_EQ(both.diagnosis->issues.size(), 1u);
    EXPECT_EQ(both.diagnosis->issues[0].code, "jpeg.unverified");
    EXPECT_EQ(both.diagnosis->issues[0].message,
              "L'immagine è troppo grande per essere verificata: 201 megapixel dichiarati, oltre il limite di 200.");
    ASSERT_TRUE(both.repair);
    EXPECT_TRUE(both.repair->output.empty());
    EXPECT_EQ(both.repair->unverified,
              "l'immagine è troppo grande per essere verificata: 201 megapixel dichiarati, oltre il limite di 200");
    EXPECT_EQ(both.repair->log, (std::vector<std::string>{"L'immagine è troppo grande per essere verificata: 201 "
                                                          "megapixel dichiarati, oltre il limite di 200.",
                                                          "Nessuna copia scritta."}));
}

// The diagnosis decodes a stream that ends as a whole one; that decode is also the intact check's
// and, since the copy would be the input again, the repair's. One file's diagnosis and repair
// together cost one decode, charged to the file's own budget, and answer as the separate calls do.
TEST(JpegEngine, OneDecodeAnswersDiagnosisIntactCheckAndRepair) {
    // A progressive 512x512 picture, so the one decode is costly enough for a doubled decode to
    // show in the work count.
    const Bytes good = encode_jpeg({.progressive = true, .width = 512, .height = 512});
    Bytes damaged = good;
    const std::size_t sos = find_bytes(good, {0xFF, 0xDA});
    for (std::size_t i = sos + 40; i < sos + 80; ++i) damaged[i] = i % 2 ? 0x00 : 0xFF;
    const EngineList engines = default_engines();
    for (const Bytes* data : {&good, static_cast<const Bytes*>(&damaged)}) {
        SCOPED_TRACE(data == &good ? "good" : "damaged");
        // Baseline: the work of one engine choice plus one decode.
        Budget one(data->size());
        {
            BudgetScope scope(one);
            (void)choose_engine(engines, input(*data));
            (void)jpeg::decode(as_view(*data));
        }
        // The baseline budget must not have run out, or its work_used would be a cap rather than
        // the real cost.
        ASSERT_FALSE(one.spent());

        Budget file(data->size());
        DiagnosedRepair both;
        {
            BudgetScope scope(file);
            both = run_diagnosis_and_repair(engines, input(*data));
        }
        // The combined run uses the same work as the baseline, so diagnosis, intact check and
        // repair shared a single decode.
        EXPECT_EQ(file.work_used(), one.work_used());
        Budget road(data->size());
        RepairResult repaired;
        {
            BudgetScope scope(road);
            repaired = run_repair(engines, input(*data));
        }
        // A repair through dispatch alone also costs exactly one decode.
        EXPECT_EQ(road.work_used(), one.work_used());

        ASSERT_TRUE(both.diagnosis && both.repair && repaired);
        EXPECT_EQ(codes(*both.diagnosis), codes(engine.diagnose(input(*data))));
        const RepairResult direct = engine.repair(input(*data));
        // For the good stream only healthy is compared. For the damaged one, the dispatched
        // results must match a direct engine.repair in output, log, partial flag and confidence.
        for (const RepairResult* r : {&both.repair, &repaired}) {
            EXPECT_EQ((*r)->healthy, data == &good);
            if (data == &good) continue;
            EXPECT_EQ((*r)->output, direct->output);
            EXPECT_EQ((*r)->log, direct->log);
            EXPECT_EQ((*r)->partial, direct->partial);
            EXPECT_EQ((*r)->confidence, direct->confidence);
        }
    }
    // Confirms that the damaged variant really fails to decode, so the loop covered a failing
    // decode and not just a sound one.
    EXPECT_EQ(codes(engine.diagnose(input(damaged))), std::vector<std::string>{"jpeg.undecodable"});
}

TEST(JpegEngine, GoTestImages) {
    ORVANE_REQUIRE_PATH(kGoImages);
    int seen = 0;
    // Only files ending in .jpeg are checked; each must be accepted, intact and free of issues.
    for (const auto& e : std::filesystem::directory_iterator(kGoImages)) {
        if (e.path().extension() != ".jpeg") continue;
        ++seen;
        const RepairInput in = input(read_file(e.path()));
        EXPECT_TRUE(engine.can_handle(in)) << e.path();
        EXPECT_TRUE(engine.is_intact(as_view(in.data))) << e.path();
        EXPECT_TRUE(engine.diagnose(in).issues.empty()) << e.path();
    }
    // More than 20 files must be seen, so an empty or renamed directory cannot pass with nothing
    // checked.
    EXPECT_GT(seen, 20);
}

// Go's "truncated" progressive file is the first scans of video-001.progressive.jpeg closed with an
// end marker: a complete stream that decodes. Without its end marker it is what a cut download looks
// like, and the repair gives it back.
TEST(JpegEngine, GoTruncatedProgressive) {
    const auto path = kGoImages / "video-001.progressive.truncated.jpeg";
    ORVANE_REQUIRE_PATH(path);
    const Bytes file = read_file(path);
    EXPECT_TRUE(engine.is_intact(as_view(file)));

    // Cutting the last two bytes removes only the end marker: the input is no longer intact, and
    // the single issue is jpeg.eoi.missing.
    const RepairInput cut = input(head(file, file.size() - 2));
    EXPECT_FALSE(engine.is_intact(as_view(cut.data)));
    EXPECT_EQ(codes(engine.diagnose(cut)), std::vector<std::string>{"jpeg.eoi.missing"});
    const RepairResult r = engine.repair(cut);
    ASSERT_TRUE(r.has_value());
    // Appending FF D9 restores the original file exactly, and it decodes, so confidence is 0.9.
    EXPECT_EQ(r->output, file);
    EXPECT_EQ(r->log, (std::vector<std::string>{kEoiLine, kDecodesLine}));
    EXPECT_EQ(r->confidence, 0.9f);

    // Cut inside a scan instead: the end marker is added, the image stays partial.
    const Bytes whole = read_file(kGoImages / "video-001.progressive.jpeg");
    // A 10,000-byte prefix of the full progressive file ends inside a scan. The repair appends FF
    // D9, but the copy decodes only in part and scores 0.4.
    const RepairInput mid = input(head(whole, 10000));
    EXPECT_EQ(codes(engine.diagnose(mid)), std::vector<std::string>{"jpeg.eoi.missing"});
    const RepairResult partial = engine.repair(mid);
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->output, cat({head(whole, 10000), bytes({0xFF, 0xD9})}));
    EXPECT_EQ(partial->log, (std::vector<std::string>{kEoiLine, kFailsLine}));
    EXPECT_EQ(partial->confidence, 0.4f);
}

}  // namespace
}  // namespace orvane::core
