#include "memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <limits>
#include <string>

// jemalloc's control interface, when the program is linked with it (see core/malloc).
extern "C" int mallctl(const char* name, void* old, std::size_t* old_size, void* value, std::size_t size)
    __attribute__((weak));

namespace orvane::core {

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The "MemAvailable" and "SwapFree" lines of /proc/meminfo, in bytes.
std::uint64_t system_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0, total = 0;
    bool found = false;
    while (in >> key >> kib) {
        if (key == "MemAvailable:" || key == "SwapFree:") {
            total += kib * 1024;
            found = true;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return found ? total : kUnknown;
}

std::uint64_t read_number(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    return in >> value ? value : kUnknown;
}

// What the process's control group (version 2) still allows.
std::uint64_t group_available() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        const std::string dir = "/sys/fs/cgroup" + line.substr(3);
        const std::uint64_t max = read_number(dir + "/memory.max");  // "max" reads as unknown
        const std::uint64_t current = read_number(dir + "/memory.current");
        if (max == kUnknown || current == kUnknown) return kUnknown;
        return max > current ? max - current : 0;
    }
    return kUnknown;
}

// What the address-space limit still allows.
std::uint64_t address_space_available() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
    std::ifstream in("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(in >> pages)) return kUnknown;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

}  // namespace

void return_freed_memory() {
    // 4096 is MALLCTL_ARENAS_ALL: every arena.
    if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

std::uint64_t memory_available() {
    return std::min({system_available(), group_available(), address_space_available()});
}

}  // namespace orvane::core
