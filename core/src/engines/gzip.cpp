#include "engines/gzip.h"

#include <fmt/format.h>

#include <algorithm>

#include "budget.h"
#include "memory.h"

namespace orvane::core {

namespace {

constexpr std::string_view kFormat = "GZIP";
constexpr std::string_view kMagicMissingText = "Intestazione GZIP assente: non è un file .gz.";
constexpr std::string_view kUnreadableText = "Flusso GZIP illeggibile: dati compressi corrotti dall'inizio.";
constexpr std::string_view kTruncatedText =
    "Flusso GZIP troncato: il contenuto si recupera fino al punto di rottura.";
constexpr std::string_view kNothingLog = "Impossibile decomprimere il flusso GZIP.";
constexpr std::string_view kCompleteLog = "Contenuto decompresso integralmente.";
constexpr std::string_view kPartialLog = "Flusso troncato: recuperato il contenuto parziale.";
constexpr std::string_view kPastMemoryText =
    "contenuto decompresso troppo grande per la memoria disponibile: {} byte da tenere in memoria per la copia, ne "
    "restano {} liberi";
constexpr std::string_view kPartialText = "contenuto decompresso fino al punto di troncamento";

bool has_magic(ByteView d) { return d.size() >= 2 && d[0] == 0x1F && d[1] == 0x8B; }

bool ends_with_ascii_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char want, char c) { return want == (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c); });
}

}  // namespace

bool GzipEngine::can_handle(const RepairInput& input) const { return has_magic(as_view(input.data)); }

Diagnosis GzipEngine::diagnose(const RepairInput& input) const {
    Diagnosis diagnosis{std::string(kFormat), {}};
    const ByteView d = as_view(input.data);
    if (!has_magic(d)) {
        diagnosis.issues.push_back(
            {std::nullopt, "gzip.magic.missing", std::string(kMagicMissingText), Severity::Critical});
        return diagnosis;
    }
    add_findings(diagnosis, scan(d));
    return diagnosis;
}

void GzipEngine::add_findings(Diagnosis& diagnosis, const gzip::Summary& decoded) {
    // Stopped by the budget, not by the data: nothing wrong was found in what was read.
    if (decoded.completed || decoded.cut_at_limit) return;
    if (decoded.size == 0)
        diagnosis.issues.push_back({std::nullopt, "gzip.unreadable", std::string(kUnreadableText), Severity::Major});
    else
        diagnosis.issues.push_back({std::nullopt, "gzip.truncated", std::string(kTruncatedText), Severity::Major});
}

RepairEngine::Checked GzipEngine::diagnose_and_repair(const RepairInput& input) const {
    if (!has_magic(as_view(input.data))) return RepairEngine::diagnose_and_repair(input);
    // The diagnosis's pass is the intact check and the repair's decode: one pass under one budget.
    BudgetScope budget(input.data.size());
    Bytes content;
    const gzip::Summary scanned = scan_keeping(as_view(input.data), content);
    Checked checked{Diagnosis{std::string(kFormat), {}}, std::nullopt};
    add_findings(checked.diagnosis, scanned);
    note_unverified(checked.diagnosis);
    checked.repaired = repair_unless_whole(input, scanned, std::move(content));
    return checked;
}

RepairResult GzipEngine::repair(const RepairInput& input) const {
    BudgetScope budget(input.data.size());
    Bytes content;
    const gzip::Summary scanned = scan_keeping(as_view(input.data), content);
    if (!scanned.cut_at_limit) return repair_after(input, scanned, std::move(content));
    RepairResult stopped = std::unexpected(RepairError{});
    note_unverified(stopped, as_view(input.data), false);
    return stopped;
}

std::optional<RepairResult> GzipEngine::repair_if_needed(const RepairInput& input) const {
    // The intact test's pass keeps the start of the content as it goes: for a short stream that is
    // not whole, it was also the repair's decode.
    BudgetScope budget(input.data.size());
    Bytes content;
    const gzip::Summary scanned = scan_keeping(as_view(input.data), content);
    return repair_unless_whole(input, scanned, std::move(content));
}

std::optional<RepairResult> GzipEngine::repair_unless_whole(const RepairInput& input, const gzip::Summary& scanned,
                                                            Bytes content) const {
    return repair_unless_intact(input, scanned.completed,
                                [&] { return repair_after(input, scanned, std::move(content)); });
}

std::uint64_t GzipEngine::memory_cap() const {
    if (memory_cap_) return *memory_cap_;
    // Room for the rest of the repair beside the content.
    constexpr std::uint64_t kRoom = std::uint64_t{64} << 20;
    const std::uint64_t available = memory_available();
    return available > kRoom ? available - kRoom : 0;
}

gzip::Summary GzipEngine::scan_keeping(ByteView data, Bytes& content) {
    // Kept during the pass: a short content, so that a damaged one is not decoded twice. A longer
    // one is decoded again into a buffer of its exact size once the pass has measured it; a whole
    // stream's check never holds more than this beside the input.
    constexpr std::uint64_t kKeptWhileChecking = std::uint64_t{32} << 20;
    const std::uint64_t keep =
        std::min(kKeptWhileChecking, std::max<std::uint64_t>(std::uint64_t{1} << 20, std::uint64_t{8} * data.size()));
    return gzip::scan_keeping(data, kNoLimit, content, keep);
}

RepairResult GzipEngine::repair_after(const RepairInput& input, const gzip::Summary& scanned, Bytes content) const {
    RepairOutcome outcome;
    // A complete stream whose content is empty is whole, not unreadable.
    if (scanned.size == 0 && !scanned.completed) {
        outcome.log.emplace_back(kNothingLog);
        return outcome;
    }
    if (content.size() < scanned.size) {
        content = Bytes();
        // Content that memory cannot hold is not recovered here, which says nothing against it.
        if (const std::uint64_t cap = memory_cap(); scanned.size > cap) {
            BudgetScope budget(input.data.size());
            budget->refuse(fmt::format(fmt::runtime(kPastMemoryText), scanned.size, cap));
            RepairResult refused = std::unexpected(RepairError{});
            note_unverified(refused, as_view(input.data), false);
            return refused;
        }
        content.resize(static_cast<std::size_t>(scanned.size));
        content.resize(static_cast<std::size_t>(gzip::decode_into(as_view(input.data), content)));
    }
    outcome.output = std::move(content);
    outcome.file_name = output_name(input.path);
    if (scanned.completed) {
        outcome.confidence = 0.9f;
        outcome.validated = true;
        outcome.log.emplace_back(kCompleteLog);
    } else {
        outcome.confidence = 0.5f;
        outcome.partial = std::string(kPartialText);
        outcome.log.emplace_back(kPartialLog);
    }
    return outcome;
}

bool GzipEngine::is_intact(ByteView data) const { return scan(data).completed; }

std::optional<std::string> GzipEngine::output_name(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    const std::string name = path->filename().native();
    if (name.empty() || name == "..") return std::nullopt;
    if (ends_with_ascii_nocase(name, ".tgz")) return name.substr(0, name.size() - 4) + ".tar";
    if (ends_with_ascii_nocase(name, ".gz") && name.size() >= 4) return name.substr(0, name.size() - 3);
    return std::nullopt;
}

}  // namespace orvane::core
