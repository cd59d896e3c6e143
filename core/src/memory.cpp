#include "memory.h"

#include <cstddef>

// jemalloc's control interface, when the program is linked with it (see core/malloc).
extern "C" int mallctl(const char* name, void* old, std::size_t* old_size, void* value, std::size_t size)
    __attribute__((weak));

namespace orvane::core {

void return_freed_memory() {
    // 4096 is MALLCTL_ARENAS_ALL: every arena.
    if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace orvane::core
