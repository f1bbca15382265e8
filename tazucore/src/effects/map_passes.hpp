// Whole-image passes over float maps on the pool. Each output value depends only on the
// input maps, never on how the rows or pixels are split, so results are the same for any
// thread count. Buffers are left uninitialised: every pass writes each value before any
// pass reads it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <emmintrin.h>

#include "effects/pixels.hpp"

namespace tazu {

class MapBuffer {
public:
    MapBuffer() = default;
    explicit MapBuffer(std::size_t n) : data_(std::make_unique_for_overwrite<float[]>(n)), size_(n) {
        advise_huge_pages(data_.get(), n * sizeof(float));
    }
    float* data() noexcept { return data_.get(); }
    const float* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    float& operator[](std::size_t i) noexcept { return data_[i]; }
    float operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<float> span() noexcept { return {data_.get(), size_}; }
    std::span<const float> span() const noexcept { return {data_.get(), size_}; }

private:
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0;
};

// body(begin, end) over [0, count) in blocks of at least `grain`. Isolated, so a caller
// that waits here never runs unrelated outer tasks that might share its thread's state.
template <typename Index, typename Body>
void parallel_blocks(Index count, Index grain, Body&& body) {
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<Index>(0, count, grain),
                          [&](const tbb::blocked_range<Index>& r) { body(r.begin(), r.end()); });
    });
}

// True when the pool runs one thread at a time: work that pays for splitting only with
// several threads is then done in its plain order.
inline bool single_pool_thread() noexcept {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) <= 1 ||
           tbb::this_task_arena::max_concurrency() <= 1;
}

// Waits, spinning briefly and then yielding, until ready() holds.
template <typename Ready>
void wait_until(const Ready& ready) {
    for (int spins = 0; !ready(); ++spins) {
        if (spins < 256) _mm_pause();
        else std::this_thread::yield();
    }
}

// take(i) for every i < count on the pool, the indices taken in order by whichever thread is
// free. take(i) may wait for earlier indices: each of those is held by a running thread, so
// every wait ends, whatever the number of threads.
template <typename Take>
void take_in_order(int64_t count, const Take& take) {
    std::atomic<int64_t> next{0};
    const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, workers, 1),
            [&](const tbb::blocked_range<int>&) {
                for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) take(i);
            },
            tbb::simple_partitioner());
    });
}

// body(begin, end) over [0, count) in pieces of at most `piece`, spread over the pool. Once
// `cancel` is raised the pieces not yet begun are skipped, so a pass stops within a piece of it.
template <typename Index, typename Body>
void parallel_pieces(Index count, Index piece, const CancelFlag* cancel, Body&& body) {
    parallel_blocks<Index>(count, piece, [&](Index b0, Index b1) {
        for (Index i = b0; i < b1 && !is_cancelled(cancel);) {
            const Index end = b1 - i > piece ? i + piece : b1;
            body(i, end);
            i = end;
        }
    });
}

// Pixel blocks of a w*h image.
template <typename Body>
void parallel_pixels(std::size_t n, Body&& body, const CancelFlag* cancel = nullptr) {
    parallel_pieces<std::size_t>(n, 16384, cancel, body);
}

// Row blocks of an image of `rows` rows.
template <typename Body>
void parallel_rows(int32_t rows, Body&& body, const CancelFlag* cancel = nullptr) {
    parallel_pieces<int32_t>(rows, 16, cancel, body);
}

// The largest of 0 and all values (a NaN never counts).
float map_peak(std::span<const float> map);

// What normalize_map does to one value, given the map's peak.
struct MapScale {
    float peak = 0.0f;
    bool active() const noexcept { return peak > 0.00001f; }
    float operator()(float v) const noexcept { return active() ? clamp01(v / peak) : v; }
};

// dst[k] = scale(src[k]) for k < n, four at a time (src may be dst).
void apply_view(const MapScale& scale, const float* src, float* dst, int64_t n) noexcept;

// map[i] = scale(map[i]) for every value.
void scale_map(std::span<float> map, MapScale scale);

// box_blur of a full w*h map into dst (same size, not aliasing src), w, h >= 1, radius >= 1.
void box_blur_into(std::span<const float> src, std::span<float> dst, int32_t width, int32_t height,
                   int32_t radius, const CancelFlag* cancel = nullptr);

// luma_map_rgba of a buffer holding at least w*h pixels.
void luma_map_into(std::span<const uint8_t> rgba, std::span<float> dst);

// One value of luma_map_rgba: the luma of an RGBA pixel's colour bytes, 0..1.
float pixel_luma_byte(const uint8_t* p) noexcept;
// Those of `count` pixels into out.
void luma_of_bytes(const uint8_t* rgba, std::size_t count, float* out) noexcept;

// box_blur of luma_map_rgba into dst (w*h values), without making the luma map; the
// buffer holds at least w*h pixels, w, h >= 1, radius >= 1.
void luma_blur_into(std::span<const uint8_t> rgba, std::span<float> dst, int32_t width, int32_t height,
                    int32_t radius, const CancelFlag* cancel = nullptr);

// edge_map_rgba in two parts: the map before its last normalisation, and that
// normalisation. Value i of the edge map is scale(unscaled[i]). w, h >= 1 and the
// buffer holds w*h pixels.
struct EdgeStrength {
    MapBuffer unscaled;
    MapScale scale;
};
EdgeStrength edge_strength(int32_t width, int32_t height, std::span<const uint8_t> rgba, EdgeMode mode,
                           const CancelFlag* cancel = nullptr);

}  // namespace tazu
