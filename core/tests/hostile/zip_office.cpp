// ZIP archives and Office packages that ask for gigabytes of decoding from kilobytes: bzip2 and
// Deflate bombs made by repeating one compressed block, so that making them costs milliseconds.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "hostile/hostile.h"
#include "hostile/streams.h"

namespace orvane::core::hostile {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kLocalHeader = 30;
constexpr std::uint16_t kStored = 0, kDeflate = 8, kBzip2 = 12, kZstd = 93, kXz = 95;

void put(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// CRC-32 of `count` pieces of `piece` zero bytes each.
std::uint32_t zeros_crc(std::uint64_t piece, std::uint64_t count) {
    const Bytes zeros(piece, 0);
    const uLong one = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong all = 0;
    for (std::uint64_t i = 0; i < count; ++i) all = crc32_combine(all, one, static_cast<z_off_t>(piece));
    return static_cast<std::uint32_t>(all);
}

// Raw Deflate of `mib` MiB of zeros: one MiB compressed with a full flush (byte-aligned, no
// reference behind it), repeated, then an empty final block.
Bytes deflate_zeros(std::uint64_t mib) {
    static const Bytes piece = [] {
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        Bytes in(kMiB, 0), out(kMiB);
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FULL_FLUSH);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        return out;
    }();
    Bytes out;
    out.reserve(piece.size() * mib + 2);
    for (std::uint64_t i = 0; i < mib; ++i) out.insert(out.end(), piece.begin(), piece.end());
    out.push_back(0x03);  // final fixed-Huffman block holding only its end code
    out.push_back(0x00);
    return out;
}

class BitWriter {
public:
    void bit(bool b) {
        if (used_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
        ++used_;
    }
    void bits(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
    std::uint64_t used_ = 0;
};

bool bit_at(const std::vector<char>& b, std::uint64_t i) { return (static_cast<std::uint8_t>(b[i / 8]) >> (7 - i % 8)) & 1; }

std::uint64_t bits_at(const std::vector<char>& b, std::uint64_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit_at(b, at + i);
    return v;
}

constexpr std::uint64_t kBzipBlockZeros = 32 * kMiB;  // one bzip2 block at level 9 after its run-length pass
constexpr std::uint64_t kBzipEndMagic = 0x177245385090;

// A bzip2 stream of `blocks` × 32 MiB of zeros: one block compressed by the library, its bits
// repeated, then the end marker with the combined CRC.
Bytes bzip2_zeros(std::uint64_t blocks) {
    struct Block {
        std::vector<char> bytes;
        std::uint64_t begin = 32, end = 0;  // in bits, after "BZh9"
        std::uint32_t crc = 0;
    };
    static const Block block = [] {
        Block b;
        std::vector<char> in(kBzipBlockZeros, 0);
        b.bytes.resize(1 << 16);
        unsigned size = static_cast<unsigned>(b.bytes.size());
        BZ2_bzBuffToBuffCompress(b.bytes.data(), &size, in.data(), static_cast<unsigned>(in.size()), 9, 0, 0);
        b.bytes.resize(size);
        for (std::uint64_t at = size * std::uint64_t{8} - 80; at > b.begin; --at) {
            if (bits_at(b.bytes, at, 48) == kBzipEndMagic) {
                b.end = at;
                break;
            }
        }
        b.crc = static_cast<std::uint32_t>(bits_at(b.bytes, b.begin + 48, 32));
        return b;
    }();
    BitWriter w;
    w.bits(0x425A6839, 32);  // "BZh9"
    std::uint32_t combined = 0;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        for (std::uint64_t at = block.begin; at < block.end; ++at) w.bit(bit_at(block.bytes, at));
        combined = ((combined << 1) | (combined >> 31)) ^ block.crc;
    }
    w.bits(kBzipEndMagic, 48);
    w.bits(combined, 32);
    return w.take();
}

struct Member {
    std::string name;
    std::uint16_t method = kStored;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // uncompressed
    Bytes data;
};

Member text(std::string name, std::string_view content) {
    return {std::move(name), kStored, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                                         static_cast<uInt>(content.size()))),
            content.size(), Bytes(content.begin(), content.end())};
}

Member deflate_bomb(std::string name, std::uint64_t mib) {
    return {std::move(name), kDeflate, zeros_crc(kMiB, mib), mib * kMiB, deflate_zeros(mib)};
}

// An XZ stream of `mib` MiB of zeros, by the library's fastest preset.
Member xz_bomb(std::string name, std::uint64_t mib) {
    const Bytes zeros(mib * kMiB, 0);
    Bytes out(zeros.size() / 64 + 4096);
    std::size_t size = 0;
    if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, zeros.data(), zeros.size(), out.data(), &size,
                                out.size()) != LZMA_OK)
        throw std::runtime_error("xz encoding failed");
    out.resize(size);
    return {std::move(name), kXz, zeros_crc(kMiB, mib), mib * kMiB, std::move(out)};
}

Member bzip2_bomb(std::string name, std::uint64_t blocks) {
    return {std::move(name), kBzip2, zeros_crc(kBzipBlockZeros, blocks), blocks * kBzipBlockZeros, bzip2_zeros(blocks)};
}

constexpr std::size_t kBlock = 128 << 10;

// A Zstandard frame of `copies` copies of `block`, streamed so that only the block is ever held.
Bytes zstd_repeated(const Bytes& block, std::uint64_t copies) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    Bytes out;
    Bytes piece(ZSTD_CStreamOutSize());
    for (std::uint64_t i = 0; i < copies; ++i) {
        ZSTD_inBuffer in{block.data(), block.size(), 0};
        const ZSTD_EndDirective mode = i + 1 == copies ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer o{piece.data(), piece.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(o.pos));
            if (ZSTD_isError(left)) return {};
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

// A part of 256 MiB: one 128 KiB block, repeated, as one Zstandard frame of a few dozen kilobytes.
Member zstd_part(const Bytes& block) {
    constexpr std::uint64_t kCopies = 2048;
    const uLong one = crc32(0, block.data(), static_cast<uInt>(block.size()));
    uLong crc = 0;
    for (std::uint64_t i = 0; i < kCopies; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(block.size()));
    return {"", kZstd, static_cast<std::uint32_t>(crc), block.size() * kCopies, zstd_repeated(block, kCopies)};
}

// Local headers and data of `members`; then, unless cut, a directory with one record per entry of
// `records` (a member's index, possibly repeated) and the end record.
Bytes archive(const std::vector<Member>& members, bool cut, std::vector<std::size_t> records = {}) {
    if (records.empty())
        for (std::size_t i = 0; i < members.size(); ++i) records.push_back(i);
    Bytes out;
    std::vector<std::uint64_t> offsets;
    for (const Member& m : members) {
        offsets.push_back(out.size());
        put(out, 0x04034B50, 4);
        put(out, 20, 2);
        put(out, 0, 2);
        put(out, m.method, 2);
        put(out, 0, 4);  // time and date
        put(out, m.crc, 4);
        put(out, m.data.size(), 4);
        put(out, m.size, 4);
        put(out, m.name.size(), 2);
        put(out, 0, 2);
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    if (cut) return out;
    const std::uint64_t directory = out.size();
    for (const std::size_t i : records) {
        const Member& m = members[i];
        put(out, 0x02014B50, 4);
        put(out, 20, 2);
        put(out, 20, 2);
        put(out, 0, 2);
        put(out, m.method, 2);
        put(out, 0, 4);
        put(out, m.crc, 4);
        put(out, m.data.size(), 4);
        put(out, m.size, 4);
        put(out, m.name.size(), 2);
        out.insert(out.end(), 12, 0);  // extra and comment lengths, disk, attributes
        put(out, offsets[i], 4);
        out.insert(out.end(), m.name.begin(), m.name.end());
    }
    put(out, 0x06054B50, 4);
    put(out, 0, 4);
    put(out, records.size(), 2);
    put(out, records.size(), 2);
    put(out, out.size() - 12 - directory, 4);
    put(out, directory, 4);
    put(out, 0, 2);
    return out;
}

std::string content_types(std::string_view main) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                       "package/2006/content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                       "<Override PartName=\"/word/document.xml\" ContentType=\"") +
           std::string(main) + "\"/></Types>";
}

constexpr std::string_view kDocumentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
constexpr std::string_view kTemplateType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml";

// A valid archive of about `size` bytes holding copies of `bomb` under names of their own.
Bytes archive_of_copies(const Member& bomb, std::uint64_t size) {
    std::vector<Member> members(size / (bomb.data.size() + 2 * (kLocalHeader + 16)), bomb);
    for (std::size_t i = 0; i < members.size(); ++i) members[i].name = "dati" + std::to_string(i) + ".bin";
    return archive(members, false);
}

Bytes cut_bzip2_zip(int entries) {
    std::vector<Member> members;
    const Member bomb = bzip2_bomb("", 4);
    for (int i = 0; i < entries; ++i) {
        members.push_back(bomb);
        members.back().name = "dati" + std::to_string(i) + ".bin";
    }
    return archive(members, true);
}

// The generators are also built into a tool without a test framework: a failed check throws,
// which the test reports.
void require(bool ok, std::string_view what, const RepairResult& r) {
    if (ok) return;
    throw std::runtime_error(std::string(what) + ": " +
                             (r ? (r->log.empty() ? std::string("no log") : r->log.back()) : r.error().message));
}

// A check the budget stopped: the answer says so, and neither that the input is whole nor that it
// is partial; a copy only when the repair changed something.
void expect_budget_stop(const RepairResult& r, bool copy) {
    require(r.has_value(), "the repair failed", r);
    require(std::find(r->log.begin(), r->log.end(), kBudgetLogLine) != r->log.end(), "no budget line", r);
    require(r->unverified == kNotVerifiedText, "not said to be unverified", r);
    require(!r->healthy && !r->validated && !r->partial, "answered whole or partial", r);
    require(r->output.empty() != copy, copy ? "no rebuilt copy" : "a copy of an unchanged input", r);
}

void expect_rebuilt_unverified(const RepairResult& r) {
    expect_budget_stop(r, true);
    require(r->confidence == 0.25f && r->log.size() == 3 && r->log[1].starts_with("Archivio riapribile; 0 di "),
            "entries the budget did not reach counted as unreadable", r);
}
void expect_unverified(const RepairResult& r) { expect_budget_stop(r, false); }

void expect_refused(const RepairResult& r, std::string_view start, std::string_view or_start = {}) {
    require(!r.has_value() && (r.error().message.starts_with(start) ||
                               (!or_start.empty() && r.error().message.starts_with(or_start))),
            "not refused with \"" + std::string(start) + "...\"", r);
}

// A document of about a megabyte whose parts are each 256 MiB of `block` repeated, after a first
// entry whose CRC is wrong (a folder, which the repack leaves out): recompressing them all made a
// copy of a gigabyte, or took over a minute for text that compresses slowly.
Bytes docx_of_repeated_parts(const Bytes& block, int parts) {
    std::vector<Member> members{{"word/", kStored, 0x12345678, 1, Bytes{'x'}},
                                text("[Content_Types].xml", content_types(kDocumentType))};
    const Member part = zstd_part(block);
    for (int i = 0; i < parts; ++i) {
        members.push_back(part);
        members.back().name = "word/part" + std::to_string(i) + ".xml";
    }
    return archive(members, false);
}

Bytes pseudo_random_block(std::string_view alphabet) {
    Bytes block(kBlock);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& b : block) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        b = alphabet.empty() ? static_cast<std::uint8_t>(x >> 56) : static_cast<std::uint8_t>(alphabet[(x >> 33) % alphabet.size()]);
    }
    return block;
}

// Damage was found; the repack the budget stopped says so, with no copy and no write error.
void expect_repack_stopped(const RepairResult& r) {
    expect_budget_stop(r, false);
    require(r->log.size() == 2 && r->log[1] == "Ricompattazione interrotta: nessuna copia scritta.",
            "the repack's stop not told", r);
}

const Register random_parts{{"docx-zstd-6x256m-random-parts", ".docx",
                             [] { return docx_of_repeated_parts(pseudo_random_block({}), 6); },
                             expect_repack_stopped}};
const Register acgt_parts{{"docx-zstd-18x256m-acgt-parts", ".docx",
                           [] { return docx_of_repeated_parts(pseudo_random_block("ACGT"), 18); },
                           expect_repack_stopped}};

// A template document of a megabyte whose eight parts of 128 MiB each compress a thousand times:
// the repack of each costs far more than inflating it, and the budget stops it part way.
const Register deflate_parts{{"docx-template-8x128m-deflate-parts", ".docx",
                              [] {
                                  std::vector<Member> members{text("[Content_Types].xml", content_types(kTemplateType))};
                                  for (int i = 0; i < 8; ++i)
                                      members.push_back(deflate_bomb("word/part" + std::to_string(i) + ".xml", 128));
                                  return archive(members, false);
                              },
                              expect_repack_stopped}};

const Register cut20{{"zip-cut-bzip2-20x128m", ".zip", [] { return cut_bzip2_zip(20); }, expect_rebuilt_unverified}};
const Register cut400{{"zip-cut-bzip2-400x128m", ".zip", [] { return cut_bzip2_zip(400); }, expect_rebuilt_unverified}};

// Valid archives whose entries are slow to decode for what they hold: 1 MB of 1 GiB bzip2 entries,
// and of 16 MiB XZ entries.
const Register bzip2_entries{{"zip-bzip2-1g-entries-1mb", ".zip",
                              [] { return archive_of_copies(bzip2_bomb("", 32), kMiB); }, expect_unverified}};
const Register xz_entries{{"zip-xz-16m-entries-1mb", ".zip", [] { return archive_of_copies(xz_bomb("", 16), kMiB); },
                           expect_unverified}};

// One kilobyte: a folder of hundreds of these is the folder's budget's case.
const Register bzip2_kilobyte{{"zip-bzip2-512m-1kb", ".zip", [] { return archive({bzip2_bomb("dati.bin", 16)}, false); },
                               expect_unverified}};

const Register shared_entry{{"docx-80-records-one-200m-entry", ".docx",
                             [] {
                                 std::vector<std::size_t> records{0};
                                 records.insert(records.end(), 80, 1);
                                 return archive({text("[Content_Types].xml", content_types(kDocumentType)),
                                                 deflate_bomb("word/document.xml", 200)},
                                                false, records);
                             },
                             [](const RepairResult& r) {
                                 // The one entry may read again before the second record is met.
                                 expect_refused(r, "Voce 2 illeggibile: ", "Impossibile leggere «word/document.xml»: ");
                             }}};

const Register types_bomb{{"docx-content-types-1g-deflate", ".docx",
                           [] {
                               return archive({deflate_bomb("[Content_Types].xml", 1024),
                                               text("word/document.xml", "<w:document/>")},
                                              false);
                           },
                           [](const RepairResult& r) { require(!(r && r->healthy), "answered intact", r); }}};

const Register template_bomb{{"docx-template-bzip2-1g", ".docx",
                              [] {
                                  return archive({text("[Content_Types].xml", content_types(kTemplateType)),
                                                  bzip2_bomb("word/document.xml", 32)},
                                                 false);
                              },
                              expect_unverified}};

const Register sheets_bomb{{"xlsx-64-bzip2-1g-sheets", ".xlsx",
                            [] {
                                std::vector<Member> members{text(
                                    "[Content_Types].xml",
                                    "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>")};
                                const Member sheet = bzip2_bomb("", 32);
                                for (int i = 1; i <= 64; ++i) {
                                    members.push_back(sheet);
                                    members.back().name = "xl/worksheets/sheet" + std::to_string(i) + ".xml";
                                }
                                return archive(members, false);
                            },
                            expect_unverified}};

}  // namespace

Bytes zip_of_zeros(std::uint64_t mib) { return archive({deflate_bomb("zeros.bin", mib)}, false); }

}  // namespace orvane::core::hostile
