#pragma once

// Whole-image JPEG decode check through libjpeg-turbo, strict: a warning that means damage (data
// that ends early, a missing end marker, stray bytes before a marker, corrupt entropy data, a lost
// restart marker) fails the decode. The pixels are thrown away.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvane::core::jpeg {

// On failure, libjpeg's message text.
std::expected<void, std::string> decode(std::span<const std::uint8_t> data);

}  // namespace orvane::core::jpeg
