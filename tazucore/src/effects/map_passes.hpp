// Whole-image passes over float maps on the pool. Each output value depends only on the
// input maps, never on how the rows or pixels are split, so results are the same for any
// thread count. Buffers are left uninitialised: every pass writes each value before any
// pass reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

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

// Work items with the items each one needs, run on the pool as they become ready: no
// thread waits on a dependency, it takes another ready item or helps finish. Joints are
// items without work of their own that gather many dependencies into one.
class WorkGraph {
public:
    int add(bool work) {
        nodes_.push_back({work, {}, 0});
        return static_cast<int>(nodes_.size() - 1);
    }
    void need(int before, int after) {  // `after` runs only once `before` has run
        nodes_[before].next.push_back(after);
        ++nodes_[after].preds;
    }
    // run(id) for every work item, each after all it needs.
    template <typename Run>
    void run(const Run& run) const {
        const auto pending = std::make_unique<std::atomic<int>[]>(nodes_.size());
        for (std::size_t i = 0; i < nodes_.size(); ++i) pending[i].store(nodes_[i].preds, std::memory_order_relaxed);
        tbb::task_group tasks;
        auto finish = [&](auto& self, int id) -> void {
            for (int n : nodes_[id].next)
                if (pending[n].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    if (!nodes_[n].work) {
                        self(self, n);
                        continue;
                    }
                    tasks.run([&, n] {
                        run(n);
                        self(self, n);
                    });
                }
        };
        tbb::this_task_arena::isolate([&] {
            for (std::size_t i = 0; i < nodes_.size(); ++i)
                if (nodes_[i].preds == 0) {
                    const int id = static_cast<int>(i);
                    tasks.run([&, id] {
                        if (nodes_[id].work) run(id);
                        finish(finish, id);
                    });
                }
            tasks.wait();
        });
    }

private:
    struct Node {
        bool work;
        std::vector<int> next;
        int preds;
    };
    std::vector<Node> nodes_;
};

// Pixel blocks of a w*h image.
template <typename Body>
void parallel_pixels(std::size_t n, Body&& body) {
    parallel_blocks<std::size_t>(n, 16384, body);
}

// Row blocks of an image of `rows` rows.
template <typename Body>
void parallel_rows(int32_t rows, Body&& body) {
    parallel_blocks<int32_t>(rows, 16, body);
}

// The largest of 0 and all values (a NaN never counts).
float map_peak(std::span<const float> map);

// What normalize_map does to one value, given the map's peak.
struct MapScale {
    float peak = 0.0f;
    bool active() const noexcept { return peak > 0.00001f; }
    float operator()(float v) const noexcept { return active() ? clamp01(v / peak) : v; }
};

// map[i] = scale(map[i]) for every value.
void scale_map(std::span<float> map, MapScale scale);

// box_blur of a full w*h map into dst (same size, not aliasing src), w, h >= 1, radius >= 1.
void box_blur_into(std::span<const float> src, std::span<float> dst, int32_t width, int32_t height,
                   int32_t radius);

// luma_map_rgba of a buffer holding at least w*h pixels.
void luma_map_into(std::span<const uint8_t> rgba, std::span<float> dst);

// One value of luma_map_rgba: the luma of an RGBA pixel's colour bytes, 0..1.
float pixel_luma_byte(const uint8_t* p) noexcept;
// Those of `count` pixels into out.
void luma_of_bytes(const uint8_t* rgba, std::size_t count, float* out) noexcept;

// box_blur of luma_map_rgba into dst (w*h values), without making the luma map; the
// buffer holds at least w*h pixels, w, h >= 1, radius >= 1.
void luma_blur_into(std::span<const uint8_t> rgba, std::span<float> dst, int32_t width, int32_t height,
                    int32_t radius);

// edge_map_rgba in two parts: the map before its last normalisation, and that
// normalisation. Value i of the edge map is scale(unscaled[i]). w, h >= 1 and the
// buffer holds w*h pixels.
struct EdgeStrength {
    MapBuffer unscaled;
    MapScale scale;
};
EdgeStrength edge_strength(int32_t width, int32_t height, std::span<const uint8_t> rgba, EdgeMode mode);

}  // namespace tazu
