#pragma once

// The few file operations the program needs, over POSIX. Every failure is a value that prints as
// the system's description followed by the error number: "{} (os error {})".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bytes.h"

namespace orvane::core::fs {

using Path = std::filesystem::path;

struct OsError {
    int code = 0;
    std::string text() const;
};

template <class T>
using Result = std::expected<T, OsError>;

// The error that errno holds now.
OsError last_error();

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

struct Metadata {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Follows links.
Result<Metadata> metadata(const Path& path);
// Describes a link itself.
Result<Metadata> symlink_metadata(const Path& path);
bool is_dir(const Path& path);

// Regular files only (after following links): a folder gives EISDIR, anything else EINVAL, and
// a FIFO or device is never opened for blocking reads.
Result<Bytes> read_file(const Path& path);

// Creates the file or truncates an existing regular file.
Result<void> write_file(const Path& path, std::span<const std::uint8_t> data);

// Creates a new file; fails with EEXIST when anything, a dangling link included, has the name.
// A file left half written is removed again.
Result<void> write_new_file(const Path& path, std::span<const std::uint8_t> data);

// Creates the folder and its missing parents; an existing folder is fine.
Result<void> create_dir_all(const Path& path);

// Creates exactly this folder; EEXIST when the name is taken.
Result<void> create_dir(const Path& path);

// The entries of a folder (without "." and ".."), each joined to the folder's path, unsorted.
Result<std::vector<Path>> list_dir(const Path& path);

// Copies a regular file, replacing the target's content. Copying a file onto itself (the same
// file through any name) leaves it as it is.
Result<void> copy_file(const Path& from, const Path& to);

}  // namespace orvane::core::fs
