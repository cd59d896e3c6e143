#pragma once

// The one place that includes qpdf. qpdf 11.3's headers do not compile as C++20 with clang, so this
// file and its source stay C++17 and speak in plain types; engines use formats/pdf_document.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace orvane::core::pdf::qpdf_bridge {

struct View {
    const std::uint8_t* data;
    std::size_t size;
};

enum class XrefKind : std::uint8_t { Table, Stream };

// Present when the operation failed: the library's complaint.
using Error = std::optional<std::string>;

Error check_strict(View data);

class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The bytes must outlive the document.
    Error load_recovering(View data);
    XrefKind xref_kind() const;
    Error write(core::Bytes& out);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::core::pdf::qpdf_bridge
