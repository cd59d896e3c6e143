#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::core::utf {

using ByteView = std::span<const std::uint8_t>;

bool is_valid_utf8(ByteView bytes);
inline bool is_valid_utf8(std::string_view s) {
    return is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Ill-formed input gives nothing.
std::optional<std::string> decode_utf8_strict(ByteView bytes);

// One U+FFFD for each maximal ill-formed subpart, as the Unicode Standard recommends.
std::string decode_utf8_lossy(ByteView bytes);
inline std::string decode_utf8_lossy(std::string_view s) {
    return decode_utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Code units taken in pairs; a last odd byte is ignored. An unpaired surrogate gives nothing.
std::optional<std::string> decode_utf16_strict(ByteView bytes, bool big_endian);

// A length that is not a multiple of four, a surrogate or a value above U+10FFFF gives nothing.
std::optional<std::string> decode_utf32le_strict(ByteView bytes);

void append_utf8(std::string& out, char32_t cp);

}  // namespace orvane::core::utf
