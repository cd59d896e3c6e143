/*
 * Checks and repairs PNG files by walking their chunks after the signature, testing each chunk's
 * declared length against the bytes left and its CRC over type and data. walk_png_chunks feeds
 * both diagnose and repair. diagnose turns what the walk found into issues, and tries a full
 * decode only when the walk found nothing wrong. repair keeps the bytes up to the last chunk that
 * passed, appends an end chunk if none was seen, and grades the copy by whether it decodes.
 * Decodes in diagnose and repair run under a budget sized to the input, and a decode the budget
 * stopped is never reported as damage.
 */
#include "engines/png.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "budget.h"
#include "formats/crc32.h"
#include "formats/png_decode.h"

namespace orvane::core {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 4> kIhdr = {'I', 'H', 'D', 'R'};
constexpr std::array<std::uint8_t, 4> kIend = {'I', 'E', 'N', 'D'};
// A zero-length IEND chunk with its fixed CRC, appended whole by repair when the walk never
// reached an end chunk.
constexpr std::array<std::uint8_t, 12> kEndChunk = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Confidence for a repaired copy that decodes whole; the lower value below is for a copy that does
// not decode, or whose decode the budget stopped.
constexpr float kDecodes = 0.9f;
constexpr float kDoesNotDecode = 0.4f;

bool has_signature(ByteView d) { return d.size() >= kSignature.size() && std::ranges::equal(d.first(8), kSignature); }

// Reads a big-endian 32-bit value with no bounds check, so the caller must make sure four bytes
// exist at `at`.
std::uint32_t be32(ByteView d, std::uint64_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
           std::uint32_t{d[at + 3]};
}

// The type field sits four bytes past the chunk start, right after the length.
bool type_is(ByteView d, std::uint64_t at, const std::array<std::uint8_t, 4>& type) {
    return std::ranges::equal(d.subspan(at + 4, 4), type);
}

}  // namespace

PngChunkWalk walk_png_chunks(ByteView data) {
    PngChunkWalk walk;
    const std::uint64_t size = data.size();
    // The first chunk starts right after the eight-byte signature.
    std::uint64_t d = 8;
    // d never exceeds size once inside the loop, and n is at most 2^32 - 1, so no sum below overflows.
    while (d <= size && size - d >= 12) {
        const std::uint64_t n = be32(data, d);
        // A chunk fails when its length leaves no room for the 12 bytes of length, type and CRC,
        // or when its CRC does not match; e.g. at d = 8 in a 100-byte file, n may be at most 100 -
        // 8 - 12 = 80. The failed chunk sets both bad_chunk and valid_end, so repair drops it and
        // everything after it.
        if (n > size - d - 12 || crc32_update(0, data.data() + d + 4, n + 4) != be32(data, d + 8 + n)) {
            walk.bad_chunk = d;
            walk.valid_end = d;
            return walk;
        }
        if (type_is(data, d, kIhdr)) walk.ihdr_seen = true;
        ++walk.chunk_count;
        // IEND ends the walk even when bytes follow it, so trailing data is neither checked nor
        // kept by repair.
        if (type_is(data, d, kIend)) {
            walk.valid_end = d + n + 12;
            walk.iend_seen = true;
            return walk;
        }
        d += n + 12;
    }
    // The bytes ran out without an IEND. valid_end is where the next chunk would start, and a tail
    // shorter than 12 bytes is left out without being marked bad.
    walk.valid_end = d;
    return walk;
}

bool PngEngine::can_handle(const RepairInput& input) const { return has_signature(as_view(input.data)); }

Diagnosis PngEngine::diagnose(const RepairInput& input) const {
    Diagnosis diagnosis{"PNG", {}};
    const ByteView d = as_view(input.data);
    auto add = [&](std::optional<std::uint64_t> offset, const char* code, const char* message, Severity severity) {
        diagnosis.issues.push_back({offset, code, message, severity});
    };
    if (!has_signature(d)) {
        add(std::nullopt, "png.signature.missing", "Firma PNG assente o corrotta.", Severity::Critical);
        return diagnosis;
    }
    const PngChunkWalk walk = walk_png_chunks(d);
    if (!walk.ihdr_seen)
        add(std::nullopt, "png.ihdr.missing",
            "Chunk IHDR (intestazione) mancante: dimensioni dell'immagine sconosciute.", Severity::Critical);
    if (walk.bad_chunk)
        add(walk.bad_chunk, "png.chunk.corrupt",
            "Un blocco (chunk) ha CRC errato o è troncato: i dati si interrompono qui.", Severity::Major);
    if (!walk.iend_seen)
        add(std::nullopt, "png.iend.missing", "Chunk finale IEND mancante: immagine troncata.", Severity::Major);
    BudgetScope budget(d.size());
    // The decode runs only when the walk found no issue, and its failure counts only if the budget
    // did not stop it, so an oversized image is not called undecodable.
    if (diagnosis.issues.empty() && !png::decode(d) && !budget->spent())
        add(std::nullopt, "png.undecodable", "La struttura sembra completa ma l'immagine non si decodifica.",
            Severity::Major);
    return diagnosis;
}

RepairResult PngEngine::repair(const RepairInput& input) const {
    RepairOutcome outcome;
    const ByteView d = as_view(input.data);
    if (!has_signature(d)) {
        outcome.log.emplace_back("Firma PNG assente: impossibile recuperare come PNG.");
        return outcome;
    }
    BudgetScope budget(d.size());
    const PngChunkWalk walk = walk_png_chunks(d);
    // Without a header chunk there is no image: a signature and an end chunk alone are no recovery.
    if (!walk.ihdr_seen) {
        outcome.log.emplace_back("Chunk IHDR assente o danneggiato: nessuna immagine da recuperare.");
        return outcome;
    }
    // valid_end never exceeds the input size, because every accepted chunk fits inside it, so this
    // slice stays within d.
    outcome.output.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(walk.valid_end));
    if (walk.bad_chunk) outcome.log.emplace_back("Scartati i dati dopo il primo blocco corrotto.");
    if (!walk.iend_seen) {
        outcome.output.insert(outcome.output.end(), kEndChunk.begin(), kEndChunk.end());
        outcome.log.emplace_back("Aggiunto chunk finale IEND.");
    }
    if (png::decode(as_view(outcome.output))) {
        outcome.confidence = kDecodes;
        outcome.validated = true;
        outcome.log.push_back(fmt::format("Immagine decodificabile: {} blocchi validi mantenuti.", walk.chunk_count));
    } else if (budget->spent()) {
        // Stopped, not refused: nothing is said of the part not decoded.
        outcome.confidence = kDoesNotDecode;
        outcome.log.emplace_back(kBudgetLogLine);
    } else {
        outcome.confidence = kDoesNotDecode;
        outcome.partial = "immagine parziale, fino all'ultimo blocco valido";
        outcome.log.emplace_back("L'immagine non si decodifica per intero: recupero parziale.");
    }
    return outcome;
}

// Unlike diagnose and repair, this decode opens no budget scope of its own.
bool PngEngine::is_intact(ByteView data) const { return png::decode(data).has_value(); }

}  // namespace orvane::core
