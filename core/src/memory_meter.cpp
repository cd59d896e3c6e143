// The program's operator new and delete: malloc and free as before, and two things more. An
// allocation the system refuses spends the budget current on the thread as out of memory, so that
// whatever catches the failure on the way (a library that turns it into a complaint about the file)
// cannot make it a finding. And while a MemoryScope is open, what the thread allocates counts
// against its bound.

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "budget.h"

namespace orvane::core {

namespace {

// Once the bound was passed, what may still be allocated for the callers to unwind and say so.
constexpr std::int64_t kUnwindRoom = std::int64_t{16} << 20;

struct Meter {
    Budget* budget = nullptr;
    std::int64_t bound = 0;
    std::int64_t held = 0;
    std::int64_t peak = 0;
    bool refused = false;
};

thread_local Meter meter;

std::size_t usable(void* p) { return malloc_usable_size(p); }

// False when the allocation of `p` may not be kept.
bool charge(void* p) {
    const auto n = static_cast<std::int64_t>(usable(p));
    if (meter.held + n > meter.bound) {
        if (!meter.refused) {
            meter.refused = true;
            meter.budget->work(UINT64_MAX);
            return false;
        }
        if (meter.held + n > meter.bound + kUnwindRoom) return false;
    }
    meter.held += n;
    if (meter.held > meter.peak) meter.peak = meter.held;
    return true;
}

void* allocate(std::size_t n) {
    for (;;) {
        if (void* p = std::malloc(n == 0 ? 1 : n)) {
            if (!meter.budget || charge(p)) return p;
            std::free(p);
            return nullptr;
        }
        if (std::new_handler handler = std::get_new_handler()) {
            handler();
            continue;
        }
        if (Budget* budget = current_budget()) budget->out_of_memory();
        return nullptr;
    }
}

void release(void* p) {
    if (!p) return;
    if (meter.budget) meter.held -= static_cast<std::int64_t>(usable(p));
    std::free(p);
}

}  // namespace

MemoryScope::MemoryScope(Budget& budget, std::uint64_t bound) : outer_(meter.budget == nullptr) {
    if (!outer_) return;
    meter = Meter{&budget, static_cast<std::int64_t>(std::min<std::uint64_t>(bound, INT64_MAX / 2)), 0, 0, false};
}

MemoryScope::~MemoryScope() {
    if (outer_) meter.budget = nullptr;
}

std::int64_t MemoryScope::held() { return meter.held; }
std::int64_t MemoryScope::peak() { return meter.peak; }

}  // namespace orvane::core

using orvane::core::allocate;
using orvane::core::release;

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
