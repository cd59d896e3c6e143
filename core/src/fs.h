#pragma once

// The few file operations the program needs, over POSIX. Every failure is a value that prints as
// the system's description followed by the error number: "{} (os error {})".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"

namespace orvane::core::fs {

using Path = std::filesystem::path;

struct OsError {
    OsError(int code_ = 0, std::string detail_ = {}) : code(code_), detail(std::move(detail_)) {}
    int code;
    std::string detail;  // an Italian text that replaces the system's, when set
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
    std::uint32_t permissions = 0;  // the mode's permission bits (0777)
};

// Follows links.
Result<Metadata> metadata(const Path& path);
// Describes a link itself.
Result<Metadata> symlink_metadata(const Path& path);
bool is_dir(const Path& path);

// Regular files only (after following links): a folder gives EISDIR, anything else EINVAL, and
// a FIFO or device is never opened for blocking reads. Reads the size that the file has when it is
// opened, no more: one that grows meanwhile is not followed. A file that states no size at all (as
// those of /proc do) is read up to kUnsizedReadLimit. A file that the memory left to the process
// could not hold beside its repaired copy is refused (ENOMEM, with an Italian text) before any of
// it is read.
Result<Bytes> read_file(const Path& path);
inline constexpr std::uint64_t kUnsizedReadLimit = std::uint64_t{16} << 20;

// Creates the file or truncates an existing regular file.
Result<void> write_file(const Path& path, std::span<const std::uint8_t> data);

// What a new file asks for unless told otherwise; the umask takes its part as always.
inline constexpr std::uint32_t kNewFileMode = 0666;

// Creates a new file; fails with EEXIST when anything, a dangling link included, has the name.
// Written as Dir::write_new_file writes.
Result<void> write_new_file(const Path& path, std::span<const std::uint8_t> data);

// Every copy is written under a hidden temporary name of this shape (".orvane-", 16 hex digits,
// ".tmp") in the folder it is meant for, flushed, and only then given its name: a finished name
// always means a finished copy. Its writer holds an exclusive lock on it as long as it writes, so
// a temporary that nobody holds locked was left by a writer that is gone.
bool is_temporary_name(std::string_view name);

// A folder held open. Its files are made relative to it: the path is resolved once, so a link put
// at that path afterwards changes nothing. `name` arguments are single components (EINVAL else).
class Dir {
public:
    // Follows links all along the path, the last component included.
    static Result<Dir> open(const Path& path);
    // Makes the missing parents (following links: the path is the person's choice), then the
    // folder itself. An existing folder is taken only when it is a real one: a link there gives
    // ENOTDIR, whatever it leads to, and any other file EEXIST.
    static Result<Dir> create(const Path& path);

    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir();

    // The path it was opened by.
    const Path& path() const { return path_; }

    // What the name leads to, following links.
    Result<Metadata> metadata(std::string_view name) const;
    // Describes what has the name, not following a link there.
    Result<Metadata> symlink_metadata(std::string_view name) const;

    // Writes a new file under the first name of `name_for(0)`, `name_for(1)`, ... that nothing has
    // (a dangling link included), until it gives none. The data goes into a locked temporary first
    // (is_temporary_name), is flushed, and is then renamed without ever replacing anything, so the
    // free name is decided at the rename. Never writes through a link; `mode` is 0777 bits, less
    // the umask. Gives the name taken, EEXIST when every name was taken. When anything fails no
    // temporary is left, also when a termination signal ends the process meanwhile.
    Result<std::string> write_first_free(const std::function<std::optional<std::string>(std::uint32_t)>& name_for,
                                         std::span<const std::uint8_t> data, std::uint32_t mode = kNewFileMode) const;

    // write_first_free with the one name.
    Result<void> write_new_file(std::string_view name, std::span<const std::uint8_t> data,
                                std::uint32_t mode = kNewFileMode) const;

    // Written as above, then renamed over `name`: whatever had the name, a link included, is
    // replaced and never written through. When anything fails the old entry stays.
    Result<void> replace_file(std::string_view name, std::span<const std::uint8_t> data,
                              std::uint32_t mode = kNewFileMode) const;

    // Removes the temporaries that earlier writers left here (killed, or the machine stopped):
    // those of this program's own name shape and owner that nobody holds locked. Anything else,
    // a temporary being written included, stays. Gives how many went.
    std::size_t remove_stale_temporaries() const;

private:
    Dir(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    Path path_;
};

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
