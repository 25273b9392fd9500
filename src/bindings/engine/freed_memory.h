#pragma once
// Memory the fit's threads freed, given back to the system between rounds.
//
// The C library's allocator gives each thread that allocates an arena of
// its own, and keeps in it what the thread frees for the thread's next
// requests. A fit's workers free a node's buffers in many arenas, so that a
// fit on 15 threads held 2.1 times the training matrix where one thread
// held 1.2 (750,000 x 20, 40 trees of sefr_only). Trimming the arenas after
// every round returns that memory; where the C library cannot trim, nothing
// is done.

namespace pexil::engine {

void return_freed_memory();

}  // namespace pexil::engine
