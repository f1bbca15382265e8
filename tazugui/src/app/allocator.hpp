// Process-wide allocator policy for the workbench.
#pragma once

namespace tazu {

// Call once at start-up, before any thread starts. Every render job allocates and frees
// image-sized buffers; this keeps them in one arena that is not handed back to the system,
// so the next job reuses pages instead of faulting fresh ones in, and takes the first ones
// from a heap range advised for huge pages.
void tune_process_allocator() noexcept;

}  // namespace tazu
