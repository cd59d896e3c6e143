#include "engines/zip.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "budget.h"
#include "formats/zip.h"

namespace orvane::core {

namespace {

using zip::kCentralSig;
using zip::kCentralSize;
using zip::kDescriptorSig;
using zip::kEnd64Sig;
using zip::kEnd64Size;
using zip::kEndSig;
using zip::kEndSize;
using zip::kLocalSig;
using zip::kLocalSize;
using zip::kLocator64Sig;
using zip::kLocatorSize;

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kAesExtraId = 0x9901;
constexpr std::uint64_t kAesExtraSize = 11;

std::uint16_t rd16(ByteView d, std::uint64_t p) {
    return static_cast<std::uint16_t>(d[p] | (d[p + 1] << 8));
}
std::uint32_t rd32(ByteView d, std::uint64_t p) {
    return static_cast<std::uint32_t>(d[p]) | (static_cast<std::uint32_t>(d[p + 1]) << 8) |
           (static_cast<std::uint32_t>(d[p + 2]) << 16) | (static_cast<std::uint32_t>(d[p + 3]) << 24);
}
std::uint64_t rd64(ByteView d, std::uint64_t p) {
    return static_cast<std::uint64_t>(rd32(d, p)) | (static_cast<std::uint64_t>(rd32(d, p + 4)) << 32);
}

bool sig_at(ByteView d, std::uint64_t p, std::uint32_t sig) {
    return p <= d.size() && d.size() - p >= 4 && rd32(d, p) == sig;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// First occurrence at or after `from`.
std::optional<std::uint64_t> find_sig(ByteView d, std::uint64_t from, std::uint32_t sig) {
    if (d.size() < 4) return std::nullopt;
    const std::uint64_t last = d.size() - 4;
    const std::uint8_t* base = d.data();
    for (std::uint64_t p = from; p <= last; ++p) {
        const void* hit = std::memchr(base + p, 0x50, last - p + 1);
        if (!hit) return std::nullopt;
        p = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - base);
        if (rd32(d, p) == sig) return p;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> rfind_sig(ByteView d, std::uint32_t sig) {
    if (d.size() < 4) return std::nullopt;
    std::uint64_t len = d.size() - 3;  // candidate positions 0 .. size-4
    while (len > 0) {
        const void* hit = memrchr(d.data(), 0x50, len);
        if (!hit) return std::nullopt;
        const auto p = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - d.data());
        if (rd32(d, p) == sig) return p;
        len = p;
    }
    return std::nullopt;
}

// Forward searches whose start only grows during a scan: a result stays valid for every later start
// up to it, so the whole scan reads each byte about once per signature.
class Finder {
public:
    Finder(ByteView d, std::uint32_t sig) : d_(d), sig_(sig) {}

    std::optional<std::uint64_t> next(std::uint64_t from) {
        if (!searched_ || from < from_ || (hit_ && from > *hit_)) {
            hit_ = find_sig(d_, from, sig_);
            from_ = from;
            searched_ = true;
        }
        return hit_;
    }

private:
    ByteView d_;
    std::uint32_t sig_;
    bool searched_ = false;
    std::uint64_t from_ = 0;
    std::optional<std::uint64_t> hit_;
};

// Start of the old central directory when the last end record describes one that lies right
// before the end records, after the first local header, in an archive that starts no later than
// that header. The last condition refuses the end record of a stored inner archive, which would
// otherwise cut the member that holds it.
std::optional<std::uint64_t> consistent_directory_start(ByteView d, std::uint64_t first_local) {
    const auto e = rfind_sig(d, kEndSig);
    if (!e || d.size() - *e < kEndSize) return std::nullopt;
    const zip::EndRecord r = zip::read_end_record(d, *e);
    if (r.directory_size > r.position) return std::nullopt;
    const std::uint64_t start = r.position - r.directory_size;
    if (start < first_local || r.directory_offset > start) return std::nullopt;
    const std::uint64_t archive_start = start - r.directory_offset;
    if (archive_start > first_local) return std::nullopt;
    if (r.directory_size != 0 && !sig_at(d, start, kCentralSig)) return std::nullopt;
    return start;
}

struct LocalRecord {
    std::uint64_t header_offset = 0;
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint16_t name_length = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;  // as the directory gets them
    std::uint64_t uncompressed_size = 0;
    std::optional<std::uint64_t> aes_field;  // the AES extra field in the local header, which readers need to decrypt
};

// Where the field with this tag starts in the extra field at [extra, extra + length), if the
// fields are well-formed up to it.
std::optional<std::uint64_t> find_extra(ByteView d, std::uint64_t extra, std::uint16_t length, std::uint16_t tag) {
    std::uint64_t p = extra;
    const std::uint64_t end = extra + length;
    while (end - p >= 4) {
        const std::uint16_t id = rd16(d, p), size = rd16(d, p + 2);
        if (size > end - p - 4) return std::nullopt;
        if (id == tag) return p;
        p += 4 + static_cast<std::uint64_t>(size);
    }
    return std::nullopt;
}

// ZIP64 sizes from the local extra field, for the fields that the header marks as too large.
void apply_local_zip64(ByteView d, std::uint64_t extra, std::uint16_t extra_length, LocalRecord& r) {
    if (r.compressed_size != kMax32 && r.uncompressed_size != kMax32) return;
    const auto field = find_extra(d, extra, extra_length, kZip64ExtraId);
    if (!field) return;
    std::uint64_t q = *field + 4;
    const std::uint64_t fields_end = q + rd16(d, *field + 2);
    if (r.uncompressed_size == kMax32 && fields_end - q >= 8) r.uncompressed_size = rd64(d, q), q += 8;
    if (r.compressed_size == kMax32 && fields_end - q >= 8) r.compressed_size = rd64(d, q);
}

struct Descriptor {
    std::uint32_t crc32;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
};

// The data descriptor that ends exactly at `end`, in any of its four forms (with or without its
// signature, 32- or 64-bit sizes), accepted only when its compressed size reaches from the data
// start to the descriptor itself.
std::optional<Descriptor> read_descriptor(ByteView d, std::uint64_t start, std::uint64_t end, std::uint16_t method) {
    struct Form {
        std::uint64_t length;
        bool signature;
        bool wide;
    };
    constexpr Form forms[] = {{16, true, false}, {24, true, true}, {12, false, false}, {20, false, true}};
    for (const Form& f : forms) {
        if (end < start || end - start < f.length) continue;
        const std::uint64_t at = end - f.length;
        if (f.signature && rd32(d, at) != kDescriptorSig) continue;
        const std::uint64_t fields = at + (f.signature ? 4 : 0);
        Descriptor desc{rd32(d, fields), f.wide ? rd64(d, fields + 4) : rd32(d, fields + 4),
                        f.wide ? rd64(d, fields + 12) : rd32(d, fields + 8)};
        if (desc.compressed_size != at - start) continue;
        if (method == zip::kStored && desc.uncompressed_size != desc.compressed_size) continue;
        return desc;
    }
    return std::nullopt;
}

struct Scan {
    std::vector<LocalRecord> records;
    std::uint64_t region_end = 0;
};

// Walks the local headers from the first one. `limit` is the start of the old directory when the
// end record vouches for it; otherwise the input's end, and the walk stops at the first directory
// signature that comes before the next local header.
Scan scan_records(ByteView d, std::uint64_t first, std::optional<std::uint64_t> directory) {
    const std::uint64_t n = d.size();
    const std::uint64_t limit = directory.value_or(n);
    Finder locals(d, kLocalSig), centrals(d, kCentralSig);
    Scan scan;
    std::uint64_t p = first;
    while (n - p >= kLocalSize) {
        LocalRecord r;
        r.header_offset = p;
        r.version_needed = rd16(d, p + 4);
        r.flags = rd16(d, p + 6);
        r.method = rd16(d, p + 8);
        r.time = rd16(d, p + 10);
        r.date = rd16(d, p + 12);
        r.crc32 = rd32(d, p + 14);
        r.compressed_size = rd32(d, p + 18);
        r.uncompressed_size = rd32(d, p + 22);
        r.name_length = rd16(d, p + 26);
        const std::uint16_t extra_length = rd16(d, p + 28);
        r.data_start = p + kLocalSize + r.name_length + extra_length;
        if (r.data_start > n) break;
        apply_local_zip64(d, p + kLocalSize + r.name_length, extra_length, r);
        r.aes_field = find_extra(d, p + kLocalSize + r.name_length, extra_length, kAesExtraId);
        if (r.aes_field && rd16(d, *r.aes_field + 2) != kAesExtraSize - 4) r.aes_field.reset();

        const bool descriptor_follows = (r.flags & 0x0008) != 0;
        if (!descriptor_follows && r.compressed_size != 0) {
            r.data_end = std::min(sat_add(r.data_start, r.compressed_size), limit);
        } else {
            r.data_end = limit;
            if (n - r.data_start >= 4) {
                std::optional<std::uint64_t> found;
                for (const auto hit : {locals.next(r.data_start), centrals.next(r.data_start)})
                    if (hit && (!found || *hit < *found)) found = hit;
                if (found) r.data_end = limit >= r.data_start ? std::min(*found, limit) : *found;
            }
            const auto desc = descriptor_follows ? read_descriptor(d, r.data_start, r.data_end, r.method)
                                                 : std::nullopt;
            if (desc) {
                r.crc32 = desc->crc32;
                r.compressed_size = desc->compressed_size;
                r.uncompressed_size = desc->uncompressed_size;
            } else if (r.compressed_size == 0) {
                r.compressed_size = r.data_end > r.data_start ? r.data_end - r.data_start : 0;
            }
        }
        scan.records.push_back(r);

        const std::uint64_t end = r.data_end;
        if (end <= p) break;
        if (sig_at(d, end, kLocalSig)) {
            p = end;
            continue;
        }
        if (end > n || n - end < 4) break;
        const auto next = locals.next(end);
        if (!next || *next >= limit) break;
        if (!directory) {
            const auto central = centrals.next(end);
            if (central && *central < *next) break;
        }
        p = *next;
    }
    if (scan.records.empty()) return scan;

    if (directory) {
        scan.region_end = std::max(first, *directory);
    } else {
        // Only what follows the last entry can be the old directory: signatures inside entry data
        // (a stored inner archive) must not cut it.
        const std::uint64_t tail = std::max(scan.records.back().data_end, scan.records.back().data_start);
        if (const auto central = centrals.next(tail)) {
            scan.region_end = *central;
        } else if (const auto end = rfind_sig(d, kEndSig); end && *end >= tail) {
            scan.region_end = *end;
        } else {
            scan.region_end = n;
        }
    }
    return scan;
}

// Appends little-endian fields to a buffer reserved at its final size.
class Out {
public:
    explicit Out(Bytes& b) : b_(b) {}
    void u16(std::uint64_t v) { put(v, 2); }
    void u32(std::uint64_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void raw(ByteView bytes) { b_.insert(b_.end(), bytes.begin(), bytes.end()); }

private:
    void put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    Bytes& b_;
};

std::uint64_t zip64_extra_size(const LocalRecord& r, std::uint64_t offset) {
    const int wide = (r.uncompressed_size >= kMax32) + (r.compressed_size >= kMax32) + (offset >= kMax32);
    return wide == 0 ? 0 : 4 + 8 * static_cast<std::uint64_t>(wide);
}

std::uint64_t extra_size(const LocalRecord& r, std::uint64_t offset) {
    return zip64_extra_size(r, offset) + (r.aes_field ? kAesExtraSize : 0);
}

Bytes assemble(ByteView d, std::uint64_t first, const Scan& scan) {
    const auto& records = scan.records;
    const std::uint64_t kept = scan.region_end - first;
    std::uint64_t cd_size = 0;
    for (const LocalRecord& r : records)
        cd_size += kCentralSize + r.name_length + extra_size(r, r.header_offset - first);
    const std::uint64_t cd_offset = kept;
    const bool zip64 = records.size() > kMax16 || cd_size >= kMax32 || cd_offset >= kMax32;
    const std::uint64_t total =
        kept + cd_size + (zip64 ? kEnd64Size + kLocatorSize : 0) + kEndSize;

    Bytes out;
    out.reserve(total);
    Out w(out);
    w.raw(d.subspan(first, kept));
    for (const LocalRecord& r : records) {
        const std::uint64_t offset = r.header_offset - first;
        const std::uint64_t wide = zip64_extra_size(r, offset);
        const std::uint64_t extra = extra_size(r, offset);
        w.u32(kCentralSig);
        w.u16(20);
        w.u16(r.version_needed);
        w.u16(r.flags);
        w.u16(r.method);
        w.u16(r.time);
        w.u16(r.date);
        w.u32(r.crc32);
        w.u32(std::min(r.compressed_size, kMax32));
        w.u32(std::min(r.uncompressed_size, kMax32));
        w.u16(r.name_length);
        w.u16(extra);
        w.u16(0);
        w.u16(0);
        w.u16(0);
        w.u32(0);
        w.u32(std::min(offset, kMax32));
        w.raw(d.subspan(r.header_offset + kLocalSize, r.name_length));
        if (wide != 0) {
            w.u16(kZip64ExtraId);
            w.u16(wide - 4);
            if (r.uncompressed_size >= kMax32) w.u64(r.uncompressed_size);
            if (r.compressed_size >= kMax32) w.u64(r.compressed_size);
            if (offset >= kMax32) w.u64(offset);
        }
        if (r.aes_field) w.raw(d.subspan(*r.aes_field, kAesExtraSize));
    }
    if (zip64) {
        const std::uint64_t zip64_end = cd_offset + cd_size;
        w.u32(kEnd64Sig);
        w.u64(kEnd64Size - 12);
        w.u16(45);
        w.u16(45);
        w.u32(0);
        w.u32(0);
        w.u64(records.size());
        w.u64(records.size());
        w.u64(cd_size);
        w.u64(cd_offset);
        w.u32(kLocator64Sig);
        w.u32(0);
        w.u64(zip64_end);
        w.u32(1);
    }
    w.u32(kEndSig);
    w.u16(0);
    w.u16(0);
    w.u16(std::min<std::uint64_t>(records.size(), kMax16));
    w.u16(std::min<std::uint64_t>(records.size(), kMax16));
    w.u32(std::min(cd_size, kMax32));
    w.u32(std::min(cd_offset, kMax32));
    w.u16(0);
    return out;
}

struct Check {
    bool opens = false;        // the archive and every entry's local header open
    std::size_t count = 0;     // entries in the directory
    std::size_t readable = 0;  // entries read to their end with a matching size and CRC-32
    zip::Unread unread;        // entries sound as far as they were checked, whose content is not read here
};

// Reads every entry to its end through one scratch buffer. `whole` goes on past a failure to
// count every readable entry; otherwise the first failure ends the check.
Check check_archive(ByteView data, bool whole) {
    Check check;
    auto reader = zip::Reader::open(data);
    if (!reader) return check;
    check.opens = true;
    check.count = reader->count();
    zip::Scratch scratch;
    for (std::size_t i = 0; i < reader->count(); ++i) {
        const auto entry = reader->open_entry(i);
        if (!entry && check.unread.add(entry.error())) continue;
        if (!entry) check.opens = false;
        const auto verified = entry ? reader->verify(*entry, scratch) : zip::Result<void>();
        if (entry && verified) {
            ++check.readable;
        } else if (entry && check.unread.add(verified.error())) {
            continue;
        } else if (!whole) {
            break;
        }
    }
    return check;
}

// Every entry either read whole or left unread for a limit of ours: the archive is not verified,
// and the budget says why.
bool refuse_unread(const Check& check) {
    if (!check.opens || !check.unread || check.readable + check.unread.count() != check.count) return false;
    current_budget()->refuse(check.unread.reason());
    return true;
}

}  // namespace

bool ZipEngine::can_handle(const RepairInput& input) const {
    const ByteView d = as_view(input.data);
    if (sniff_format(d) == FormatKind::Zip) return true;
    if (d.size() < 4) return false;
    return find_sig(d, 0, kLocalSig) || find_sig(d, 0, kEndSig);
}

Diagnosis ZipEngine::diagnose(const RepairInput& input) const {
    const ByteView d = as_view(input.data);
    BudgetScope budget(d.size());
    Diagnosis diag{"ZIP", {}};
    const bool local = find_sig(d, 0, kLocalSig).has_value();
    const bool central = find_sig(d, 0, kCentralSig).has_value();
    const auto end = rfind_sig(d, kEndSig);
    if (!local && !central && !end) {
        diag.issues.push_back({std::nullopt, "zip.no_signatures",
                               "Nessuna struttura ZIP riconoscibile: tutte le firme PK sono assenti.",
                               Severity::Critical});
        return diag;
    }
    if (!local)
        diag.issues.push_back({std::nullopt, "zip.local.missing",
                               "Nessun record locale (PK\\x03\\x04) trovato: i dati dei file potrebbero essere persi.",
                               Severity::Major});
    if (!end)
        diag.issues.push_back({std::nullopt, "zip.eocd.missing",
                               "Record di chiusura (EOCD) mancante: la central directory non è individuabile.",
                               Severity::Major});
    if (local && !central)
        diag.issues.push_back({std::nullopt, "zip.central.missing",
                               "Central directory mancante: l'indice dei file è assente, ma i dati locali "
                               "sembrano presenti (ricostruibile).",
                               Severity::Major});
    if (end && d.size() - *end >= 20) {
        const zip::EndRecord r = zip::read_end_record(d, *end);
        if (r.directory_offset > d.size() || r.directory_size > d.size() - r.directory_offset)
            diag.issues.push_back({r.directory_offset, "zip.truncated",
                                   "File troncato: la central directory dichiarata supera la dimensione del file.",
                                   Severity::Major});
    }
    if (diag.issues.empty() && !is_intact(d) && !budget->spent())
        diag.issues.push_back({std::nullopt, "zip.unreadable",
                               "Le firme ci sono ma l'archivio non si apre: corruzione interna.", Severity::Major});
    return diag;
}

RepairResult ZipEngine::repair(const RepairInput& input) const {
    const ByteView d = as_view(input.data);
    BudgetScope budget(d.size());
    const auto first = find_sig(d, 0, kLocalSig);
    if (!first) return std::unexpected(RepairError{"Nessun record locale ZIP da cui ricostruire l'archivio."});

    const Scan scan = scan_records(d, *first, consistent_directory_start(d, *first));
    RepairOutcome outcome;
    if (scan.records.empty()) {
        outcome.log.push_back("Nessun record locale interpretabile: impossibile ricostruire.");
        return outcome;
    }
    outcome.output = assemble(d, *first, scan);

    const std::size_t count = scan.records.size();
    const Check check = check_archive(as_view(outcome.output), true);
    const std::size_t readable = std::min(check.readable, count);
    // Entries the budget did not reach are not known to be unreadable: no count of them is given.
    const bool cut = budget->spent();
    // Entries whose content is not read here are kept in the copy, whole as far as they were checked.
    const bool unread = !cut && refuse_unread(check);
    const std::size_t recovered = std::min(readable + check.unread.count(), count);
    outcome.validated = check.opens && !cut && !unread;
    outcome.log.push_back(fmt::format("Trovati {} record locali; ricostruisco central directory ed EOCD.", count));
    if (cut && check.opens)
        outcome.log.push_back(
            fmt::format("Archivio riapribile; {} di {} voci verificate prima del limite di lavoro.", readable, count));
    else if (unread)
        outcome.log.push_back(fmt::format("Archivio riapribile; {} di {} voci verificate.", readable, count));
    else if (outcome.validated)
        outcome.log.push_back(
            fmt::format("Validazione riuscita: archivio riapribile, {} di {} voci leggibili.", readable, count));
    else
        outcome.log.push_back("La ricostruzione non supera la validazione: recupero incerto.");
    if (cut) outcome.log.emplace_back(kBudgetLogLine);
    if (!cut && check.unread) outcome.log.push_back(sentence(check.unread.reason()));
    if (recovered < count && !cut) outcome.partial = fmt::format("{} di {} voci recuperate", recovered, count);
    outcome.confidence = !outcome.validated ? 0.25f : recovered < count ? 0.6f : 0.95f;
    return outcome;
}

bool ZipEngine::is_intact(ByteView data) const {
    BudgetScope budget(data.size());
    const Check check = check_archive(data, false);
    if (budget->spent()) return false;
    refuse_unread(check);
    return check.opens && check.readable == check.count;
}

}  // namespace orvane::core
