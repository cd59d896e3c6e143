#pragma once

// The page's files, compiled into the executable as brotli streams, and how the web view's
// requests are answered from them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::app::shell {

struct AssetEntry {
    std::string_view key;  // "/fonts/inter-400.woff2": relative to ui/page/, one leading "/"
    std::span<const std::uint8_t> brotli;
};

struct AssetTable {
    // Sorted by key at build time, so lookup is a binary search with exact comparison.
    std::span<const AssetEntry> entries;
    // "'sha256-...'" of the page script; empty when the folder has no app.js.
    std::span<const std::string_view> script_digests;
};

// The table the packer generated from ui/page/.
const AssetTable& compiled_assets();

// The window icon as a PNG picture at the size the window uses; empty when the build made none.
std::span<const std::uint8_t> compiled_window_icon();

// Decodes one whole brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// The decoded bytes of the entry with exactly this key.
std::optional<std::vector<std::uint8_t>> lookup(const AssetTable& table, std::string_view key);

struct ServedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};

// Answers a request path of the custom scheme: the fallbacks to ".html", "/index.html" and the
// page document; nothing only when even "/index.html" is missing.
std::optional<ServedAsset> serve_request(const AssetTable& table, std::string_view request_path);

// From the bytes' signature first, then from the path's extension.
std::string content_type(std::span<const std::uint8_t> bytes, std::string_view path);

// Percent escapes decoded; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace orvane::app::shell
