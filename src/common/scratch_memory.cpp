#include "common/scratch_memory.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define PEXIL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEXIL_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef PEXIL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace pexil {

namespace {

thread_local ScratchReuse* active_reuse = nullptr;

// A kept block is free as far as its last user knows: under the address
// sanitizer any access to it reports, as for memory given back.
void mark_free(const void* start, size_t bytes) {
#ifdef PEXIL_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

void mark_in_use(const void* start, size_t bytes) {
#ifdef PEXIL_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

}  // namespace

bool ScratchReuse::BlockList::add(Block block) {
    if (count == kSlots) return false;
    blocks[count++] = block;
    return true;
}

ScratchReuse::Block ScratchReuse::BlockList::take(size_t index) {
    const Block block = blocks[index];
    blocks[index] = blocks[--count];
    return block;
}

ScratchReuse::ScratchReuse() : outer_(active_reuse) { active_reuse = this; }

ScratchReuse::~ScratchReuse() {
    active_reuse = outer_;
    for (size_t k = 0; k < kept_.count; ++k) {
        mark_in_use(kept_.blocks[k].start, kept_.blocks[k].bytes);
        ::operator delete(kept_.blocks[k].start);
    }
}

size_t ScratchReuse::kept_bytes() const {
    size_t total = 0;
    for (size_t k = 0; k < kept_.count; ++k) total += kept_.blocks[k].bytes;
    return total;
}

void* ScratchReuse::allocate(size_t bytes) {
    // The smallest kept block that holds the request: larger ones stay for
    // larger requests.
    size_t best = kept_.count;
    for (size_t k = 0; k < kept_.count; ++k) {
        const size_t size = kept_.blocks[k].bytes;
        if (size >= bytes && (best == kept_.count || size < kept_.blocks[best].bytes)) best = k;
    }
    Block block = best < kept_.count ? kept_.take(best) : Block{::operator new(bytes), bytes};
    // Only the bytes asked for: the sanitizer still reports a read past them.
    mark_in_use(block.start, bytes);
    // Untracked, the block is released with the size its user asked for,
    // which is never more than its true size: still safe to reuse.
    handed_out_.add(block);
    return block.start;
}

void ScratchReuse::release(void* start, size_t bytes) {
    Block block{start, bytes};
    for (size_t k = 0; k < handed_out_.count; ++k) {
        if (handed_out_.blocks[k].start == start) {
            block = handed_out_.take(k);
            break;
        }
    }
    if (kept_.add(block)) {
        mark_free(block.start, block.bytes);
    } else {
        ::operator delete(start);
    }
}

void* scratch_allocate(size_t bytes) {
    if (active_reuse == nullptr || bytes < ScratchReuse::kSmallestKeptBytes) return ::operator new(bytes);
    return active_reuse->allocate(bytes);
}

void scratch_release(void* start, size_t bytes) noexcept {
    if (active_reuse == nullptr || bytes < ScratchReuse::kSmallestKeptBytes) {
        ::operator delete(start);
        return;
    }
    active_reuse->release(start, bytes);
}

}  // namespace pexil
