#include "formats/pdf_document.h"

#include <algorithm>
#include <optional>

#include "budget.h"

namespace orvane::core::pdf {

namespace {

qpdf_bridge::View view(ByteView data) { return {data.data(), data.size()}; }

// What the library may build while it reads or writes a file of `size` bytes, beside the file and
// a copy of it: an object of a few bytes of text takes some hundred bytes in the library, so a
// small file may describe gigabytes of them. A small file gets room enough for any real document of
// its size; a larger one as much again as itself, so that with the input and the copy it holds
// three times its size and 64 MiB at most.
std::uint64_t library_bound(std::size_t size) {
    constexpr std::uint64_t kRoom = std::uint64_t{64} << 20;
    constexpr std::uint64_t kSmallFile = std::uint64_t{256} << 20;
    return std::max<std::uint64_t>(kSmallFile, size + kRoom);
}

}  // namespace

std::expected<Opened, Fault> check_strict(ByteView data) {
    BudgetScope budget(data.size());
    MemoryScope memory(*budget, library_bound(data.size()));
    Opened opened;
    if (auto error = qpdf_bridge::check_strict(view(data), *budget, &opened.needs_password))
        return std::unexpected(std::move(*error));
    return opened;
}

std::expected<Document, Fault> Document::load_recovering(ByteView data) {
    BudgetScope budget(data.size());
    MemoryScope memory(*budget, library_bound(data.size()));
    Document document;
    if (auto error = document.loaded_.load_recovering(view(data), *budget)) return std::unexpected(std::move(*error));
    return document;
}

std::expected<Bytes, Fault> Document::write(std::size_t size_hint) {
    // The copy is built beside what the library still holds of the document.
    std::optional<MemoryScope> memory;
    if (Budget* budget = current_budget()) memory.emplace(*budget, library_bound(size_hint) + size_hint);
    Bytes out;
    if (auto error = loaded_.write(out, size_hint)) return std::unexpected(std::move(*error));
    return out;
}

}  // namespace orvane::core::pdf
