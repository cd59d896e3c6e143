/*
 * Reads a command's arguments out of its JSON payload and turns paths between raw bytes and page
 * text. Every Arguments accessor goes through find, which rejects a bytes payload and, when asked,
 * a missing key. The accessor then checks the JSON type, and reject turns each failure into text.
 * The path accessors pass the text results through decode_path, undoing encode_path.
 */
#include "arguments.h"

#include <fmt/format.h>

#include "formats/utf.h"

namespace orvane::app {

namespace {

// A string as the bridge quotes it: in double quotes, with backslash escapes.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    return out + "\"";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    // For a number where text was wanted this gives "invalid type: integer `5`, expected a
    // string".
    return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence that starts at `i`, or 0.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return 1;
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence and give 0; the check on the
    // slice then catches bad continuation bytes.
    const std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    return core::utf::is_valid_utf8(s.substr(i, n)) ? n : 0;
}

}  // namespace

std::string encode_path(std::string_view raw) {
    if (core::utf::is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size() * 2);
    for (std::size_t i = 0; i < raw.size();) {
        if (const std::size_t n = valid_sequence(raw, i)) {
            out.append(raw.substr(i, n));
            i += n;
        } else {
            // Bad bytes are escaped one at a time: "a\xFFb" becomes 'a', U+0000, "ff", 'b', while
            // a valid multibyte sequence after a bad byte is kept whole.
            out.push_back('\0');
            out += fmt::format("{:02x}", static_cast<unsigned char>(raw[i]));
            ++i;
        }
    }
    return out;
}

std::string decode_path(std::string_view text) {
    // Text with no U+0000 holds no escape and is returned as it is.
    if (text.find('\0') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only U+0000 followed by two lowercase hex digits is an escape, matching what encode_path
        // writes; any other U+0000, including one too near the end, is copied through.
        if (text[i] == '\0' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Reached for the JSON library's binary and discarded kinds.
        default: return "bytes";
    }
}

std::string Arguments::reject(std::string_view key, std::string_view detail) const {
    // For key "path" of command "reveal" this gives "invalid args `path` for command `reveal`:
    // command reveal missing required key path".
    return fmt::format("invalid args `{}` for command `{}`: {}", key, message_.command, detail);
}

std::expected<const Json*, std::string> Arguments::find(std::string_view key, bool required) const {
    const Json* args = std::get_if<Json>(&message_.payload);
    // A bytes payload is rejected even for an optional key.
    if (!args)
        return std::unexpected(reject(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                             message_.command, key)));
    // A payload that is not an object is treated as lacking every key.
    if (args->is_object()) {
        const auto it = args->find(key);
        if (it != args->end()) return &*it;
    }
    if (required) return std::unexpected(reject(key, fmt::format("command {} missing required key {}", message_.command, key)));
    // A null pointer means an optional key that is absent; callers test for it before
    // dereferencing.
    return nullptr;
}

std::expected<std::string, std::string> Arguments::required_text(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(reject(key, invalid_type(**value, "a string")));
    return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Arguments::optional_text(std::string_view key) const {
    auto value = find(key, false);
    if (!value) return std::unexpected(value.error());
    // A null value counts as absent, the same as a missing key.
    if (!*value || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) return std::unexpected(reject(key, invalid_type(**value, "a string")));
    return (*value)->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> Arguments::text_list(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(reject(key, invalid_type(**value, "a sequence")));
    std::vector<std::string> out;
    // The first element that is not a string rejects the whole list; an empty array gives an empty
    // list.
    for (const auto& element : **value) {
        if (!element.is_string()) return std::unexpected(reject(key, invalid_type(element, "a string")));
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::expected<std::string, std::string> Arguments::required_path(std::string_view key) const {
    auto text = required_text(key);
    if (!text) return text;
    return decode_path(*text);
}

std::expected<std::optional<std::string>, std::string> Arguments::optional_path(std::string_view key) const {
    auto text = optional_text(key);
    if (!text || !*text) return text;
    return std::optional<std::string>(decode_path(**text));
}

std::expected<std::vector<std::string>, std::string> Arguments::path_list(std::string_view key) const {
    auto list = text_list(key);
    if (list) {
        // Decodes in place, so a rejection is returned just as text_list gave it.
        for (auto& t : *list) t = decode_path(t);
    }
    return list;
}

}  // namespace orvane::app
