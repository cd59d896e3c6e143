#include "formats/pdf_document.h"

#include <algorithm>
#include <optional>

#include "budget.h"

namespace orvane::core::pdf {

namespace {

qpdf_bridge::View view(ByteView data) { return {data.data(), data.size()}; }

// What the library may build while it reads a file of `size` bytes, beside the file: an object of
// a few bytes of text takes some hundred bytes in the library, so a small file may describe
// gigabytes of them. A file of up to 2 MiB gets room for any real document of its size; a larger
// one as much again as itself, and as much again for a document loaded and its copy together, so
// that the input, the library and the copy hold three times the input and 64 MiB at most.
std::uint64_t library_bound(std::size_t size) {
    constexpr std::uint64_t kSmallFile = std::uint64_t{2} << 20;
    constexpr std::uint64_t kSmallFileRoom = std::uint64_t{256} << 20;
    constexpr std::uint64_t kRoom = std::uint64_t{64} << 20;
    return size <= kSmallFile ? kSmallFileRoom : size + kRoom;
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
    Document document;
    document.memory_left_ = library_bound(data.size()) + data.size();
    {
        MemoryScope memory(*budget, document.memory_left_);
        if (auto error = document.loaded_.load_recovering(view(data), *budget)) return std::unexpected(std::move(*error));
        document.memory_left_ -= std::min<std::uint64_t>(document.memory_left_, std::max<std::int64_t>(MemoryScope::held(), 0));
    }
    return document;
}

std::expected<Bytes, Fault> Document::write(std::size_t size_hint) {
    // The copy is built beside what the library still holds of the document.
    std::optional<MemoryScope> memory;
    if (Budget* budget = current_budget()) memory.emplace(*budget, memory_left_);
    Bytes out;
    if (auto error = loaded_.write(out, size_hint)) return std::unexpected(std::move(*error));
    return out;
}

}  // namespace orvane::core::pdf
