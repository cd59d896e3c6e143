#include "engines/thumbs.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "budget.h"
#include "formats/jpeg_decode.h"

namespace orvane::core {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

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

// Carving decodes the bytes after each start again, so a file can make it read the same bytes once
// per start. What all decodes read or skip, added up, stays within this multiple of the input (plus
// a floor); past it, only starts beyond everything read so far are tried, which reads each byte
// about once more. Ordinary caches read their bytes once or twice.
constexpr std::uint64_t kRereadFactor = 4;
constexpr std::uint64_t kRereadFloor = std::uint64_t{16} << 20;

struct Carve {
    std::vector<Span> spans;
    bool cut = false;  // some candidates were left untried
};

Carve carve_spans(ByteView d) {
    Carve carve;
    BudgetScope budget(d.size());
    Budget rereads(0, kRereadFactor * d.size() + kRereadFloor);
    std::size_t frontier = 0;  // everything before it was read by some decode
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
        if (stray_byte_after_start(candidate)) {
            ++i;
            continue;
        }
        if (rereads.spent() && i < frontier) {
            carve.cut = true;
            ++i;
            continue;
        }
        std::size_t read = 0;
        const bool decodes = jpeg::decode(candidate, rereads.spent() ? nullptr : &rereads, &read).has_value();
        frontier = std::max(frontier, i + read);
        if (decodes) {
            carve.spans.push_back({i, candidate.size()});
            i = e + 1;
        } else {
            ++i;
        }
        if (budget->spent()) {
            carve.cut = true;
            break;
        }
    }
    return carve;
}

}  // namespace

std::vector<Bytes> carve_jpegs(ByteView data) {
    std::vector<Bytes> images;
    for (const Span& s : carve_spans(data).spans) {
        const ByteView span = data.subspan(s.start, s.size);
        images.emplace_back(span.begin(), span.end());
    }
    return images;
}

// Any compound file: the container's structure is never read, so a cache whose directory is
// damaged is taken like any other, and so are other programs' documents, whose pictures are
// carved like thumbnails.
bool ThumbsEngine::can_handle(const RepairInput& input) const { return has_signature(as_view(input.data)); }

Diagnosis ThumbsEngine::diagnose(const RepairInput& input) const {
    Diagnosis diagnosis{"Thumbs.db / OLE", {}};
    const std::size_t n = carve_spans(as_view(input.data)).spans.size();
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
    const Carve carve = carve_spans(d);
    const std::vector<Span>& spans = carve.spans;
    const std::size_t n = spans.size();
    if (n == 0) {
        outcome.log.emplace_back("Nessuna miniatura JPEG estraibile dal contenitore.");
        if (carve.cut) outcome.log.emplace_back(kBudgetLogLine);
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
    if (carve.cut) outcome.log.emplace_back(kBudgetLogLine);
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
