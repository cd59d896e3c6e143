#include "engine.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "budget.h"

#include "engines/gzip.h"
#include "engines/jpeg.h"
#include "engines/office.h"
#include "engines/pdf.h"
#include "engines/png.h"
#include "engines/tar.h"
#include "engines/text.h"
#include "engines/thumbs.h"
#include "engines/zip.h"

namespace orvane::core {

namespace {

template <std::size_t N>
bool starts_with(ByteView data, const std::array<std::uint8_t, N>& magic) {
    return data.size() >= N && std::equal(magic.begin(), magic.end(), data.begin());
}

constexpr std::string_view kNoCopyLogLine = "Nessun danno trovato nella parte verificata: nessuna copia scritta.";
constexpr std::string_view kNoCopyShortLogLine = "Nessuna copia scritta.";

// The first word of a diagnosis's label as the start of its codes.
std::string code_prefix(std::string_view format) {
    if (format.starts_with("Office")) return "ooxml";
    if (format == "Testo") return "text";
    std::string out;
    for (const char c : format) {
        if (!std::isalnum(static_cast<unsigned char>(c))) break;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

Budget* spent_budget() {
    Budget* budget = current_budget();
    return budget && budget->spent() ? budget : nullptr;
}

}  // namespace

std::string sentence(std::string_view why) {
    std::string out(why);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    out.push_back('.');
    return out;
}

void note_unverified(Diagnosis& diagnosis) {
    const Budget* budget = spent_budget();
    if (!budget) return;
    diagnosis.issues.push_back(
        {std::nullopt, code_prefix(diagnosis.format) + ".unverified", sentence(budget->why()), Severity::Minor});
}

void note_unverified(RepairResult& repaired, ByteView input, bool damage_found) {
    const Budget* budget = spent_budget();
    if (!budget) return;
    // Damage that a whole check found stands: a repair the budget stopped keeps its own account.
    if (damage_found && !repaired) return;
    const bool work_limit = budget->why() == kNotVerifiedText;
    // A repair that failed on the way, or a copy that is the input again, says nothing about the
    // input: only that it was not verified.
    if (!repaired || std::ranges::equal(repaired->output, input)) {
        RepairOutcome outcome;
        outcome.log = {work_limit ? std::string(kBudgetLogLine) : sentence(budget->why()),
                       std::string(work_limit && !damage_found ? kNoCopyLogLine : kNoCopyShortLogLine)};
        repaired = std::move(outcome);
    } else if (work_limit && std::ranges::find(repaired->log, kBudgetLogLine) == repaired->log.end()) {
        repaired->log.emplace_back(kBudgetLogLine);
    }
    repaired->partial.reset();
    repaired->validated = false;
    repaired->unverified = std::string(budget->why());
}

std::optional<RepairResult> repair_unless_intact(const RepairInput& input, bool intact,
                                                 const std::function<RepairResult()>& repair) {
    if (intact) return std::nullopt;
    // The check stopped before its end: nothing is known against the input, so nothing is repaired.
    const bool damage_found = !spent_budget();
    RepairResult repaired = damage_found ? repair() : RepairResult(std::unexpected(RepairError{}));
    note_unverified(repaired, as_view(input.data), damage_found);
    return repaired;
}

std::optional<RepairResult> RepairEngine::repair_if_needed(const RepairInput& input) const {
    BudgetScope budget(input.data.size());
    return repair_unless_intact(input, is_intact(as_view(input.data)), [&] { return repair(input); });
}

RepairEngine::Checked RepairEngine::diagnose_and_repair(const RepairInput& input) const {
    // Each phase starts where the dispatcher's budget stands after acceptance, as a call of its own would.
    const Budget* dispatcher = current_budget();
    const Budget start = dispatcher ? *dispatcher : Budget(input.data.size());
    Budget first = start;
    Diagnosis diagnosis;
    {
        BudgetScope phase(first);
        diagnosis = diagnose(input);
        note_unverified(diagnosis);
    }
    Budget second = start;
    BudgetScope phase(second);
    return {std::move(diagnosis), repair_if_needed(input)};
}

FormatKind sniff_format(ByteView data) {
    if (data.size() >= 4 && data[0] == 0x50 && data[1] == 0x4B &&
        ((data[2] == 0x03 && data[3] == 0x04) || (data[2] == 0x05 && data[3] == 0x06) ||
         (data[2] == 0x07 && data[3] == 0x08)))
        return FormatKind::Zip;
    if (starts_with(data, std::array<std::uint8_t, 8>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
        return FormatKind::Png;
    if (starts_with(data, std::array<std::uint8_t, 3>{0xFF, 0xD8, 0xFF})) return FormatKind::Jpeg;
    if (starts_with(data, std::array<std::uint8_t, 5>{'%', 'P', 'D', 'F', '-'})) return FormatKind::Pdf;
    if (starts_with(data, std::array<std::uint8_t, 2>{0x1F, 0x8B})) return FormatKind::Gzip;
    return FormatKind::Unknown;
}

EngineList default_engines() {
    EngineList list;
    // Priority order: the first engine that accepts an input handles it.
    list.push_back(std::make_unique<OfficeEngine>());
    list.push_back(std::make_unique<JpegEngine>());
    list.push_back(std::make_unique<PngEngine>());
    list.push_back(std::make_unique<PdfEngine>());
    list.push_back(std::make_unique<ThumbsEngine>());
    list.push_back(std::make_unique<GzipEngine>());
    list.push_back(std::make_unique<TarEngine>());
    list.push_back(std::make_unique<ZipEngine>());
    list.push_back(std::make_unique<TextEngine>());
    return list;
}

}  // namespace orvane::core
