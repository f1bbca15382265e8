#include "app/allocator.hpp"

#include <malloc.h>

namespace tazu {

void tune_process_allocator() noexcept {
    // A per-thread arena unmaps a heap as soon as it is empty, so a worker thread's job
    // buffers would be faulted in afresh on every job: keep every thread on the main arena.
    mallopt(M_ARENA_MAX, 1);
    // The largest threshold glibc accepts; blocks below it come from the heap and are reused.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Keep up to this much freed memory at the top of the heap between jobs.
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
}

}  // namespace tazu
