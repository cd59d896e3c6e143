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

Diagnosis PdfEngine::diagnose(const RepairInput& input) const {
    BudgetScope budget(input.data.size());
    Diagnosis diagnosis{"PDF", {}};
    const ByteView data = as_view(input.data);
    if (!has_header(data)) {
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
    // Whether the file opens as it is, the same question that is_intact answers.
    if (!pdf::check_strict(data) && !budget->spent())
        diagnosis.issues.push_back({std::nullopt, "pdf.unreadable",
                                    "Il PDF non si apre: xref o trailer corrotti (spesso ricostruibile).",
                                    Severity::Major});
    return diagnosis;
}

RepairResult PdfEngine::repair(const RepairInput& input) const {
    BudgetScope budget(input.data.size());
    RepairOutcome outcome;
    auto written = [&]() -> std::expected<Bytes, std::string> {
        auto document = pdf::Document::load_recovering(as_view(input.data));
        if (!document) {
            if (budget->spent()) return std::unexpected(std::string());
            outcome.log.push_back(fmt::format("PDF troppo danneggiato per essere aperto: {}", document.error()));
            outcome.log.emplace_back("Per un recupero più aggressivo servirebbe un tool esterno (qpdf/mutool).");
            return std::unexpected(std::string());
        }
        auto bytes = document->write(input.data.size());
        if (!bytes) outcome.log.push_back(fmt::format("Impossibile riscrivere il PDF: {}", bytes.error()));
        return bytes;
    }();
    return_freed_memory();  // what the loaded document took, before the copy is loaded
    // The rewrite counts as validated only if it opens as it is, without any reconstruction.
    const bool validated = written && is_intact(as_view(*written));
    if (budget->spent()) {
        // A copy whose streams could not all be checked is no repair.
        outcome.log = {std::string(kBudgetLogLine), std::string(kOverBudgetLogLine)};
        return outcome;
    }
    if (!written) return outcome;
    outcome.validated = validated;
    outcome.confidence = outcome.validated ? 0.85f : 0.3f;
    outcome.output = std::move(*written);
    outcome.log.emplace_back("Tabella xref e trailer ricostruiti; PDF riscritto.");
    return outcome;
}

bool PdfEngine::is_intact(ByteView data) const {
    BudgetScope budget(data.size());
    return pdf::check_strict(data).has_value();
}

}  // namespace orvane::core
