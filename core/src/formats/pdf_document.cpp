#include "formats/pdf_document.h"

namespace orvane::core::pdf {

namespace {

qpdf_bridge::View view(ByteView data) { return {data.data(), data.size()}; }

}  // namespace

std::expected<void, std::string> check_strict(ByteView data) {
    if (auto error = qpdf_bridge::check_strict(view(data))) return std::unexpected(std::move(*error));
    return {};
}

std::expected<Document, std::string> Document::load_recovering(ByteView data) {
    Document document;
    if (auto error = document.loaded_.load_recovering(view(data))) return std::unexpected(std::move(*error));
    return document;
}

std::expected<Bytes, std::string> Document::write() {
    Bytes out;
    if (auto error = loaded_.write(out)) return std::unexpected(std::move(*error));
    return out;
}

}  // namespace orvane::core::pdf
