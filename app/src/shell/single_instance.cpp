/*
 * Keeps one running instance per user and passes later starts' command lines to it. start takes an
 * exclusive flock on the lock file. The start that gets the lock binds a Unix-domain socket and
 * registers on_accept with the default GLib main context. A start that finds the lock held
 * connects, sends one frame built by handover_payload and handover_frame, and waits for a one-byte
 * acknowledgement. Each accepted connection gets a Connection with its own buffer and on_readable
 * source; a whole frame is decoded by read_handover, passed to the callback and acknowledged, and
 * the connection is then closed and erased. release undoes all of this, and the destructor calls
 * it.
 */
#include "shell/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

#include "formats/utf.h"

namespace orvane::app::shell {

// Pieces are joined with '|' and followed by a NUL, so cwd "/home" with args {"a","b"} gives
// "/home|a|b\0". With no args the payload is "/home|\0", which read_handover splits into the
// folder and a single empty argument.
std::vector<std::uint8_t> handover_payload(std::string_view cwd, std::span<const std::string> args) {
    std::vector<std::uint8_t> out(cwd.begin(), cwd.end());
    out.push_back('|');
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out.push_back('|');
        out.insert(out.end(), args[i].begin(), args[i].end());
    }
    out.push_back(0);
    return out;
}

namespace {

// Writes the lowest byte first, so 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads four bytes at p with no bounds check; on_readable calls it only once at least 8 bytes are
// buffered.
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Retries on EINTR until every byte is out. MSG_NOSIGNAL makes a vanished peer an error return
// instead of SIGPIPE. A zero-byte send or any other error gives false, and part of the data may
// already have been sent.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The path must leave room for its NUL in sun_path; the copy includes that NUL, and the memset has
// zeroed the rest.
bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// The 8 header bytes are the tag and then the length. A payload above handover_max_payload is
// still framed, but on_readable closes such a connection without calling back.
std::vector<std::uint8_t> handover_frame(std::uint32_t tag, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + payload.size());
    put_u32(out, tag);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Handover> read_handover(std::uint32_t tag, std::span<const std::uint8_t> payload) {
    if (tag != handover_tag) return std::nullopt;
    std::size_t end = 0;
    while (end < payload.size() && payload[end] != 0) ++end;
    std::string text = core::utf::decode_utf8_lossy(payload.first(end));
    Handover h;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits on every '|' and keeps empty pieces. The loop always pushes at least one piece, so an
    // empty payload gives an empty cwd and no arguments.
    while (true) {
        std::size_t bar = text.find('|', start);
        pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    h.cwd = std::move(pieces.front());
    h.args.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
    return h;
}

std::string current_folder_text() {
    // A null buffer with size 0 makes getcwd allocate a buffer of the needed size, which is freed
    // after copying.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return {};
    std::string out = cwd;
    std::free(cwd);
    if (!core::utf::is_valid_utf8(out)) return {};
    return out;
}

std::expected<InstancePaths, std::string> instance_paths(std::string_view identifier) {
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // XDG_RUNTIME_DIR is used only when it is absolute and stat, which follows symlinks, finds a
    // directory there.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
        dir = runtime;
    } else {
        // A folder only this user can enter, so nobody else can plant the lock or the socket.
        dir = fmt::format("{}/{}-{}", g_get_tmp_dir(), identifier, ::getuid());
        // EEXIST is accepted because an earlier run may have made the folder. lstat then checks
        // what is really there and rejects a symlink, a folder owned by someone else, or any group
        // or other permission bit.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
        if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
            return std::unexpected(fmt::format("{} is not a private folder of this user", dir));
        }
    }
    // With identifier "app" these are "<dir>/app-sim" for the lock and "<dir>/app-siw" for the
    // socket.
    return InstancePaths{fmt::format("{}/{}-sim", dir, identifier), fmt::format("{}/{}-siw", dir, identifier)};
}

// One accepted connection: its fd, its GLib source id, the bytes received so far, and the
// SingleInstance whose connections_ owns it.
struct SingleInstance::Connection {
    int fd = -1;
    unsigned source = 0;
    std::vector<std::uint8_t> buffer;
    SingleInstance* owner = nullptr;
};

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() { release(); }

// Each connection's source is removed before its fd is closed, so GLib never polls a closed
// descriptor. The socket file is unlinked only when this object holds the listener, so a start
// that only connected leaves the running instance's socket alone. Every handle is reset, so a
// second call does nothing more.
void SingleInstance::release() {
    for (auto& c : connections_) {
        g_source_remove(c->source);
        ::close(c->fd);
    }
    connections_.clear();
    if (listen_source_) g_source_remove(listen_source_);
    listen_source_ = 0;
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(paths_.socket.c_str());
    }
    listen_fd_ = -1;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    callback_ = nullptr;
}

std::expected<SingleInstance::Role, std::string> SingleInstance::start(std::string_view identifier,
                                                                       std::span<const std::string> args,
                                                                       Callback callback) {
    auto paths = instance_paths(identifier);
    if (!paths) return std::unexpected(paths.error());
    paths_ = *paths;
    sockaddr_un addr{};
    // The address is checked before any file is opened, so a path that is too long fails without
    // touching the lock.
    if (!fill_address(paths_.socket, addr)) return std::unexpected(fmt::format("socket path too long: {}", paths_.socket));

    // O_NOFOLLOW refuses a symlink at the lock path. The file's contents are never used; only the
    // flock on it matters.
    lock_fd_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return std::unexpected(os_error(errno));
    int locked;
    do {
        // With LOCK_NB a held lock fails at once with EWOULDBLOCK instead of waiting; EINTR
        // retries.
        locked = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);

    if (locked == 0) {
        // A socket left behind by an instance that crashed answers nobody: replace it.
        ::unlink(paths_.socket.c_str());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) return std::unexpected(os_error(errno));
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
            int err = errno;
            ::close(listen_fd_);
            listen_fd_ = -1;
            return std::unexpected(os_error(err));
        }
        callback_ = std::move(callback);
        // GLib receives this object's address as its data pointer. The source stays registered
        // until release.
        listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
        return Role::first;
    }

    // errno is saved before close can change it. A lock failure other than EWOULDBLOCK leaves no
    // instance to tell, so this start runs as an ordinary one.
    int lock_err = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (lock_err != EWOULDBLOCK) return Role::ordinary;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Role::ordinary;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The running instance is not listening yet, or is ending.
        ::close(fd);
        return Role::ordinary;
    }
    // current_folder_text may be empty, which the receiver reads as an empty cwd.
    auto frame = handover_frame(handover_tag, handover_payload(current_folder_text(), args));
    bool answered = false;
    if (write_all(fd, frame.data(), frame.size())) {
        // Waits until the running instance has handled the message. One that ended first (its
        // last window closed while a repair finished) never shows a window: this start must.
        std::uint8_t ack = 0;
        ssize_t n;
        do {
            n = ::recv(fd, &ack, 1, 0);
        } while (n < 0 && errno == EINTR);
        // Only a one-byte answer counts. End of stream or an error leaves this start ordinary, so
        // it opens its own window.
        answered = n == 1;
    }
    ::close(fd);
    return answered ? Role::handed_over : Role::ordinary;
}

// Accepts until the nonblocking listener returns an error, normally EAGAIN, so one wake-up drains
// every pending connection. The unique_ptr in connections_ keeps each Connection pointer valid for
// GLib until on_readable erases it.
int SingleInstance::on_accept(int fd, unsigned, void* data) {
    auto* self = static_cast<SingleInstance*>(data);
    while (true) {
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) break;
        auto c = std::make_unique<Connection>();
        c->fd = conn;
        c->owner = self;
        c->source = g_unix_fd_add(conn, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), c.get());
        self->connections_.push_back(std::move(c));
    }
    return G_SOURCE_CONTINUE;
}

// Reads until EAGAIN and appends to the buffer. Once 8 bytes are in, the length word decides:
// above handover_max_payload the read fails, and 8 + length bytes mean done. With length 10, 12
// buffered bytes keep waiting and 18 complete the frame; extra bytes are ignored. End of stream or
// an error before that also fails.
int SingleInstance::on_readable(int fd, unsigned, void* data) {
    auto* c = static_cast<Connection*>(data);
    bool done = false;
    bool failed = false;
    std::uint8_t chunk[4096];
    while (true) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            failed = true;
            break;
        }
        c->buffer.insert(c->buffer.end(), chunk, chunk + n);
        if (c->buffer.size() >= 8) {
            std::uint32_t length = get_u32(c->buffer.data() + 4);
            if (length > handover_max_payload) {
                failed = true;
                break;
            }
            if (c->buffer.size() - 8 >= length) {
                done = true;
                break;
            }
        }
    }
    // Neither complete nor failed, so the source stays to wait for more bytes.
    if (!done && !failed) return G_SOURCE_CONTINUE;

    SingleInstance* owner = c->owner;
    if (done) {
        std::uint32_t tag = get_u32(c->buffer.data());
        std::uint32_t length = get_u32(c->buffer.data() + 4);
        // Only the first 8 + length bytes are decoded. An unknown tag gives no callback, but the
        // sender is still acknowledged, after the callback has returned.
        auto handover = read_handover(tag, std::span(c->buffer).subspan(8, length));
        if (handover && owner->callback_) owner->callback_(std::move(handover->args), std::move(handover->cwd));
        std::uint8_t ack = 1;
        write_all(fd, &ack, 1);
    }
    ::close(fd);
    // Erasing destroys c, so nothing touches it afterwards; G_SOURCE_REMOVE lets GLib drop the
    // source, so release never sees it.
    std::erase_if(owner->connections_, [c](const std::unique_ptr<Connection>& p) { return p.get() == c; });
    return G_SOURCE_REMOVE;
}

}  // namespace orvane::app::shell
