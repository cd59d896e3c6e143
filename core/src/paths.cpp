/*
 * Splits and rebuilds POSIX paths as raw bytes. last_piece finds the final normal component once,
 * and last_component, stem, extension and replace_last_component all read their answer from that
 * span, so they agree on what the last name is. join only adds a separator, and display turns the
 * bytes into text for messages.
 */
#include "paths.h"

#include "formats/utf.h"

namespace orvane::core::paths {

namespace {

// Where the last normal component starts and ends, with trailing separators and "." pieces
// skipped; start == end when there is none.
struct Span {
    std::size_t start = 0, end = 0;
};

// Walks back from the end, dropping separators and "." pieces, until it meets a real name. For
// "a/b/." it drops "." and then finds "b" at 2..3. A ".." or nothing left gives the empty span.
Span last_piece(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        while (end > 0 && s[end - 1] == '/') --end;
        std::size_t start = end;
        while (start > 0 && s[start - 1] != '/') --start;
        const std::string_view piece = s.substr(start, end - start);
        if (piece == ".") {
            end = start;
            continue;
        }
        if (piece.empty() || piece == "..") return {};
        return {start, end};
    }
    return {};
}

}  // namespace

std::optional<std::string> last_component(const Path& path) {
    const std::string_view s = path.native();
    const Span span = last_piece(s);
    if (span.start == span.end) return std::nullopt;
    return std::string(s.substr(span.start, span.end - span.start));
}

std::optional<std::string> stem(std::string_view name) {
    auto component = last_component(Path(name));
    if (!component) return std::nullopt;
    const std::size_t dot = component->rfind('.');
    // A dot at 0 is a leading one, as in ".profile", so the whole component is the stem.
    if (dot == std::string::npos || dot == 0) return component;
    component->resize(dot);
    return component;
}

std::optional<std::string> extension(std::string_view name) {
    const auto component = last_component(Path(name));
    if (!component) return std::nullopt;
    const std::size_t dot = component->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    // "name." has its dot at 4, so this yields the empty text after it, which is not the same as
    // having no extension.
    return component->substr(dot + 1);
}

Path join(const Path& dir, std::string_view name) {
    std::string s = dir.native();
    if (!s.empty() && s.back() != '/') s.push_back('/');
    s.append(name);
    return Path(std::move(s));
}

Path replace_last_component(const Path& path, std::string_view name) {
    const std::string_view s = path.native();
    const Span span = last_piece(s);
    if (span.start == span.end) return join(path, name);
    // The parent: what comes before the last component, less separators and "." pieces at its end;
    // a leading root or "." stays.
    std::string_view parent = s.substr(0, span.start);
    // For "a/b/./c" the parent "a/b/./" becomes "a/b/." and then "a/b". A parent of "/" keeps its
    // one character, since only a parent longer than one is trimmed.
    for (;;) {
        while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
        if (parent.size() >= 2 && parent.substr(parent.size() - 2) == "/.") {
            parent.remove_suffix(1);
            continue;
        }
        break;
    }
    return join(Path(std::string(parent)), name);
}

std::string display(const Path& path) { return utf::decode_utf8_lossy(std::string_view(path.native())); }

}  // namespace orvane::core::paths
