#include "engines/pdf.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "budget.h"
#include "formats/pdf_document.h"
#include "memory.h"

namespace orvane::core {

namespace {

constexpr std::string_view kMarker = "%PDF-";
constexpr std::size_t kLastHeaderOffset = 1024;
constexpr std::string_view kOverBudgetLogLine =
    "PDF non riparato: i suoi flussi compressi si espandono oltre il limite per questo file.";
constexpr std::string_view kProtectedMessage =
    "PDF protetto da password: verificati xref, trailer e oggetti; il contenuto cifrato non si può "
    "verificare senza la password.";
constexpr std::string_view kNeedsPasswordLogLine =
    "PDF protetto da password e danneggiato: senza la password non si può ricostruire. Nessuna copia scritta.";
constexpr std::string_view kKeyLostLogLine =
    "PDF cifrato che ha perso il trailer: la chiave del documento (/Encrypt e /ID) è andata persa e il "
    "contenuto non si può più decifrare. Nessuna copia scritta.";
constexpr std::string_view kWithoutPasswordLogLine =
    "PDF protetto da password: ricostruito senza la password, il contenuto cifrato è copiato così com'è.";

std::string_view as_chars(ByteView data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

bool contains(ByteView data, std::string_view keyword) { return as_chars(data).rfind(keyword) != std::string_view::npos; }

// A container whose first member is a PDF carries the marker inside the window too; the container's
// own engine must get it, or the repair would save the member alone under the container's name.
bool is_tar_header(ByteView data) {
    if (data.size() < 512) return false;
    const ByteView field = data.subspan(148, 8);
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    std::uint64_t stored = 0;
    std::size_t digits = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) stored = stored * 8 + (field[i] - '0');
    if (digits == 0 || (i < field.size() && field[i] != ' ' && field[i] != '\0')) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;  // some old writers summed signed chars
    for (std::size_t k = 0; k < 512; ++k) {
        const std::uint8_t b = (k >= 148 && k < 156) ? std::uint8_t{' '} : data[k];
        unsigned_sum += b;
        signed_sum += static_cast<std::int8_t>(b);
    }
    return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

}  // namespace

bool PdfEngine::has_header(ByteView data) {
    const std::size_t window = std::min(data.size(), kLastHeaderOffset + kMarker.size());
    return as_chars(data.first(window)).find(kMarker) != std::string_view::npos;
}

bool PdfEngine::can_handle(const RepairInput& input) const {
    const ByteView data = as_view(input.data);
    if (sniff_format(data) == FormatKind::Zip || is_tar_header(data)) return false;
    return has_header(data);
}

namespace {

constexpr std::string_view kRewrittenLogLine = "Tabella xref e trailer ricostruiti; PDF riscritto.";
constexpr std::string_view kMissingLogLine =
    "Mancano oggetti a cui il documento rimanda: {} riferimenti scritti come nulli, il loro contenuto è perso.";
constexpr std::string_view kContentKeptLogLine =
    "Il contenuto danneggiato resta tale e quale nella copia: la riparazione ricostruisce solo la struttura.";

// The findings of diagnose, given what the strict check said of the file.
Diagnosis diagnosis_of(ByteView data, const std::expected<pdf::Opened, pdf::Fault>& checked) {
    Diagnosis diagnosis{"PDF", {}};
    if (!PdfEngine::has_header(data)) {
        diagnosis.issues.push_back({std::nullopt, "pdf.magic.missing",
                                    "Intestazione %PDF- assente: non è un PDF o l'inizio è distrutto.",
                                    Severity::Critical});
        return diagnosis;
    }
    if (!contains(data, "startxref"))
        diagnosis.issues.push_back({std::nullopt, "pdf.startxref.missing",
                                    "Manca 'startxref': la tabella xref non è localizzabile.", Severity::Major});
    if (!contains(data, "%%EOF"))
        diagnosis.issues.push_back(
            {std::nullopt, "pdf.eof.missing", "Manca '%%EOF': il file è probabilmente troncato.", Severity::Major});
    if (checked) {
        if (checked->needs_password)
            diagnosis.issues.push_back(
                {std::nullopt, "pdf.password_protected", std::string(kProtectedMessage), Severity::Minor});
        return diagnosis;
    }
    // A check the budget stopped found nothing against the file.
    if (const Budget* budget = current_budget(); budget && budget->spent()) return diagnosis;
    if (checked.error().kind == pdf::FaultKind::Content)
        diagnosis.issues.push_back({std::nullopt, "pdf.content.damaged",
                                    "Il PDF si apre, ma il contenuto di alcune pagine o immagini è danneggiato.",
                                    Severity::Major});
    else
        diagnosis.issues.push_back({std::nullopt, "pdf.unreadable",
                                    "Il PDF non si apre: xref o trailer corrotti (spesso ricostruibile).",
                                    Severity::Major});
    return diagnosis;
}

}  // namespace

Diagnosis PdfEngine::diagnose(const RepairInput& input) const {
    BudgetScope budget(input.data.size());
    const ByteView data = as_view(input.data);
    // Whether the file opens as it is, the same question that is_intact answers.
    if (!has_header(data)) return diagnosis_of(data, {});
    return diagnosis_of(data, pdf::check_strict(data));
}

RepairEngine::Checked PdfEngine::diagnose_and_repair(const RepairInput& input) const {
    const ByteView data = as_view(input.data);
    if (!has_header(data)) return RepairEngine::diagnose_and_repair(input);
    // One strict check answers both the diagnosis and the intact test, under one budget as the
    // intact test and the repair share one.
    BudgetScope budget(input.data.size());
    const auto checked = pdf::check_strict(data);
    Checked out{diagnosis_of(data, checked), std::nullopt};
    note_unverified(out.diagnosis);
    if (!checked) out.repaired = repair_unless_intact(input, false, [&] { return repair_after(input, &checked.error()); });
    return out;
}

RepairResult PdfEngine::repair(const RepairInput& input) const { return repair_after(input, nullptr); }

RepairResult PdfEngine::repair_after(const RepairInput& input, const pdf::Fault* found) const {
    BudgetScope budget(input.data.size());
    RepairOutcome outcome;
    std::size_t missing = 0;
    bool without_password = false;
    auto written = [&]() -> std::expected<Bytes, std::string> {
        auto document = pdf::Document::load_recovering(as_view(input.data));
        if (!document) {
            if (budget->spent()) return std::unexpected(std::string());
            switch (document.error().kind) {
            case pdf::FaultKind::NeedsPassword:
                outcome.log.emplace_back(kNeedsPasswordLogLine);
                break;
            case pdf::FaultKind::KeyLost:
                outcome.log.emplace_back(kKeyLostLogLine);
                break;
            case pdf::FaultKind::Structure:
            case pdf::FaultKind::Content:
                outcome.log.push_back(
                    fmt::format("PDF troppo danneggiato per essere aperto: {}", document.error().text));
                outcome.log.emplace_back("Per un recupero più aggressivo servirebbe un tool esterno (qpdf/mutool).");
            }
            return std::unexpected(std::string());
        }
        without_password = document->without_password();
        auto bytes = document->write(input.data.size());
        if (!bytes) {
            if (bytes.error().kind == pdf::FaultKind::NeedsPassword)
                outcome.log.emplace_back(kNeedsPasswordLogLine);
            else
                outcome.log.push_back(fmt::format("Impossibile riscrivere il PDF: {}", bytes.error().text));
            return std::unexpected(std::string());
        }
        missing = document->missing_references();
        return std::move(*bytes);
    }();
    return_freed_memory();  // what the loaded document took, before the copy is loaded
    // The rewrite counts as validated only if it opens as it is, without any reconstruction. Stream
    // data goes out as stored, so content found damaged in a file whose structure held is still so in
    // its copy: that copy is not checked again.
    // A copy that lost objects the document refers to is not whole, however well it opens.
    bool content_kept = found && found->kind == pdf::FaultKind::Content;
    bool validated = false;
    if (written && !content_kept && missing == 0) {
        const auto copy = pdf::check_strict(as_view(*written));
        validated = copy.has_value();
        content_kept = !copy && copy.error().kind == pdf::FaultKind::Content;
    }
    if (budget->spent()) {
        // A copy whose streams could not all be checked is no repair.
        outcome.log = {std::string(kBudgetLogLine), std::string(kOverBudgetLogLine)};
        return outcome;
    }
    if (!written) return outcome;
    outcome.validated = validated;
    outcome.confidence = outcome.validated ? 0.85f : 0.3f;
    outcome.output = std::move(*written);
    outcome.log.emplace_back(kRewrittenLogLine);
    if (missing > 0) outcome.log.push_back(fmt::format(kMissingLogLine, missing));
    if (content_kept) outcome.log.emplace_back(kContentKeptLogLine);
    if (without_password) outcome.log.emplace_back(kWithoutPasswordLogLine);
    return outcome;
}

bool PdfEngine::is_intact(ByteView data) const {
    BudgetScope budget(data.size());
    return pdf::check_strict(data).has_value();
}

}  // namespace orvane::core
