/*
 * Puts a downloaded installer on disk and starts it apart from this process.
 * write_private_executable makes a fresh private folder, writes the file exclusively and closes
 * it, and removes both on any failure. start_detached forks twice so the installer loses us as its
 * parent, and it learns of exec failures through a close-on-exec pipe. own_arguments reads this
 * process's arguments back from /proc.
 */
#include "platform/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "fs.h"
#include "platform/desktop.h"

namespace orvane::app::platform {

namespace {

std::string os_text(int code) { return core::fs::OsError{code}.text(); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::filesystem::path, std::string> write_private_executable(std::span<const std::uint8_t> data,
                                                                         const std::string& name) {
    std::string folder = (temp_folder() / "orvane-update-XXXXXX").string();
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so only this
    // user can enter it.
    if (!::mkdtemp(folder.data())) return std::unexpected(os_text(errno));
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // at that name.
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    auto fail = [&](int code) {
        // rmdir removes the folder only when it is empty, so the file is unlinked first.
        if (file.fd >= 0) ::close(file.fd), file.fd = -1;
        ::unlink(path.c_str());
        ::rmdir(folder.c_str());
        return std::unexpected(os_text(code));
    };
    if (file.fd < 0) return fail(errno);
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(file.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes would loop forever, so it counts as an I/O error.
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(file.fd, 0700) != 0) return fail(errno);  // whatever the umask took away
    // The descriptor is cleared before close so that fail cannot close it a second time after a
    // failed close.
    const int fd = file.fd;
    file.fd = -1;
    // A file still open for writing cannot be executed.
    if (::close(fd) != 0) return fail(errno);
    return path;
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
    Fd read_end{report[0]};
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(report[1]);
        return std::unexpected(os_text(code));
    }
    if (child == 0) {
        // The middle process ends at once, so the installer is nobody's child here and outlives us.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0 && null != STDIN_FILENO) {
                ::dup2(null, STDIN_FILENO);
                ::close(null);
            }
            ::execv(argv[0], argv.data());
        }
        // The middle process exits at once. A failed fork, which leaves grandchild negative, falls
        // through to the report below, and so does an execv that returns in the grandchild.
        if (grandchild > 0) ::_exit(0);
        // The fork or the exec failed.
        const int code = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // Reaps the middle process, which exits immediately, so no zombie is left.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    // Blocks until an errno arrives or every write end is closed. The exec closes the grandchild's
    // copy through O_CLOEXEC, the middle process's copy closes when it exits, and ours was closed
    // above, so end of file (0 bytes) means the exec succeeded.
    do {
        n = ::read(read_end.fd, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof code)) return std::unexpected(os_text(code));
    return {};
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    // /proc/self/cmdline holds each argument followed by a NUL byte; a failed read gives no
    // arguments.
    auto cmdline = core::fs::read_file("/proc/self/cmdline");
    if (!cmdline) return args;
    std::string current;
    bool first = true;
    for (const std::uint8_t b : *cmdline) {
        if (b != 0) {
            current.push_back(static_cast<char>(b));
            continue;
        }
        // Skips the first entry, the program's name. "prog\0-a\0\0" gives {"-a", ""}; bytes after
        // the last NUL are not kept.
        if (!first) args.push_back(current);
        first = false;
        current.clear();
    }
    return args;
}

}  // namespace orvane::app::platform
