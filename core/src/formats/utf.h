#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bytes.h"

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
// The same into a buffer of exactly the text's size, measured first: a large text is never held
// twice, nor in a buffer grown past it.
Bytes decode_utf8_lossy_bytes(ByteView bytes);

// Code units taken in pairs; a last odd byte is ignored. An unpaired surrogate gives nothing.
std::optional<std::string> decode_utf16_strict(ByteView bytes, bool big_endian);

// A length that is not a multiple of four, a surrogate or a value above U+10FFFF gives nothing.
std::optional<std::string> decode_utf32le_strict(ByteView bytes);

// What a strict decoding gives, found without keeping the text: the size of its UTF-8 form and
// whether it holds U+FFFD; nothing where the decoding gives nothing.
struct Measure {
    std::uint64_t size = 0;
    bool has_replacement = false;
};
std::optional<Measure> measure_utf16(ByteView bytes, bool big_endian);
std::optional<Measure> measure_utf32le(ByteView bytes);

// The UTF-8 form of text that measured well, into `out`, which holds exactly the measured size.
void write_utf16(ByteView bytes, bool big_endian, std::uint8_t* out);
void write_utf32le(ByteView bytes, std::uint8_t* out);

void append_utf8(std::string& out, char32_t cp);

}  // namespace orvane::core::utf
