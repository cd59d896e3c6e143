#pragma once

// Hands a downloaded installer to the system and lets it run on its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace orvane::app::platform {

// Writes the bytes into a new file in a folder of its own under the temporary folder, readable
// and executable by this user only, and gives the file's path.
std::expected<std::filesystem::path, std::string> write_private_executable(std::span<const std::uint8_t> data,
                                                                         const std::string& name);

// Starts the program with these arguments in a session of its own, without a shell, and does
// not wait for it; standard input is the null device. Fails with the system's text ("{} (os
// error {})") when the program could not be started.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// This process's own arguments, without the program's name.
std::vector<std::string> own_arguments();

}  // namespace orvane::app::platform
