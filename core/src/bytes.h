#pragma once

// The byte buffer that carries inputs and outputs through the core. Growing it leaves the new
// bytes uninitialised: large inputs and outputs are filled by a read or a decoder right after, and
// zero-filling them first would only add a pass over memory. Whoever needs zeros asks for them
// (`Bytes(n, 0)`, `resize(n, 0)`). Kept to C++17 for the one file that is built as C++17.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace orvane::core {

template <class T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace orvane::core
