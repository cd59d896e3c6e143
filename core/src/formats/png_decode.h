#pragma once

// Whole-image PNG decode check through libpng, strict: every row must decode, the zlib stream must
// end with a matching Adler-32, and the IEND chunk must be read. The pixels are thrown away.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvane::core::png {

// On failure, libpng's error text (or our own for input that ends early).
std::expected<void, std::string> decode(std::span<const std::uint8_t> data);

}  // namespace orvane::core::png
