#pragma once

#include <cstdint>
#include <span>

namespace orvane::core {

// CRC-32 of ISO 3309 / ITU-T V.42 (the one PNG and ZIP use). The length is 64-bit so a caller never
// narrows a size before checking it; `crc` continues an earlier value (0 for a fresh start).
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::uint64_t size);

inline std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
    return crc32_update(0, data.data(), data.size());
}

}  // namespace orvane::core
