#pragma once

// What the desktop gives the commands: the file manager, default handlers for links, the user's
// folders. Failures to start anything are not reported; the commands answer all the same.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::app::platform {

// The operating system's word in the problem report.
inline constexpr std::string_view kOsName = "linux";

// Shows a folder in the file manager, or anything else selected in its folder (a path that does
// not exist included). Without a file manager service, the folder opens with its default handler.
void reveal(const std::filesystem::path& path);

// Hands a URI to the desktop's default handler for it, whole, with no shell in between.
void open_with_default_handler(const std::string& uri);

// The user's Desktop folder when one exists (the XDG one, else $HOME/Desktop), else the
// temporary folder.
std::filesystem::path desktop_or_temp_folder();

std::filesystem::path temp_folder();

}  // namespace orvane::app::platform
