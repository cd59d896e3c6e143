/*
 * Checks UTF-8 and decodes UTF-8, UTF-16 and UTF-32LE into UTF-8. Lossy UTF-8 decoding passes each
 * run of ASCII whole and classifies every other lead byte with sequence_at, putting one U+FFFD in
 * place of each ill-formed subpart. The UTF-16 and UTF-32LE walkers are templates that hand each
 * code point to a callback and report failure at the first bad unit. Strict decoding runs a walker
 * twice over the same bytes: first to measure the UTF-8 size, then to write into a string of
 * exactly that size.
 */
#include "formats/utf.h"

#include <cstring>

namespace orvane::core::utf {

namespace {

// U+FFFD in UTF-8, three bytes long.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at i, or 0 with `consumed` set to the length of the
// maximal ill-formed subpart (at least 1).
std::size_t sequence_at(ByteView b, std::size_t i, std::size_t& consumed) {
    const std::uint8_t c = b[i];
    // Callers only pass i < b.size(); the ASCII path leaves `consumed` untouched.
    if (c < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0, C1 and F5..FF never start a sequence, so they fall to the last branch and use up exactly
    // one byte.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // Only the second byte has narrowed bounds: E0 needs A0..BF (no overlong forms) and ED
        // needs 80..9F (no surrogates).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        // F0 needs 90..BF (no overlong forms) and F4 needs 80..8F, which keeps code points at or
        // below U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // Running out of input counts as ill-formed with k bytes used, so a trailing E2 82 gives a
        // single replacement.
        if (i + k >= b.size()) break;
        const std::uint8_t cc = b[i + k];
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) break;
    }
    // E2 82 AC runs k up to 3 and returns 3. E2 82 41 stops at k = 2, so consumed = 2, and the 41
    // is read again as ASCII.
    if (k == need + 1) return need + 1;
    consumed = k;
    return 0;
}

// Hands `emit` each well-formed sequence (its bytes) or the replacement for each ill-formed subpart.
template <class Emit>
void each_lossy(ByteView b, Emit emit) {
    std::size_t i = 0, consumed = 0;
    while (i < b.size()) {
        // A run of ASCII goes in one piece.
        std::size_t ascii = i;
        while (ascii < b.size() && b[ascii] < 0x80) ++ascii;
        if (ascii > i) {
            emit(b.data() + i, ascii - i);
            i = ascii;
            continue;
        }
        // `consumed` is only meaningful when n is 0.
        const std::size_t n = sequence_at(b, i, consumed);
        if (n == 0) {
            emit(reinterpret_cast<const std::uint8_t*>(kReplacement.data()), kReplacement.size());
            i += consumed;
        } else {
            emit(b.data() + i, n);
            i += n;
        }
    }
}

// Hands `emit` each code point of UTF-16 text; false at an unpaired surrogate.
template <class Emit>
bool each_utf16(ByteView b, bool big_endian, Emit emit) {
    // Integer division drops a final odd byte.
    const std::size_t units = b.size() / 2;
    auto unit = [&](std::size_t k) -> char16_t {
        const std::uint8_t x = b[2 * k], y = b[2 * k + 1];
        return big_endian ? static_cast<char16_t>((x << 8) | y) : static_cast<char16_t>((y << 8) | x);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 >= units) return false;
            const char16_t v = unit(k + 1);
            if (v < 0xDC00 || v > 0xDFFF) return false;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            emit(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
            ++k;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            emit(u);
        }
    }
    return true;
}

template <class Emit>
bool each_utf32le(ByteView b, Emit emit) {
    if (b.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const char32_t cp = static_cast<char32_t>(b[i]) | (static_cast<char32_t>(b[i + 1]) << 8) |
                            (static_cast<char32_t>(b[i + 2]) << 16) | (static_cast<char32_t>(b[i + 3]) << 24);
        // Values above U+10FFFF and surrogate values fail the whole decoding.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        emit(cp);
    }
    return true;
}

// Must agree with put_utf8's byte counts; otherwise the size from measure would not match what
// decode_measured writes.
std::size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes one to four bytes and returns the position just past them.
std::uint8_t* put_utf8(std::uint8_t* out, char32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<std::uint8_t>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
        *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
    return out;
}

template <class Each>
std::optional<Measure> measure(Each each) {
    Measure m;
    if (!each([&](char32_t cp) {
            m.size += utf8_length(cp);
            // Set by a U+FFFD that stands in the source text itself, because these walkers never
            // substitute.
            m.has_replacement = m.has_replacement || cp == 0xFFFD;
        }))
        return std::nullopt;
    return m;
}

// Measured, then written into a string of exactly that size.
template <class Each>
std::optional<std::string> decode_measured(const std::optional<Measure>& m, Each each) {
    // The second pass's result is ignored because measuring already succeeded on the same bytes.
    if (!m) return std::nullopt;
    std::string out(static_cast<std::size_t>(m->size), '\0');
    auto* at = reinterpret_cast<std::uint8_t*>(out.data());
    each([&](char32_t cp) { at = put_utf8(at, cp); });
    return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    std::uint8_t buffer[4];
    // Four bytes is enough, since put_utf8 writes at most four.
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(put_utf8(buffer, cp) - buffer));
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
    // Valid input is already UTF-8, so it is copied unchanged.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string decode_utf8_lossy(ByteView b) {
    std::string out;
    // Only a first guess: each bad byte becomes three, so the string may still grow.
    out.reserve(b.size());
    each_lossy(b, [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
    return out;
}

Bytes decode_utf8_lossy_bytes(ByteView b) {
    std::uint64_t size = 0;
    // The first pass only adds up sizes; the second copies into a buffer of exactly that length.
    each_lossy(b, [&](const std::uint8_t*, std::size_t n) { size += n; });
    Bytes out;
    out.resize(static_cast<std::size_t>(size));
    std::uint8_t* at = out.data();
    each_lossy(b, [&](const std::uint8_t* p, std::size_t n) {
        std::memcpy(at, p, n);
        at += n;
    });
    return out;
}

std::optional<Measure> measure_utf16(ByteView b, bool big_endian) {
    return measure([&](auto emit) { return each_utf16(b, big_endian, emit); });
}

std::optional<Measure> measure_utf32le(ByteView b) {
    return measure([&](auto emit) { return each_utf32le(b, emit); });
}

void write_utf16(ByteView b, bool big_endian, std::uint8_t* out) {
    // Assumes measure_utf16 accepted these bytes and that `out` holds the measured size.
    each_utf16(b, big_endian, [&](char32_t cp) { out = put_utf8(out, cp); });
}

void write_utf32le(ByteView b, std::uint8_t* out) {
    each_utf32le(b, [&](char32_t cp) { out = put_utf8(out, cp); });
}

std::optional<std::string> decode_utf16_strict(ByteView b, bool big_endian) {
    return decode_measured(measure_utf16(b, big_endian), [&](auto emit) { return each_utf16(b, big_endian, emit); });
}

std::optional<std::string> decode_utf32le_strict(ByteView b) {
    return decode_measured(measure_utf32le(b), [&](auto emit) { return each_utf32le(b, emit); });
}

}  // namespace orvane::core::utf
