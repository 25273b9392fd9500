#pragma once
// Where ScratchVector's storage comes from. A fit asks for the same large
// working arrays node after node and tree after tree; given back to the
// system each time, their pages are mapped and zeroed anew at the next
// request (in a fresh process that cost about a fifth of a fit). While a
// ScratchReuse is alive on a thread, that thread's large blocks are kept
// when freed and handed out again to requests they can hold; the kept
// blocks go back to the system when the scope ends. A block is only ever
// reused once it is free, so the memory a fit holds at once is what its
// live arrays need, plus the kept blocks no request has taken yet.

#include <array>
#include <cstddef>

namespace pexil {

class ScratchReuse {
public:
    ScratchReuse();
    ~ScratchReuse();
    ScratchReuse(const ScratchReuse&) = delete;
    ScratchReuse& operator=(const ScratchReuse&) = delete;

    // Blocks below this size are left to the system allocator, whose own
    // free lists already keep them.
    static constexpr size_t kSmallestKeptBytes = size_t{64} << 10;

    // The bytes of the blocks kept for reuse right now (for tests).
    size_t kept_bytes() const;

private:
    struct Block {
        void* start = nullptr;
        size_t bytes = 0;
    };
    // Fixed capacity: the bookkeeping itself never allocates, so freeing
    // never fails. A block that finds no room is simply not tracked.
    static constexpr size_t kSlots = 64;
    struct BlockList {
        std::array<Block, kSlots> blocks;
        size_t count = 0;
        bool add(Block block);
        Block take(size_t index);
    };

    void* allocate(size_t bytes);
    void release(void* start, size_t bytes);

    BlockList kept_;        // free, waiting for a request they can hold
    BlockList handed_out_;  // in use, with their true size
    ScratchReuse* outer_;

    friend void* scratch_allocate(size_t bytes);
    friend void scratch_release(void* start, size_t bytes) noexcept;
};

// ScratchVector's allocation and release: through the thread's innermost
// ScratchReuse when there is one, else operator new and delete.
void* scratch_allocate(size_t bytes);
void scratch_release(void* start, size_t bytes) noexcept;

}  // namespace pexil
