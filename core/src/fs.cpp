#include "fs.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <pthread.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "memory.h"

namespace orvane::core::fs {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a late write error (NFS, full disk) is seen.
    Result<void> close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
        return {};
    }

private:
    int fd_;
};

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

Metadata from_stat(const struct stat& st) {
    return {type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint32_t>(st.st_mode & 0777)};
}

OsError error(int code) { return OsError{code}; }

// Only regular files are read or written through: a folder is EISDIR, anything else EINVAL.
Result<void> require_regular(mode_t mode) {
    if (S_ISREG(mode)) return {};
    return std::unexpected(error(S_ISDIR(mode) ? EISDIR : EINVAL));
}

// Opens without ever blocking on a FIFO or device, then makes sure it is a regular file.
Result<int> open_regular(const Path& path, int flags, struct stat& st) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    if (::fstat(fd, &st) != 0) {
        const OsError e = last_error();
        ::close(fd);
        return std::unexpected(e);
    }
    if (auto ok = require_regular(st.st_mode); !ok) {
        ::close(fd);
        return std::unexpected(ok.error());
    }
    return fd;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
    // In pieces of a megabyte, as a copying tool streams: one write of a few hundred megabytes into
    // the page cache took measurably longer (some 7 % of a large GZIP repair, paired runs).
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, std::min(kPiece, data.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string OsError::text() const {
    return detail.empty() ? fmt::format("{} (os error {})", std::strerror(code), code) : detail;
}

OsError last_error() { return error(errno); }

Result<Metadata> metadata(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return from_stat(st);
}

Result<Metadata> symlink_metadata(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return from_stat(st);
}

bool is_dir(const Path& path) {
    const auto m = metadata(path);
    return m && m->type == FileType::Directory;
}

Result<Bytes> read_file(const Path& path) {
    // Look before opening: opening some devices has effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (auto ok = require_regular(st.st_mode); !ok) return std::unexpected(ok.error());
    auto fd_or = open_regular(path, O_RDONLY, st);
    if (!fd_or) return std::unexpected(fd_or.error());
    Fd fd(*fd_or);

    const auto stated = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t limit = stated == 0 ? kUnsizedReadLimit : stated;
    // The file, then a copy of about its size and some room to work: asked of the system before
    // reading, since a buffer the system only pretends to give ends the process when it is filled.
    constexpr std::uint64_t kWorkRoom = std::uint64_t{64} << 20;
    const std::uint64_t need = stated > (UINT64_MAX - kWorkRoom) / 2 ? UINT64_MAX : 2 * stated + kWorkRoom;
    if (const std::uint64_t available = memory_available(); need > available) {
        return std::unexpected(OsError{
            ENOMEM, fmt::format("file troppo grande per la memoria disponibile: servono circa {} byte per leggerlo e "
                                "ripararlo, ne restano {} liberi",
                                need, available)});
    }

    // The bytes are read straight into memory that nobody filled before: with a large file, a
    // zero-fill first would be a whole extra pass.
    Bytes data;
    try {
        data.resize(static_cast<std::size_t>(stated == 0 ? std::uint64_t{1} << 16 : stated));
    } catch (const std::exception&) {
        return std::unexpected(error(ENOMEM));
    }
    std::size_t used = 0;
    while (used < limit) {
        if (used == data.size())
            data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t{2} * data.size())));
        const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    // Only a file that shrank, or one without a size, leaves room worth giving back.
    if (data.capacity() - used > used / 8 + 1) data.shrink_to_fit();
    return data;
}

Result<void> write_file(const Path& path, std::span<const std::uint8_t> data) {
    struct stat st {};
    auto fd_or = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, st);
    if (!fd_or) return std::unexpected(fd_or.error());
    Fd fd(*fd_or);
    if (auto ok = write_all(fd.get(), data); !ok) return ok;
    return fd.close();
}

Result<void> write_new_file(const Path& path, std::span<const std::uint8_t> data) {
    const Path parent = path.parent_path();
    auto dir = Dir::open(parent.empty() ? Path(".") : parent);
    if (!dir) return std::unexpected(dir.error());
    return dir->write_new_file(path.filename().native(), data);
}

Result<void> create_dir(const Path& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(last_error());
    return {};
}

Result<void> create_dir_all(const Path& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int first = errno;
    if (first == ENOENT) {
        const Path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            if (auto ok = create_dir_all(parent); !ok) return ok;
            if (::mkdir(path.c_str(), 0777) == 0) return {};
        }
    }
    const OsError e = first == ENOENT ? last_error() : error(first);
    if (is_dir(path)) return {};
    return std::unexpected(e);
}

namespace {

// One component, so that openat stays inside the folder.
Result<void> require_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected(error(EINVAL));
    return {};
}

// Files being written, so that a termination signal that comes meanwhile (a logout, a `timeout`,
// Ctrl-C) takes them away instead of leaving a copy cut short. The handler reads these slots and
// nothing else, and calls only unlinkat and raise: both safe in a signal handler.
struct PendingFile {
    std::atomic<bool> taken{false};
    std::atomic<int> dir{-1};  // set once `name` is complete
    char name[NAME_MAX + 1] = {};
};
constexpr std::size_t kPendingSlots = 8;
PendingFile pending_files[kPendingSlots];
constexpr int kCleanupSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void remove_pending_files(int signal) {
    const int saved = errno;
    for (PendingFile& p : pending_files) {
        const int dir = p.dir.load(std::memory_order_acquire);
        if (dir >= 0) ::unlinkat(dir, p.name, 0);
    }
    errno = saved;
    // The handler was reset on entry: once it returns, the signal ends the process as it would have.
    ::raise(signal);
}

// Only where the signal would end the process: a signal that is ignored (nohup) or handled by the
// program stays as it is.
void install_cleanup_handlers() {
    static const bool installed = [] {
        for (const int signal : kCleanupSignals) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = remove_pending_files;
            action.sa_flags = SA_RESETHAND | SA_RESTART;
            sigemptyset(&action.sa_mask);
            for (const int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
            ::sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// Holds a slot for the file while it is written; without a free slot the file is written unguarded.
class PendingGuard {
public:
    PendingGuard(int dir, const std::string& name) {
        if (name.size() > NAME_MAX) return;
        for (PendingFile& p : pending_files) {
            bool expected = false;
            if (!p.taken.compare_exchange_strong(expected, true)) continue;
            std::memcpy(p.name, name.c_str(), name.size() + 1);
            p.dir.store(dir, std::memory_order_release);
            slot_ = &p;
            return;
        }
    }
    ~PendingGuard() {
        if (!slot_) return;
        slot_->dir.store(-1, std::memory_order_release);
        slot_->taken.store(false, std::memory_order_release);
    }
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;

private:
    PendingFile* slot_ = nullptr;
};

// The cleanup signals wait while the object lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : kCleanupSignals) sigaddset(&held, signal);
        ::pthread_sigmask(SIG_BLOCK, &held, &old_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

constexpr std::string_view kTempPrefix = ".orvane-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

Result<std::string> new_temporary_name() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(last_error());
    return fmt::format("{}{:016x}{}", kTempPrefix, random, kTempSuffix);
}

// Whether `name` in `dir_fd` is still the file open as `fd`.
bool still_named(int dir_fd, const std::string& name, int fd) {
    struct stat named {}, open {};
    return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The writer's lock on a temporary it has just made. False when a later run's cleanup locked the
// file first (it then removes it): the writer starts over under a new name. A file system without
// locks lets the writer go on unlocked, and no cleanup can lock the file there either.
bool lock_new_temporary(int dir_fd, const std::string& name, int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
    return still_named(dir_fd, name, fd);
}

// Gives `from` the name `to` unless something has it (EEXIST).
Result<void> rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(last_error());
    // A file system without that kind of rename (NFS): a second link never replaces anything either.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return std::unexpected(last_error());
    ::unlinkat(dir_fd, from.c_str(), 0);
    return {};
}

// Writes `data` into a new locked temporary in `dir_fd`, never through a link, flushes it, and lets
// `place(temporary)` give it its name while it is still locked and guarded. A temporary that did
// not get its name is removed again, also when a termination signal ends the process first.
template <class Place>
Result<void> write_then_place(int dir_fd, std::span<const std::uint8_t> data, std::uint32_t mode, Place place) {
    install_cleanup_handlers();
    for (int attempt = 0;; ++attempt) {
        auto temp = new_temporary_name();
        if (!temp) return std::unexpected(temp.error());
        std::optional<PendingGuard> guard;
        int raw = -1;
        int open_error = 0;
        {
            // A signal between the creation and the guard would leave the file; one before the
            // creation must not remove a file of that name that is not ours.
            const SignalsHeld held;
            raw = ::openat(dir_fd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
            if (raw >= 0)
                guard.emplace(dir_fd, *temp);
            else
                open_error = errno;
        }
        // Only a name that was taken, or a file that a cleanup took, is worth another try.
        if (raw < 0) {
            if (open_error == EEXIST && attempt < 16) continue;
            return std::unexpected(error(open_error));
        }
        Fd fd(raw);
        if (!lock_new_temporary(dir_fd, *temp, fd.get())) {
            if (attempt < 16) continue;
            return std::unexpected(error(EAGAIN));
        }
        auto ok = write_all(fd.get(), data);
        // Flushed before it has its name: after a power cut a name never holds less than the copy.
        if (ok && ::fdatasync(fd.get()) != 0) ok = std::unexpected(last_error());
        if (ok) ok = place(*temp);
        if (!ok) ::unlinkat(dir_fd, temp->c_str(), 0);
        // Closed after the rename: the lock stays until the temporary name is gone.
        return ok;
    }
}

Result<Metadata> stat_at(int dir_fd, std::string_view name, int flags) {
    if (auto ok = require_plain_name(name); !ok) return std::unexpected(ok.error());
    struct stat st {};
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, flags) != 0) return std::unexpected(last_error());
    return from_stat(st);
}

Result<int> open_dir_at(int at, const char* path, int extra) {
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

}  // namespace

Result<Dir> Dir::open(const Path& path) {
    auto fd = open_dir_at(AT_FDCWD, path.c_str(), 0);
    if (!fd) return std::unexpected(fd.error());
    return Dir(*fd, path);
}

Result<Dir> Dir::create(const Path& path) {
    std::string trimmed = path.native();
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const Path plain(trimmed);
    const std::string last = plain.filename().native();
    if (!require_plain_name(last)) {
        // "/", "." or "..": nothing there can be a link of someone else's making.
        if (auto made = create_dir_all(path); !made) return std::unexpected(made.error());
        return open(path);
    }
    const Path parent_path = plain.parent_path();
    const Path parent_or_here = parent_path.empty() ? Path(".") : parent_path;
    auto parent = open(parent_or_here);
    if (!parent && parent.error().code == ENOENT) {
        if (auto made = create_dir_all(parent_or_here); !made) return std::unexpected(made.error());
        parent = open(parent_or_here);
    }
    if (!parent) return std::unexpected(parent.error());
    int taken = 0;
    if (::mkdirat(parent->fd_, last.c_str(), 0777) != 0) {
        taken = errno;
        if (taken != EEXIST) return std::unexpected(error(taken));
    }
    // O_NOFOLLOW: a link at the name is refused (ENOTDIR), never entered.
    auto fd = open_dir_at(parent->fd_, last.c_str(), O_NOFOLLOW);
    if (!fd) {
        struct stat st {};
        const bool link = ::fstatat(parent->fd_, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        return std::unexpected(link || taken != EEXIST ? fd.error() : error(taken));
    }
    return Dir(*fd, path);
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Dir::~Dir() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Metadata> Dir::metadata(std::string_view name) const { return stat_at(fd_, name, 0); }

Result<Metadata> Dir::symlink_metadata(std::string_view name) const { return stat_at(fd_, name, AT_SYMLINK_NOFOLLOW); }

Result<std::string> Dir::write_first_free(const std::function<std::optional<std::string>(std::uint32_t)>& name_for,
                                          std::span<const std::uint8_t> data, std::uint32_t mode) const {
    std::string placed;
    auto written = write_then_place(fd_, data, mode, [&](const std::string& temp) -> Result<void> {
        for (std::uint32_t i = 0;; ++i) {
            const std::optional<std::string> name = name_for(i);
            if (!name) return std::unexpected(error(EEXIST));
            if (auto ok = require_plain_name(*name); !ok) return ok;
            auto renamed = rename_no_replace(fd_, temp, *name);
            if (renamed) {
                placed = *name;
                return {};
            }
            if (renamed.error().code != EEXIST) return renamed;
        }
    });
    if (!written) return std::unexpected(written.error());
    return placed;
}

Result<void> Dir::write_new_file(std::string_view name, std::span<const std::uint8_t> data, std::uint32_t mode) const {
    if (auto ok = require_plain_name(name); !ok) return ok;
    auto written = write_first_free(
        [&](std::uint32_t i) { return i == 0 ? std::optional<std::string>(name) : std::nullopt; }, data, mode);
    if (!written) return std::unexpected(written.error());
    return {};
}

Result<void> Dir::replace_file(std::string_view name, std::span<const std::uint8_t> data, std::uint32_t mode) const {
    if (auto ok = require_plain_name(name); !ok) return ok;
    const std::string target(name);
    return write_then_place(fd_, data, mode, [&](const std::string& temp) -> Result<void> {
        if (::renameat(fd_, temp.c_str(), fd_, target.c_str()) != 0) return std::unexpected(last_error());
        return {};
    });
}

std::size_t Dir::remove_stale_temporaries() const {
    std::vector<std::string> found;
    {
        const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return 0;
        DIR* dir = ::fdopendir(listing);
        if (!dir) {
            ::close(listing);
            return 0;
        }
        while (const dirent* entry = ::readdir(dir))
            if (is_temporary_name(entry->d_name)) found.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::size_t removed = 0;
    for (const std::string& name : found) {
        int raw = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (raw < 0 && errno == EACCES) raw = ::openat(fd_, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (raw < 0) continue;
        Fd fd(raw);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Locked: its writer is alive. Unlocked but renamed or replaced meanwhile: not the file seen.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(fd_, name, fd.get())) continue;
        if (::unlinkat(fd_, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

bool is_temporary_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
        !name.ends_with(kTempSuffix))
        return false;
    const std::string_view digits = name.substr(kTempPrefix.size(), kTempDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::vector<Path>> list_dir(const Path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(last_error());
    std::vector<Path> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            const int code = errno;
            ::closedir(dir);
            if (code != 0) return std::unexpected(error(code));
            return entries;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(path / Path(std::string(name)));
    }
}

Result<void> copy_file(const Path& from, const Path& to) {
    struct stat src_st {};
    if (::stat(from.c_str(), &src_st) != 0) return std::unexpected(last_error());
    if (auto ok = require_regular(src_st.st_mode); !ok) return ok;
    auto src_or = open_regular(from, O_RDONLY, src_st);
    if (!src_or) return std::unexpected(src_or.error());
    Fd src(*src_or);

    // Truncating the target first would empty a file copied onto itself.
    struct stat dst_st {};
    if (::stat(to.c_str(), &dst_st) == 0 && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino)
        return {};
    auto dst_or = open_regular(to, O_WRONLY | O_CREAT | O_TRUNC, dst_st);
    if (!dst_or) return std::unexpected(dst_or.error());
    Fd dst(*dst_or);

    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(src.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        if (auto ok = write_all(dst.get(), std::span(buffer.data(), static_cast<std::size_t>(n))); !ok) return ok;
    }
    return dst.close();
}

}  // namespace orvane::core::fs
