#include "app/allocator.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <tbb/scalable_allocator.h>

namespace tazu {

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;
constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;

// Address space for the heap, asked for huge pages before anything touches it. A fresh 4 KiB
// page costs a fault each, and on virtual machines a fault can cost tens of microseconds, so
// an image-sized buffer taken in 4 KiB pages costs more than the work done on it.
std::size_t heap_reserve_bytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    const std::size_t ram = std::size_t(pages) * std::size_t(page);
    return std::clamp(ram / 8, 64 * MiB, 1024 * MiB);
}

// Set once by tune_process_allocator, before any thread starts; 0 when the heap is not reserved.
std::size_t reserved_heap_bytes = 0;

// Grows the heap by `reserve`, marks its whole huge pages (a hint, nothing is touched), and
// frees it: later blocks are cut from this range and fault in 2 MiB at a time.
void reserve_huge_page_heap(std::size_t reserve) noexcept {
    if (reserve == 0) return;
    if (void* p = std::malloc(reserve)) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(p);
        // The first page holds the allocator's own header, which it writes on freeing.
        const uintptr_t begin = (start + 4096 + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const uintptr_t end = (start + reserve) & ~(HUGE_PAGE - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        std::free(p);
    }
}

}  // namespace

// The pool takes its own storage from oneTBB's allocator when it finds that library (it is
// loaded by the pool, not linked): what that allocator caches goes back too.
int clean_pool_allocator() noexcept {
    void* lib = dlopen("libtbbmalloc.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return -1;
    using Command = decltype(&scalable_allocation_command);
    int result = -1;
    if (auto command = reinterpret_cast<Command>(dlsym(lib, "scalable_allocation_command")))
        result = command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr);
    dlclose(lib);
    return result;
}

void tune_process_allocator() noexcept {
    // A per-thread arena unmaps a heap as soon as it is empty, so a worker thread's job
    // buffers would be faulted in afresh on every job: keep every thread on the main arena.
    mallopt(M_ARENA_MAX, 1);
    // Image-sized blocks come from the heap too, not from mappings of their own that are
    // unmapped when freed: the next job reuses them, and they lie in the huge-page range.
    mallopt(M_MMAP_MAX, 0);
    const std::size_t reserve = heap_reserve_bytes();
    // Freed memory up to this much stays at the top of the heap between jobs; it must also
    // hold the reserved range below, which would otherwise be handed back as soon as it is freed.
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::max(512 * MiB, reserve + 64 * MiB)));
    reserved_heap_bytes = reserve;
    reserve_huge_page_heap(reserve);
}

void release_free_memory() noexcept {
    clean_pool_allocator();
    // Every free page of the arena, and the heap's top down to its last block in use; the
    // reserved range goes with the top, so it is reserved again.
    malloc_trim(0);
    reserve_huge_page_heap(reserved_heap_bytes);
}

}  // namespace tazu
