/*
 * Checks ZipEngine's acceptance, its diagnosis codes and offsets, and how it rebuilds a central
 * directory and end record from local records. Local helpers build stored archives byte by byte:
 * put writes little-endian fields, locals writes local headers with optional data descriptors, and
 * archive adds a directory and end record. parse reads back what the rebuild wrote, following a
 * ZIP64 locator when one is present. expect_outcome and the log-line builders fix the expected
 * log, partial text and confidence. Later tests run outside readers (Python's zipfile, unzip, 7zz)
 * on real, streamed, nested, encrypted and unsupported-method archives, some under a work budget.
 */
#include "engines/zip.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <libdeflate.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "budget.h"
#include "dispatch.h"
#include "formats/zip.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;
namespace fs = std::filesystem;

// A default-built engine shared by every test.
const ZipEngine engine;
const fs::path kGoZip = "/usr/share/go-1.19/src/archive/zip/testdata";
const fs::path kPyTest = "/usr/lib/python3.11/test";
// Interpreter used for zipfile checks.
const std::string kPython = "/usr/bin/python3";  // Debian's, with the test data beside it

// Wraps data as an engine input named archive.zip; the bytes are moved in.
RepairInput input(Bytes data) { return {std::move(data), fs::path("/in/archive.zip")}; }

// Writes the low width bytes of v, least significant first; higher bits are dropped, so put(b,
// 0x12345, 2) writes 0x45 0x23.
void put(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void append(Bytes& b, std::string_view more) { b.insert(b.end(), more.begin(), more.end()); }

// Little-endian read of width bytes at p. b.at throws past the end, so a bad offset in parse fails
// the test instead of reading outside the buffer.
std::uint64_t get(const Bytes& b, std::uint64_t p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b.at(p + i)) << (8 * i);
    return v;
}

// libdeflate's CRC-32 started from 0 gives the plain CRC-32 of s.
std::uint32_t crc_of(std::string_view s) { return libdeflate_crc32(0, s.data(), s.size()); }

// How an entry's CRC-32 and sizes are recorded: in the local header, or in a data descriptor after
// the data (flag bit 3, zeros in the header).
enum class Desc { None, Sig, Plain, Sig64, Plain64, WrongSize };

// One archive member: its name, its stored content, and where its CRC and sizes are recorded.
struct Entry {
    std::string name;
    std::string data;
    Desc desc = Desc::None;
};

// Stored entries, each local header followed by its data and descriptor.
struct Locals {
    // Local headers, data and descriptors back to back.
    Bytes bytes;
    // Where each entry's local header starts within bytes.
    std::vector<std::uint64_t> offsets;
};

// Every entry is stored (method 0), so compressed and uncompressed sizes are equal.
Locals locals(const std::vector<Entry>& entries) {
    Locals out;
    for (const Entry& e : entries) {
        out.offsets.push_back(out.bytes.size());
        Bytes& b = out.bytes;
        // With a descriptor, flag bit 3 is set and the header's CRC and sizes are zero.
        const bool dd = e.desc != Desc::None;
        put(b, 0x04034B50, 4);
        // Version needed to extract: 20.
        put(b, 20, 2);
        put(b, dd ? 8 : 0, 2);
        // Method 0, stored.
        put(b, 0, 2);
        // Fixed time and date fields; RebuildTable expects the same values back in the directory.
        put(b, 0x6000, 2);
        put(b, 0x5821, 2);
        put(b, dd ? 0 : crc_of(e.data), 4);
        put(b, dd ? 0 : e.data.size(), 4);
        put(b, dd ? 0 : e.data.size(), 4);
        put(b, e.name.size(), 2);
        // No extra field.
        put(b, 0, 2);
        append(b, e.name);
        append(b, e.data);
        const std::uint64_t size = e.data.size();
        switch (e.desc) {
            case Desc::None: break;
            // WrongSize writes a compressed size one above the real one, for example 17 for 16
            // bytes.
            case Desc::Sig: case Desc::WrongSize:
                put(b, 0x08074B50, 4), put(b, crc_of(e.data), 4);
                put(b, e.desc == Desc::WrongSize ? size + 1 : size, 4), put(b, size, 4);
                break;
            case Desc::Plain: put(b, crc_of(e.data), 4), put(b, size, 4), put(b, size, 4); break;
            // The 64 forms widen both sizes to eight bytes.
            case Desc::Sig64: put(b, 0x08074B50, 4), put(b, crc_of(e.data), 4), put(b, size, 8), put(b, size, 8); break;
            case Desc::Plain64: put(b, crc_of(e.data), 4), put(b, size, 8), put(b, size, 8); break;
        }
    }
    return out;
}

// Disk numbers 0, the entry count written twice (this disk, total), directory size and offset,
// then an empty comment; values wider than a field are cut to it by put.
Bytes end_record(std::uint64_t count, std::uint64_t cd_size, std::uint64_t cd_offset) {
    Bytes b;
    put(b, 0x06054B50, 4);
    put(b, 0, 4);
    put(b, count, 2);
    put(b, count, 2);
    put(b, cd_size, 4);
    put(b, cd_offset, 4);
    put(b, 0, 2);
    return b;
}

// A whole stored archive with descriptors already folded into its directory.
Bytes archive(const std::vector<Entry>& entries) {
    // The directory takes CRC and sizes from the data itself even when the local header holds
    // zeros.
    Locals l = locals(entries);
    Bytes cd;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        put(cd, 0x02014B50, 4);
        put(cd, 20, 2);
        put(cd, 20, 2);
        // The directory's flag mirrors the local header's descriptor flag.
        put(cd, e.desc != Desc::None ? 8 : 0, 2);
        put(cd, 0, 2);
        put(cd, 0x6000, 2);
        put(cd, 0x5821, 2);
        put(cd, crc_of(e.data), 4);
        put(cd, e.data.size(), 4);
        put(cd, e.data.size(), 4);
        put(cd, e.name.size(), 2);
        put(cd, 0, 6);  // extra and comment lengths, disk
        put(cd, 0, 6);  // internal and external attributes
        // Each entry's local header offset.
        put(cd, l.offsets[i], 4);
        append(cd, e.name);
    }
    Bytes out = l.bytes;
    append(out, cd);
    // The directory begins right after the local records, so its offset is l.bytes.size().
    append(out, end_record(entries.size(), cd.size(), l.bytes.size()));
    return out;
}

// The directory and end records as written by the rebuild.
struct CentralEntry {
    // Directory header fields in the order parse reads them.
    std::uint16_t made_by, needed, flags, method, time, date;
    std::uint32_t crc;
    std::uint64_t compressed, uncompressed, offset;
    std::uint16_t extra_length;
    std::string name;
};

struct Written {
    // The four end-record values as written, cut to their 16- and 32-bit fields.
    std::uint64_t disk_entries, total_entries, cd_size32, cd_offset32;
    // Set only when a ZIP64 locator precedes the end record.
    std::optional<std::uint64_t> zip64_entries;
    // Where the directory really starts: from the ZIP64 record when present, else the 32-bit
    // field.
    std::uint64_t cd_offset;
    std::vector<CentralEntry> entries;
};

Written parse(const Bytes& out) {
    // The output must end with a 22-byte end record with no comment.
    const std::uint64_t e = out.size() - 22;
    EXPECT_EQ(get(out, e, 4), 0x06054B50u);
    // Entries on this disk at +8, total at +10, directory size at +12, offset at +16.
    Written w{get(out, e + 8, 2), get(out, e + 10, 2), get(out, e + 12, 4), get(out, e + 16, 4), {}, 0, {}};
    w.cd_offset = w.cd_offset32;
    std::uint64_t count = w.total_entries;
    // The ZIP64 locator is the 20 bytes right before the end record; its +8 holds the ZIP64 end
    // record's position.
    if (e >= 20 && get(out, e - 20, 4) == 0x07064B50) {
        const std::uint64_t z = get(out, e - 20 + 8, 8);
        EXPECT_EQ(get(out, z, 4), 0x06064B50u);
        // The total entry count at +32 replaces the capped 16-bit one for the loop below.
        w.zip64_entries = count = get(out, z + 32, 8);
        // The per-disk count at +24 must equal the total.
        EXPECT_EQ(get(out, z + 24, 8), count);
        // The 64-bit directory offset at +48.
        w.cd_offset = get(out, z + 48, 8);
    }
    std::uint64_t p = w.cd_offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(get(out, p, 4), 0x02014B50u);
        CentralEntry c{};
        // Fixed directory header offsets: made-by +4, needed +6, flags +8, method +10, time +12,
        // date +14.
        c.made_by = get(out, p + 4, 2), c.needed = get(out, p + 6, 2), c.flags = get(out, p + 8, 2);
        c.method = get(out, p + 10, 2), c.time = get(out, p + 12, 2), c.date = get(out, p + 14, 2);
        c.crc = get(out, p + 16, 4), c.compressed = get(out, p + 20, 4), c.uncompressed = get(out, p + 24, 4);
        const std::uint64_t name_length = get(out, p + 28, 2);
        c.extra_length = get(out, p + 30, 2);
        // Local header offset at +42; the name starts at +46.
        c.offset = get(out, p + 42, 4);
        c.name.assign(out.begin() + p + 46, out.begin() + p + 46 + name_length);
        w.entries.push_back(c);
        // The next header follows name and extra; comment lengths are taken to be zero.
        p += 46 + name_length + c.extra_length;
    }
    return w;
}

struct Expected {
    std::vector<std::string> log;
    std::optional<std::string> partial;
    float confidence;
};

// validated must be true exactly when confidence exceeds 0.5, and a rebuild is never healthy and
// never sets an extension or a file name.
void expect_outcome(const RepairOutcome& o, const Expected& x) {
    EXPECT_EQ(o.log, x.log);
    EXPECT_EQ(o.partial, x.partial);
    EXPECT_FLOAT_EQ(o.confidence, x.confidence);
    EXPECT_EQ(o.validated, x.confidence > 0.5f);
    EXPECT_FALSE(o.healthy);
    EXPECT_FALSE(o.extension);
    EXPECT_FALSE(o.file_name);
}

// First log line of every rebuild, with the count of local records found.
std::string found_line(std::size_t n) {
    return "Trovati " + std::to_string(n) + " record locali; ricostruisco central directory ed EOCD.";
}
// Validation line: readable entries out of n.
std::string valid_line(std::size_t readable, std::size_t n) {
    return "Validazione riuscita: archivio riapribile, " + std::to_string(readable) + " di " + std::to_string(n) +
           " voci leggibili.";
}
// All n entries readable: both lines, no partial text, confidence 0.95.
Expected all_readable(std::size_t n) { return {{found_line(n), valid_line(n, n)}, std::nullopt, 0.95f}; }

TEST(ZipEngine, Acceptance) {
    // A local record after a non-archive stub, accepted although it is not at offset 0.
    Bytes local_late = bytes("MZ-stub-");
    append(local_late, locals({{"a", "x"}}).bytes);
    Bytes end_late = bytes("junk");
    append(end_late, end_record(0, 0, 0));
    // Reading the rows: three bytes of a signature are refused, a descriptor signature or the
    // start of an end record alone is enough, and a directory header alone or "PK" in text is not.
    const struct {
        Bytes data;
        bool accepted;
    } cases[] = {
        {{}, false},
        {bytes({0x50, 0x4B, 0x03}), false},
        {bytes({0x50, 0x4B, 0x07, 0x08}), true},
        {bytes({0x50, 0x4B, 0x05, 0x06, 0x00}), true},
        {local_late, true},
        {end_late, true},
        {bytes({0x00, 0x50, 0x4B, 0x01, 0x02, 0x00}), false},  // a directory header alone is not enough
        {bytes("plain text with PK in it"), false},
    };
    // The printed bytes identify the failing row.
    for (const auto& c : cases) EXPECT_EQ(engine.can_handle(input(c.data)), c.accepted) << ::testing::PrintToString(c.data);
    EXPECT_EQ(engine.display_name(), "ZIP/Office");
}

struct Finding {
    // Issue code and optional offset; the defaulted == lets EXPECT_EQ compare whole lists.
    std::string code;
    std::optional<std::uint64_t> offset;
    bool operator==(const Finding&) const = default;
};

std::vector<Finding> findings(const Bytes& data) {
    // Every diagnosis here must report the format as "ZIP".
    const Diagnosis d = engine.diagnose(input(data));
    EXPECT_EQ(d.format, "ZIP");
    std::vector<Finding> out;
    for (const Issue& i : d.issues) out.push_back({i.code, i.offset});
    return out;
}

// Lets gtest print a finding as code@offset in failure messages.
void PrintTo(const Finding& f, std::ostream* os) {
    *os << f.code;
    if (f.offset) *os << "@" << *f.offset;
}

TEST(ZipEngine, DiagnosisTable) {
    // Sizes: 30 + 5 + 5 = 40 and 30 + 5 + 11 = 46, so the directory starts at 86.
    const std::vector<Entry> two = {{"a.txt", "alpha"}, {"b.txt", "bravo bravo"}};
    const Bytes whole = archive(two);
    const Locals l = locals(two);
    const std::uint64_t cd = l.bytes.size();

    // Only directory and end record, still claiming the directory is at 86, so it is reported
    // truncated at cd.
    Bytes directory_only(whole.begin() + cd, whole.end());  // still declares its old offset
    Bytes directory_only_rebased = directory_only;
    // size() - 6 is the low byte of the end record's offset field (offset 16); zeroing it gives 0
    // only because cd is below 256.
    directory_only_rebased[directory_only_rebased.size() - 6] = 0;
    Bytes overrun = whole;
    // size() - 3 is that field's top byte; setting it adds 0x01000000, so 86 becomes 16,777,302.
    overrun[overrun.size() - 3] = 0x01;  // directory offset beyond the end
    // Read back, so the expected offset is whatever the field now holds.
    const std::uint64_t overrun_offset = get(overrun, overrun.size() - 6, 4);
    Bytes end_cut = whole;
    end_cut.resize(end_cut.size() - 3);  // 19 bytes of the end record remain: not checked
    Bytes wrong_offset = whole;
    // The second directory header starts at cd + 46 + 5 (first header plus "a.txt"); +42 is its
    // offset's low byte, now 1.
    wrong_offset[cd + 46 + 5 + 42] = 1;  // second directory header points into the first entry
    Bytes all_ones = whole;
    // End-record bytes 12 to 19 are the directory size and offset, all set to 0xFF; the finding's
    // offset is 0xFFFFFFFF.
    for (int i = 12; i < 20; ++i) all_ones[all_ones.size() - 22 + i] = 0xFF;  // ZIP64 marks, no ZIP64 record

    const struct {
        const char* what;
        Bytes data;
        std::vector<Finding> expected;
    } cases[] = {
        {"intact", whole, {}},
        {"only a descriptor signature", bytes({0x50, 0x4B, 0x07, 0x08, 1, 2, 3}), {{"zip.no_signatures", {}}}},
        {"local records only", l.bytes, {{"zip.eocd.missing", {}}, {"zip.central.missing", {}}}},
        {"directory and end only", directory_only, {{"zip.local.missing", {}}, {"zip.truncated", cd}}},
        {"directory and end only, offset 0", directory_only_rebased, {{"zip.local.missing", {}}}},
        {"directory beyond the end", overrun, {{"zip.truncated", overrun_offset}}},
        {"end record cut short", end_cut, {{"zip.unreadable", {}}}},
        {"consistent but refused", wrong_offset, {{"zip.unreadable", {}}}},
        {"ZIP64 marks without ZIP64 record", all_ones, {{"zip.truncated", 0xFFFFFFFFu}}},
    };
    for (const auto& c : cases) EXPECT_EQ(findings(c.data), c.expected) << c.what;

    // No signature at all is Critical, with this exact message.
    const Diagnosis none = engine.diagnose(input(bytes({0x50, 0x4B, 0x07, 0x08})));
    ASSERT_EQ(none.issues.size(), 1u);
    EXPECT_EQ(none.issues[0].severity, Severity::Critical);
    EXPECT_EQ(none.issues[0].message, "Nessuna struttura ZIP riconoscibile: tutte le firme PK sono assenti.");
    // With the offset rebased to 0, the only finding is the missing local records, at Major
    // severity.
    const Diagnosis local_missing = engine.diagnose(input(directory_only_rebased));
    EXPECT_EQ(local_missing.issues.at(0).message,
              "Nessun record locale (PK\\x03\\x04) trovato: i dati dei file potrebbero essere persi.");
    EXPECT_EQ(local_missing.issues.at(0).severity, Severity::Major);
}

TEST(ZipEngine, Zip64ArchivesAreDiagnosedClean) {
    // Real ZIP64 archives: no findings, and intact.
    for (const fs::path& p : {kGoZip / "zip64.zip", kGoZip / "zip64-2.zip", kPyTest / "ziptestdata/exe_with_z64"}) {
        ORVANE_REQUIRE_PATH(p);
        EXPECT_EQ(findings(test::read_file(p)), std::vector<Finding>{}) << p;
        EXPECT_TRUE(engine.is_intact(as_view(test::read_file(p)))) << p;
    }
}

struct RebuildCase {
    const char* what;
    std::vector<Entry> entries;
    std::string prefix;      // bytes before the first local header
    std::string gap;         // bytes between the first and second entry
};

// Each row gets a prefix before the first entry and a gap after it; both must vanish from the
// rebuilt directory's view.
TEST(ZipEngine, RebuildTable) {
    const std::string text = "the quick brown fox jumps over the lazy dog";
    const RebuildCase cases[] = {
        {"stored entries", {{"a.txt", "alpha"}, {"dir/", ""}, {"b.txt", text}}, "", ""},
        {"descriptor with signature", {{"a", text, Desc::Sig}, {"b", "tail", Desc::Sig}}, "", ""},
        {"descriptor without signature", {{"a", text, Desc::Plain}, {"b", "tail", Desc::Plain}}, "", ""},
        {"ZIP64 descriptor", {{"a", text, Desc::Sig64}, {"b", "tail", Desc::Plain64}}, "", ""},
        {"self-extracting prefix", {{"a", text}, {"b", "tail", Desc::Sig}}, "MZ\x90\x00 stub code", ""},
        {"junk between entries", {{"a", text}, {"b", "tail"}}, "", "garbage"},
        {"directory signature before the entries", {{"a", text}, {"b", "tail"}}, "stub PK\x01\x02 stub", ""},
        {"signatures inside entry data",
         {{"a", "PK\x01\x02 and PK\x05\x06 and PK\x03\x04 inside"}, {"b", "tail PK\x05\x06"}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Locals l = locals(c.entries);
        Bytes data = bytes(c.prefix);
        // Offset of the second entry, or the end when there is only one.
        const std::uint64_t second = c.entries.size() > 1 ? l.offsets[1] : l.bytes.size();
        data.insert(data.end(), l.bytes.begin(), l.bytes.begin() + second);
        append(data, c.gap);
        data.insert(data.end(), l.bytes.begin() + second, l.bytes.end());

        const auto outcome = engine.repair(input(data));
        ASSERT_TRUE(outcome);
        expect_outcome(*outcome, all_readable(c.entries.size()));
        const Written w = parse(outcome->output);
        // Everything from the first local header on, the gap included.
        const std::uint64_t region = data.size() - c.prefix.size();
        // The output starts with those bytes unchanged: the prefix is dropped, the gap stays.
        EXPECT_EQ(Bytes(outcome->output.begin(), outcome->output.begin() + region),
                  Bytes(data.begin() + c.prefix.size(), data.end()));
        EXPECT_EQ(w.disk_entries, c.entries.size());
        EXPECT_EQ(w.total_entries, c.entries.size());
        // The new directory starts right after that region.
        EXPECT_EQ(w.cd_offset32, region);
        // Its size is the output minus the 22-byte end record and the region.
        EXPECT_EQ(w.cd_size32, outcome->output.size() - 22 - region);
        // A few entries need no ZIP64 record.
        EXPECT_FALSE(w.zip64_entries);
        ASSERT_EQ(w.entries.size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const Entry& e = c.entries[i];
            const CentralEntry& got = w.entries[i];
            EXPECT_EQ(got.name, e.name);
            // Made-by and needed are both 20 for stored entries.
            EXPECT_EQ(got.made_by, 20);
            EXPECT_EQ(got.needed, 20);
            EXPECT_EQ(got.flags, e.desc == Desc::None ? 0 : 8);
            EXPECT_EQ(got.method, 0);
            // Time and date are copied from the local headers.
            EXPECT_EQ(got.time, 0x6000);
            EXPECT_EQ(got.date, 0x5821);
            // CRC and sizes come from the descriptors or the data even where headers hold zeros.
            EXPECT_EQ(got.crc, crc_of(e.data));
            EXPECT_EQ(got.compressed, e.data.size());
            EXPECT_EQ(got.uncompressed, e.data.size());
            EXPECT_EQ(got.extra_length, 0);
            // Offsets are relative to the output: the prefix is gone, and entries after the gap
            // move by its length.
            EXPECT_EQ(got.offset, l.offsets[i] + (i > 0 ? c.gap.size() : 0));
        }
    }
}

TEST(ZipEngine, InconsistentDescriptorIsReportedNotTrusted) {
    // The descriptor's size does not reach its own position: the header's zeros and the measured
    // span go into the directory, and reading the entry back fails its check.
    const std::vector<Entry> entries = {{"bad", "some stored data", Desc::WrongSize}, {"good", "fine"}};
    const auto outcome = engine.repair(input(locals(entries).bytes));
    ASSERT_TRUE(outcome);
    // One of two readable gives 0.6 and a partial text.
    expect_outcome(*outcome, {{found_line(2), valid_line(1, 2)}, "1 di 2 voci recuperate", 0.6f});
    const Written w = parse(outcome->output);
    ASSERT_EQ(w.entries.size(), 2u);
    // The first entry keeps the local header's zero CRC and uncompressed size.
    EXPECT_EQ(w.entries[0].crc, 0u);
    EXPECT_EQ(w.entries[0].uncompressed, 0u);
    // The measured span is 16 data bytes + 16 descriptor bytes = 32.
    EXPECT_EQ(w.entries[0].compressed, entries[0].data.size() + 16);
    EXPECT_EQ(w.entries[1].crc, crc_of("fine"));
}

// A local header with ZIP64 sizes in its extra field: the directory gets them in its own ZIP64
// extra field. Seven stored bytes cannot hold the declared 5 GiB, so the entry is not counted
// readable.
TEST(ZipEngine, Zip64SizesFromTheLocalExtraField) {
    const std::string data = "payload";
    Bytes b;
    put(b, 0x04034B50, 4);
    // Version 45 and 0xFFFFFFFF sizes defer to the ZIP64 extra field.
    put(b, 45, 2);
    put(b, 0, 2);
    put(b, 0, 2);
    put(b, 0, 4);
    put(b, 0, 4);
    put(b, 0xFFFFFFFF, 4);
    put(b, 0xFFFFFFFF, 4);
    // A one-byte name and a 20-byte extra field.
    put(b, 1, 2);
    put(b, 20, 2);
    append(b, std::string_view("x"));
    // Extra tag 1 with 16 bytes: uncompressed size first (5 GiB), then compressed (7).
    put(b, 0x0001, 2);
    put(b, 16, 2);
    put(b, 5ull << 30, 8);
    put(b, data.size(), 8);
    append(b, data);
    const auto outcome = engine.repair(input(b));
    ASSERT_TRUE(outcome);
    expect_outcome(*outcome, {{found_line(1), valid_line(0, 1)}, "0 di 1 voci recuperate", 0.6f});
    const Written w = parse(outcome->output);
    ASSERT_EQ(w.entries.size(), 1u);
    // Seven fits in 32 bits, so only the uncompressed size is marked 0xFFFFFFFF.
    EXPECT_EQ(w.entries[0].compressed, data.size());
    EXPECT_EQ(w.entries[0].uncompressed, 0xFFFFFFFFu);
    // 12 = 2-byte tag + 2-byte length + one 8-byte value.
    ASSERT_EQ(w.entries[0].extra_length, 12);
    // After the 46-byte header and the one-byte name.
    const std::uint64_t extra = w.cd_offset + 46 + 1;
    EXPECT_EQ(get(outcome->output, extra, 2), 1u);
    EXPECT_EQ(get(outcome->output, extra + 2, 2), 8u);
    EXPECT_EQ(get(outcome->output, extra + 4, 8), 5ull << 30);
}

TEST(ZipEngine, DamagedEntryDataIsNotCountedReadable) {
    Bytes data = locals({{"a", "first entry"}, {"b", "second entry"}}).bytes;
    // 30-byte header + 1-byte name "a", then the third data byte.
    data[30 + 1 + 2] ^= 0xFF;  // inside the first entry's data: its CRC no longer matches
    const auto outcome = engine.repair(input(data));
    ASSERT_TRUE(outcome);
    expect_outcome(*outcome, {{found_line(2), valid_line(1, 2)}, "1 di 2 voci recuperate", 0.6f});
}

TEST(ZipEngine, RefusedRebuildIsUncertain) {
    Bytes data = locals({{"a", "first entry"}, {"b", "second entry"}}).bytes;
    // Byte 8 is the low byte of the first header's method field.
    data[8] = 77;  // unknown method: the entry does not open
    const auto outcome = engine.repair(input(data));
    ASSERT_TRUE(outcome);
    // Failing validation gives 0.25 and the uncertain log line.
    expect_outcome(*outcome, {{found_line(2), "La ricostruzione non supera la validazione: recupero incerto."},
                              "1 di 2 voci recuperate", 0.25f});
}

TEST(ZipEngine, NothingToRebuildFrom) {
    // An end record start gives no local record, so repair returns an error.
    const auto none = engine.repair(input(bytes({0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0})));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Nessun record locale ZIP da cui ricostruire l'archivio.");
    EXPECT_FALSE(engine.repair(input(bytes({0x50, 0x4B, 0x03}))));

    Bytes cut = locals({{"long-name.txt", "data"}}).bytes;
    // 35 = 30 header bytes + 5 of the 13 name bytes.
    cut.resize(35);  // the name runs past the end
    const auto empty = engine.repair(input(cut));
    // This succeeds, but with empty output, confidence 0 and a single log line.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->output.empty());
    EXPECT_EQ(empty->log, std::vector<std::string>{"Nessun record locale interpretabile: impossibile ricostruire."});
    EXPECT_FALSE(empty->partial);
    EXPECT_EQ(empty->confidence, 0.0f);
    EXPECT_FALSE(empty->validated);
}

TEST(ZipEngine, MoreThan65535Records) {
    std::vector<Entry> entries;
    // Names "0" to "69999", each holding one letter.
    for (int i = 0; i < 70000; ++i) entries.push_back({std::to_string(i), std::string(1, char('a' + i % 26))});
    const auto outcome = engine.repair(input(locals(entries).bytes));
    ASSERT_TRUE(outcome);
    expect_outcome(*outcome, all_readable(70000));
    const Written w = parse(outcome->output);
    // The 16-bit counts stop at 65535; the true count goes into the ZIP64 record.
    EXPECT_EQ(w.disk_entries, 65535u);
    EXPECT_EQ(w.total_entries, 65535u);
    EXPECT_EQ(w.zip64_entries, 70000u);
    EXPECT_EQ(w.entries.size(), 70000u);
    EXPECT_EQ(w.entries.back().name, "69999");

    test::TempDir dir;
    test::write_file(dir / "many.zip", outcome->output);
    std::string out;
    // Python reads all 70000 entries and testzip finds no bad CRC.
    ASSERT_EQ(test::run(kPython + " -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                        "print(len(z.infolist()), z.testzip())' " + (dir / "many.zip").string(), &out), 0);
    EXPECT_EQ(out, "70000 None\n");
}

// Per archive, as an independent reader sees it: where its directory starts, and every entry's
// name, CRC-32 and content hash (reading checks each CRC-32). One interpreter start for all.
struct Listing {
    // start_dir as zipfile reports it, or 0 when opening failed.
    std::uint64_t directory = 0;
    // One "name CRC sha256" line per entry, or a "failed:" line.
    std::string entries;
};

std::vector<Listing> listings(const std::vector<fs::path>& paths) {
    // Per path: start_dir, the entry lines, then "--". Any exception prints 0 and the reason, so
    // one bad archive does not stop the rest.
    std::string command = kPython + " -c 'import zipfile,sys,hashlib\n"
                                    "for p in sys.argv[1:]:\n"
                                    "  try:\n"
                                    "    z=zipfile.ZipFile(p); print(z.start_dir)\n"
                                    "    for i in z.infolist(): print(i.filename, i.CRC, hashlib.sha256(z.read(i)).hexdigest())\n"
                                    "  except Exception as e: print(0); print(\"failed:\", e)\n"
                                    "  print(\"--\")'";
    for (const auto& p : paths) command += " " + p.string();
    std::string out;
    EXPECT_EQ(test::run(command, &out), 0);
    std::vector<Listing> result;
    std::size_t at = 0;
    // Splits at each "--" line: the first line of a block is the offset, the rest the entries.
    for (std::size_t end; (end = out.find("--\n", at)) != std::string::npos; at = end + 3) {
        const std::size_t line = out.find('\n', at);
        result.push_back({std::stoull(out.substr(at, line - at)), out.substr(line + 1, end - line - 1)});
    }
    EXPECT_EQ(result.size(), paths.size());
    // Pads or cuts to one listing per path, so callers can index by path.
    result.resize(paths.size());
    return result;
}

Listing listing(const fs::path& p) { return listings({p})[0]; }

// Each damaged copy is rebuilt with full confidence into an archive that the oracle tools pass and
// that gives back every entry of the original.
void expect_rebuilt_whole(const Listing& original, const std::vector<Bytes>& damaged, const test::TempDir& dir) {
    std::vector<fs::path> written;
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        const auto outcome = engine.repair(input(damaged[i]));
        ASSERT_TRUE(outcome);
        // Full confidence, validated and no partial text for every copy.
        EXPECT_FLOAT_EQ(outcome->confidence, 0.95f);
        EXPECT_TRUE(outcome->validated);
        EXPECT_FALSE(outcome->partial) << *outcome->partial;
        const fs::path work = dir / ("rebuilt" + std::to_string(i) + ".zip");
        test::write_file(work, outcome->output);
        written.push_back(work);
        // The rebuilt directory says its entries come from MS-DOS (host 0), so unzip compares a
        // non-ASCII name with its local copy after a code-page conversion and warns even when
        // the name is flagged UTF-8; that warning alone is accepted.
        std::string unzip;
        const int rc = test::run("unzip -tq " + work.string() + " 2>&1", &unzip);
        EXPECT_TRUE(rc == 0 || (rc == 1 && unzip.find("mismatching \"local\" filename") != std::string::npos)) << unzip;
        // 7zz's test command must pass too.
        EXPECT_EQ(test::run("7zz t " + work.string() + " >/dev/null 2>&1"), 0);
    }
    // Entries (names, CRCs, content hashes) must equal the original's; directory offsets may
    // differ.
    for (const Listing& got : listings(written)) EXPECT_EQ(got.entries, original.entries);
}

// Archives that other programs wrote, damaged three ways: directory and end record cut off, junk
// before, junk after.
TEST(ZipEngine, RealArchivesComeBackWhole) {
    ORVANE_REQUIRE_PATH(kGoZip / "dd.zip");
    ORVANE_REQUIRE_PATH(kPyTest / "ziptestdata/exe_with_zip");
    test::TempDir dir;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kGoZip))
        if (e.path().extension() == ".zip" && e.path().filename() != "test-baddirsz.zip") files.push_back(e.path());
    for (const char* name : {"ziptestdata/exe_with_zip", "ziptestdata/exe_with_z64", "zip_cp437_header.zip",
                             "zipdir.zip", "test_importlib/zipdata01/ziptestdata.zip"})
        files.push_back(kPyTest / name);
    const fs::path no_sig = dir / "go-no-datadesc-sig.zip";
    // Only a base64 form of this archive is installed; it is decoded into the temp folder.
    ASSERT_EQ(test::run("base64 -d " + (kGoZip / "go-no-datadesc-sig.zip.base64").string() + " > " + no_sig.string()), 0);
    files.push_back(no_sig);
    // Sorted so the listings and files line up by index.
    std::sort(files.begin(), files.end());

    const std::vector<Listing> originals = listings(files);
    const std::string junk = "not an archive, just some bytes that happen to be here\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        const Bytes original = test::read_file(files[i]);
        // Cut right where the original directory begins.
        Bytes cut(original.begin(), original.begin() + originals[i].directory);
        Bytes prefixed = bytes(junk);
        append(prefixed, original);
        Bytes trailing = original;
        append(trailing, junk);
        expect_rebuilt_whole(originals[i], {cut, prefixed, trailing}, dir);
    }

    // The end record declares a wrong directory size, so readers refuse it; the entries are those
    // of test.zip.
    expect_rebuilt_whole(listing(kGoZip / "test.zip"), {test::read_file(kGoZip / "test-baddirsz.zip")}, dir);
}

// Every archive of Go's and Python's test data that Python reads without fault.
std::vector<fs::path> sound_test_archives(const test::TempDir& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kGoZip))
        if (e.path().extension() == ".zip") files.push_back(e.path());
    // Python's test data is searched recursively.
    for (const auto& e : fs::recursive_directory_iterator(kPyTest))
        if (e.path().extension() == ".zip") files.push_back(e.path());
    files.push_back(kPyTest / "ziptestdata/exe_with_zip");
    files.push_back(kPyTest / "ziptestdata/exe_with_z64");
    const fs::path no_sig = dir / "go-no-datadesc-sig.zip";
    EXPECT_EQ(test::run("base64 -d " + (kGoZip / "go-no-datadesc-sig.zip.base64").string() + " > " + no_sig.string()), 0);
    files.push_back(no_sig);
    std::sort(files.begin(), files.end());
    const std::vector<Listing> all = listings(files);
    std::vector<fs::path> sound;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (all[i].entries.find("failed:") == std::string::npos) sound.push_back(files[i]);
    return sound;
}

// One byte of one entry's compressed data changed in a sound archive: never answered intact, and
// the rebuild counts exactly that entry unreadable.
TEST(ZipEngine, ChangedEntryDataIsNeverIntact) {
    ORVANE_REQUIRE_PATH(kGoZip / "dd.zip");
    ORVANE_REQUIRE_PATH(kPyTest / "zipdir.zip");
    test::TempDir dir;
    const std::vector<fs::path> files = sound_test_archives(dir);
    // At least 30 archives, so the loop below really runs.
    ASSERT_GE(files.size(), 30u);
    const EngineList engines = default_engines();
    std::size_t damaged_count = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const Bytes original = test::read_file(file);
        EXPECT_TRUE(engine.is_intact(as_view(original)));
        const auto reader = zip::Reader::open(as_view(original));
        ASSERT_TRUE(reader);
        for (std::size_t i = 0; i < reader->count(); ++i) {
            const auto entry = reader->open_entry(i);
            ASSERT_TRUE(entry);
            const std::uint64_t size = entry->info->compressed_size;
            // An empty entry has no byte to change.
            if (size == 0) continue;
            SCOPED_TRACE(entry->info->name);
            Bytes damaged = original;
            // XOR 0x5A on the middle byte of the entry's compressed data.
            damaged[entry->data_offset + size / 2] ^= 0x5A;
            ++damaged_count;
            EXPECT_FALSE(engine.is_intact(as_view(damaged)));
            const auto outcome = engine.repair(input(damaged));
            ASSERT_TRUE(outcome);
            const std::size_t n = reader->count();
            // Exactly n - 1 of n readable, at 0.6.
            expect_outcome(*outcome, {{found_line(n), valid_line(n - 1, n)},
                                      std::to_string(n - 1) + " di " + std::to_string(n) + " voci recuperate", 0.6f});
            // Only for each archive's first entry, dispatch is checked too: not healthy, with the
            // same partial text.
            if (i == 0) {
                const auto dispatched = run_repair(engines, input(damaged));
                ASSERT_TRUE(dispatched);
                EXPECT_FALSE(dispatched->healthy);
                EXPECT_EQ(dispatched->partial, outcome->partial);
            }
        }
    }
    EXPECT_GE(damaged_count, 30u);
}

// Once the budget is spent the entries left count as not verified and the log says why; the copy
// still holds every entry, so none of those that were whole is lost.
TEST(ZipEngine, SpentBudgetLeavesTheRestUnverified) {
    const std::string big(3000, 'x');
    const std::vector<Entry> entries = {{"a", big}, {"b", big}, {"c", big}};
    const Bytes cut = locals(entries).bytes;
    // With this budget, the expected log shows only the first of three 3000-byte entries verified.
    Budget budget(1 << 20, 4000);
    BudgetScope scope(budget);
    const auto outcome = engine.repair(input(cut));
    ASSERT_TRUE(outcome);
    // The entries the budget did not reach are not called unreadable: no partial text, no validation.
    expect_outcome(*outcome, {{found_line(3), "Archivio riapribile; 1 di 3 voci verificate prima del limite di lavoro.",
                               std::string(kBudgetLogLine)},
                              std::nullopt,
                              0.25f});
    EXPECT_TRUE(budget.spent());

    test::TempDir dir;
    test::write_file(dir / "rebuilt.zip", outcome->output);
    // The copy still holds every entry; unzip reads all of them.
    EXPECT_EQ(test::run("unzip -tq " + (dir / "rebuilt.zip").string() + " >/dev/null"), 0);
}

// A log that Deflate shrinks more than eightfold, past 128 MiB: the rebuild reads it whole.
TEST(ZipEngine, LargeCompressibleEntryIsRebuiltWhole) {
    std::string log;
    log.reserve(std::size_t{130} << 20);
    // A fixed seed with a xorshift step, so the log is the same on every run.
    std::uint32_t x = 2463534242;
    char line[160];
    // Lines are appended until the log reaches 129 MiB.
    for (std::uint64_t n = 0; log.size() < (std::size_t{129} << 20); ++n) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        static const char* const levels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
        const int length = std::snprintf(line, sizeof line,
                                         "2026-03-%02u %02u:%02u:%02u.%03u %-5s worker-%u request %u served in %u ms\n",
                                         1 + unsigned(n / 3000000 % 28), unsigned(n / 125000 % 24),
                                         unsigned(n / 2083 % 60), unsigned(n / 35 % 60), unsigned(x % 1000),
                                         levels[x % 6], (x >> 10) % 4, (x >> 4) % 2000, (x >> 20) % 20);
        log.append(line, static_cast<std::size_t>(length));
    }
    zip::Writer writer;
    ASSERT_TRUE(writer.start_entry("server.log", {zip::kDeflate, {}}));
    ASSERT_TRUE(writer.write(bytes(log)));
    ASSERT_TRUE(writer.start_entry("notes.txt", {zip::kDeflate, {}}));
    ASSERT_TRUE(writer.write(bytes("rotated daily")));
    // finish yields the whole archive.
    const Bytes whole = *writer.finish();
    const Listing before = [&] {
        test::TempDir dir;
        test::write_file(dir / "whole.zip", whole);
        return listing(dir / "whole.zip");
    }();
    // Cut right where the directory begins.
    const Bytes cut(whole.begin(), whole.begin() + before.directory);
    // The test checks its own premises: more than eightfold shrink and more than 128 MiB.
    ASSERT_GT(log.size(), 8 * cut.size());
    ASSERT_GT(log.size(), std::size_t{128} << 20);
    test::TempDir dir;
    expect_rebuilt_whole(before, {cut}, dir);
}

// Streamed archives: deflated entries whose sizes and CRC-32 follow in data descriptors, in the
// 32-bit form and in the ZIP64 form.
TEST(ZipEngine, StreamedArchivesKeepTheirDescriptorValues) {
    test::TempDir dir;
    for (const char* zip64 : {"False", "True"}) {
        SCOPED_TRACE(zip64);
        const fs::path original = dir / "streamed.zip";
        // Pipe offers only write and flush, so zipfile cannot seek back and writes data
        // descriptors; force_zip64 chooses the 64-bit form, and entry i has 50i + 1 lines.
        const std::string script =
            "import zipfile,sys\n"
            "class Pipe:\n"
            "  def __init__(s, f): s.f = f\n"
            "  def write(s, b): return s.f.write(b)\n"
            "  def flush(s): s.f.flush()\n"
            "with zipfile.ZipFile(Pipe(open(sys.argv[1], 'wb')), 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "  for i in range(5):\n"
            "    with z.open('f%d.txt' % i, 'w', force_zip64=" + std::string(zip64) + ") as f:\n"
            "      f.write((b'line %d of a streamed entry\\n' % i) * (50 * i + 1))\n";
        ASSERT_EQ(test::run(kPython + " -c \"" + script + "\" " + original.string()), 0);
        const Bytes bytes = test::read_file(original);
        // At least one descriptor signature must be present.
        ASSERT_NE(std::search(bytes.begin(), bytes.end(), std::begin("PK\x07\x08"), std::end("PK\x07\x08") - 1),
                  bytes.end());
        const Listing before = listing(original);
        expect_rebuilt_whole(before, {Bytes(bytes.begin(), bytes.begin() + before.directory)}, dir);
    }
}

// Info-ZIP stores a .zip member as it is, so the member's own signatures sit inside the outer
// archive's data; they must neither cut the rebuild short nor end up under the new directory.
TEST(ZipEngine, StoredInnerArchiveComesBackWhole) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    // last.zip has inner.zip as its last member and middle.zip in the middle; -X leaves out extra
    // file attributes.
    ASSERT_EQ(test::run("cd " + d + " && printf 'inner one\\n' > i1.txt && seq 1 500 > i2.txt && "
                        "zip -q -X inner.zip i1.txt i2.txt && printf 'first\\n' > a.txt && seq 1 900 > z.txt && "
                        "zip -q -X last.zip a.txt z.txt inner.zip && zip -q -X middle.zip a.txt inner.zip z.txt"),
              0);
    for (const char* name : {"last.zip", "middle.zip"}) {
        SCOPED_TRACE(name);
        const fs::path original = dir / name;
        const Listing before = listing(original);
        // inner.zip must be a member of the outer archive.
        ASSERT_NE(before.entries.find("inner.zip"), std::string::npos);
        const Bytes bytes = test::read_file(original);
        Bytes cut(bytes.begin(), bytes.begin() + before.directory);
        Bytes trailing = bytes;
        append(trailing, std::string_view("trailing junk"));
        Bytes broken_directory = bytes;  // the old directory's first header lost its signature
        // The old directory's first byte is overwritten, so its first header loses its signature.
        broken_directory[before.directory] = 'X';
        expect_rebuilt_whole(before, {cut, trailing, broken_directory}, dir);
    }
}

// Bytes that merely contain a signature somewhere are never called a recovered archive.
TEST(ZipEngine, ChanceSignaturesAreNeverFullyRecovered) {
    Bytes noise(70000);
    std::uint32_t x = 12345;
    // A linear congruential sequence fills 70000 bytes the same way every run.
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    std::vector<Bytes> inputs;
    for (std::size_t at : {std::size_t{0}, std::size_t{1000}, std::size_t{69980}}) {
        Bytes b = noise;
        // Signatures at, at + 7 and 30000; 69980 + 7 + 4 still fits in 70000.
        for (std::size_t pos : {at, at + 7, std::size_t{30000}}) std::copy_n("PK\x03\x04", 4, b.begin() + pos);
        inputs.push_back(b);
    }
    Bytes text = bytes("The bytes PK\x03\x04 appear in this sentence, followed by an ordinary paragraph of "
                       "prose that goes on for a while so that a header fits.\n");
    // Doubling six times gives 64 copies of the sentence.
    for (int i = 0; i < 6; ++i) append(text, Bytes(text));
    inputs.push_back(text);
    const fs::path png = kGoZip / "gophercolor16x16.png";
    ORVANE_REQUIRE_PATH(png);
    Bytes image = test::read_file(png);
    std::copy_n("PK\x03\x04", 4, image.begin() + image.size() / 2);
    inputs.push_back(image);

    for (const Bytes& data : inputs) {
        ASSERT_TRUE(engine.can_handle(input(data)));
        EXPECT_FALSE(engine.is_intact(as_view(data)));
        const auto outcome = engine.repair(input(data));
        ASSERT_TRUE(outcome);
        // Below full confidence, and any output it writes carries a partial text.
        EXPECT_LT(outcome->confidence, 0.95f);
        if (!outcome->output.empty()) {
            EXPECT_TRUE(outcome->partial);
        }
    }
}

TEST(ZipEngine, DispatchKeepsAnIntactArchiveAndRepairsACutOne) {
    const EngineList engines = default_engines();
    const Bytes whole = archive({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
    const auto intact = run_repair(engines, input(whole));
    ASSERT_TRUE(intact);
    EXPECT_TRUE(intact->healthy);
    // An intact archive comes back healthy and byte-identical.
    EXPECT_EQ(intact->output, whole);

    const Bytes cut = locals({{"a.txt", "alpha"}, {"b.txt", "bravo"}}).bytes;
    const auto repaired = run_repair(engines, input(cut));
    ASSERT_TRUE(repaired);
    EXPECT_FALSE(repaired->healthy);
    // A cut one is rebuilt at 0.95 into an archive the engine calls intact.
    EXPECT_FLOAT_EQ(repaired->confidence, 0.95f);
    EXPECT_TRUE(engine.is_intact(as_view(repaired->output)));
}

constexpr const char* kPassword = "Segreto1";

// A folder holding two text files of some length, for the tools to pack.
void two_texts(const test::TempDir& dir) {
    std::string a, b;
    // 4000 lines numbered by i × 7919 mod 10007, and 300 short lines.
    for (int i = 0; i < 4000; ++i) a += "riga " + std::to_string(i * 7919 % 10007) + " del registro\n";
    for (int i = 0; i < 300; ++i) b += "nota " + std::to_string(i) + "\n";
    test::write_file(dir / "a.txt", bytes(a));
    test::write_file(dir / "b.txt", bytes(b));
}

// The archive a command makes of a.txt and b.txt in `dir`, as out.zip, checked whole by 7-Zip.
Bytes tool_archive(const test::TempDir& dir, const std::string& command) {
    // Removed first, since zip adds to an existing out.zip; "one entry encrypted" relies on that
    // within one command.
    fs::remove(dir / "out.zip");
    EXPECT_EQ(test::run("cd '" + dir.path().string() + "' && " + command + " >/dev/null"), 0) << command;
    // 7zz tests the archive with the password, so even encrypted entries must be sound.
    EXPECT_EQ(test::run("7zz t -p" + std::string(kPassword) + " '" + (dir / "out.zip").string() + "' >/dev/null"), 0)
        << command;
    return test::read_file(dir / "out.zip");
}

const std::string kLzmaPython =
    kPython + " -c \"import zipfile\nwith zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_LZMA) as z:\n"
              "  z.write('a.txt'); z.write('b.txt')\"";

struct ToolCase {
    const char* name;
    std::string command;
    // The exact unverified text the engine must give.
    std::optional<std::string> unread;  // the reason the archive is not verified; none when it is read whole
};

const std::vector<ToolCase>& tool_cases() {
    const std::string p = kPassword;
    // Built once; later calls reuse the same vector.
    static const std::vector<ToolCase> cases = {
        {"LZMA by 7-Zip", "7zz a -tzip -mm=LZMA out.zip a.txt b.txt", std::nullopt},
        {"LZMA by Python", kLzmaPython, std::nullopt},
        {"Deflate64", "7zz a -tzip -mm=Deflate64 out.zip a.txt b.txt",
         "contenuto non verificato: 2 voci compresse con Deflate64, che qui non si decodificano"},
        {"PPMd", "7zz a -tzip -mm=PPMd out.zip a.txt b.txt",
         "contenuto non verificato: 2 voci compresse con PPMd, che qui non si decodificano"},
        {"ZipCrypto by zip", "zip -q -X -e -P " + p + " out.zip a.txt b.txt",
         "contenuto non verificato: 2 voci cifrate, illeggibili senza password"},
        {"ZipCrypto by 7-Zip", "7zz a -tzip -p" + p + " -mem=ZipCrypto out.zip a.txt b.txt",
         "contenuto non verificato: 2 voci cifrate, illeggibili senza password"},
        {"AES-256", "7zz a -tzip -p" + p + " -mem=AES256 out.zip a.txt b.txt",
         "contenuto non verificato: 2 voci cifrate, illeggibili senza password"},
        {"AES-128 over LZMA", "7zz a -tzip -p" + p + " -mem=AES128 -mm=LZMA out.zip a.txt b.txt",
         "contenuto non verificato: 2 voci cifrate, illeggibili senza password"},
        {"one entry encrypted", "zip -q -X out.zip a.txt && zip -q -X -e -P " + p + " out.zip b.txt",
         "contenuto non verificato: 1 voce cifrata, illeggibile senza password"},
        {"Deflate64 and PPMd", "7zz a -tzip -mm=Deflate64 out.zip a.txt && 7zz a -tzip -mm=PPMd out.zip b.txt",
         "contenuto non verificato: 2 voci compresse con Deflate64 e PPMd, che qui non si decodificano"},
    };
    return cases;
}

// Whatever can be seen of an entry without reading it still has to hold: a fault there is damage.
void expect_faults_around_unread_content_are_damage(const test::TempDir& dir) {
    const std::string p = kPassword;
    const Bytes aes = tool_archive(dir, "7zz a -tzip -p" + p + " -mem=AES256 out.zip a.txt");
    const Bytes crypto = tool_archive(dir, "zip -q -X -e -P " + p + " out.zip a.txt");
    const Bytes deflate64 = tool_archive(dir, "7zz a -tzip -mm=Deflate64 out.zip a.txt");
    // Offsets in a one-entry archive: the local header at 0, its only directory record after the data.
    const auto directory = [](const Bytes& a) { return static_cast<std::size_t>(get(a, a.size() - 6, 4)); };
    // 30 plus the name length at +26: where the extra field begins.
    const auto local_extra = [](const Bytes& a) { return 30 + get(a, 26, 2); };
    const auto aes_field = [&](const Bytes& a) {
        const std::string_view view(reinterpret_cast<const char*>(a.data()), a.size());
        // Position of the four-byte AES field header, searched from the extra field on.
        return view.find(std::string_view("\x01\x99\x07\x00", 4), local_extra(a));
    };
    struct Fault {
        const char* name;
        Bytes archive;
        std::function<void(Bytes&)> change;
    };
    // Directory +20 to +22 hold the compressed size's low bytes, +23 its top byte, +8 the flags;
    // local +8 is the method, +18 the size.
    const std::vector<Fault> faults = {
        {"AES strength", aes, [&](Bytes& a) { a[aes_field(a) + 8] = 9; }},
        {"AES vendor", aes, [&](Bytes& a) { a[aes_field(a) + 6] = 'X'; }},
        {"AES data shorter than salt and MAC", aes, [&](Bytes& a) { a[directory(a) + 20] = 20, a[directory(a) + 21] = 0, a[directory(a) + 22] = 0; }},
        {"local method", aes, [](Bytes& a) { a[8] = 98; }},
        {"encryption header cut", crypto, [&](Bytes& a) { a[directory(a) + 20] = 11, a[directory(a) + 21] = 0, a[directory(a) + 22] = 0; }},
        {"encryption flag only in the directory", deflate64, [&](Bytes& a) { a[directory(a) + 8] |= 1; }},
        {"data past the end", deflate64, [&](Bytes& a) { a[directory(a) + 23] = 0x40; }},
        {"local size", deflate64, [](Bytes& a) { a[18] ^= 1; }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Bytes damaged = f.archive;
        f.change(damaged);
        // Each fault must be found without spending the budget, and diagnosed only as
        // zip.unreadable.
        Budget budget(damaged.size());
        BudgetScope scope(budget);
        EXPECT_FALSE(engine.is_intact(as_view(damaged)));
        EXPECT_FALSE(budget.spent()) << budget.why();
        const Diagnosis diagnosis = engine.diagnose(input(damaged));
        ASSERT_EQ(diagnosis.issues.size(), 1u);
        EXPECT_EQ(diagnosis.issues[0].code, "zip.unreadable");
    }
}

// Archives of two text files that common tools make in a folder of the test's own.
class ToolArchives : public testing::Test {
protected:
    // Skipped unless 7zz and zip are installed; then the two texts are written.
    void SetUp() override {
        ORVANE_REQUIRE_PATH("/usr/bin/7zz");
        ORVANE_REQUIRE_PATH("/usr/bin/zip");
        two_texts(dir);
    }
    test::TempDir dir;
    const EngineList engines = default_engines();
};

// Sound archives that common tools write: those in a method decoded here are intact; those that
// are encrypted, or in a method no library here decodes, are not verified, never damaged, and get
// no copy, unless what can be seen of their entries is wrong.
TEST_F(ToolArchives, SoundOnesAreIntactOrNotVerified) {
    for (const ToolCase& c : tool_cases()) {
        SCOPED_TRACE(c.name);
        // Each sound tool archive must come out intact, or unverified with exactly c.unread.
        test::expect_intact_or_unverified(run_diagnosis_and_repair(engines, input(tool_archive(dir, c.command))), "zip",
                                          c.unread);
    }
    expect_faults_around_unread_content_are_damage(dir);
}

// The same archives damaged: the damage is found and repaired as in any archive, and the copy keeps
// the entries that are not read here, whole as 7-Zip sees them with the password.
TEST_F(ToolArchives, DamagedOnesWithUnreadEntriesAreStillRepaired) {
    for (const ToolCase& c : tool_cases()) {
        // Only the archives not read whole here.
        if (!c.unread) continue;
        const Bytes archive = tool_archive(dir, c.command);
        SCOPED_TRACE(c.name);
        const auto reader = zip::Reader::open(as_view(archive));
        ASSERT_TRUE(reader);
        // The directory offset from the end record, taking the archive to have no comment.
        const std::uint64_t directory = zip::read_end_record(as_view(archive), archive.size() - zip::kEndSize).directory_offset;
        Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(directory));
        auto [diagnosis, outcome] = run_diagnosis_and_repair(engines, input(cut));
        ASSERT_TRUE(diagnosis);
        ASSERT_TRUE(outcome);
        std::vector<std::string> codes;
        for (const Issue& issue : diagnosis->issues) codes.push_back(issue.code);
        // Cut at the directory, both end and directory are missing.
        EXPECT_EQ(codes, (std::vector<std::string>{"zip.eocd.missing", "zip.central.missing"}));
        EXPECT_EQ(outcome->unverified, c.unread);
        EXPECT_FALSE(outcome->partial);
        EXPECT_FALSE(outcome->validated);
        const std::size_t n = reader->count();
        // The count after ": " in the reason: "...: 2 voci ..." gives stoul 2, since it stops at
        // the space, so read = n - 2.
        const std::size_t read = n - std::stoul(c.unread->substr(c.unread->find(':') + 2));
        EXPECT_EQ(outcome->log,
                  (std::vector<std::string>{found_line(n),
                                            fmt::format("Archivio riapribile; {} di {} voci verificate.", read, n),
                                            sentence(*c.unread)}));
        const fs::path copy = dir / "copy.zip";
        test::write_file(copy, outcome->output);
        // 7zz with the password sees the copy's entries whole.
        EXPECT_EQ(test::run("7zz t -p" + std::string(kPassword) + " '" + copy.string() + "' >/dev/null"), 0);
    }
}

}  // namespace
}  // namespace orvane::core
