/*
 * Recognises, diagnoses and repairs JPEG streams by looking at markers: SOI at the start, any FF
 * DA pair for a scan, and FF D9 at the very end, plus a full decode under a budget sized to the
 * input. Repair keeps the bytes from the first FF D8, adds FF D9 when the end lacks it, then
 * decodes the copy to pick its confidence. diagnose_and_repair and repair_if_needed pass an input
 * decode already made down to repair_after, so an unchanged copy is not decoded again.
 */
#include "engines/jpeg.h"

#include <fmt/format.h>

#include "budget.h"
#include "formats/jpeg_decode.h"

namespace orvane::core {

namespace {

// Confidence for a repaired copy that decodes fully, and for one that does not.
constexpr float kDecodes = 0.9f;
constexpr float kDoesNotDecode = 0.4f;
constexpr const char* kEoiMissing = "Manca il marcatore di fine (EOI FF D9): immagine troncata.";

// Offset of the first byte pair a b, searching every offset from 0.
std::optional<std::size_t> find_pair(ByteView d, std::uint8_t a, std::uint8_t b) {
    // p + 1 < size keeps d[p + 1] in range, so inputs of zero or one byte return nullopt. Segments
    // are not parsed, so a pair inside any payload also counts.
    for (std::size_t p = 0; p + 1 < d.size(); ++p)
        if (d[p] == a && d[p + 1] == b) return p;
    return std::nullopt;
}

bool ends_with_eoi(ByteView d) { return d.size() >= 2 && d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9; }

}  // namespace

bool JpegEngine::can_handle(const RepairInput& input) const {
    const Bytes& d = input.data;
    // Stricter than diagnosis_of's two-byte SOI test: a third FF byte must follow.
    return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}

Diagnosis JpegEngine::diagnose(const RepairInput& input) const {
    BudgetScope budget(input.data.size());
    // The decode is wrapped in a lambda so it runs only when diagnosis_of reaches the undecodable
    // test.
    return diagnosis_of(as_view(input.data), [&] { return jpeg::decode(as_view(input.data)).has_value(); });
}

template <class Decodes>
Diagnosis JpegEngine::diagnosis_of(ByteView d, Decodes decodes) {
    Diagnosis diagnosis{"JPEG", {}};
    auto add = [&](const char* code, const char* message, Severity severity) {
        diagnosis.issues.push_back({std::nullopt, code, message, severity});
    };
    // Without SOI at offset 0 nothing else is checked.
    if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) {
        add("jpeg.soi.missing", "Manca l'intestazione JPEG (SOI FF D8): non è un JPEG o l'inizio è distrutto.",
            Severity::Critical);
        return diagnosis;
    }
    const bool has_sos = find_pair(d, 0xFF, 0xDA).has_value();
    if (!has_sos)
        add("jpeg.sos.missing", "Nessun segmento di scansione (SOS): i dati dell'immagine sono assenti.",
            Severity::Major);
    if (!ends_with_eoi(d)) {
        add("jpeg.eoi.missing", kEoiMissing, Severity::Major);
    } else if (has_sos && !decodes() && !current_budget()->spent()) {
        add("jpeg.undecodable", "La struttura sembra completa ma l'immagine non si decodifica.", Severity::Major);
    }
    return diagnosis;
}

RepairEngine::Checked JpegEngine::diagnose_and_repair(const RepairInput& input) const {
    const ByteView d = as_view(input.data);
    // Only a stream that ends as a whole one is decoded by the diagnosis, and then that decode is
    // the intact check's and the repair's too: the copy would be the input again.
    if (!can_handle(input) || !ends_with_eoi(d) || !find_pair(d, 0xFF, 0xDA))
        return RepairEngine::diagnose_and_repair(input);
    BudgetScope budget(d.size());
    const bool decodes = jpeg::decode(d).has_value();
    // The lambda hands back the decode already made instead of decoding again.
    Checked out{diagnosis_of(d, [&] { return decodes; }), std::nullopt};
    note_unverified(out.diagnosis);
    // An input that decodes gets no copy. Otherwise repair_after receives false: can_handle puts
    // SOI at offset 0 and the input ends in EOI, so the copy equals the input and the known result
    // is reused.
    if (!decodes) out.repaired = repair_unless_intact(input, false, [&] { return repair_after(input, false); });
    return out;
}

std::optional<RepairResult> JpegEngine::repair_if_needed(const RepairInput& input) const {
    const ByteView d = as_view(input.data);
    BudgetScope budget(d.size());
    const bool decodes = jpeg::decode(d).has_value();
    // The copy of an input that starts and ends as a whole stream is the input again.
    const std::optional<bool> known = ends_with_eoi(d) ? std::optional(decodes) : std::nullopt;
    return repair_unless_intact(input, decodes, [&] { return repair_after(input, known); });
}

RepairResult JpegEngine::repair(const RepairInput& input) const { return repair_after(input, std::nullopt); }

RepairResult JpegEngine::repair_after(const RepairInput& input, std::optional<bool> input_decodes) const {
    RepairOutcome outcome;
    const ByteView d = as_view(input.data);
    BudgetScope budget(d.size());
    // The first FF D8 anywhere; for example, three junk bytes before it give a copy starting at
    // offset 3 and a log naming 3 bytes.
    const auto start = find_pair(d, 0xFF, 0xD8);
    if (!start) {
        outcome.log.emplace_back("Nessun marcatore SOI: impossibile recuperare come JPEG.");
        return outcome;
    }
    outcome.output.assign(d.begin() + static_cast<std::ptrdiff_t>(*start), d.end());
    if (*start > 0) outcome.log.push_back(fmt::format("Rimossi {} byte di spazzatura prima dell'header.", *start));
    if (!ends_with_eoi(as_view(outcome.output))) {
        outcome.output.push_back(0xFF);
        outcome.output.push_back(0xD9);
        outcome.log.emplace_back("Aggiunto marcatore di fine EOI (FF D9).");
    }
    // Same only when nothing was cut or appended; otherwise the copy is decoded afresh.
    const bool same = *start == 0 && outcome.output.size() == d.size();
    if ((same && input_decodes) ? *input_decodes : jpeg::decode(as_view(outcome.output)).has_value()) {
        outcome.confidence = kDecodes;
        outcome.validated = true;
        outcome.log.emplace_back("Immagine decodificabile dopo la riparazione.");
    } else if (budget->spent()) {
        // Stopped, not refused: nothing is said of the part not decoded.
        outcome.confidence = kDoesNotDecode;
        outcome.log.emplace_back(kBudgetLogLine);
    } else {
        outcome.confidence = kDoesNotDecode;
        outcome.partial = "immagine parziale, fino al punto di troncamento";
        outcome.log.emplace_back(
            "L'immagine non si decodifica per intero: recupero parziale (un visualizzatore tollerante mostrerà la "
            "parte valida).");
    }
    return outcome;
}

bool JpegEngine::is_intact(ByteView data) const {
    BudgetScope budget(data.size());
    return jpeg::decode(data).has_value();
}

}  // namespace orvane::core
