/*
 * Answers the web view's requests from the compiled asset table. serve_request normalises the path
 * and tries a few keys in order through lookup. lookup binary-searches the sorted entries and
 * brotli-decodes a hit. content_type then labels the bytes, trusting signatures before the
 * extension.
 */
#include "shell/asset_table.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <brotli/decode.h>

#include "formats/utf.h"

namespace orvane::app::shell {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    // The compressed size is only a first guess at the output size; the vector still grows as
    // needed.
    out.reserve(stream.size());
    std::array<std::uint8_t, 4096> chunk{};
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = stream.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // A truncated stream ends with NEEDS_MORE_INPUT and a corrupt one with ERROR; both are
    // rejected below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Keeps the bytes written into this chunk, up to where next_out stopped.
        out.insert(out.end(), chunk.data(), next_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the stream's end mean the entry is not one complete stream.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> lookup(const AssetTable& table, std::string_view key) {
    // Finds the first entry whose key is not less than the requested one; only an exact match
    // counts.
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == table.entries.end() || it->key != key) return std::nullopt;
    return brotli_decode(it->brotli);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ci(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view word) {
    // Written so that at plus the word's size cannot overflow; an offset past the end never
    // matches.
    if (at > bytes.size() || bytes.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Both sides go through tolower as unsigned values, which lets "<!DOCTYPE HTML" match.
        if (std::tolower(bytes[at + i]) != std::tolower(static_cast<unsigned char>(word[i]))) return false;
    }
    return true;
}

bool looks_like_html(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    // A UTF-8 byte order mark is skipped before the leading white space.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r' ||
                                bytes[i] == '\f'))
        ++i;
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<!--"}) {
        if (starts_with_ci(bytes, i, tag)) return true;
    }
    return false;
}

bool looks_binary(std::span<const std::uint8_t> bytes) {
    // The usual sniffing window: a control byte other than white space or escape means binary.
    std::size_t n = std::min<std::size_t>(bytes.size(), 1445);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = bytes[i];
        // The allowed control bytes are 0x09, 0x0A, 0x0C, 0x0D and 0x1B.
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
    }
    return false;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the percent sign: "%2F" becomes "/", while "%zz" or a "%4" at
        // the end is kept as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    // Decoded escapes may form invalid UTF-8, which the lossy decoding replaces.
    return core::utf::decode_utf8_lossy(raw);
}

std::string content_type(std::span<const std::uint8_t> bytes, std::string_view path) {
    static constexpr std::uint8_t png_magic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() >= 8 && std::equal(std::begin(png_magic), std::end(png_magic), bytes.begin()))
        return "image/png";
    if (bytes.size() >= 4 && bytes[0] == 'w' && bytes[1] == 'O' && bytes[2] == 'F' && bytes[3] == '2')
        return "application/font-woff";
    if (looks_like_html(bytes)) return "text/html";
    std::size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.find_last_of('.');
    // Only the last dot counts: "app.min.js" gives "js", and a name without a dot has no
    // extension.
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "html") return "text/html";
    return looks_binary(bytes) ? "application/octet-stream" : "text/plain";
}

std::optional<ServedAsset> serve_request(const AssetTable& table, std::string_view request_path) {
    std::string_view p = request_path;
    // Only one trailing slash is removed, and before decoding, so an encoded "%2F" at the end
    // stays.
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode(p);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    std::string key = "/";
    // Backslashes become slashes and one "/" is prefixed, matching the table's key form. "/docs/"
    // becomes the key "/docs" and is tried as "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html".
    for (char c : path) key.push_back(c == '\\' ? '/' : c);

    for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto bytes = lookup(table, candidate)) {
            // The type is judged from the key that matched, so a fallback to "/index.html" is
            // labelled by its own bytes and name.
            std::string type = content_type(*bytes, candidate);
            return ServedAsset{std::move(candidate), std::move(*bytes), std::move(type)};
        }
    }
    return std::nullopt;
}

}  // namespace orvane::app::shell
