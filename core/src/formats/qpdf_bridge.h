#pragma once

// The one door to qpdf. qpdf 11.3's headers do not compile as C++20 with clang, so the sources behind
// it (qpdf_bridge, pdf_check, pdf_rebuild, pdf_writer, sharing qpdf_shared.h) stay C++17, and this file
// speaks in plain types; engines use formats/pdf_document.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace orvane::core {
class Budget;
}

namespace orvane::core::pdf::qpdf_bridge {

struct View {
    const std::uint8_t* data;
    std::size_t size;
};

enum class XrefKind : std::uint8_t { Table, Stream };

// Present when the operation failed: the library's complaint.
using Error = std::optional<std::string>;

// Where a check found the document wrong: its structure (cross-reference data, trailer, objects, page
// tree), or, in a document whose structure holds, its content (stream data, page contents, images).
enum class FaultKind : std::uint8_t { Structure, Content };

struct Fault {
    FaultKind kind;
    std::string text;  // the library's complaint
};

// Every decode counts against `budget`; once it is spent, the operation fails.
std::optional<Fault> check_strict(View data, Budget& budget);

class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The bytes must outlive the document.
    Error load_recovering(View data, Budget& budget);
    XrefKind xref_kind() const;
    // `out` is replaced by the written file; `size_hint` is what the file is expected to take. Called
    // once: the document is used up.
    Error write(core::Bytes& out, std::size_t size_hint);
    // After write: how many references to objects that the document does not hold were written as null.
    std::size_t missing_references() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::core::pdf::qpdf_bridge
