#pragma once

// The header test of a JPEG stream, in plain types for the sources that stay C++17 (the PDF check).

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::core::jpeg {

// Whether libjpeg reads the markers of `data` up to its first scan, as strictly as the whole decode
// (jpeg_decode.h) and against the same budget; no pixel is decoded. On failure `error` gets libjpeg's
// message.
bool header_reads(const std::uint8_t* data, std::size_t size, std::string& error);

}  // namespace orvane::core::jpeg
