#pragma once

// The one door to qpdf. qpdf 11.3's headers do not compile as C++20 with clang, so the sources behind
// it (qpdf_bridge, pdf_check, pdf_rebuild, pdf_writer, sharing qpdf_shared.h) stay C++17, and this file
// speaks in plain types; engines use formats/pdf_document.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Where a check found the document wrong, or what kept it from being read or written.
enum class FaultKind : std::uint8_t {
    Structure,      // cross-reference data, trailer, objects, page tree: the library's complaint says what
    Content,        // in a document whose structure holds: stream data, page contents, images
    NeedsPassword,  // encrypted for a user password, and damaged beyond what can be rebuilt without it
    KeyLost,        // encrypted, but the trailer that held the key's /Encrypt and /ID is gone
};

struct Fault {
    Fault(FaultKind kind, std::string text) : kind(kind), text(std::move(text)) {}
    // The library's complaint about the structure.
    Fault(std::string text) : Fault(FaultKind::Structure, std::move(text)) {}
    FaultKind kind;
    std::string text;
};

// Present when the operation failed.
using Error = std::optional<Fault>;

// Every decode counts against `budget`; once it is spent, the operation fails. A document that the
// library refuses for want of its user password is checked on what can be read without it: its
// cross-reference data, trailer and objects outside object streams; `needs_password` then says so.
Error check_strict(View data, Budget& budget, bool* needs_password = nullptr);

class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The bytes must outlive the document.
    Error load_recovering(View data, Budget& budget);
    XrefKind xref_kind() const;
    // Read without its user password: strings and streams stay encrypted and are written as they are.
    bool without_password() const;
    // `out` is replaced by the written file; `size_hint` is what the file is expected to take. Called
    // once: the document is used up.
    Error write(core::Bytes& out, std::size_t size_hint);
    // After write: how many references to objects that the document does not hold, or that could not be
    // read, the copy holds as null or leaves out.
    std::size_t missing_references() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::core::pdf::qpdf_bridge
