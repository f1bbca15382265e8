#include "effects/box_blur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "effects/lanes.hpp"
#include "effects/map_passes.hpp"

namespace tazu {

namespace {

int64_t clamp_pos(int64_t v, int64_t len) noexcept {
    return v < 0 ? 0 : (v > len - 1 ? len - 1 : v);
}

// Sum of the 2r+1 clamped samples centred on position 0 of a line of len values.
// Sample by sample while the window is no longer than the line; beyond that the
// repeated edge samples are multiplied so the cost stays O(len) for any radius.
template <typename Get>
float initial_window(Get get, int64_t len, int64_t r) {
    float sum = 0.0f;
    if (r < len) {
        for (int64_t k = -r; k <= r; ++k) sum += get(clamp_pos(k, len));
        return sum;
    }
    sum = get(0) * static_cast<float>(r + 1);
    for (int64_t k = 1; k < len; ++k) sum += get(k);
    sum += get(len - 1) * static_cast<float>(r - (len - 1));
    return sum;
}

// v[k] = v[k] / div for k < n.
inline void divide_lanes(float* v, int64_t n, float div) noexcept {
    const Lanes4 d = {div, div, div, div};
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) store4(v + k, load4(v + k) / d);
    for (; k < n; ++k) v[k] = v[k] / div;
}

// Where the row pass of a blur reads its rows: rows(y, count, scratch) gives `count`
// consecutive rows starting at y, either in place or built in `scratch` (8 rows' room).
struct PlainRows {
    static constexpr bool needs_scratch = false;
    const float* src;
    int64_t stride;
    const float* rows(int64_t y, int64_t, float*) const noexcept { return src + y * stride; }
    // Elements [e0, e1) of row y into out.
    void part(int64_t y, int64_t e0, int64_t e1, float* out) const noexcept {
        std::memcpy(out, src + y * stride + e0, static_cast<std::size_t>(e1 - e0) * sizeof(float));
    }
};

// A map read through its normalisation.
struct ScaledRows {
    static constexpr bool needs_scratch = true;
    const float* src;
    int64_t stride;
    MapScale scale;
    // Elements [e0, e1) from the start of row y, running on into the rows after it.
    void part(int64_t y, int64_t e0, int64_t e1, float* out) const noexcept {
        apply_view(scale, src + y * stride + e0, out, e1 - e0);
    }
    const float* rows(int64_t y, int64_t count, float* scratch) const noexcept {
        part(y, 0, count * stride, scratch);
        return scratch;
    }
};

// The luma map of an RGBA buffer (pixels past the buffer read as 0).
struct LumaRows {
    static constexpr bool needs_scratch = true;
    const uint8_t* rgba;
    std::size_t pixels;
    int64_t w;
    void part(int64_t y, int64_t e0, int64_t e1, float* out) const noexcept {
        const std::size_t first = static_cast<std::size_t>(y * w + e0);
        const std::size_t want = static_cast<std::size_t>(e1 - e0);
        const std::size_t have = first < pixels ? std::min(want, pixels - first) : 0;
        luma_of_bytes(rgba + first * 4, have, out);
        std::fill(out + have, out + want, 0.0f);
    }
    const float* rows(int64_t y, int64_t count, float* scratch) const noexcept {
        part(y, 0, count * w, scratch);
        return scratch;
    }
};

// What the column pass stores: emit(mean, at) for the value of element `at`, four lanes
// or one at a time.
struct StoreMean {
    Lanes4 operator()(Lanes4 mean, int64_t) const noexcept { return mean; }
    float operator()(float mean, int64_t) const noexcept { return mean; }
};

// The mean clamped to 0..1, as the pixel blurs store it.
struct StoreClamped {
    Lanes4 operator()(Lanes4 mean, int64_t) const noexcept { return clamp01_4(mean); }
    float operator()(float mean, int64_t) const noexcept { return clamp01(mean); }
};

// clamp01(|g2 - 0.95 g7| * 4) of the blurs with radii 2 and 7.
struct XdogDifference {
    Lanes4 operator()(Lanes4 g2, Lanes4 g7, int64_t) const noexcept {
        return clamp01_4(abs4(g2 - splat4(0.95f) * g7) * splat4(4.0f));
    }
    float operator()(float g2, float g7, int64_t) const noexcept { return clamp01(std::fabs(g2 - 0.95f * g7) * 4.0f); }
};

// max(a - 0.78 b, 0) with the blur being b and a read at the same place.
struct DetailAboveMean {
    const float* a;
    Lanes4 operator()(Lanes4 mean, int64_t at) const noexcept { return max0_4(load4(a + at) - splat4(0.78f) * mean); }
    float operator()(float mean, int64_t at) const noexcept { return std::max(a[at] - 0.78f * mean, 0.0f); }
};

inline float peak_of(Lanes4 v, float m) noexcept {
    for (int k = 0; k < 4; ++k)
        if (v[k] > m) m = v[k];
    return m;
}

// Running sums along one row of w pixels, C interleaved channels, each channel its own
// sum: add the entering sample, subtract the leaving one.
template <int C>
void row_sums(const float* src, float* __restrict dst, int64_t w, int64_t r) {
    for (int c = 0; c < C; ++c) {
        float sum = initial_window([&](int64_t i) { return src[i * C + c]; }, w, r);
        for (int64_t x = 0; x < w; ++x) {
            const int64_t enter = (x + r + 1 < w ? x + r + 1 : w - 1) * C + c;
            const int64_t leave = (x - r > 0 ? x - r : 0) * C + c;
            dst[x * C + c] = sum;
            sum += src[enter] - src[leave];
        }
    }
}

// t[k * 8 + g] = rows[g][k] for the eight rows g and k < n.
void interleave8_rows(const float* const* rows, int64_t n, float* t) noexcept {
    int64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4)
        for (int half = 0; half < 2; ++half) {
            const float* const* s = rows + 4 * half;
            __m128 r0 = _mm_loadu_ps(s[0] + k), r1 = _mm_loadu_ps(s[1] + k), r2 = _mm_loadu_ps(s[2] + k),
                   r3 = _mm_loadu_ps(s[3] + k);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            float* d = t + k * 8 + 4 * half;
            _mm_storeu_ps(d, r0);
            _mm_storeu_ps(d + 8, r1);
            _mm_storeu_ps(d + 16, r2);
            _mm_storeu_ps(d + 24, r3);
        }
#endif
    for (; k < n; ++k)
        for (int g = 0; g < 8; ++g) t[k * 8 + g] = rows[g][k];
}

// The inverse: rows[g][k] = t[k * 8 + g].
void deinterleave8_rows(const float* t, int64_t n, float* const* rows) noexcept {
    int64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4)
        for (int half = 0; half < 2; ++half) {
            const float* s = t + k * 8 + 4 * half;
            __m128 r0 = _mm_loadu_ps(s), r1 = _mm_loadu_ps(s + 8), r2 = _mm_loadu_ps(s + 16), r3 = _mm_loadu_ps(s + 24);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            float* const* d = rows + 4 * half;
            _mm_storeu_ps(d[0] + k, r0);
            _mm_storeu_ps(d[1] + k, r1);
            _mm_storeu_ps(d[2] + k, r2);
            _mm_storeu_ps(d[3] + k, r3);
        }
#endif
    for (; k < n; ++k)
        for (int g = 0; g < 8; ++g) rows[g][k] = t[k * 8 + g];
}

// The row sums of eight rows at once (one row a lane), channel c of pixels [x0, x1) of rows w
// pixels long, from the sums at x0 in `sums`: `in` holds the rows interleaved, its first
// element being that of pixel `from`. at(x, sums) sees the sums at each pixel before the
// step past it; `sums` ends as those at x1. The steps are row_sums' own.
template <int C, typename At>
void row_chain8(const float* in, int64_t from, int64_t w, int64_t r, int c, int64_t x0, int64_t x1,
                std::array<Lanes4, 2>& sums, const At& at) {
    auto step = [&](int64_t x, int64_t enter_px, int64_t leave_px) {
        const float* e = in + ((enter_px - from) * C + c) * 8;
        const float* l = in + ((leave_px - from) * C + c) * 8;
        at(x, sums);
        sums[0] += load4(e) - load4(l);
        sums[1] += load4(e + 4) - load4(l + 4);
    };
    // Clamped positions only near the ends: inside [lo, hi) both samples are in the row.
    const int64_t lo = std::min(r, w), hi = std::max(lo, w - r - 1);
    const int64_t a = std::clamp(lo, x0, x1), b = std::clamp(hi, x0, x1);
    int64_t x = x0;
    for (; x < a; ++x) step(x, std::min(x + r + 1, w - 1), 0);
    for (; x < b; ++x) step(x, x + r + 1, x - r);
    for (; x < x1; ++x) step(x, w - 1, std::max(x - r, int64_t{0}));
}

// The sums of the eight rows' initial windows (one row a lane) for channel c of rows w
// pixels long.
template <int C>
std::array<Lanes4, 2> initial_sums8(const float* const* rows, int64_t w, int64_t r, int c) {
    std::array<Lanes4, 2> sums;
    for (int g = 0; g < 8; ++g)
        sums[g / 4][g % 4] = initial_window([&](int64_t i) { return rows[g][i * C + c]; }, w, r);
    return sums;
}

// Row means of eight consecutive rows at once: the rows interleaved so that each step
// moves all eight running sums (one row a lane) with whole-vector loads, then back.
// `lanes` holds room for 2 x 8 x stride floats.
template <int C>
void row_means8(const float* src, float* dst, int64_t stride, int64_t w, int64_t r, float div, float* lanes) {
    float* in = lanes;
    float* out = lanes + 8 * stride;
    const float* rows[8];
    float* out_rows[8];
    for (int64_t g = 0; g < 8; ++g) {
        rows[g] = src + g * stride;
        out_rows[g] = dst + g * stride;
    }
    interleave8_rows(rows, stride, in);
    const Lanes4 d = splat4(div);
    for (int c = 0; c < C; ++c) {
        std::array<Lanes4, 2> sums = initial_sums8<C>(rows, w, r, c);
        row_chain8<C>(in, 0, w, r, c, 0, w, sums, [&](int64_t x, const std::array<Lanes4, 2>& v) {
            float* o = out + (x * C + c) * 8;
            store4(o, v[0] / d);
            store4(o + 4, v[1] / d);
        });
    }
    deinterleave8_rows(out, stride, out_rows);
}

// One step of four rows' running sums (one row a lane): store the sums at `at`, then add
// the entering and subtract the leaving samples.
inline void row_step4(const float* s, float* d, int64_t stride, int64_t at, int64_t enter, int64_t leave,
                      Lanes4& sum) noexcept {
    d[at] = sum[0];
    d[stride + at] = sum[1];
    d[2 * stride + at] = sum[2];
    d[3 * stride + at] = sum[3];
    const Lanes4 in = {s[enter], s[stride + enter], s[2 * stride + enter], s[3 * stride + enter]};
    const Lanes4 out = {s[leave], s[stride + leave], s[2 * stride + leave], s[3 * stride + leave]};
    sum += in - out;
}

// row_sums of four consecutive rows at once, one row a lane (the rows are independent).
template <int C>
void row_sums4(const float* src, float* __restrict dst, int64_t stride, int64_t w, int64_t r) {
    for (int c = 0; c < C; ++c) {
        Lanes4 sum;
        for (int g = 0; g < 4; ++g)
            sum[g] = initial_window([&](int64_t i) { return src[g * stride + i * C + c]; }, w, r);
        auto step = [&](int64_t x, int64_t enter_px, int64_t leave_px) {
            row_step4(src, dst, stride, x * C + c, enter_px * C + c, leave_px * C + c, sum);
        };
        const int64_t lo = std::min(r, w), hi = std::max(lo, w - r - 1);
        for (int64_t x = 0; x < lo; ++x) step(x, std::min(x + r + 1, w - 1), 0);
        for (int64_t x = lo; x < hi; ++x) step(x, x + r + 1, x - r);
        for (int64_t x = hi; x < w; ++x) step(x, w - 1, std::max(x - r, int64_t{0}));
    }
}

// The column pass of one strip: `lanes` adjacent floats (columns, all their channels)
// starting at element k0 of a row, for N blurs of the same image, over rows y0..y1-1.
// One running sum per blur and lane in `sums`, carried from one call to the next; each
// sum starts from its initial window when y0 is 0. row_of(j, y) points at the strip's first
// value in blur j's row-pass row y, and emit(means..., at) is stored for element `at` of
// the whole map. Gives the largest stored value (at least 0).
template <std::size_t N, typename RowOf, typename Emit>
float column_means(const RowOf& row_of, float* dst, const std::array<float*, N>& sums, int64_t k0, int64_t lanes,
                   int64_t stride, int64_t y0, int64_t y1, int64_t h, const std::array<int64_t, N>& r,
                   const std::array<float, N>& div, const Emit& emit) {
    if (y0 == 0)
        for (std::size_t j = 0; j < N; ++j)
            for (int64_t k = 0; k < lanes; ++k)
                sums[j][k] = initial_window([&](int64_t i) { return row_of(j, i)[k]; }, h, r[j]);
    auto emit_all = [&](const auto& mean, int64_t at) {
        if constexpr (N == 1) return emit(mean[0], at);
        else return emit(mean[0], mean[1], at);
    };
    Lanes4 peaks = splat4(0.0f);
    float peak = 0.0f;
    for (int64_t y = y0; y < y1; ++y) {
        std::array<const float*, N> enter, leave;
        for (std::size_t j = 0; j < N; ++j) {
            enter[j] = row_of(j, clamp_pos(y + r[j] + 1, h));
            leave[j] = row_of(j, clamp_pos(y - r[j], h));
        }
        const int64_t at = y * stride + k0;
        int64_t k = 0;
        for (; k + 4 <= lanes; k += 4) {
            std::array<Lanes4, N> mean;
            for (std::size_t j = 0; j < N; ++j) {
                const Lanes4 sum = load4(sums[j] + k);
                mean[j] = sum / splat4(div[j]);
                store4(sums[j] + k, sum + (load4(enter[j] + k) - load4(leave[j] + k)));
            }
            const Lanes4 v = emit_all(mean, at + k);
            store4(dst + at + k, v);
            peaks = v > peaks ? v : peaks;
        }
        for (; k < lanes; ++k) {
            std::array<float, N> mean;
            for (std::size_t j = 0; j < N; ++j) {
                mean[j] = sums[j][k] / div[j];
                sums[j][k] += enter[j][k] - leave[j][k];
            }
            const float v = emit_all(mean, at + k);
            dst[at + k] = v;
            if (v > peak) peak = v;
        }
    }
    return peak_of(peaks, peak);
}

// Scratch rows of the calling thread, kept for its later blurs: every row-pass task needs some,
// and fresh blocks of this size for each task scatter through the heap. Slot 0 or 1; the
// buffer is valid until the thread's next call for the same slot.
float* thread_scratch(int slot, std::size_t n) {
    struct Buffer {
        std::unique_ptr<float[]> data;
        std::size_t size = 0;
    };
    thread_local Buffer buffers[2];
    Buffer& b = buffers[slot];
    if (b.size < n) {
        b.data = std::make_unique_for_overwrite<float[]>(n);
        b.size = n;
    }
    return b.data.get();
}

// The row pass of `group` consecutive rows (8, 4 or 1) of blur j into out.
template <int C, typename Rows>
void pass_row_group(const Rows& source, int64_t y, int64_t group, float* out, int64_t stride, int64_t w,
                    int64_t r, float div) {
    float* scratch = Rows::needs_scratch ? thread_scratch(0, static_cast<std::size_t>(8 * stride)) : nullptr;
    const float* in = source.rows(y, group, scratch);
    if (group == 8) {
        row_means8<C>(in, out, stride, w, r, div, thread_scratch(1, static_cast<std::size_t>(16 * stride)));
        return;
    }
    if (group == 4) row_sums4<C>(in, out, stride, w, r);
    else row_sums<C>(in, out, w, r);
    divide_lanes(out, group * stride, div);
}

// Rows [y, end) in groups of eight where they fit (then four, then one), each group's rows
// consecutive in the buffer that row_at(y) points into.
template <typename Pass>
void each_row_group(int64_t y, int64_t end, int64_t room_to_wrap, const Pass& pass) {
    while (y < end) {
        const int64_t room = std::min(end - y, room_to_wrap > 0 ? room_to_wrap - y % room_to_wrap : end - y);
        const int64_t group = room >= 8 ? 8 : room >= 4 ? 4 : 1;
        pass(y, group);
        y += group;
    }
}

// Room for the rings of row means of one blur: two megabytes, four for pixels (three
// channels make rows three times as long).
template <int C>
constexpr int64_t kRingValues = (int64_t{1} << 19) * (C > 1 ? 2 : 1);

// n floats from the start of a cache line: values stored at every row by one thread share
// no line with another thread's.
struct LineAligned {
    std::unique_ptr<float[]> room;
    float* data;
    explicit LineAligned(std::size_t n) : room(std::make_unique_for_overwrite<float[]>(n + 16)) {
        const std::size_t skew = reinterpret_cast<uintptr_t>(room.get()) / sizeof(float) % 16;
        data = room.get() + (16 - skew) % 16;
    }
};

// The same means as ring_blurs on the pool, with the image cut into strips of columns that
// each thread keeps through both passes: a blur's column pass and the next blur's strip then
// run on the data their thread wrote, and only the row sums cross between threads.
//
// A chunk of rows at a time, in two steps. First, by groups of rows, each row's running sums
// are carried along the whole row, and only the sums where each strip begins are kept, with
// the source values either side of each strip's edge (an image blurred in place changes under
// the strips). Then, a strip a task, each strip carries those sums over its own columns into
// its own ring of row means, and slides its column sums down the chunk. The sums follow the
// plain scan step for step, so the values are the same.
template <int C, std::size_t N, typename Rows, typename Emit>
float strip_blurs(const Rows& source, float* dst, int64_t w, int64_t h, const std::array<int64_t, N>& r,
                  const std::array<float, N>& div, int64_t reach, int64_t strip_count, const CancelFlag* cancel,
                  const Emit& emit) {
    const int64_t stride = w * C;
    const int64_t S = strip_count;
    // The strips' rings together hold as much as the ring form's.
    int64_t chunk = std::max<int64_t>(64, kRingValues<C> / (stride * int64_t{N}) / 8 * 8);
    int64_t ring = chunk + 2 * reach + 2;
    if (ring >= h) ring = chunk = h;
    const auto edge = [&](int64_t b) { return b * w / S; };  // first pixel of strip b
    int64_t widest = 0;
    for (int64_t b = 0; b < S; ++b) widest = std::max(widest, edge(b + 1) - edge(b));
    // Row pitch of a strip's ring, in whole cache lines.
    const int64_t pitch = (widest * C + 15) / 16 * 16;
    const int64_t halo = 2 * (reach + 1);  // pixels kept around each strip's left edge
    const int64_t halo_values = halo * C;
    constexpr int64_t kSums = int64_t{C} * int64_t{N};

    const LineAligned rings(static_cast<std::size_t>(S * N * ring * pitch));
    const LineAligned sums(static_cast<std::size_t>(S * N * pitch));
    const auto starts = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(ring * S * kSums));
    const auto halos = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(ring * S * halo_values));
    const auto peaks = std::make_unique<float[]>(static_cast<std::size_t>(S));
    const auto strip_ring = [&](int64_t b, std::size_t j) { return rings.data + (b * int64_t{N} + int64_t(j)) * ring * pitch; };
    const auto start_at = [&](int64_t y, int64_t b) { return starts.get() + ((y % ring) * S + b) * kSums; };
    const auto halo_at = [&](int64_t y, int64_t b) { return halos.get() + ((y % ring) * S + b) * halo_values; };

    // Step one for rows [y, y + count), count <= 8: the sums at each strip's first pixel and
    // the values around each strip's edge.
    const auto starts_of = [&](int64_t y, int64_t count) {
        float* scratch = Rows::needs_scratch ? thread_scratch(0, static_cast<std::size_t>(8 * stride)) : nullptr;
        const float* in = source.rows(y, count, scratch);
        const float* row[8];
        for (int64_t g = 0; g < 8; ++g) row[g] = in + std::min(g, count - 1) * stride;
        float* lanes = thread_scratch(1, static_cast<std::size_t>(8 * stride));
        interleave8_rows(row, stride, lanes);
        for (int64_t g = 0; g < count; ++g)
            for (int64_t b = 0; b < S; ++b) {
                const int64_t p0 = std::max<int64_t>(edge(b) - (reach + 1), 0), p1 = std::min(edge(b) + reach + 1, w);
                std::memcpy(halo_at(y + g, b) + (p0 - (edge(b) - (reach + 1))) * C, row[g] + p0 * C,
                            static_cast<std::size_t>((p1 - p0) * C) * sizeof(float));
            }
        for (std::size_t j = 0; j < N; ++j)
            for (int c = 0; c < C; ++c) {
                std::array<Lanes4, 2> sums = initial_sums8<C>(row, w, r[j], c);
                for (int64_t b = 0; b < S; ++b) {
                    for (int64_t g = 0; g < count; ++g) start_at(y + g, b)[j * C + c] = sums[g / 4][g % 4];
                    if (b + 1 < S) row_chain8<C>(lanes, 0, w, r[j], c, edge(b), edge(b + 1), sums, [](int64_t, auto&) {});
                }
            }
    };

    // Step two for strip b over rows [y, y + count), count <= 8: its row means into its ring.
    const auto strip_rows = [&](int64_t b, int64_t y, int64_t count) {
        const int64_t x0 = edge(b), x1 = edge(b + 1);
        const int64_t lo = std::max<int64_t>(x0 - reach, 0), hi = std::min(x1 + reach + 1, w);
        const int64_t span = (hi - lo) * C, own = (x1 - x0) * C;
        float* gathered = thread_scratch(0, static_cast<std::size_t>(8 * (span + own)));
        float* means = gathered + 8 * span;
        float* lanes = thread_scratch(1, static_cast<std::size_t>(8 * span));
        const float* row[8];
        for (int64_t g = 0; g < count; ++g) {
            float* out = gathered + g * span;
            const float* left = halo_at(y + g, b) + (lo - (x0 - (reach + 1))) * C;
            std::memcpy(out, left, static_cast<std::size_t>((x0 - lo) * C) * sizeof(float));
            source.part(y + g, x0 * C, x1 * C, out + (x0 - lo) * C);
            if (hi > x1) {
                const float* right = halo_at(y + g, b + 1) + (reach + 1) * C;  // pixel x1 of the next edge's halo
                std::memcpy(out + (x1 - lo) * C, right, static_cast<std::size_t>((hi - x1) * C) * sizeof(float));
            }
            row[g] = out;
        }
        for (int64_t g = count; g < 8; ++g) row[g] = row[count - 1];
        interleave8_rows(row, span, lanes);
        for (std::size_t j = 0; j < N; ++j) {
            const Lanes4 d = splat4(div[j]);
            for (int c = 0; c < C; ++c) {
                std::array<Lanes4, 2> sums;
                for (int g = 0; g < 8; ++g) sums[g / 4][g % 4] = start_at(y + std::min<int64_t>(g, count - 1), b)[j * C + c];
                row_chain8<C>(lanes, lo, w, r[j], c, x0, x1, sums, [&](int64_t x, const std::array<Lanes4, 2>& v) {
                    float* o = means + ((x - x0) * C + c) * 8;
                    store4(o, v[0] / d);
                    store4(o + 4, v[1] / d);
                });
            }
            float* out_rows[8];
            float* const ring_j = strip_ring(b, j);
            for (int64_t g = 0; g < 8; ++g)
                out_rows[g] = g < count ? ring_j + ((y + g) % ring) * pitch : gathered + g * span;
            deinterleave8_rows(means, own, out_rows);
        }
    };

    int64_t passed = 0;
    for (int64_t y0 = 0; y0 < h; y0 += chunk) {
        if (is_cancelled(cancel)) return 0.0f;
        const int64_t y1 = std::min(h, y0 + chunk), need = std::min(h, y1 + reach + 1);
        const int64_t groups = (need - passed + 7) / 8;
        parallel_blocks<int64_t>(groups, 1, [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) {
                const int64_t y = passed + 8 * g;
                starts_of(y, std::min<int64_t>(8, need - y));
            }
        });
        // The partitioner hands each strip to the thread that had it last, so that a strip's
        // columns stay with one thread chunk after chunk and blur after blur. One a calling
        // thread: loops running at once must not share one.
        thread_local tbb::affinity_partitioner strip_affinity;
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(
                tbb::blocked_range<int64_t>(0, S, 1),
                [&](const tbb::blocked_range<int64_t>& range) {
                    for (int64_t b = range.begin(); b != range.end(); ++b) {
                        for (int64_t y = passed; y < need; y += 8) strip_rows(b, y, std::min<int64_t>(8, need - y));
                        const int64_t k0 = edge(b) * C, lanes = (edge(b + 1) - edge(b)) * C;
                        std::array<float*, N> strip_sums;
                        for (std::size_t j = 0; j < N; ++j) strip_sums[j] = sums.data + (b * int64_t{N} + int64_t(j)) * pitch;
                        const auto row_of = [&](std::size_t j, int64_t y) -> const float* {
                            return strip_ring(b, j) + (y % ring) * pitch;
                        };
                        peaks[b] = std::max(peaks[b], column_means<N>(row_of, dst, strip_sums, k0, lanes, stride, y0,
                                                                      y1, h, r, div, emit));
                    }
                },
                strip_affinity);
        });
        passed = need;
    }
    return *std::max_element(peaks.get(), peaks.get() + S);
}

// Separable running-sum means of a w x h image of C-channel pixels with N radii, the N
// means of each element combined by `emit` into dst. Each line's sum runs in the same
// order as a plain left-to-right (top-to-bottom) scan, so every form gives the same
// values. dst may be the buffer the source rows are read from. Gives the largest stored
// value (at least 0).
//
// The rows are passed a chunk at a time into a ring that holds the chunk and the column
// windows either side of it, and the columns slide down chunk by chunk, so no image-sized
// scratch is made; a row is written only after the row pass that reads it.
//
// Pooled, each chunk's row pass is spread over the pool a group of rows a task and then its
// column pass a strip of columns a task, each strip's sums carried down from the chunk
// above: row sums run along whole rows and column sums down whole columns, so the two
// passes split the image the two ways, and no task ever waits for another. Chunks are as
// tall as two megabytes of ring allow (four for pixels): few regions, and rings small enough to stay in the
// threads' caches between the two passes.
template <int C, std::size_t N, typename Rows, typename Emit>
float ring_blurs(const Rows& source, float* dst, int64_t w, int64_t h, const std::array<int64_t, N>& r,
                 const std::array<float, N>& div, int64_t reach, bool pooled, const CancelFlag* cancel,
                 const Emit& emit) {
    const int64_t stride = w * C;
    int64_t chunk = pooled ? std::max<int64_t>(64, kRingValues<C> / (stride * int64_t{N}) / 8 * 8)
                           : std::clamp<int64_t>((h / 16 + 7) / 8 * 8, 64, 512);
    int64_t ring = chunk + 2 * reach + 2;  // the chunk, the windows either side and one spare row
    if (ring >= h) ring = chunk = h;
    std::array<std::unique_ptr<float[]>, N> rings;
    for (std::size_t j = 0; j < N; ++j)
        rings[j] = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(ring * stride));
    // Narrower strips on the pool, so that they share out evenly among the threads.
    const int64_t kStrip = pooled ? 32 : 128;
    const int64_t strips = (stride + kStrip - 1) / kStrip;
    const LineAligned sums(static_cast<std::size_t>(N * strips * kStrip));
    const auto strip_peaks = std::make_unique<float[]>(static_cast<std::size_t>(strips));
    std::vector<std::pair<int64_t, int64_t>> groups;
    int64_t passed = 0;
    for (int64_t y0 = 0; y0 < h; y0 += chunk) {
        if (is_cancelled(cancel)) return 0.0f;
        const int64_t y1 = std::min(h, y0 + chunk), need = std::min(h, y1 + reach + 1);
        const auto pass_group = [&](int64_t y, int64_t group) {
            for (std::size_t j = 0; j < N; ++j)
                pass_row_group<C>(source, y, group, rings[j].get() + (y % ring) * stride, stride, w, r[j], div[j]);
        };
        if (pooled) {
            groups.clear();
            each_row_group(passed, need, ring, [&](int64_t y, int64_t group) { groups.emplace_back(y, group); });
            parallel_blocks<std::size_t>(groups.size(), 1, [&](std::size_t g0, std::size_t g1) {
                for (std::size_t g = g0; g < g1; ++g) pass_group(groups[g].first, groups[g].second);
            });
        } else {
            each_row_group(passed, need, ring, pass_group);
        }
        passed = need;
        const auto columns = [&](int64_t b) {
            const int64_t k0 = b * kStrip;
            std::array<float*, N> strip_sums;
            for (std::size_t j = 0; j < N; ++j) strip_sums[j] = sums.data + (j * strips + b) * kStrip;
            const auto row_of = [&](std::size_t j, int64_t y) -> const float* {
                return rings[j].get() + (y % ring) * stride + k0;
            };
            strip_peaks[b] = std::max(strip_peaks[b], column_means<N>(row_of, dst, strip_sums, k0,
                                                                      std::min(stride - k0, kStrip), stride, y0, y1,
                                                                      h, r, div, emit));
        };
        if (pooled) {
            parallel_blocks<int64_t>(strips, 1, [&](int64_t b0, int64_t b1) {
                for (int64_t b = b0; b < b1; ++b) columns(b);
            });
        } else {
            for (int64_t b = 0; b < strips; ++b) columns(b);
        }
    }
    // The largest value is the same whichever order the strips' peaks are taken in.
    return *std::max_element(strip_peaks.get(), strip_peaks.get() + strips);
}

template <int C, std::size_t N, typename Rows, typename Emit>
float box_blurs(const Rows& source, float* dst, int64_t w, int64_t h, const std::array<int64_t, N>& r,
                const CancelFlag* cancel, const Emit& emit) {
    std::array<float, N> div;
    int64_t reach = 0;
    for (std::size_t j = 0; j < N; ++j) {
        div[j] = static_cast<float>(2 * r[j] + 1);
        reach = std::max(reach, r[j]);
    }
    // Small images are not worth a region of the pool.
    const bool pooled = !single_pool_thread() && w * h >= 65536;
    // Two strips a thread, none narrower than its halo; wide radii keep the ring form.
    const int64_t strips = std::min<int64_t>(2 * tbb::this_task_arena::max_concurrency(), w / 16);
    if (pooled && reach <= 32 && strips >= 2)
        return strip_blurs<C, N>(source, dst, w, h, r, div, reach, strips, cancel, emit);
    return ring_blurs<C, N>(source, dst, w, h, r, div, reach, pooled, cancel, emit);
}

template <int C, typename Rows, typename Emit = StoreMean>
float box_blur_channels(const Rows& source, float* dst, int64_t w, int64_t h, int64_t r, const CancelFlag* cancel,
                        const Emit& emit = {}) {
    return box_blurs<C, 1>(source, dst, w, h, std::array<int64_t, 1>{r}, cancel, emit);
}

}  // namespace

float blur_map(const float* src, float* dst, int64_t w, int64_t h, int64_t r, const CancelFlag* cancel) {
    return box_blur_channels<1>(PlainRows{src, w}, dst, w, h, r, cancel);
}

float blur_scaled_map(const float* src, MapScale scale, float* dst, int64_t w, int64_t h, int64_t r,
                      const CancelFlag* cancel) {
    return box_blur_channels<1>(ScaledRows{src, w, scale}, dst, w, h, r, cancel);
}

float blur_luma(const uint8_t* rgba, std::size_t pixels, float* dst, int64_t w, int64_t h, int64_t r,
                const CancelFlag* cancel) {
    return box_blur_channels<1>(LumaRows{rgba, pixels, w}, dst, w, h, r, cancel);
}

float blur_detail_above_mean(const float* src, const float* a, float* dst, int64_t w, int64_t h, int64_t r,
                             const CancelFlag* cancel) {
    return box_blur_channels<1>(PlainRows{src, w}, dst, w, h, r, cancel, DetailAboveMean{a});
}

float blur_pixel_channels(const float* src, float* dst, int64_t w, int64_t h, int64_t r, const CancelFlag* cancel) {
    return box_blur_channels<3>(PlainRows{src, w * 3}, dst, w, h, r, cancel, StoreClamped{});
}

float blur_xdog_difference(const float* src, float* dst, int64_t w, int64_t h, const CancelFlag* cancel) {
    return box_blurs<1, 2>(PlainRows{src, w}, dst, w, h, std::array<int64_t, 2>{2, 7}, cancel, XdogDifference{});
}

}  // namespace tazu
