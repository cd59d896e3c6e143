// Preloaded by the window tests into the program they start: an open for reading of a path named
// in ORVANE_HOLD_OPEN (paths joined by ':') waits until that path with ".via" appended exists,
// so a command can be held inside its work for as long as the test looks at the window. When
// the wait begins, the path with ".held" appended is created, so the test knows where the
// program stands.
//
// Nothing here allocates: the program's malloc (jemalloc) opens files of its own while starting,
// and may do so from inside these functions.

// The fortified headers define open themselves.
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

// A stuck test process must not leave the program waiting for ever.
constexpr int kPolls = 300 * 50;
constexpr long kPollNanoseconds = 20'000'000;

// Read once, before the program starts its threads.
char held_paths[8192];

std::atomic<OpenFn> real_open{nullptr};
std::atomic<OpenFn> real_open64{nullptr};
std::atomic<OpenAtFn> real_openat{nullptr};
std::atomic<OpenAtFn> real_openat64{nullptr};
__attribute__((tls_model("initial-exec"))) thread_local bool resolving = false;

template <class Fn>
Fn resolve(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_acquire);
    // dlsym may allocate, and the allocator may open a file: that open goes straight to the kernel.
    if (fn || resolving) return fn;
    resolving = true;
    fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    resolving = false;
    slot.store(fn, std::memory_order_release);
    return fn;
}

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool named(const char* path) {
    const std::size_t length = std::strlen(path);
    for (const char* p = held_paths; *p;) {
        const char* end = std::strchr(p, ':');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (n == length && std::memcmp(p, path, n) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

int open_at(OpenAtFn fn, int dir, const char* path, int flags, mode_t mode) {
    if (fn) return fn(dir, path, flags, mode);
    return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

void hold(int dir, const char* path, int flags) {
    if (!held_paths[0] || !path || (flags & O_ACCMODE) != O_RDONLY || needs_mode(flags)) return;
    if (dir != AT_FDCWD && path[0] != '/') return;
    if (!named(path)) return;
    char name[PATH_MAX + 8];
    const std::size_t n = std::strlen(path);
    if (n + sizeof ".held" > sizeof name) return;
    std::memcpy(name, path, n);
    std::memcpy(name + n, ".held", sizeof ".held");
    const int marker = open_at(resolve(real_openat, "openat"), AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (marker >= 0) ::close(marker);
    std::memcpy(name + n, ".via", sizeof ".via");
    const timespec pause{0, kPollNanoseconds};
    for (int i = 0; i < kPolls && ::access(name, F_OK) != 0; ++i) ::nanosleep(&pause, nullptr);
}

int held_open(std::atomic<OpenFn>& slot, const char* name, const char* path, int flags, mode_t mode) {
    hold(AT_FDCWD, path, flags);
    const OpenFn fn = resolve(slot, name);
    return fn ? fn(path, flags, mode) : open_at(nullptr, AT_FDCWD, path, flags, mode);
}

int held_openat(std::atomic<OpenAtFn>& slot, const char* name, int dir, const char* path, int flags, mode_t mode) {
    hold(dir, path, flags);
    return open_at(resolve(slot, name), dir, path, flags, mode);
}

__attribute__((constructor)) void read_held_paths() {
    const char* list = std::getenv("ORVANE_HOLD_OPEN");
    if (list && std::strlen(list) < sizeof held_paths) std::strcpy(held_paths, list);
}

}  // namespace

// The mode argument is there only when the call may create a file.
#define MODE_AFTER(flags)                                                                 \
    std::va_list args;                                                                    \
    va_start(args, flags);                                                                \
    const mode_t mode = needs_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0; \
    va_end(args)

extern "C" {

int open(const char* path, int flags, ...) {
    MODE_AFTER(flags);
    return held_open(real_open, "open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_AFTER(flags);
    return held_open(real_open64, "open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    MODE_AFTER(flags);
    return held_openat(real_openat, "openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    MODE_AFTER(flags);
    return held_openat(real_openat64, "openat64", dir, path, flags, mode);
}

}  // extern "C"
