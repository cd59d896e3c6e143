#pragma once

// Whole-image JPEG decode check through libjpeg-turbo, strict: a warning that means damage (data
// that ends early, a missing end marker, stray bytes before a marker, corrupt entropy data, a lost
// restart marker) fails the decode. The pixels are thrown away.
//
// The work counts against the current budget (budget.h): the bytes read or skipped, the blocks that
// each scan of a multi-scan image passes over, the rows put out. A decode that would go past it, or
// past a few hundred scans, fails.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "budget.h"

namespace orvane::core::jpeg {

// On failure, libjpeg's message text. `reads`, when given, is also charged with the bytes read or
// skipped, and `read` receives how far into `data` the decoder got before it ended or stopped.
std::expected<void, std::string> decode(std::span<const std::uint8_t> data, Budget* reads = nullptr,
                                        std::size_t* read = nullptr);

}  // namespace orvane::core::jpeg
