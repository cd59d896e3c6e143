/*
 * Tests the gzip decoder in formats/gzip.h and the GzipEngine built on it. The inputs are written
 * member by member, so that every header variant, cut and damaged byte sits exactly where a test
 * wants it. gzip::decode returns content with completed and cut_at_limit flags, and gzip::scan
 * must give the same flags and size without keeping content. zlib both builds streams and, through
 * zlib_lenient, gives the reference for how much content a cut or damaged stream still yields. The
 * engine tests cover diagnosis, repair outcomes, output names and the memory cap, and check that
 * the dispatcher's combined pass agrees with separate calls.
 */
#include "engines/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "dispatch.h"
#include "formats/gzip.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;

// Passed as the limit when a test wants no cap on the decoded size.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Appends v as four bytes, least significant first, the byte order of the gzip trailer.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes raw_deflate(const Bytes& content, int level = 6) {
    z_stream zs{};
    // Negative window bits give raw deflate with no zlib header or checksum, ready to wrap in a
    // gzip member.
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the worst case for this input, so a single Z_FINISH call always ends the
    // stream.
    Bytes out(deflateBound(&zs, content.size()));
    zs.next_in = const_cast<Bytef*>(content.data());
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct MemberOptions {
    std::uint8_t method = 8;
    std::uint8_t flags = 0;  // FTEXT 1, FHCRC 2, FEXTRA 4, FNAME 8, FCOMMENT 16
    bool bad_header_crc = false;
    int level = 6;  // 0 gives stored blocks
};

// One gzip member written field by field, so every header variant can be made.
Bytes member(const Bytes& content, MemberOptions o = {}) {
    // Magic, method and flags first; the bytes after them fill the rest of the fixed ten-byte
    // header.
    Bytes b = {0x1F, 0x8B, o.method, o.flags, 0x12, 0x34, 0x56, 0x78, 0x00, 0x03};
    if (o.flags & 4) {
        // FEXTRA: a two-byte little-endian length, then a subfield of that many bytes.
        const Bytes extra = bytes("AB\x04\x00" "abcd");
        b.push_back(static_cast<std::uint8_t>(extra.size()));
        b.push_back(0);
        b.insert(b.end(), extra.begin(), extra.end());
    }
    if (o.flags & 8) b.insert(b.end(), {'n', 'a', 'm', 'e', '.', 't', 'x', 't', 0});
    if (o.flags & 16) b.insert(b.end(), {'h', 'i', 0});
    // FHCRC holds the low 16 bits of the CRC-32 over every header byte before it; bad_header_crc
    // flips the lowest bit.
    if (o.flags & 2) {
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
        if (o.bad_header_crc) crc ^= 1;
        b.push_back(static_cast<std::uint8_t>(crc));
        b.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    const Bytes body = raw_deflate(content, o.level);
    b.insert(b.end(), body.begin(), body.end());
    // Trailer: the CRC-32 of the uncompressed content, then its size, four bytes each.
    put32(b, static_cast<std::uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size()))));
    put32(b, static_cast<std::uint32_t>(content.size()));
    return b;
}

// A linear congruential generator gives letters a to z, the same ones for the same seed, so tests
// get fixed, compressible text.
Bytes sample(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (auto& c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>('a' + (seed >> 16) % 26);
    }
    return b;
}

// Takes a by value and appends b, so cat(full, ...) leaves full unchanged.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A zlib-wrapped stream, compressed but not gzip, used as input the decoder must reject.
Bytes zlib_stream(const Bytes& content) {
    Bytes out(compressBound(content.size()));
    uLongf len = out.size();
    EXPECT_EQ(compress2(out.data(), &len, content.data(), content.size(), 6), Z_OK);
    out.resize(len);
    return out;
}

// True when p is a prefix of whole, including when p is empty or equal to whole.
bool is_prefix(const Bytes& p, const Bytes& whole) {
    return p.size() <= whole.size() && std::equal(p.begin(), p.end(), whole.begin());
}

TEST(Gunzip, Table) {
    const Bytes a = sample(200000, 1), b = sample(5000, 2);
    const Bytes full = member(a);
    // Half the member: the decoder must give a strict, non-empty prefix of a.
    Bytes cut_mid(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
    // Three trailer bytes gone: all the content decodes, but the member cannot be completed.
    Bytes cut_trailer(full.begin(), full.end() - 3);
    Bytes bad_crc = full;
    // The first trailer byte is the start of the CRC.
    bad_crc[full.size() - 8] ^= 0xFF;
    Bytes bad_len = full;
    // The last byte is the top byte of the length.
    bad_len[full.size() - 1] ^= 0x01;
    Bytes damaged_second = member(b);
    damaged_second[damaged_second.size() - 6] ^= 0xFF;  // its CRC
    // An unknown method and a reserved flag bit must both be rejected before any content is
    // decoded.
    Bytes wrong_method = member(a, {.method = 7});
    Bytes reserved = member(a, {.flags = 0x20});

    enum Content { kNone, kA, kB, kAB, kPrefixOfA, kAThenMore, kEmpty };
    struct Case {
        const char* name;
        Bytes data;
        Content content;
        bool completed;
    };
    // Bytes after a complete member that do not start another one are ignored: junk or zeros still
    // count as completed.
    const Case cases[] = {
        {"complete", full, kA, true},
        {"cut mid-stream", cut_mid, kPrefixOfA, false},
        {"cut in the trailer", cut_trailer, kA, false},
        {"bad CRC", bad_crc, kA, false},
        {"bad length", bad_len, kA, false},
        {"two members", cat(full, member(b)), kAB, true},
        {"damaged second member", cat(full, damaged_second), kAThenMore, false},
        {"trailing junk", cat(full, bytes("junk after the trailer")), kA, true},
        {"trailing zeros", cat(full, Bytes(1000, 0)), kA, true},
        {"1F 8B alone", bytes({0x1F, 0x8B}), kNone, false},
        {"empty input", {}, kNone, false},
        {"wrong method", wrong_method, kNone, false},
        {"reserved flag", reserved, kNone, false},
        {"bad header CRC", member(a, {.flags = 2 | 4 | 8, .bad_header_crc = true}), kNone, false},
        {"every optional header field", member(a, {.flags = 1 | 2 | 4 | 8 | 16}), kA, true},
        {"a zlib stream", zlib_stream(a), kNone, false},
        {"empty content", member({}), kEmpty, true},
        {"empty member then content", cat(member({}), member(b)), kB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const gzip::Decoded d = gzip::decode(c.data, kNoLimit);
        // No case sets a limit, so none may report being cut at it.
        EXPECT_EQ(d.completed, c.completed);
        EXPECT_FALSE(d.cut_at_limit);
        // The checks that keep no content must say the same.
        const gzip::Summary s = gzip::scan(c.data, kNoLimit);
        EXPECT_EQ(s.completed, d.completed);
        EXPECT_EQ(s.size, d.content.size());
        EXPECT_FALSE(s.cut_at_limit);
        switch (c.content) {
            case kNone:
            case kEmpty: EXPECT_TRUE(d.content.empty()); break;
            case kA: EXPECT_EQ(d.content, a); break;
            case kB: EXPECT_EQ(d.content, b); break;
            case kAB: EXPECT_EQ(d.content, cat(a, b)); break;
            case kPrefixOfA:
                EXPECT_FALSE(d.content.empty());
                EXPECT_LT(d.content.size(), a.size());
                EXPECT_TRUE(is_prefix(d.content, a));
                break;
            // The first member is all there, and the second adds its content before its trailer
            // fails.
            case kAThenMore:
                EXPECT_GT(d.content.size(), a.size());
                EXPECT_TRUE(is_prefix(a, d.content));
                break;
        }
    }
}

TEST(Gunzip, StopsAtTheLimit) {
    const Bytes a = sample(100000, 3);
    // A limit exactly equal to the content size still lets the member complete.
    const gzip::Decoded at = gzip::decode(member(a), a.size());
    EXPECT_TRUE(at.completed);
    EXPECT_EQ(at.content, a);

    // At 40000 the decoder stops with the first 40000 bytes, completed false and cut_at_limit
    // true.
    const gzip::Decoded cut = gzip::decode(member(a), 40000);
    EXPECT_FALSE(cut.completed);
    EXPECT_TRUE(cut.cut_at_limit);
    EXPECT_EQ(cut.content, Bytes(a.begin(), a.begin() + 40000));
    for (const std::uint64_t limit : {std::uint64_t{40000}, std::uint64_t{a.size()}}) {
        const gzip::Decoded full = gzip::decode(member(a), limit);
        const gzip::Summary s = gzip::scan(member(a), limit);
        EXPECT_EQ(s.size, full.content.size());
        EXPECT_EQ(s.completed, full.completed);
        EXPECT_EQ(s.cut_at_limit, full.cut_at_limit);
    }
}

// The memory cap holds only what a damaged stream's copy keeps: a whole stream is checked without
// keeping its content, whatever its size. A damaged one whose content is past the cap is not
// verified: no copy, the reason said, nothing that reads as a file without recoverable data.
TEST(GzipEngine, MemoryCapHoldsOnlyTheCopyOfADamagedStream) {
    // 8 MiB of zeros, which deflate to fewer than 20000 bytes.
    const Bytes zeros(8 << 20, 0);
    const Bytes bomb = member(zeros);
    ASSERT_LT(bomb.size(), 20000u);
    const Bytes cut(bomb.begin(), bomb.end() - 4);  // every byte of content, no length
    EngineList engines;
    // A cap of 1 MiB, an eighth of the content.
    engines.push_back(std::make_unique<GzipEngine>(1 << 20));
    const GzipEngine& engine = static_cast<const GzipEngine&>(*engines[0]);

    // A whole stream passes every check with the cap far below its content, since checking keeps
    // nothing.
    EXPECT_TRUE(engine.is_intact(bomb));
    const RepairInput whole{bomb, std::filesystem::path("/in/bomb.gz")};
    EXPECT_TRUE(engine.diagnose(whole).issues.empty());
    const auto both_whole = run_diagnosis_and_repair(engines, RepairInput(whole));
    ASSERT_TRUE(both_whole.diagnosis && both_whole.repair);
    EXPECT_TRUE(both_whole.diagnosis->issues.empty());
    EXPECT_TRUE(both_whole.repair->healthy);

    // The two figures are the content, 8 << 20, and the cap, 1 << 20.
    const std::string why = "contenuto decompresso troppo grande per la memoria disponibile: 8388608 byte da tenere "
                            "in memoria per la copia, ne restano 1048576 liberi";
    const RepairInput damaged{cut, std::filesystem::path("/in/bomb.gz")};
    const auto both = run_diagnosis_and_repair(engines, RepairInput(damaged));
    ASSERT_TRUE(both.diagnosis);
    ASSERT_EQ(both.diagnosis->issues.size(), 1u);
    EXPECT_EQ(both.diagnosis->issues[0].code, "gzip.truncated");
    // The combined pass, run_repair and the engine's own repair must all refuse in the same way.
    for (const RepairResult& refused : {both.repair, run_repair(engines, damaged), engine.repair(damaged)}) {
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->output.empty());
        EXPECT_EQ(refused->unverified, why);
        // The log repeats the reason as a sentence, capitalised and with a full stop, then says no
        // copy was written.
        EXPECT_EQ(refused->log, (std::vector<std::string>{"C" + why.substr(1) + ".", "Nessuna copia scritta."}));
        EXPECT_FALSE(refused->partial);
        EXPECT_FALSE(refused->file_name);
        EXPECT_FALSE(refused->validated || refused->healthy);
        EXPECT_EQ(refused->confidence, 0.0f);
    }

    // Under the cap, the content up to the break is the copy.
    const GzipEngine roomy(8 << 20);
    const RepairResult kept = roomy.repair(damaged);
    ASSERT_TRUE(kept);
    // A cap equal to the content size is enough: all 8 MiB are kept, marked partial.
    EXPECT_EQ(kept->output, zeros);
    EXPECT_EQ(kept->partial, "contenuto decompresso fino al punto di troncamento");
    EXPECT_FALSE(kept->unverified);
}

// Whatever zlib gets out of a stream cut anywhere, member after member: the reference for what
// "the content up to the break" means.
Bytes zlib_lenient(const Bytes& data) {
    Bytes out;
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    std::uint8_t piece[4096];
    for (;;) {
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Output produced before an error is kept, which is what makes this reference lenient.
        out.insert(out.end(), piece, piece + (sizeof piece - zs.avail_out));
        // At the end of a member, a following gzip magic starts the next member on the same
        // stream.
        if (rc == Z_STREAM_END && zs.avail_in >= 2 && zs.next_in[0] == 0x1F && zs.next_in[1] == 0x8B) {
            inflateReset(&zs);
            continue;
        }
        // Any other return code, including a data error or a cut stream, ends with whatever was
        // already produced.
        if (rc != Z_OK) break;
    }
    inflateEnd(&zs);
    return out;
}

TEST(Gunzip, CutAnywhereGivesWhatZlibGivesUpToTheLastSymbols) {
    // Text, random bytes and long runs, so that stored, fixed and dynamic blocks all occur.
    Bytes content = sample(300000, 8);
    Bytes noise(100000);
    std::uint32_t x = 99;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    content.insert(content.end(), noise.begin(), noise.end());
    content.insert(content.end(), 200000, 'z');
    Bytes full = member(content);
    // Stored blocks too, in a second member.
    full = cat(full, member(noise, {.level = 0}));
    // Cuts fall every 997 bytes from zero, so they land in headers, inside blocks and in the
    // trailers of both members.
    for (std::size_t cut = 0; cut <= full.size(); cut += 997) {
        SCOPED_TRACE(cut);
        const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
        const gzip::Decoded d = gzip::decode(part, kNoLimit);
        // The decoder may leave the last few literals whose bits are all there undecoded (it
        // decodes them in groups): a cut copy can end a few bytes before zlib's.
        const Bytes expected = zlib_lenient(part);
        ASSERT_TRUE(is_prefix(d.content, expected));
        // The gap to zlib's output may be at most 16 bytes.
        ASSERT_LE(expected.size() - d.content.size(), 16u);
        EXPECT_FALSE(d.completed);
    }
    // Damage instead of a cut: a flipped byte in the middle of the first member.
    for (std::size_t at = 20; at < full.size(); at += 4999) {
        SCOPED_TRACE(at);
        Bytes damaged = full;
        damaged[at] ^= 0x55;
        const gzip::Decoded d = gzip::decode(damaged, kNoLimit);
        // The assertion holds only when the decoder's content is a prefix of zlib's: a longer one
        // would differ from the whole of zlib's output.
        const Bytes expected = zlib_lenient(damaged);
        // Both stop at the damage; neither gives back bytes the other did not decode.
        ASSERT_EQ(d.content, Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(
                                                                       std::min(expected.size(), d.content.size()))));
    }
}

TEST(GzipEngine, DiagnosisAndRepair) {
    const GzipEngine engine;
    const Bytes a = sample(50000, 4), b = sample(3000, 5);
    const Bytes full = member(a);
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
    Bytes damaged_second = member(b);
    damaged_second[damaged_second.size() - 2] ^= 0xFF;  // its length
    Bytes damaged_start = member(a);
    damaged_start[10] = 0xFF;  // a reserved block type right after the header

    struct Case {
        const char* name;
        Bytes data;
        const char* issue;  // null: none
        std::size_t output_size;
        float confidence;
        bool validated;
        bool partial;
        const char* log;
    };
    // Confidence is 0.9 for a complete stream, 0.5 for content kept up to a break and 0.0 when
    // nothing could be decoded.
    const Case cases[] = {
        {"complete", full, nullptr, a.size(), 0.9f, true, false, "Contenuto decompresso integralmente."},
        {"two members", cat(full, member(b)), nullptr, a.size() + b.size(), 0.9f, true, false,
         "Contenuto decompresso integralmente."},
        {"empty content", member({}), nullptr, 0, 0.9f, true, false, "Contenuto decompresso integralmente."},
        {"cut", cut, "gzip.truncated", 0, 0.5f, false, true, "Flusso troncato: recuperato il contenuto parziale."},
        {"damaged second member", cat(full, damaged_second), "gzip.truncated", a.size() + b.size(), 0.5f, false,
         true, "Flusso troncato: recuperato il contenuto parziale."},
        {"damaged from the start", damaged_start, "gzip.unreadable", 0, 0.0f, false, false,
         "Impossibile decomprimere il flusso GZIP."},
        {"1F 8B alone", bytes({0x1F, 0x8B}), "gzip.unreadable", 0, 0.0f, false, false,
         "Impossibile decomprimere il flusso GZIP."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RepairInput input{c.data, std::filesystem::path("/in/data.bin.gz")};
        ASSERT_TRUE(engine.can_handle(input));
        const Diagnosis d = engine.diagnose(input);
        EXPECT_EQ(d.format, "GZIP");
        if (c.issue) {
            ASSERT_EQ(d.issues.size(), 1u);
            EXPECT_EQ(d.issues[0].code, c.issue);
            EXPECT_EQ(d.issues[0].severity, Severity::Major);
            // None of these issues carries an offset.
            EXPECT_FALSE(d.issues[0].offset);
        } else {
            EXPECT_TRUE(d.issues.empty());
        }
        // is_intact agrees with the diagnosis: intact exactly when no issue is found.
        EXPECT_EQ(engine.is_intact(c.data), c.issue == nullptr);
        const auto outcome = engine.repair(input);
        ASSERT_TRUE(outcome);
        // An output_size of 0 in the table means the size is not checked, as for the cut case.
        if (c.output_size) {
            EXPECT_EQ(outcome->output.size(), c.output_size);
        }
        if (c.confidence == 0.0f) {
            EXPECT_TRUE(outcome->output.empty());
        }
        if (c.confidence == 0.5f) {
            EXPECT_FALSE(outcome->output.empty());
        }
        EXPECT_EQ(outcome->confidence, c.confidence);
        EXPECT_EQ(outcome->validated, c.validated);
        EXPECT_EQ(outcome->partial.has_value(), c.partial);
        if (c.partial) {
            EXPECT_EQ(*outcome->partial, "contenuto decompresso fino al punto di troncamento");
        }
        EXPECT_EQ(outcome->log, std::vector<std::string>{c.log});
        // A name is proposed only when there is content: data.bin.gz gives data.bin.
        EXPECT_EQ(outcome->file_name.has_value(), c.confidence > 0.0f);
        if (outcome->file_name) {
            EXPECT_EQ(*outcome->file_name, "data.bin");
        }
        EXPECT_FALSE(outcome->extension);
        // The engine itself never sets healthy, not even for a complete stream.
        EXPECT_FALSE(outcome->healthy);
    }
}

TEST(GzipEngine, Acceptance) {
    const GzipEngine engine;
    EXPECT_EQ(engine.display_name(), "GZIP");
    // Both magic bytes are required, in that order.
    EXPECT_TRUE(engine.can_handle({bytes({0x1F, 0x8B}), std::nullopt}));
    EXPECT_FALSE(engine.can_handle({bytes({0x1F}), std::nullopt}));
    EXPECT_FALSE(engine.can_handle({bytes({0x8B, 0x1F, 0x08}), std::nullopt}));
    // Bytes that are not gzip give a single Critical issue.
    const Diagnosis d = engine.diagnose({bytes("plain text"), std::nullopt});
    ASSERT_EQ(d.issues.size(), 1u);
    EXPECT_EQ(d.issues[0].code, "gzip.magic.missing");
    EXPECT_EQ(d.issues[0].message, "Intestazione GZIP assente: non è un file .gz.");
    EXPECT_EQ(d.issues[0].severity, Severity::Critical);
    // An empty input is not intact.
    EXPECT_FALSE(engine.is_intact({}));
}

TEST(GzipEngine, OutputName) {
    struct Case {
        std::optional<std::filesystem::path> path;
        std::optional<std::string> name;
    };
    // Matching ignores letter case, .tgz becomes .tar, a name left empty gives none, and bytes
    // that are not valid UTF-8 stay as they are.
    const Case cases[] = {
        {"/x/backup.tar.gz", "backup.tar"},
        {"/x/Photos.TGZ", "Photos.tar"},
        {"/x/notes.txt.Gz", "notes.txt"},
        {"a.gz", "a"},
        {"/x/.tgz", ".tar"},
        {"/x/.gz", std::nullopt},
        {"/x/dump.bin", std::nullopt},
        {"/x/archive.gz.bak", std::nullopt},
        {"/x/caf\xC3\xA9.tgz", "caf\xC3\xA9.tar"},
        {"/x/caf\xE9-\xFF.tar.gz", "caf\xE9-\xFF.tar"},  // not UTF-8: the bytes stay
        {"/x/\xFF.GZ", "\xFF"},
        {"/x/dir/", std::nullopt},
        {std::filesystem::path(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path->native() : "(none)");
        EXPECT_EQ(GzipEngine::output_name(c.path), c.name);
    }
}

TEST(GzipEngine, DispatchReportsCompleteFilesIntact) {
    // Two members, the second with empty content.
    const Bytes data = cat(member(sample(1000, 6)), member({}));
    const auto outcome = run_repair(default_engines(), {data, std::filesystem::path("/in/x.gz")});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->healthy);
    // The dispatch copies an intact input unchanged, not the decoded content.
    EXPECT_EQ(outcome->output, data);
}

// Real files nobody here wrote, judged by gzip itself.
TEST(GzipEngine, DebianChangelogs) {
    const std::filesystem::path doc = "/usr/share/doc";
    ORVANE_REQUIRE_PATH(doc);
    const GzipEngine engine;
    std::size_t seen = 0;
    for (const auto& dir : std::filesystem::directory_iterator(doc)) {
        const auto file = dir.path() / "changelog.Debian.gz";
        if (!std::filesystem::is_regular_file(file)) continue;
        ++seen;
        SCOPED_TRACE(file.native());
        const Bytes data = test::read_file(file);
        std::string expected;
        // The system gzip decompresses the same file to give the text expected.
        ASSERT_EQ(test::run("gzip -dc '" + file.native() + "'", &expected), 0);
        const RepairInput input{data, file};
        EXPECT_TRUE(engine.is_intact(data));
        EXPECT_TRUE(engine.diagnose(input).issues.empty());
        const auto whole = engine.repair(input);
        ASSERT_TRUE(whole);
        EXPECT_EQ(test::text(whole->output), expected);
        EXPECT_EQ(whole->file_name, "changelog.Debian");

        // Two thirds of the file: the repair must give a shorter prefix of the text and mark it
        // not validated.
        const Bytes cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() * 2 / 3));
        EXPECT_FALSE(engine.is_intact(cut));
        const auto partial = engine.repair({cut, file});
        ASSERT_TRUE(partial);
        EXPECT_FALSE(partial->validated);
        EXPECT_TRUE(expected.starts_with(test::text(partial->output)));
        EXPECT_LT(partial->output.size(), expected.size());
    }
    // Skipped, not passed, when no such file was found.
    if (seen == 0) GTEST_SKIP() << "no changelog.Debian.gz here";
}

TEST(GzipEngine, FixturesAgreeWithGzip) {
    const GzipEngine engine;
    const std::filesystem::path dir = ORVANE_FIXTURES;
    struct Case {
        const char* file;
        bool intact;
    };
    for (const Case c : {Case{"gzip-two-members.gz", true}, Case{"gzip-second-member-cut.gz", false}}) {
        SCOPED_TRACE(c.file);
        const auto path = dir / c.file;
        std::string expected;
        // gzip -t decides which fixture counts as intact, and gzip -dc gives the text expected
        // even from the cut fixture.
        EXPECT_EQ(test::run("gzip -t '" + path.native() + "' 2>/dev/null") == 0, c.intact);
        test::run("gzip -dc '" + path.native() + "' 2>/dev/null", &expected);
        const Bytes data = test::read_file(path);
        EXPECT_EQ(engine.is_intact(data), c.intact);
        const auto outcome = engine.repair({data, path});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(test::text(outcome->output), expected);
        EXPECT_TRUE(test::text(outcome->output).starts_with("first member\nsecond mem"));
    }
}

}  // namespace
}  // namespace orvane::core

namespace orvane::core {
namespace {

// The dispatcher's road decodes while it checks; a content longer than what that pass keeps is
// decoded again at its exact size. Either way the outcome is the repair's.
TEST(GzipEngine, DispatcherRoadGivesTheRepairsOutcome) {
    const GzipEngine engine;
    const Bytes text = sample(3 << 20, 9);
    const Bytes zeros(6 << 20, 0);  // far more than eight times its compressed size
    for (const Bytes* content : {&text, &zeros}) {
        const Bytes full = member(*content);
        // Cutting the last four bytes removes only the length; cutting at half loses content too.
        for (const std::size_t cut : {full.size() - 4, full.size() / 2}) {
            SCOPED_TRACE(testing::Message() << content->size() << " cut at " << cut);
            const RepairInput input{Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)),
                                    std::filesystem::path("/in/x.gz")};
            const auto direct = engine.repair(input);
            // The dispatch runs on a fresh default list and must give the same output and log as
            // the engine called directly.
            const auto dispatched = run_repair(default_engines(), input);
            ASSERT_TRUE(direct);
            ASSERT_TRUE(dispatched);
            EXPECT_FALSE(dispatched->healthy);
            EXPECT_EQ(dispatched->output, direct->output);
            EXPECT_EQ(dispatched->log, direct->log);
            // Both cuts are partial recoveries, hence 0.5.
            EXPECT_EQ(dispatched->confidence, 0.5f);
            EXPECT_FALSE(direct->output.empty());
            EXPECT_TRUE(is_prefix(direct->output, *content));
            if (cut == full.size() - 4) {
                EXPECT_EQ(direct->output, *content);  // only the length is missing
            }
        }
    }
}

// A file repair asks for both at once: the findings and the outcome are those of the separate
// calls, from one pass over the stream.
TEST(GzipEngine, DiagnosisAndRepairFromOnePass) {
    const Bytes text = sample(3 << 20, 11);
    const Bytes zeros(6 << 20, 0);
    const Bytes full = member(text);
    Bytes bad_crc = member(zeros);
    // Flips a byte of the CRC in a member whose long content compresses very well.
    bad_crc[bad_crc.size() - 6] ^= 0x01;
    // "long content cut" loses two length bytes, and "header only" is the ten fixed bytes with no
    // body.
    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"complete", full},
        {"cut inside", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2))},
        {"cut in the trailer", Bytes(full.begin(), full.end() - 4)},
        {"long content cut", Bytes(bad_crc.begin(), bad_crc.end() - 2)},
        {"bad CRC", bad_crc},
        {"header only", Bytes(full.begin(), full.begin() + 10)},
    };
    const EngineList engines = default_engines();
    for (const auto& [name, data] : inputs) {
        SCOPED_TRACE(name);
        const RepairInput input{data, std::filesystem::path("/in/x.gz")};
        const auto diagnosis = run_diagnosis(engines, input);
        const auto outcome = run_repair(engines, input);
        const auto both = run_diagnosis_and_repair(engines, RepairInput(input));
        ASSERT_TRUE(diagnosis && both.diagnosis);
        // The combined pass must find the same issues, by code and message, in the same order.
        ASSERT_EQ(both.diagnosis->issues.size(), diagnosis->issues.size());
        for (std::size_t i = 0; i < diagnosis->issues.size(); ++i) {
            EXPECT_EQ(both.diagnosis->issues[i].code, diagnosis->issues[i].code);
            EXPECT_EQ(both.diagnosis->issues[i].message, diagnosis->issues[i].message);
        }
        EXPECT_EQ(both.diagnosis->format, diagnosis->format);
        ASSERT_EQ(both.repair.has_value(), outcome.has_value());
        if (!outcome) {
            // When the repair fails, both routes must fail with the same message.
            EXPECT_EQ(both.repair.error().message, outcome.error().message);
            continue;
        }
        // Every outcome field is compared, so the one-pass result matches what the two separate
        // calls give.
        EXPECT_EQ(both.repair->output, outcome->output);
        EXPECT_EQ(both.repair->log, outcome->log);
        EXPECT_EQ(both.repair->partial, outcome->partial);
        EXPECT_EQ(both.repair->file_name, outcome->file_name);
        EXPECT_EQ(both.repair->confidence, outcome->confidence);
        EXPECT_EQ(both.repair->validated, outcome->validated);
        EXPECT_EQ(both.repair->healthy, outcome->healthy);
    }
}

}  // namespace
}  // namespace orvane::core
