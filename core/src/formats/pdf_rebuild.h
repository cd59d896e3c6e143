#pragma once

// The rebuild of a document whose cross-reference table or trailer was lost.

#include "formats/qpdf_shared.h"

namespace orvane::core::pdf::qpdf_bridge {

class Landmarks;

// A trailer that the writer can copy: a catalog as /Root, and a /Size for it to fill in. `landmarks`,
// when the caller found them already, must hold /Catalog.
bool complete_trailer(QPDF& qpdf, View source, Budget& budget, const Landmarks* landmarks = nullptr);

// qpdf reconstructs a damaged cross-reference table only when some trailer dictionary survives, and it
// never looks inside object streams while doing so. A stream-kind file that lost its xref stream, or
// any file cut before its trailer, gets here: give the library an empty trailer to find, list the
// members of the object streams it sees in an xref stream of our own, and point /Root at the catalog.
// Fills `impl`; false when nothing usable was found. Throws a Fault of kind KeyLost for an encrypted
// document whose /Encrypt and /ID were lost with the trailer.
bool rebuild(Document::Impl* impl, View data, Budget& budget);

}  // namespace orvane::core::pdf::qpdf_bridge
