#pragma once

// PDF object model: a strict load that tells whether a file opens as it is, and a recovering load
// whose document is written back whole. No library type or exception leaves this module.

#include <cstdint>
#include <expected>
#include <string>

#include "engine.h"
#include "formats/qpdf_bridge.h"

namespace orvane::core::pdf {

using XrefKind = qpdf_bridge::XrefKind;
using FaultKind = qpdf_bridge::FaultKind;
using Fault = qpdf_bridge::Fault;

struct Opened {
    // Encrypted for a user password: only what can be read without it was checked.
    bool needs_password = false;
};

// Opens as it is: cross-reference data read without reconstruction, a catalog, every object resolved,
// the page tree walked, every page's content and every form XObject checked operator by operator,
// every stream that the library decodes without loss decoded, every picture (inline ones too) decoded
// whole, JPEG and JPEG 2000 by their own decoders, and not a single warning.
// The fault names what was wrong and the library's first complaint. Decoding counts against the
// input's budget. A document that needs a password is checked on its structure alone.
std::expected<Opened, Fault> check_strict(ByteView data);

// A document loaded with reconstruction allowed. It may read the bytes it was loaded from until it is
// destroyed, so they must outlive it.
class Document {
public:
    static std::expected<Document, Fault> load_recovering(ByteView data);

    // The kind of cross-reference section the input used; the writer keeps it.
    XrefKind xref_kind() const { return loaded_.xref_kind(); }
    // Loaded without its user password: its encrypted strings and streams are written as they are.
    bool without_password() const { return loaded_.without_password(); }

    // The whole document as one file: stream data as stored, a new cross-reference section of
    // xref_kind() and trailer, then "startxref" and "%%EOF". Objects that nothing refers to are kept.
    // Object numbers are kept, and so is the file identifier (/ID); a copy whose input kept none gets
    // one. Called once: objects are dropped as they are written.
    // `size_hint`: the size the file is expected to have, reserved up front.
    std::expected<Bytes, Fault> write(std::size_t size_hint);

    // After write: how many references to objects missing from the document (a free or unused number,
    // another generation, an object the file holds but that could not be read) the copy holds as null.
    // The content they stood for is lost.
    std::size_t missing_references() const { return loaded_.missing_references(); }

private:
    Document() = default;
    qpdf_bridge::Document loaded_;
    // What the copy may still take of the memory that the document and its copy are allowed.
    std::uint64_t memory_left_ = 0;
};

}  // namespace orvane::core::pdf
