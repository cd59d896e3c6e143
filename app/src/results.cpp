/*
 * Turns core enum values into the words the page shows and builds the JSON answers for file and
 * folder repairs. The three word functions share one clamped table access. Each to_json method
 * copies every field under a fixed key: texts go through json_text, paths through encode_path, and
 * absent optionals become null.
 */
#include "results.h"

#include <array>

#include "arguments.h"
#include "command_set.h"

namespace orvane::app {

namespace {

// An absent text becomes JSON null rather than an empty string.
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(json_text(*s)) : Json(nullptr); }

template <std::size_t N>
std::string_view word(const std::array<std::string_view, N>& words, std::size_t index) {
    // Any index past the table yields the last word; for example, FormatKind value 9 gives
    // "sconosciuto".
    return words[index < N ? index : N - 1];
}

}  // namespace

std::string_view severity_word(core::Severity severity) {
    static constexpr std::array<std::string_view, 4> kWords = {"OK", "MINORE", "GRAVE", "CRITICO"};
    // Indexes by the enum's underlying value, so the words must stay in the enum's value order.
    return word(kWords, static_cast<std::size_t>(severity));
}

std::string_view format_word(core::FormatKind kind) {
    static constexpr std::array<std::string_view, 6> kWords = {"ZIP", "PNG", "JPEG", "PDF", "GZIP", "sconosciuto"};
    return word(kWords, static_cast<std::size_t>(kind));
}

std::string_view status_word(core::BatchStatus status) {
    static constexpr std::array<std::string_view, 5> kWords = {"RECUPERATO", "PARZIALE", "VUOTO", "NON SUPPORTATO",
                                                               "IRRECUPERABILE"};
    return word(kWords, static_cast<std::size_t>(status));
}

Json FileRepairResult::to_json() const {
    // Each issue becomes an object holding its three texts.
    Json issues_json = Json::array();
    for (const auto& i : issues)
        issues_json.push_back(
            Json{{"severity", json_text(i.severity)}, {"code", json_text(i.code)}, {"message", json_text(i.message)}});
    Json log_json = Json::array();
    for (const auto& line : log) log_json.push_back(json_text(line));
    Json out = Json::object();
    out["ok"] = ok;
    out["format"] = json_text(format);
    out["issues"] = std::move(issues_json);
    out["confidence"] = confidence;
    out["validated"] = validated;
    out["partial"] = text_or_null(partial);
    // Paths go in the wire form that keeps names that are not UTF-8 (the page shows U+FFFD).
    out["saved_to"] = saved_to ? Json(encode_path(*saved_to)) : Json(nullptr);
    out["log"] = std::move(log_json);
    out["error"] = text_or_null(error);
    out["healthy"] = healthy;
    return out;
}

Json FolderRepairResult::to_json() const {
    Json items_json = Json::array();
    for (const auto& i : items)
        items_json.push_back(
            Json{{"name", json_text(i.name)}, {"status", json_text(i.status)}, {"detail", json_text(i.detail)}});
    Json out = Json::object();
    // Always a string, unlike saved_to, which may be null.
    out["out_dir"] = encode_path(out_dir);
    out["total"] = total;
    out["recovered"] = recovered;
    out["partial"] = partial;
    out["empty"] = empty;
    out["unsupported"] = unsupported;
    out["failed"] = failed;
    out["items"] = std::move(items_json);
    return out;
}

}  // namespace orvane::app
