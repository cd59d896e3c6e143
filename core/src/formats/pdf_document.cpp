#include "formats/pdf_document.h"

#include "budget.h"

namespace orvane::core::pdf {

namespace {

qpdf_bridge::View view(ByteView data) { return {data.data(), data.size()}; }

}  // namespace

std::expected<Opened, Fault> check_strict(ByteView data) {
    BudgetScope budget(data.size());
    Opened opened;
    if (auto error = qpdf_bridge::check_strict(view(data), *budget, &opened.needs_password))
        return std::unexpected(std::move(*error));
    return opened;
}

std::expected<Document, Fault> Document::load_recovering(ByteView data) {
    BudgetScope budget(data.size());
    Document document;
    if (auto error = document.loaded_.load_recovering(view(data), *budget)) return std::unexpected(std::move(*error));
    return document;
}

std::expected<Bytes, Fault> Document::write(std::size_t size_hint) {
    Bytes out;
    if (auto error = loaded_.write(out, size_hint)) return std::unexpected(std::move(*error));
    return out;
}

}  // namespace orvane::core::pdf
