#include "engines/thumbs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "formats/jpeg_decode.h"

namespace orvane::core {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::u16string_view kCatalog = u"Catalog";

constexpr float kArchiveOpens = 0.8f;
constexpr float kArchiveBroken = 0.3f;

bool has_signature(ByteView d) { return d.size() >= kSignature.size() && std::ranges::equal(d.first(8), kSignature); }

struct Span {
    std::size_t start, size;
};

// Positions of FF D9 pairs, asked for with non-decreasing lower bounds: the scan behind the answers
// only moves forward, so a whole carve reads each byte once here.
class EndMarkers {
public:
    explicit EndMarkers(ByteView d) : d_(d) {}

    // The smallest p >= from with FF D9 at p, p + 1.
    std::optional<std::size_t> first_from(std::size_t from) {
        if (found_ && *found_ >= from) return found_;
        std::size_t p = std::max(from, scanned_);
        for (; p + 1 < d_.size(); ++p) {
            if (d_[p] == 0xFF && d_[p + 1] == 0xD9) {
                scanned_ = p + 1;
                found_ = p;
                return found_;
            }
        }
        scanned_ = p;
        found_.reset();
        return std::nullopt;
    }

private:
    ByteView d_;
    std::size_t scanned_ = 0;  // every FF D9 before this was seen
    std::optional<std::size_t> found_;
};

// FF 00 right after the start marker (fill bytes aside) is not a marker: the decoder would skip
// it as stray data, which the strict decode counts as damage. Saying so without building a
// decoder keeps long runs of false starts cheap; the carve stays the same.
bool stray_byte_after_start(ByteView candidate) {
    std::size_t p = 3;
    while (p < candidate.size() && candidate[p] == 0xFF) ++p;
    return p < candidate.size() && candidate[p] == 0x00;
}

std::vector<Span> carve_spans(ByteView d) {
    std::vector<Span> spans;
    EndMarkers ends(d);
    const std::size_t len = d.size();
    std::size_t i = 0;
    while (i + 3 < len) {
        if (d[i] != 0xFF || d[i + 1] != 0xD8 || d[i + 2] != 0xFF || i + 4 >= len) {
            ++i;
            continue;
        }
        const auto ff = ends.first_from(i + 3);
        if (!ff) {
            // No end marker lies ahead of any later start either.
            break;
        }
        const std::size_t e = *ff + 1;
        const ByteView candidate = d.subspan(i, e - i + 1);
        if (!stray_byte_after_start(candidate) && jpeg::decode(candidate)) {
            spans.push_back({i, candidate.size()});
            i = e + 1;
        } else {
            ++i;
        }
    }
    return spans;
}

// --- Compound file directory ---------------------------------------------------------------------

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;

std::uint32_t le32(ByteView d, std::uint64_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}
std::uint16_t le16(ByteView d, std::uint64_t at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); }

class CompoundFile {
public:
    // Nothing when the header or the sector tables do not hold together.
    static std::optional<CompoundFile> open(ByteView d) {
        if (d.size() < 512 || !has_signature(d)) return std::nullopt;
        const std::uint16_t shift = le16(d, 0x1E);
        if (shift != 9 && shift != 12) return std::nullopt;
        CompoundFile f(d, std::uint64_t{1} << shift);
        const std::uint64_t per_sector = f.sector_size_ / 4;
        // Sector numbers of the allocation table: 109 in the header, the rest in a chain of DIFAT sectors.
        for (std::uint64_t k = 0; k < 109; ++k) {
            const std::uint32_t s = le32(d, 0x4C + 4 * k);
            if (s >= 0xFFFFFFFA) break;
            f.fat_sectors_.push_back(s);
        }
        std::uint32_t difat = le32(d, 0x44);
        for (std::uint64_t hops = 0; difat < 0xFFFFFFFA; ++hops) {
            const auto at = f.sector_offset(difat);
            if (!at || hops > f.sector_count()) return std::nullopt;
            for (std::uint64_t k = 0; k + 1 < per_sector; ++k) {
                const std::uint32_t s = le32(d, *at + 4 * k);
                if (s < 0xFFFFFFFA) f.fat_sectors_.push_back(s);
            }
            difat = le32(d, *at + 4 * (per_sector - 1));
        }
        f.first_directory_sector_ = le32(d, 0x30);
        return f;
    }

    // Calls `visit` with each directory entry's offset, following the directory's sector chain.
    // False when the chain leaves the file or loops.
    template <class Visit>
    bool each_directory_entry(Visit visit) const {
        std::uint32_t s = first_directory_sector_;
        if (s == kEndOfChain) return false;  // there is always a root entry
        for (std::uint64_t hops = 0; s != kEndOfChain; ++hops) {
            const auto at = sector_offset(s);
            if (!at || hops > sector_count()) return false;
            for (std::uint64_t e = 0; e < sector_size_; e += 128) visit(*at + e);
            const auto next = fat_entry(s);
            if (!next) return false;
            s = *next;
        }
        return true;
    }

    ByteView bytes() const { return d_; }

private:
    CompoundFile(ByteView d, std::uint64_t sector_size) : d_(d), sector_size_(sector_size) {}

    std::uint64_t sector_count() const { return d_.size() / sector_size_; }

    std::optional<std::uint64_t> sector_offset(std::uint32_t s) const {
        const std::uint64_t at = (std::uint64_t{s} + 1) * sector_size_;
        if (at > d_.size() || d_.size() - at < sector_size_) return std::nullopt;
        return at;
    }

    std::optional<std::uint32_t> fat_entry(std::uint32_t s) const {
        const std::uint64_t per_sector = sector_size_ / 4;
        const std::uint64_t index = s / per_sector;
        if (index >= fat_sectors_.size()) return std::nullopt;
        const auto at = sector_offset(fat_sectors_[index]);
        if (!at) return std::nullopt;
        return le32(d_, *at + 4 * (s % per_sector));
    }

    ByteView d_;
    std::uint64_t sector_size_;
    std::vector<std::uint32_t> fat_sectors_;
    std::uint32_t first_directory_sector_ = kEndOfChain;
};

bool names_catalog_stream(ByteView d, std::uint64_t entry) {
    constexpr std::uint8_t kStream = 2;
    const std::uint16_t name_bytes = le16(d, entry + 0x40);  // with the terminating NUL
    if (d[entry + 0x42] != kStream || name_bytes != (kCatalog.size() + 1) * 2) return false;
    for (std::size_t k = 0; k < kCatalog.size(); ++k)
        if (le16(d, entry + 2 * k) != kCatalog[k]) return false;
    return true;
}

bool holds_utf16le_catalog(ByteView d) {
    std::array<std::uint8_t, kCatalog.size() * 2> needle{};
    for (std::size_t k = 0; k < kCatalog.size(); ++k) needle[2 * k] = static_cast<std::uint8_t>(kCatalog[k]);
    return std::ranges::search(d, needle).begin() != d.end();
}

}  // namespace

std::vector<Bytes> carve_jpegs(ByteView data) {
    std::vector<Bytes> images;
    for (const Span& s : carve_spans(data)) {
        const ByteView span = data.subspan(s.start, s.size);
        images.emplace_back(span.begin(), span.end());
    }
    return images;
}

bool is_thumbnail_cache(ByteView data) {
    if (!has_signature(data)) return false;
    if (const auto file = CompoundFile::open(data)) {
        bool found = false;
        if (file->each_directory_entry([&](std::uint64_t entry) { found = found || names_catalog_stream(data, entry); }))
            return found;
    }
    return holds_utf16le_catalog(data);
}

bool ThumbsEngine::can_handle(const RepairInput& input) const { return is_thumbnail_cache(as_view(input.data)); }

Diagnosis ThumbsEngine::diagnose(const RepairInput& input) const {
    Diagnosis diagnosis{"Thumbs.db / OLE", {}};
    const std::size_t n = carve_spans(as_view(input.data)).size();
    if (n > 0) {
        diagnosis.issues.push_back(
            {std::nullopt, "thumbs.images_found",
             fmt::format("Trovate {} miniature JPEG estraibili (immagini a bassa risoluzione).", n), Severity::Minor});
    } else {
        diagnosis.issues.push_back({std::nullopt, "thumbs.no_images",
                                    "Nessuna miniatura JPEG recuperabile trovata nel contenitore.", Severity::Major});
    }
    return diagnosis;
}

RepairResult ThumbsEngine::repair(const RepairInput& input) const {
    RepairOutcome outcome;
    const ByteView d = as_view(input.data);
    const std::vector<Span> spans = carve_spans(d);
    const std::size_t n = spans.size();
    if (n == 0) {
        outcome.log.emplace_back("Nessuna miniatura JPEG estraibile dal contenitore.");
        return outcome;
    }
    // Without ZIP64 the archive holds at most 65535 entries; beyond that the writer refuses.
    zip::Writer writer(false);
    const zip::EntryOptions options{zip::kStored, zip::dos_from_unix(clock_())};
    for (std::size_t k = 0; k < n; ++k) {
        auto started = writer.start_entry(fmt::format("miniatura_{:02}.jpg", k + 1), options);
        if (!started) return std::unexpected(RepairError{started.error().text});
        auto written = writer.write(d.subspan(spans[k].start, spans[k].size));
        if (!written) return std::unexpected(RepairError{written.error().text});
    }
    auto archive = writer.finish();
    if (!archive) return std::unexpected(RepairError{archive.error().text});
    outcome.output = std::move(*archive);
    outcome.validated = is_intact(as_view(outcome.output));
    outcome.confidence = outcome.validated ? kArchiveOpens : kArchiveBroken;
    outcome.partial = fmt::format("{} miniature recuperate (anteprime a bassa risoluzione, non le foto originali)", n);
    outcome.log.push_back(fmt::format("Estratte {} miniature JPEG in un archivio ZIP.", n));
    outcome.extension = "zip";
    return outcome;
}

bool ThumbsEngine::is_intact(ByteView data) const {
    const auto reader = zip::Reader::open(data);
    if (!reader || reader->count() == 0) return false;
    for (std::size_t i = 0; i < reader->count(); ++i)
        if (!reader->open_entry(i)) return false;
    return true;
}

}  // namespace orvane::core
