#include "formats/crc32.h"

#include <libdeflate.h>

#include <algorithm>

namespace orvane::core {

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::uint64_t size) {
    // libdeflate takes a size_t; feeding it in bounded pieces keeps that safe wherever size_t is narrower.
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 30;
    while (size > 0) {
        const std::uint64_t n = std::min(size, kPiece);
        crc = libdeflate_crc32(crc, data, static_cast<std::size_t>(n));
        data += n;
        size -= n;
    }
    return crc;
}

}  // namespace orvane::core
