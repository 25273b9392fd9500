#pragma once
// Memory freed before and during a fit, given back to the system: once as
// the fit starts, and between rounds of a threaded fit.
//
// The C library's allocator keeps what a program frees for its later
// requests instead of returning it. Before a fit, that is what an
// estimator's reading of a table freed (a string object per category value,
// the encoding's temporaries: half a training matrix more at the fit's
// peak, measured on 100,000 x 20 with two categorical columns). During a
// threaded fit, each thread that allocates has an arena of its own, and the
// workers free a node's buffers in many arenas, so that a fit on 15 threads
// held 2.1 times the training matrix where one thread held 1.2 (750,000 x
// 20, 40 trees of sefr_only). Trimming returns that memory; where the C
// library cannot trim, nothing is done.

namespace pexil::engine {

void return_freed_memory();

}  // namespace pexil::engine
