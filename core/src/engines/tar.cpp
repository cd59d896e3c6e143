/*
 * Checks and rebuilds tar archives through tar::Reader, whose next call gives one entry, an empty
 * value at the archive's end, or an error. walk counts the entries for diagnose and is_intact.
 * repair copies each delivered entry into a tar::Builder until the end, the first reader error or
 * the first entry the builder refuses, then has the builder finish a fresh archive. The rebuilt
 * copy is checked again with is_intact and graded by whether the input's own end was reached.
 */
#include "engines/tar.h"

#include <fmt/format.h>

#include <cstring>

#include "formats/tar.h"

namespace orvane::core {

namespace {

constexpr std::string_view kFormat = "TAR";
constexpr std::string_view kMagicMissingText = "Non sembra un archivio TAR (manca il marcatore 'ustar').";
constexpr std::string_view kEmptyText = "Nessuna voce leggibile nell'archivio.";
constexpr std::string_view kTruncatedText = "Archivio troncato dopo {} voci valide (recuperabili).";
constexpr std::string_view kNothingLog = "Nessuna voce TAR recuperabile.";
constexpr std::string_view kRebuiltLog = "Ricostruito TAR con {} voci valide.";
constexpr std::string_view kPartialText = "{} voci recuperate prima del troncamento";

// The ustar magic is looked for at offset 257, so an input shorter than 263 bytes is never taken.
bool has_magic(ByteView d) { return d.size() >= 263 && std::memcmp(d.data() + 257, "ustar", 5) == 0; }

struct Walk {
    std::uint64_t entries = 0;
    bool reached_end = false;
};

// Counts the entries the reader delivers, up to the end of the archive or the first error.
Walk walk(ByteView data) {
    Walk w;
    tar::Reader reader(data);
    for (;;) {
        auto step = reader.next();
        // A reader error ends the count with reached_end still false, so the archive counts as
        // truncated after w.entries entries.
        if (!step) return w;
        if (!*step) {
            w.reached_end = true;
            return w;
        }
        ++w.entries;
    }
}

}  // namespace

bool TarEngine::can_handle(const RepairInput& input) const { return has_magic(as_view(input.data)); }

Diagnosis TarEngine::diagnose(const RepairInput& input) const {
    Diagnosis diagnosis{std::string(kFormat), {}};
    const ByteView d = as_view(input.data);
    if (!has_magic(d)) {
        diagnosis.issues.push_back(
            {std::nullopt, "tar.magic.missing", std::string(kMagicMissingText), Severity::Critical});
        return diagnosis;
    }
    const Walk w = walk(d);
    // No entries at all is reported as empty even if the end was reached; entries without a
    // reached end mean truncation.
    if (w.entries == 0) {
        diagnosis.issues.push_back({std::nullopt, "tar.empty", std::string(kEmptyText), Severity::Major});
    } else if (!w.reached_end) {
        diagnosis.issues.push_back({std::nullopt, "tar.truncated",
                                    fmt::format(fmt::runtime(kTruncatedText), w.entries), Severity::Major});
    }
    return diagnosis;
}

RepairResult TarEngine::repair(const RepairInput& input) const {
    RepairOutcome outcome;
    tar::Reader reader(as_view(input.data));
    // The end blocks and a few extension records beyond the input's own size.
    tar::Builder builder(input.data.size() + 16 * tar::kBlock);
    std::uint64_t count = 0;
    bool clean = false;
    for (;;) {
        auto step = reader.next();
        // On a reader error the entries already appended are kept, and the rebuilt archive stops
        // there.
        if (!step) break;
        if (!*step) {
            clean = true;
            break;
        }
        // Paths travel as their bytes, UTF-8 or not; the builder refuses what it cannot store.
        if (!builder.append(**step)) break;
        ++count;
    }
    // finish runs even when nothing was appended, but that archive is dropped below.
    Bytes archive = builder.finish();
    if (count == 0) {
        outcome.log.emplace_back(kNothingLog);
        return outcome;
    }
    outcome.output = std::move(archive);
    outcome.extension = "tar";
    // The copy is validated only if the same walk that is_intact uses reads it through to its end.
    outcome.validated = is_intact(as_view(outcome.output));
    // clean means the input's own end was reached. A stop on a reader error or on a builder
    // refusal gives the lower confidence and a partial note with the count.
    if (clean) {
        outcome.confidence = 0.9f;
    } else {
        outcome.confidence = 0.6f;
        outcome.partial = fmt::format(fmt::runtime(kPartialText), count);
    }
    outcome.log.push_back(fmt::format(fmt::runtime(kRebuiltLog), count));
    return outcome;
}

// Intact means the reader gets to the end without an error, so an archive with no entries but a
// proper end counts as intact.
bool TarEngine::is_intact(ByteView data) const { return walk(data).reached_end; }

}  // namespace orvane::core
