#include "formats/utf.h"

namespace orvane::core::utf {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at i, or 0 with `consumed` set to the length of the
// maximal ill-formed subpart (at least 1).
std::size_t sequence_at(ByteView b, std::size_t i, std::size_t& consumed) {
    const std::uint8_t c = b[i];
    if (c < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= b.size()) break;
        const std::uint8_t cc = b[i + k];
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) break;
    }
    if (k == need + 1) return need + 1;
    consumed = k;
    return 0;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(ByteView b) {
    std::size_t i = 0, consumed = 0;
    while (i < b.size()) {
        if (b[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_at(b, i, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> decode_utf8_strict(ByteView b) {
    if (!is_valid_utf8(b)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string decode_utf8_lossy(ByteView b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0, consumed = 0;
    while (i < b.size()) {
        const std::size_t n = sequence_at(b, i, consumed);
        if (n == 0) {
            out.append(kReplacement);
            i += consumed;
        } else {
            out.append(reinterpret_cast<const char*>(b.data() + i), n);
            i += n;
        }
    }
    return out;
}

std::optional<std::string> decode_utf16_strict(ByteView b, bool big_endian) {
    std::string out;
    out.reserve(b.size() + b.size() / 2);
    const std::size_t units = b.size() / 2;
    auto unit = [&](std::size_t k) -> char16_t {
        const std::uint8_t x = b[2 * k], y = b[2 * k + 1];
        return big_endian ? static_cast<char16_t>((x << 8) | y) : static_cast<char16_t>((y << 8) | x);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 >= units) return std::nullopt;
            const char16_t v = unit(k + 1);
            if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
            ++k;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::optional<std::string> decode_utf32le_strict(ByteView b) {
    if (b.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const char32_t cp = static_cast<char32_t>(b[i]) | (static_cast<char32_t>(b[i + 1]) << 8) |
                            (static_cast<char32_t>(b[i + 2]) << 16) | (static_cast<char32_t>(b[i + 3]) << 24);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace orvane::core::utf
