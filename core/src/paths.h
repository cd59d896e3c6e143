#pragma once

// Path pieces by the program's own naming rules, on the raw bytes of POSIX paths. They differ
// from std::filesystem's where it matters for output names: "a/b/" and "a/b/." end in "b", ".."
// has no last component, "name." has an empty extension, ".profile" has none.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core::paths {

using Path = std::filesystem::path;

// The last normal component; none for "", "/", ".", ".." or a path ending in "..".
std::optional<std::string> last_component(const Path& path);

// The last component of `name` without the part from its last dot on; the whole component when
// it has no dot or only a leading one. None when `name` has no last component.
std::optional<std::string> stem(std::string_view name);

// The part of the last component after its last dot, possibly empty ("name."); none without a
// dot, with only a leading dot, or without a last component ("..").
std::optional<std::string> extension(std::string_view name);

// `name` appended with one separator between, none when `dir` is empty or ends in one.
Path join(const Path& dir, std::string_view name);

// The path with its last component replaced by `name`; `name` is appended when there is none.
Path replace_last_component(const Path& path, std::string_view name);

// The path as UTF-8 text, ill-formed bytes replaced by U+FFFD.
std::string display(const Path& path);

}  // namespace orvane::core::paths
