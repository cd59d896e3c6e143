#pragma once

// One running instance per user: a lock file held with flock, and a Unix-domain socket on which
// the running instance takes the hand-over of later starts.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::app::shell {

inline constexpr std::uint32_t handover_tag = 1542;
// A hand-over is a working folder and a command line; anything larger is not one.
inline constexpr std::uint32_t handover_max_payload = 1u << 20;

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
};

// "cwd|arg0|arg1...\0": no escaping, so a "|" inside a piece splits there on the other side.
std::vector<std::uint8_t> handover_payload(std::string_view cwd, std::span<const std::string> args);

// A message on the socket: tag and payload length as little-endian 32-bit words, then the payload.
std::vector<std::uint8_t> handover_frame(std::uint32_t tag, std::span<const std::uint8_t> payload);

// Nothing for another tag. The payload is read up to its first NUL and decoded as UTF-8 with
// U+FFFD for ill-formed bytes; the first piece is the folder, the rest the arguments.
std::optional<Handover> read_handover(std::uint32_t tag, std::span<const std::uint8_t> payload);

// The current folder, or empty text when it cannot be read or is not valid UTF-8.
std::string current_folder_text();

struct InstancePaths {
    std::string lock;    // "{identifier}-sim"
    std::string socket;  // "{identifier}-siw"
};

// In $XDG_RUNTIME_DIR, else in a private folder of this user under the temporary folder.
std::expected<InstancePaths, std::string> instance_paths(std::string_view identifier);

class SingleInstance {
public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;
    enum class Role { first, handed_over, ordinary };

    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Decides this start's role. The first instance keeps the lock and listens (its callback runs
    // on the thread of the default GLib main context); a start that found a running instance has
    // handed `args` over when this returns `handed_over`.
    std::expected<Role, std::string> start(std::string_view identifier, std::span<const std::string> args,
                                           Callback callback);

    // Stops listening and gives up the lock (also before a restart replaces the process).
    void release();

    struct Connection;

private:
    std::vector<std::unique_ptr<Connection>> connections_;
    static int on_accept(int fd, unsigned condition, void* self);
    static int on_readable(int fd, unsigned condition, void* connection);

    InstancePaths paths_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned listen_source_ = 0;
    Callback callback_;
};

}  // namespace orvane::app::shell
