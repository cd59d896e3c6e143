#pragma once

// Takes a command's arguments out of its message by the bridge's rules; a failure is the
// rejection text "invalid args `{}` for command `{}`: {}".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace orvane::app {

class Arguments {
public:
    explicit Arguments(const CommandMessage& message) : message_(message) {}

    // Present and a JSON string.
    std::expected<std::string, std::string> required_text(std::string_view key) const;
    // Absent or null give none; otherwise a JSON string.
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    // Present and a JSON array of strings.
    std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;

    // The same, for paths as the page holds them (`encode_path`): the raw bytes come back.
    std::expected<std::string, std::string> required_path(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_path(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> path_list(std::string_view key) const;

private:
    // The value under `key`, or the rejection for a missing key or a bytes payload.
    std::expected<const Json*, std::string> find(std::string_view key, bool required) const;
    std::string reject(std::string_view key, std::string_view detail) const;

    const CommandMessage& message_;
};

// A path's bytes as text for the page. A path that is valid UTF-8 is its own text; in any other,
// each byte outside a valid UTF-8 sequence becomes U+0000 and two lowercase hex digits, which no
// real path can hold, so every path comes back unchanged through `decode_path`.
std::string encode_path(std::string_view raw);
std::string decode_path(std::string_view text);

// How the bridge describes a JSON value it did not expect: "null", "integer `5`", "sequence"...
std::string describe_json(const Json& value);

}  // namespace orvane::app
