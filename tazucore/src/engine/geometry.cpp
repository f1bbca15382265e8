#include "engine/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

[[noreturn]] void invariant_failure(const char* what) {
    std::fprintf(stderr, "tazucore: invariant failure: %s\n", what);
    std::abort();
}

// Clamp to 0..1 with NaN going to 0, so a NaN setting cannot leak into the samples.
inline float unit_clamp(float v) {
    if (!(v > 0.0f)) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// sat_cast of floor(v) and ceil(v), without the library calls: truncation is the floor of a
// value that is not negative, and below 2^64 a float holds its truncation exactly.
constexpr float SIZE_LIMIT = 18446744073709551616.0f;  // 2^64
inline std::size_t floor_to_size(float v) {
    if (!(v > 0.0f)) return 0;  // NaN, negatives and zero
    return v < SIZE_LIMIT ? static_cast<std::size_t>(v) : std::numeric_limits<std::size_t>::max();
}
inline std::size_t ceil_to_size(float v) {
    if (!(v > 0.0f)) return 0;  // ceil of anything above -1 up to 0 is 0 as well
    if (!(v < SIZE_LIMIT)) return std::numeric_limits<std::size_t>::max();
    const std::size_t t = static_cast<std::size_t>(v);
    return t + (static_cast<float>(t) < v ? 1 : 0);
}

struct AxisRange {
    std::size_t lo, hi;
};

// normalize_bounds along one axis: the two axes never mix.
inline AxisRange normalize_axis(std::size_t lo, std::size_t hi, std::size_t extent) noexcept {
    lo = extent == 0 ? 0 : std::min(lo, extent - 1);
    if (!(lo < std::min(hi, extent))) hi = lo + 1;
    return {lo, std::min(hi, extent)};
}

// subregion_bounds along one axis: sample s of n in cell c of `cells`, over `extent` pixels.
inline AxisRange sample_axis(std::size_t c, std::size_t cells, std::size_t s, std::size_t n,
                             std::size_t extent) noexcept {
    const float fc = float(c), fcells = float(cells), fext = float(extent), fs = float(s), fn = float(n);
    const std::size_t lo = floor_to_size((fs / fn + fc) / fcells * fext);
    const std::size_t hi = ceil_to_size(((fs + 1.0f) / fn + fc) / fcells * fext);
    return normalize_axis(lo, hi, extent);
}

}  // namespace

// ---- Summed-area tables ---------------------------------------------------------------

namespace {

// One table entry: red, green, blue and an unused lane that stays 0.
using Sum32 = RgbaSums::Sum32;
using Sum64 = uint64_t __attribute__((vector_size(32)));
using Bytes4 = uint8_t __attribute__((vector_size(4)));

constexpr std::size_t STORAGE_ALIGN = 64;
// Up to this much memory for the per-band column sums of a parallel build.
constexpr std::size_t BAND_SCRATCH_BYTES = std::size_t(8) << 20;
// Below this many pixels the build stays on the calling thread. Above it the bands also wake the
// pool threads the cell loop needs next.
constexpr std::size_t PARALLEL_BUILD_PIXELS = std::size_t(1) << 16;

// Vectors are handed out through references: 32-byte vector values cross no call.
template <class V>
inline void pixel_lanes(const uint8_t* p, V& v) noexcept {
    Bytes4 bytes;
    std::memcpy(&bytes, p, 4);
    v = __builtin_convertvector(bytes, V);
    v[3] = 0;  // alpha is ignored
}

#if defined(__SSE2__)
// The compiler extracts the bytes one by one; two unpacks widen them in place.
template <>
inline void pixel_lanes<Sum32>(const uint8_t* p, Sum32& v) noexcept {
    uint32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(int(word & 0x00FFFFFFu));  // alpha is ignored
    v = Sum32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}
#endif

// Builds the tables row band by row band. Pixel row y adds into column sums; table row y + 1 is
// the running sum of those along x. A band starts from the column sums of all rows above it, so
// the bands are independent once those are known, and integer sums make any split exact.
template <class V, bool All, bool Even>
struct SumBuilder {
    std::span<const uint8_t> rgba;
    std::size_t w = 0, h = 0, stride = 0;
    V* all = nullptr;
    V* even = nullptr;
    std::size_t parity = 0;  // of the image pixel that is (0, 0) here
    std::size_t x0 = 0;      // the image column that is column 0 here
    std::size_t row_pixels = 0;  // pixels in a row of the bytes (w when the tables span the image)

    std::size_t byte_at(std::size_t x, std::size_t y) const noexcept { return (y * row_pixels + x0 + x) * 4; }

    bool row_inside(std::size_t y) const noexcept { return byte_at(w, y) <= rgba.size(); }

    // A pixel of a row that runs past the end of the bytes: missing bytes count as 0.
    void guarded_pixel(std::size_t x, std::size_t y, V& v) const noexcept {
        v = V{};
        const std::size_t i = byte_at(x, y);
        for (int c = 0; c < 3; ++c)
            if (i + std::size_t(c) < rgba.size()) v[c] = rgba[i + std::size_t(c)];
    }

    template <bool Inside>
    void pixel(const uint8_t* row, std::size_t x, std::size_t y, V& v) const noexcept {
        if constexpr (Inside) {
            pixel_lanes(row + 4 * x, v);
        } else {
            guarded_pixel(x, y, v);
        }
    }

    template <bool Inside>
    void column_row(std::size_t y, V* acc_all, V* acc_even) const noexcept {
        const uint8_t* row = rgba.data() + (Inside ? byte_at(0, y) : 0);
        V mask = {};
        if (((y + parity) & 1) == 0) mask = ~mask;
        for (std::size_t x = 0; x < w; ++x) {
            V p;
            pixel<Inside>(row, x, y, p);
            if constexpr (All) acc_all[x] += p;
            if constexpr (Even) acc_even[x] += p & mask;
            mask = ~mask;
        }
    }

    // Calls row(y, inside) for y0 .. y1 - 1, inside a std::bool_constant: rows whose bytes all
    // exist take the unguarded loads.
    template <typename Row>
    void for_rows(std::size_t y0, std::size_t y1, Row&& row) const noexcept {
        for (std::size_t y = y0; y < y1; ++y) {
            if (row_inside(y)) {
                row(y, std::true_type{});
            } else {
                row(y, std::false_type{});
            }
        }
    }

    // Adds the pixel rows [y0, y1) into the column sums.
    void column_sums(std::size_t y0, std::size_t y1, V* acc_all, V* acc_even) const noexcept {
        for_rows(y0, y1, [&](std::size_t y, auto inside) { column_row<decltype(inside)::value>(y, acc_all, acc_even); });
    }

    template <bool Inside>
    void table_row(std::size_t y, V* acc_all, V* acc_even) const noexcept {
        const uint8_t* row = rgba.data() + (Inside ? byte_at(0, y) : 0);
        V* out_all = All ? all + (y + 1) * stride : nullptr;
        V* out_even = Even ? even + (y + 1) * stride : nullptr;
        V run_all = {}, run_even = {};
        if constexpr (All) out_all[0] = V{};
        if constexpr (Even) out_even[0] = V{};
        std::size_t x = 0;
#if defined(__SSE2__)
        if constexpr (Inside && All && !Even && std::is_same_v<V, Sum32>) {
            // Four pixels at a time: one load widened in registers. The same integer sums.
            const __m128i zero = _mm_setzero_si128();
            const __m128i colour = _mm_set1_epi32(0x00FFFFFF);  // alpha is ignored
            __m128i run = zero;
            auto step = [&](__m128i p, std::size_t at) {
                __m128i* acc = reinterpret_cast<__m128i*>(acc_all + at);
                const __m128i a = _mm_add_epi32(_mm_loadu_si128(acc), p);
                _mm_storeu_si128(acc, a);
                run = _mm_add_epi32(run, a);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out_all + at + 1), run);
            };
            for (; x + 4 <= w; x += 4) {
                const __m128i px =
                    _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x)), colour);
                const __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
                step(_mm_unpacklo_epi16(lo, zero), x);
                step(_mm_unpackhi_epi16(lo, zero), x + 1);
                step(_mm_unpacklo_epi16(hi, zero), x + 2);
                step(_mm_unpackhi_epi16(hi, zero), x + 3);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&run_all), run);
        }
#endif
        V mask = {};
        if (((y + parity + x) & 1) == 0) mask = ~mask;
        for (; x < w; ++x) {
            V p;
            pixel<Inside>(row, x, y, p);
            if constexpr (All) {
                acc_all[x] += p;
                run_all += acc_all[x];
                out_all[x + 1] = run_all;
            }
            if constexpr (Even) {
                acc_even[x] += p & mask;
                run_even += acc_even[x];
                out_even[x + 1] = run_even;
            }
            mask = ~mask;
        }
    }

    // Writes table rows y0 + 1 .. y1, starting from the column sums of the rows above y0.
    void table_rows(std::size_t y0, std::size_t y1, V* acc_all, V* acc_even) const noexcept {
        for_rows(y0, y1, [&](std::size_t y, auto inside) { table_row<decltype(inside)::value>(y, acc_all, acc_even); });
    }

    void run() const {
        if constexpr (All) std::fill(all, all + stride, V{});
        if constexpr (Even) std::fill(even, even + stride, V{});
        constexpr std::size_t kinds = std::size_t(All) + std::size_t(Even);
        std::size_t bands = 1;
        if (w * h >= PARALLEL_BUILD_PIXELS && h >= 2) {
            // One thread gains nothing from bands: their column totals are a second pass.
            const std::size_t threads =
                std::min<std::size_t>(std::size_t(std::max(1, tbb::this_task_arena::max_concurrency())),
                                      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
            const std::size_t by_memory = std::max<std::size_t>(1, BAND_SCRATCH_BYTES / (kinds * w * sizeof(V)));
            // One band per thread for mid-sized images; more, for balance, once bands are large.
            const std::size_t balanced = std::clamp(w * h / PARALLEL_BUILD_PIXELS, threads, 4 * threads);
            bands = threads <= 1 ? 1 : std::min({h, balanced, by_memory});
        }
        // acc[band][kind][x]: first each band's own column totals, then those of the bands above it.
        std::vector<V> acc(bands * kinds * w);
        auto band_acc = [&](std::size_t b, std::size_t kind) { return acc.data() + (b * kinds + kind) * w; };
        auto acc_all = [&](std::size_t b) { return All ? band_acc(b, 0) : nullptr; };
        auto acc_even = [&](std::size_t b) { return Even ? band_acc(b, All ? 1 : 0) : nullptr; };
        auto band_start = [&](std::size_t b) { return h * b / bands; };
        if (bands == 1) {
            table_rows(0, h, acc_all(0), acc_even(0));
            return;
        }
        // One band per task, so every thread gets its share of rows.
        auto each_band = [&](std::size_t count, auto&& band) {
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, count, 1),
                [&](const tbb::blocked_range<std::size_t>& r) {
                    for (std::size_t b = r.begin(); b != r.end(); ++b) band(b, band_start(b), band_start(b + 1));
                },
                tbb::simple_partitioner());
        };
        each_band(bands - 1, [&](std::size_t b, std::size_t y0, std::size_t y1) {
            column_sums(y0, y1, acc_all(b), acc_even(b));
        });
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            for (std::size_t x = 0; x < w; ++x) {
                V above = {};
                for (std::size_t b = 0; b < bands; ++b) {
                    V& slot = band_acc(b, kind)[x];
                    const V own = slot;
                    slot = above;
                    above += own;
                }
            }
        }
        each_band(bands, [&](std::size_t b, std::size_t y0, std::size_t y1) {
            table_rows(y0, y1, acc_all(b), acc_even(b));
        });
    }
};

// Tables of the w x h pixels at column x0 of rows that are row_pixels long.
struct BuildArea {
    std::size_t w = 0, h = 0, x0 = 0, row_pixels = 0, parity = 0;
};

template <class V, bool All, bool Even>
void build_sums(std::span<const uint8_t> rgba, const BuildArea& a, V* all, V* even) {
    SumBuilder<V, All, Even>{rgba, a.w, a.h, a.w + 1, all, even, a.parity, a.x0, a.row_pixels}.run();
}

template <class V>
void build_tables(std::span<const uint8_t> rgba, const BuildArea& a, V* all, V* even) {
    if (all != nullptr && even != nullptr) {
        build_sums<V, true, true>(rgba, a, all, even);
    } else if (all != nullptr) {
        build_sums<V, true, false>(rgba, a, all, nullptr);
    } else {
        build_sums<V, false, true>(rgba, a, nullptr, even);
    }
}

// Table storage. Large tables come from huge-page mappings kept for the next conversion: a
// fresh mapping costs a page fault per 4 KiB on first touch, which outweighs the build itself.
struct SumBlock {
    void* data = nullptr;
    std::size_t bytes = 0;   // usable size
    bool mapped = false;
};

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;
// The cell loop's tasks each take a block for their rows' tables and give it back; enough are kept
// for every pool thread to find one, within a cap on what stays mapped between conversions.
constexpr std::size_t KEPT_BLOCKS = 16;
constexpr std::size_t LARGEST_KEPT = std::size_t(128) << 20;  // larger tables are unmapped at once
constexpr std::size_t KEPT_BYTES = std::size_t(256) << 20;

class SumBlockCache {
public:
    SumBlock take(std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = KEPT_BLOCKS;
        for (std::size_t i = 0; i < count_; ++i)
            if (kept_[i].bytes >= bytes && (best == KEPT_BLOCKS || kept_[i].bytes < kept_[best].bytes)) best = i;
        if (best == KEPT_BLOCKS) return {};
        const SumBlock b = kept_[best];
        kept_[best] = kept_[--count_];
        return b;
    }
    // Returns the block that no longer fits, if any.
    SumBlock keep(const SumBlock& b) {
        if (b.bytes > LARGEST_KEPT) return b;
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t total = 0;
        for (std::size_t i = 0; i < count_; ++i) total += kept_[i].bytes;
        if (count_ < KEPT_BLOCKS && total + b.bytes <= KEPT_BYTES) {
            kept_[count_++] = b;
            return {};
        }
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < count_; ++i)
            if (kept_[i].bytes < kept_[smallest].bytes) smallest = i;
        if (count_ == 0 || kept_[smallest].bytes >= b.bytes || total - kept_[smallest].bytes + b.bytes > KEPT_BYTES)
            return b;
        const SumBlock out = kept_[smallest];
        kept_[smallest] = b;
        return out;
    }

private:
    std::mutex mutex_;
    SumBlock kept_[KEPT_BLOCKS];
    std::size_t count_ = 0;
};

SumBlockCache& sum_block_cache() {
    // Never destroyed: a table may outlive static destruction.
    static SumBlockCache* cache = new SumBlockCache;
    return *cache;
}

void unmap_block(const SumBlock& b) {
    if (b.data != nullptr) munmap(b.data, b.bytes);
}

// One small block kept per thread: the cell loop's tasks each build tables of a few rows, and
// taking fresh heap blocks of that size over and over scatters them through the heap.
struct LocalBlock {
    SumBlock block;
    ~LocalBlock() {
        if (block.data != nullptr) ::operator delete(block.data, std::align_val_t(STORAGE_ALIGN));
    }
};
thread_local LocalBlock local_block;

SumBlock acquire_sum_block(std::size_t bytes) {
    if (bytes < HUGE_PAGE) {
        SumBlock& kept = local_block.block;
        if (kept.data != nullptr && kept.bytes >= bytes) return std::exchange(kept, SumBlock{});
        void* p = ::operator new(std::max<std::size_t>(bytes, 1), std::align_val_t(STORAGE_ALIGN));
        return {p, bytes, false};
    }
    if (SumBlock b = sum_block_cache().take(bytes); b.data != nullptr) return b;
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * HUGE_PAGE) throw std::bad_alloc();
    const std::size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    // Over-map by one huge page and cut the mapping to a huge-page boundary.
    void* raw = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t tail = start + size + HUGE_PAGE - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
    madvise(p, size, MADV_HUGEPAGE);  // a hint; without huge pages the mapping still works
    return {p, size, true};
}

void release_sum_block(const SumBlock& b) {
    if (!b.mapped) {
        // A task that waits inside the cell loop may run another task's tables on this thread:
        // the larger block is kept.
        SumBlock& kept = local_block.block;
        SumBlock spare = b;
        if (kept.data == nullptr || kept.bytes < b.bytes) std::swap(kept, spare);
        if (spare.data != nullptr) ::operator delete(spare.data, std::align_val_t(STORAGE_ALIGN));
        return;
    }
    unmap_block(sum_block_cache().keep(b));
}

template <class V>
inline RgbaSums::Rgb64 corner_sums(const void* table, std::size_t stride, const PixelRect& c) noexcept {
    const V* t = static_cast<const V*>(table);
    // Unsigned wrap-around cancels exactly: the true sum is never negative.
    const V s = t[c.y1 * stride + c.x1] + t[c.y0 * stride + c.x0] - t[c.y0 * stride + c.x1] -
                t[c.y1 * stride + c.x0];
    return {uint64_t(s[0]), uint64_t(s[1]), uint64_t(s[2])};
}

}  // namespace

bool RgbaSums::needs_wide_sums(std::size_t w, std::size_t h) noexcept {
    // 255 * 16843009 = 2^32 - 1: the whole image, and so every rectangle, fits in 32 bits.
    std::size_t pixels = 0;
    return __builtin_mul_overflow(w, h, &pixels) || pixels > 16843009u;
}

RgbaSums::RgbaSums(std::size_t w, std::size_t h, std::span<const uint8_t> rgba, SumTables tables, bool force_wide)
    : width(w), height(h), row0_(0), row1_(h), col0_(0), col1_(w) {
    build(rgba, tables, force_wide);
}

RgbaSums::RgbaSums(std::size_t w, std::size_t h, std::span<const uint8_t> rgba, SumTables tables, RowBand band)
    : RgbaSums(w, h, rgba, tables, band, RowBand{0, w}) {}

RgbaSums::RgbaSums(std::size_t w, std::size_t h, std::span<const uint8_t> rgba, SumTables tables, RowBand band,
                   RowBand columns)
    : width(w), height(h), rgba_(rgba), row0_(std::min(band.begin, h)), row1_(std::clamp(band.end, row0_, h)),
      col0_(std::min(columns.begin, w)), col1_(std::clamp(columns.end, col0_, w)) {
    // The band's rows are the image to build from; bytes before them are skipped.
    std::size_t skip = 0;
    if (__builtin_mul_overflow(row0_, w, &skip) || __builtin_mul_overflow(skip, std::size_t{4}, &skip))
        invariant_failure("summed-area table size overflows");
    build(rgba.subspan(std::min(skip, rgba.size())), tables, false);
}

void RgbaSums::build(std::span<const uint8_t> rgba, SumTables tables, bool force_wide) {
    const std::size_t w = col1_ - col0_, h = row1_ - row0_;
    std::size_t entries = 0;
    if (w == std::numeric_limits<std::size_t>::max() || h == std::numeric_limits<std::size_t>::max() ||
        __builtin_mul_overflow(w + 1, h + 1, &entries) ||
        entries > std::numeric_limits<std::size_t>::max() / (2 * sizeof(Sum64)))
        invariant_failure("summed-area table size overflows");
    stride = w + 1;
    // Every rectangle the tables answer lies in the band, so its size decides the width.
    wide_ = force_wide || needs_wide_sums(w, h);
    const bool want_all = (uint8_t(tables) & uint8_t(SumTables::All)) != 0;
    const bool want_even = (uint8_t(tables) & uint8_t(SumTables::Even)) != 0;
    const std::size_t entry = wide_ ? sizeof(Sum64) : sizeof(Sum32);
    const std::size_t table_bytes = entries * entry;
    const std::size_t bytes = table_bytes * (std::size_t(want_all) + std::size_t(want_even));
    // Uninitialised: the build writes every entry.
    const SumBlock block = acquire_sum_block(bytes);
    storage_ = std::shared_ptr<const void>(block.data, [block](const void*) { release_sum_block(block); });
    uint8_t* base = static_cast<uint8_t*>(block.data);
    uint8_t* all = want_all ? base : nullptr;
    uint8_t* even = want_even ? base + (want_all ? table_bytes : 0) : nullptr;
    const BuildArea area{w, h, col0_, width, (row0_ + col0_) & 1};
    if (wide_) {
        build_tables<Sum64>(rgba, area, reinterpret_cast<Sum64*>(all), reinterpret_cast<Sum64*>(even));
    } else {
        build_tables<Sum32>(rgba, area, reinterpret_cast<Sum32*>(all), reinterpret_cast<Sum32*>(even));
    }
    all_ = all;
    even_ = even;
    Table* views[6] = {&sum_r, &sum_g, &sum_b, &even_r, &even_g, &even_b};
    for (int i = 0; i < 6; ++i) {
        Table& t = *views[i];
        t.data_ = i < 3 ? all_ : even_;
        t.entries_ = entries;
        t.lane_ = uint8_t(i % 3);
        t.wide_ = wide_;
    }
}

RgbaSums::Rgb64 RgbaSums::pixel_sums(const PixelRect& c, bool even_only) const noexcept {
    Rgb64 s;
    for (std::size_t y = c.y0; y < c.y1; ++y)
        for (std::size_t x = c.x0; x < c.x1; ++x) {
            if (even_only && ((x + y) & 1) != 0) continue;
            const std::size_t i = (y * width + x) * 4;
            if (i < rgba_.size()) s.r += rgba_[i];
            if (i + 1 < rgba_.size()) s.g += rgba_[i + 1];
            if (i + 2 < rgba_.size()) s.b += rgba_[i + 2];
        }
    return s;
}

uint64_t RgbaSums::Table::operator[](std::size_t i) const noexcept {
    if (i >= size()) invariant_failure("summed-area table index outside the table");
    if (wide_) return static_cast<const Sum64*>(data_)[i][lane_];
    return static_cast<const Sum32*>(data_)[i][lane_];
}

bool RgbaSums::Table::operator==(const Table& other) const noexcept {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i] != other[i]) return false;
    return true;
}

uint64_t RgbaSums::rect_sum(const Table& t, PixelRect r) const noexcept {
    PixelRect c = clamp_rect(r);
    if (!in_band(c)) invariant_failure("rect_sum outside the table");
    to_table(c);
    if (c.y1 * stride + c.x1 >= t.size()) invariant_failure("rect_sum outside the table");
    return t[c.y1 * stride + c.x1] + t[c.y0 * stride + c.x0] - t[c.y0 * stride + c.x1] - t[c.y1 * stride + c.x0];
}

uint64_t RgbaSums::rect_sum(std::span<const uint64_t> t, PixelRect r) const noexcept {
    const PixelRect c = clamp_rect(r);
    if (c.y1 * stride + c.x1 >= t.size()) invariant_failure("rect_sum outside the table");
    return t[c.y1 * stride + c.x1] + t[c.y0 * stride + c.x0] - t[c.y0 * stride + c.x1] - t[c.y1 * stride + c.x0];
}

RgbaSums::Rgb64 RgbaSums::rect_rgb_other(PixelRect r) const noexcept {
    if (all_ == nullptr) invariant_failure("summed-area table of all pixels not built");
    PixelRect c = clamp_rect(r);
    if (!in_band(c)) return pixel_sums(c, false);
    to_table(c);
    return wide_ ? corner_sums<Sum64>(all_, stride, c) : corner_sums<Sum32>(all_, stride, c);
}

RgbaSums::Rgb64 RgbaSums::rect_rgb_even(PixelRect r) const noexcept {
    if (even_ == nullptr) invariant_failure("checkerboard summed-area table not built");
    PixelRect c = clamp_rect(r);
    if (!in_band(c)) return pixel_sums(c, true);
    to_table(c);
    return wide_ ? corner_sums<Sum64>(even_, stride, c) : corner_sums<Sum32>(even_, stride, c);
}

// ---- Cell and sample rectangles ----------------------------------------------------------

PixelRect normalize_bounds(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, std::size_t width,
                           std::size_t height) noexcept {
    const AxisRange x = normalize_axis(x0, x1, width), y = normalize_axis(y0, y1, height);
    return {x.lo, y.lo, x.hi, y.hi};
}

PixelRect region_bounds(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t width,
                        std::size_t height) noexcept {
    if (cols == 0 || rows == 0) return {0, 0, 1, 1};
    const float fc = float(cols), fr = float(rows), fw = float(width), fh = float(height);
    const float c = float(col), r = float(row);
    const std::size_t x0 = floor_to_size(c / fc * fw);
    const std::size_t y0 = floor_to_size(r / fr * fh);
    const std::size_t x1 = ceil_to_size((c + 1.0f) / fc * fw);
    const std::size_t y1 = ceil_to_size((r + 1.0f) / fr * fh);
    return normalize_bounds(x0, y0, x1, y1, width, height);
}

PixelRect subregion_bounds(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t sx,
                           std::size_t sy, std::size_t sw, std::size_t sh, std::size_t width,
                           std::size_t height) noexcept {
    if (cols == 0 || rows == 0) return {0, 0, 1, 1};
    if (sw == 0 || sh == 0) return region_bounds(col, row, cols, rows, width, height);
    const AxisRange x = sample_axis(col, cols, sx, sw, width), y = sample_axis(row, rows, sy, sh, height);
    return {x.lo, y.lo, x.hi, y.hi};
}

namespace {

// The cuts of one cell along one axis. The cells of a row share their rows' cuts, and the cell
// loops run a row's cells one after another on a thread: the last cuts of each grid height are
// kept per thread.
struct AxisCuts {
    std::size_t cell = SIZE_MAX, cells = 0, extent = 0, n = 0;
    std::size_t lo[64], hi[64];
};

void cut_axis(std::size_t c, std::size_t cells, std::size_t n, std::size_t extent, std::size_t* lo, std::size_t* hi) {
    for (std::size_t s = 0; s < n; ++s) {
        const AxisRange r = sample_axis(c, cells, s, n, extent);
        lo[s] = r.lo;
        hi[s] = r.hi;
    }
}

const AxisCuts& row_cuts(std::size_t row, std::size_t rows, std::size_t sh, std::size_t height) {
    thread_local AxisCuts kept[8];  // by grid height, the usual grids' heights apart
    AxisCuts& k = kept[sh & 7];
    if (k.cell != row || k.cells != rows || k.n != sh || k.extent != height) {
        cut_axis(row, rows, sh, height, k.lo, k.hi);
        k.cell = row, k.cells = rows, k.n = sh, k.extent = height;
    }
    return k;
}

}  // namespace

CellSampleRects::CellSampleRects(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows,
                                 std::size_t sw, std::size_t sh, std::size_t width, std::size_t height) noexcept
    : col_(col), row_(row), cols_(cols), rows_(rows), sw_(sw), sh_(sh), width_(width), height_(height) {
    static_assert(MAX_AXIS <= 64);
    direct_ = cols == 0 || rows == 0 || sw == 0 || sh == 0 || sw > MAX_AXIS || sh > MAX_AXIS;
    if (direct_) return;
    cut_axis(col, cols, sw, width, x0_, x1_);
    const AxisCuts& y = row_cuts(row, rows, sh, height);
    std::copy(y.lo, y.lo + sh, y0_);
    std::copy(y.hi, y.hi + sh, y1_);
}

PixelRect CellSampleRects::cut(std::size_t sx, std::size_t sy) const noexcept {
    return subregion_bounds(col_, row_, cols_, rows_, sx, sy, sw_, sh_, width_, height_);
}

bool interlace_skip_sample(std::size_t sx, std::size_t sy, std::size_t sw, std::size_t sh,
                           InterlaceSampling mode) noexcept {
    const bool vertical = (sy & 1) == 1 && sh > 1;
    const bool horizontal = (sx & 1) == 1 && sw > 1;
    switch (mode) {
        case InterlaceSampling::Vertical: return vertical;
        case InterlaceSampling::Horizontal: return horizontal;
        case InterlaceSampling::Both: return vertical || horizontal;
        default: return false;
    }
}

// ---- Rectangle means --------------------------------------------------------------------------

Rgbf average_region_interlaced_sums(const RgbaSums& s, PixelRect r) noexcept {
    if (r.empty()) return {0, 0, 0};
    const std::size_t count = (r.x1 - r.x0) * (r.y1 - r.y0);
    const std::size_t n = count / 2 + ((count & 1) == 1 && ((r.x0 + r.y0) & 1) == 0 ? 1 : 0);
    if (n == 0) return {0, 0, 0};
    return mean_of_sums(s.rect_rgb_even(r), n);
}

// ---- Per-sample colour treatment -----------------------------------------------------------------

Rgbf pull_toward_reference(const Rgbf& sample, const Rgbf& reference, const GeometricScanSettings& s) noexcept {
    return distort_color(blend_rgb(sample, reference, unit_clamp(s.prefilter_strength)), s);
}

// ---- Pixel helpers ------------------------------------------------------------------------------------

Rgbf sample_pixel_rgb(std::span<const uint8_t> rgba, std::size_t width, std::size_t height, std::size_t x,
                      std::size_t y) noexcept {
    if (width == 0 || height == 0) return {0, 0, 0};
    x = std::min(x, width - 1);
    y = std::min(y, height - 1);
    std::size_t pixel = 0, index = 0;
    if (__builtin_mul_overflow(width, y, &pixel) || __builtin_add_overflow(pixel, x, &pixel) ||
        __builtin_mul_overflow(pixel, std::size_t{4}, &index) || index + 2 >= rgba.size() || index + 2 < index)
        return {0, 0, 0};
    return {float(rgba[index]) / 255.0f, float(rgba[index + 1]) / 255.0f, float(rgba[index + 2]) / 255.0f};
}

std::pair<std::size_t, std::size_t> center_point_in_bounds(PixelRect r) noexcept {
    const std::size_t dx = r.x1 < r.x0 ? 0 : r.x1 - r.x0;
    const std::size_t dy = r.y1 < r.y0 ? 0 : r.y1 - r.y0;
    return {r.x0 + dx / 2, r.y0 + dy / 2};
}

float gradient_magnitude(std::span<const uint8_t> rgba, std::size_t width, std::size_t height, std::size_t x,
                         std::size_t y) noexcept {
    if (width < 3 || height < 3) return 0.0f;
    auto L = [&](std::size_t px, std::size_t py) { return pixel_luma(sample_pixel_rgb(rgba, width, height, px, py)); };
    const std::size_t left = x == 0 ? 0 : x - 1, up = y == 0 ? 0 : y - 1;
    const std::size_t right = x + 1 < width ? x + 1 : width - 1;
    const std::size_t down = y + 1 < height ? y + 1 : height - 1;
    const float g = 0.5f * (std::fabs(L(x, down) - L(x, up)) + std::fabs(L(right, y) - L(left, y))) +
                    0.1f * std::fabs(L(x, y) - 0.5f);
    return std::clamp(g, 0.0f, 1.0f);
}

// ---- Mode 3 sparse samples ----------------------------------------------------------------------------

void sample_cell_rgbs_sparse(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t width,
                             std::size_t height, const RgbaSums& sums, const Rgbf& reference,
                             const GeometricScanSettings& s, std::size_t sw, std::size_t sh, std::vector<Rgbf>& out) {
    const CellSampleRects rects(col, row, cols, rows, sw, sh, width, height);
    // The common case: every rectangle inside one band of 32-bit tables, the pull worked out once.
    if (rects.by_axis() && width > 0 && height > 0 && s.interlace_sampling == InterlaceSampling::None &&
        sums.covers_narrow_even({rects.x0(0), rects.y0(0), rects.x1(sw - 1), rects.y1(sh - 1)})) {
        const float t = unit_clamp(s.prefilter_strength);
        const float keep = 1.0f - t;
        const float pulled[3] = {reference[0] * t, reference[1] * t, reference[2] * t};
        const float boost = s.palette_boost > 0.1f ? s.palette_boost : 0.1f;
        const float level = 0.25f * s.level_bias;
        const std::size_t first = out.size();
        out.resize(first + sw * sh);
        Rgbf* next = out.data() + first;
        for (std::size_t sy = 0; sy < sh; ++sy)
            for (std::size_t sx = 0; sx < sw; ++sx) {
                const PixelRect r{rects.x0(sx), rects.y0(sy), rects.x1(sx), rects.y1(sy)};
                const std::size_t count = (r.x1 - r.x0) * (r.y1 - r.y0);
                const std::size_t n = count / 2 + ((count & 1) == 1 && ((r.x0 + r.y0) & 1) == 0 ? 1 : 0);
                Rgbf m{0, 0, 0};
                if (n != 0) {
                    const RgbaSums::Sum32 v = sums.narrow_rect_sums_even(r);
                    m = mean_of_sums({v[0], v[1], v[2]}, n);
                }
                Rgbf c{m[0] * keep + pulled[0], m[1] * keep + pulled[1], m[2] * keep + pulled[2]};
                if (s.monochrome) {
                    const float y = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
                    c = {y, y, y};
                }
                for (float& x : c) x = unit_clamp((x - 0.5f) * boost + 0.5f + level);
                *next++ = c;
            }
        return;
    }
    for (std::size_t sy = 0; sy < sh; ++sy) {
        for (std::size_t sx = 0; sx < sw; ++sx) {
            if (interlace_skip_sample(sx, sy, sw, sh, s.interlace_sampling)) continue;
            const PixelRect r = rects(sx, sy);
            out.push_back(pull_toward_reference(average_region_interlaced_sums(sums, r), reference, s));
        }
    }
}

std::vector<Rgbf> sample_cell_rgbs_sparse(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows,
                                          std::size_t width, std::size_t height, const RgbaSums& sums,
                                          const Rgbf& reference, const GeometricScanSettings& s, std::size_t sw,
                                          std::size_t sh) {
    std::vector<Rgbf> out;
    if (sw != 0 && sh != 0 && sw <= 4096 && sh <= 4096) out.reserve(sw * sh);
    sample_cell_rgbs_sparse(col, row, cols, rows, width, height, sums, reference, s, sw, sh, out);
    return out;
}

}  // namespace tazu
