// Process-wide allocator policy for the workbench.
#pragma once

namespace tazu {

// Call once at start-up, before any thread starts. Every render job allocates and frees
// image-sized buffers; this keeps them in one arena that is not handed back to the system,
// so the next job reuses pages instead of faulting fresh ones in, and takes the first ones
// from a heap range advised for huge pages.
void tune_process_allocator() noexcept;

// Hands the memory freed since the last call back to the system (what the arena keeps, and the
// caches of the pool's own allocator when it is loaded), and advises a fresh heap range for huge
// pages as start-up did. For when the jobs have paused: the next job faults its pages in anew.
void release_free_memory() noexcept;

// Empties the caches of the pool's own allocator (oneTBB's), as release_free_memory does:
// TBBMALLOC_OK when they held memory to give back, TBBMALLOC_NO_EFFECT when they held none, -1
// when the pool has not loaded that allocator.
int clean_pool_allocator() noexcept;

}  // namespace tazu
