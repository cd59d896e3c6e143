/*
 * Recognises text files and normalises them to UTF-8. A byte-order mark chooses UTF-8, UTF-16 in
 * either byte order or UTF-32LE, and text without a mark must be valid UTF-8. measure_text
 * validates and sizes the decoded text in place without writing it, which is all diagnose needs.
 * decode_text then writes the text once into a buffer of exactly that size. When no encoding fits,
 * repair falls back to a lossy UTF-8 decode of the whole input.
 */
#include "engines/text.h"

#include <algorithm>

#include "formats/utf.h"

namespace orvane::core {

namespace {

bool has_prefix(ByteView d, std::initializer_list<std::uint8_t> p) {
    return d.size() >= p.size() && std::equal(p.begin(), p.end(), d.begin());
}

}  // namespace

bool TextEngine::can_handle(const RepairInput& input) const {
    const ByteView d = as_view(input.data);
    if (d.empty()) return false;
    if (has_prefix(d, {0xEF, 0xBB, 0xBF})) return true;
    // A UTF-16 mark alone is enough. The UTF-32LE mark also passes here, because it begins with
    // the UTF-16LE one.
    if (has_prefix(d, {0xFF, 0xFE}) || has_prefix(d, {0xFE, 0xFF})) return true;
    if (utf::is_valid_utf8(d)) return true;
    // Without a mark or valid UTF-8, the file is taken if at least 90% of its first 512 bytes are
    // tab, line feed, carriage return or printable ASCII; e.g. 461 such bytes out of 512 pass
    // (46100 ≥ 46080), and 460 do not.
    const std::size_t n = std::min<std::size_t>(d.size(), 512);
    const auto count = std::count_if(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t c) {
        return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E);
    });
    return static_cast<std::size_t>(count) * 100 >= 90 * n;
}

namespace {

enum class Encoding : std::uint8_t { Utf8, Utf16Le, Utf16Be, Utf32Le };

// The text that decode_text gives, measured in place over the input and not yet written.
struct Text {
    Encoding encoding;
    ByteView body;  // after the mark
    utf::Measure measure;
};

// U+FFFD in its UTF-8 form: valid UTF-8 that already holds replacement characters is still
// reported as partly unreadable.
bool holds_replacement(ByteView utf8) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    return std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()).find(kReplacement) !=
           std::string_view::npos;
}

std::optional<Text> utf8_text(ByteView body) {
    if (!utf::is_valid_utf8(body)) return std::nullopt;
    // UTF-8 is copied as it is, so the output size is the body size.
    return Text{Encoding::Utf8, body, {body.size(), holds_replacement(body)}};
}

std::optional<Text> measure_text(ByteView d) {
    if (has_prefix(d, {0xEF, 0xBB, 0xBF})) return utf8_text(d.subspan(3));
    // FF FE 00 00 is the UTF-32LE mark, unless the rest is not UTF-32LE: then it is UTF-16LE text
    // that starts with U+0000.
    if (has_prefix(d, {0xFF, 0xFE, 0x00, 0x00}))
        if (auto m = utf::measure_utf32le(d.subspan(4))) return Text{Encoding::Utf32Le, d.subspan(4), *m};
    // A UTF-16 mark commits to that decoding: if the body fails to measure, the whole text fails,
    // with no fallback to UTF-8.
    for (const bool big_endian : {false, true}) {
        if (!has_prefix(d, big_endian ? std::initializer_list<std::uint8_t>{0xFE, 0xFF}
                                      : std::initializer_list<std::uint8_t>{0xFF, 0xFE}))
            continue;
        const auto m = utf::measure_utf16(d.subspan(2), big_endian);
        if (!m) return std::nullopt;
        return Text{big_endian ? Encoding::Utf16Be : Encoding::Utf16Le, d.subspan(2), *m};
    }
    // No mark: only valid UTF-8 is accepted, so text in any other encoding fails here unless its
    // bytes happen to be valid UTF-8.
    return utf8_text(d);
}

// Into a buffer of exactly the text's size: a large text is never held twice.
Bytes write_text(const Text& t) {
    Bytes out;
    // The measured size is used as the exact output size, and the writers fill out.data() through
    // a pointer without growing it.
    out.resize(static_cast<std::size_t>(t.measure.size));
    switch (t.encoding) {
        case Encoding::Utf8: std::copy(t.body.begin(), t.body.end(), out.begin()); break;
        case Encoding::Utf16Le: utf::write_utf16(t.body, false, out.data()); break;
        case Encoding::Utf16Be: utf::write_utf16(t.body, true, out.data()); break;
        case Encoding::Utf32Le: utf::write_utf32le(t.body, out.data()); break;
    }
    return out;
}

}  // namespace

std::optional<Bytes> TextEngine::decode_text(ByteView d) {
    const auto text = measure_text(d);
    if (!text) return std::nullopt;
    return write_text(*text);
}

// Measured only: the diagnosis needs to know what the text holds, not to hold it.
Diagnosis TextEngine::diagnose(const RepairInput& input) const {
    Diagnosis diagnosis{"Testo", {}};
    const auto text = measure_text(as_view(input.data));
    if (!text) {
        diagnosis.issues.push_back({std::nullopt, "text.encoding_unknown",
                                    "Codifica del testo non riconosciuta: possibile corruzione.", Severity::Major});
    } else if (text->measure.has_replacement) {
        diagnosis.issues.push_back(
            {std::nullopt, "text.replacement_chars",
             "Il testo contiene caratteri non decodificabili: alcune parti potrebbero essere corrotte, ma il resto "
             "è leggibile.",
             Severity::Minor});
    }
    return diagnosis;
}

RepairResult TextEngine::repair(const RepairInput& input) const {
    RepairOutcome outcome;
    const ByteView d = as_view(input.data);
    if (auto text = decode_text(d)) {
        outcome.output = std::move(*text);
        outcome.log.emplace_back("File di testo integro; salvata una copia normalizzata in UTF-8.");
        outcome.confidence = 0.9f;
    } else {
        // The lossy decode runs on the whole input, any mark included.
        outcome.output = utf::decode_utf8_lossy_bytes(d);
        outcome.log.emplace_back(
            "Codifica non riconosciuta: testo estratto in UTF-8 (alcuni caratteri potrebbero essere stati "
            "sostituiti).");
        outcome.partial = "testo recuperato con possibili caratteri sostituiti";
        outcome.confidence = 0.5f;
    }
    // validated is only the UTF-8 check of the output, the same test is_intact applies.
    outcome.validated = utf::is_valid_utf8(as_view(outcome.output));
    return outcome;
}

// Any valid UTF-8 counts as intact, including text that holds replacement characters.
bool TextEngine::is_intact(ByteView data) const { return utf::is_valid_utf8(data); }

}  // namespace orvane::core
