#include "engines/text.h"

#include <algorithm>

#include "formats/utf.h"

namespace orvane::core {

namespace {

bool has_prefix(ByteView d, std::initializer_list<std::uint8_t> p) {
    return d.size() >= p.size() && std::equal(p.begin(), p.end(), d.begin());
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

bool TextEngine::can_handle(const RepairInput& input) const {
    const ByteView d = as_view(input.data);
    if (d.empty()) return false;
    if (has_prefix(d, {0xEF, 0xBB, 0xBF})) return true;
    if (has_prefix(d, {0xFF, 0xFE}) || has_prefix(d, {0xFE, 0xFF})) return true;
    if (utf::is_valid_utf8(d)) return true;
    const std::size_t n = std::min<std::size_t>(d.size(), 512);
    const auto count = std::count_if(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t c) {
        return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E);
    });
    return static_cast<std::size_t>(count) * 100 >= 90 * n;
}

std::optional<std::string> TextEngine::decode_text(ByteView d) {
    if (has_prefix(d, {0xEF, 0xBB, 0xBF})) return utf::decode_utf8_strict(d.subspan(3));
    // FF FE 00 00 is the UTF-32LE mark, unless the rest is not UTF-32LE: then it is UTF-16LE text
    // that starts with U+0000.
    if (has_prefix(d, {0xFF, 0xFE, 0x00, 0x00}))
        if (auto text = utf::decode_utf32le_strict(d.subspan(4))) return text;
    if (has_prefix(d, {0xFF, 0xFE})) return utf::decode_utf16_strict(d.subspan(2), false);
    if (has_prefix(d, {0xFE, 0xFF})) return utf::decode_utf16_strict(d.subspan(2), true);
    return utf::decode_utf8_strict(d);
}

Diagnosis TextEngine::diagnose(const RepairInput& input) const {
    Diagnosis diagnosis{"Testo", {}};
    const auto text = decode_text(as_view(input.data));
    if (!text) {
        diagnosis.issues.push_back({std::nullopt, "text.encoding_unknown",
                                    "Codifica del testo non riconosciuta: possibile corruzione.", Severity::Major});
    } else if (text->find("\xEF\xBF\xBD") != std::string::npos) {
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
        outcome.output.assign(text->begin(), text->end());
        outcome.log.emplace_back("File di testo integro; salvata una copia normalizzata in UTF-8.");
        outcome.confidence = 0.9f;
    } else {
        const std::string lossy = utf::decode_utf8_lossy(d);
        outcome.output.assign(lossy.begin(), lossy.end());
        outcome.log.emplace_back(
            "Codifica non riconosciuta: testo estratto in UTF-8 (alcuni caratteri potrebbero essere stati "
            "sostituiti).");
        outcome.partial = "testo recuperato con possibili caratteri sostituiti";
        outcome.confidence = 0.5f;
    }
    outcome.validated = utf::is_valid_utf8(as_text(outcome.output));
    return outcome;
}

bool TextEngine::is_intact(ByteView data) const { return utf::is_valid_utf8(data); }

}  // namespace orvane::core
