#pragma once
// A std::vector whose resize() leaves new numbers uninitialised, for per-node
// buffers that are written in full before they are read: zero-filling them
// first costs a pass over memory that shows in a profile. Its storage comes
// through scratch_memory.h, which reuses large blocks within a fit.

#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/scratch_memory.h"

namespace pexil {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(scratch_allocate(n * sizeof(T)));
    }
    void deallocate(T* start, size_t n) noexcept { scratch_release(start, n * sizeof(T)); }

    // Value-less construction default-initialises (no zeroing for numbers);
    // everything else constructs as std::allocator does.
    template <typename U>
    void construct(U* place) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using ScratchVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace pexil
